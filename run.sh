#!/bin/sh
# Install what is missing, build, and run the main job inside a private
# network namespace (nothing leaves this machine).
set -e
cd "$(dirname "$0")"
tools/install-deps
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target host_loop_demo
exec tools/netns-run build/run/examples/host_loop_demo/host_loop_demo

#!/bin/sh
# Install what is missing, build, and run the main job: the subscriber test
# program fed by the companion publisher, both inside a private network
# namespace (nothing leaves this machine). Shows the subscriber's log lines
# and exits with its status (0 after 500 samples, a little over four minutes).
set -e
cd "$(dirname "$0")"
tools/install-deps
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target sub_test pub_test
echo "publisher log: build/run/pub_test.log"
exec tools/netns-run sh -c '
    build/run/examples/udp_test/pub/pub_test --count 0 >build/run/pub_test.log 2>&1 &
    pub=$!
    build/run/examples/udp_test/sub/sub_test
    rc=$?
    kill $pub 2>/dev/null
    wait $pub 2>/dev/null
    exit $rc'

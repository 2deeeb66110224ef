#!/bin/sh
# Install what is missing, build and run every test: a g++ build, a clang
# build with AddressSanitizer + UndefinedBehaviorSanitizer, and a clang
# ThreadSanitizer build of the tests that involve threads.
set -e
cd "$(dirname "$0")"
tools/install-deps
JOBS=${JOBS:-$(nproc)}

configure() { # dir compiler-c compiler-cxx sanitize
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" -DLUMO_SANITIZE="$4" >/dev/null
}

echo "== g++ build"
configure build/gcc gcc g++ none
cmake --build build/gcc -j "$JOBS"
ctest --test-dir build/gcc -j "$JOBS" --output-on-failure

echo "== clang build, AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan clang clang++ asan
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -j "$JOBS" --output-on-failure

echo "== clang build, ThreadSanitizer (threaded tests)"
configure build/tsan clang clang++ tsan
cmake --build build/tsan -j "$JOBS"
# TSan of clang 14 cannot map its shadow under high ASLR entropy.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build/tsan -j "$JOBS" -L threads --output-on-failure

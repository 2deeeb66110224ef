#!/bin/sh
# Install what is missing, build and run every test: a g++ build, cross
# builds for armhf, arm64 and big-endian s390x whose "cross" tests run under
# qemu-user, a clang build with AddressSanitizer + UndefinedBehaviorSanitizer,
# the libFuzzer targets for a bounded time, and a clang ThreadSanitizer build
# of the tests that involve threads.
set -e
cd "$(dirname "$0")"
tools/install-deps
JOBS=${JOBS:-$(nproc)}

configure() { # dir compiler-c compiler-cxx sanitize [extra...]
    dir=$1 cc=$2 cxx=$3 san=$4
    shift 4
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DLUMO_SANITIZE="$san" "$@" >/dev/null
}

echo "== g++ build"
configure build/gcc gcc g++ none -DLUMO_LONG_TESTS=ON
cmake --build build/gcc -j "$JOBS"
ctest --test-dir build/gcc -j "$JOBS" --output-on-failure

# The generators of the g++ build run on this machine for the cross builds;
# the tests run under qemu-user (no multicast there: the subset has none).
for arch in ${CROSS_ARCHS:-armhf arm64 s390x}; do
    echo "== cross build $arch, tests under qemu-user"
    start=$(date +%s)
    tools/cross-test "$arch" build/gcc
    echo "== cross build $arch: $(($(date +%s) - start)) s"
done

echo "== clang build, AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan clang clang++ asan
cmake --build build/asan -j "$JOBS"
# The lab's fragmentation matrix bounds resends under 10 % loss, which a
# reader slowed by the sanitizers stretches: it runs in the g++ stage.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -j "$JOBS" --output-on-failure -E '^large_.*-lab$'

echo "== fuzz targets (clang libFuzzer + ASan + UBSan, bounded time)"
configure build/fuzz clang clang++ none -DLUMO_BUILD_FUZZ=ON -DLUMO_BUILD_TESTS=OFF
cmake --build build/fuzz -j "$JOBS" --target receiver_fuzz pdp_fuzz edp_fuzz rpc_fuzz diag_fuzz sec_fuzz frag_fuzz
# A crash exits non-zero and keeps the input beside the seeds, where the
# corpus replay test turns it into a regression case.
# RPC inputs are byte streams: longer than a receive buffer (2048 bytes).
for n in receiver pdp edp rpc diag sec frag; do
    mkdir -p build/fuzz/corpus/$n
    # Signed documents reach a few kilobytes.
    case $n in rpc | sec) len=8192 ;; *) len=2048 ;; esac
    build/fuzz/tests/fuzz/${n}_fuzz -max_total_time="${FUZZ_SECONDS:-25}" -close_fd_mask=1 \
        -max_len=$len -artifact_prefix="tests/fuzz/corpus/$n/crash-" \
        build/fuzz/corpus/$n tests/fuzz/corpus/$n
done

echo "== clang build, ThreadSanitizer (threaded tests)"
configure build/tsan clang clang++ tsan
cmake --build build/tsan -j "$JOBS"
# TSan of clang 14 cannot map its shadow under high ASLR entropy.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build/tsan -j "$JOBS" -L threads --output-on-failure

#!/bin/sh
# The tools' usage texts: each tool shows its own synopsis (the lines of its
# header comment), --help succeeds and a bad command line fails with
# status 2. Nothing here needs root or opens a socket.
# usage: usage_test.sh SOURCE_DIR
tools=$1/tools
fail=0
check() { # name, expected status, synopsis, command...
    name=$1 want=$2 synopsis=$3
    shift 3
    out=$("$@" 2>&1)
    got=$?
    [ "$got" = "$want" ] || { echo "$name: status $got, expected $want" >&2; fail=1; }
    echo "$out" | grep -qF -- "$synopsis" || { echo "$name: no '$synopsis' in its usage:" >&2; echo "$out" >&2; fail=1; }
    echo "$out" | grep -q '^#' && { echo "$name: comment marks in its usage" >&2; fail=1; }
}
check "soak --help" 0 "tools/soak [--duration S]" "$tools/soak" --help
check "soak bad option" 2 "tools/soak [--duration S]" "$tools/soak" --nonsense
check "soak bad value" 2 "bad value 'x' for --rate" "$tools/soak" --rate x
check "bench --help" 0 "tools/bench [--build DIR]" "$tools/bench" --help
check "bench bad option" 2 "tools/bench [--build DIR]" "$tools/bench" --nonsense
check "bench bad placement" 2 "bad value 'x' for --pin" "$tools/bench" --pin x
check "rtt-instructions --help" 0 "tools/rtt-instructions [--build DIR]" "$tools/rtt-instructions" --help
check "rtt-instructions bad option" 2 "tools/rtt-instructions [--build DIR]" "$tools/rtt-instructions" --nonsense
check "netlab" 2 "tools/netlab run [--hosts N]" "$tools/netlab"
check "netns-run" 2 "tools/netns-run COMMAND" "$tools/netns-run"
# The default build tree is the one ./test.sh makes.
check "bench default" 0 "default build/gcc" "$tools/bench" --help
out=$(LUMO_BUILD=/nonexistent "$tools/soak" --duration 1 2>&1)
echo "$out" | grep -qF "/nonexistent/tools/perf/lumo_perf" ||
    { echo "soak: LUMO_BUILD not used: $out" >&2; fail=1; }
[ $fail -eq 0 ] && echo "tools usage: every tool shows its own synopsis"
exit $fail

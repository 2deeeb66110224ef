#!/bin/sh
# Correctness of the data path under load, through lumo_perf in a private
# network namespace (the caller runs this under tools/netns-run): every
# sample arrives with the right content; on reliable keep-all endpoints none
# is lost and none is out of order, with and without batching and in both
# event loop modes; round trips of large samples come back intact. Each run
# is bounded by a sample count, not by a measured time.
#   lumo_perf_smoke.sh <lumo_perf>
perf=$1
[ -x "$perf" ] || { echo "usage: $0 <lumo_perf>" >&2; exit 2; }
fail=0
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

# name, count, options of both sides, options of the publisher only
pair() {
    name=$1 count=$2 both=$3 pubonly=$4
    "$perf" sub $both --count "$count" --duration 60 --strict >"$log/$name.sub" 2>&1 &
    sub=$!
    "$perf" pub $both $pubonly --count "$count" --duration 60 --strict >"$log/$name.pub" 2>&1
    prc=$?
    wait $sub
    src=$?
    got=$(sed -n 's/^RESULT .* received=\([0-9]*\) .*/\1/p' "$log/$name.sub")
    if [ $prc -ne 0 ] || [ $src -ne 0 ] || [ "$got" != "$count" ]; then
        echo "FAIL $name: pub status $prc, sub status $src, received ${got:-none} of $count"
        grep -E "^(sent|received|heap|RESULT)" "$log/$name.pub" "$log/$name.sub"
        fail=1
    else
        echo "ok   $name: $count samples"
    fi
}

pair reliable_keep_all_batched_64 20000 "--size 64 --reliable --keep-all" "--batch"
pair reliable_keep_all_1024 3000 "--size 1024 --reliable --keep-all" ""
pair reliable_keep_all_threads_16 5000 "--size 16 --reliable --keep-all --loop threads" "--batch"
pair best_effort_rate_256 2000 "--size 256 --best-effort --keep-last 4" "--rate 20000"

# round trips of the largest sample: one ping outstanding, for a count of
# round trips given by the duration; every answer checked byte for byte
"$perf" pong --size 8192 --duration 30 --idle-exit 1 --strict >"$log/pong" 2>&1 &
pong=$!
"$perf" ping --size 8192 --duration 1 --strict >"$log/ping" 2>&1
prc=$?
wait $pong
orc=$?
if [ $prc -ne 0 ] || [ $orc -ne 0 ]; then
    echo "FAIL ping/pong 8192: ping status $prc, pong status $orc"
    grep -E "^(round|received|RESULT)" "$log/ping" "$log/pong"
    fail=1
else
    echo "ok   ping/pong 8192: $(sed -n 's/^round trips: \([0-9]*\).*/\1/p' "$log/ping") round trips"
fi
exit $fail

#!/bin/sh
# Interoperation scenarios between the Cyclone DDS peers (cyc_pub, cyc_sub)
# and this project's programs (pub_test, sub_test_short).
#
#   tools/netns-run tests/interop/run_interop.sh <scenario> <build dir>
#
# Must run inside a private network namespace (tools/netns-run): the programs
# use loopback and the multicast group 239.255.0.1. Scenarios:
#   cyc-cyc-be    cyc_pub best-effort -> cyc_sub (sanity of the peers)
#   cyc-cyc-rel   cyc_pub reliable    -> cyc_sub, every id in order
#   cyc-lumo-be   cyc_pub best-effort -> sub_test_short
#   cyc-lumo-rel  cyc_pub reliable    -> sub_test_short
#   lumo-cyc-be   pub_test best-effort -> cyc_sub
#   lumo-cyc-rel  pub_test reliable    -> cyc_sub
#   cyc-join-leave  a Cyclone publisher joins pub_test + sub_test, sends and
#                 leaves; both lumo programs must drop it quietly
#   cyc-join-late  a Cyclone subscriber joins a running pub_test and gets its
#                 first sample within JOIN_LIMIT_MS (default 100)
#   cyc-lumo-live-auto, cyc-lumo-live-topic  cyc_pub (automatic, lease 1 s;
#                 by topic, asserted by writing) -> watch_sub (lease 2 s):
#                 alive while cyc_pub runs, not alive within lease + one tick
#                 of SIGSTOP, alive again after SIGCONT
#   lumo-cyc-live-auto, lumo-cyc-live-topic  the same with pub_test writing
#                 and Cyclone's liveliness-changed status watching
#   cyc-join-lossy  cyc-join-late with LOSS_PERCENT (default 30) of the UDP
#                 datagrams dropped by nftables; prints the time to the first
#                 sample (a measurement: fails only without any sample)
# Exit 0 when the receiving side succeeded, 1 otherwise, 2 on bad usage.
# Program paths may be overridden with CYC_PUB, CYC_SUB, LUMO_PUB, LUMO_SUB,
# LUMO_WATCH.

usage() {
    sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -eq 2 ] || usage

# Refuse to run where traffic could leave the machine.
others=$(ip -o link show 2>/dev/null | awk -F': ' '$2 != "lo" { print $2 }')
if [ -n "$others" ] || ! ip -o link show lo >/dev/null 2>&1; then
    echo "run_interop: not in a loopback-only network namespace; run me under tools/netns-run" >&2
    exit 2
fi
scenario=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)

CYC_PUB=${CYC_PUB:-$build/tests/interop/cyc_pub}
CYC_SUB=${CYC_SUB:-$build/tests/interop/cyc_sub}
LUMO_PUB=${LUMO_PUB:-$build/examples/udp_test/pub/pub_test}
LUMO_SUB=${LUMO_SUB:-$build/examples/udp_test/sub/sub_test_short}
LUMO_WATCH=${LUMO_WATCH:-$build/examples/udp_test/sub/watch_sub}
CYCLONEDDS_URI=${CYCLONEDDS_URI:-file://$here/cyclone.xml}
export CYCLONEDDS_URI

# Longest run of the receiving side, in seconds. Discovery of the lumo
# programs takes a few announcement periods; the short subscriber reads one
# sample per 100 ms check.
RECV_TIMEOUT=${RECV_TIMEOUT:-60}

pub_pid=""
cleanup() {
    if [ -n "$pub_pid" ]; then
        kill "$pub_pid" 2>/dev/null
        wait "$pub_pid" 2>/dev/null
        pub_pid=""
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

need() {
    for p in "$@"; do
        if [ ! -x "$p" ]; then
            echo "run_interop: missing program $p" >&2
            exit 1
        fi
    done
}

# Publisher in the background, receiver in the foreground under a timeout;
# the result is the receiver's. With $1 = "wait", the publisher must end by
# itself with status 0 too (it was given a fixed count).
run_pair() {
    wait_pub=$1
    pub_cmd=$2
    sub_cmd=$3
    echo "run_interop: $scenario: $pub_cmd  ->  $sub_cmd"
    # The subscriber starts first so the publisher's match wait is short.
    timeout -k 5 "$RECV_TIMEOUT" $sub_cmd &
    sub_pid=$!
    sleep 0.2
    $pub_cmd &
    pub_pid=$!
    wait "$sub_pid"
    sub_rc=$?
    pub_rc=0
    if [ "$wait_pub" = wait ] && [ "$sub_rc" -eq 0 ]; then
        wait "$pub_pid"
        pub_rc=$?
        pub_pid=""
    fi
    cleanup
    if [ "$sub_rc" -eq 124 ] || [ "$sub_rc" -eq 137 ]; then
        echo "run_interop: $scenario: FAIL: receiver timed out after ${RECV_TIMEOUT} s" >&2
        return 1
    fi
    if [ "$sub_rc" -ne 0 ]; then
        echo "run_interop: $scenario: FAIL: receiver exit status $sub_rc" >&2
        return 1
    fi
    if [ "$pub_rc" -ne 0 ]; then
        echo "run_interop: $scenario: FAIL: publisher exit status $pub_rc" >&2
        return 1
    fi
    echo "run_interop: $scenario: PASS"
    return 0
}

now_ms() {
    date +%s%3N
}

# First line of file $1 matching regex $2 after line $3, waiting up to $4
# seconds; printed, status 1 when none came.
wait_line() {
    n=0
    while [ "$n" -lt $(($4 * 20)) ]; do
        l=$(tail -n +"$(($3 + 1))" "$1" | grep -m1 -E "$2")
        if [ -n "$l" ]; then
            echo "$l"
            return 0
        fi
        sleep 0.05
        n=$((n + 1))
    done
    return 1
}

lines_of() {
    wc -l <"$1"
}

t_of() {
    echo "$1" | sed -n 's/.*t=\([0-9]*\).*/\1/p'
}

# Liveliness across a stop: the writer ($1, writer command) runs, the
# reader ($2, reader command, output watched for $3 alive and $4 not-alive
# patterns) must see it alive, report the loss at most $5 ms after SIGSTOP
# (and not before the lease $6 ms minus the writer's sign-of-life period $7
# has passed), and see it alive again after SIGCONT.
live_across_stop() {
    logs=$(mktemp -d)
    echo "run_interop: $scenario: logs in $logs"
    $2 >"$logs/reader.log" 2>&1 &
    reader_pid=$!
    sleep 0.2
    $1 >"$logs/writer.log" 2>&1 &
    pub_pid=$!
    rc=1
    if ! wait_line "$logs/reader.log" "$3" 0 20 >/dev/null; then
        echo "run_interop: $scenario: FAIL: the reader never saw the writer alive" >&2
    else
        sleep 2.5 # well beyond the first signs of life: now alive on its own
        mark=$(lines_of "$logs/reader.log")
        stop=$(now_ms)
        kill -STOP "$pub_pid"
        if ! lost=$(wait_line "$logs/reader.log" "$4" "$mark" 10); then
            echo "run_interop: $scenario: FAIL: no loss reported after SIGSTOP" >&2
        else
            delay=$(($(t_of "$lost") - stop))
            echo "run_interop: $scenario: loss reported $delay ms after SIGSTOP"
            mark=$(lines_of "$logs/reader.log")
            kill -CONT "$pub_pid"
            if [ "$delay" -gt "$5" ] || [ "$delay" -lt $(($6 - $7)) ]; then
                echo "run_interop: $scenario: FAIL: loss after $delay ms, not in $(($6 - $7))..$5" >&2
            elif ! wait_line "$logs/reader.log" "$3" "$mark" 10 >/dev/null; then
                echo "run_interop: $scenario: FAIL: not alive again after SIGCONT" >&2
            else
                rc=0
            fi
        fi
    fi
    kill -CONT "$pub_pid" 2>/dev/null
    kill "$reader_pid" 2>/dev/null
    wait "$reader_pid" 2>/dev/null
    cleanup
    [ "$rc" -eq 0 ] && echo "run_interop: $scenario: PASS"
    exit $rc
}

case $scenario in
cyc-cyc-be)
    need "$CYC_PUB" "$CYC_SUB"
    # Best effort may lose the first samples to the discovery race: ask the
    # receiver for fewer than are sent.
    run_pair nowait "$CYC_PUB --best-effort --count 40 --period 50" \
        "$CYC_SUB --best-effort --count 20 --timeout $RECV_TIMEOUT"
    ;;
cyc-cyc-rel)
    need "$CYC_PUB" "$CYC_SUB"
    run_pair wait "$CYC_PUB --reliable --count 20 --period 20" \
        "$CYC_SUB --reliable --count 20 --consecutive --timeout $RECV_TIMEOUT"
    ;;
cyc-lumo-be | cyc-lumo-rel)
    need "$CYC_PUB" "$LUMO_SUB"
    mode=--best-effort
    [ "$scenario" = cyc-lumo-rel ] && mode=--reliable
    # sub_test_short ends with status 0 after 5 samples; keep publishing
    # until then.
    run_pair nowait "$CYC_PUB $mode --count 100000 --period 50 --timeout $RECV_TIMEOUT" \
        "$LUMO_SUB"
    ;;
lumo-cyc-be | lumo-cyc-rel)
    need "$LUMO_PUB" "$CYC_SUB"
    mode=--best-effort
    extra=""
    if [ "$scenario" = lumo-cyc-rel ]; then
        mode=--reliable
        extra=--consecutive
    fi
    run_pair nowait "$LUMO_PUB $mode --count 0 --period 50" \
        "$CYC_SUB $mode --count 20 $extra --timeout $RECV_TIMEOUT"
    ;;
cyc-join-leave)
    LUMO_FULL_SUB=${LUMO_FULL_SUB:-$build/examples/udp_test/sub/sub_test}
    need "$CYC_PUB" "$LUMO_PUB" "$LUMO_FULL_SUB"
    logs=$(mktemp -d)
    echo "run_interop: $scenario: logs in $logs"
    $LUMO_FULL_SUB >"$logs/sub.log" 2>&1 &
    sub_pid=$!
    $LUMO_PUB --count 0 --period 100 >"$logs/pub.log" 2>&1 &
    pub_pid=$!
    sleep 1
    # Joins, is matched by the subscriber, sends, then deletes its
    # participant: dispose/unregister of the writer and participant removal.
    if ! timeout -k 5 "$RECV_TIMEOUT" $CYC_PUB --reliable --count 10 --period 50 \
        --timeout "$RECV_TIMEOUT" >"$logs/cyc.log" 2>&1; then
        kill "$sub_pid" 2>/dev/null
        echo "run_interop: $scenario: FAIL: Cyclone publisher did not complete" >&2
        exit 1
    fi
    sleep 2
    kill "$sub_pid" 2>/dev/null
    wait "$sub_pid" 2>/dev/null
    cleanup
    rc=0
    for side in sub pub; do
        f="$logs/$side.log"
        if ! grep -q "Remote ptcp offline" "$f" || ! grep -q "ptcp proxy destroy" "$f"; then
            echo "run_interop: $scenario: FAIL: $side did not remove the Cyclone participant" >&2
            rc=1
        fi
        # The publisher never matched the Cyclone writer: its withdrawal is
        # reported once ("Fail to find the writer_proxy ..."). More is a flood.
        errors=$(grep -c "LUMO/E" "$f")
        if [ "$errors" -gt 2 ]; then
            echo "run_interop: $scenario: FAIL: $side logged $errors error lines" >&2
            grep "LUMO/E" "$f" | head -5 >&2
            rc=1
        fi
        lines=$(wc -l <"$f")
        if [ "$lines" -gt 400 ]; then
            echo "run_interop: $scenario: FAIL: $side logged $lines lines" >&2
            rc=1
        fi
    done
    if ! grep -q "rx msg" "$logs/sub.log"; then
        echo "run_interop: $scenario: FAIL: sub_test received nothing" >&2
        rc=1
    fi
    [ "$rc" -eq 0 ] && echo "run_interop: $scenario: PASS"
    exit $rc
    ;;
cyc-join-late | cyc-join-lossy)
    need "$LUMO_PUB" "$CYC_SUB"
    limit=${JOIN_LIMIT_MS:-100}
    if [ "$scenario" = cyc-join-lossy ]; then
        limit=$((RECV_TIMEOUT * 1000))
        nft add table inet lossy &&
            nft add chain inet lossy out '{ type filter hook output priority 0; }' &&
            nft add rule inet lossy out udp dport 7400-7700 numgen random mod 100 \< "${LOSS_PERCENT:-30}" drop ||
            exit 1
    fi
    $LUMO_PUB --count 0 --period 10 >/dev/null 2>&1 &
    pub_pid=$!
    sleep 3 # well settled: the subscriber is the newcomer
    out=$(timeout -k 5 "$RECV_TIMEOUT" $CYC_SUB --count 3 --timeout "$RECV_TIMEOUT")
    cleanup
    first=$(echo "$out" | sed -n 's/^cyc_sub: first sample \([0-9]*\) ms after start$/\1/p')
    if [ -z "$first" ]; then
        echo "run_interop: $scenario: FAIL: no sample" >&2
        exit 1
    fi
    echo "run_interop: $scenario: first sample $first ms after the subscriber started"
    if [ "$first" -gt "$limit" ]; then
        echo "run_interop: $scenario: FAIL: more than $limit ms" >&2
        exit 1
    fi
    echo "run_interop: $scenario: PASS"
    ;;
cyc-lumo-live-auto | cyc-lumo-live-topic)
    need "$CYC_PUB" "$LUMO_WATCH"
    # Automatic: the writer writes every 5 s, so only Cyclone's participant
    # messages keep it alive. By topic: writing every 200 ms does. The loss
    # is due one lease (2000 ms) after the last sign of life, at most one
    # 5 ms tick later; 50 ms more for the two processes' scheduling.
    if [ "$scenario" = cyc-lumo-live-auto ]; then
        kind=automatic period=5000 sign=1000
    else
        kind=manual_by_topic period=200 sign=200
    fi
    live_across_stop \
        "$CYC_PUB --liveliness $kind --lease 1000 --count 100000 --period $period --settle 0 --timeout 30" \
        "$LUMO_WATCH --liveliness $kind --lease 2000 --seconds 40" \
        "liveliness state=alive" "liveliness state=not_alive" 2055 2000 "$sign"
    ;;
lumo-cyc-live-auto | lumo-cyc-live-topic)
    need "$LUMO_PUB" "$CYC_SUB"
    # Our writer's lease is 1 s (announced every 500 ms when automatic);
    # Cyclone's reader asks for 2 s and judges by its own clock: allow it
    # 500 ms beyond the lease.
    if [ "$scenario" = lumo-cyc-live-auto ]; then
        kind=automatic period=5000 sign=500
    else
        kind=manual_by_topic period=200 sign=200
    fi
    live_across_stop \
        "$LUMO_PUB --liveliness $kind --lease 1000 --count 0 --period $period" \
        "$CYC_SUB --liveliness $kind --lease 2000 --watch-liveliness --count 1000000 --duration 40" \
        "liveliness: alive=1 " "liveliness: alive=0 not_alive=1" 2500 1000 "$sign"
    ;;
*)
    echo "run_interop: unknown scenario '$scenario'" >&2
    usage
    ;;
esac

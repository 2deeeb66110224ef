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
# Exit 0 when the receiving side succeeded, 1 otherwise, 2 on bad usage.
# Program paths may be overridden with CYC_PUB, CYC_SUB, LUMO_PUB, LUMO_SUB.

usage() {
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2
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
*)
    echo "run_interop: unknown scenario '$scenario'" >&2
    usage
    ;;
esac

#!/bin/bash
# Host scenarios in the network laboratory (tools/netlab): the publisher
# pub_test_lab on host 1 (10.0.0.1), the watching subscriber watch_sub_lab on
# host 2 (10.0.0.2), a Cyclone DDS subscriber on host 3.
#
#   tests/netlab/netlab_scenarios.sh SCENARIO BUILD_DIR
#
# Builds its own laboratory (root needed; exit 77, a skip, without root or
# without nft). Scenarios:
#   basic        discovery over multicast across the switch, then best-effort
#                and reliable delivery
#   rel-loss10   reliable, 10 % of host 2's packets dropped: every id once and
#   rel-loss30   in order; resends and HEARTBEAT rounds bounded by the loss
#   be-loss30    best-effort, 30 % dropped: ids rising, none twice or corrupt
#   lease        host 2's cable pulled beyond the 4 s lease: both sides report
#                the other gone; plugged: rediscovery, delivery resumes, pools
#                and heap back to their figures before
#   outage       cable pulled for 1 s (within the lease): the reliable
#                samples missed meanwhile are repaired, every id once
#   cyclone      a Cyclone DDS subscriber on host 3 joins the running pair,
#                takes samples and leaves; the lumo pair carries on and the
#                publisher's figures return to where they were
#   scale50      50 participants (tools/scale, 4 writers and 4 readers over
#                8 topics each), two per host on 25 hosts, started together:
#                every endpoint matches exactly the peers of its topic, with
#                at most 20 datagrams per ordered pair of participants (11
#                when nothing is lost: the unicast announcement and, per
#                built-in writer, heartbeat, request, endpoint data,
#                heartbeat, acknowledgement)
# Exit 0 on success, 1 on failure (the programs' output follows), 2 on bad
# usage. LAB_KEEP=DIR keeps the programs' output in DIR.
set -u

here=$(cd "$(dirname "$0")" && pwd)
netlab=$here/../../tools/netlab

if [ -z "${NETLAB_HOSTS:-}" ]; then
    [ $# -eq 2 ] || {
        sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
    }
    if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null 2>&1; then
        echo "netlab_scenarios: needs root and nft (tools/install-deps); skipped"
        exit 77
    fi
    if [ "$1" = scale50 ]; then
        # tools/discovery-scale builds its own laboratory per run.
        for t in dumpcap tshark; do
            command -v "$t" >/dev/null 2>&1 || {
                echo "netlab_scenarios: needs $t (tools/install-deps); skipped"
                exit 77
            }
        done
        n=50
        out=$(mktemp -d)
        trap 'rm -rf "$out"' EXIT
        "$here/../../tools/discovery-scale" --build "$2" --counts $n --layouts hosts \
            --per-host 2 --starts together --impls lumo --timeout 60 --out "$out/d.txt" \
            ${LAB_KEEP:+--keep "$LAB_KEEP"}
        rc=$?
        row=$(grep -v '^#' "$out/d-detail.txt")
        echo "netlab scale50: $row"
        [ "$rc" -eq 0 ] || { echo "FAIL: not every participant matched all its peers"; exit 1; }
        read -r _ _ _ secs pkts _ <<<"$row"
        [ "$pkts" -le $((20 * n * (n - 1))) ] ||
            { echo "FAIL: $pkts datagrams for $n participants"; exit 1; }
        echo "netlab scale50: passed, full match after $secs s with $pkts datagrams"
        exit 0
    fi
    hosts=2
    [ "$1" = cyclone ] && hosts=3
    exec "$netlab" run --hosts "$hosts" "$0" "$@"
fi

scenario=$1
build=$2
PUB=$build/examples/udp_test/pub/pub_test_lab
SUB=$build/examples/udp_test/sub/watch_sub_lab
CYC_SUB=${CYC_SUB:-$build/tests/interop/cyc_sub}
export CYCLONEDDS_URI=file://$here/cyclone_lab.xml

work=${LAB_KEEP:-$(mktemp -d)}
mkdir -p "$work"
pids=""
pub_pid="" sub_pid="" cyc_pid=""
failed=0

finish() {
    for p in $pids; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$failed" -ne 0 ]; then
        for f in "$work"/*.log; do
            echo "---- $(basename "$f") (last 40 lines)"
            grep -v 'tx msg\|^.\[0m$' "$f" | tail -n 40
        done
    fi
    [ -n "${LAB_KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT

fail() {
    echo "FAIL: $*"
    failed=1
    exit 1
}
note() { echo "netlab $scenario: $*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# start NAME HOST COMMAND...: output in $work/NAME.log, pid in $NAME_pid.
start() {
    local name=$1 host=$2
    shift 2
    "$netlab" exec "$host" "$@" >"$work/$name.log" 2>&1 &
    pids="$pids $!"
    eval "${name}_pid=$!"
}

# wait_for FILE PATTERN SECONDS [MIN_COUNT]: until PATTERN (grep -E) matches
# MIN_COUNT lines of FILE.
wait_for() {
    local f=$1 pat=$2 limit=$(($3 * 10)) min=${4:-1} n=0
    while [ "$(grep -cE -- "$pat" "$f" 2>/dev/null)" -lt "$min" ]; do
        n=$((n + 1))
        [ "$n" -le "$limit" ] || return 1
        sleep 0.1
    done
}

rx_count() { grep -c 'watch_sub: rx id=' "$1"; }

# check_ids FILE consecutive|rising: every received id is the previous plus
# one (or only larger), none corrupt; prints "first last count".
check_ids() {
    awk -v mode="$2" '
        /watch_sub: rx id=/ {
            if ($0 ~ / corrupt /) { print "corrupt: " $0; bad = 1 }
            split($3, a, "="); id = a[2] + 0
            if (n > 0 && (id <= last || (mode == "consecutive" && id != last + 1))) {
                print "after id " last " came id " id; bad = 1
            }
            if (n == 0) first = id
            last = id; n++
        }
        END { if (bad) exit 1; print first, last, n }' "$1"
}

# stat FIELD LINE: the value of FIELD=... in a statistics line.
stat() { echo "$2" | sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }
last_stats() { grep "$1: stats" "$2" | tail -n 1; }
dropped() { "$netlab" show | sed -n "s/^host $1 .*, \([0-9]*\) dropped/\1/p"; }

# Pools, heap and matches of a statistics line, to compare before and after.
figures() { echo "$1" | sed 's/^.* stats t=[0-9]* //; s/ resent=.*//'; }

reliable_loss() {
    local pct=$1 want=300
    "$netlab" loss 2 "$pct"
    start pub 1 "$PUB" --reliable --period 20 --stats 500
    start sub 2 timeout 90 "$SUB" --reliable --count $want
    wait "$sub_pid" || fail "subscriber got $(rx_count "$work/sub.log") of $want samples"
    local ids
    ids=$(check_ids "$work/sub.log" consecutive) || fail "$ids"
    sleep 0.6 # one more statistics line
    local st drops sent resent hbs
    st=$(last_stats pub_test "$work/pub.log")
    drops=$(dropped 2)
    sent=$(grep -c 'tx msg' "$work/pub.log")
    resent=$(stat resent "$st")
    hbs=$(stat heartbeats "$st")
    note "ids $ids; sent $sent, dropped at host 2: $drops packets, resent $resent, heartbeat rounds $hbs"
    [ "$drops" -gt 0 ] || fail "no packet was dropped"
    # Each lost DATA costs one resend, a lost resend another; a resend per
    # NACK of a sample already on its way would grow without this bound.
    [ "$resent" -le $((2 * drops + 10)) ] || fail "resent $resent for $drops dropped packets"
    [ "$resent" -ge 1 ] || fail "nothing resent although $drops packets were dropped"
    # HEARTBEATs follow the samples (one round per few samples) and the
    # repair; not one per tick.
    [ "$hbs" -le $((sent + 2 * drops + 20)) ] || fail "$hbs heartbeat rounds for $sent samples"
}

case $scenario in
basic)
    # Nothing can leave the machine: a host has its loopback and its link to
    # the switch, and no route beyond 10.0.0.0/24 and multicast.
    links=$("$netlab" exec 1 ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | sort | tr '\n' ' ')
    [ "$links" = "eth0 lo " ] || fail "host 1 has the links: $links"
    ! "$netlab" exec 1 ip route show | grep -q '^default' || fail "host 1 has a default route"
    [ "$("$netlab" exec 1 ip route get 224.0.0.251 | sed -n 's/.* dev \([^ ]*\).*/\1/p')" = eth0 ] ||
        fail "multicast not routed to eth0"
    t0=$(now_ms)
    start pub 1 "$PUB" --period 50 --stats 1000
    start sub 2 timeout 60 "$SUB" --count 20
    wait "$sub_pid" || fail "best-effort: subscriber got $(rx_count "$work/sub.log") of 20 samples"
    grep -q 'Add new ptcp: watch_10.0.0.2' "$work/pub.log" || fail "publisher did not discover host 2"
    grep -q 'Add new ptcp: app1_10.0.0.1' "$work/sub.log" || fail "subscriber did not discover host 1"
    ids=$(check_ids "$work/sub.log" rising) || fail "best-effort: $ids"
    first_rx=$(sed -n 's/.*rx id=.* t=\([0-9]*\)/\1/p' "$work/sub.log" | head -n 1)
    note "best-effort: ids $ids; first sample $((first_rx - t0)) ms after start"
    kill -TERM "$pub_pid"
    wait "$pub_pid"
    mv "$work/sub.log" "$work/sub-be.log"
    mv "$work/pub.log" "$work/pub-be.log"
    start pub 1 "$PUB" --reliable --period 50 --stats 1000
    start sub 2 timeout 60 "$SUB" --reliable --count 20
    wait "$sub_pid" || fail "reliable: subscriber got $(rx_count "$work/sub.log") of 20 samples"
    ids=$(check_ids "$work/sub.log" consecutive) || fail "reliable: $ids"
    note "reliable: ids $ids"
    ;;
rel-loss10) reliable_loss 10 ;;
rel-loss30) reliable_loss 30 ;;
be-loss30)
    "$netlab" loss 2 30
    start pub 1 "$PUB" --period 20 --stats 1000
    start sub 2 timeout 90 "$SUB" --count 150
    wait "$sub_pid" || fail "subscriber got $(rx_count "$work/sub.log") of 150 samples"
    ids=$(check_ids "$work/sub.log" rising) || fail "$ids"
    read -r first last n <<<"$ids"
    span=$((last - first + 1))
    note "ids $ids: $((100 * (span - n) / span)) % of the samples in between lost, $(dropped 2) packets dropped"
    [ "$n" -lt "$span" ] || fail "no sample lost with 30 % loss"
    ;;
lease)
    start pub 1 "$PUB" --reliable --period 100 --stats 250
    start sub 2 "$SUB" --reliable --stats 250
    wait_for "$work/sub.log" 'rx id=' 60 10 || fail "no delivery before the cable is pulled"
    sleep 1 # settled: every discovery exchange done
    before_pub=$(figures "$(last_stats pub_test "$work/pub.log")")
    before_sub=$(figures "$(last_stats watch_sub "$work/sub.log")")
    t_down=$(now_ms)
    "$netlab" link 2 down
    wait_for "$work/pub.log" 'lost liveliness: watch_10.0.0.2' 30 ||
        fail "publisher did not report host 2 gone"
    wait_for "$work/sub.log" 'lost liveliness: app1_10.0.0.1' 30 ||
        fail "subscriber did not report host 1 gone"
    t_gone=$(now_ms)
    sleep 0.6
    gone=$(last_stats pub_test "$work/pub.log")
    [ "$(stat remotes "$gone")" = 0 ] && [ "$(stat matched "$gone")" = 0 ] ||
        fail "publisher still holds the lost participant: $gone"
    rx_down=$(rx_count "$work/sub.log")
    t_up=$(now_ms)
    "$netlab" link 2 up
    wait_for "$work/pub.log" 'matched current=1' 40 2 || fail "publisher did not match again"
    wait_for "$work/sub.log" 'rx id=' 40 $((rx_down + 10)) || fail "delivery did not resume"
    t_back=$(sed -n 's/.*matched current=1 t=\([0-9]*\)/\1/p' "$work/pub.log" | tail -n 1)
    sleep 1
    after_pub=$(figures "$(last_stats pub_test "$work/pub.log")")
    after_sub=$(figures "$(last_stats watch_sub "$work/sub.log")")
    ids=$(check_ids "$work/sub.log" rising) || fail "$ids"
    note "lease 4 s: both sides reported the peer gone $((t_gone - t_down)) ms after the cable was pulled"
    note "matched again $((t_back - t_up)) ms after the cable was plugged; ids $ids"
    note "publisher before: $before_pub; after: $after_pub"
    note "subscriber before: $before_sub; after: $after_sub"
    [ "$before_pub" = "$after_pub" ] || fail "publisher figures differ"
    [ "$before_sub" = "$after_sub" ] || fail "subscriber figures differ"
    ;;
outage)
    start pub 1 "$PUB" --reliable --period 100 --stats 500
    start sub 2 timeout 90 "$SUB" --reliable --count 60
    wait_for "$work/sub.log" 'rx id=' 60 10 || fail "no delivery before the cable is pulled"
    "$netlab" link 2 down
    sleep 1
    rx_down=$(rx_count "$work/sub.log")
    "$netlab" link 2 up
    wait "$sub_pid" || fail "subscriber got $(rx_count "$work/sub.log") of 60 samples"
    ids=$(check_ids "$work/sub.log" consecutive) || fail "$ids"
    ! grep -q 'lost liveliness' "$work/pub.log" "$work/sub.log" || fail "a peer was dropped within the lease"
    st=$(last_stats pub_test "$work/pub.log")
    note "ids $ids, $rx_down before the cable came back; resent $(stat resent "$st")"
    ;;
cyclone)
    [ -x "$CYC_SUB" ] || fail "no $CYC_SUB"
    start pub 1 "$PUB" --reliable --period 50 --stats 250
    start sub 2 "$SUB" --reliable --stats 250
    wait_for "$work/sub.log" 'rx id=' 60 10 || fail "no delivery before the Cyclone peer joins"
    sleep 1
    before=$(figures "$(last_stats pub_test "$work/pub.log")")
    start cyc 3 "$CYC_SUB" --reliable --count 20 --consecutive --timeout 60
    wait "$cyc_pid" || fail "the Cyclone subscriber did not get 20 samples"
    wait_for "$work/pub.log" 'matched current=2' 5 || fail "publisher never matched the Cyclone reader"
    t_left=$(now_ms)
    wait_for "$work/pub.log" 'Remote ptcp offline|lost liveliness' 30 ||
        fail "publisher did not notice the Cyclone peer leave"
    t_noticed=$(now_ms)
    rx_left=$(rx_count "$work/sub.log")
    wait_for "$work/sub.log" 'rx id=' 30 $((rx_left + 10)) || fail "delivery stopped"
    sleep 1
    after=$(figures "$(last_stats pub_test "$work/pub.log")")
    ids=$(check_ids "$work/sub.log" consecutive) || fail "$ids"
    note "Cyclone peer left, noticed within $((t_noticed - t_left)) ms; lumo ids $ids"
    note "publisher before: $before; after: $after"
    [ "$before" = "$after" ] || fail "publisher figures differ"
    ;;
*)
    fail "unknown scenario '$scenario'"
    ;;
esac
note passed

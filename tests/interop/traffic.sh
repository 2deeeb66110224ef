#!/bin/bash
# Interoperation scenarios that account for the traffic: each one is captured
# (dumpcap in the scenario's own namespace) and its RTPS submessages counted by
# kind (rtps_count.sh). A scenario fails when its receivers miss samples or
# when its control traffic per delivered sample is above FACTOR times what the
# same scenario costs between two Cyclone DDS programs (traffic_baseline.txt):
# a storm of HEARTBEATs and ACKNACKs is a failure even when every sample comes.
#
#   tools/netns-run tests/interop/traffic.sh SCENARIO BUILD_DIR
#   tests/interop/traffic.sh SCENARIO-lab BUILD_DIR   (builds its own tools/netlab)
#
# SCENARIO is WRITER-READER-RELIABILITY-HISTORY[-VARIANT]:
#   WRITER, READER  cyc (Cyclone DDS), fast (Fast DDS) or lumo (pub_test,
#                   watch_sub)
#   RELIABILITY     be (best-effort) or rel (reliable)
#   HISTORY         kl (keep-last) or ka (keep-all)
#   VARIANT         none: the reader starts, then the writer, on loopback
#                   late     the reader joins 3 s after the writer started
#                   restart  the writer leaves after half the samples and a
#                            new one sends the rest
#                   loss10   10 % of the datagrams dropped (nftables)
#                   frag     the writer's message size is below the sample's:
#                            it sends DATA_FRAG (the peers cut discovery data
#                            and user samples alike)
#                   r5       one writer, five readers of the reader's kind
#                   w5       five writers, one reader
#                   r20, w20 the same with twenty (lumo-lumo and cyc-cyc
#                            only)
#                   lab      writer on host 1, reader on host 2 of tools/netlab,
#                            captured on host 1's link
# Control traffic is HEARTBEAT, ACKNACK, GAP, INFO_DST, HEARTBEAT_FRAG,
# NACK_FRAG and the DATA of the built-in (discovery) writers. Its bound is
# taken from the baseline of cyc-cyc-RELIABILITY-HISTORY[-VARIANT].
# Prints a table of the counts per kind and per delivered sample.
#
# Exit 0 on success, 1 on failure, 2 on bad usage, 77 (skip) for a lab
# scenario without root or nft.
# TRAFFIC_KEEP=DIR keeps capture and logs in DIR. TRAFFIC_MEASURE=1 prints the
# baseline line of the scenario instead of checking it.
set -u

usage() {
    sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
[ $# -eq 2 ] || usage
scenario=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)

# Control traffic per delivered sample may be this many times the Cyclone DDS
# baseline of the same scenario. Measured over every scenario that does not
# storm: at most 2.5 times (Fast DDS writer, best-effort lumo reader; most
# within 0.8..1.6); a HEARTBEAT/ACKNACK ping-pong is 8 times (under loss) to
# several hundred times above.
FACTOR=${TRAFFIC_FACTOR:-4}
SAMPLES=50
PERIOD_MS=20
RECV_TIMEOUT=20

IFS=- read -r wstack rstack rel hist variant extra <<<"$scenario"
variant=${variant:-}
case "$wstack/$rstack/$rel/$hist/$variant/${extra:-}" in
cyc/* | fast/* | lumo/*) ;;
*) usage ;;
esac
case $rstack in cyc | fast | lumo) ;; *) usage ;; esac
case $rel in be | rel) ;; *) usage ;; esac
case $hist in kl | ka) ;; *) usage ;; esac
case $variant in '' | late | restart | loss10 | frag | r5 | w5 | lab) ;;
r20 | w20) [ "$wstack" = "$rstack" ] && [ "$wstack" != fast ] || usage ;;
*) usage ;;
esac

if [ "$variant" = lab ] && [ -z "${NETLAB_HOSTS:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null 2>&1; then
        echo "traffic: needs root and nft (tools/install-deps); skipped"
        exit 77
    fi
    exec "$here/../../tools/netlab" run --hosts 2 "$0" "$@"
fi
if [ "$variant" != lab ]; then
    # Refuse to run where traffic could leave the machine.
    others=$(ip -o link show 2>/dev/null | awk -F': ' '$2 != "lo" { print $2 }')
    if [ -n "$others" ] || ! ip -o link show lo >/dev/null 2>&1; then
        echo "traffic: not in a loopback-only network namespace; run me under tools/netns-run" >&2
        exit 2
    fi
fi
command -v dumpcap >/dev/null && command -v tshark >/dev/null || {
    echo "traffic: dumpcap and tshark needed (tools/install-deps)" >&2
    exit 1
}

netlab=$here/../../tools/netlab
ub=$build/examples/udp_test
if [ "$variant" = lab ]; then
    LUMO_PUB=$ub/pub/pub_test_lab LUMO_WATCH=$ub/sub/watch_sub_lab
    export CYCLONEDDS_URI=file://$here/../netlab/cyclone_lab.xml
else
    LUMO_PUB=$ub/pub/pub_test LUMO_WATCH=$ub/sub/watch_sub
    export CYCLONEDDS_URI=file://$here/cyclone.xml
fi
CYC_PUB=$build/tests/interop/cyc_pub CYC_SUB=$build/tests/interop/cyc_sub
FAST_PUB=$build/tests/interop/fast_pub FAST_SUB=$build/tests/interop/fast_sub

work=${TRAFFIC_KEEP:-$(mktemp -d)}
mkdir -p "$work"
pids=""
failed=0
finish() {
    for p in $pids; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$failed" -ne 0 ]; then
        for f in "$work"/*.log; do
            [ -e "$f" ] || continue
            echo "---- $(basename "$f") (last 15 lines)"
            grep -v 'tx msg\|rx id=\|^id=\|^sent id=\|^.\[0m$' "$f" | tail -n 15
        done
    fi
    [ -n "${TRAFFIC_KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() {
    echo "traffic: $scenario: FAIL: $*"
    failed=1
    exit 1
}

# on HOST COMMAND...: becomes COMMAND on a lab host (1 writer, 2 reader), or
# here; called in the background or a subshell, so that its pid is the
# program's own and a signal reaches it.
on() {
    local h=$1
    shift
    if [ "$variant" = lab ]; then exec "$netlab" exec "$h" "$@"; else exec "$@"; fi
}

prog_of() { # role stack
    case $1$2 in
    wcyc) echo "$CYC_PUB" ;; rcyc) echo "$CYC_SUB" ;;
    wfast) echo "$FAST_PUB" ;; rfast) echo "$FAST_SUB" ;;
    wlumo) echo "$LUMO_PUB" ;; rlumo) echo "$LUMO_WATCH" ;;
    esac
}
for p in "$(prog_of w "$wstack")" "$(prog_of r "$rstack")"; do
    [ -x "$p" ] || fail "missing program $p"
done

relopt=--best-effort
[ "$rel" = rel ] && relopt=--reliable

# writer_cmd FIRST_ID COUNT (0: until stopped)
writer_cmd() {
    local first=$1 count=$2 h=--depth=16
    [ "$hist" = ka ] && h=--keep-all
    case $wstack in
    cyc | fast)
        [ "$count" -eq 0 ] && count=1000000
        local frag=""
        # A text of 60 characters: a sample of 76 bytes, above the fragment
        # size chosen below.
        [ "$variant" = frag ] && frag=--msg-size=60
        if [ "$variant" = frag ] && [ "$wstack" = fast ]; then frag="$frag --frag=100"; fi
        # Fast DDS packs repairs into one datagram of up to 64 KB; a lumo
        # reader takes datagrams of its rx_buffer (1500 bytes): the writer is
        # set up as on a network of that size.
        if [ "$wstack" = fast ] && [ "$rstack" = lumo ]; then frag="$frag --max-message=1400"; fi
        echo "$(prog_of w "$wstack") $relopt $h --count $count --period $PERIOD_MS --settle 200 --timeout $RECV_TIMEOUT --first-id $first $frag"
        ;;
    lumo)
        [ "$hist" = ka ] || h=""
        echo "$LUMO_PUB $relopt $h --count $count --period $PERIOD_MS --first-id $first"
        ;;
    esac
}

# reader_cmd COUNT
reader_cmd() {
    local count=$1 h=--depth=16
    [ "$hist" = ka ] && h=--keep-all
    case $rstack in
    cyc | fast)
        local dur=""
        [ "$variant" = frag ] && dur="--duration 8"
        case $variant in w5 | w20) dur=--unordered ;; esac
        echo "$(prog_of r "$rstack") $relopt $h --count $count --timeout $RECV_TIMEOUT $dur"
        ;;
    lumo)
        [ "$hist" = ka ] || h=""
        local secs=$RECV_TIMEOUT
        [ "$variant" = frag ] && secs=8
        echo "$LUMO_WATCH $relopt $h --count $count --seconds $secs"
        ;;
    esac
}

delivered_in() { grep -cE '^id=|watch_sub: rx id=' "$1"; }

if [ "$variant" = frag ] && [ "$wstack" = cyc ]; then
    # A fragment of 16 bytes: every sample, and discovery data, fragments.
    CYCLONEDDS_URI="$CYCLONEDDS_URI,<General><FragmentSize>16B</FragmentSize></General>"
fi

# The capture: on loopback, or host 1's link in the lab.
cap=$work/capture.pcap
capif=lo
[ "$variant" = lab ] && capif=eth0
on 1 dumpcap -q -P -i "$capif" -f "udp portrange 7400-7999" -w "$cap" >"$work/dumpcap.log" 2>&1 &
cap_pid=$!
pids="$pids $cap_pid"
n=0
until [ -s "$cap" ] && grep -q 'Capturing on' "$work/dumpcap.log" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -lt 100 ] || fail "capture did not start"
    sleep 0.05
done

if [ "$variant" = loss10 ]; then
    # Dropped on input, as a network would: the sender sees no error, and
    # the capture (on transmit) still counts what was sent.
    nft -f - <<'NFT' || fail "nft rule not set"
table inet traffic_loss {
    chain in {
        type filter hook input priority 0; policy accept;
        udp dport 7400-7999 numgen random mod 100 < 10 drop
    }
}
NFT
fi

nreaders=1 nwriters=1
case $variant in
r5 | r20) nreaders=${variant#r} ;;
w5 | w20) nwriters=${variant#w} ;;
esac
want=$((SAMPLES * nwriters))

start_readers() {
    local k=1
    while [ "$k" -le "$nreaders" ]; do
        on 2 $(reader_cmd "$want") >"$work/reader$k.log" 2>&1 &
        eval "reader${k}_pid=$!"
        pids="$pids $!"
        k=$((k + 1))
    done
}
writer_pids=""
start_writers() { # first count
    local k=1
    while [ "$k" -le "$nwriters" ]; do
        on 1 $(writer_cmd "$1" "$2") >>"$work/writer$k.log" 2>&1 &
        writer_pids="$writer_pids $!"
        pids="$pids $!"
        k=$((k + 1))
    done
}

t0=$(date +%s%N)
if [ "$variant" = late ]; then
    start_writers 1 0
    sleep 3
    start_readers
else
    start_readers
    sleep 0.2
    if [ "$variant" = restart ]; then
        # The first writer sends half and leaves (a reliable one once all is
        # acknowledged); a new writer goes on with the next id.
        half=$((SAMPLES / 2))
        (on 1 $(writer_cmd 1 "$half")) >"$work/writer1.log" 2>&1 || fail "first writer failed"
        start_writers $((half + 1)) 0
    else
        start_writers 1 0
    fi
fi

rstatus=0
k=1
while [ "$k" -le "$nreaders" ]; do
    eval "p=\$reader${k}_pid"
    wait "$p" || rstatus=$?
    k=$((k + 1))
done
for p in $writer_pids; do kill -TERM "$p" 2>/dev/null; done
for p in $writer_pids; do wait "$p" 2>/dev/null; done
t1=$(date +%s%N)
sleep 0.3 # the writers' goodbyes
kill -INT "$cap_pid"
wait "$cap_pid" 2>/dev/null
[ "$variant" = loss10 ] && nft delete table inet traffic_loss

delivered=0
for f in "$work"/reader*.log; do
    delivered=$((delivered + $(delivered_in "$f")))
done
counts=$("$here/rtps_count.sh" "$cap") || fail "capture not counted"

field() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
control_of() {
    local c=0 k
    for k in HEARTBEAT ACKNACK GAP INFO_DST HEARTBEAT_FRAG NACK_FRAG DISCOVERY; do
        c=$((c + $(field "$k" "$1")))
    done
    echo "$c"
}
control=$(control_of "$counts")
per() { # count samples
    awk -v c="$1" -v s="$2" 'BEGIN { printf "%.2f", c / (s > 0 ? s : 1) }'
}
per_n=$delivered
cps=$(per "$control" "$per_n")
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')

base_key="cyc-cyc-$rel-$hist${variant:+-$variant}"
base_line=$(grep -E "^$base_key " "$here/traffic_baseline.txt" | head -n 1)

if [ -n "${TRAFFIC_MEASURE:-}" ]; then
    echo "$scenario delivered=$delivered control=$control $counts"
    exit 0
fi

# The table: count and count per delivered sample, beside the baseline's.
bdel=$(field delivered "$base_line")
printf 'traffic: %s: %d readers, %d of %d samples delivered in %s s\n' "$scenario" \
    "$nreaders" "$delivered" $((want * nreaders)) "$secs"
printf '  %-15s %8s %10s   %s\n' kind count per-sample "$base_key per sample"
for k in packets DATA DATA_FRAG DISCOVERY HEARTBEAT ACKNACK AN_NONFINAL GAP INFO_DST INFO_TS \
    HEARTBEAT_FRAG NACK_FRAG HB_USER AN_USER other; do
    v=$(field "$k" "$counts")
    b=-
    [ -n "$base_line" ] && b=$(per "$(field "$k" "$base_line")" "$bdel")
    printf '  %-15s %8d %10s   %s\n' "$k" "$v" "$(per "$v" "$per_n")" "$b"
done
[ -n "$base_line" ] || fail "no baseline for $base_key in traffic_baseline.txt"
bcps=$(per "$(field control "$base_line")" "$bdel")
bound=$(awk -v b="$bcps" -v f="$FACTOR" 'BEGIN { printf "%.2f", b * f }')
printf '  %-15s %8d %10s   %s (bound %s = %s x baseline)\n' control "$control" "$cps" "$bcps" \
    "$bound" "$FACTOR"

[ "$rstatus" -eq 0 ] || fail "a reader ended with status $rstatus"
if [ "$delivered" -lt $((want * nreaders)) ]; then
    fail "$delivered of $((want * nreaders)) samples delivered"
fi
if awk -v c="$cps" -v b="$bound" 'BEGIN { exit !(c > b) }'; then
    fail "control traffic $cps per sample, above $bound ($FACTOR x the Cyclone DDS figure $bcps)"
fi
echo "traffic: $scenario: PASS"

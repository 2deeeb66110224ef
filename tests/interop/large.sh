#!/bin/bash
# Large samples from a lumo writer to an independent reader: lumo_blob_pub
# sends a few samples of 2 KiB, 64 KiB, 256 KiB or 1 MiB in DATA_FRAG, the
# reader (cyc_blob_sub) checks every byte of every sample, and the capture is
# counted by submessage kind (rtps_count.sh).
#
#   tools/netns-run tests/interop/large.sh SCENARIO BUILD_DIR
#
# SCENARIO is lumo-READER-RELIABILITY-SIZE[-loss10]:
#   READER       cyc (Cyclone DDS) or fast (Fast DDS)
#   RELIABILITY  be or rel
#   SIZE         2k, 64k, 256k or 1m
#   loss10       10 % of the datagrams dropped on input (nftables)
# Passes when
#   - reliable: every sample arrives, in order, intact; best-effort: at least
#     one arrives and none is corrupt (the reader checks the bytes);
#   - best-effort: every fragment leaves exactly once per sample;
#   - reliable: fragments sent again are at most 3 per fragment lost (10 %
#     of those sent under loss10; a few socket overflows without), not the
#     whole sample again and again;
#   - HEARTBEAT, HEARTBEAT_FRAG, ACKNACK and NACK_FRAG of the user endpoints
#     stay within a bound per delivered sample: no storm.
# Prints the counts per kind and per delivered sample. Exit 0 pass, 1 fail,
# 2 bad usage. LARGE_KEEP=DIR keeps capture and logs.
set -u
[ $# -eq 2 ] || {
    sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
scenario=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
IFS=- read -r wstack rstack rel size variant <<<"$scenario"
variant=${variant:-}
[ "$wstack" = lumo ] || exit 2
case $rstack in cyc | fast) ;; *) exit 2 ;; esac
case $rel in be | rel) ;; *) exit 2 ;; esac
case $size in 2k) kib=2 ;; 64k) kib=64 ;; 256k) kib=256 ;; 1m) kib=1024 ;; *) exit 2 ;; esac
case $variant in '' | loss10) ;; *) exit 2 ;; esac

others=$(ip -o link show 2>/dev/null | awk -F': ' '$2 != "lo" { print $2 }')
if [ -n "$others" ]; then
    echo "large: not in a loopback-only network namespace; run me under tools/netns-run" >&2
    exit 2
fi
export CYCLONEDDS_URI=file://$here/cyclone.xml
PUB=$build/tests/interop/lumo_blob_pub
SUB=$build/tests/interop/${rstack}_blob_sub
for p in "$PUB" "$SUB"; do [ -x "$p" ] || { echo "large: missing $p" >&2; exit 1; }; done

# Samples per run: enough to see repairs, few enough to stay short.
case $kib in 2 | 64) count=20 ;; 256) count=8 ;; *) count=5 ;; esac
# Serialized bytes and fragments of one sample (the writer's default
# fragment size, LUMO_FRAG_SIZE_DEFAULT of the default 1,500-byte buffer).
bytes=$((kib * 1024))
frag=1392
nfrag=$(((bytes + frag - 1) / frag))

work=${LARGE_KEEP:-$(mktemp -d)}
mkdir -p "$work"
pids=""
failed=0
finish() {
    for p in $pids; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$failed" -ne 0 ]; then
        for f in "$work"/*.log; do
            echo "---- $(basename "$f") (last 10 lines)"
            tail -n 10 "$f"
        done
    fi
    [ -n "${LARGE_KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "large: $scenario: FAIL: $*"
    failed=1
    exit 1
}

cap=$work/capture.pcap
dumpcap -q -P -i lo -f "udp portrange 7400-7999" -w "$cap" >"$work/dumpcap.log" 2>&1 &
cap_pid=$!
pids="$pids $cap_pid"
n=0
until [ -s "$cap" ] && grep -q 'Capturing on' "$work/dumpcap.log" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -lt 100 ] || fail "capture did not start"
    sleep 0.05
done
if [ "$variant" = loss10 ]; then
    nft -f - <<'NFT' || fail "nft rule not set"
table inet large_loss {
    chain in {
        type filter hook input priority 0; policy accept;
        udp dport 7400-7999 numgen random mod 100 < 10 drop
    }
}
NFT
fi

relopt=""
[ "$rel" = rel ] && relopt=--reliable
"$SUB" --size $kib $relopt --count $count --timeout 40 >"$work/reader.log" 2>&1 &
sub_pid=$!
pids="$pids $sub_pid"
sleep 0.2
# The first sample waits until the reader has surely heard of the writer
# (a volatile reader gets nothing written before): longer when discovery
# itself loses datagrams.
settle=500
[ "$variant" = loss10 ] && settle=3000
"$PUB" --size $kib $relopt --count $count --period 100 --settle $settle --linger 40000 \
    >"$work/writer.log" 2>&1 &
pub_pid=$!
pids="$pids $pub_pid"
wait "$sub_pid"
rstatus=$?
kill -TERM "$pub_pid" 2>/dev/null
wait "$pub_pid" 2>/dev/null
sleep 0.3
kill -INT "$cap_pid"
wait "$cap_pid" 2>/dev/null
[ "$variant" = loss10 ] && nft delete table inet large_loss

delivered=$(grep -c '^id=' "$work/reader.log")
sent=$(grep -c '^sent id=' "$work/writer.log")
counts=$("$here/rtps_count.sh" "$cap") || fail "capture not counted"
get() { echo "$counts" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
dfrag=$(get DATA_FRAG) hb=$(get HB_USER) an=$(get AN_USER) hbf=$(get HEARTBEAT_FRAG)
nf=$(get NACK_FRAG)
echo "large: $scenario: $sent sent, $delivered delivered, $nfrag fragments per sample"
echo "large: $counts"
first=$((sent * nfrag))
resent=$((dfrag - first))
per() { awk -v a="$1" -v b="$delivered" 'BEGIN { printf "%.2f", b ? a / b : a }'; }
echo "large: per delivered sample: DATA_FRAG $(per "$dfrag") (resent $(per $resent))" \
    "HEARTBEAT $(per "$hb") HEARTBEAT_FRAG $(per "$hbf") ACKNACK $(per "$an") NACK_FRAG $(per "$nf")"

[ "$sent" -ge 1 ] || fail "the writer sent nothing"
if [ "$rel" = rel ]; then
    [ "$rstatus" -eq 0 ] || fail "reader failed (status $rstatus)"
    [ "$delivered" -eq "$count" ] || fail "$delivered of $count samples"
    # 10 % of what was sent is lost, resends included; each loss may cost
    # a few resends when a request or its answer is lost too.
    lost=$((dfrag / 10 + 2))
    [ "$variant" = loss10 ] || lost=$((first / 20 + 2))
    [ "$resent" -le $((3 * lost)) ] || fail "$resent fragments resent for about $lost lost"
else
    [ "$delivered" -ge 1 ] || fail "no sample delivered"
    grep -q ERROR "$work/reader.log" && fail "corrupt sample"
    [ "$dfrag" -eq "$first" ] || fail "$dfrag fragments for $sent samples of $nfrag"
fi
# Control per delivered sample: a HEARTBEAT_FRAG per burst of a sample
# still going out, a HEARTBEAT at its end and per period, the reader's
# answers, and its requests per repair round.
bursts=$((bytes / (128 * 1024) + 1))
bound=$((4 * bursts + 20))
[ "$variant" = loss10 ] && bound=$((bound + nfrag / 4))
control=$((hb + hbf + an + nf))
[ "$delivered" -eq 0 ] || [ "$control" -le $((bound * delivered)) ] ||
    fail "control traffic $control above $bound per delivered sample"
echo "large: $scenario: pass"

#!/bin/sh
# Counts the RTPS submessages of a capture by kind, with tshark's RTPS
# dissector.
#
#   tests/interop/rtps_count.sh CAPTURE
#
# Prints one line of NAME=COUNT pairs:
#   packets     RTPS datagrams
#   DATA        user-data DATA (writer entity of a user kind)
#   DISCOVERY   DATA and DATA_FRAG of the built-in writers (SPDP, SEDP,
#               participant message, type lookup: entity kind 0xc0 bits set)
#   DATA_FRAG   user-data DATA_FRAG
#   HEARTBEAT ACKNACK GAP INFO_DST INFO_TS HEARTBEAT_FRAG NACK_FRAG  as named
#   HB_USER AN_USER  the HEARTBEATs and ACKNACKs of user-data endpoints
#   AN_NONFINAL  ACKNACKs without the Final flag
#   other       any other submessage (INFO_SRC, PAD, ...)
# Exit 1 when tshark fails or the submessages cannot be matched with their
# writer entity ids.
set -u
[ $# -eq 1 ] || {
    echo "usage: $0 CAPTURE" >&2
    exit 2
}
tshark -r "$1" -Y rtps -T fields -E separator=/t -E aggregator=, -E occurrence=a \
    -e rtps.sm.id -e rtps.sm.flags -e rtps.sm.wrEntityId 2>/dev/null |
    awk -F'\t' '
    # Plain awk (mawk) has no strtonum: numbers come as 0x... or decimal.
    function num(s,    v, i, d) {
        if (s !~ /^0[xX]/) return s + 0
        v = 0
        for (i = 3; i <= length(s); i++) {
            d = index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
            if (d < 0) return -1
            v = v * 16 + d
        }
        return v
    }
    BEGIN {
        split("DATA DISCOVERY DATA_FRAG HEARTBEAT ACKNACK GAP INFO_DST INFO_TS HEARTBEAT_FRAG NACK_FRAG HB_USER AN_USER AN_NONFINAL other", order, " ")
        # Submessages that carry a writer entity id, in the order of the
        # dissector: ACKNACK 0x06, HEARTBEAT 0x07, GAP 0x08, NACK_FRAG 0x12,
        # HEARTBEAT_FRAG 0x13, DATA 0x15, DATA_FRAG 0x16.
        split("6 7 8 18 19 21 22", w, " ")
        for (k in w) haswr[w[k]] = 1
        name[6] = "ACKNACK"; name[7] = "HEARTBEAT"; name[8] = "GAP"; name[9] = "INFO_TS"
        name[14] = "INFO_DST"; name[18] = "NACK_FRAG"; name[19] = "HEARTBEAT_FRAG"
    }
    {
        packets++
        n = split($1, id, ","); split($2, fl, ","); nw = split($3, wr, ",")
        j = 0
        for (i = 1; i <= n; i++) {
            s = num(id[i])
            if (!(s in haswr)) {
                c[(s in name) ? name[s] : "other"]++
                continue
            }
            if (++j > nw) { bad++; continue }
            builtin = num(wr[j]) % 256 >= 192
            if (s == 21 || s == 22) {
                c[builtin ? "DISCOVERY" : (s == 21 ? "DATA" : "DATA_FRAG")]++
                continue
            }
            c[name[s]]++
            if (!builtin && s == 7) c["HB_USER"]++
            if (!builtin && s == 6) c["AN_USER"]++
            if (s == 6 && int(num(fl[i]) / 2) % 2 == 0) c["AN_NONFINAL"]++
        }
        if (j != nw) bad++
    }
    END {
        line = "packets=" packets + 0
        for (k = 1; k in order; k++) line = line " " order[k] "=" c[order[k]] + 0
        print line
        if (bad) { print "rtps_count: " bad " packets with unmatched writer ids" > "/dev/stderr"; exit 1 }
    }'

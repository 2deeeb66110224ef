/* Reader proxy: acknowledgement bookkeeping of one matched remote reader. */
#include "lumo/core/entities/reader_proxy.h"

#include <string.h>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"

namespace
{

// Tracks, for one reader, which sequence numbers are still unacknowledged: a low mark plus a
// bitmap in which bit i stands for low mark + i. Adding a change sets a bit, and an
// acknowledgement clears one bit or moves the mark up and shifts the map by the same distance. Two
// further records, independent of that map, remember recent resends of samples and of fragments:
// the sent functions write them and the suppressed checks read them.
bool usable(const struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    return rproxy != nullptr && sn != nullptr && rproxy->reliable;
}

/* Drops the lowest `shift` bits of the map; the whole map when it is longer. */
void shift_down(struct reader_proxy* rproxy, uint64_t shift)
{
    const uint32_t bits = reader_proxy_get_sent_map_bits(rproxy);
    if (bits == 0 || shift == 0) return;
    // Compared in 64 bits before the cast below: a distance of 2^32 + 1 would otherwise be cut to
    // 1 and leave stale bits set.
    if (shift >= bits) {
        reader_proxy_clear_sent_map(rproxy);
        return;
    }
    ulong_t* map = reader_proxy_get_sent_map(rproxy);
    bitmap_shift_right(map, map, (uint32_t)shift, bits);
}

} // namespace

extern "C" {

struct rtps_guid reader_proxy_get_guid(const struct reader_proxy* rproxy)
{
    struct rtps_guid guid;
    memset(&guid, 0, sizeof(guid));
    // Without a participant there is no prefix, so the result stays all zero rather than half
    // filled.
    if (rproxy == nullptr || rproxy->ptcp_proxy == nullptr) return guid;
    guid.prefix = rproxy->ptcp_proxy->guid.prefix;
    guid.eid = rproxy->eid;
    return guid;
}

int32_t reader_proxy_init(struct reader_proxy* rproxy, struct participant_proxy* ptcp_proxy,
                          struct rtps_entity_id eid, bool reliable, uint8_t durability_kind)
{
    if (rproxy == nullptr) {
        pr_err(ERR_INVALID, "proxy is null.");
        return -ERR_INVALID;
    }
    // The zero counts matter: the writer drops an ACKNACK whose count is not above acknack_count,
    // so the first one must carry at least 1.
    memset(rproxy, 0, sizeof(*rproxy));
    rproxy->ptcp_proxy = ptcp_proxy;
    rproxy->eid = eid;
    rproxy->acknack_count = 0;
    rproxy->durability_kind = durability_kind;
    rproxy->reliable = reliable ? 1 : 0;
    // Sequence numbers start at 1, so bit 0 first stands for number 1.
    rtps_sn_set_value(&rproxy->changes_lowmark, 1);
    return 0;
}

// Sets the mark in either direction without touching the map, so bits already set would then stand
// for other numbers. reader_proxy_acked_changes_set moves both together.
int32_t reader_proxy_update_lowmark(struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    if (!usable(rproxy, sn)) {
        pr_err(ERR_INVALID, "Invalid parameter.");
        return -ERR_INVALID;
    }
    rproxy->changes_lowmark = *sn;
    return 0;
}

int32_t reader_proxy_add_change(struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    if (!usable(rproxy, sn)) {
        pr_err(ERR_INVALID, "Invalid parameter.");
        return -ERR_INVALID;
    }
    if (rtps_sn_less(sn, &rproxy->changes_lowmark)) return 0;
    const uint64_t off = rtps_sn_distance(sn, &rproxy->changes_lowmark);
    // With a low mark of 10 and a map of 64 bits, 73 still fits and 74 is refused.
    if (off >= reader_proxy_get_sent_map_bits(rproxy)) {
        pr_err(ERR_FAULT, "Reader proxy add change err");
        return -ERR_FAULT;
    }
    bitmap_set_bit((uint32_t)off, reader_proxy_get_sent_map(rproxy));
    return 0;
}

// Gives up sn and everything below it, even numbers still outstanding. With low mark 5 and 5, 8
// and 9 set, deleting 6 gives d = 1 and mark 7; the shift by 2 puts 8 and 9 at bits 1 and 2. The
// first set bit is 1, so a second shift makes the mark 8.
void reader_proxy_del_change(struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    if (!usable(rproxy, sn)) return;
    if (rtps_sn_less(sn, &rproxy->changes_lowmark)) return;
    // Must be measured against the old mark, which the next line overwrites.
    const uint64_t d = rtps_sn_distance(sn, &rproxy->changes_lowmark);
    rproxy->changes_lowmark = rtps_sn_add_value(sn, 1);
    const uint32_t bits = reader_proxy_get_sent_map_bits(rproxy);
    if (d >= bits) {
        reader_proxy_clear_sent_map(rproxy);
        return;
    }
    shift_down(rproxy, d + 1);
    /* Move the low mark up to the first number still outstanding. */
    const uint32_t f = find_first_bit(reader_proxy_get_sent_map(rproxy), bits);
    // With no bit set the mark stays at sn + 1; with bit 0 set it already is an outstanding
    // number.
    if (f >= bits || f == 0) return;
    shift_down(rproxy, f);
    rproxy->changes_lowmark = rtps_sn_add_value(&rproxy->changes_lowmark, f);
}

// Here sn is the first number not acknowledged, as in an ACKNACK base. The mark only moves
// forward, so an old or repeated base changes nothing. From 5 to 8 the map shifts by 3, and number
// 9 goes from bit 4 to bit 1.
void reader_proxy_acked_changes_set(struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    if (!usable(rproxy, sn)) return;
    if (!rtps_sn_less(&rproxy->changes_lowmark, sn)) return;
    shift_down(rproxy, rtps_sn_distance(sn, &rproxy->changes_lowmark));
    rproxy->changes_lowmark = *sn;
}

// Settles a single number and leaves the mark in place, even when bit 0 is cleared.
void reader_proxy_ack_change(struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    if (!usable(rproxy, sn)) return;
    if (rtps_sn_less(sn, &rproxy->changes_lowmark)) return;
    const uint64_t off = rtps_sn_distance(sn, &rproxy->changes_lowmark);
    if (off >= reader_proxy_get_sent_map_bits(rproxy)) return;
    bitmap_clear_bit((uint32_t)off, reader_proxy_get_sent_map(rproxy));
}

bool reader_proxy_repair_suppressed(const struct reader_proxy* rproxy, const struct rtps_sn* sn,
                                    uint32_t now_ms, uint32_t window_ms)
{
    if (rproxy == nullptr || sn == nullptr || window_ms == 0) return false;
    /* Unsigned difference: right across a wrap of the millisecond clock. */
    if (now_ms - rproxy->nack_ms >= window_ms) return false;
    if (rtps_sn_less(sn, &rproxy->nack_base)) return false;
    const uint64_t off = rtps_sn_distance(sn, &rproxy->nack_base);
    // Numbers outside the record count as not resent, so the repair goes out.
    if (off >= LUMO_NACK_SUPPRESSION_BITS) return false;
    return (rproxy->nack_map[off / 32] & (1u << (off % 32))) != 0;
}

void reader_proxy_repair_sent(struct reader_proxy* rproxy, const struct rtps_sn* sn,
                              uint32_t now_ms, uint32_t window_ms)
{
    if (rproxy == nullptr || sn == nullptr || window_ms == 0) return;
    /* One time for the whole record: a window that ran out starts again at
     * this number, so a number is never held back longer than window_ms
     * after its own resend (it may be sent again sooner, never later). */
    if (now_ms - rproxy->nack_ms >= window_ms || rtps_sn_less(sn, &rproxy->nack_base)) {
        // A number below the base has no bit, so the record restarts there and forgets the earlier
        // resends.
        memset(rproxy->nack_map, 0, sizeof(rproxy->nack_map));
        rproxy->nack_base = *sn;
        rproxy->nack_ms = now_ms;
    }
    const uint64_t off = rtps_sn_distance(sn, &rproxy->nack_base);
    if (off >= LUMO_NACK_SUPPRESSION_BITS) return;
    // An offset of 37 is bit 5 of word 1.
    rproxy->nack_map[off / 32] |= 1u << (off % 32);
}

bool reader_proxy_frag_suppressed(const struct reader_proxy* rproxy, const struct rtps_sn* sn,
                                  uint32_t frag, uint32_t now_ms, uint32_t window_ms)
{
    if (rproxy == nullptr || sn == nullptr || window_ms == 0) return false;
    if (now_ms - rproxy->frag_rep_ms >= window_ms) return false;
    if (!rtps_sn_equal(sn, &rproxy->frag_rep_sn) || frag < rproxy->frag_rep_base) return false;
    const uint32_t off = frag - rproxy->frag_rep_base;
    if (off >= FNS_NUM_BITS) return false;
    return (rproxy->frag_rep_map[off / 32] & (1u << (off % 32))) != 0;
}

void reader_proxy_frag_sent(struct reader_proxy* rproxy, const struct rtps_sn* sn, uint32_t frag,
                            uint32_t now_ms, uint32_t window_ms)
{
    if (rproxy == nullptr || sn == nullptr || window_ms == 0) return;
    /* as for whole samples: a fragment is never held back longer than
     * window_ms after its own resend */
    if (now_ms - rproxy->frag_rep_ms >= window_ms || !rtps_sn_equal(sn, &rproxy->frag_rep_sn) ||
        frag < rproxy->frag_rep_base) {
        // The record covers one sample at a time: old bits kept here would hold back fragments of
        // the new sample that were never resent.
        memset(rproxy->frag_rep_map, 0, sizeof(rproxy->frag_rep_map));
        rproxy->frag_rep_sn = *sn;
        rproxy->frag_rep_base = frag;
        rproxy->frag_rep_ms = now_ms;
    }
    // Cannot wrap below zero, as a fragment under the base has just become the base.
    const uint32_t off = frag - rproxy->frag_rep_base;
    if (off >= FNS_NUM_BITS) return;
    rproxy->frag_rep_map[off / 32] |= 1u << (off % 32);
}

bool reader_proxy_is_unacked(struct reader_proxy* rproxy, const struct rtps_sn* sn)
{
    if (!usable(rproxy, sn)) return false;
    if (rtps_sn_less(sn, &rproxy->changes_lowmark)) return false;
    const uint64_t off = rtps_sn_distance(sn, &rproxy->changes_lowmark);
    // reader_proxy_add_change cannot record a number past the end of the map, so it is reported as
    // outstanding.
    if (off >= reader_proxy_get_sent_map_bits(rproxy)) return true;
    return bitmap_test_bit((uint32_t)off, reader_proxy_get_sent_map(rproxy));
}

} // extern "C"

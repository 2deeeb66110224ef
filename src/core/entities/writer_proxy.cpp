#include "lumo/core/entities/writer_proxy.h"

#include <string.h>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"

namespace
{

/* Window arithmetic runs in unsigned 64 bits: every number handled is in
 * 0 .. 2^63 - 1, so L + N + 1 and max_sn + 1 cannot wrap. */
uint64_t sn_u64(const rtps_sn& sn)
{
    return (uint64_t)rtps_sn_to_int64(&sn);
}

void set_sn(rtps_sn* dst, uint64_t v)
{
    *dst = rtps_sn_from_int64((int64_t)v);
}

uint64_t lowmark(const writer_proxy* wp)
{
    return sn_u64(wp->missing_lowmark);
}

void raise_max_sn(writer_proxy* wp, uint64_t v)
{
    if (v > sn_u64(wp->max_sn)) set_sn(&wp->max_sn, v);
}

/* No bit of the window is set: a bit is only set for a number at most
 * max_sn, and the window starts behind the low mark. A cheap bound; when it
 * fails the bitmap itself tells. */
bool nothing_beyond(const writer_proxy* wp)
{
    return sn_u64(wp->max_sn) <= lowmark(wp);
}

/* Set bits among bits [0, k). */
uint32_t count_set(const ulong_t* bm, uint32_t k)
{
    uint32_t n = 0;
    for (uint32_t w = 0; w < k / BITS_PER_ULONG; ++w)
        n += hweight_ulong(bm[w]);
    if (k % BITS_PER_ULONG != 0)
        n += hweight_ulong(bm[k / BITS_PER_ULONG] & BITMAP_LAST_WORD_MASK(k));
    return n;
}

/* Shifts the window by `by` positions (L += by), then over any run already
 * received right behind the new low mark. */
void shift_window(writer_proxy* wp, uint32_t n, uint64_t by)
{
    ulong_t* bm = writer_proxy_bitmap(wp);
    uint64_t l = lowmark(wp);
    if (nothing_beyond(wp)) {
        /* the usual case in order: nothing to shift */
        set_sn(&wp->missing_lowmark, l + by);
        return;
    }
    if (by >= n) {
        memset(bm, 0, (size_t)n / BITS_PER_BYTE);
    } else if (by > 0) {
        bitmap_shift_right(bm, bm, (uint32_t)by, n);
    }
    l += by;
    const uint32_t z = find_first_zero_bit(bm, n);
    if (z > 0) {
        bitmap_shift_right(bm, bm, z, n);
        l += z;
    }
    set_sn(&wp->missing_lowmark, l);
}

/* A writer far ahead of a slow reader sends sample after sample beyond the
 * window: counted in the participant's statistics, logged at a limited rate.
 * A proxy of no participant has nowhere to count and logs each time. */
void beyond_window(writer_proxy* wp)
{
    participant* p = wp->ptcp_proxy != nullptr ? wp->ptcp_proxy->ptcp : nullptr;
    if (p == nullptr) {
        pr_err(ERR_FAULT, "can not set in received bitmap\n");
        return;
    }
    pr_err_limited(&p->rx_window_full, ERR_FAULT, PTCP_RX_WINDOW_FULL_WHAT,
                   "can not set in received bitmap\n");
}

} // namespace

extern "C" {

uint32_t writer_proxy_window_size(const struct writer_proxy* wproxy)
{
    const mem_pool* mp = mp_get_mp_from_blk_data(wproxy);
    if (mp == nullptr || mp->blk_size <= sizeof(writer_proxy)) return 0;
    const uint32_t bytes = (uint32_t)(mp->blk_size - sizeof(writer_proxy));
    return (bytes / (uint32_t)sizeof(ulong_t)) * BITS_PER_ULONG;
}

void writer_proxy_init(struct writer_proxy* wproxy, struct participant_proxy* ptcp_proxy,
                       struct rtps_entity_id eid, int32_t strength)
{
    if (wproxy == nullptr) return;
    wproxy->ptcp_proxy = ptcp_proxy;
    wproxy->eid = eid;
    rtps_sn_set_zero(&wproxy->max_sn);
    rtps_sn_set_zero(&wproxy->missing_lowmark);
    wproxy->acknack_count = 1;
    wproxy->hb_count = 0;
    rtps_sn_set_zero(&wproxy->nack_hi);
    wproxy->nack_ms = 0;
    wproxy->nack_pending = 0;
    wproxy->ack_sent = 0;
    rtps_sn_set_zero(&wproxy->ack_base);
    wproxy->ack_ms = 0;
    wproxy->owner_strength = strength;
    wproxy->liveliness_td = TIMER_DESC_INVALID;
    wproxy->e2e_first_rcv = 1;
    wproxy->last_e2e_err_flag = 0;
    wproxy->last_e2e_count = 0;
    wproxy->hb_contra = 0;
    rtps_sn_set_zero(&wproxy->taken_hi);
    wproxy->nack_frag_count = 0;
    wproxy->hb_frag_count = 0;
    const uint32_t n = writer_proxy_window_size(wproxy);
    if (n != 0) memset(writer_proxy_bitmap(wproxy), 0, n / BITS_PER_BYTE);
}

void writer_proxy_reset_window(struct writer_proxy* wproxy)
{
    if (wproxy == nullptr) return;
    const uint32_t n = writer_proxy_window_size(wproxy);
    if (n != 0) memset(writer_proxy_bitmap(wproxy), 0, n / BITS_PER_BYTE);
    rtps_sn_set_zero(&wproxy->max_sn);
    rtps_sn_set_zero(&wproxy->missing_lowmark);
    rtps_sn_set_zero(&wproxy->nack_hi);
    wproxy->nack_pending = 0;
    wproxy->hb_contra = 0;
    rtps_sn_set_zero(&wproxy->taken_hi);
}

bool writer_proxy_set_received_change(struct writer_proxy* wproxy, struct rtps_sn sn)
{
    if (wproxy == nullptr || !rtps_sn_is_nonnegative(&sn)) return false;
    const uint32_t n = writer_proxy_window_size(wproxy);
    const uint64_t s = sn_u64(sn);

    /* First sample without a heartbeat: put it in the middle of the window so
     * that earlier numbers can still be asked for. */
    if (wproxy->hb_count == 0 && rtps_sn_equal_zero(&wproxy->max_sn) && s > n / 2 &&
        rtps_sn_equal_zero(&wproxy->missing_lowmark))
        set_sn(&wproxy->missing_lowmark, s - n / 2);

    const uint64_t l = lowmark(wproxy);
    if (s <= l) return false;
    const uint64_t i = s - l - 1;
    ulong_t* bm = writer_proxy_bitmap(wproxy);

    if (i == 0) {
        /* The next expected number: the low mark moves over it and over the
         * run already received behind it. */
        shift_window(wproxy, n, 1);
        raise_max_sn(wproxy, s);
        if (s > sn_u64(wproxy->taken_hi)) set_sn(&wproxy->taken_hi, s);
        return true;
    }
    if (i >= n) {
        beyond_window(wproxy);
        return false;
    }
    if (bitmap_test_bit((uint32_t)i, bm)) return false;
    bitmap_set_bit((uint32_t)i, bm);
    raise_max_sn(wproxy, s);
    if (s > sn_u64(wproxy->taken_hi)) set_sn(&wproxy->taken_hi, s);
    return true;
}

bool writer_proxy_unset_received_change(struct writer_proxy* wproxy, struct rtps_sn sn)
{
    if (wproxy == nullptr || !rtps_sn_is_nonnegative(&sn)) return false;
    const uint64_t s = sn_u64(sn);
    const uint64_t l = lowmark(wproxy);
    if (s <= l) return false;
    const uint64_t i = s - l - 1;
    ulong_t* bm = writer_proxy_bitmap(wproxy);
    if (i >= writer_proxy_window_size(wproxy) || !bitmap_test_bit((uint32_t)i, bm)) return false;
    bitmap_clear_bit((uint32_t)i, bm);
    return true;
}

bool writer_proxy_is_received(struct writer_proxy* wproxy, struct rtps_sn sn)
{
    if (wproxy == nullptr) return false;
    if (!rtps_sn_is_nonnegative(&sn)) return true;
    const uint64_t s = sn_u64(sn);
    const uint64_t l = lowmark(wproxy);
    if (s <= l) return true;
    const uint64_t i = s - l - 1;
    if (i >= writer_proxy_window_size(wproxy)) return false;
    return bitmap_test_bit((uint32_t)i, writer_proxy_bitmap(wproxy));
}

uint64_t writer_proxy_settle_range(struct writer_proxy* wproxy, struct rtps_sn first,
                                   struct rtps_sn end)
{
    if (wproxy == nullptr || !rtps_sn_is_nonnegative(&first) || !rtps_sn_is_nonnegative(&end))
        return 0;
    const uint32_t n = writer_proxy_window_size(wproxy);
    const uint64_t l = lowmark(wproxy);
    uint64_t lo = sn_u64(first);
    const uint64_t hi = sn_u64(end);
    if (lo < l + 1) lo = l + 1;
    if (hi <= lo) return 0;
    ulong_t* bm = writer_proxy_bitmap(wproxy);

    if (lo == l + 1) {
        const uint64_t span = hi - lo;
        const uint32_t in_window = span < n ? (uint32_t)span : n;
        const uint64_t newly = span - count_set(bm, in_window);
        shift_window(wproxy, n, span);
        raise_max_sn(wproxy, hi - 1);
        return newly;
    }

    /* A hole stays at L + 1: only what fits into the window is recorded. */
    const uint64_t i0 = lo - l - 1;
    if (i0 >= n) return 0;
    const uint64_t i_end = hi - l - 1;
    const uint32_t i1 = i_end < n ? (uint32_t)i_end : n;
    uint64_t newly = 0;
    for (uint32_t i = (uint32_t)i0; i < i1; ++i) {
        if (!bitmap_test_bit(i, bm)) {
            bitmap_set_bit(i, bm);
            ++newly;
        }
    }
    raise_max_sn(wproxy, l + i1);
    return newly;
}

bool writer_proxy_need_send_ack(struct writer_proxy* wproxy)
{
    if (wproxy == nullptr) return false;
    if (nothing_beyond(wproxy)) return false;
    const uint32_t n = writer_proxy_window_size(wproxy);
    const uint32_t h = find_last_bit(writer_proxy_bitmap(wproxy), n);
    if (h >= n) return false;
    return h > n / 2;
}

struct rtps_sn_set writer_proxy_get_missing(struct writer_proxy* wproxy)
{
    rtps_sn_set set;
    const rtps_sn one = RTPS_SEQUENCE_NUMBER(1);
    if (wproxy == nullptr) {
        rtps_sn_set_init(&set, &one);
        return set;
    }
    const uint32_t n = writer_proxy_window_size(wproxy);
    const uint64_t base = lowmark(wproxy) + 1;
    rtps_sn base_sn;
    set_sn(&base_sn, base);
    rtps_sn_set_init(&set, &base_sn);

    const uint64_t max_limit = sn_u64(wproxy->max_sn) + 1;
    const uint64_t limit = base + SNS_NUM_BITS < max_limit ? base + SNS_NUM_BITS : max_limit;
    if (limit <= base) return set;
    const uint32_t bits = (uint32_t)(limit - base);
    const ulong_t* bm = writer_proxy_bitmap(wproxy);
    for (uint32_t j = 0; j < bits; ++j) {
        if (j >= n || !bitmap_test_bit(j, bm)) rtps_sn_set_mark_bits(&set, j, j + 1);
    }
    set.num_bits = bits;
    return set;
}

bool writer_proxy_follow_writer(struct writer_proxy* wproxy, int32_t count, struct rtps_sn first_sn,
                                struct rtps_sn last_sn)
{
    if (wproxy == nullptr || !rtps_sn_is_nonnegative(&first_sn) ||
        !rtps_sn_is_nonnegative(&last_sn))
        return false;
    const uint64_t first = sn_u64(first_sn);
    const uint64_t last = sn_u64(last_sn);
    const bool below = last < lowmark(wproxy);
    if (count == wproxy->hb_count && !below) return false; /* a copy */
    if (count > wproxy->hb_count && !below) {
        wproxy->hb_contra = 0; /* taken as usual by the caller */
        return false;
    }
    if (++wproxy->hb_contra < LUMO_WRITER_PROXY_RESYNC_HBS) return false;
    const uint32_t n = writer_proxy_window_size(wproxy);
    if (n != 0) memset(writer_proxy_bitmap(wproxy), 0, n / BITS_PER_BYTE);
    const uint64_t taken = sn_u64(wproxy->taken_hi);
    const uint64_t from = first > 0 ? first - 1 : 0;
    set_sn(&wproxy->missing_lowmark, taken > from ? taken : from);
    set_sn(&wproxy->max_sn, last > taken ? last : taken);
    rtps_sn_set_zero(&wproxy->nack_hi);
    wproxy->nack_pending = 0;
    wproxy->hb_count = count;
    wproxy->hb_contra = 0;
    return true;
}

uint16_t writer_get_lost_count(struct writer_proxy* wproxy, uint32_t k)
{
    if (wproxy == nullptr) return 0;
    const uint32_t n = writer_proxy_window_size(wproxy);
    if (k > n) k = n;
    const uint32_t lost = k - count_set(writer_proxy_bitmap(wproxy), k);
    return lost > UINT16_MAX ? UINT16_MAX : (uint16_t)lost;
}

uint16_t writer_proxy_lost_changes_update(struct writer_proxy* wproxy, struct rtps_sn first_sn,
                                          struct rtps_sn last_sn)
{
    if (wproxy == nullptr || !rtps_sn_is_nonnegative(&first_sn) ||
        !rtps_sn_is_nonnegative(&last_sn) || rtps_sn_equal_zero(&first_sn))
        return 0;
    const uint32_t n = writer_proxy_window_size(wproxy);
    const uint64_t first = sn_u64(first_sn);
    const uint64_t last = sn_u64(last_sn);
    const uint64_t f = first - 1;
    const uint64_t l = lowmark(wproxy);
    uint16_t lost = 0;

    if (last == f) {
        /* Nothing offered: the window moves up to `last`, keeping what already
         * arrived above it. Those numbers are not counted as lost. */
        if (l < f) shift_window(wproxy, n, f - l);
    } else if (l + 1 < first) {
        const uint64_t g = first - (l + 1);
        /* Counted at most one window: what lies beyond was never in reach. */
        lost = writer_get_lost_count(wproxy, g < n ? (uint32_t)g : n);
        shift_window(wproxy, n, g);
    }
    raise_max_sn(wproxy, last);
    return lost;
}

} // extern "C"

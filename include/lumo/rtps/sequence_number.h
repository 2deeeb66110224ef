/* Sequence numbers and sequence-number sets.
 *
 * Values received from the network may be anything: check them with
 * rtps_sn_is_nonnegative / rtps_sn_set_is_wellformed before use. All
 * operations here are free of signed overflow for any input: sums saturate at
 * the largest value and differences are formed in unsigned 64 bits after the
 * operands were ordered. */
#ifndef LUMO_RTPS_SEQUENCE_NUMBER_H
#define LUMO_RTPS_SEQUENCE_NUMBER_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "lumo/rte/Rte_Dds_Types.h" /* rtps_sn */
#include "lumo/rtps/wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTPS_SEQUENCE_NUMBER(v)                                                                    \
    {                                                                                              \
        (int32_t)(uint32_t)((uint64_t)(v) >> 32), (uint32_t)((uint64_t)(v)&0xFFFFFFFFu)            \
    }
#define RTPS_SN_UNKNOWN_INIT                                                                       \
    {                                                                                              \
        -1, 0                                                                                      \
    }
#define RTPS_SN_MAX_VALUE INT64_MAX

#define SNS_NUM_BITS 256
#define SNS_NITEMS ((SNS_NUM_BITS + 31) / 32)

/* Bit i stands for base + i: word i / 32, mask 0x80000000 >> (i % 32). */
struct rtps_sn_set {
    struct rtps_sn base;
    uint32_t num_bits;
    uint32_t bitmap[SNS_NITEMS];
};
typedef struct rtps_sn_set rtps_sn_set_t;

static inline struct rtps_sn rtps_sn_from_int64(int64_t v)
{
    struct rtps_sn sn;
    sn.high = (int32_t)(uint32_t)((uint64_t)v >> 32);
    sn.low = (uint32_t)((uint64_t)v & 0xFFFFFFFFu);
    return sn;
}

static inline struct rtps_sn rtps_sn_unknown(void)
{
    struct rtps_sn sn = RTPS_SN_UNKNOWN_INIT;
    return sn;
}

static inline int64_t rtps_sn_to_int64(const struct rtps_sn* sn)
{
    return (int64_t)(((uint64_t)(uint32_t)sn->high << 32) | sn->low);
}

static inline void rtps_sn_set_value(struct rtps_sn* sn, int64_t v)
{
    *sn = rtps_sn_from_int64(v);
}

static inline void rtps_sn_set_zero(struct rtps_sn* sn)
{
    sn->high = 0;
    sn->low = 0;
}

static inline bool rtps_sn_equal(const struct rtps_sn* a, const struct rtps_sn* b)
{
    return a->high == b->high && a->low == b->low;
}

static inline bool rtps_sn_equal_zero(const struct rtps_sn* sn)
{
    return sn->high == 0 && sn->low == 0;
}

static inline bool rtps_sn_less(const struct rtps_sn* a, const struct rtps_sn* b)
{
    return a->high < b->high || (a->high == b->high && a->low < b->low);
}

static inline bool rtps_sn_lessequal(const struct rtps_sn* a, const struct rtps_sn* b)
{
    return !rtps_sn_less(b, a);
}

/* High half -1: the unknown / invalid marker. */
static inline bool rtps_sn_is_invalid(const struct rtps_sn* sn)
{
    return sn->high == -1;
}

/* 0 .. 2^63 - 1, the range a peer may legitimately send. */
static inline bool rtps_sn_is_nonnegative(const struct rtps_sn* sn)
{
    return sn->high >= 0;
}

/* +1, saturating at the largest value. */
static inline void rtps_sn_increase(struct rtps_sn* sn)
{
    if (sn->low != UINT32_MAX) {
        sn->low++;
    } else if (sn->high != INT32_MAX) {
        sn->low = 0;
        sn->high++;
    }
}

/* value + n, saturating at the largest value. */
static inline struct rtps_sn rtps_sn_add_value(const struct rtps_sn* sn, uint32_t n)
{
    int64_t v = rtps_sn_to_int64(sn);
    if (v > RTPS_SN_MAX_VALUE - (int64_t)n) return rtps_sn_from_int64(RTPS_SN_MAX_VALUE);
    return rtps_sn_from_int64(v + (int64_t)n);
}

/* value - n; unknown when the value is smaller than n. */
static inline struct rtps_sn rtps_sn_sub_value(const struct rtps_sn* sn, uint32_t n)
{
    int64_t v = rtps_sn_to_int64(sn);
    if (v < (int64_t)n) return rtps_sn_unknown();
    return rtps_sn_from_int64(v - (int64_t)n);
}

/* a - b; unknown when a < b or the difference does not fit. */
static inline struct rtps_sn rtps_sn_sub(const struct rtps_sn* a, const struct rtps_sn* b)
{
    if (rtps_sn_less(a, b)) return rtps_sn_unknown();
    uint64_t d = (uint64_t)rtps_sn_to_int64(a) - (uint64_t)rtps_sn_to_int64(b);
    if (d > (uint64_t)RTPS_SN_MAX_VALUE) return rtps_sn_unknown();
    return rtps_sn_from_int64((int64_t)d);
}

/* a - b as an unsigned distance; the caller has checked b <= a. */
static inline uint64_t rtps_sn_distance(const struct rtps_sn* a, const struct rtps_sn* b)
{
    return (uint64_t)rtps_sn_to_int64(a) - (uint64_t)rtps_sn_to_int64(b);
}

/* A received set is usable when its base is not negative and it has at
 * most 256 bits. */
static inline bool rtps_sn_set_is_wellformed(const struct rtps_sn_set* set)
{
    return rtps_sn_is_nonnegative(&set->base) && set->num_bits <= SNS_NUM_BITS;
}

static inline void rtps_sn_set_init(struct rtps_sn_set* set, const struct rtps_sn* first)
{
    set->base = *first;
    set->num_bits = 0;
    memset(set->bitmap, 0, sizeof(set->bitmap));
}

/* Sets bits [from, to) of the bitmap, both below 256. */
static inline void rtps_sn_set_mark_bits(struct rtps_sn_set* set, uint32_t from, uint32_t to)
{
    while (from < to && from < SNS_NUM_BITS) {
        uint32_t off = from % 32;
        uint32_t n = 32 - off;
        if (n > to - from) n = to - from;
        uint32_t mask = n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1) << (32 - off - n);
        set->bitmap[from / 32] |= mask;
        from += n;
    }
}

/* Marks one number; nothing outside [base, base + 256). */
static inline void rtps_sn_set_add(struct rtps_sn_set* set, const struct rtps_sn* item)
{
    if (rtps_sn_less(item, &set->base)) return;
    uint64_t i = rtps_sn_distance(item, &set->base);
    if (i >= SNS_NUM_BITS) return;
    rtps_sn_set_mark_bits(set, (uint32_t)i, (uint32_t)i + 1);
    if (set->num_bits < i + 1) set->num_bits = (uint32_t)i + 1;
}

/* Marks [from, to), clipped to [base, base + 256). */
static inline void rtps_sn_set_add_range(struct rtps_sn_set* set, const struct rtps_sn* from,
                                         const struct rtps_sn* to)
{
    const struct rtps_sn* lo = rtps_sn_less(from, &set->base) ? &set->base : from;
    if (rtps_sn_lessequal(to, lo)) return;
    uint64_t end = rtps_sn_distance(to, &set->base);
    uint64_t begin = rtps_sn_distance(lo, &set->base);
    if (end > SNS_NUM_BITS) end = SNS_NUM_BITS;
    if (begin >= end) return;
    if (set->num_bits < end) set->num_bits = (uint32_t)end;
    rtps_sn_set_mark_bits(set, (uint32_t)begin, (uint32_t)end);
}

/* Whether bit `bit` is set; false for bits outside the 256-bit map. */
static inline bool rtps_sn_set_is_valid(const struct rtps_sn_set* set, uint32_t bit)
{
    if (bit >= SNS_NUM_BITS) return false;
    return (set->bitmap[bit / 32] & (0x80000000u >> (bit % 32))) != 0;
}

/* Bytes of the bitmap on the wire: ceil(num_bits / 32) words. */
static inline uint16_t rtps_sn_set_bitmap_size(const struct rtps_sn_set* set)
{
    uint32_t bits = set->num_bits > SNS_NUM_BITS ? SNS_NUM_BITS : set->num_bits;
    return (uint16_t)(((bits + 31) / 32) * 4);
}

#ifdef __cplusplus
static_assert(sizeof(struct rtps_sn) == 8, "sequence number wire size");
static_assert(sizeof(struct rtps_sn_set) == 8 + 4 + 4 * SNS_NITEMS, "sequence set size");
}
#endif

LUMO_WIRE_CONST struct rtps_sn RTPS_SN_UNKNOWN = RTPS_SN_UNKNOWN_INIT;

#endif

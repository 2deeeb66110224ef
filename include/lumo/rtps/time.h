/* Protocol time and durations. */
#ifndef LUMO_RTPS_TIME_H
#define LUMO_RTPS_TIME_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/rtps/wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On the wire (INFO_TS): seconds, then nanosec, 4 bytes each. */
struct rtps_time {
    int32_t seconds;
    /* No helper here checks that this is below 1000000000; the conversions and the comparison use
       it as it stands. */
    uint32_t nanosec;
};
typedef struct rtps_time rtps_time_t;
/* The same type under a second name, so the compiler does not tell a point in time from a
   duration. */
typedef struct rtps_time duration_t;

#define RTPS_TIME_MS_PER_SEC 1000
#define RTPS_TIME_US_PER_MS 1000
#define RTPS_TIME_NS_PER_US 1000
#define RTPS_TIME_US_PER_SEC 1000000
#define RTPS_TIME_NS_PER_SEC 1000000000
#define RTPS_TIME_NS_PER_MS 1000000

#define RTPS_TIME_INFINITE_SEC 0x7FFFFFFF
#define RTPS_TIME_INFINITE_NSEC 0xFFFFFFFFu
#define RTPS_TIME_INVALID_SEC (-1)
/* The same nanosec pattern as infinite; only the seconds tell the two markers apart. */
#define RTPS_TIME_INVALID_NSEC 0xFFFFFFFFu
#define TIME_T_INFINITE_SECONDS 0x7fffffff
#define TIME_T_INFINITE_NANOSECONDS 0xffffffffu

/* Brace initialisers, usable in static tables of C and C++. */
#define RTPS_TIME_INFINITE_INIT                                                                    \
    {                                                                                              \
        RTPS_TIME_INFINITE_SEC, RTPS_TIME_INFINITE_NSEC                                            \
    }
#define RTPS_TIME_INVALID_INIT                                                                     \
    {                                                                                              \
        RTPS_TIME_INVALID_SEC, RTPS_TIME_INVALID_NSEC                                              \
    }
#define RTPS_TIME_ZERO_INIT                                                                        \
    {                                                                                              \
        0, 0                                                                                       \
    }
#define SPDP_DEFAULT_REMOTE_LEASE_DURATION_INIT                                                    \
    {                                                                                              \
        100, 0                                                                                     \
    }

static inline bool rtps_time_is_infinite(const struct rtps_time* t)
{
    /* Both fields must match: 0x7FFFFFFF seconds with any other nanosec counts as finite. */
    return t->seconds == RTPS_TIME_INFINITE_SEC && t->nanosec == RTPS_TIME_INFINITE_NSEC;
}

static inline bool duration_is_infinite(const duration_t* d)
{
    return rtps_time_is_infinite(d);
}

/* Negative times (the invalid time among them) count as 0. */
static inline uint64_t rtps_time_to_ms(const struct rtps_time* t)
{
    if (t->seconds < 0) return 0;
    /* The cast widens before the product, which would overflow 32 bits from 2147484 s on. Parts of
       a millisecond are cut off: 1 s and 1999999 ns give 1001. Infinite is not special here and
       gives 2147483651294, so test for it first where it matters. */
    return (uint64_t)t->seconds * RTPS_TIME_MS_PER_SEC + t->nanosec / RTPS_TIME_NS_PER_MS;
}

static inline uint64_t duration_to_ms(const duration_t* d)
{
    return rtps_time_to_ms(d);
}

static inline uint64_t rtps_time_to_ns(const struct rtps_time* t)
{
    if (t->seconds < 0) return 0;
    /* Cannot overflow: even the infinite marker gives about 2.1e18, well inside 64 bits. */
    return (uint64_t)t->seconds * RTPS_TIME_NS_PER_SEC + t->nanosec;
}

static inline uint64_t duration_to_ns(const duration_t* d)
{
    return rtps_time_to_ns(d);
}

/* Negative, 0 or positive; infinite is above every finite duration. */
static inline int32_t duration_compare(const duration_t* l, const duration_t* r)
{
    bool li = duration_is_infinite(l), ri = duration_is_infinite(r);
    if (li) return ri ? 0 : 1;
    if (ri) return -1;
    /* nanosec only breaks ties and is not carried into the seconds, so {1, 1500000000} sorts below
       {2, 0}. */
    if (l->seconds != r->seconds) return l->seconds < r->seconds ? -1 : 1;
    if (l->nanosec != r->nanosec) return l->nanosec < r->nanosec ? -1 : 1;
    return 0;
}

static inline bool duration_greater(const duration_t* l, const duration_t* r)
{
    return duration_compare(l, r) > 0;
}

/* Other vendors carry the sub-second part in units of 2^-32 s; this system
 * keeps nanoseconds. Rounds to the nearest nanosecond without carrying into
 * the seconds; the infinite and invalid markers stay as they are. */
static inline void rtps_time_fraction_to_ns(struct rtps_time* t)
{
    /* Scaled like a fraction, the markers' nanosec would become 999999999 and
       rtps_time_is_infinite would no longer match. Other values change on each call, so convert a
       received time just once. */
    if (t->nanosec == 0xFFFFFFFFu &&
        (t->seconds == RTPS_TIME_INFINITE_SEC || t->seconds == RTPS_TIME_INVALID_SEC))
        return;
    /* Adding 2^31, half the divisor, rounds to nearest: 0x80000000 gives 500000000. The product
       stays below 2^62. */
    uint64_t ns = ((uint64_t)t->nanosec * RTPS_TIME_NS_PER_SEC + 0x80000000u) >> 32;
    /* A fraction of 0xFFFFFFFF rounds up to 1000000000, a full second; it is held at 999999999 so
       that nanosec stays in range. */
    t->nanosec = ns < RTPS_TIME_NS_PER_SEC ? (uint32_t)ns : RTPS_TIME_NS_PER_SEC - 1u;
}

#ifdef __cplusplus
}
#endif

LUMO_WIRE_CONST struct rtps_time RTPS_TIME_INFINITE = RTPS_TIME_INFINITE_INIT;
LUMO_WIRE_CONST struct rtps_time RTPS_TIME_INVALID = RTPS_TIME_INVALID_INIT;
LUMO_WIRE_CONST struct rtps_time RTPS_TIME_ZERO = RTPS_TIME_ZERO_INIT;
/* 100 s, a finite duration: duration_to_ms gives 100000. */
LUMO_WIRE_CONST duration_t SPDP_DEFAULT_REMOTE_LEASE_DURATION =
    SPDP_DEFAULT_REMOTE_LEASE_DURATION_INIT;

#endif

/* Numbers on the command line of every program of the project: examples,
 * tools and test peers. A value is taken whole or not at all: no sign, no
 * blanks, no trailing text, nothing out of range. Header only and plain C11,
 * so that programs that do not link the middleware (the Cyclone DDS peers,
 * udp_perf) use it too. */
#ifndef LUMO_AUX_LUMO_CMDLINE_H
#define LUMO_AUX_LUMO_CMDLINE_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

/* Whole decimal number in [lo, hi] into *out; false (and *out untouched) for
 * anything else, a null text included. */
static inline bool lumo_parse_u32(const char* s, uint32_t lo, uint32_t hi, uint32_t* out)
{
    if (s == NULL || *s < '0' || *s > '9') return false;
    char* end = NULL;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (uint32_t)v;
    return true;
}

/* Decimal number with an optional fraction or exponent ("0.5", "2e3") in
 * [lo, hi] into *out; false for anything else, NaN and infinities included. */
static inline bool lumo_parse_double(const char* s, double lo, double hi, double* out)
{
    if (s == NULL || !((*s >= '0' && *s <= '9') || *s == '.')) return false;
    char* end = NULL;
    errno = 0;
    const double v = strtod(s, &end);
    if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

#endif

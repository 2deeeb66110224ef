/* Command-line numbers of the test programs. */
#ifndef UDP_TEST_CMDLINE_H
#define UDP_TEST_CMDLINE_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

/* Whole decimal number in [lo, hi]; nothing else is accepted. */
static inline bool udp_test_parse_u32(const char* s, uint32_t lo, uint32_t hi, uint32_t* out)
{
    if (s == NULL || *s < '0' || *s > '9') return false;
    char* end = NULL;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (uint32_t)v;
    return true;
}

#endif

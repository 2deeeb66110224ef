/* Content of the large samples of the fragmentation matrix, shared by the
 * Cyclone DDS, Fast DDS and lumo peers (C11 and C++): byte i of sample seq is
 * a function of both, and the check word covers length and bytes, so that a
 * sample cut short, stitched from two samples or shifted is caught. */
#ifndef LARGE_PATTERN_H
#define LARGE_PATTERN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LARGE_TOPIC "large_topic"
#define LARGE_MAX 1048576u

static inline uint8_t large_byte(uint32_t seq, uint32_t i)
{
    uint32_t x = seq * 2654435761u ^ (i * 40503u + (i >> 10));
    return (uint8_t)(x ^ (x >> 13) ^ (x >> 24));
}

static inline void large_fill(uint8_t* data, uint32_t seq, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++)
        data[i] = large_byte(seq, i);
}

/* FNV-1a over the length and the bytes. */
static inline uint32_t large_check(const uint8_t* data, uint32_t len)
{
    uint32_t h = 2166136261u;
    for (int k = 0; k < 4; k++)
        h = (h ^ ((len >> (8 * k)) & 0xFFu)) * 16777619u;
    for (uint32_t i = 0; i < len; i++)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

/* A received sample is whole: the expected length, its check and every byte
 * of its pattern. */
static inline bool large_ok(uint32_t seq, uint32_t check, const uint8_t* data, uint32_t len,
                            uint32_t want_len)
{
    if (len != want_len || (len != 0 && data == NULL)) return false;
    if (large_check(data, len) != check) return false;
    for (uint32_t i = 0; i < len; i++)
        if (data[i] != large_byte(seq, i)) return false;
    return true;
}

/* Receiver's account: in-order, lost, out-of-order and wrong samples. */
struct large_rx {
    uint32_t received, wrong, ooo, lost, last, first;
};

static inline void large_account(struct large_rx* r, uint32_t seq, bool ok)
{
    if (r->received++ == 0) r->first = seq;
    if (!ok) r->wrong++;
    if (seq <= r->last)
        r->ooo++;
    else {
        r->lost += seq - r->last - 1;
        r->last = seq;
    }
}

/* Sizes on the command line: bytes, or with k / m (KiB, MiB). */
static inline bool large_parse_size(const char* s, uint32_t* out)
{
    if (s == NULL || *s < '0' || *s > '9') return false;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > LARGE_MAX) return false;
    }
    if (*s == 'k')
        v *= 1024, s++;
    else if (*s == 'm')
        v *= 1048576, s++;
    if (*s != '\0' || v > LARGE_MAX) return false;
    *out = (uint32_t)v;
    return true;
}

#endif

/* Shared pieces of the CDR writers and readers. */
#ifndef MCDR_PRIVATE_H
#define MCDR_PRIVATE_H

#include <stdint.h>
#include <string.h>

#include "mcdr/mcdr_common.h"

static_assert(sizeof(bool) == 1, "bool travels as one byte");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE float sizes");

namespace mcdr_detail
{

template <size_t N> struct word;
template <> struct word<2> {
    using type = uint16_t;
    static type swap(type v)
    {
        return mcdr_reverse_2bytes(v);
    }
};
template <> struct word<4> {
    using type = uint32_t;
    static type swap(type v)
    {
        return mcdr_reverse_4bytes(v);
    }
};
template <> struct word<8> {
    using type = uint64_t;
    static type swap(type v)
    {
        return mcdr_reverse_8bytes(v);
    }
};

/* Copies one N-byte value, reversing it when the orders differ. */
template <size_t N> inline void move_value(void* dst, const void* src, bool reverse)
{
    if constexpr (N == 1) {
        memcpy(dst, src, 1);
    } else {
        typename word<N>::type v;
        memcpy(&v, src, N);
        if (reverse) v = word<N>::swap(v);
        memcpy(dst, &v, N);
    }
}

/* Padding before an N-byte value; none after a value at least as large. */
inline size_t padding_for(const lumo_cdr_t* cdr, size_t n)
{
    if (n <= 1 || cdr->last_data_size >= n) return 0;
    return (n - (mcdr_buffer_offset(cdr) & (n - 1))) & (n - 1);
}

/* Checks, by comparing sizes only, that padding plus `count` values of `n`
 * bytes fit. Sets the error flag when they do not. */
inline bool reserve(lumo_cdr_t* cdr, size_t n, size_t count, size_t* pad)
{
    if (!cdr || cdr->error) return false;
    if (!cdr->cur_pos || !cdr->start) {
        cdr->error = true;
        return false;
    }
    size_t p = padding_for(cdr, n);
    size_t rem = mcdr_buffer_remaining(cdr);
    if (p > rem || count > (rem - p) / n) {
        cdr->error = true;
        return false;
    }
    *pad = p;
    return true;
}

/* Cursor state to go back to when a composite operation fails. */
struct saved_pos {
    uint8_t* cur_pos;
    uint8_t last_data_size;
};

inline saved_pos save(const lumo_cdr_t* cdr)
{
    return {cdr->cur_pos, cdr->last_data_size};
}

inline bool fail_back(lumo_cdr_t* cdr, saved_pos s)
{
    cdr->cur_pos = s.cur_pos;
    cdr->last_data_size = s.last_data_size;
    cdr->error = true;
    return false;
}

} // namespace mcdr_detail

#endif

#include "lumo/utils/bitmap.h"

namespace
{

/* invert is 0 to look for set bits and ~0 to look for clear ones. Words at or
 * past the last valid one are never read. */
uint32_t find_next(const ulong_t* addr, uint32_t size, uint32_t offset, ulong_t invert)
{
    if (offset >= size) return size;

    const uint32_t last = BITMAP_WORD(size - 1);
    uint32_t idx = BITMAP_WORD(offset);
    ulong_t tmp = (addr[idx] ^ invert) & BITMAP_FIRST_WORD_MASK(offset);

    while (tmp == 0) {
        if (++idx > last) return size;
        tmp = addr[idx] ^ invert;
    }
    /* Bits of the last word beyond size may be set: clip. */
    uint64_t res = (uint64_t)idx * BITS_PER_LONG + bitmap_ffs(tmp);
    return res < size ? (uint32_t)res : size;
}

/* Word `word` of src, with the bits at or past nbits read as 0. */
ulong_t word_at(const ulong_t* src, uint32_t word, uint32_t lim, ulong_t last_mask)
{
    if (word >= lim) return 0;
    return word == lim - 1 ? src[word] & last_mask : src[word];
}

} // namespace

extern "C" {

uint32_t find_next_bit(const ulong_t* addr, uint32_t size, uint32_t offset)
{
    return find_next(addr, size, offset, 0);
}

uint32_t find_next_zero_bit(const ulong_t* addr, uint32_t size, uint32_t offset)
{
    return find_next(addr, size, offset, ~(ulong_t)0);
}

uint32_t find_first_bit(const ulong_t* addr, uint32_t size)
{
    return find_next(addr, size, 0, 0);
}

uint32_t find_first_zero_bit(const ulong_t* addr, uint32_t size)
{
    return find_next(addr, size, 0, ~(ulong_t)0);
}

uint32_t find_last_bit(const ulong_t* addr, uint32_t size)
{
    if (size == 0) return 0;

    uint32_t idx = BITMAP_WORD(size - 1);
    ulong_t val = addr[idx] & BITMAP_LAST_WORD_MASK(size);

    for (;;) {
        if (val != 0) return idx * BITS_PER_LONG + bitmap_fls(val);
        if (idx == 0) return size;
        val = addr[--idx];
    }
}

void bitmap_shift_right(ulong_t* dst, const ulong_t* src, uint32_t shift, uint32_t nbits)
{
    const uint32_t lim = BITS_TO_ULONGS(nbits);
    const uint32_t off = shift / BITS_PER_LONG;
    const uint32_t rem = shift % BITS_PER_LONG;
    const ulong_t mask = BITMAP_LAST_WORD_MASK(nbits);
    uint32_t k = 0;

    /* Bottom up: dst[k] depends only on src[k + off] and above. */
    if (off < lim) {
        for (; k < lim - off; ++k) {
            ulong_t lower = word_at(src, k + off, lim, mask);
            ulong_t upper = word_at(src, k + off + 1, lim, mask);
            dst[k] = rem ? (lower >> rem) | (upper << (BITS_PER_LONG - rem)) : lower;
        }
    }
    for (; k < lim; ++k)
        dst[k] = 0;
}

void bitmap_shift_left(ulong_t* dst, const ulong_t* src, uint32_t shift, uint32_t nbits)
{
    const uint32_t lim = BITS_TO_ULONGS(nbits);
    const uint32_t off = shift / BITS_PER_LONG;
    const uint32_t rem = shift % BITS_PER_LONG;
    const ulong_t mask = BITMAP_LAST_WORD_MASK(nbits);

    if (lim == 0) return;
    /* Top down: dst[k] depends only on src[k - off] and below. */
    for (uint32_t k = lim; k-- > 0;) {
        if (k < off) {
            dst[k] = 0;
            continue;
        }
        ulong_t upper = word_at(src, k - off, lim, mask);
        ulong_t lower = k - off >= 1 ? word_at(src, k - off - 1, lim, mask) : 0;
        dst[k] = rem ? (upper << rem) | (lower >> (BITS_PER_LONG - rem)) : upper;
    }
    dst[lim - 1] &= mask;
}

void bitmap_set_bits(ulong_t* array, uint32_t start, uint32_t bits)
{
    if (bits == 0) return;

    /* 64-bit end: start + bits may pass 2^32. */
    const uint64_t end = (uint64_t)start + bits;
    const uint64_t first = start / BITS_PER_LONG;
    const uint64_t last = (end - 1) / BITS_PER_LONG;
    const uint32_t end_rem = (uint32_t)(end % BITS_PER_LONG);

    for (uint64_t w = first; w <= last; ++w) {
        ulong_t m = ~(ulong_t)0;
        if (w == first) m &= ~(ulong_t)0 >> (start % BITS_PER_LONG);
        if (w == last && end_rem != 0) m &= ~(~(ulong_t)0 >> end_rem);
        array[w] |= m;
    }
}

} // extern "C"

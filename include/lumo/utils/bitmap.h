/* Fixed-size bit arrays over 32-bit words.
 *
 * Two bit orders coexist and must not be mixed:
 *  - general operations: bit n is bit (n % 32) of word n / 32, bit 0 the least
 *    significant;
 *  - the "_be" operations and bitmap_set_bits: bit n is bit 31 - (n % 32) of
 *    word n / 32, the order of the sequence-number-set bitmap on the wire.
 *
 * Searches and shifts take the number of valid bits and never touch a word at
 * or past BITS_TO_ULONGS(size). */
#ifndef LUMO_UTILS_BITMAP_H
#define LUMO_UTILS_BITMAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ulong_t;

#define BITS_PER_BYTE 8
#define BITS_PER_LONG 32
#define BITS_PER_ULONG 32
#define LONG_BITS_SHIFT 5
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)

#define BIT_POS_MIRROR(pos) (BITS_PER_ULONG - (pos)-1)
#define BIT_MASK(nr) ((ulong_t)1 << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITMAP_WORD(nr) ((nr) >> LONG_BITS_SHIFT)
#define BITMAP_BITS(nr) ((nr)&31u)
#define BITS_DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
#define BITS_TO_ULONGS(nr) BITS_DIV_ROUND_UP(nr, BITS_PER_TYPE(ulong_t))
#define BITS_TO_BYTES(nr) BITS_DIV_ROUND_UP(nr, BITS_PER_BYTE)

/* All bits from start % 32 upwards. */
#define BITMAP_FIRST_WORD_MASK(start) (~(ulong_t)0 << ((start) & (BITS_PER_LONG - 1)))
/* The low nbits % 32 bits, or the whole word for a multiple of 32; the shift
 * count stays within 1..31. */
#define BITMAP_LAST_WORD_MASK(nbits)                                                               \
    (((nbits) & (BITS_PER_LONG - 1))                                                               \
         ? (~(ulong_t)0 >> (BITS_PER_LONG - ((nbits) & (BITS_PER_LONG - 1))))                      \
         : ~(ulong_t)0)

/* Single bits, general order. */
static inline void bitmap_set_bit(uint32_t nr, ulong_t* addr)
{
    addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void bitmap_clear_bit(uint32_t nr, ulong_t* addr)
{
    addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline bool bitmap_test_bit(uint32_t nr, const ulong_t* addr)
{
    return (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
}

/* Single bits, wire order. */
static inline void bitmap_set_bit_be(uint32_t bit, ulong_t* addr)
{
    addr[BIT_WORD(bit)] |= (ulong_t)0x80000000u >> (bit % BITS_PER_LONG);
}

static inline bool bitmap_test_bit_be(uint32_t bit, const ulong_t* addr)
{
    return (addr[BIT_WORD(bit)] & ((ulong_t)0x80000000u >> (bit % BITS_PER_LONG))) != 0;
}

/* Index of the least significant set bit; word must not be 0. */
static inline uint32_t bitmap_ffs(ulong_t word)
{
    uint32_t num = 0;

    if ((word & 0xffffu) == 0) {
        num += 16;
        word >>= 16;
    }
    if ((word & 0xffu) == 0) {
        num += 8;
        word >>= 8;
    }
    if ((word & 0xfu) == 0) {
        num += 4;
        word >>= 4;
    }
    if ((word & 0x3u) == 0) {
        num += 2;
        word >>= 2;
    }
    if ((word & 0x1u) == 0) num += 1;
    return num;
}

/* Index of the most significant set bit; word must not be 0. */
static inline uint32_t bitmap_fls(ulong_t word)
{
    uint32_t num = BITS_PER_LONG - 1;

    if ((word & 0xffff0000u) == 0) {
        num -= 16;
        word <<= 16;
    }
    if ((word & 0xff000000u) == 0) {
        num -= 8;
        word <<= 8;
    }
    if ((word & 0xf0000000u) == 0) {
        num -= 4;
        word <<= 4;
    }
    if ((word & 0xc0000000u) == 0) {
        num -= 2;
        word <<= 2;
    }
    if ((word & 0x80000000u) == 0) num -= 1;
    return num;
}

#define ffz(x) bitmap_ffs(~(ulong_t)(x))

#define const_hweight8(w)                                                                          \
    ((uint32_t)((!!((w) & (1ULL << 0))) + (!!((w) & (1ULL << 1))) + (!!((w) & (1ULL << 2))) +      \
                (!!((w) & (1ULL << 3))) + (!!((w) & (1ULL << 4))) + (!!((w) & (1ULL << 5))) +      \
                (!!((w) & (1ULL << 6))) + (!!((w) & (1ULL << 7)))))
#define const_hweight16(w) (const_hweight8(w) + const_hweight8((w) >> 8))
#define const_hweight32(w) (const_hweight16(w) + const_hweight16((w) >> 16))
#define const_hweight64(w) (const_hweight32(w) + const_hweight32((w) >> 32))

static inline uint32_t hweight_ulong(ulong_t w)
{
    return const_hweight32(w);
}

/* Searches, general order. Every result is clipped to size; "none" is size. */
uint32_t find_next_bit(const ulong_t* addr, uint32_t size, uint32_t offset);
uint32_t find_next_zero_bit(const ulong_t* addr, uint32_t size, uint32_t offset);
uint32_t find_first_bit(const ulong_t* addr, uint32_t size);
uint32_t find_first_zero_bit(const ulong_t* addr, uint32_t size);
/* Highest set bit below size; size if none (0 for size 0). */
uint32_t find_last_bit(const ulong_t* addr, uint32_t size);

#define for_each_bit(bit, addr, size)                                                              \
    for ((bit) = find_next_bit((addr), (size), 0); (bit) < (size);                                 \
         (bit) = find_next_bit((addr), (size), (bit) + 1))

/* Whole-bitmap shifts, general order; dst may equal src. Source bits at or
 * above nbits count as 0 and result bits at or above nbits are cleared. */
void bitmap_shift_right(ulong_t* dst, const ulong_t* src, uint32_t shift, uint32_t nbits);
void bitmap_shift_left(ulong_t* dst, const ulong_t* src, uint32_t shift, uint32_t nbits);

/* Sets bits start .. start + bits - 1 in wire order. */
void bitmap_set_bits(ulong_t* array, uint32_t start, uint32_t bits);

#ifdef __cplusplus
}
#endif

#endif

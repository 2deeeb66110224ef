// test-labels: cross
#include "lumo/utils/bitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace
{

/* A bitmap in an allocation of exactly BITS_TO_ULONGS(nbits) words, so that
 * AddressSanitizer catches any word read or written past the end. */
struct exact_map {
    uint32_t nbits;
    uint32_t words;
    std::unique_ptr<ulong_t[]> w;

    // `words` is declared before `w` and thus initialised first, which the allocation depends on.
    // Zero bits still allocate one word, though `words` stays 0. The trailing parentheses clear
    // the memory.
    explicit exact_map(uint32_t n)
        : nbits(n), words(BITS_TO_ULONGS(n)), w(new ulong_t[words ? words : 1]())
    {
    }
    ulong_t* data()
    {
        return w.get();
    }
};

/* Naive model: one bool per bit, general order. */
std::vector<bool> model_of(const ulong_t* w, uint32_t nbits)
{
    // General order counts from the least significant bit: bit 33 is bit 1 of word 1. Bits above
    // nbits are left out of the model.
    std::vector<bool> m(nbits);
    for (uint32_t i = 0; i < nbits; ++i)
        m[i] = (w[i / 32] >> (i % 32)) & 1u;
    return m;
}

/* Random words, including garbage above nbits in the last word. */
void fill_random(exact_map& m, std::mt19937& rng, int density)
{
    for (uint32_t i = 0; i < m.words; ++i) {
        ulong_t v = 0;
        // `density` is a percentage per bit: 0 leaves each word empty and 100 fills it completely.
        for (int b = 0; b < 32; ++b)
            if ((int)(rng() % 100) < density) v |= 1u << b;
        m.w[i] = v;
    }
}

// Values on and next to the word boundaries, where off-by-one errors show, plus the empty map and
// a few sizes with a partly used last word.
const uint32_t SIZES[] = {0, 1, 2, 5, 31, 32, 33, 40, 63, 64, 65, 96, 100, 127, 128, 129, 200, 256};

TEST(Bitmap, SingleBitsBothOrders)
{
    ulong_t a[3] = {};
    bitmap_set_bit(0, a);
    EXPECT_EQ(a[0], 0x00000001u);
    // 95 is 2 * 32 + 31, the top bit of the third word.
    bitmap_set_bit(95, a);
    EXPECT_EQ(a[2], 0x80000000u);
    EXPECT_TRUE(bitmap_test_bit(95, a));
    bitmap_clear_bit(95, a);
    EXPECT_EQ(a[2], 0u);

    ulong_t b[2] = {};
    bitmap_set_bit_be(0, b);
    EXPECT_EQ(b[0], 0x80000000u);
    // In the _be order bit 0 is the most significant, so 33 is the second bit from the top of word
    // 1.
    bitmap_set_bit_be(33, b);
    EXPECT_EQ(b[1], 0x40000000u);
    bitmap_set_bit_be(31, b);
    EXPECT_EQ(b[0], 0x80000001u);

    /* Every bit in both orders against its mirror. */
    for (uint32_t n = 0; n < 64; ++n) {
        ulong_t le[2] = {}, be[2] = {};
        bitmap_set_bit(n, le);
        bitmap_set_bit_be(n, be);
        // Mirroring stays within the word: 33 lies in word 1 at position 1, mirrored to 30, which
        // gives 62.
        uint32_t mirror = (n / 32) * 32 + BIT_POS_MIRROR(n % 32);
        EXPECT_TRUE(bitmap_test_bit(mirror, be)) << n;
        EXPECT_TRUE(bitmap_test_bit_be(mirror, le)) << n;
        EXPECT_TRUE(bitmap_test_bit_be(n, be)) << n;
        // Exactly one bit may be set, so a stray second bit is noticed too.
        EXPECT_EQ(hweight_ulong(le[0]) + hweight_ulong(le[1]), 1u);
    }
}

TEST(Bitmap, MaskMacros)
{
    // The first mask keeps the bits from n % 32 upwards, the last mask those below it. At a
    // multiple of 32 both are full words, and that includes n = 0, so the last mask cannot express
    // an empty word.
    struct {
        uint32_t n;
        ulong_t first, last;
    } cases[] = {
        {0, 0xFFFFFFFFu, 0xFFFFFFFFu},  {1, 0xFFFFFFFEu, 0x00000001u},
        {31, 0x80000000u, 0x7FFFFFFFu}, {32, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {33, 0xFFFFFFFEu, 0x00000001u}, {64, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (auto& c : cases) {
        EXPECT_EQ(BITMAP_FIRST_WORD_MASK(c.n), c.first) << c.n;
        EXPECT_EQ(BITMAP_LAST_WORD_MASK(c.n), c.last) << c.n;
    }
    // The size macros round up, so 33 bits need 2 words and 9 bits need 2 bytes. Word index and
    // bit position are the quotient and the remainder: 70 lies at position 6.
    EXPECT_EQ(BITS_TO_ULONGS(0u), 0u);
    EXPECT_EQ(BITS_TO_ULONGS(33u), 2u);
    EXPECT_EQ(BITS_TO_BYTES(9u), 2u);
    EXPECT_EQ(BITMAP_WORD(64u), 2u);
    EXPECT_EQ(BITMAP_BITS(70u), 6u);
}

TEST(Bitmap, WordHelpersMatchBuiltins)
{
    std::mt19937 rng(7);
    std::vector<ulong_t> words = {1u, 0x80000000u, 0xFFFFFFFFu, 0x00010000u, 0x7FFFFFFEu};
    // The random shift varies the number of leading zeros, which plain 32-bit random values would
    // keep small.
    for (int i = 0; i < 2000; ++i)
        words.push_back(rng() >> (rng() % 32));
    for (ulong_t w : words) {
        // The shift can produce zero, for which __builtin_ctz and __builtin_clz are undefined.
        if (w == 0) continue;
        EXPECT_EQ(bitmap_ffs(w), (uint32_t)__builtin_ctz(w)) << std::hex << w;
        EXPECT_EQ(bitmap_fls(w), 31u - (uint32_t)__builtin_clz(w)) << std::hex << w;
        EXPECT_EQ(hweight_ulong(w), (uint32_t)__builtin_popcount(w)) << std::hex << w;
        // A full word has no zero bit, and its complement would hand 0 to __builtin_ctz.
        if (w != 0xFFFFFFFFu) {
            EXPECT_EQ(ffz(w), (uint32_t)__builtin_ctz(~w));
        }
    }
    EXPECT_EQ(hweight_ulong(0), 0u);
    EXPECT_EQ(const_hweight64(0xFFFFFFFFFFFFFFFFull), 64u);
}

TEST(Bitmap, GoldenCases)
{
    ulong_t a[2] = {};
    // Wire order, start 4, length 40: bits 4 to 43. Word 0 lacks its top four bits, and word 1
    // gets its top twelve.
    bitmap_set_bits(a, 4, 40);
    EXPECT_EQ(a[0], 0x0FFFFFFFu);
    EXPECT_EQ(a[1], 0xFFF00000u);

    ulong_t z[2] = {};
    // A search without a hit returns the size of the map, here 64.
    EXPECT_EQ(find_next_bit(z, 64, 0), 64u);
    bitmap_set_bit(40, z);
    EXPECT_EQ(find_next_bit(z, 64, 10), 40u);

    ulong_t l[2] = {};
    bitmap_set_bit(5, l);
    bitmap_set_bit(45, l);
    // The size of 40 hides bit 45, so the answer is 5 although a higher bit is set in the same
    // word.
    EXPECT_EQ(find_last_bit(l, 40), 5u);

    ulong_t s[2] = {};
    bitmap_set_bit(10, s);
    // Shifting right moves bits to lower numbers, from 10 to 7, here with source and target being
    // the same array.
    bitmap_shift_right(s, s, 3, 64);
    EXPECT_EQ(s[0], 1u << 7);
    EXPECT_EQ(s[1], 0u);
    ulong_t t[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    // More than one word: 33 of the 64 ones drop out, and the remaining 31 fill the low end of
    // word 0.
    bitmap_shift_right(t, t, 33, 64);
    EXPECT_EQ(t[0], 0x7FFFFFFFu);
    EXPECT_EQ(t[1], 0u);

    // For an empty map "not found" and the size are both 0, even though bit 40 of the array is
    // set.
    EXPECT_EQ(find_first_bit(z, 0), 0u);
    EXPECT_EQ(find_first_zero_bit(z, 0), 0u);
    EXPECT_EQ(find_last_bit(z, 0), 0u);
}

TEST(Bitmap, SearchesAgainstModel)
{
    std::mt19937 rng(11);
    for (uint32_t n : SIZES) {
        // 0 and 100 percent make one of the two searches fail everywhere; 3 and 97 give long runs
        // that cross word boundaries.
        for (int density : {0, 3, 50, 97, 100}) {
            exact_map m(n);
            fill_random(m, rng, density);
            auto model = model_of(m.data(), n);

            // Offsets continue more than a word past the end. From n on, the expected answer is n,
            // whatever garbage the last word holds.
            for (uint32_t off = 0; off <= n + 33; ++off) {
                uint32_t want_set = n, want_zero = n;
                for (uint32_t i = off; i < n; ++i)
                    if (model[i]) {
                        want_set = i;
                        break;
                    }
                for (uint32_t i = off; i < n; ++i)
                    if (!model[i]) {
                        want_zero = i;
                        break;
                    }
                ASSERT_EQ(find_next_bit(m.data(), n, off), want_set) << n << " off " << off;
                ASSERT_EQ(find_next_zero_bit(m.data(), n, off), want_zero) << n << " off " << off;
                if (off == 0) {
                    EXPECT_EQ(find_first_bit(m.data(), n), want_set);
                    EXPECT_EQ(find_first_zero_bit(m.data(), n), want_zero);
                }
            }
            uint32_t want_last = n;
            // Compares before decrementing, so the unsigned counter visits n - 1 down to 0 and the
            // loop is skipped for n = 0.
            for (uint32_t i = n; i-- > 0;)
                if (model[i]) {
                    want_last = i;
                    break;
                }
            EXPECT_EQ(find_last_bit(m.data(), n), want_last) << n;

            std::vector<uint32_t> seen, want;
            uint32_t bit;
            // The macro has to visit the set bits in ascending order, each once, since the vectors
            // are compared element by element.
            for_each_bit(bit, m.data(), n) seen.push_back(bit);
            for (uint32_t i = 0; i < n; ++i)
                if (model[i]) want.push_back(i);
            EXPECT_EQ(seen, want) << n;
        }
    }
}

TEST(Bitmap, ShiftsAgainstModel)
{
    std::mt19937 rng(13);
    for (uint32_t n : SIZES) {
        // Goes on past the width of the map, where the result has to be all zeros.
        for (uint32_t shift = 0; shift <= n + 40; ++shift) {
            for (bool in_place : {false, true}) {
                for (int dir = 0; dir < 2; ++dir) {
                    exact_map src(n), dst(n);
                    fill_random(src, rng, 50);
                    fill_random(dst, rng, 50); /* stale content must not survive */
                    // Taken before the shift, because the in-place case overwrites its source.
                    auto model = model_of(src.data(), n);
                    ulong_t* out = in_place ? src.data() : dst.data();
                    if (dir == 0)
                        bitmap_shift_right(out, src.data(), shift, n);
                    else
                        bitmap_shift_left(out, src.data(), shift, n);

                    // Bit k comes from k + shift when shifting right and from k - shift when
                    // shifting left. With shift 3, a right shift fills bit 7 from bit 10. The
                    // range check comes first, so the model is not read outside its size.
                    for (uint32_t k = 0; k < n; ++k) {
                        bool want;
                        if (dir == 0)
                            want = (uint64_t)k + shift < n && model[k + shift];
                        else
                            want = k >= shift && model[k - shift];
                        ASSERT_EQ(bitmap_test_bit(k, out), want)
                            << (dir ? "left" : "right") << " n " << n << " shift " << shift
                            << " bit " << k << (in_place ? " in place" : "");
                    }
                    /* Nothing leaks above nbits in the last word. */
                    if (n % 32) {
                        // Checked only for a partly used last word; at a multiple of 32 there are
                        // no spare bits and out[n / 32] would lie past the end.
                        ASSERT_EQ(out[n / 32] & ~BITMAP_LAST_WORD_MASK(n), 0u)
                            << n << " shift " << shift;
                    }
                }
            }
        }
    }
}

TEST(Bitmap, SetBitsWireOrderAgainstModel)
{
    for (uint32_t start = 0; start < 100; ++start) {
        for (uint32_t bits = 0; bits < 100; ++bits) {
            // The map ends with the range itself, so writing one word too many goes outside the
            // allocation.
            exact_map m(start + bits);
            bitmap_set_bits(m.data(), start, bits);
            // Runs over whole words and so also covers the spare bits after the range. A length of
            // 0 must set nothing.
            for (uint32_t i = 0; i < m.words * 32; ++i) {
                bool want = i >= start && i < start + bits;
                ASSERT_EQ(bitmap_test_bit_be(i, m.data()), want)
                    << "start " << start << " bits " << bits << " bit " << i;
            }
        }
    }
}

TEST(Bitmap, SetBitsKeepsOtherBits)
{
    // In wire order these are bits 31 and 32, the two neighbours at the word boundary. Setting bit
    // 1 must add 0x40000000 to word 0 and leave both in place.
    ulong_t a[2] = {0x00000001u, 0x80000000u};
    bitmap_set_bits(a, 1, 1);
    EXPECT_EQ(a[0], 0x40000001u);
    EXPECT_EQ(a[1], 0x80000000u);
    // A range that starts on a word boundary and covers exactly one word.
    bitmap_set_bits(a, 32, 32);
    EXPECT_EQ(a[1], 0xFFFFFFFFu);
}

} // namespace

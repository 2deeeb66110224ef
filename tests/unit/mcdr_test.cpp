// test-labels: cross
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <vector>

#include "mcdr/mcdr.h"

namespace
{

// Takes the bytes from the start up to the cursor, so expected vectors check the written length as
// well as the content.
std::vector<uint8_t> bytes_of(const lumo_cdr_t& c)
{
    return std::vector<uint8_t>(c.start, static_cast<const uint8_t*>(c.cur_pos));
}

TEST(McdrLayout, ValuesAlignFromStartAndPaddingIsZero)
{
    uint8_t buf[32];
    // A non-zero fill makes padding visible: a writer that merely skipped the gap would leave 0xAA
    // there.
    memset(buf, 0xAA, sizeof(buf));
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    ASSERT_TRUE(mcdr_serialize_uint8_t(&c, 0x11));
    ASSERT_TRUE(mcdr_serialize_uint32_t(&c, 0x01020304));
    // One byte at 0, three of padding, then the 32-bit value at 4 to 7, low byte first: the
    // default order here is little-endian.
    EXPECT_EQ(mcdr_buffer_length(&c), 8u);
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{0x11, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));

    // The old bytes stay in the buffer, so the padding at 6 and 7 now lies over 0x02 and 0x01 from
    // the first round and has to be zeroed again.
    mcdr_reset_buffer(&c);
    ASSERT_TRUE(mcdr_serialize_uint32_t(&c, 1));
    ASSERT_TRUE(mcdr_serialize_uint16_t(&c, 2));
    ASSERT_TRUE(mcdr_serialize_uint32_t(&c, 3));
    ASSERT_TRUE(mcdr_serialize_uint8_t(&c, 4));
    // The cursor is at 13, so the double is padded to offset 16 and the total is 24 bytes. 1.0 is
    // 0x3FF0000000000000, hence F0 3F at the end.
    ASSERT_TRUE(mcdr_serialize_double(&c, 1.0));
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,    0,
                                                 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(McdrLayout, ByteOrderPerSize)
{
    // One value whose bytes all differ is written at each size and order, so a wrong swap cannot
    // look right.
    struct Case {
        bool le;
        int size;
        std::vector<uint8_t> expect;
    };
    const Case cases[] = {
        {true, 2, {0x02, 0x01}},
        {false, 2, {0x01, 0x02}},
        {true, 4, {0x04, 0x03, 0x02, 0x01}},
        {false, 4, {0x01, 0x02, 0x03, 0x04}},
        {true, 8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {false, 8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "size " << k.size << " le " << k.le);
        uint8_t buf[8];
        lumo_cdr_t c;
        mcdr_init_buffer_offset_endian(&c, buf, sizeof(buf), 0, k.le);
        bool ok = false;
        if (k.size == 2) ok = mcdr_serialize_uint16_t(&c, 0x0102);
        if (k.size == 4) ok = mcdr_serialize_uint32_t(&c, 0x01020304);
        if (k.size == 8) ok = mcdr_serialize_uint64_t(&c, 0x0102030405060708ull);
        ASSERT_TRUE(ok);
        EXPECT_EQ(bytes_of(c), k.expect);
        /* The explicit-order writers ignore the stream's order. */
        uint64_t v = 0x0102030405060708ull >> (64 - 8 * k.size);
        // v has been shifted down to the top bytes of the constant: for size 2 the shift is 48,
        // which leaves 0x0102. The narrower copies give each writer a pointer to a value of its
        // own width.
        uint16_t v2 = (uint16_t)v;
        uint32_t v4 = (uint32_t)v;
        // The stream now has the opposite order to the one passed to the writers, so a writer that
        // followed the stream would give reversed bytes.
        mcdr_init_buffer_offset_endian(&c, buf, sizeof(buf), 0, !k.le);
        if (k.size == 2) ok = mcdr_serialize_byte_2(&c, k.le, &v2);
        if (k.size == 4) ok = mcdr_serialize_byte_4(&c, k.le, &v4);
        if (k.size == 8) ok = mcdr_serialize_byte_8(&c, k.le, &v);
        ASSERT_TRUE(ok);
        EXPECT_EQ(bytes_of(c), k.expect);
        /* And read back with the same explicit order. */
        mcdr_reset_buffer(&c);
        uint64_t back = 0;
        uint32_t back4 = 0;
        // The sizes read back here are 4 and 8; for size 2 the written bytes alone are compared.
        if (k.size == 4) {
            ASSERT_TRUE(mcdr_deserialize_byte_4(&c, k.le, &back4));
            EXPECT_EQ(back4, v4);
        } else if (k.size == 8) {
            ASSERT_TRUE(mcdr_deserialize_byte_8(&c, k.le, &back));
            EXPECT_EQ(back, v);
        }
    }
}

TEST(McdrCursor, OverflowIsStickyAndLeavesCursor)
{
    // Seven bytes take one 32-bit value and leave three, so the second fails while a single byte
    // would still fit.
    uint8_t buf[7];
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    ASSERT_TRUE(mcdr_serialize_uint32_t(&c, 1));
    uint8_t* before = c.cur_pos;
    EXPECT_FALSE(mcdr_serialize_uint32_t(&c, 2));
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
    EXPECT_EQ(c.cur_pos, before);
    EXPECT_FALSE(mcdr_serialize_uint8_t(&c, 3)); /* would fit, but the flag is set */
    EXPECT_EQ(c.cur_pos, before);

    // Set before the reset to show what the reset keeps: the flag is cleared and the cursor goes
    // back to the start, but the byte order stays big-endian.
    mcdr_buffer_set_little_endian(&c, false);
    mcdr_reset_buffer(&c);
    EXPECT_FALSE(mcdr_buffer_has_error(&c));
    EXPECT_EQ(c.cur_pos, buf);
    EXPECT_FALSE(mcdr_buffer_is_little_endian(&c));
    EXPECT_EQ(mcdr_buffer_remaining(&c), 7u);
}

TEST(McdrCursor, NullBufferGivesEmptyFailingCursor)
{
    lumo_cdr_t c;
    // The claimed 100 bytes are not believed for a null buffer: size and remaining both become 0.
    mcdr_init_buffer(&c, nullptr, 100);
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
    EXPECT_EQ(mcdr_buffer_size(&c), 0u);
    EXPECT_EQ(mcdr_buffer_remaining(&c), 0u);
    mcdr_reset_buffer(&c); /* cannot bring a null buffer back to life */
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
    uint8_t out[4];
    c.error = false; /* even with the flag forced clear, a null position fails */
    EXPECT_FALSE(mcdr_deserialize_array_byte_1(&c, out, 1));
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
    c.error = false;
    // A count of 0 moves no data, yet it is refused as well, since the check on the position does
    // not depend on the count. The flag is cleared before each of these calls so that the failure
    // comes from the null position and not from the call before.
    EXPECT_FALSE(mcdr_deserialize_array_uint8_t(&c, out, 0));
    c.error = false;
    EXPECT_FALSE(mcdr_serialize_uint8_t(&c, 1));
    c.error = false;
    EXPECT_FALSE(mcdr_buffer_append_data(&c, out, 1));
    // A null cursor is refused too, with nowhere to record an error.
    EXPECT_FALSE(mcdr_deserialize_uint32_t(nullptr, nullptr));
    EXPECT_FALSE(mcdr_serialize_uint32_t(nullptr, 1));

    uint8_t buf[4];
    mcdr_init_buffer_offset(&c, buf, sizeof(buf), 5); /* offset past the end */
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
}

TEST(McdrCursor, AppendAndFillCheckBoundsAndSetFlag)
{
    uint8_t buf[8] = {};
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    const uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(mcdr_buffer_append_data(&c, raw, 6));
    EXPECT_EQ(mcdr_buffer_length(&c), 6u);
    // Appending nothing succeeds and does not set the flag.
    EXPECT_TRUE(mcdr_buffer_append_data(&c, raw, 0));

    // A patch by absolute offset, with the result it should give in an 8-byte buffer.
    struct Fill {
        size_t offset, size;
        bool ok;
    };
    // {6, 2} ends exactly at 8 and is accepted, while {7, 2} ends at 9. In the last two rows
    // offset plus size wraps round to 1, so a check made on the plain sum would let them through.
    const Fill fills[] = {
        {0, 8, true},  {6, 2, true},         {7, 2, false},
        {8, 1, false}, {SIZE_MAX, 2, false}, {2, SIZE_MAX, false},
    };
    for (const Fill& f : fills) {
        SCOPED_TRACE(testing::Message() << f.offset << "+" << f.size);
        mcdr_reset_buffer(&c);
        // The cursor stands at 3, yet the first row patches all 8 bytes: the limit is the buffer's
        // size, not the length written so far.
        ASSERT_TRUE(mcdr_buffer_append_data(&c, raw, 3));
        uint8_t src[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(mcdr_fill_buffer_with_offset(&c, f.offset, src, f.size), f.ok);
        EXPECT_EQ(mcdr_buffer_has_error(&c), !f.ok);
        EXPECT_EQ(mcdr_buffer_length(&c), 3u); /* a patch never moves the cursor */
    }
    mcdr_reset_buffer(&c);
    // A null source with a non-zero size counts as a stream error and sets the flag.
    EXPECT_FALSE(mcdr_fill_buffer_with_offset(&c, 0, nullptr, 2));
    EXPECT_TRUE(mcdr_buffer_has_error(&c));

    mcdr_reset_buffer(&c);
    ASSERT_TRUE(mcdr_buffer_append_data(&c, raw, 6));
    // 6 + 3 = 9 is past the 8 bytes, so nothing is appended and the length stays 6.
    EXPECT_FALSE(mcdr_buffer_append_data(&c, raw, 3));
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
    EXPECT_EQ(mcdr_buffer_length(&c), 6u);
}

TEST(McdrCursor, AlignmentHelpers)
{
    // A position, the size to align to, and the padding expected between them.
    struct Case {
        uint32_t pos, size, pad;
    };
    // Position 5 needs 3 bytes to reach 8. Sizes 3 and 0 are not powers of two and give no
    // padding. The last row sits at the top of the 32-bit range, where one byte reaches a multiple
    // of 4 by wrapping to 0.
    const Case cases[] = {{5, 4, 3}, {8, 4, 0}, {5, 3, 0}, {0, 8, 0},         {1, 8, 7},
                          {7, 2, 1}, {9, 1, 0}, {3, 0, 0}, {0xFFFFFFFF, 4, 1}};
    for (const Case& k : cases)
        EXPECT_EQ(mcdr_get_alignment(k.pos, k.size), k.pad) << k.pos << " " << k.size;

    uint8_t buf[16];
    memset(buf, 0xAA, sizeof(buf));
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    ASSERT_TRUE(mcdr_serialize_uint8_t(&c, 1));
    EXPECT_EQ(mcdr_buffer_alignment(&c, 4), 3u);
    // Unlike the helper tested in the table, this one takes any size: from position 1 the next
    // multiple of 3 is 2 bytes away.
    EXPECT_EQ(mcdr_buffer_alignment_common(&c, 3), 2u);
    // Moves from 1 to 8 and must clear the seven bytes between, which held 0xAA.
    ASSERT_TRUE(mcdr_serialize_align_to(&c, 8));
    EXPECT_EQ(mcdr_buffer_length(&c), 8u);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(buf[i], 0) << i;
    /* The plain form only moves and stops at the end. */
    mcdr_reset_buffer(&c);
    ASSERT_TRUE(mcdr_buffer_append_data(&c, buf, 13));
    mcdr_align_to(&c, 8);
    EXPECT_EQ(mcdr_buffer_length(&c), 16u);
    EXPECT_FALSE(mcdr_buffer_has_error(&c));
    /* A zeroing align that does not fit fails. */
    mcdr_reset_buffer(&c);
    ASSERT_TRUE(mcdr_buffer_append_data(&c, buf, 13));
    c.last_data_size = 1;
    // From 13 the next multiple of 32 is 19 bytes away and just 3 are left. The plain form stops
    // at the end without an error, but this one must report that it could not pad.
    EXPECT_FALSE(mcdr_serialize_align_to(&c, 32));
    EXPECT_TRUE(mcdr_buffer_has_error(&c));

    mcdr_reset_buffer(&c);
    mcdr_reset_buffer_offset(&c, 16); /* equal to the size: nothing */
    EXPECT_EQ(mcdr_buffer_length(&c), 0u);
    // One below the size is the largest offset that still moves the cursor here.
    mcdr_reset_buffer_offset(&c, 15);
    EXPECT_EQ(mcdr_buffer_length(&c), 15u);
}

TEST(McdrValues, NullValueReservesZeroedSpace)
{
    uint8_t buf[16];
    memset(buf, 0xAA, sizeof(buf));
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    // A null value still takes its space: 1 byte, 3 of padding, 4 for the single value and 2 x 2
    // for the array make 12, all zero over the 0xAA fill.
    ASSERT_TRUE(mcdr_serialize_byte_1(&c, nullptr));
    ASSERT_TRUE(mcdr_serialize_byte_4(&c, true, nullptr));
    ASSERT_TRUE(mcdr_serialize_array_byte_2(&c, true, nullptr, 2));
    EXPECT_EQ(bytes_of(c), std::vector<uint8_t>(12, 0));
    mcdr_reset_buffer(&c);
    // Reading into null skips the value but still checks and moves: 8 bytes here, then 4 x 2 more
    // to reach the end at 16.
    ASSERT_TRUE(mcdr_deserialize_byte_8(&c, true, nullptr));
    EXPECT_EQ(mcdr_buffer_length(&c), 8u);
    EXPECT_TRUE(mcdr_deserialize_array_uint16_t(&c, nullptr, 4));
    EXPECT_EQ(mcdr_buffer_length(&c), 16u);
}

TEST(McdrValues, StringsAndSequencesGolden)
{
    uint8_t buf[64];
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    // The count in front of a string includes its terminator, so "abc" is stored as 4.
    ASSERT_TRUE(mcdr_serialize_string(&c, "abc"));
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{4, 0, 0, 0, 'a', 'b', 'c', 0}));

    mcdr_init_buffer_offset_endian(&c, buf, sizeof(buf), 0, false);
    const uint16_t seq[2] = {0x0102, 0x0304};
    // The count follows the stream's order just as the elements do. It ends on a multiple of 4, so
    // the 16-bit values need no padding.
    ASSERT_TRUE(mcdr_serialize_sequence_uint16_t(&c, seq, 2));
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{0, 0, 0, 2, 1, 2, 3, 4}));
    EXPECT_FALSE(mcdr_serialize_sequence_uint16_t(&c, nullptr, 2));
    EXPECT_FALSE(mcdr_serialize_string(&c, nullptr));
    EXPECT_FALSE(mcdr_buffer_has_error(&c)); /* refused without touching the stream */

    // A bounded string may not run past its field, so a missing terminator is an error in the data
    // and sets the flag, unlike the null arguments above.
    char field[4] = {'w', 'x', 'y', 'z'}; /* no terminator within the field */
    mcdr_reset_buffer(&c);
    EXPECT_FALSE(mcdr_serialize_bounded_string(&c, field, sizeof(field)));
    EXPECT_TRUE(mcdr_buffer_has_error(&c));
    // A terminator in the last place is enough: three characters plus NUL give a count of 4. The
    // stream is still big-endian, as the reset keeps the order.
    field[3] = 0;
    mcdr_reset_buffer(&c);
    ASSERT_TRUE(mcdr_serialize_bounded_string(&c, field, sizeof(field)));
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{0, 0, 0, 4, 'w', 'x', 'y', 0}));

    /* A string that does not fit leaves nothing half-written behind. */
    uint8_t small[9];
    // One byte, 3 of padding, a 4-byte count and 5 bytes of text need 13, but there are 9. The
    // count alone would fit, so the cursor has to go back to 1, before the padding.
    mcdr_init_buffer(&c, small, sizeof(small));
    ASSERT_TRUE(mcdr_serialize_uint8_t(&c, 1));
    EXPECT_FALSE(mcdr_serialize_string(&c, "abcd"));
    EXPECT_EQ(mcdr_buffer_length(&c), 1u);
}

TEST(McdrValues, BooleansReadAsZeroOrOne)
{
    // The first byte is read alone and the next three as an array. 2 and 0xFF are not valid bool
    // bytes, so they must be turned into 1 and not copied as they are.
    uint8_t buf[8] = {0, 1, 2, 0xFF, 3, 0, 0, 0};
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    bool one = false;
    bool arr[3] = {};
    ASSERT_TRUE(mcdr_deserialize_bool(&c, &one));
    EXPECT_FALSE(one);
    ASSERT_TRUE(mcdr_deserialize_array_bool(&c, arr, 3));
    EXPECT_TRUE(arr[0] && arr[1] && arr[2]);
    // The raw byte is looked at through memcpy, since comparing a bool may hide a stored 2: the
    // compiler can assume that it holds 0 or 1.
    uint8_t as_byte;
    memcpy(&as_byte, &arr[1], 1);
    EXPECT_EQ(as_byte, 1);

    // Count 2 in little-endian order, then 7, which must read as true, and 0.
    uint8_t seq[8] = {2, 0, 0, 0, 7, 0};
    bool sb[4] = {};
    uint32_t n = 0;
    mcdr_init_buffer(&c, seq, sizeof(seq));
    ASSERT_TRUE(mcdr_deserialize_sequence_bool(&c, sb, 4, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(sb[0]);
    EXPECT_FALSE(sb[1]);
}

/* Round trips of every typed family, both orders, every start alignment. */
template <typename T> struct Family {
    // The same six operations for one type, held as function pointers so that round_trip can run
    // each family through identical steps. The pointer types also make the compiler check that the
    // signatures match T.
    bool (*ser)(lumo_cdr_t*, T);
    bool (*de)(lumo_cdr_t*, T*);
    bool (*ser_arr)(lumo_cdr_t*, const T*, uint32_t);
    bool (*de_arr)(lumo_cdr_t*, T*, uint32_t);
    bool (*ser_seq)(lumo_cdr_t*, const T*, uint32_t);
    bool (*de_seq)(lumo_cdr_t*, T*, uint32_t, uint32_t*);
    // The first sample is written alone and its bytes are checked; all three go through the array
    // and sequence forms.
    T samples[3];
};

/* The value's bytes in the stream's order, from those of the host. */
template <typename T> std::vector<uint8_t> wire_of(T v, bool le)
{
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    // The bytes are copied in host order and reversed when the stream's order is the other one, so
    // the expected result holds on big-endian hosts too.
    if (le != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) std::reverse(b.begin(), b.end());
    return b;
}

// Rounds v up to a multiple of a: 3 to 8 gives 10 / 8 * 8 = 8, and a value already aligned stays
// put. It is worked out apart from the library's own alignment code.
size_t align_up(size_t v, size_t a)
{
    return (v + a - 1) / a * a;
}

// Writes a single value, an array, a sequence and an empty array behind 0 to 7 leading bytes, then
// reads them back in the same order. Reader and writer must agree on each gap, because the padding
// depends on the offset from the start.
template <typename T> void round_trip(const Family<T>& f)
{
    const size_t n = sizeof(T);
    for (bool le : {true, false}) {
        for (size_t lead = 0; lead < 8; lead++) {
            SCOPED_TRACE(testing::Message() << "size " << n << " le " << le << " lead " << lead);
            // Large enough for the worst case: with 8-byte values and 7 leading bytes, the value
            // ends at 16, the array at 40, the count at 44 and the padded elements at 72.
            uint8_t buf[128];
            memset(buf, 0xAA, sizeof(buf));
            lumo_cdr_t c;
            mcdr_init_buffer_offset_endian(&c, buf, sizeof(buf), 0, le);
            for (size_t i = 0; i < lead; i++)
                ASSERT_TRUE(mcdr_serialize_uint8_t(&c, 0x55));
            ASSERT_TRUE(f.ser(&c, f.samples[0]));
            // The value must start at the next multiple of its own size, counted from the start of
            // the buffer, and the bytes skipped must be zero.
            size_t at = align_up(lead, n);
            EXPECT_EQ(std::vector<uint8_t>(buf + at, buf + at + n), wire_of(f.samples[0], le));
            for (size_t i = lead; i < at; i++)
                EXPECT_EQ(buf[i], 0) << "padding " << i;
            ASSERT_TRUE(f.ser_arr(&c, f.samples, 3));
            ASSERT_TRUE(f.ser_seq(&c, f.samples, 3));
            ASSERT_TRUE(f.ser_arr(&c, f.samples, 0));
            size_t written = mcdr_buffer_length(&c);

            lumo_cdr_t r;
            // The reader gets exactly the bytes written, so reading even one too many fails.
            mcdr_init_buffer_offset_endian(&r, buf, written, 0, le);
            uint8_t skip[8];
            // Steps over the leading bytes to bring the reader to the same offset. With lead 0
            // this is a read of no elements, which must succeed.
            ASSERT_TRUE(mcdr_deserialize_array_uint8_t(&r, skip, (uint32_t)lead));
            T one{}, arr[3]{}, seq[3]{};
            uint32_t cnt = 0;
            ASSERT_TRUE(f.de(&r, &one));
            ASSERT_TRUE(f.de_arr(&r, arr, 3));
            ASSERT_TRUE(f.de_seq(&r, seq, 3, &cnt));
            // An empty read into a filled array: the comparison below also shows that it left the
            // values alone.
            ASSERT_TRUE(f.de_arr(&r, arr, 0));
            EXPECT_EQ(mcdr_buffer_remaining(&r), 0u);
            // Compared as bytes and not with ==, which would take -0.0 and 0.0 as equal.
            EXPECT_EQ(memcmp(&one, &f.samples[0], n), 0);
            EXPECT_EQ(memcmp(arr, f.samples, 3 * n), 0);
            EXPECT_EQ(cnt, 3u);
            EXPECT_EQ(memcmp(seq, f.samples, 3 * n), 0);
        }
    }
}

TEST(McdrRoundTrip, EveryTypedFamily)
{
    round_trip<bool>({mcdr_serialize_bool,
                      mcdr_deserialize_bool,
                      mcdr_serialize_array_bool,
                      mcdr_deserialize_array_bool,
                      mcdr_serialize_sequence_bool,
                      mcdr_deserialize_sequence_bool,
                      {true, false, true}});
    // A NUL in the middle shows that char arrays and sequences go by their count and do not stop
    // like a string.
    round_trip<char>({mcdr_serialize_char,
                      mcdr_deserialize_char,
                      mcdr_serialize_array_char,
                      mcdr_deserialize_array_char,
                      mcdr_serialize_sequence_char,
                      mcdr_deserialize_sequence_char,
                      {'x', '\0', '\x7f'}});
    round_trip<unsigned char>({mcdr_serialize_unsigned_char,
                               mcdr_deserialize_unsigned_char,
                               mcdr_serialize_array_unsigned_char,
                               mcdr_deserialize_array_unsigned_char,
                               mcdr_serialize_sequence_unsigned_char,
                               mcdr_deserialize_sequence_unsigned_char,
                               {0xFE, 0, 1}});
    round_trip<int8_t>({mcdr_serialize_int8_t,
                        mcdr_deserialize_int8_t,
                        mcdr_serialize_array_int8_t,
                        mcdr_deserialize_array_int8_t,
                        mcdr_serialize_sequence_int8_t,
                        mcdr_deserialize_sequence_int8_t,
                        {-128, 127, -1}});
    round_trip<uint8_t>({mcdr_serialize_uint8_t,
                         mcdr_deserialize_uint8_t,
                         mcdr_serialize_array_uint8_t,
                         mcdr_deserialize_array_uint8_t,
                         mcdr_serialize_sequence_uint8_t,
                         mcdr_deserialize_sequence_uint8_t,
                         {0xFF, 0x80, 0}});
    // The first sample is 0x8000, whose two bytes differ, so the byte check after the single write
    // tells the two orders apart.
    round_trip<int16_t>({mcdr_serialize_int16_t,
                         mcdr_deserialize_int16_t,
                         mcdr_serialize_array_int16_t,
                         mcdr_deserialize_array_int16_t,
                         mcdr_serialize_sequence_int16_t,
                         mcdr_deserialize_sequence_int16_t,
                         {-32768, 0x0102, -2}});
    round_trip<uint16_t>({mcdr_serialize_uint16_t,
                          mcdr_deserialize_uint16_t,
                          mcdr_serialize_array_uint16_t,
                          mcdr_deserialize_array_uint16_t,
                          mcdr_serialize_sequence_uint16_t,
                          mcdr_deserialize_sequence_uint16_t,
                          {0xFFFF, 0x0102, 0x8000}});
    round_trip<int32_t>({mcdr_serialize_int32_t,
                         mcdr_deserialize_int32_t,
                         mcdr_serialize_array_int32_t,
                         mcdr_deserialize_array_int32_t,
                         mcdr_serialize_sequence_int32_t,
                         mcdr_deserialize_sequence_int32_t,
                         {INT32_MIN, 0x01020304, -7}});
    round_trip<uint32_t>({mcdr_serialize_uint32_t,
                          mcdr_deserialize_uint32_t,
                          mcdr_serialize_array_uint32_t,
                          mcdr_deserialize_array_uint32_t,
                          mcdr_serialize_sequence_uint32_t,
                          mcdr_deserialize_sequence_uint32_t,
                          {0xFFFFFFFF, 0x01020304, 0x80000000}});
    // -0.0f differs from 0.0f in the sign bit alone, and the byte comparison will notice if it is
    // lost.
    round_trip<float>({mcdr_serialize_float,
                       mcdr_deserialize_float,
                       mcdr_serialize_array_float,
                       mcdr_deserialize_array_float,
                       mcdr_serialize_sequence_float,
                       mcdr_deserialize_sequence_float,
                       {1.5f, -0.0f, 3.4e38f}});
    round_trip<int64_t>({mcdr_serialize_int64_t,
                         mcdr_deserialize_int64_t,
                         mcdr_serialize_array_int64_t,
                         mcdr_deserialize_array_int64_t,
                         mcdr_serialize_sequence_int64_t,
                         mcdr_deserialize_sequence_int64_t,
                         {INT64_MIN, 0x0102030405060708ll, -1}});
    round_trip<uint64_t>({mcdr_serialize_uint64_t,
                          mcdr_deserialize_uint64_t,
                          mcdr_serialize_array_uint64_t,
                          mcdr_deserialize_array_uint64_t,
                          mcdr_serialize_sequence_uint64_t,
                          mcdr_deserialize_sequence_uint64_t,
                          {UINT64_MAX, 0x0102030405060708ull, 1}});
    round_trip<double>({mcdr_serialize_double,
                        mcdr_deserialize_double,
                        mcdr_serialize_array_double,
                        mcdr_deserialize_array_double,
                        mcdr_serialize_sequence_double,
                        mcdr_deserialize_sequence_double,
                        {1.0 / 3, -2.5e300, 0.0}});
}

// The explicit-order sequences use the opposite of the stream's order, with strings in between, to
// show that one does not disturb the other. The odd lengths of the strings and of the byte
// sequence also force padding before what follows.
TEST(McdrRoundTrip, ExplicitOrderSequencesAndStrings)
{
    uint8_t buf[96];
    lumo_cdr_t c;
    for (bool le : {true, false}) {
        SCOPED_TRACE(le);
        mcdr_init_buffer_offset_endian(&c, buf, sizeof(buf), 0, le);
        const uint8_t b1[3] = {1, 2, 3};
        const uint16_t b2[2] = {0x1234, 0x5678};
        const uint32_t b4[2] = {0x12345678, 0x9abcdef0};
        const uint64_t b8[1] = {0x0102030405060708ull};
        ASSERT_TRUE(mcdr_serialize_sequence_byte_1(&c, !le, b1, 3));
        ASSERT_TRUE(mcdr_serialize_sequence_byte_2(&c, !le, b2, 2));
        // An empty string still takes a count of 1 and its terminator.
        ASSERT_TRUE(mcdr_serialize_string(&c, ""));
        ASSERT_TRUE(mcdr_serialize_sequence_byte_4(&c, !le, b4, 2));
        ASSERT_TRUE(mcdr_serialize_string(&c, "hello"));
        ASSERT_TRUE(mcdr_serialize_sequence_byte_8(&c, !le, b8, 1));
        // Passes the stream's own order, so swapped and unswapped data of the same values stand in
        // one buffer.
        ASSERT_TRUE(mcdr_serialize_array_byte_4(&c, le, b4, 2));

        lumo_cdr_t r;
        mcdr_init_buffer_offset_endian(&r, buf, mcdr_buffer_length(&c), 0, le);
        uint8_t o1[3];
        uint16_t o2[2];
        uint32_t o4[2], o4b[2];
        uint64_t o8[1];
        // Exact capacities: one byte for the terminator of "", six for "hello" with its own. A
        // full buffer must be accepted.
        char s1[1], s2[6];
        uint32_t n;
        ASSERT_TRUE(mcdr_deserialize_sequence_byte_1(&r, !le, o1, 3, &n));
        ASSERT_TRUE(mcdr_deserialize_sequence_byte_2(&r, !le, o2, 2, &n));
        ASSERT_TRUE(mcdr_deserialize_string(&r, s1, sizeof(s1)));
        ASSERT_TRUE(mcdr_deserialize_sequence_byte_4(&r, !le, o4, 2, &n));
        ASSERT_TRUE(mcdr_deserialize_string(&r, s2, sizeof(s2)));
        ASSERT_TRUE(mcdr_deserialize_sequence_byte_8(&r, !le, o8, 1, &n));
        ASSERT_TRUE(mcdr_deserialize_array_byte_4(&r, le, o4b, 2));
        // The reads must use up the written length exactly, including the padding between the
        // items.
        EXPECT_EQ(mcdr_buffer_remaining(&r), 0u);
        EXPECT_EQ(memcmp(o1, b1, 3), 0);
        EXPECT_EQ(memcmp(o2, b2, 4), 0);
        EXPECT_EQ(memcmp(o4, b4, 8), 0);
        EXPECT_EQ(memcmp(o4b, b4, 8), 0);
        EXPECT_EQ(o8[0], b8[0]);
        EXPECT_STREQ(s1, "");
        EXPECT_STREQ(s2, "hello");
    }
}

/* Hostile input: every case must fail, set the flag and leave the cursor. */
TEST(McdrMalformed, ReadersRefuseAndStayPut)
{
    // A name for the trace, the bytes received, and one read that must be refused.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool (*read)(lumo_cdr_t*);
    };
    // Static, so that the lambdas can use them without a capture; a lambda with a capture would
    // not convert to the plain function pointer in Case.
    static char str[16];
    static uint8_t u8s[16];
    static uint64_t u64s[4];
    static uint32_t cnt;
    // The rows try a value cut short, a count larger than the destination, a count larger than the
    // data, and counts whose byte size overflows. For 0x40000001 32-bit elements the size is
    // 0x100000004, which is 4 in 32 bits and would seem to fit the 4 bytes given. The null
    // destinations mean that the length check alone decides.
    const Case cases[] = {
        {"u16 short",
         {1},
         [](lumo_cdr_t* c) {
             uint16_t v;
             return mcdr_deserialize_uint16_t(c, &v);
         }},
        {"u32 short",
         {1, 2, 3},
         [](lumo_cdr_t* c) {
             uint32_t v;
             return mcdr_deserialize_uint32_t(c, &v);
         }},
        {"u64 short",
         {1, 2, 3, 4, 5, 6, 7},
         [](lumo_cdr_t* c) {
             uint64_t v;
             return mcdr_deserialize_uint64_t(c, &v);
         }},
        {"u8 empty",
         {},
         [](lumo_cdr_t* c) {
             uint8_t v;
             return mcdr_deserialize_uint8_t(c, &v);
         }},
        {"array short",
         {1, 2, 3, 4, 5, 6, 7},
         [](lumo_cdr_t* c) { return mcdr_deserialize_array_uint64_t(c, u64s, 1); }},
        {"array count wraps 32 bits",
         {1, 2, 3, 4},
         [](lumo_cdr_t* c) { return mcdr_deserialize_array_uint32_t(c, nullptr, 0x40000001u); }},
        {"array count 2^32-1",
         {1, 2, 3, 4},
         [](lumo_cdr_t* c) { return mcdr_deserialize_array_uint64_t(c, nullptr, 0xFFFFFFFFu); }},
        {"bytes over end",
         {1, 2},
         [](lumo_cdr_t* c) { return mcdr_deserialize_array_byte_1(c, u8s, 3); }},
        {"string without NUL",
         {3, 0, 0, 0, 'a', 'b', 'c'},
         [](lumo_cdr_t* c) { return mcdr_deserialize_string(c, str, sizeof(str)); }},
        {"string count 0",
         {0, 0, 0, 0},
         [](lumo_cdr_t* c) { return mcdr_deserialize_string(c, str, sizeof(str)); }},
        {"string over capacity",
         {5, 0, 0, 0, 'a', 'b', 'c', 'd', 0},
         [](lumo_cdr_t* c) { return mcdr_deserialize_string(c, str, 4); }},
        {"string beyond data",
         {9, 0, 0, 0, 'a', 0},
         [](lumo_cdr_t* c) { return mcdr_deserialize_string(c, str, sizeof(str)); }},
        {"string count 2^32-1",
         {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0},
         [](lumo_cdr_t* c) {
             // The capacity passed is far above the real 8 bytes, so the count gets past the
             // capacity check and must be refused for lack of data, before anything is copied.
             static char big[8];
             return mcdr_deserialize_string(c, big, 0xFFFFFFFFu);
         }},
        {"string count 2^32-2",
         {0xFE, 0xFF, 0xFF, 0xFF, 0},
         [](lumo_cdr_t* c) {
             // One less than the row above, so the count lies strictly below the claimed capacity.
             // One byte of data follows it, where 2^32-2 are promised.
             static char big[8];
             return mcdr_deserialize_string(c, big, 0xFFFFFFFFu);
         }},
        {"string short count",
         {5, 0, 0},
         [](lumo_cdr_t* c) { return mcdr_deserialize_string(c, str, sizeof(str)); }},
        {"string capacity 0",
         {1, 0, 0, 0, 0},
         [](lumo_cdr_t* c) { return mcdr_deserialize_string(c, str, 0); }},
        {"sequence over capacity",
         {10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         [](lumo_cdr_t* c) { return mcdr_deserialize_sequence_uint8_t(c, u8s, 8, &cnt); }},
        {"sequence beyond data",
         {3, 0, 0, 0, 1, 2},
         [](lumo_cdr_t* c) { return mcdr_deserialize_sequence_uint8_t(c, u8s, 16, &cnt); }},
        {"sequence count 2^32-1 of u64",
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1},
         [](lumo_cdr_t* c) {
             // The capacity again admits the count, so the remaining bytes must stop it. The real
             // array has a single element, and a copy that went ahead would overrun it.
             static uint64_t big[1];
             return mcdr_deserialize_sequence_uint64_t(c, big, 0xFFFFFFFFu, &cnt);
         }},
        {"sequence count 2^30+1 of u32",
         {0x01, 0, 0, 0x40, 0, 0, 0, 0},
         [](lumo_cdr_t* c) {
             // The count is 0x40000001, and times 4 it is 4 in 32 bits. Exactly 4 bytes follow the
             // count, so a size worked out in 32 bits would pass; it has to be wider.
             static uint32_t big[1];
             return mcdr_deserialize_sequence_uint32_t(c, big, 0xFFFFFFFFu, &cnt);
         }},
        {"sequence short count",
         {1, 0},
         [](lumo_cdr_t* c) { return mcdr_deserialize_sequence_uint8_t(c, u8s, 16, &cnt); }},
        {"sequence bytes explicit",
         {4, 0, 0, 0, 1, 2, 3},
         [](lumo_cdr_t* c) { return mcdr_deserialize_sequence_byte_1(c, true, u8s, 16, &cnt); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        /* Exact-size heap copy so that ASan sees any read past the end. */
        std::vector<uint8_t> data(k.data);
        // An empty case has no heap block and uses the address of dummy with size 0. A null buffer
        // would set the error flag at once, and the read itself would not be tested.
        uint8_t* p = data.empty() ? nullptr : new uint8_t[data.size()];
        if (p) memcpy(p, data.data(), data.size());
        uint8_t dummy;
        lumo_cdr_t c;
        mcdr_init_buffer(&c, p ? p : &dummy, data.size());
        // For strings and sequences the cursor must come back to this point even when the count
        // was read without trouble and the failure came later.
        uint8_t* before = c.cur_pos;
        EXPECT_FALSE(k.read(&c));
        EXPECT_TRUE(mcdr_buffer_has_error(&c));
        EXPECT_EQ(c.cur_pos, before);
        // The checks in this loop are EXPECT and not ASSERT, so a failed one still gets here and
        // the block is freed.
        delete[] p;
    }
    /* The received count of a refused sequence is still reported. */
    uint8_t d[14] = {10, 0, 0, 0};
    lumo_cdr_t c;
    mcdr_init_buffer(&c, d, sizeof(d));
    uint8_t out[8] = {};
    cnt = 0;
    // The count of 10 is above the capacity of 8. The caller learns the 10, so it can tell how
    // much room was asked for, but no element is written.
    EXPECT_FALSE(mcdr_deserialize_sequence_uint8_t(&c, out, 8, &cnt));
    EXPECT_EQ(cnt, 10u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(8, 0));
    mcdr_reset_buffer(&c);
    // A null destination or count pointer is a mistake in the call, not in the data, so it is
    // refused before reading and the flag stays clear.
    EXPECT_FALSE(mcdr_deserialize_sequence_uint8_t(&c, nullptr, 8, &cnt));
    EXPECT_FALSE(mcdr_deserialize_sequence_uint8_t(&c, out, 8, nullptr));
    EXPECT_FALSE(mcdr_deserialize_string(&c, nullptr, 8));
    EXPECT_FALSE(mcdr_buffer_has_error(&c));
}

TEST(McdrWriters, OverCapacityTable)
{
    // A write and a buffer size at which it must fail.
    struct Case {
        const char* name;
        size_t size;
        bool (*write)(lumo_cdr_t*);
    };
    // Static for the same reason as the read targets in the malformed cases: the lambdas must stay
    // free of captures.
    static const uint32_t arr[4] = {1, 2, 3, 4};
    // Apart from the wrapping row, each size is one byte short: the array needs 16, the sequence 4
    // + 16 = 20, the string 4 + 5 = 9 and the single value 8. In the wrapping row the true size is
    // 2^32 + 4, which cut to 32 bits is 4 and would fit in 16.
    const Case cases[] = {
        {"array", 15, [](lumo_cdr_t* c) { return mcdr_serialize_array_uint32_t(c, arr, 4); }},
        {"array count wraps 32 bits", 16,
         [](lumo_cdr_t* c) { return mcdr_serialize_array_uint32_t(c, nullptr, 0x40000001u); }},
        {"sequence", 19, [](lumo_cdr_t* c) { return mcdr_serialize_sequence_uint32_t(c, arr, 4); }},
        {"string", 8, [](lumo_cdr_t* c) { return mcdr_serialize_string(c, "abcd"); }},
        {"u64", 7, [](lumo_cdr_t* c) { return mcdr_serialize_uint64_t(c, 1); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> buf(k.size);
        lumo_cdr_t c;
        mcdr_init_buffer(&c, buf.data(), buf.size());
        EXPECT_FALSE(k.write(&c));
        EXPECT_TRUE(mcdr_buffer_has_error(&c));
        // The sequence and the string have room for their count, so a length of 0 shows that no
        // lone count is left behind.
        EXPECT_EQ(mcdr_buffer_length(&c), 0u);
        /* One byte more than needed (or exactly enough) succeeds. */
        if (k.size != 16) {
            // For these rows one more byte is exactly what the write needs. The row of size 16 is
            // left out, as no buffer of this scale could hold its count.
            buf.assign(k.size + 1, 0);
            mcdr_init_buffer(&c, buf.data(), buf.size());
            EXPECT_TRUE(k.write(&c));
        }
    }
}

TEST(McdrSequenceDescriptor, LengthAndBuffer)
{
    struct mcdr_sequence s;
    // Elements of 4 bytes, at most 3 of them. The length starts at 0 and no storage is attached
    // yet.
    ASSERT_TRUE(mcdr_sequence_init(&s, 4, 3));
    EXPECT_EQ(mcdr_sequence_get_max_length(&s), 3u);
    EXPECT_EQ(mcdr_sequence_get_length(&s), 0u);
    // A length of 4 is above the maximum of 3 and is refused.
    EXPECT_FALSE(mcdr_sequence_set_length(&s, 4));
    ASSERT_TRUE(mcdr_sequence_set_length(&s, 2));
    uint32_t storage[3];
    // The length is already 2, so storage for 1 element would leave the second one without a
    // place. The refusal leaves the buffer pointer null.
    EXPECT_FALSE(mcdr_sequence_set_buffer(&s, storage, 1)); /* below the current length */
    EXPECT_EQ(s.buffer, nullptr);
    ASSERT_TRUE(mcdr_sequence_set_buffer(&s, storage, 3));
    // The address is the buffer plus index times element size, 2 x 4 = 8 bytes in. Index 2 is
    // accepted although the length is 2, as it is still below the maximum of 3.
    EXPECT_EQ(mcdr_sequence_get_reference(&s, 2), &storage[2]);
    EXPECT_EQ(mcdr_sequence_get_length(nullptr), 0u);
    EXPECT_FALSE(mcdr_sequence_set_buffer(&s, nullptr, 3));
}

} // namespace

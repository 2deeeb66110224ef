// test-labels: cross
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "lumo/core/cdr/helpers.h"
#include "lumo/core/types.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/locator.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"
#include "mcdr/mcdr.h"

namespace
{

// Checks the RTPS value types and message helpers against results worked out by hand. Most tests
// walk a table of rows, pass each row to the function under test and compare the outcome, so a new
// case is usually one more row. The sequence number tests build their inputs through the small
// helpers below and compare them with same(). The later tests cover submessage sizes and validity,
// entity ids, times, and the four-byte header in front of serialized payloads. Each test owns its
// buffers and records, so the tests do not depend on their order.
rtps_sn sn(int64_t v)
{
    return rtps_sn_from_int64(v);
}

// The high word is signed and the low word unsigned; the value is high * 2^32 + low. So sn_hl(1,
// 0) is 4294967296, and any negative high word makes the whole number negative.
rtps_sn sn_hl(int32_t high, uint32_t low)
{
    return rtps_sn{high, low};
}

bool same(const rtps_sn& a, const rtps_sn& b)
{
    return rtps_sn_equal(&a, &b);
}

TEST(SequenceNumber, Arithmetic)
{
    // The low word is full, so one increase has to carry: 0x00000000FFFFFFFF + 1 becomes high 1,
    // low 0.
    rtps_sn s = sn_hl(0, 0xFFFFFFFF);
    rtps_sn_increase(&s);
    EXPECT_TRUE(same(s, sn_hl(1, 0)));
    EXPECT_EQ(rtps_sn_to_int64(&s), 0x100000000ll);

    rtps_sn zero = sn(0), one = sn(1);
    EXPECT_TRUE(rtps_sn_is_invalid(&RTPS_SN_UNKNOWN));
    // Subtraction stops at zero: 0 - 1 gives RTPS_SN_UNKNOWN instead of a negative number, while 1
    // - 1 below is still an ordinary result.
    rtps_sn r = rtps_sn_sub_value(&zero, 1);
    EXPECT_TRUE(same(r, RTPS_SN_UNKNOWN));
    r = rtps_sn_sub_value(&one, 1);
    EXPECT_TRUE(rtps_sn_equal_zero(&r));
    // A negative start is refused as well, so -5 - 1 yields unknown and not -6.
    rtps_sn neg = sn(-5);
    r = rtps_sn_sub_value(&neg, 1);
    EXPECT_TRUE(same(r, RTPS_SN_UNKNOWN));

    // 2^32 - 1 needs a borrow from the high word and leaves 0xFFFFFFFF in the low one. The reverse
    // difference would be negative and therefore comes back as unknown.
    rtps_sn a = sn_hl(1, 0), b = sn_hl(0, 1);
    r = rtps_sn_sub(&a, &b);
    EXPECT_TRUE(same(r, sn_hl(0, 0xFFFFFFFF)));
    r = rtps_sn_sub(&b, &a);
    EXPECT_TRUE(same(r, RTPS_SN_UNKNOWN));

    struct Less {
        rtps_sn a, b;
        bool less, lesseq;
    };
    // The rows pin down the mixed signedness. The high words compare as signed, so -1 sorts below
    // 0; the low words compare as unsigned, so 0x80000000 is above 1, which a signed compare would
    // turn round. In {2, 0} against {1, 0xFFFFFFFF} the high word decides before the low word is
    // looked at.
    const Less cases[] = {
        {sn_hl(-1, 5), sn_hl(0, 0), true, true},
        {sn_hl(0, 0x80000000), sn_hl(0, 1), false, false},
        {sn_hl(0, 1), sn_hl(0, 0x80000000), true, true},
        {sn_hl(2, 0), sn_hl(1, 0xFFFFFFFF), false, false},
        {sn_hl(3, 3), sn_hl(3, 3), false, true},
    };
    for (const Less& k : cases) {
        EXPECT_EQ(rtps_sn_less(&k.a, &k.b), k.less);
        EXPECT_EQ(rtps_sn_lessequal(&k.a, &k.b), k.lesseq);
    }

    // The macro splits a 64-bit constant: the upper 32 bits give high 5, the lower 32 bits give
    // low 7.
    rtps_sn built = RTPS_SEQUENCE_NUMBER(0x0000000500000007ll);
    EXPECT_TRUE(same(built, sn_hl(5, 7)));
    rtps_sn_set_value(&built, 42);
    EXPECT_EQ(rtps_sn_to_int64(&built), 42);
    rtps_sn_set_zero(&built);
    EXPECT_TRUE(rtps_sn_equal_zero(&built));
    // The addend counts as unsigned: 1 + 0xFFFFFFFF is 2^32, so the low word carries. Read as a
    // signed -1 it would give 0 here.
    r = rtps_sn_add_value(&one, 0xFFFFFFFF);
    EXPECT_TRUE(same(r, sn_hl(1, 0)));
}

/* Near the top of the range nothing may overflow (UBSan watches). */
TEST(SequenceNumber, NoOverflowNearMaximum)
{
    const rtps_sn max = sn_hl(INT32_MAX, 0xFFFFFFFF);
    const rtps_sn min = sn_hl(INT32_MIN, 0);
    EXPECT_EQ(rtps_sn_to_int64(&max), INT64_MAX);
    EXPECT_EQ(rtps_sn_to_int64(&min), INT64_MIN);

    // Increasing the maximum saturates: the number stays where it is instead of wrapping to the
    // minimum.
    rtps_sn s = max;
    rtps_sn_increase(&s);
    EXPECT_TRUE(same(s, max));
    rtps_sn r = rtps_sn_add_value(&max, 1);
    EXPECT_TRUE(same(r, max));
    // Ten below the maximum, a large addend is clamped to the maximum, while an addend of exactly
    // 10 reaches it without any clamping. Both sides of the limit are covered this way.
    rtps_sn near = sn(INT64_MAX - 10);
    r = rtps_sn_add_value(&near, 0xFFFFFFFF);
    EXPECT_TRUE(same(r, max));
    r = rtps_sn_add_value(&near, 10);
    EXPECT_TRUE(same(r, max));

    r = rtps_sn_sub(&max, &min); /* does not fit: unknown, not garbage */
    EXPECT_TRUE(same(r, RTPS_SN_UNKNOWN));
    // The largest difference that still fits must pass, so the overflow check must not refuse max
    // - 0.
    rtps_sn zero = sn(0);
    r = rtps_sn_sub(&max, &zero);
    EXPECT_TRUE(same(r, max));
    r = rtps_sn_sub_value(&min, 1);
    EXPECT_TRUE(same(r, RTPS_SN_UNKNOWN));

    /* Sets whose base sits near the top. */
    rtps_sn_set set;
    // With the base at maximum - 3, the maximum itself has offset 3, the last number that exists.
    // Adding it makes num_bits 4, although a window of 256 numbers would reach far beyond the
    // type's range.
    rtps_sn base = sn(INT64_MAX - 3);
    rtps_sn_set_init(&set, &base);
    rtps_sn_set_add(&set, &max);
    EXPECT_EQ(set.num_bits, 4u);
    EXPECT_TRUE(rtps_sn_set_is_valid(&set, 3));
    // The end of a range is exclusive, so this call sets offsets 0 to 2. Offset 3 is already set
    // by the add above, and together they fill the top four bits: 0xF0000000.
    rtps_sn_set_add_range(&set, &base, &max);
    EXPECT_EQ(set.bitmap[0], 0xF0000000u);
    // The minimum lies far below the base. The distance must not wrap round into the window, so
    // the set stays unchanged.
    rtps_sn_set_add(&set, &min);
    EXPECT_EQ(set.num_bits, 4u);

    rtps_sn_set_init(&set, &min);
    rtps_sn_set_add(&set, &max); /* 2^64 - 1 away */
    rtps_sn_set_add_range(&set, &near, &max);
    EXPECT_EQ(set.num_bits, 0u);
    // This range starts at the base itself, so it is clipped to the 256 bits of the window. The
    // range before it starts far outside and adds nothing.
    rtps_sn_set_add_range(&set, &min, &max);
    EXPECT_EQ(set.num_bits, 256u);
}

// With base 10 the window of 256 bits covers the numbers 10 to 265. Numbers outside it are ignored
// without an error, so a caller can only notice this from the unchanged set.
TEST(SequenceNumberSet, AddAndRange)
{
    rtps_sn_set set;
    rtps_sn base = sn(10);
    struct Add {
        int64_t item;
        int bit; /* -1: no change */
        uint32_t num_bits;
    };
    // The rows work on one set in sequence. 265 is bit 255 and raises num_bits to 256; 266 is one
    // past the window and 9 one below the base. 42 is bit 32, and num_bits stays at 256 because
    // adding a lower number does not shrink it.
    const Add adds[] = {{10, 0, 1}, {265, 255, 256}, {266, -1, 256}, {9, -1, 256}, {42, 32, 256}};
    rtps_sn_set_init(&set, &base);
    for (const Add& k : adds) {
        SCOPED_TRACE(k.item);
        // A copy of the whole struct is kept, so that a refused number is seen to leave the base,
        // the bit count and the bitmap all as they were.
        rtps_sn_set before = set;
        rtps_sn item = sn(k.item);
        rtps_sn_set_add(&set, &item);
        EXPECT_EQ(set.num_bits, k.num_bits);
        if (k.bit < 0)
            EXPECT_EQ(memcmp(&before, &set, sizeof(set)), 0);
        else
            EXPECT_TRUE(rtps_sn_set_is_valid(&set, (uint32_t)k.bit));
    }
    // Bit 0 is the most significant bit of word 0. So 10 sets 0x80000000 in word 0, 42 (bit 32)
    // sets the top bit of word 1, and 265 (bit 255) sets the lowest bit of word 7.
    EXPECT_EQ(set.bitmap[0], 0x80000000u);
    EXPECT_EQ(set.bitmap[1], 0x80000000u);
    EXPECT_EQ(set.bitmap[7], 0x00000001u);
    // Valid bit indexes end at num_bits - 1, here 255. The huge index shows that the range is
    // checked before the bitmap is indexed.
    EXPECT_FALSE(rtps_sn_set_is_valid(&set, 256));
    EXPECT_FALSE(rtps_sn_set_is_valid(&set, 0xFFFFFFFF));

    struct Range {
        int64_t from, to;
        uint32_t num_bits;
        std::vector<uint32_t> words;
    };
    // A range runs from its first number up to, but without, its last, and is clipped to the
    // window. 5..20 keeps 10 to 19, ten bits: 0xFFC00000. 14..54 sets bits 4 to 43, 28 of them in
    // word 0 and 12 in word 1; num_bits is 44 because it counts from the base and not the 40 bits
    // set. Empty or reversed ranges, and those wholly outside the window, leave the set empty.
    const Range ranges[] = {
        {5, 20, 10, {0xFFC00000}},
        {5,
         1000,
         256,
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
          0xFFFFFFFF}},
        {14, 14, 0, {0}},
        {20, 14, 0, {0}},
        {300, 400, 0, {0}},
        {0, 10, 0, {0}},
        {14, 54, 44, {0x0FFFFFFF, 0xFFF00000}},
        {41, 42, 32, {0x00000001}},
        {42, 43, 33, {0, 0x80000000}},
    };
    for (const Range& k : ranges) {
        SCOPED_TRACE(testing::Message() << k.from << ".." << k.to);
        // Each row starts from a fresh set; otherwise the bits and the larger num_bits of earlier
        // rows would remain.
        rtps_sn_set_init(&set, &base);
        rtps_sn from = sn(k.from), to = sn(k.to);
        rtps_sn_set_add_range(&set, &from, &to);
        EXPECT_EQ(set.num_bits, k.num_bits);
        // Words that the row does not list must be zero, so a stray bit in any word is caught.
        for (size_t i = 0; i < SNS_NITEMS; i++)
            EXPECT_EQ(set.bitmap[i], i < k.words.size() ? k.words[i] : 0u) << "word " << i;
    }
}

TEST(SequenceNumberSet, WireOrderAndWellFormed)
{
    rtps_sn_set set;
    rtps_sn base = sn(1);
    // Bit 0 sits at the top of a 32-bit word, and the word is written as a little-endian integer,
    // so the set bit ends up in the fourth byte as 0x80. The bitmap therefore has to be serialized
    // word by word and not as a row of bytes.
    rtps_sn_set_init(&set, &base);
    rtps_sn_set_add(&set, &base);
    uint8_t buf[4];
    lumo_cdr_t c;
    mcdr_init_buffer(&c, buf, sizeof(buf));
    ASSERT_TRUE(mcdr_serialize_uint32_t(&c, set.bitmap[0]));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0, 0, 0, 0x80}));

    struct Case {
        rtps_sn base;
        uint32_t num_bits;
        bool ok;
        uint16_t bitmap_bytes;
    };
    // The bitmap size is num_bits rounded up to whole 32-bit words: 32 bits take 4 bytes, 33 take
    // 8. It is capped at 32 bytes even for a count of 0xFFFFFFFF, so a bad count cannot inflate
    // the sizes computed from it. A base of zero is accepted and a negative one is not.
    const Case cases[] = {
        {sn(1), 0, true, 0},
        {sn(1), 1, true, 4},
        {sn(1), 32, true, 4},
        {sn(1), 33, true, 8},
        {sn(0), 256, true, 32},
        {sn(1), 257, false, 32},
        {sn(1), 0xFFFFFFFF, false, 32},
        {sn_hl(-1, 0), 1, false, 4},
        {sn(INT64_MAX), 256, true, 32},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.num_bits);
        // The fields are set directly, because the add functions would not produce a count above
        // 256.
        set.base = k.base;
        set.num_bits = k.num_bits;
        EXPECT_EQ(rtps_sn_set_is_wellformed(&set), k.ok);
        EXPECT_EQ(rtps_sn_set_bitmap_size(&set), k.bitmap_bytes);
        // The fixed parts are 28 bytes for an acknack and 32 for a gap, so a set of 33 bits gives
        // 36 and 40.
        EXPECT_EQ(msg_get_submsg_acknack_raw_size(&set), 28 + k.bitmap_bytes);
        EXPECT_EQ(msg_get_submsg_gap_raw_size(&set), 32 + k.bitmap_bytes);
    }
}

TEST(Submessages, HeartbeatValidityAndPreemptiveAcknack)
{
    struct Case {
        rtps_sn first, last;
        bool invalid;
    };
    // A heartbeat is valid when first_sn is at least 1 and last_sn is not below first_sn - 1. So 1
    // with 0 and 5 with 4 announce an empty range and pass, while 5 with 3 fails. In the last row,
    // subtracting one from first_sn would overflow; the row must simply come out as invalid.
    const Case cases[] = {
        {sn(1), sn(0), false},
        {sn(0), sn(0), true},
        {sn(5), sn(3), true},
        {sn(5), sn(4), false},
        {sn(1), sn(100), false},
        {sn_hl(-1, 0), sn(3), true},
        {sn(1), sn_hl(-1, 7), true},
        {sn(INT64_MAX), sn(INT64_MAX), false},
        {sn_hl(INT32_MIN, 0), sn(0), true},
    };
    for (const Case& k : cases) {
        submessage_heartbeat hb = {};
        hb.first_sn = k.first;
        hb.last_sn = k.last;
        EXPECT_EQ(msg_submsg_heartbeat_is_invalid(&hb), k.invalid)
            << rtps_sn_to_int64(&k.first) << " " << rtps_sn_to_int64(&k.last);
    }
    // The zeroed record has base 0 and no bits, and only this combination counts as preemptive.
    // The two checks that follow break one condition each.
    submessage_acknack an = {};
    EXPECT_TRUE(msg_acknack_is_preemtive(&an));
    an.reader_sn_state.base = sn(1);
    EXPECT_FALSE(msg_acknack_is_preemtive(&an));
    // The base goes back to zero so that num_bits alone decides this check.
    an.reader_sn_state.base = sn(0);
    an.reader_sn_state.num_bits = 1;
    EXPECT_FALSE(msg_acknack_is_preemtive(&an));
}

TEST(Submessages, SizesAndCursor)
{
    EXPECT_EQ(msg_get_header_raw_size(), 20);
    EXPECT_EQ(msg_get_submsg_header_raw_size(), 4);
    EXPECT_EQ(msg_get_submsg_data_raw_size(), 24);
    EXPECT_EQ(msg_get_submsg_time_raw_size(), 12);
    EXPECT_EQ(msg_get_submsg_heartbeat_raw_size(), 32);
    EXPECT_EQ(msg_get_submsg_acknack_max_size(), 60);
    EXPECT_EQ(msg_get_submsg_gap_max_size(), 64);
    EXPECT_EQ(msg_get_submsg_e2e_raw_size(), 12);
    // Offsets are pinned as well as sizes. In the acknack, 24 bytes come before the bitmap and the
    // bitmap can take 32, so the count sits at 56 and ends at the maximum of 60. A change to the
    // struct layout shows up here first.
    EXPECT_EQ(offsetof(submessage_acknack, msg_count), 56u);
    EXPECT_EQ(offsetof(submessage_data, writer_sn), 16u);
    EXPECT_EQ(offsetof(submessage_gap, gap_list), 20u);

    uint8_t msg[40];
    message_processing_info info = {msg, sizeof(msg), 24};
    EXPECT_EQ(msg_get_cur_pos(&info), msg + 24);
    EXPECT_EQ(msg_get_remaining_size(&info), 16);
    // The position is one past the 40 bytes. The remaining size must be 0 and not 40 - 41, which
    // as a length would be negative or huge.
    info.next_pos = 41;
    EXPECT_EQ(msg_get_remaining_size(&info), 0);
}

TEST(Identity, WellKnownIdsAndKeys)
{
    struct Case {
        const rtps_entity_id* id;
        uint8_t bytes[4];
    };
    // The expected bytes are in memory order: three key bytes, most significant first, then the
    // kind. Comparing them raw keeps the ids independent of the host's byte order.
    const Case cases[] = {
        {&ENTITYID_UNKNOWN, {0, 0, 0, 0}},
        {&ENTITYID_BUILD_IN_PARTICIPANT, {0, 0, 1, 0xc1}},
        {&ENTITYID_SEDP_BUILTIN_TOPIC_WRITER, {0, 0, 2, 0xc2}},
        {&ENTITYID_SEDP_BUILTIN_TOPIC_READER, {0, 0, 2, 0xc7}},
        {&ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, {0, 0, 3, 0xc2}},
        {&ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER, {0, 0, 3, 0xc7}},
        {&ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER, {0, 0, 4, 0xc2}},
        {&ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER, {0, 0, 4, 0xc7}},
        {&ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER, {0, 1, 0, 0xc2}},
        {&ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER, {0, 1, 0, 0xc7}},
        {&ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER, {0, 2, 0, 0xc2}},
        {&ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER, {0, 2, 0, 0xc7}},
        {&ENTITYID_DIAG_REQUEST_WRITER, {0, 3, 0, 0xc3}},
        {&ENTITYID_DIAG_REQUEST_READER, {0, 3, 0, 0xc4}},
        {&ENTITYID_DIAG_REPLY_WRITER, {0, 3, 1, 0xc3}},
        {&ENTITYID_DIAG_REPLY_READER, {0, 3, 1, 0xc4}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(memcmp(k.id, k.bytes, 4), 0);
    EXPECT_EQ(VENDOR_ID.id[0], 0x0F);
    EXPECT_EQ(VENDOR_ID.id[1], 0x02);
    EXPECT_EQ(PROTOCOLVERSION.major, 2);
    EXPECT_EQ(PROTOCOLVERSION.minor, 3);

    rtps_entity_id id = {{0x00, 0x00, 0x00}, USER_DEFINED_WRITER_WITHOUT_KEY};
    // The key goes into the three bytes with the most significant first, so 0x1234 becomes 00 12
    // 34. The kind byte set above must survive the call.
    rtps_entity_id_set_key(&id, 0x1234);
    EXPECT_EQ(id.entity_key[0], 0x00);
    EXPECT_EQ(id.entity_key[1], 0x12);
    EXPECT_EQ(id.entity_key[2], 0x34);
    EXPECT_EQ(id.entity_kind, 0x03);
    EXPECT_EQ(rtps_entity_id_get_key(&id), 0x1234u);
    EXPECT_FALSE(rtps_entity_id_equal(&id, &ENTITYID_UNKNOWN));

    rtps_guid g = GUID_UNKNOWN;
    EXPECT_TRUE(rtps_guid_prefix_equal(&g.prefix, &GUIDPREFIX_UNKNOWN));
    // Only the last of the twelve prefix bytes differs, so a compare that stopped short would
    // still report equality.
    g.prefix.id[11] = 1;
    EXPECT_FALSE(rtps_guid_prefix_equal(&g.prefix, &GUIDPREFIX_UNKNOWN));
    EXPECT_FALSE(rtps_guid_equal(&g, &GUID_UNKNOWN));

    char text[128];
    rtps_guid_prefix p = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xAB}};
    snprintf(text, sizeof(text), GUID_PREFIX_FMT " " ENTITY_ID_FMT, GUID_PREFIX_ARGS(&p),
             ENTITY_ID_ARGS(&ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER));
    EXPECT_STREQ(text, "[01 02 03 04] [05 06 07 08] [09 0A 0B AB] 00 01 00: C2");
}

TEST(Time, CompareAndConvert)
{
    struct Cmp {
        duration_t l, r;
        int sign;
    };
    // The seconds compare as signed and the nanoseconds as unsigned, so 0x80000000 is above 1.
    // Infinite is equal to itself and above {0x7FFFFFFF, 0}, because its second field is larger.
    const Cmp cases[] = {
        {RTPS_TIME_INFINITE, RTPS_TIME_INFINITE, 0},
        {{1, 999999999}, {2, 0}, -1},
        {{-1, 0}, {0, 0}, -1},
        {RTPS_TIME_INFINITE, {0x7FFFFFFF, 0}, 1},
        {{0x7FFFFFFF, 0}, RTPS_TIME_INFINITE, -1},
        {{3, 5}, {3, 5}, 0},
        {{3, 0x80000000u}, {3, 1}, 1},
    };
    for (const Cmp& k : cases) {
        int32_t c = duration_compare(&k.l, &k.r);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the compare.
        EXPECT_EQ((c > 0) - (c < 0), k.sign) << k.l.seconds << "/" << k.r.seconds;
        EXPECT_EQ(duration_greater(&k.l, &k.r), k.sign > 0);
    }
    duration_t d = {2, 345678901};
    // Milliseconds are cut off and not rounded: 2 s and 345678901 ns give 2345.
    EXPECT_EQ(duration_to_ms(&d), 2345u);
    EXPECT_EQ(duration_to_ns(&d), 2345678901ull);
    EXPECT_EQ(rtps_time_to_ms(&RTPS_TIME_INVALID), 0u);
    // The nanosecond conversion does not treat infinite specially; it adds the second field,
    // 0xFFFFFFFF, to the scaled seconds like any other value.
    EXPECT_EQ(rtps_time_to_ns(&RTPS_TIME_INFINITE), 0x7FFFFFFFull * 1000000000ull + 0xFFFFFFFFull);
    EXPECT_TRUE(duration_is_infinite(&RTPS_TIME_INFINITE));
    EXPECT_FALSE(rtps_time_is_infinite(&RTPS_TIME_INVALID));
    EXPECT_EQ(SPDP_DEFAULT_REMOTE_LEASE_DURATION.seconds, 100);
}

// The second field comes in as a fraction of 2^32 and leaves as nanoseconds: 0x80000000 is half a
// second, 500000000. 0xFFFFFFFE would round up to 1000000000, so it is held at 999999999 and does
// not carry into the seconds. The infinite and invalid markers pass through unchanged, since
// scaling them would destroy their meaning.
TEST(Time, FractionToNanoseconds)
{
    struct {
        duration_t in, out;
    } const cases[] = {
        {{10, 0}, {10, 0}},
        {{0, 0x80000000u}, {0, 500000000}},
        {{1, 0x00418937u}, {1, 1000000}}, /* 1 ms as 2^-32 s, rounded */
        {{2, 0xFFFFFFFEu}, {2, 999999999}},
        {{-5, 0x40000000u}, {-5, 250000000}},
        {RTPS_TIME_INFINITE, RTPS_TIME_INFINITE},
        {RTPS_TIME_INVALID, RTPS_TIME_INVALID},
        {{0x7FFFFFFF, 0xFFFFFFFEu}, {0x7FFFFFFF, 999999999}},
    };
    for (const auto& k : cases) {
        // The conversion works in place, so it runs on a copy and the row stays intact for the
        // failure message.
        duration_t d = k.in;
        rtps_time_fraction_to_ns(&d);
        EXPECT_EQ(d.seconds, k.out.seconds) << k.in.seconds << "." << k.in.nanosec;
        EXPECT_EQ(d.nanosec, k.out.nanosec) << k.in.seconds << "." << k.in.nanosec;
    }
}

/* Parameter-list encapsulation: only PL_CDR big or little endian. */
/* A received DATA's body is split once: inline QoS (sentinel included) and
 * the payload behind it; a list that does not parse yields nothing. */
TEST(Submessages, DataBodySplit)
{
    const uint8_t le = FLAG_LITTLE_ENDIAN, qos = FLAG_INLINE_QOS;
    /* status info (4 bytes), sentinel, then a 3-byte payload */
    const std::vector<uint8_t> list_le = {0x71, 0x00, 4, 0, 0, 0, 0, 1, 0x01, 0x00, 0, 0, 7, 8, 9};
    // The big-endian twin swaps only the ids and lengths. In both, the list takes 12 bytes: 4 of
    // parameter header, 4 of value and 4 of sentinel, which leaves 3 for the payload.
    const std::vector<uint8_t> list_be = {0x00, 0x71, 0, 4, 0, 0, 0, 1, 0x00, 0x01, 0, 0, 7, 8, 9};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint8_t flags;
        bool bad;
        uint16_t qos_size, payload_size;
    };
    // Without the flag all 15 bytes are payload, even though they look like a list. Read in the
    // wrong order, the length 4 becomes 0x0400, or 1024, which runs past the body and makes the
    // list bad. A sentinel alone is a valid list of 4 bytes with no payload behind it.
    const Case cases[] = {
        {"no inline QoS: all payload", list_le, le, false, 0, 15},
        {"little-endian list", list_le, (uint8_t)(le | qos), false, 12, 3},
        {"big-endian list", list_be, qos, false, 12, 3},
        {"list read in the wrong order", list_le, qos, true, 0, 0},
        {"list without sentinel", {0x71, 0x00, 4, 0, 0, 0, 0, 1}, (uint8_t)(le | qos), true, 0, 0},
        {"length past the end", {0x70, 0x00, 16, 0, 1, 2}, (uint8_t)(le | qos), true, 0, 0},
        {"half a parameter header", {0x01, 0x00}, (uint8_t)(le | qos), true, 0, 0},
        {"empty body with the flag", {}, (uint8_t)(le | qos), true, 0, 0},
        {"sentinel alone", {0x01, 0x00, 0, 0}, (uint8_t)(le | qos), false, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data_body b;
        // The record is filled with a pattern first, so a field that the call forgets to set is
        // noticed, also on the failing paths.
        memset(&b, 0xA5, sizeof(b));
        const uint8_t* d = c.bytes.empty() ? nullptr : c.bytes.data();
        msg_des_data_body(d, (uint16_t)c.bytes.size(), c.flags, &b);
        EXPECT_EQ(b.inline_qos_bad, c.bad);
        EXPECT_EQ(b.inline_qos_size, c.qos_size);
        EXPECT_EQ(b.payload_size, c.payload_size);
        // The results point into the caller's bytes and are not copies, so the buffer has to
        // outlive the record. A pointer is compared only when its size is not zero.
        if (c.qos_size != 0) {
            EXPECT_EQ(b.inline_qos, d);
        }
        if (c.payload_size != 0) {
            EXPECT_EQ(b.payload, d + c.qos_size);
        }
        // After a bad list there is no payload at all: bytes behind a list that cannot be measured
        // have no known start.
        if (c.bad) {
            EXPECT_EQ(b.payload, nullptr);
        }
    }
    msg_des_data_body(list_le.data(), 15, le, nullptr); /* no record: nothing happens */
}

TEST(Encapsulation, ParameterListHeader)
{
    struct Case {
        std::vector<uint8_t> head;
        bool ok, le;
    };
    // Only 00 03 and 00 02 are accepted, and they select little and big endian. The last row has
    // just three bytes, so the header cannot be read in full.
    const Case cases[] = {
        {{0x00, 0x03, 0, 0}, true, true},   {{0x00, 0x02, 0, 0}, true, false},
        {{0x00, 0x01, 0, 0}, false, false}, {{0x00, 0x00, 0, 0}, false, false},
        {{0x00, 0x0b, 0, 0}, false, false}, {{0x00, 0x07, 0, 0}, false, false},
        {{0x01, 0x03, 0, 0}, false, false}, {{0x00, 0x03, 0}, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (int)k.head[0] << " " << (int)k.head[1]);
        std::vector<uint8_t> data(k.head);
        lumo_cdr_t c;
        mcdr_init_buffer_offset_endian(&c, data.data(), data.size(), 0, !k.le);
        EXPECT_EQ(msg_deser_config_opts(&c), k.ok);
        // A refusal also puts the stream into its error state, while an accepted header leaves it
        // just behind the four bytes.
        EXPECT_EQ(mcdr_buffer_has_error(&c), !k.ok);
        if (k.ok) {
            EXPECT_EQ(mcdr_buffer_is_little_endian(&c), k.le);
            EXPECT_EQ(mcdr_buffer_length(&c), 4u);
        }
    }
    EXPECT_FALSE(msg_deser_config_opts(nullptr));
}

/* Sample encapsulation: CDR big or little endian only, padding = low 2 bits. */
TEST(Encapsulation, OpenReceivedSample)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int32_t result;
        size_t body;
        bool le;
    };
    // The padding count is the low two bits of the fourth byte and is taken off the body: 8 bytes
    // less 2 leave 6, and 0xFD counts as 1, so 4 become 3. Padding that uses up the whole body
    // gives a valid empty one, but a header with nothing behind it is refused.
    const Case cases[] = {
        {"header only", {0, 1, 0, 0}, -1, 0, false},
        {"LE padded 2", {0, 1, 0, 2, 1, 2, 3, 4, 5, 6, 0, 0}, 0, 6, true},
        {"BE", {0, 0, 0, 0, 1, 2, 3, 4}, 0, 4, false},
        {"options high bits ignored", {0, 1, 0xFF, 0xFD, 1, 2, 3, 4}, 0, 3, true},
        {"padding beyond body", {0, 1, 0, 3, 1, 2}, -1, 0, false},
        {"padding equals body", {0, 1, 0, 2, 1, 2}, 0, 0, true},
        {"parameter list refused", {0, 3, 0, 0, 1, 2, 3, 4}, -1, 0, false},
        {"XCDR2 LE refused", {0, 7, 0, 0, 1, 2, 3, 4}, -1, 0, false},
        {"XCDR2 BE refused", {0, 6, 0, 0, 1, 2, 3, 4}, -1, 0, false},
        {"DELIMITED refused", {0, 9, 0, 0, 1, 2, 3, 4}, -1, 0, false},
        {"first byte set", {1, 1, 0, 0, 1, 2, 3, 4}, -1, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> data(k.data);
        serialized_payload p = {(uint32_t)data.size(), (uint32_t)data.size(), data.data()};
        lumo_cdr_t c;
        EXPECT_EQ(mcdr_init_from_serialized_payload(&c, &p), k.result);
        if (k.result == 0) {
            EXPECT_FALSE(mcdr_buffer_has_error(&c));
            EXPECT_EQ(mcdr_buffer_size(&c), k.body);
            // The body is read in place, four bytes behind the start of the payload, so the data
            // has to stay alive while the stream is used.
            EXPECT_EQ(mcdr_get_buffer(&c), data.data() + 4);
            EXPECT_EQ(mcdr_buffer_is_little_endian(&c), k.le);
        } else {
            // After a refusal the stream is left unreadable too, so a caller that overlooks the -1
            // still gets no values from it.
            EXPECT_TRUE(mcdr_buffer_has_error(&c));
            uint8_t v;
            EXPECT_FALSE(mcdr_deserialize_uint8_t(&c, &v));
        }
    }
    lumo_cdr_t c;
    serialized_payload p = {8, 8, nullptr};
    EXPECT_EQ(mcdr_init_from_serialized_payload(&c, &p), -1);
    EXPECT_EQ(mcdr_init_from_serialized_payload(&c, nullptr), -1);
    EXPECT_EQ(mcdr_init_from_serialized_payload(nullptr, &p), -1);

    /* A big-endian body reads byte-reversed. */
    uint8_t be[] = {0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
    p = {sizeof(be), sizeof(be), be};
    ASSERT_EQ(mcdr_init_from_serialized_payload(&c, &p), 0);
    uint32_t v = 0;
    ASSERT_TRUE(mcdr_deserialize_uint32_t(&c, &v));
    EXPECT_EQ(v, 0x01020304u);
}

TEST(Encapsulation, WriteSampleHeader)
{
    /* id 7 and "hi": 11 body bytes, one zero padding byte, header 00 01 00 01. */
    uint8_t data[80];
    // The buffer is filled with 0xAA, so the padding byte is zero only if the header function
    // writes it.
    memset(data, 0xAA, sizeof(data));
    serialized_payload p = {0, sizeof(data), data};
    lumo_cdr_t c;
    // The body is written first and starts four bytes in, because the header needs the padding
    // count, which is known only once the body is complete. The 11 bytes are 4 for the number, 4
    // for the string length and 3 for "hi" with its NUL.
    mcdr_init_buffer(&c, data + 4, p.length - 4);
    ASSERT_TRUE(mcdr_serialize_int32_t(&c, 7));
    ASSERT_TRUE(mcdr_serialize_string(&c, "hi"));
    ASSERT_TRUE(mcdr_serialized_payload_header(&c, &p));
    // 4 header bytes, 11 body bytes and 1 of padding make 16, a multiple of four.
    EXPECT_EQ(p.recv_size, 16u);
    EXPECT_EQ(
        std::vector<uint8_t>(data, data + 16),
        (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 7, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0, 0}));

    /* And it opens again as the same body. */
    lumo_cdr_t r;
    ASSERT_EQ(mcdr_init_from_serialized_payload(&r, &p), 0);
    EXPECT_EQ(mcdr_buffer_size(&r), 11u);
    int32_t id;
    char msg[65];
    ASSERT_TRUE(mcdr_deserialize_int32_t(&r, &id));
    ASSERT_TRUE(mcdr_deserialize_string(&r, msg, sizeof(msg)));
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(msg, "hi");

    struct Bad {
        const char* name;
        size_t capacity;   /* of the body stream */
        size_t stream_off; /* where the stream starts in data */
    };
    // The first row has room for exactly the 11 body bytes and none for the padding byte. In the
    // second, the stream starts at offset 8, so the header at the front would not stand directly
    // before the body.
    const Bad bad[] = {
        {"no room for padding", 11, 4},
        {"stream not behind the header", 60, 8},
    };
    for (const Bad& k : bad) {
        SCOPED_TRACE(k.name);
        // The value 1234 marks recv_size, which a refused call must leave alone.
        p = {1234, sizeof(data), data};
        mcdr_init_buffer(&c, data + k.stream_off, k.capacity);
        ASSERT_TRUE(mcdr_serialize_int32_t(&c, 7));
        ASSERT_TRUE(mcdr_serialize_string(&c, "hi"));
        EXPECT_FALSE(mcdr_serialized_payload_header(&c, &p));
        EXPECT_EQ(p.recv_size, 1234u);
    }
    mcdr_init_buffer(&c, data + 4, 8);
    EXPECT_FALSE(mcdr_serialized_payload_header(&c, nullptr));
    p = {0, sizeof(data), nullptr};
    EXPECT_FALSE(mcdr_serialized_payload_header(&c, &p));
}

} // namespace

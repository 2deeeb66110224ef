// test-labels: cross
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/qos/e2e.h"
#include "mcdr/mcdr.h"

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

namespace
{

// Builds RTPS headers and submessages into streams of a chosen size and checks the bytes, the
// length fields, the refusals and the log lines. Stream supplies the buffer, Reader parses fields
// back in wire order, and walk follows the length fields from one submessage to the next. Table
// rows carry a lambda that appends to whatever stream it is given, so one build can be repeated
// with less room. The log capture is shared and is cleared before a call whose lines are compared.
// The callback tests script the payload through WrapPlan and collect the sent messages in Sent.
const rtps_entity_id WRITER_EID = ENTITYID_INIT(0x00, 0x00, 0x01, 0x03);
// Differs from the writer id in both key and kind, so a builder that swaps the two ids is caught.
const rtps_entity_id READER_EID = ENTITYID_INIT(0x00, 0x00, 0x02, 0x04);

rtps_sn sn_of(int64_t v)
{
    rtps_sn sn;
    rtps_sn_set_value(&sn, v);
    return sn;
}

/* A stream over a heap buffer of exactly `size` bytes, so that AddressSanitizer
 * catches any write past the end. */
struct Stream {
    // Size 0 still allocates one byte, which gives the stream a real address, while the stream
    // itself is told that it has no room.
    explicit Stream(size_t size) : buf(size ? size : 1)
    {
        mcdr_init_buffer(&cdr, buf.data(), size);
    }
    // Copies just the part written so far. Bytes beyond the stream length have to be looked at
    // through buf.
    Bytes written() const
    {
        return Bytes(buf.begin(), buf.begin() + mcdr_buffer_length(&cdr));
    }
    // cdr points into this storage. Code that replaces the contents as a whole should set up cdr
    // again with mcdr_init_buffer, as the padding test does.
    Bytes buf;
    lumo_cdr_t cdr;
};

/* Reads back one submessage with the stream deserializers. */
struct Reader {
    // Starts at an offset from the beginning of the message. The bytes are not copied, so the
    // vector must outlive the reader. The cast is there because the init call takes a mutable
    // pointer, though this type only reads.
    Reader(const Bytes& b, size_t off)
    {
        mcdr_init_buffer_offset(&cdr, const_cast<uint8_t*>(b.data()), b.size(), off);
    }
    // Each read moves the position on, so calls must follow the field order on the wire. The check
    // is non-fatal because the function returns a value; a failed read is reported and the test
    // continues.
    uint8_t u8()
    {
        uint8_t v = 0;
        EXPECT_TRUE(mcdr_deserialize_uint8_t(&cdr, &v));
        return v;
    }
    uint16_t u16()
    {
        uint16_t v = 0;
        EXPECT_TRUE(mcdr_deserialize_uint16_t(&cdr, &v));
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        EXPECT_TRUE(mcdr_deserialize_uint32_t(&cdr, &v));
        return v;
    }
    rtps_entity_id eid()
    {
        rtps_entity_id e{};
        EXPECT_TRUE(mcdr_deserialize_array_uint8_t(&cdr, e.entity_key, 3));
        e.entity_kind = u8();
        return e;
    }
    // The signed high word comes first on the wire, then the unsigned low word.
    rtps_sn sn()
    {
        rtps_sn s{};
        EXPECT_TRUE(mcdr_deserialize_int32_t(&cdr, &s.high));
        s.low = u32();
        return s;
    }
    // Consumes the 4-byte header and leaves the position at the first field of the body. The flags
    // are returned as they are; the reader does not change its byte order by them.
    submessage_header header()
    {
        submessage_header h{};
        h.submessage_id = u8();
        h.flags = u8();
        h.octets_to_next_header = u16();
        return h;
    }
    lumo_cdr_t cdr;
};

// Takes references so that the temporaries returned by Reader::eid can be passed to a C function
// that wants pointers.
bool eid_eq(const rtps_entity_id& a, const rtps_entity_id& b)
{
    return rtps_entity_id_equal(&a, &b);
}

/* Offsets of the submessages of a message, following octets_to_next_header
 * from behind the 20-byte header; the chain must end exactly at the end. */
std::vector<size_t> walk(const Bytes& msg)
{
    std::vector<size_t> offs;
    size_t off = 20;
    // Needs room for a whole 4-byte header before reading its length. Each turn advances by at
    // least 4, so a length of 0 cannot stall the loop.
    while (off + 4 <= msg.size()) {
        offs.push_back(off);
        EXPECT_EQ(off % 4, 0u) << "submessage at unaligned offset";
        // The length is little-endian and leaves out the header itself: bytes 0x1C 0x00 mean 28,
        // so the next submessage starts 32 bytes on.
        off += 4 + (msg[off + 2] | (msg[off + 3] << 8));
    }
    EXPECT_EQ(off, msg.size()) << "length chain does not end at the message end";
    return offs;
}

TEST(MessageFactoryTest, GoldenHeaderAndData)
{
    Stream s(256);
    rtps_guid_prefix prefix;
    for (int i = 0; i < 12; i++)
        prefix.id[i] = (uint8_t)(i + 1);
    ASSERT_TRUE(rtps_msg_add_header(&s.cdr, &prefix));
    // The first four bytes are the ASCII letters RTPS, followed by the two-byte version, the
    // two-byte vendor id and the twelve bytes of the prefix, 20 in all.
    EXPECT_EQ(s.written(), (Bytes{0x52, 0x54, 0x50, 0x53, 0x02, 0x03, 0x0F, 0x02, 1,  2,
                                  3,    4,    5,    6,    7,    8,    9,    10,   11, 12}));

    Stream d(256);
    uint8_t payload[12];
    for (int i = 0; i < 12; i++)
        payload[i] = (uint8_t)(0xA0 + i);
    rtps_sn sn = {0, 7};
    ASSERT_TRUE(
        rtps_msg_add_submsg_data_raw(&d.cdr, &sn, payload, 12, false, &WRITER_EID, nullptr));
    // Flags 0x05 combine the endianness bit 0x01 with the data bit 0x04. The length 0x20 is 32: 20
    // bytes of fixed fields plus 12 of payload. The null reader id goes out as four zero bytes,
    // and the sequence number is the high word 0 followed by the low word 7.
    Bytes want = {0x15, 0x05, 0x20, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    want.insert(want.end(), payload, payload + 12);
    EXPECT_EQ(d.written(), want);

    // A null payload is valid when its length is 0. The data bit then stays clear, and just the 24
    // bytes of header and fixed fields are written, with a length of 20.
    Stream e(64);
    ASSERT_TRUE(
        rtps_msg_add_submsg_data_raw(&e.cdr, &sn, nullptr, 0, false, &WRITER_EID, &READER_EID));
    Bytes got = e.written();
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(got[1], 0x01);
    EXPECT_EQ(got[2] | (got[3] << 8), 20);
}

TEST(MessageFactoryTest, FixedSubmessageSizesAndFlags)
{
    rtps_sn first = sn_of(1), last = sn_of(9);
    // Sets num_bits directly instead of adding numbers, so that the set has exactly the wanted
    // width. 33 bits need two bitmap words, 256 need eight.
    auto set_of = [](uint32_t bits) {
        rtps_sn_set set;
        rtps_sn base = sn_of(3);
        rtps_sn_set_init(&set, &base);
        set.num_bits = bits;
        for (auto& w : set.bitmap)
            w = 0xFFFFFFFFu; /* words beyond num_bits must not go out */
        return set;
    };
    rtps_sn_set s0 = set_of(0), s33 = set_of(33), s256 = set_of(256);
    rtps_time ts = {5, 6};
    // The sizes are sums of fields. An ACKNACK has 4 header, 8 ids, 8 base, 4 bit count and 4
    // count bytes, so 28, plus 4 per bitmap word: 36 for 33 bits and 60 for 256. A GAP carries an
    // 8-byte start in place of the 4-byte count, hence 32 and 64.
    struct Case {
        const char* name;
        std::function<bool(lumo_cdr_t*)> build;
        uint8_t id, flags;
        size_t size;
    } cases[] = {
        {"heartbeat",
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_heartbeat(c, &READER_EID, &WRITER_EID, &first, &last, 3,
                                                  false);
         },
         HEARTBEAT, 0x01, 32},
        {"heartbeat liveliness",
         [&](lumo_cdr_t* c) {
             // The last argument sets flag 0x04, which turns 0x01 into 0x05; the size does not
             // change.
             return rtps_msg_add_submsg_heartbeat(c, &READER_EID, &WRITER_EID, &first, &last, 3,
                                                  true);
         },
         HEARTBEAT, 0x05, 32},
        {"acknack 0 bits",
         [&](lumo_cdr_t* c) {
             // The builder takes the writer id before the reader id, although the reader id comes
             // first on the wire. The heartbeat builder takes them in wire order.
             return rtps_msg_add_submsg_acknack(c, &WRITER_EID, &READER_EID, &s0, 1, false);
         },
         ACKNACK, 0x01, 28},
        {"acknack 33 bits final",
         [&](lumo_cdr_t* c) {
             // The final argument adds flag 0x02, which gives 0x03.
             return rtps_msg_add_submsg_acknack(c, &WRITER_EID, &READER_EID, &s33, 1, true);
         },
         ACKNACK, 0x03, 36},
        {"acknack 256 bits",
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_acknack(c, &WRITER_EID, &READER_EID, &s256, 1, false);
         },
         ACKNACK, 0x01, 60},
        {"gap 0 bits",
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_gap(c, &WRITER_EID, &READER_EID, &first, &s0);
         },
         GAP, 0x01, 32},
        {"gap 256 bits",
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_gap(c, &WRITER_EID, &READER_EID, &first, &s256);
         },
         GAP, 0x01, 64},
        {"info_ts", [&](lumo_cdr_t* c) { return rtps_msg_add_submsg_timestamp(c, &ts); }, INFO_TS,
         0x01, 12},
        {"info_e2e", [&](lumo_cdr_t* c) { return rtps_msg_add_submsg_e2e_raw(c, 12, 0); }, INFO_E2E,
         0x01, 12},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stream s(128);
        ASSERT_TRUE(tc.build(&s.cdr));
        Bytes got = s.written();
        ASSERT_EQ(got.size(), tc.size);
        EXPECT_EQ(got[0], tc.id);
        EXPECT_EQ(got[1], tc.flags);
        EXPECT_EQ((size_t)(got[2] | (got[3] << 8)), tc.size - 4);

        /* Every byte count short of the full size fails and stays in bounds. */
        for (size_t room = 0; room < tc.size; room++) {
            // A new stream for each attempt, so that an error left by the previous one cannot be
            // the cause of this failure.
            Stream t(room);
            EXPECT_FALSE(tc.build(&t.cdr)) << "room " << room;
        }
    }
}

/* A stream that ends inside a field: the field's line, then the line of the
 * submessage part that holds it (the header's own line is a warning). */
TEST(MessageFactoryTest, ShortStreamNamesFieldAndPart)
{
    rtps_sn first = sn_of(1), last = sn_of(9);
    rtps_sn_set set;
    rtps_sn_set_init(&set, &first);
    // Two bitmap words put the ACKNACK fields at these offsets: base 12, bit count 20, bitmap 24
    // to 31, count 32. A room of 28 therefore ends between the two words and must be reported as a
    // bitmap failure.
    set.num_bits = 33;
    const rtps_guid_prefix prefix = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    const uint8_t payload[4] = {1, 2, 3, 4};
    auto hb = [&](lumo_cdr_t* c) {
        return rtps_msg_add_submsg_heartbeat(c, &READER_EID, &WRITER_EID, &first, &last, 3, false);
    };
    auto an = [&](lumo_cdr_t* c) {
        return rtps_msg_add_submsg_acknack(c, &WRITER_EID, &READER_EID, &set, 1, false);
    };
    auto gap = [&](lumo_cdr_t* c) {
        return rtps_msg_add_submsg_gap(c, &WRITER_EID, &READER_EID, &first, &set);
    };
    auto data = [&](lumo_cdr_t* c) {
        return rtps_msg_add_submsg_data_raw(c, &first, payload, 4, false, &WRITER_EID, &READER_EID);
    };
    auto header = [&](lumo_cdr_t* c) { return rtps_msg_add_header(c, &prefix); };
    auto e2e = [&](lumo_cdr_t* c) { return rtps_msg_add_submsg_e2e_raw(c, 12, 0); };
    const std::string F = "Fail to serialize ";
    // room is the exact stream size and so selects the field that no longer fits. For the
    // heartbeat the fields begin at 0, 1, 2 (header), 4 (reader key), 7 (reader kind), 8, 12, 20
    // and 28, and the rows cut at those places.
    struct Case {
        const char* name;
        std::function<bool(lumo_cdr_t*)> build;
        size_t room;
        Lines lines;
    } cases[] = {
        {"header name",
         header,
         0,
         {F + "(protocol_name) in RTPS header.", "Message serialize RTPS header fail."}},
        {"header version",
         header,
         4,
         {F + "(protocol_version) in RTPS header.", "Message serialize RTPS header fail."}},
        {"header vendor",
         header,
         6,
         {F + "(vendor_id) in RTPS header.", "Message serialize RTPS header fail."}},
        {"header prefix",
         header,
         8,
         {F + "(guid_prefix) in RTPS header.", "Message serialize RTPS header fail."}},
        {"hb id", hb, 0, {F + "(submsg_id) in submsg header.", F + "HEARTBEAT (submsg_header)."}},
        {"hb flags", hb, 1, {F + "(flags) in submsg header.", F + "HEARTBEAT (submsg_header)."}},
        {"hb length",
         hb,
         2,
         {F + "(octets_to_next_header) in submsg header.", F + "HEARTBEAT (submsg_header)."}},
        {"hb reader key", hb, 4, {F + "eid->entity_key.", F + "HEARTBEAT (reader_id)."}},
        {"hb reader kind", hb, 7, {F + "eid->entity_kind.", F + "HEARTBEAT (reader_id)."}},
        {"hb writer", hb, 8, {F + "eid->entity_key.", F + "HEARTBEAT (writer_id)."}},
        {"hb first high", hb, 12, {F + "sn->high.", F + "HEARTBEAT (first_sn)."}},
        {"hb first low", hb, 16, {F + "sn->low.", F + "HEARTBEAT (first_sn)."}},
        {"hb last", hb, 20, {F + "sn->high.", F + "HEARTBEAT (last_sn)."}},
        {"hb count", hb, 28, {F + "HEARTBEAT (count)."}},
        {"acknack header",
         an,
         0,
         {F + "(submsg_id) in submsg header.", F + "ACKNACK (submsg_header)."}},
        {"acknack reader", an, 4, {F + "eid->entity_key.", F + "ACKNACK (reader_id)."}},
        {"acknack writer", an, 8, {F + "eid->entity_key.", F + "ACKNACK (writer_id)."}},
        {"acknack base", an, 12, {F + "sn->high.", F + "sn_set->base.", F + "ACKNACK (gap_list)."}},
        {"acknack bits", an, 20, {F + "sn_set->num_bits.", F + "ACKNACK (gap_list)."}},
        {"acknack bitmap", an, 28, {F + "sn_set->bitmap.", F + "ACKNACK (gap_list)."}},
        {"acknack count", an, 32, {F + "ACKNACK (count)."}},
        {"gap header", gap, 0, {F + "(submsg_id) in submsg header.", F + "GAP (submsg_header)."}},
        {"gap reader", gap, 4, {F + "eid->entity_key.", F + "GAP (reader_id)."}},
        {"gap writer", gap, 8, {F + "eid->entity_key.", F + "GAP (writer_id)."}},
        {"gap start", gap, 12, {F + "sn->high.", F + "GAP (gap_start)."}},
        {"gap list", gap, 20, {F + "sn->high.", F + "sn_set->base.", F + "GAP (gap_list)."}},
        {"data header",
         data,
         0,
         {F + "(submsg_id) in submsg header.", F + "DATA (submsg_header)."}},
        {"data extra flags", data, 4, {F + "DATA (extra_flags)."}},
        {"data inline qos offset", data, 6, {F + "DATA (octets_to_inlineqos)."}},
        {"data reader", data, 8, {F + "eid->entity_key.", F + "DATA (reader_id)."}},
        {"data writer", data, 12, {F + "eid->entity_key.", F + "DATA (writer_id)."}},
        {"data sn", data, 16, {F + "sn->high.", F + "DATA (sequence_number)."}},
        {"data payload", data, 24, {F + "DATA (data)."}},
        {"e2e header",
         e2e,
         0,
         {F + "(submsg_id) in submsg header.", F + "INFO_E2E (submsg_header)."}},
        {"e2e length", e2e, 4, {F + "INFO_E2E (length)."}},
        {"e2e crc", e2e, 8, {F + "INFO_E2E (CRC)."}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stream s(tc.room);
        // The whole captured list is compared, so lines from the previous case have to be dropped
        // before the build, not after it.
        logcap::clear();
        EXPECT_FALSE(tc.build(&s.cdr));
        // Content, number and order must agree: the innermost field reports first, then the part
        // that contains it.
        EXPECT_EQ(logcap::texts(), tc.lines);
        for (const logcap::entry& e : logcap::entries()) {
            // The level follows from the text alone, since the RTPS header summary is the one line
            // expected as a warning. It carries no checked error code.
            const bool warning = e.text == "Message serialize RTPS header fail.";
            EXPECT_EQ(e.level, warning ? LUMO_LOG_LEVEL_WARN : LUMO_LOG_LEVEL_ERROR) << e.text;
            if (!warning) {
                EXPECT_EQ(e.code, 0x4000034u) << e.text; /* ERR_MCDR */
            }
        }
    }
}

TEST(MessageFactoryTest, WholeMessageParsesBack)
{
    Stream s(512);
    rtps_guid_prefix prefix = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0xBB}};
    rtps_time ts = {0x11223344, 0x55667788};
    uint8_t sample[8] = {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4};
    serialized_payload payload = {sizeof(sample), sizeof(sample), sample};
    // Both words are non-zero and the low word has its top bit set, so swapped words or a sign
    // extension of the low word would change the value read back.
    rtps_sn sn = {1, 0x80000001u};
    rtps_sn first = sn_of(4), last = sn_of(300);
    rtps_sn_set ack;
    rtps_sn base = sn_of(10);
    rtps_sn_set_init(&ack, &base);
    rtps_sn item = sn_of(10), item2 = sn_of(43);
    rtps_sn_set_add(&ack, &item);  /* bit 0 */
    rtps_sn_set_add(&ack, &item2); /* bit 33: two words */
    rtps_sn gap_start = sn_of(2);

    // The message header must be first, because walk expects the first submessage at offset 20.
    ASSERT_TRUE(rtps_msg_add_header(&s.cdr, &prefix));
    ASSERT_TRUE(rtps_msg_add_submsg_timestamp(&s.cdr, &ts));
    ASSERT_TRUE(rtps_msg_add_submsg_e2e(&s.cdr, &payload, &READER_EID, &WRITER_EID, &sn));
    ASSERT_TRUE(rtps_msg_add_submsg_data_raw(&s.cdr, &sn, sample, sizeof(sample), false,
                                             &WRITER_EID, &READER_EID));
    ASSERT_TRUE(
        rtps_msg_add_submsg_heartbeat(&s.cdr, &READER_EID, &WRITER_EID, &first, &last, 77, true));
    ASSERT_TRUE(rtps_msg_add_submsg_acknack(&s.cdr, &WRITER_EID, &READER_EID, &ack, 5, true));
    ASSERT_TRUE(rtps_msg_add_submsg_gap(&s.cdr, &WRITER_EID, &READER_EID, &gap_start, &ack));

    Bytes msg = s.written();
    // The submessages take 12, 12, 32, 32, 36 and 40 bytes, which puts them at offsets 20, 32, 44,
    // 76, 108 and 144 and ends the message at 184.
    std::vector<size_t> offs = walk(msg);
    // Fatal on purpose: the code below indexes offs up to 5.
    ASSERT_EQ(offs.size(), 6u);

    Reader ts_r(msg, offs[0]);
    EXPECT_EQ(ts_r.header().submessage_id, INFO_TS);
    // The seconds are signed while the reader returns an unsigned word, hence the cast. The
    // fraction field is compared as it was put in.
    EXPECT_EQ((int32_t)ts_r.u32(), ts.seconds);
    EXPECT_EQ(ts_r.u32(), ts.nanosec);

    Reader e2e(msg, offs[1]);
    EXPECT_EQ(e2e.header().submessage_id, INFO_E2E);
    EXPECT_EQ(e2e.u32(), sizeof(sample));
    // The CRC depends on the payload, both entity ids and the sequence number, so the expected
    // value must be computed from the same five inputs that were given to the builder.
    EXPECT_EQ(e2e.u32(),
              e2e_calculate_crc32P4(sample, sizeof(sample), &READER_EID, &WRITER_EID, &sn));

    Reader data(msg, offs[2]);
    submessage_header h = data.header();
    EXPECT_EQ(h.submessage_id, DATA);
    EXPECT_EQ(h.flags, 0x05);
    EXPECT_EQ(h.octets_to_next_header, 20 + sizeof(sample));
    EXPECT_EQ(data.u16(), EXTRA_FLAGS_NORMAL);
    // Counts the bytes between this field and the end of the fixed part: 4 for the reader id, 4
    // for the writer id and 8 for the sequence number.
    EXPECT_EQ(data.u16(), 16);
    EXPECT_TRUE(eid_eq(data.eid(), READER_EID));
    EXPECT_TRUE(eid_eq(data.eid(), WRITER_EID));
    rtps_sn got_sn = data.sn();
    EXPECT_TRUE(rtps_sn_equal(&got_sn, &sn));
    // The payload begins after 4 header bytes and 20 bytes of fixed fields.
    EXPECT_EQ(0, memcmp(&msg[offs[2] + 24], sample, sizeof(sample)));

    Reader hb(msg, offs[3]);
    EXPECT_EQ(hb.header().flags, 0x05);
    EXPECT_TRUE(eid_eq(hb.eid(), READER_EID));
    EXPECT_TRUE(eid_eq(hb.eid(), WRITER_EID));
    // Declarators in one declaration are initialized from left to right, so f reads the first
    // number and l the last one. Swapping them would exchange the two fields.
    rtps_sn f = hb.sn(), l = hb.sn();
    EXPECT_TRUE(rtps_sn_equal(&f, &first));
    EXPECT_TRUE(rtps_sn_equal(&l, &last));
    EXPECT_EQ(hb.u32(), 77u);

    Reader an(msg, offs[4]);
    h = an.header();
    EXPECT_EQ(h.submessage_id, ACKNACK);
    EXPECT_EQ(h.flags, 0x03);
    EXPECT_TRUE(eid_eq(an.eid(), READER_EID)); /* reader id first on the wire */
    EXPECT_TRUE(eid_eq(an.eid(), WRITER_EID));
    rtps_sn b = an.sn();
    EXPECT_TRUE(rtps_sn_equal(&b, &base));
    // The highest number added is 43 with base 10, which is bit 33, so the set spans 34 bits.
    EXPECT_EQ(an.u32(), 34u);
    EXPECT_EQ(an.u32(), 0x80000000u);
    // Bit 33 is bit 1 of the second word. Counted from the top that is 0x80000000 >> 1 =
    // 0x40000000.
    EXPECT_EQ(an.u32(), 0x40000000u);
    EXPECT_EQ(an.u32(), 5u);
    /* The first bit of the set is the top bit of the first word, little-endian. */
    EXPECT_EQ((Bytes(msg.begin() + offs[4] + 24, msg.begin() + offs[4] + 28)),
              (Bytes{0x00, 0x00, 0x00, 0x80}));

    Reader gap(msg, offs[5]);
    h = gap.header();
    EXPECT_EQ(h.submessage_id, GAP);
    // The fixed part is 8 bytes of ids, 8 of gap start, 8 of base and 4 of bit count, so 28. The
    // two bitmap words add 8.
    EXPECT_EQ(h.octets_to_next_header, 28 + 8);
    EXPECT_TRUE(eid_eq(gap.eid(), READER_EID));
    EXPECT_TRUE(eid_eq(gap.eid(), WRITER_EID));
    rtps_sn gs = gap.sn(), gb = gap.sn();
    EXPECT_TRUE(rtps_sn_equal(&gs, &gap_start));
    EXPECT_TRUE(rtps_sn_equal(&gb, &base));
    EXPECT_EQ(gap.u32(), 34u);
}

TEST(MessageFactoryTest, RefusedInputs)
{
    rtps_sn sn = sn_of(1);
    rtps_sn_set big;
    rtps_sn_set_init(&big, &sn);
    // Set by hand to one bit more than the set can hold. Both builders have to refuse it rather
    // than read past the bitmap.
    big.num_bits = SNS_NUM_BITS + 1;
    rtps_time ts = {1, 2};
    // lines is the complete log output expected from the refusal; an empty list means that the
    // call fails silently.
    struct Case {
        const char* name;
        size_t prefill; /* raw bytes appended first */
        std::function<bool(lumo_cdr_t*)> build;
        Lines lines;
    } cases[] = {
        {"acknack over 256 bits",
         0,
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_acknack(c, &WRITER_EID, &READER_EID, &big, 1, false);
         },
         {"Fail to serialize sn_set->num_bits.", "Fail to serialize ACKNACK (gap_list)."}},
        {"gap over 256 bits",
         0,
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_gap(c, &WRITER_EID, &READER_EID, &sn, &big);
         },
         {"Fail to serialize sn_set->num_bits.", "Fail to serialize GAP (gap_list)."}},
        {"acknack without set",
         0,
         [&](lumo_cdr_t* c) {
             // A missing set is reported as a failure of its base, the first field that would have
             // been read from it.
             return rtps_msg_add_submsg_acknack(c, &WRITER_EID, &READER_EID, nullptr, 1, false);
         },
         {"Fail to serialize sn_set->base.", "Fail to serialize ACKNACK (gap_list)."}},
        {"header without prefix",
         0,
         [&](lumo_cdr_t* c) { return rtps_msg_add_header(c, nullptr); },
         {"Message serialize RTPS header fail."}},
        {"heartbeat unaligned",
         3,
         [&](lumo_cdr_t* c) {
             // Three bytes are already in the stream, so the submessage would begin at offset 3.
             // The builder refuses this up front and leaves the stream as it was.
             return rtps_msg_add_submsg_heartbeat(c, &READER_EID, &WRITER_EID, &sn, &sn, 1, false);
         },
         {"Submessage 0x07 at unaligned offset 3.",
          "Fail to serialize HEARTBEAT (submsg_header)."}},
        {"data without bytes",
         0,
         [&](lumo_cdr_t* c) {
             // A null pointer with a non-zero length is refused, unlike the null pointer with
             // length 0 in the golden test.
             return rtps_msg_add_submsg_data_raw(c, &sn, nullptr, 4, false, &WRITER_EID,
                                                 &READER_EID);
         },
         {"Fail to serialize DATA (data)."}},
        {"data over 16 bits",
         0,
         [&](lumo_cdr_t* c) {
             static uint8_t b[0x10000];
             // 20 + 65515 = 65535 would fit 16 bits by itself, but padding the payload to 65516
             // makes it 65536. The stream has just 512 bytes, so the expected line also shows that
             // the length is checked before the room.
             return rtps_msg_add_submsg_data_raw(c, &sn, b, 0xFFFF - 20, false, &WRITER_EID,
                                                 &READER_EID);
         },
         {"DATA of 65515 payload bytes does not fit a submessage."}},
        {"data header over 16 bits",
         0,
         [&](lumo_cdr_t* c) {
             // Calls the header serializer directly. 65516 is already a multiple of four, and 20 +
             // 65516 = 65536 is one more than the length field can hold.
             return cdr_serialize_data_submessage_header(c, 0xFFFF - 19, &WRITER_EID, &READER_EID,
                                                         &sn);
         },
         {"DATA of 65516 payload bytes does not fit a submessage."}},
        {"info_ts 11 bytes room",
         501,
         [&](lumo_cdr_t* c) { return rtps_msg_add_submsg_timestamp(c, &ts); },
         {}},
        {"wrap without callback",
         0,
         [&](lumo_cdr_t* c) {
             // Without a callback there is no source for the payload, and this is reported like a
             // payload that could not be written.
             return rtps_msg_add_submsg_data_wrap(c, 0, &sn, &WRITER_EID, &READER_EID, nullptr,
                                                  nullptr);
         },
         {"Fail to serialize DATA (data)."}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // With 512 bytes, the prefill of 501 in the INFO_TS row leaves 11, one fewer than the 12
        // that submessage needs.
        Stream s(512);
        if (tc.prefill) {
            Bytes fill(tc.prefill, 0xEE);
            ASSERT_TRUE(mcdr_buffer_append_data(&s.cdr, fill.data(), fill.size()));
        }
        // Keeps the whole buffer, not just the written part, so that a byte stored beyond the
        // stream length is noticed as well.
        Bytes before = s.buf;
        logcap::clear();
        EXPECT_FALSE(tc.build(&s.cdr));
        EXPECT_EQ(logcap::texts(), tc.lines);
        // The untouched-stream rule is checked for rows with a prefill only. Other builds can fail
        // at a later field, after earlier ones have been written.
        if (tc.prefill) {
            EXPECT_EQ(mcdr_buffer_length(&s.cdr), tc.prefill) << "nothing written";
            EXPECT_EQ(s.buf, before);
        }
    }
}

TEST(MessageFactoryTest, DataPayloadLengthLimit)
{
    /* 20 + 65512 = 65532 fits the 16-bit length; 65513 would need padding past it. */
    static uint8_t bytes[0x10000];
    rtps_sn sn = sn_of(2);
    // Exactly the header, the fixed fields and the largest payload, so the accepted case also
    // fills its stream to the last byte.
    Stream s(24 + 65512);
    EXPECT_TRUE(
        rtps_msg_add_submsg_data_raw(&s.cdr, &sn, bytes, 65512, false, &WRITER_EID, &READER_EID));
    EXPECT_EQ(s.buf[2] | (s.buf[3] << 8), 65532);
    // Sized for 65513 bytes padded to 65516, so the refusal is due to the 16-bit length and not to
    // a lack of room.
    Stream t(24 + 65516);
    EXPECT_FALSE(
        rtps_msg_add_submsg_data_raw(&t.cdr, &sn, bytes, 65513, false, &WRITER_EID, &READER_EID));
    EXPECT_EQ(mcdr_buffer_length(&t.cdr), 0u);
}

TEST(MessageFactoryTest, OddPayloadIsPaddedInsideTheSubmessage)
{
    Stream s(128);
    rtps_sn sn = sn_of(3);
    rtps_sn first = sn_of(1);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    s.buf.assign(s.buf.size(), 0xEE); /* stale bytes must not leak as padding */
    // Starts the stream again over the buffer that was just filled with 0xEE.
    mcdr_init_buffer(&s.cdr, s.buf.data(), s.buf.size());
    ASSERT_TRUE(
        rtps_msg_add_submsg_data_raw(&s.cdr, &sn, five, 5, false, &WRITER_EID, &READER_EID));
    ASSERT_TRUE(
        rtps_msg_add_submsg_heartbeat(&s.cdr, &READER_EID, &WRITER_EID, &first, &sn, 1, false));
    Bytes got = s.written();
    // 24 bytes of header and fixed fields, 5 payload bytes padded to 8, then the 32 bytes of the
    // heartbeat.
    ASSERT_EQ(got.size(), 24u + 8 + 32);
    // The length includes the padding, 20 + 8 = 28, so a receiver following it lands on the
    // heartbeat at offset 32, which is 4-byte aligned as required.
    EXPECT_EQ(got[2] | (got[3] << 8), 28);
    EXPECT_EQ((Bytes(got.begin() + 29, got.begin() + 32)), (Bytes{0, 0, 0}));
    EXPECT_EQ(got[32], HEARTBEAT);
}

// A script for wrap_fn with one entry in both vectors per expected call. pass counts the calls and
// is not reset, so a plan serves one run, and a call beyond its entries would index out of range.
struct WrapPlan {
    std::vector<size_t> sizes; /* bytes appended per pass */
    std::vector<bool> done;    /* result per pass */
    size_t pass = 0;
};

// Appends the scripted number of bytes, each with the value 0x40 plus the pass number, so the
// payload tells which pass wrote it. Write failures are not reported here; the caller has to
// notice them from the stream. The result says whether this was the last pass.
bool wrap_fn(lumo_cdr_t* cdr, void* arg)
{
    auto* p = static_cast<WrapPlan*>(arg);
    size_t i = p->pass++;
    for (size_t k = 0; k < p->sizes[i]; k++)
        mcdr_serialize_uint8_t(cdr, (uint8_t)(0x40 + i));
    return p->done[i];
}

TEST(MessageFactoryTest, DataWrap)
{
    rtps_sn sn = sn_of(9);
    // octets is the expected length field: 20 + 8 = 28 for 8 bytes and also for 5, which are
    // padded to 8. A room of 30 leaves 6 bytes after the first 24, so an 8-byte payload is cut.
    // The row over the limit has room to spare, so the length alone makes it fail.
    struct Case {
        const char* name;
        size_t room;
        size_t payload;
        bool cb_result;
        bool ok;
        uint16_t octets;
    } cases[] = {
        {"fits", 64, 8, true, true, 28},
        {"callback result is not used", 64, 8, false, true, 28},
        {"odd payload padded", 64, 5, true, true, 28},
        {"payload cut by the stream end", 30, 8, true, false, 0},
        {"16-bit limit", 24 + 65512, 65512, true, true, 65532},
        {"over the 16-bit limit", 24 + 65600, 65513, true, false, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stream s(tc.room);
        // The inner braces make one-element lists: a payload of 8 means one pass of eight bytes,
        // not a vector with eight entries.
        WrapPlan plan{{tc.payload}, {tc.cb_result}};
        EXPECT_EQ(rtps_msg_add_submsg_data_wrap(&s.cdr, EXTRA_FLAGS_RECORDER_DATA, &sn, &WRITER_EID,
                                                &READER_EID, wrap_fn, &plan),
                  tc.ok);
        if (!tc.ok) continue;
        Bytes got = s.written();
        Reader r(got, 0);
        submessage_header h = r.header();
        EXPECT_EQ(h.flags, 0x05);
        // The builder is not told the payload size, so the right length can be known only after
        // the callback has run.
        EXPECT_EQ(h.octets_to_next_header, tc.octets);
        EXPECT_EQ(got.size(), 4u + tc.octets);
        // Comes from the caller's argument, whereas the raw DATA builder wrote EXTRA_FLAGS_NORMAL
        // in the whole-message test.
        EXPECT_EQ(r.u16(), EXTRA_FLAGS_RECORDER_DATA);
        EXPECT_EQ(r.u16(), 16);
        EXPECT_TRUE(eid_eq(r.eid(), READER_EID));
        EXPECT_TRUE(eid_eq(r.eid(), WRITER_EID));
        rtps_sn got_sn = r.sn();
        EXPECT_TRUE(rtps_sn_equal(&got_sn, &sn));
    }
}

struct Sent {
    std::vector<Bytes> msgs;
    int32_t result = 0;
};

// Copies the message, because the stream is used again for the next one and a kept pointer would
// show later contents. The scripted result is returned for each message, which lets a case
// simulate a send that fails.
int32_t record_send(void* ctx, const uint8_t* buf, uint32_t length)
{
    auto* s = static_cast<Sent*>(ctx);
    s->msgs.emplace_back(buf, buf + length);
    return s->result;
}

TEST(MessageFactoryTest, SendRunOfDataMessages)
{
    rtps_guid_prefix prefix = {{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}};
    rtps_time ts = {1, 0};
    // sn starts at 4 and advances by one per message sent, so three messages end at 7. An empty
    // pass is accepted as the last one but is an error while more passes are promised, as the run
    // would otherwise make no progress. In the 96-byte row the first message takes 32 + 24 + 8 =
    // 64 bytes, and 200 more payload bytes cannot follow in the second.
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        std::vector<bool> done;
        size_t room;
        int32_t send_result;
        bool ok;
        size_t sent;
        int64_t sn_end;
    } cases[] = {
        {"three passes", {8, 12, 3}, {false, false, true}, 256, 0, true, 3, 7},
        {"send failures do not stop it", {4, 4}, {false, true}, 256, -47, true, 2, 6},
        {"empty last pass", {4, 0}, {false, true}, 256, 0, true, 2, 6},
        {"pass appends nothing", {0}, {false}, 256, 0, false, 0, 4},
        {"stream fails on the second pass", {8, 200}, {false, true}, 96, 0, false, 1, 5},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stream s(tc.room);
        // These two calls write 20 + 12 = 32 bytes, the part that each message of the run has to
        // repeat in front of its DATA.
        ASSERT_TRUE(rtps_msg_add_header(&s.cdr, &prefix));
        ASSERT_TRUE(rtps_msg_add_submsg_timestamp(&s.cdr, &ts));
        WrapPlan plan{tc.sizes, tc.done};
        Sent sent;
        sent.result = tc.send_result;
        rtps_sn sn = sn_of(4);
        EXPECT_EQ(rtps_msg_send_submsg_data_wrap(&s.cdr, 0, &sn, &ENTITYID_DIAG_REPLY_WRITER,
                                                 &ENTITYID_DIAG_REPLY_READER, wrap_fn, &plan,
                                                 record_send, &sent),
                  tc.ok);
        // The caller's number is updated in place and ends at the last one sent. A pass that fails
        // does not use up a number: the failing second pass leaves 5.
        EXPECT_EQ(rtps_sn_to_int64(&sn), tc.sn_end);
        ASSERT_EQ(sent.msgs.size(), tc.sent);
        for (size_t i = 0; i < sent.msgs.size(); i++) {
            SCOPED_TRACE(i);
            const Bytes& m = sent.msgs[i];
            std::vector<size_t> offs = walk(m);
            ASSERT_EQ(offs.size(), 2u);
            EXPECT_EQ(0, memcmp(m.data(), s.buf.data(), 32)) << "header and INFO_TS repeated";
            Reader r(m, offs[1]);
            submessage_header h = r.header();
            EXPECT_EQ(h.submessage_id, DATA);
            // Rounds the payload up to a multiple of four: 3 gives (3 + 3) & ~3 = 4, while 0, 8
            // and 12 stay as they are.
            EXPECT_EQ(h.octets_to_next_header, 20 + ((tc.sizes[i] + 3) & ~size_t(3)));
            // Skips the extra flags and the inline QoS offset to get to the entity ids.
            r.u16();
            r.u16();
            EXPECT_TRUE(eid_eq(r.eid(), ENTITYID_DIAG_REPLY_READER));
            EXPECT_TRUE(eid_eq(r.eid(), ENTITYID_DIAG_REPLY_WRITER));
            rtps_sn got = r.sn();
            // The number is advanced before it is used, so the first message carries 5.
            EXPECT_EQ(rtps_sn_to_int64(&got), 5 + (int64_t)i);
            for (size_t k = 0; k < tc.sizes[i]; k++)
                EXPECT_EQ(m[offs[1] + 24 + k], 0x40 + i);
        }
        if (tc.ok) {
            EXPECT_EQ(s.written(), sent.msgs.back()) << "stream adopts the last message";
        }
    }
}

TEST(MessageFactoryTest, E2eCrcPatch)
{
    uint8_t sample[12] = {0, 1, 0, 0, 9, 9, 9, 9, 7, 7, 7, 7};
    rtps_sn sn = sn_of(0x10003);
    Stream s(64);
    // Writes the submessage with the real length and 0 in place of the CRC, which the loop below
    // fills in.
    ASSERT_TRUE(rtps_msg_add_submsg_e2e_raw(&s.cdr, sizeof(sample), 0));

    /* Patch the CRC field for two destinations in turn, as a writer does. */
    for (const rtps_entity_id& rid : {READER_EID, ENTITYID_UNKNOWN}) {
        lumo_cdr_t copy;
        // The copy is a second view of the same bytes with its own position. Patching through it
        // shows up in s, while the length of s stays at the full 12 bytes.
        mcdr_copy_buffer(&copy, &s.cdr);
        // Offset 8 is the CRC field: 4 bytes of submessage header and 4 of length come before it.
        mcdr_reset_buffer_offset(&copy, 8);
        ASSERT_TRUE(
            rtps_msg_update_submsg_e2e_crc(&copy, sample, sizeof(sample), &rid, &WRITER_EID, &sn));
        Bytes msg = s.written();
        Reader r(msg, 4);
        EXPECT_EQ(r.u32(), sizeof(sample));
        // The reader id goes into the CRC, so each destination needs its own patch even though
        // payload and sequence number stay the same.
        EXPECT_EQ(r.u32(), e2e_calculate_crc32P4(sample, sizeof(sample), &rid, &WRITER_EID, &sn));
    }

    /* A null reader id means ENTITYID_UNKNOWN, as in the DATA. */
    serialized_payload p = {sizeof(sample), sizeof(sample), sample};
    Stream a(64), b(64);
    ASSERT_TRUE(rtps_msg_add_submsg_e2e(&a.cdr, &p, nullptr, &WRITER_EID, &sn));
    ASSERT_TRUE(rtps_msg_add_submsg_e2e(&b.cdr, &p, &ENTITYID_UNKNOWN, &WRITER_EID, &sn));
    EXPECT_EQ(a.written(), b.written());

    /* A failed stream takes no CRC. */
    Stream f(64);
    // Sets the error state by hand, with plenty of room left, so the refusal can come from that
    // state alone.
    f.cdr.error = true;
    EXPECT_FALSE(rtps_msg_update_submsg_e2e_crc(&f.cdr, sample, sizeof(sample), &READER_EID,
                                                &WRITER_EID, &sn));
    EXPECT_EQ(mcdr_buffer_length(&f.cdr), 0u);
}

/* Discovery DATA: the announced length always equals the payload written. */
TEST(MessageFactoryTest, DiscoveryData)
{
    discovery_pdp pdp = DISCOVERY_PDP_TEMPLATE_INIT;
    discovery_edp edp = DISCOVERY_EDP_TEMPLATE_INIT;
    discovery_local local = {};
    local.name = "app2_127.0.0.1";
    // The prefix has to be in place before discovery_package_template_init below, which is given
    // its address.
    local.guid_prefix = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    local.lease_duration = {100, 0};
    local.session_id = 0x0102030405060708ull;
    local.edp_type = 0;
    // The templates are held by pointer, so pdp and edp must live as long as local is used by the
    // builders.
    local.pdp_template = &pdp;
    local.edp_template = &edp;
    discovery_package_template_init(&edp, &local.guid_prefix);
    rtps_property props[1] = {{"PARTICIPANT_TYP", "SERVER"}};
    type_plugin type = {"LUMO::HelloWorld", nullptr, nullptr, nullptr, "39E5", 0};
    endpoint_attr attr = EP_ATTR_INIT();
    ep_attr_init(&attr, "domain_0_topic_0Topic");
    attr.type = &type;
    attr.entity_id = 1;
    rtps_entity_id eid = ENTITYID_INIT(0, 0, 1, 0x03);
    rtps_sn sn = sn_of(1);

    struct Case {
        const char* name;
        std::function<bool(lumo_cdr_t*)> build;
        // The expected size comes from the matching length function for pdp and edp and is a fixed
        // 36 for the offline form. It is computed while the table is built, so local, props and
        // attr must be complete by then.
        uint32_t payload;
        rtps_entity_id writer, reader;
    } cases[] = {
        {"pdp",
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_data_spdp_pdp(c, &ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER,
                                                      &ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER,
                                                      &sn, &local, props, 1);
         },
         cdr_serialize_spdp_pdp_length(&local, props, 1), ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER,
         ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER},
        {"edp",
         [&](lumo_cdr_t* c) {
             return rtps_msg_add_submsg_data_sedp_edp(c, &ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER,
                                                      &ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER,
                                                      &sn, &local, &attr, eid);
         },
         cdr_serialize_sedp_edp_length(&local, &attr), ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER,
         ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER},
        {"offline edp",
         [&](lumo_cdr_t* c) {
             // Needs just the prefix and the entity id, without the templates or the endpoint
             // attributes.
             return rtps_msg_add_submsg_data_sedp_offline_edp(
                 c, &ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER,
                 &ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER, &sn, &local.guid_prefix, eid);
         },
         36, ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_GT(tc.payload, 0u);
        Stream s(1024);
        ASSERT_TRUE(tc.build(&s.cdr));
        Bytes got = s.written();
        // If the length function and the serializer disagree by a single byte, this fails: the
        // size is 24 plus the announced payload.
        ASSERT_EQ(got.size(), 24u + tc.payload);
        Reader r(got, 0);
        submessage_header h = r.header();
        EXPECT_EQ(h.submessage_id, DATA);
        EXPECT_EQ(h.flags, 0x05);
        EXPECT_EQ(h.octets_to_next_header, 20 + tc.payload);
        EXPECT_EQ(r.u16(), 0);
        EXPECT_EQ(r.u16(), 16);
        EXPECT_TRUE(eid_eq(r.eid(), tc.reader));
        EXPECT_TRUE(eid_eq(r.eid(), tc.writer));
        r.sn();
        // The payload starts with the encapsulation header; 0x0003 marks a little-endian parameter
        // list, followed by two option bytes of zero.
        EXPECT_EQ((Bytes(got.begin() + 24, got.begin() + 28)), (Bytes{0x00, 0x03, 0x00, 0x00}));

        /* Short of the full size: refused and never past the end. */
        for (size_t room = 0; room < got.size(); room++) {
            Stream t(room);
            EXPECT_FALSE(tc.build(&t.cdr)) << "room " << room;
        }
    }

    /* Missing inputs are refused without a log line. */
    Stream s(1024);
    // Drops the lines left by the short-room attempts above, which would otherwise fail the check
    // for an empty log.
    logcap::clear();
    // Each of the three calls lacks one input: the local participant, the endpoint attributes, or
    // the prefix. They share one stream, and its length of 0 at the end shows that none of them
    // wrote anything before refusing.
    EXPECT_FALSE(rtps_msg_add_submsg_data_spdp_pdp(&s.cdr, &eid, &eid, &sn, nullptr, props, 1));
    EXPECT_FALSE(rtps_msg_add_submsg_data_sedp_edp(&s.cdr, &eid, &eid, &sn, &local, nullptr, eid));
    EXPECT_FALSE(rtps_msg_add_submsg_data_sedp_offline_edp(&s.cdr, &eid, &eid, &sn, nullptr, eid));
    EXPECT_TRUE(logcap::empty()) << logcap::dump();
    EXPECT_EQ(mcdr_buffer_length(&s.cdr), 0u);
}

} // namespace

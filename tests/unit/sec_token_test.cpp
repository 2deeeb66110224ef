// test-labels: cross
/* Security tokens and the generic message of the stateless endpoints: the
 * exact bytes written, both byte orders read, and malformed input. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumo/core/security/sec_token.h"

namespace
{

using bytes = std::vector<uint8_t>;

/* class "AB", one property n=v, one binary property b={1,2,3}: CDR LE */
const bytes TOKEN_LE = {
    3, 0, 0, 0, 'A', 'B', 0, 0, /* class id, padded */
    1, 0, 0, 0,                 /* one property */
    2, 0, 0, 0, 'n', 0,   0, 0, /* name */
    2, 0, 0, 0, 'v', 0,   0, 0, /* value */
    1, 0, 0, 0,                 /* one binary property */
    2, 0, 0, 0, 'b', 0,   0, 0, /* name */
    3, 0, 0, 0, 1,   2,   3,    /* value */
};

// Derives the big-endian form from TOKEN_LE, so both orders describe the same token and only one
// table has to be kept. The listed offsets are the seven four-byte integers: class id length at 0,
// property count at 8, name and value lengths at 12 and 20, binary count at 28, its name and value
// lengths at 32 and 40. A change to the layout of TOKEN_LE needs new offsets here.
bytes be_of_token()
{
    bytes b = TOKEN_LE;
    // Swapping the outer and then the inner pair reverses one integer: 3 0 0 0 becomes 0 0 0 3.
    // Text and octets have no byte order and stay as they are.
    for (size_t at : {0u, 8u, 12u, 20u, 28u, 32u, 40u})
        std::swap(b[at], b[at + 3]), std::swap(b[at + 1], b[at + 2]);
    return b;
}

TEST(SecToken, WritesTheExpectedBytes)
{
    const uint8_t v[] = {1, 2, 3};
    // The length given for a plain property is 0, yet the expected bytes hold length 2 for "v" and
    // its NUL, so the writer has to take the length from the terminator. Binary entries carry
    // their real length, here 3.
    const sec_token_entry props[] = {{"n", (const uint8_t*)"v", 0}};
    const sec_token_entry bins[] = {{"b", v, 3}};
    uint8_t buf[64];
    sec_cdr_out out;
    sec_cdr_out_init(&out, buf, sizeof(buf));
    ASSERT_TRUE(sec_token_write(&out, "AB", props, 1, bins, 1));
    // The cursor position after the write is the token's length. The last binary value gets no
    // padding behind it, so that is 47 bytes and not 48.
    EXPECT_EQ(bytes(buf, buf + out.pos), TOKEN_LE);
    /* every buffer too small fails without writing past its end */
    for (uint32_t cap = 0; cap < TOKEN_LE.size(); cap++) {
        // The cursor is told cap bytes while the buffer has eight more, filled with 0xee as a
        // guard. The capacity runs from 0 to 46, so a buffer one byte short is covered too.
        bytes small(cap + 8, 0xee);
        sec_cdr_out o;
        sec_cdr_out_init(&o, small.data(), cap);
        EXPECT_FALSE(sec_token_write(&o, "AB", props, 1, bins, 1)) << cap;
        // Looks at the guard bytes alone: a failed write may leave part of a token in front of
        // cap.
        for (size_t i = cap; i < small.size(); i++)
            ASSERT_EQ(small[i], 0xee) << cap;
    }
    // An empty name is refused even with a valid value behind it, and so is an empty class id
    // below. The cursor is set up again before each attempt, so that neither result depends on
    // what the attempt before it left.
    const sec_token_entry unnamed[] = {{"", v, 3}};
    sec_cdr_out_init(&out, buf, sizeof(buf));
    EXPECT_FALSE(sec_token_write(&out, "AB", nullptr, 0, unnamed, 1));
    sec_cdr_out_init(&out, buf, sizeof(buf));
    EXPECT_FALSE(sec_token_write(&out, "", nullptr, 0, nullptr, 0));
}

TEST(SecToken, ReadsBothByteOrders)
{
    for (bool le : {true, false}) {
        const bytes b = le ? TOKEN_LE : be_of_token();
        sec_cdr_in in;
        // The token bytes do not say which order they are in, so the caller has to pass it with
        // the cursor.
        sec_cdr_in_init(&in, b.data(), (uint32_t)b.size(), le);
        sec_token t;
        ASSERT_TRUE(sec_token_read(&in, &t)) << le;
        // The reader must stop exactly at the end, as a caller may find further data behind a
        // token.
        EXPECT_EQ(in.pos, b.size());
        EXPECT_TRUE(sec_bytes_is(t.class_id, "AB"));
        sec_bytes v;
        ASSERT_TRUE(sec_token_find(&t, "n", false, &v));
        EXPECT_TRUE(sec_bytes_is(v, "v"));
        ASSERT_TRUE(sec_token_find(&t, "b", true, &v));
        EXPECT_EQ(bytes(v.p, v.p + v.n), (bytes{1, 2, 3}));
        // The flag picks the list that is searched: "b" exists as a binary property, so looking
        // for it among the plain ones must fail.
        EXPECT_FALSE(sec_token_find(&t, "b", false, &v));
        EXPECT_FALSE(sec_token_find(&t, "x", true, &v));
    }
}

bytes from_hex(const char* h)
{
    // Takes two digits at a time, so "14" gives the byte 20. A single digit left at the end is
    // dropped, and a pair that does not start with a hex digit makes stoi throw.
    bytes b;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        b.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return b;
}

/* PID_IDENTITY_TOKEN and PID_PERMISSIONS_TOKEN values as Fast DDS 2.9
 * announced them (captured; ECDSA P-256 certificates made by openssl). */
const char FAST_IDENTITY_TOKEN[] =
    "140000004444533a417574683a504b492d44483a312e3000040000000c000000"
    "6464732e636572742e736e00180000002f433d44452f4f3d4578616d706c652f"
    "434e3d66617374000e0000006464732e636572742e616c676f0000000d000000"
    "45434453412d534841323536000000000a0000006464732e63612e736e000000"
    "1f0000002f433d44452f4f3d4578616d706c652f434e3d4964656e7469747920"
    "434100000c0000006464732e63612e616c676f000d00000045434453412d5348"
    "413235360000000000000000";
const char FAST_PERMISSIONS_TOKEN[] =
    "1b0000004444533a4163636573733a5065726d697373696f6e733a312e300000"
    "020000000f0000006464732e7065726d5f63612e736e0000220000002f433d44"
    "452f4f3d4578616d706c652f434e3d5065726d697373696f6e73204341000000"
    "110000006464732e7065726d5f63612e616c676f000000000d00000045434453"
    "412d5348413235360000000000000000";

TEST(SecToken, ReadsTheTokensAFastDdsPeerAnnounces)
{
    const struct {
        const char* hex;
        const char* class_id;
        std::vector<std::pair<const char*, const char*>> props;
    } cases[] = {
        {FAST_IDENTITY_TOKEN,
         SEC_AUTH_CLASS_ID,
         {{"dds.cert.sn", "/C=DE/O=Example/CN=fast"},
          {"dds.cert.algo", "ECDSA-SHA256"},
          {"dds.ca.sn", "/C=DE/O=Example/CN=Identity CA"},
          {"dds.ca.algo", "ECDSA-SHA256"}}},
        {FAST_PERMISSIONS_TOKEN,
         SEC_ACCESS_CLASS_ID,
         {{"dds.perm_ca.sn", "/C=DE/O=Example/CN=Permissions CA"},
          {"dds.perm_ca.algo", "ECDSA-SHA256"}}},
    };
    for (const auto& c : cases) {
        const bytes b = from_hex(c.hex);
        sec_cdr_in in;
        sec_cdr_in_init(&in, b.data(), (uint32_t)b.size(), true);
        sec_token t;
        ASSERT_TRUE(sec_token_read(&in, &t)) << c.class_id;
        EXPECT_EQ(in.pos, b.size()) << "the parameter holds the token, nothing after it";
        EXPECT_TRUE(sec_bytes_is(t.class_id, c.class_id));
        // An equal count together with finding each expected name below shows that the token holds
        // no further property.
        EXPECT_EQ(t.prop_count, c.props.size());
        EXPECT_EQ(t.bin_count, 0u);
        for (const auto& p : c.props) {
            sec_bytes v;
            ASSERT_TRUE(sec_token_find(&t, p.first, false, &v)) << p.first;
            EXPECT_TRUE(sec_bytes_is(v, p.second)) << p.first;
        }
        /* written again from what was read: the same bytes */
        std::vector<sec_token_entry> props;
        // Owns NUL-terminated copies of the names and values, name first, then value, because the
        // entries passed to the writer give no length. It is filled completely before any c_str()
        // is taken: growing the vector moves the strings, and the text of a short string moves
        // with its object.
        std::vector<std::string> keep;
        for (uint8_t i = 0; i < t.prop_count; i++) {
            keep.emplace_back((const char*)t.props[i].name.p, t.props[i].name.n);
            keep.emplace_back((const char*)t.props[i].value.p, t.props[i].value.n);
        }
        // Entry i/2 is made of keep[i] and keep[i + 1], in the order read, which the byte
        // comparison at the end depends on.
        for (size_t i = 0; i < keep.size(); i += 2)
            props.push_back({keep[i].c_str(), (const uint8_t*)keep[i + 1].c_str(), 0});
        uint8_t buf[512];
        sec_cdr_out out;
        sec_cdr_out_init(&out, buf, sizeof(buf));
        ASSERT_TRUE(
            sec_token_write(&out, c.class_id, props.data(), (uint32_t)props.size(), nullptr, 0));
        EXPECT_EQ(bytes(buf, buf + out.pos), b);
    }
}

TEST(SecToken, MalformedTokensAreRefused)
{
    // Each row overwrites bytes of the valid token in place, so the size stays 47 and one rule is
    // broken at a time. The value at 40 has three bytes left, so a length of 4 is one too many. A
    // length of 2^32-1 would wrap a 32-bit sum of position and length and so must not be checked
    // by such a sum.
    const struct {
        const char* what;
        size_t at;
        std::vector<uint8_t> with; /* replaces bytes from at */
    } cases[] = {
        {"class id of length 0", 0, {0, 0, 0, 0}},
        {"empty class id", 0, {1, 0, 0, 0, 0}},
        {"class id unterminated", 4, {'A', 'B', 'C'}},
        {"class id with a NUL inside", 4, {'A', 0, 0}},
        {"class id longer than the bytes", 0, {0xff, 0xff, 0xff, 0xff}},
        {"more properties than kept", 8, {LUMO_SEC_TOKEN_PROPS + 1, 0, 0, 0}},
        {"property count beyond the bytes", 8, {0xff, 0xff, 0xff, 0x7f}},
        {"empty property name", 12, {1, 0, 0, 0, 0}},
        {"value unterminated", 24, {'v', 'w'}},
        {"binary value longer than the bytes", 40, {4, 0, 0, 0}},
        {"binary value of 2^32-1 bytes", 40, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        bytes b = TOKEN_LE;
        std::copy(c.with.begin(), c.with.end(), b.begin() + (long)c.at);
        sec_cdr_in in;
        sec_cdr_in_init(&in, b.data(), (uint32_t)b.size(), true);
        sec_token t;
        EXPECT_FALSE(sec_token_read(&in, &t)) << c.what;
    }
    // Cuts the valid token at each length from 0 to 46. Even the last missing byte must make the
    // read fail.
    for (size_t n = 0; n < TOKEN_LE.size(); n++) {
        sec_cdr_in in;
        sec_cdr_in_init(&in, TOKEN_LE.data(), (uint32_t)n, true);
        sec_token t;
        EXPECT_FALSE(sec_token_read(&in, &t)) << n;
    }
}

TEST(SecToken, GenericMessageRoundTripAndMalformed)
{
    sec_generic_message m = {};
    // The three GUIDs get separate value ranges, from 0x00, 0x40 and 0x80, so that a mix-up of
    // fields shows in the comparisons below.
    for (int i = 0; i < 16; i++) {
        m.source_guid[i] = (uint8_t)i;
        m.destination_participant_guid[i] = (uint8_t)(0x40 + i);
        m.source_endpoint_guid[i] = (uint8_t)(0x80 + i);
    }
    m.sequence_number = 0x0102030405060708LL;
    m.related_sequence_number = -1;
    const uint8_t challenge[32] = {9, 9, 9};
    const std::string pem = "-----BEGIN CERTIFICATE-----\n...";
    const sec_token_entry bins[] = {{"c.id", (const uint8_t*)pem.data(), (uint32_t)pem.size()},
                                    {"challenge1", challenge, 32}};
    uint8_t buf[512];
    sec_cdr_out out;
    sec_cdr_out_init(&out, buf, sizeof(buf));
    ASSERT_TRUE(
        sec_generic_message_write(&out, &m, SEC_HANDSHAKE_REQUEST_CLASS_ID, nullptr, 0, bins, 2));
    // The encapsulation header: 0, 1 stands for little-endian CDR, followed by two option bytes of
    // zero.
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{0, 1, 0, 0}));
    /* the sequence number sits 8-aligned from the body: body offset 16 */
    EXPECT_EQ(buf[4 + 16], 0x08);
    // The highest byte of 0x0102030405060708 comes last, seven bytes after the 0x08.
    EXPECT_EQ(buf[4 + 23], 0x01);
    sec_generic_message r;
    ASSERT_TRUE(sec_generic_message_read(buf, out.pos, &r));
    EXPECT_EQ(r.sequence_number, m.sequence_number);
    EXPECT_EQ(r.related_sequence_number, -1);
    EXPECT_EQ(0, memcmp(r.source_endpoint_guid, m.source_endpoint_guid, 16));
    EXPECT_EQ(0, memcmp(r.destination_participant_guid, m.destination_participant_guid, 16));
    EXPECT_TRUE(sec_bytes_is(r.message_class_id, SEC_GENERIC_MESSAGE_CLASS_AUTH));
    EXPECT_TRUE(sec_bytes_is(r.token.class_id, SEC_HANDSHAKE_REQUEST_CLASS_ID));
    sec_bytes v;
    ASSERT_TRUE(sec_token_find(&r.token, "challenge1", true, &v));
    EXPECT_EQ(v.n, 32u);
    EXPECT_EQ(v.p[0], 9);

    // The sum is 120: header 4, GUID and sequence number 24, the related pair 24, three more GUIDs
    // 48, then the class id's length 4 and its padded text 16.
    const size_t holders = 4 + 16 + 8 + 16 + 8 + 48 + 4 + 16; /* before the holder count */
    ASSERT_EQ(buf[holders], 1);
    // Changes one byte at a time: the two bytes of the encapsulation id, the holder count to 0 and
    // to 2, where exactly one is accepted, and at offset 100 the low byte of the class id's length
    // to 0.
    for (const auto& c : std::vector<std::pair<size_t, uint8_t>>{
             {0, 1}, {1, 2}, {holders, 0}, {holders, 2}, {4 + 96, 0}}) {
        bytes b(buf, buf + out.pos);
        b[c.first] = c.second;
        EXPECT_FALSE(sec_generic_message_read(b.data(), (uint32_t)b.size(), &r))
            << c.first << "=" << (int)c.second;
    }
    // Takes every third length as a sample of the truncated messages, starting with an empty one.
    for (uint32_t n = 0; n < out.pos; n += 3)
        EXPECT_FALSE(sec_generic_message_read(buf, n, &r)) << n;
    /* too small a buffer fails */
    sec_cdr_out_init(&out, buf, 100);
    // With 100 bytes the header and the fixed fields fit exactly (4 + 96), so the first thing
    // without room is the class id's length.
    EXPECT_FALSE(
        sec_generic_message_write(&out, &m, SEC_HANDSHAKE_REQUEST_CLASS_ID, nullptr, 0, bins, 2));
}

} // namespace

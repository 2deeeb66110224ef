// test-labels: cross
/* The RPC wire header: recorded bytes in both byte orders, and streams too
 * short or missing. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "../../src/rpc/rpc_private.h"
#include "lumo/errno.h"
#include "rpc/rpc.h"

namespace
{

// Four 32-bit words (magic, type, sequence number, body length) and then 16 reserved bytes. Both
// arrays hold the same values: sequence number 0x01020304 is stored as 04 03 02 01 here and as 01
// 02 03 04 in BE_BYTES.
const std::vector<uint8_t> LE_BYTES = {
    0x94, 0x93, 0x70, 0xfb, 0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
const std::vector<uint8_t> BE_BYTES = {
    0xfb, 0x70, 0x93, 0x94, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

TEST(RpcHeader, RecordedBytesBothWays)
{
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "little-endian" : "big-endian");
        const std::vector<uint8_t>& want = le ? LE_BYTES : BE_BYTES;
        // Eight bytes longer than the header and filled with 0xEE, so the length check can tell
        // the 32 bytes written from the buffer size, and zero reserved bytes can only come from
        // the serializer.
        std::vector<uint8_t> buf(40, 0xEE);
        lumo_cdr_t s;
        mcdr_init_buffer_offset_endian(&s, buf.data(), buf.size(), 0, le);
        ASSERT_EQ(rpc_header_serialize(&s, RPC_TYPE_STREAM_RES, 0x01020304u, 5), 0);
        EXPECT_EQ(mcdr_buffer_length(&s), RPC_HEADER_SIZE);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + RPC_HEADER_SIZE), want);

        std::vector<uint8_t> in = want;
        in[20] = 0x55; /* reserved words are read and dropped */
        mcdr_init_buffer_offset_endian(&s, in.data(), in.size(), 0, le);
        rpc_header h;
        // The junk fill shows that the reserved words are set to zero by the decoder and not just
        // left alone; byte 20 above lies in the second of them.
        memset(&h, 0xAA, sizeof(h));
        ASSERT_EQ(rpc_header_deserialize(&s, &h), 0);
        EXPECT_EQ(h.magic_num, RPC_HEAD_MAGIC);
        EXPECT_EQ(h.msg_type, RPC_TYPE_STREAM_RES);
        EXPECT_EQ(h.sn, 0x01020304u);
        EXPECT_EQ(h.body_len, 5u);
        for (uint32_t r : h.reserve)
            EXPECT_EQ(r, 0u);
        EXPECT_EQ(mcdr_buffer_length(&s), RPC_HEADER_SIZE);
    }
}

/* The receive paths decode headers without a stream; they must read what a
 * stream in its default byte order reads. */
TEST(RpcHeader, DecodingWithoutAStreamReadsTheSame)
{
    std::vector<uint8_t> varied(RPC_HEADER_SIZE);
    // 37 is odd, so all 32 bytes differ (0x80, 0xA5, 0xCA, 0xEF, 0x14 and so on) and a swapped or
    // misplaced byte changes the result.
    for (size_t i = 0; i < varied.size(); i++)
        varied[i] = (uint8_t)(0x80 + 37 * i);
    for (const auto& bytes : {LE_BYTES, BE_BYTES, varied}) {
        std::vector<uint8_t> in = bytes;
        lumo_cdr_t s;
        mcdr_init_buffer(&s, in.data(), in.size());
        rpc_header want, got;
        ASSERT_EQ(rpc_header_deserialize(&s, &want), 0);
        memset(&got, 0xAA, sizeof(got));
        rpc_header_decode(in.data(), &got);
        // The comparison takes in the reserved words, so both decoders must treat them alike even
        // where the input bytes there are not zero.
        EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);
    }
}

TEST(RpcHeader, ShortOrMissingStreams)
{
    std::vector<uint8_t> buf(LE_BYTES);
    lumo_cdr_t s;
    rpc_header h;
    // No room at all, the magic only, the four fields without the reserved words, and one byte
    // short of the whole.
    for (size_t size : {0u, 4u, 16u, 31u}) {
        mcdr_init_buffer(&s, buf.data(), size);
        EXPECT_EQ(rpc_header_serialize(&s, RPC_TYPE_NORM_REQ, 1, 0), -ERR_MCDR) << size;
        mcdr_init_buffer(&s, buf.data(), size);
        EXPECT_EQ(rpc_header_deserialize(&s, &h), -ERR_MCDR) << size;
    }
    /* a stream that failed earlier stays failed */
    mcdr_init_buffer(&s, buf.data(), buf.size());
    s.error = true;
    EXPECT_EQ(rpc_header_serialize(&s, RPC_TYPE_NORM_REQ, 1, 0), -ERR_MCDR);
    EXPECT_EQ(rpc_header_serialize(nullptr, RPC_TYPE_NORM_REQ, 1, 0), -1);
    // A fresh stream clears the error set above, which leaves the null header as the only reason
    // to refuse.
    mcdr_init_buffer(&s, buf.data(), buf.size());
    EXPECT_EQ(rpc_header_deserialize(&s, nullptr), -1);
    EXPECT_EQ(rpc_header_deserialize(nullptr, &h), -1);
}

} // namespace

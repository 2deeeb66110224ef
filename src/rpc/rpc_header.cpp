/*
 * Encodes and decodes the 32-byte message header and cuts whole messages out of a received byte
 * stream for both the client and the server. Bytes come through an rpc_rx_source, here backed by a
 * TCP socket. rpc_header_take peeks at the header, lets rpc_frame_check judge it, and removes
 * bytes only when the whole message has arrived, so an incomplete message stays in the source
 * between calls.
 */
#include <stdint.h>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "rpc/rpc.h"
#include "rpc_private.h"

// Four used words and four reserved ones, 4 bytes each, make up the 32 bytes.
static_assert(sizeof(rpc_header) == RPC_HEADER_SIZE, "the wire header is 32 bytes");

namespace
{

/* Read before peeking: once the peer has closed, every byte it sent is
 * already buffered, so a message still incomplete then never completes. */
bool socket_closed(void* ctx)
{
    // The guard is held while the record is looked up and read. The acquire load keeps the later
    // peek from being ordered before it, and a socket without a record counts as closed.
    netio_guard g;
    const lumo_tcp_socket_t* rec = lumo_tcp_socket_get((lumo_socket_id_t) * (int32_t*)ctx);
    return rec == nullptr || __atomic_load_n(&rec->close_wait, __ATOMIC_ACQUIRE) != 0;
}

int32_t socket_peek(void* ctx, uint8_t* out, uint32_t n, uint32_t* held)
{
    return lumo_tcp_socket_recv_peek((lumo_socket_id_t) * (int32_t*)ctx, out, n, held);
}

int32_t socket_take(void* ctx, uint8_t* out, uint32_t n)
{
    return lumo_tcp_socket_recv((lumo_socket_id_t) * (int32_t*)ctx, out, n);
}

} // namespace

extern "C" int32_t rpc_header_serialize(lumo_cdr_t* stream, uint32_t msg_type, uint32_t sn,
                                        uint32_t body_len)
{
    if (stream == nullptr) return -1;
    // The first failed write stops the rest, so after an error the stream may hold part of a
    // header.
    bool ok = mcdr_serialize_uint32_t(stream, RPC_HEAD_MAGIC);
    ok = ok && mcdr_serialize_uint32_t(stream, msg_type);
    ok = ok && mcdr_serialize_uint32_t(stream, sn);
    ok = ok && mcdr_serialize_uint32_t(stream, body_len);
    static const uint32_t zeros[4] = {0, 0, 0, 0};
    ok = ok && mcdr_serialize_array_uint32_t(stream, zeros, 4);
    return ok ? 0 : -ERR_MCDR;
}

extern "C" int32_t rpc_header_deserialize(lumo_cdr_t* stream, rpc_header* header)
{
    if (stream == nullptr || header == nullptr) return -1;
    bool ok = mcdr_deserialize_uint32_t(stream, &header->magic_num);
    ok = ok && mcdr_deserialize_uint32_t(stream, &header->msg_type);
    ok = ok && mcdr_deserialize_uint32_t(stream, &header->sn);
    ok = ok && mcdr_deserialize_uint32_t(stream, &header->body_len);
    // The reserved words are read only to move the stream past them to the body; their values are
    // discarded and the caller sees zeros.
    uint32_t reserve[4];
    ok = ok && mcdr_deserialize_array_uint32_t(stream, reserve, 4);
    for (uint32_t& r : header->reserve)
        r = 0;
    return ok ? 0 : -ERR_MCDR;
}

// RPC_TYPE_FAIL has its own test, so it need not lie below RPC_TYPE_MAX.
bool rpc_header_is_sane(const rpc_header* h)
{
    return h->magic_num == RPC_HEAD_MAGIC &&
           (h->msg_type < RPC_TYPE_MAX || h->msg_type == RPC_TYPE_FAIL);
}

void rpc_header_decode(const uint8_t* bytes, rpc_header* header)
{
    /* what rpc_header_deserialize reads from a stream in its default
     * (little-endian) order, without a stream: every message passes here */
    uint32_t w[4];
    // Building words byte by byte works for unaligned input and on hosts of either byte order. The
    // bytes 84 00 00 00 (hex) give 132; the casts come before the shifts so that a high top byte
    // is not shifted into an int's sign bit.
    for (int i = 0; i < 4; i++)
        w[i] = (uint32_t)bytes[4 * i] | (uint32_t)bytes[4 * i + 1] << 8 |
               (uint32_t)bytes[4 * i + 2] << 16 | (uint32_t)bytes[4 * i + 3] << 24;
    header->magic_num = w[0];
    header->msg_type = w[1];
    header->sn = w[2];
    header->body_len = w[3];
    for (uint32_t& r : header->reserve)
        r = 0;
}

void rpc_rx_source_socket(rpc_rx_source* src, int32_t* ctx)
{
    src->peek = socket_peek;
    src->take = socket_take;
    src->closed = socket_closed;
    src->ctx = ctx;
}

int32_t rpc_frame_check(const uint8_t* bytes, uint32_t n, uint32_t buffer_size, int32_t sockfd,
                        rpc_header* header)
{
    if (n < RPC_HEADER_SIZE) return RPC_TAKE_NONE;
    // Decoded into a local, so the caller's header is written only when the message is accepted.
    rpc_header h;
    rpc_header_decode(bytes, &h);
    if (!rpc_header_is_sane(&h)) {
        pr_warn("bad rpc header on socket %d: magic 0x%08x, type 0x%08x", (int)sockfd,
                (unsigned)h.magic_num, (unsigned)h.msg_type);
        return RPC_TAKE_BAD;
    }
    /* 64 bits: a body_len near 2^32 must not wrap into a small total */
    const uint64_t total = (uint64_t)h.body_len + RPC_HEADER_SIZE;
    // The total must stay below the buffer size: a buffer of 132 bytes takes a body of 99 but not
    // one of 100. A valid total is at least 32 and so cannot be mistaken for RPC_TAKE_NONE.
    if (total >= buffer_size) {
        pr_err(ERR_NOBUFS, "buffer size is to small!");
        return RPC_TAKE_BAD;
    }
    if (total > TCP_PRIVBUFF_SIZE) {
        pr_warn("rpc message of %llu bytes on socket %d exceeds the receive buffer of %u",
                (unsigned long long)total, (int)sockfd, (unsigned)TCP_PRIVBUFF_SIZE);
        return RPC_TAKE_BAD;
    }
    *header = h;
    return (int32_t)total;
}

int32_t rpc_header_take(const rpc_rx_source* src, int32_t sockfd, uint8_t* buffer,
                        uint32_t buffer_size, rpc_header* header, uint32_t* waiting)
{
    uint32_t spare = 0;
    uint32_t* left = waiting != nullptr ? waiting : &spare;
    *left = 0;
    const bool closed = src->closed(src->ctx);
    uint8_t raw[RPC_HEADER_SIZE];
    uint32_t held = 0;
    const int32_t n = src->peek(src->ctx, raw, sizeof(raw), &held);
    if (n == -ERR_NODATA) return RPC_TAKE_NONE;
    if (n <= 0) return RPC_TAKE_CLOSED;
    *left = held;
    rpc_header h;
    // The header is judged as soon as its 32 bytes are there, so an oversized message is refused
    // without waiting for its body.
    const int32_t total = rpc_frame_check(raw, (uint32_t)n, buffer_size, sockfd, &h);
    if (total == RPC_TAKE_BAD) return RPC_TAKE_BAD;
    // With a total of 132, 90 bytes held means wait, while 150 held means take 132 and report 18
    // as waiting. The closed flag matters only for an incomplete message; complete ones that
    // arrived before the close are still handed out.
    if (total == RPC_TAKE_NONE || held < (uint32_t)total)
        return closed ? RPC_TAKE_CLOSED : RPC_TAKE_NONE;

    /* only this thread takes bytes, so all `total` are there */
    const int32_t got = src->take(src->ctx, buffer, (uint32_t)total);
    if (got == 0) return RPC_TAKE_CLOSED;
    if (got != total) return RPC_TAKE_BAD;
    *left = held - (uint32_t)total;
    *header = h;
    return got;
}

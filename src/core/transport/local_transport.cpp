/*
 * Passes messages from a participant back to itself through a ring in memory, without a socket.
 * The ring and its on switch, cfg_local, live in the participant's UDP transport, so that object
 * has to be built before the channel is set up. A send copies the message into the ring, and a
 * later receive pass copies it out into the transport's receive buffer and hands it to the
 * transport's callback. The queries at the end start from the participant and give 0, or empty,
 * when no live transport is found.
 */
#include "lumo/core/transport/local_transport.h"

#include "lumo/core/transport/udp_transport.h"
#include "lumo/utils/log.h"

namespace
{

/* Records of the local channel carry this socket id. */
constexpr uint8_t LOCAL_SOCKET_ID = 1;

/* The local ring of a participant's transport while the channel is on. */
udp_rx_buffer* local_ring(struct participant* ptcp)
{
    udp_transport* trans = udp_trans_of(ptcp);
    return trans != nullptr && trans->cfg_local != nullptr ? &trans->ringbuf_local : nullptr;
}

} // namespace

extern "C" {

// cfg_local is cleared first and set last, after the ring has been initialised. A failed ring
// therefore leaves the channel off while the UDP side goes on working, and the caller gets no
// return code for it.
void transport_local_create(struct udp_transport* trans, struct participant* ptcp,
                            const struct transport_info* trans_info)
{
    (void)ptcp;
    if (trans == nullptr) return;
    trans->cfg_local = nullptr;
    if (trans_info == nullptr || trans_info->local_comm == nullptr) return;
    const trans_buf_info* buf = &trans_info->local_comm->buf_info;
    const int32_t rc = udp_rx_buffer_init(&trans->ringbuf_local, buf->buffer, buf->buffer_size);
    if (rc < 0) {
        pr_err(rc, "Failed to init Local ring buffer.");
        return;
    }
    trans->cfg_local = trans_info->local_comm;
}

int32_t local_trans_send(struct udp_transport* trans, const uint8_t* buf, uint32_t length)
{
    // -2 tells a caller that the channel is off, -1 that the message itself is unusable.
    if (trans == nullptr || trans->cfg_local == nullptr) return -2;
    if (buf == nullptr || length == 0) return -1;
    /* the receive pass would hand it on cut to the receive buffer */
    if (length > trans->recv_size) {
        pr_err(ERR_MSGSIZE, "Local: message of %u bytes exceeds the receive buffer (%u)",
               (unsigned)length, (unsigned)trans->recv_size);
        return -ERR_MSGSIZE;
    }
    const int32_t rc = udp_rx_buffer_put_pkg(&trans->ringbuf_local, LOCAL_SOCKET_ID, buf, length);
    if (rc == -ERR_NOBUFS) {
        /* A writer faster than the receive passes fills the ring in bursts. */
        pr_err_limited(&trans->local_ring_full, rc, LOCAL_TRANS_RING_FULL_WHAT,
                       "Local: udp_rx_buffer_put_pkg returns: %d", (int)rc);
        return rc;
    }
    if (rc < 0) {
        pr_err(rc, "Local: udp_rx_buffer_put_pkg returns: %d", (int)rc);
        return rc;
    }
    return 0;
}

void local_trans_recv_handle(struct transport* self, uint32_t recv_max_pkg)
{
    if (self == nullptr) {
        pr_err(ERR_INVALID, "The param transport is null!\n");
        return;
    }
    /* ops is the first member of the UDP transport */
    auto* trans = reinterpret_cast<udp_transport*>(self);
    if (trans->ptcp == nullptr || trans->cfg_local == nullptr || trans->recv_callback == nullptr)
        return;
    // Clamped before the cast, because a size of 2^32 would otherwise become a capacity of 0.
    const uint32_t cap = trans->recv_size > UINT32_MAX ? UINT32_MAX : (uint32_t)trans->recv_size;
    /* Only what was queued when the pass began: a callback that answers on
     * the local channel would otherwise keep the pass going for ever. */
    const int32_t queued = udp_rx_buffer_get_pkg_count(&trans->ringbuf_local);
    uint32_t limit = queued > 0 ? (uint32_t)queued : 0;
    // A limit of 0 means no extra cap: with 5 messages queued, 0 takes 5, 3 takes 3 and 9 still
    // takes 5.
    if (recv_max_pkg != 0 && recv_max_pkg < limit) limit = recv_max_pkg;
    for (uint32_t taken = 0; taken < limit; taken++) {
        const int32_t n =
            udp_rx_buffer_get_pkg(&trans->ringbuf_local, nullptr, trans->recv_buff, cap);
        if (n <= 0) break;
        locator_t loc;
        // Address and port stay zero, so the kind is what tells the callback that the message came
        // over the local channel.
        locator_init(&loc, LOCATOR_KIND_LOCAL, 0, 0, 0, 0, 0);
        trans->recv_callback(trans->ptcp, trans->recv_buff, (size_t)n, &loc);
    }
}

bool lumo_local_rx_buffer_is_empty(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    // A channel that is off counts as empty.
    return ring == nullptr || lumo_fifo_len(&ring->buffer) == 0;
}

uint32_t lumo_local_rx_buffer_total_size(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    return ring != nullptr ? lumo_fifo_size(&ring->buffer) : 0;
}

uint32_t lumo_local_rx_buffer_get_size(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    return ring != nullptr ? (uint32_t)lumo_fifo_len(&ring->buffer) : 0;
}

uint32_t lumo_local_rx_buffer_unuse_size(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    // 0 can mean a full ring as well as a channel that is off.
    return ring != nullptr ? lumo_fifo_unused(&ring->buffer) : 0;
}

uint32_t lumo_local_rx_buffer_pkg_count(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    if (ring == nullptr) return 0;
    const int32_t n = udp_rx_buffer_get_pkg_count(ring);
    return n > 0 ? (uint32_t)n : 0;
}

uint32_t lumo_local_rx_buffer_cur_usage_rate(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    return ring != nullptr ? udp_rx_buffer_usage_rate(ring) : 0;
}

uint32_t lumo_local_rx_buffer_max_usage_rate(struct participant* ptcp)
{
    // Goes to the transport directly and not through local_ring, so the recorded peak can be read
    // whether or not the channel is on.
    udp_transport* trans = udp_trans_of(ptcp);
    return trans != nullptr ? (uint32_t)trans->max_rate_local_buf : 0;
}

void lumo_local_rx_buffer_max_usage_rate_update(struct participant* ptcp)
{
    udp_rx_buffer* ring = local_ring(ptcp);
    if (ring == nullptr) return;
    // Needs no null check: local_ring has just found a ring through the same lookup.
    udp_transport* trans = udp_trans_of(ptcp);
    const int32_t rate = (int32_t)udp_rx_buffer_usage_rate(ring);
    if (rate > trans->max_rate_local_buf) trans->max_rate_local_buf = rate;
}

} /* extern "C" */

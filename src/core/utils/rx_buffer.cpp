#include "lumo/utils/rx_buffer.h"

#include <string.h>

#include "lumo/utils/log.h"

namespace
{

constexpr uint32_t HDR = sizeof(udp_pack_info);

/* In front of the message of a record that carries its source: address and
 * port as the socket gave them. Written and read by the same host. */
struct rx_src {
    uint32_t addr;
    uint32_t port;
};
constexpr uint32_t SRC = sizeof(rx_src);

/* Shared by get and peek: copies the next complete record, consuming it only
 * when take is set. With src, the record carries the source address in
 * front of the message. */
int32_t rx_take(udp_rx_buffer* udp_rx, uint8_t* socket_id, rx_src* src, void* data, uint32_t len,
                bool take)
{
    if (udp_rx == nullptr || data == nullptr || len == 0) return -1;
    lumo_fifo* f = &udp_rx->buffer;
    uint32_t stored = (uint32_t)lumo_fifo_len(f);
    if (stored < HDR) return -ERR_NODATA;

    /* the head and the source in one copy */
    uint8_t lead[HDR + SRC];
    const uint32_t lead_len = lumo_fifo_peek(f, lead, src != nullptr ? HDR + SRC : HDR);
    udp_pack_info info;
    memcpy(&info, lead, HDR);
    uint32_t recv = udp_rx->recv_cnt.load(std::memory_order_relaxed);
    if (info.pkg_sn != recv) {
        pr_err(ERR_FAULT, "socket(%u) packet sn(%u)/recv_nr(%u) isn't match.\n",
               (unsigned)info.socket_id, (unsigned)info.pkg_sn, (unsigned)recv);
    }
    if (stored < HDR + info.size) return -ERR_NODATA; /* message still arriving */

    uint32_t head = HDR;
    uint32_t size = info.size;
    if (src != nullptr) {
        *src = rx_src{0, 0};
        if (size >= SRC && lead_len == HDR + SRC) {
            memcpy(src, lead + HDR, SRC);
            head += SRC;
            size -= SRC;
        }
    }
    uint32_t n = size < len ? size : len;
    if (!take) {
        lumo_fifo_peek_skip(f, data, n, head);
    } else {
        lumo_fifo_out_skip(f, data, n, head);
        /* A record is always consumed whole; the caller gets it truncated. */
        if (n < size) lumo_fifo_skip(f, size - n);
        udp_rx->recv_cnt.store(recv + 1, std::memory_order_release);
    }
    if (socket_id != nullptr) *socket_id = info.socket_id;
    return (int32_t)n;
}

} // namespace

int32_t udp_rx_buffer_init(udp_rx_buffer* udp_rx, void* buffer, uint32_t size)
{
    if (udp_rx == nullptr || buffer == nullptr || size == 0 || (size & (size - 1)) != 0) {
        pr_err(ERR_INVALID, "null point or size invalid: %d\n", (int)size);
        return -1;
    }
    udp_rx->pkg_cnt.store(0, std::memory_order_relaxed);
    udp_rx->recv_cnt.store(0, std::memory_order_relaxed);
    return lumo_fifo_init(&udp_rx->buffer, buffer, size);
}

namespace
{

int32_t rx_put(udp_rx_buffer* udp_rx, uint8_t socket_id, const rx_src* src, const void* data,
               uint32_t len)
{
    const uint32_t extra = src != nullptr ? SRC : 0u;
    if (udp_rx == nullptr || data == nullptr || len == 0 || len + extra > 0xFFFFu) return -1;
    lumo_fifo* f = &udp_rx->buffer;
    /* Check the whole record first so that it is never split by a full ring. */
    if (lumo_fifo_unused(f) < len + extra + HDR) return -ERR_NOBUFS;
    uint32_t sn = udp_rx->pkg_cnt.load(std::memory_order_relaxed);
    udp_pack_info info = {(uint8_t)UDP_PACK_GUARD, socket_id, (uint16_t)(len + extra), sn};
    /* the head and the source in one copy */
    uint8_t lead[HDR + SRC];
    memcpy(lead, &info, HDR);
    if (src != nullptr) memcpy(lead + HDR, src, SRC);
    lumo_fifo_in(f, lead, HDR + extra);
    lumo_fifo_in(f, data, len);
    udp_rx->pkg_cnt.store(sn + 1, std::memory_order_release);
    return 0;
}

} // namespace

int32_t udp_rx_buffer_put_pkg(udp_rx_buffer* udp_rx, uint8_t socket_id, const void* data,
                              uint32_t len)
{
    return rx_put(udp_rx, socket_id, nullptr, data, len);
}

int32_t udp_rx_buffer_get_pkg(udp_rx_buffer* udp_rx, uint8_t* socket_id, void* data, uint32_t len)
{
    return rx_take(udp_rx, socket_id, nullptr, data, len, true);
}

int32_t udp_rx_buffer_peek_pkg(udp_rx_buffer* udp_rx, uint8_t* socket_id, void* data, uint32_t len)
{
    return rx_take(udp_rx, socket_id, nullptr, data, len, false);
}

int32_t udp_rx_buffer_put_pkg_from(udp_rx_buffer* udp_rx, uint8_t socket_id, uint32_t src_addr,
                                   uint16_t src_port, const void* data, uint32_t len)
{
    const rx_src src = {src_addr, src_port};
    return rx_put(udp_rx, socket_id, &src, data, len);
}

int32_t udp_rx_buffer_get_pkg_from(udp_rx_buffer* udp_rx, uint8_t* socket_id, uint32_t* src_addr,
                                   uint16_t* src_port, void* data, uint32_t len)
{
    rx_src src = {0, 0};
    const int32_t n = rx_take(udp_rx, socket_id, &src, data, len, true);
    if (src_addr != nullptr) *src_addr = src.addr;
    if (src_port != nullptr) *src_port = (uint16_t)src.port;
    return n;
}

int32_t udp_rx_buffer_get_pkg_count(udp_rx_buffer* udp_rx)
{
    if (udp_rx == nullptr) return -1;
    uint32_t recv = udp_rx->recv_cnt.load(std::memory_order_acquire);
    uint32_t put = udp_rx->pkg_cnt.load(std::memory_order_acquire);
    /* Modular difference: both counters wrap at 2^32. A difference that
     * cannot be a count means the two are out of step. */
    uint32_t waiting = put - recv;
    if (waiting > 0x7FFFFFFFu) return -ERR_NODATA;
    return (int32_t)waiting;
}

uint32_t udp_rx_buffer_usage_rate(udp_rx_buffer* udp_rx)
{
    if (udp_rx == nullptr) return 0;
    uint64_t stored = (uint32_t)lumo_fifo_len(&udp_rx->buffer);
    return (uint32_t)(stored * 1000u / lumo_fifo_size(&udp_rx->buffer));
}

int32_t tcpip_rx_buffer_init(tcpip_rx_buffer* tcpip_rx, void* buffer, uint32_t size)
{
    if (tcpip_rx == nullptr || buffer == nullptr || size == 0) return -1;
    return lumo_fifo_init(&tcpip_rx->buffer, buffer, size);
}

uint32_t tcpip_rx_buffer_in(tcpip_rx_buffer* tcpip_rx, const void* buf, uint32_t len)
{
    if (tcpip_rx == nullptr || buf == nullptr) return 0;
    return lumo_fifo_in(&tcpip_rx->buffer, buf, len);
}

uint32_t tcpip_rx_buffer_out(tcpip_rx_buffer* tcpip_rx, void* buf, uint32_t len)
{
    if (tcpip_rx == nullptr || buf == nullptr) return 0;
    return lumo_fifo_out(&tcpip_rx->buffer, buf, len);
}

uint32_t tcpip_rx_buffer_peek(tcpip_rx_buffer* tcpip_rx, void* buf, uint32_t len)
{
    if (tcpip_rx == nullptr || buf == nullptr) return 0;
    return lumo_fifo_peek(&tcpip_rx->buffer, buf, len);
}

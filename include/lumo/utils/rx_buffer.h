/* Packet ring between the receiving thread and the main thread: records of an
 * 8-byte header followed by the message, in a byte FIFO. One producer, one
 * consumer, no lock. C++ only (atomics). */
#ifndef LUMO_UTILS_RX_BUFFER_H
#define LUMO_UTILS_RX_BUFFER_H

#include <stdint.h>

#include <atomic>

#include "lumo/utils/fifo.h"

#define UDP_PACK_GUARD 0xA5u

struct udp_rx_buffer {
    std::atomic<uint32_t> pkg_cnt;  /* records ever put; producer only */
    std::atomic<uint32_t> recv_cnt; /* records ever taken; consumer only */
    struct lumo_fifo buffer;
};

struct udp_pack_info {
    uint8_t guard;
    uint8_t socket_id;
    uint16_t size;
    uint32_t pkg_sn;
};
static_assert(sizeof(udp_pack_info) == 8, "record header is 8 bytes");

struct tcpip_rx_buffer {
    struct lumo_fifo buffer;
};

int32_t udp_rx_buffer_init(struct udp_rx_buffer* udp_rx, void* buffer, uint32_t size);
int32_t udp_rx_buffer_put_pkg(struct udp_rx_buffer* udp_rx, uint8_t socket_id, const void* data,
                              uint32_t len);
int32_t udp_rx_buffer_get_pkg(struct udp_rx_buffer* udp_rx, uint8_t* socket_id, void* data,
                              uint32_t len);
int32_t udp_rx_buffer_peek_pkg(struct udp_rx_buffer* udp_rx, uint8_t* socket_id, void* data,
                               uint32_t len);
/* The same for a ring whose records also carry the sender's address and
 * port (8 bytes, stored in front of the message and counted in its size). A
 * ring takes records of one kind only. */
int32_t udp_rx_buffer_put_pkg_from(struct udp_rx_buffer* udp_rx, uint8_t socket_id,
                                   uint32_t src_addr, uint16_t src_port, const void* data,
                                   uint32_t len);
int32_t udp_rx_buffer_get_pkg_from(struct udp_rx_buffer* udp_rx, uint8_t* socket_id,
                                   uint32_t* src_addr, uint16_t* src_port, void* data,
                                   uint32_t len);
int32_t udp_rx_buffer_get_pkg_count(struct udp_rx_buffer* udp_rx);
uint32_t udp_rx_buffer_usage_rate(struct udp_rx_buffer* udp_rx);

int32_t tcpip_rx_buffer_init(struct tcpip_rx_buffer* tcpip_rx, void* buffer, uint32_t size);
uint32_t tcpip_rx_buffer_in(struct tcpip_rx_buffer* tcpip_rx, const void* buf, uint32_t len);
uint32_t tcpip_rx_buffer_out(struct tcpip_rx_buffer* tcpip_rx, void* buf, uint32_t len);
uint32_t tcpip_rx_buffer_peek(struct tcpip_rx_buffer* tcpip_rx, void* buf, uint32_t len);

#endif

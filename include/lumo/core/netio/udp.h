/* UDP sockets of the socket layer, by socket id. Addresses are IPv4 words in
 * network byte order as they lie in memory. */
#ifndef LUMO_CORE_NETIO_UDP_H
#define LUMO_CORE_NETIO_UDP_H

#include <stdint.h>

#include "lumo/core/netio/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new socket with the generic receive callbacks and no owner: its id, or
 * -ERR_SOCK when the host has no socket, -ERR_NOMEM when the socket table is
 * full. */
int32_t lumo_udp_socket_open(void);
/* Closes the host socket and frees the table entry; 0. */
int32_t lumo_udp_socket_close(int32_t id);
/* Binds to the interface `address` (0: any) and `port` (host order); never
 * shares the port with another socket. 0 or -ERR_BIND. */
/* Datagrams above max_datagram bytes are dropped by the host; rcvbuf bytes
 * of host buffering (0: the system's). 0 or a negative error. */
int32_t lumo_udp_socket_set_rx_limits(int32_t id, uint32_t max_datagram, uint32_t rcvbuf);
int32_t lumo_udp_socket_bind(int32_t id, uint32_t address, uint16_t port);
/* Multicast reception on `port` (host order) with `group` joined on the
 * interface `address`, which also carries the socket's multicast sends.
 * 0 or -ERR_BIND. */
int32_t lumo_udp_socket_bind_multicast(int32_t id, uint32_t group, uint32_t address, uint16_t port);
/* One datagram to address:port (port in network order): `size`, -1 for null
 * data, -ERR_MSGSIZE above 65535 bytes, -ERR_SEND when the host refuses. */
int32_t lumo_udp_socket_sendto(int32_t id, const uint8_t* data, uint32_t size, uint32_t address,
                               uint16_t port);
/* Next datagram queued for a socket with the generic callbacks and rx
 * storage (lumo_socket_setup_rx_buffer): its length, with the source address
 * and port (network order) stored when the pointers are not null. -1 for a
 * null buffer, -ERR_SOCK for an unknown id, -ERR_NODATA when nothing is
 * queued or the socket has no storage, -ERR_MSGSIZE when the datagram is
 * longer than `size` (it is dropped: a cut datagram is never handed on). */
int32_t lumo_udp_socket_recvfrom(int32_t id, uint8_t* buffer, uint32_t size, uint32_t* address,
                                 uint16_t* port);
/* Receive callback installed by lumo_udp_socket_open: queues the datagram
 * whole in the entry's rx storage, or drops it when it does not fit. */
void lumo_generic_rx_indication(int32_t id, const uint8_t* data, uint32_t size, uint32_t address,
                                uint16_t port, void* priv);

#ifdef __cplusplus
}
#endif

#endif

/* Port, host to core: socket indications.
 *
 * The host calls these for sockets the core opened through lumo/port/net.h
 * and for connections accepted on its listeners, one call at a time, on the
 * host's socket thread unless noted. They take LUMO_MUTEX_NETIO and may
 * allocate from the private heap, but never wait for the socket thread. The
 * socket layer (src/core/netio) implements them. */
#ifndef LUMO_PORT_NET_IND_H
#define LUMO_PORT_NET_IND_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/port/net.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Received bytes: one datagram, with its source address and port in network
 * order as received, or a piece of a TCP stream (address and port 0). The
 * bytes are copied before the call returns. false when no owner took them. */
bool lumo_net_rx_indication(int32_t id, const uint8_t* data, uint32_t size, uint32_t address,
                            uint16_t port);
/* Bytes the owner of UDP socket `id` can take now (each datagram costs its
 * size and a record header of 8 bytes), UINT32_MAX when it sets no limit.
 * The host reads no more than that at once; it reads at least one datagram
 * per readiness, which the owner drops and counts when it does not fit. */
uint32_t lumo_udp_rx_room(int32_t id);
/* A TCP reset or end of stream on `id`. */
void lumo_net_event_handler(int32_t id, lumo_net_event_t event);

/* The connection started by lumo_tcp_connect is up. */
void lumo_tcp_connected(int32_t id);
/* The listener `socket_id` accepted `socket_id_connected` from `ipv4_addr`:
 * `port` (network order). 0 when the core queued it, 1 when it refused it:
 * the host then closes the new socket. */
uint8_t lumo_tcp_accepted(int32_t socket_id, int32_t socket_id_connected, uint32_t ipv4_addr,
                          uint16_t port);
/* Bytes the host may read for `id` now: free room of its receive buffer, or
 * UINT32_MAX when its owner takes data through its own callback. 0 marks the
 * socket stalled: the host stops reading it until lumo_tcp_received. */
uint32_t lumo_tcp_rx_room(int32_t id);
/* Called by the host inside lumo_tcp_received (application thread): true,
 * clearing the mark, when reads of `id` were stopped and there is room again;
 * the host then reads it again. */
bool lumo_tcp_rx_resume(int32_t id);

#ifdef __cplusplus
}
#endif

#endif

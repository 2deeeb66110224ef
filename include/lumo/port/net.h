/* Port, core to host: sockets.
 *
 * The socket layer (src/core/netio) calls these on the application thread.
 * A socket is named by its id, the index of the host's socket table;
 * SOCKET_FD_INVALID (255) names none. Addresses are IPv4 words in network
 * byte order as they lie in memory; each call says how its port is given.
 * Results are LUMO_NET_E_OK or the reason of the failure, which the host has
 * logged where it found it. What a socket receives comes back up through
 * lumo/port/net_ind.h on the host's socket thread.
 *
 * lumo_socket_close and lumo_tcp_received may wait until an indication
 * running for that socket has returned: the core holds LUMO_MUTEX_NETIO
 * across neither. */
#ifndef LUMO_PORT_NET_H
#define LUMO_PORT_NET_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t lumo_socket_id_t;

#define SOCKET_FD_INVALID 255

typedef enum {
    LUMO_NET_E_OK = 0,
    LUMO_NET_ERR_INVPARAM = 1,
    LUMO_NET_ERR_CONN = 2,
    LUMO_NET_ERR_MEM = 3,
    LUMO_NET_ERR_ARPQUERY = 4,
    LUMO_NET_ERR_OVERLEN = 5,
    LUMO_NET_ERR_BUFREQ = 6,
    LUMO_NET_ERR_COPYTXDATA = 7,
    LUMO_NET_ERR_TRANSDATA = 8,
    LUMO_NET_ERR_SNDBUF = 9,
    LUMO_NET_ERR_SNDQUEUE = 10,
    LUMO_NET_ERR_ARPFULL = 11,
    LUMO_NET_ERR_GATWAT = 12,
    LUMO_NET_ERR_OFFLINE = 13,
    TBD = 14,
} lumo_net_err_t;

/* Connection events reported up (lumo_net_event_handler). */
typedef enum {
    LUMO_NET_EV_TCP_RESET = 0,
    LUMO_NET_EV_SOCK_CLOSED = 1,
    LUMO_NET_EV_TCP_FIN_RECEIVED = 2,
} lumo_net_event_t;

/* True when the network of interface `address` (0: any) can be used. */
bool lumo_net_is_ready(uint32_t address);
/* Closes the socket and frees its id; an id not in use: nothing. */
void lumo_socket_close(uint16_t id);

lumo_net_err_t lumo_udp_socket_create(uint16_t* id);
/* Binds to the interface `address` (0: any) and `port` (host order). */
lumo_net_err_t lumo_udp_bind(uint16_t id, uint32_t address, uint16_t port);
/* Multicast set-up on interface `address`, then bind to any address and
 * `port` (host order). `group` is not used: the group is LUMO_MULTICAST_GROUP. */
lumo_net_err_t lumo_udp_bind_multicast(uint16_t id, uint32_t group, uint32_t address,
                                       uint16_t port);
/* Receive limits of a UDP socket: datagrams above `max_datagram` bytes are
 * dropped (0: the host's default), `rcvbuf` bytes of host buffering (0: the
 * system's). */
lumo_net_err_t lumo_udp_set_rx_limits(uint16_t id, uint32_t max_datagram, uint32_t rcvbuf);
/* One datagram to `address`:`port` (network order). */
lumo_net_err_t lumo_udp_send(uint16_t id, const uint8_t* data, uint16_t size, uint32_t address,
                             uint16_t port);

lumo_net_err_t lumo_tcp_socket_create(uint16_t* id);
/* `port` in host order. */
lumo_net_err_t lumo_tcp_bind(uint16_t id, uint32_t address, uint16_t port);
/* Backlog `max_chans`, at most TCPIP_LISTEN_MAX; connections are reported by
 * lumo_tcp_accepted. */
lumo_net_err_t lumo_tcp_listen(uint16_t id, uint8_t max_chans);
/* Starts a connection to `address`:`port` (network order); OK also while it
 * is still in progress: lumo_tcp_connected reports it. */
lumo_net_err_t lumo_tcp_connect(uint16_t id, uint32_t address, uint16_t port);
/* All `size` bytes or an error, never a part; may wait for room. After an
 * error the stream may be cut: the owner closes the socket. */
lumo_net_err_t lumo_tcp_send(uint16_t id, const uint8_t* data, uint16_t size);
/* The owner has taken `size` received bytes: reads stopped on a full buffer
 * (lumo_tcp_rx_room gave 0) start again. */
lumo_net_err_t lumo_tcp_received(uint16_t id, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif

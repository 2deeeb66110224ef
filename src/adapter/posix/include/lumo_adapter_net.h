/* Host network functions by socket id (the adapter's table index).
 * Addresses are IPv4 words in network byte order as they lie in memory. */
#ifndef LUMO_ADAPTER_NET_H
#define LUMO_ADAPTER_NET_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#define LUMO_UDP_TXBUFSIZE 1500
#define LUMO_UDP_RXBUFSIZE 1500
#define LUMO_TCP_TXBUFSIZE 1522
#define LUMO_TCP_RXBUFSIZE 1522
#define TCPIP_LISTEN_MAX 20

/* The group every multicast socket joins. */
#define LUMO_MULTICAST_GROUP "239.255.0.1"

bool lumo_net_is_ready(uint32_t address);
void lumo_socket_close(uint16_t id);

lumo_net_err_t lumo_udp_socket_create(uint16_t* id);
/* Binds to the interface `address` (0: any) and `port` (host order). */
lumo_net_err_t lumo_udp_bind(uint16_t id, uint32_t address, uint16_t port);
/* Multicast set-up on interface `address`, then bind to any address and
 * `port` (host order). `group` is not used: the group is LUMO_MULTICAST_GROUP. */
lumo_net_err_t lumo_udp_bind_multicast(uint16_t id, uint32_t group, uint32_t address,
                                       uint16_t port);
/* `port` in network order. */
lumo_net_err_t lumo_udp_send(uint16_t id, const uint8_t* data, uint16_t size, uint32_t address,
                             uint16_t port);

lumo_net_err_t lumo_tcp_socket_create(uint16_t* id);
lumo_net_err_t lumo_tcp_bind(uint16_t id, uint32_t address, uint16_t port);
lumo_net_err_t lumo_tcp_listen(uint16_t id, uint8_t max_chans);
/* `port` in network order. */
lumo_net_err_t lumo_tcp_connect(uint16_t id, uint32_t address, uint16_t port);
lumo_net_err_t lumo_tcp_send(uint16_t id, const uint8_t* data, uint16_t size);
lumo_net_err_t lumo_tcp_received(uint16_t id, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif

/* TCP sockets above the host adapter: connection progress of sockets opened
 * here, the accept queue of listeners and a private receive buffer per
 * connection that the owner drains by polling. Records come from the private
 * heap and are guarded by lumo_netio_lock (see socket.h). */
#ifndef LUMO_CORE_NETIO_TCP_H
#define LUMO_CORE_NETIO_TCP_H

#include <stdint.h>

#include "lumo/core/netio/socket.h"
#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_INVALID_INDEX (-1)
#define TCP_INVALID_SOCKFD (-1)
/* Largest message one send takes (the host send length is 16 bits). */
#define TCP_SEND_MAX 65535u

/* connect_flag */
#define TCP_NOTCONNECT 0
#define TCP_CONNECTING 1
#define TCP_CONNECTED 2     /* the host reported the connection */
#define TCP_CONNCOMFIRMED 3 /* the owner has seen it */

#define TCP_ACCEPT_QUEUE_LEN (TCP_SOCKET_NUM - 1)

/* Accepted sockets of a listener, oldest at `start`. */
typedef struct accept_data {
    uint8_t accepted_cnt;
    lumo_socket_id_t accept_array[TCP_ACCEPT_QUEUE_LEN];
    int32_t start;
    int32_t end;
} accept_data_t;

#ifdef __cplusplus
/* Fields are stable only under lumo_netio_lock; connect_flag, close_wait and
 * reset are also written atomically for readers that only poll them. */
typedef struct lumo_tcp_socket {
    lumo_socket_id_t socket_id;
    uint8_t active_socket; /* 1: opened here (client or listener), 0: accepted */
    uint8_t binded;
    uint8_t connect_flag;
    uint8_t close_wait; /* the peer closed its side (or the connection was reset) */
    uint8_t reset;      /* the host reported a reset: nothing more will arrive */
    uint8_t rx_stalled; /* the host stopped reading because tcp_rx was full */
    uint32_t peer_addr; /* accepted: the peer's IPv4 address as the host gave it, else 0 */
    accept_data_t* accept_data;
    uint8_t* private_buffer; /* TCP_PRIVBUFF_SIZE bytes */
    struct tcpip_rx_buffer tcp_rx;
} lumo_tcp_socket_t;
#else
typedef struct lumo_tcp_socket lumo_tcp_socket_t;
#endif

/* TCP sockets opened by this side; __atomic builtins. */
extern uint32_t active_socket_num;

/* Owner API. `srv_addr` is 4 address bytes in order, ports in host order. */
int32_t lumo_tcp_socket_open(void);
int32_t lumo_tcp_socket_close(lumo_socket_id_t id);
int32_t lumo_tcp_socket_bind(lumo_socket_id_t id, uint16_t port);
int32_t lumo_tcp_socket_listen(lumo_socket_id_t id, uint32_t max_channels);
/* 0 connected, -ERR_INPROGRESS (-50) still connecting: call again later. */
int32_t lumo_tcp_socket_connect(lumo_socket_id_t sockfd, const uint8_t* srv_addr, uint16_t port);
int32_t lumo_tcp_socket_accept(lumo_socket_id_t id);
/* `size` bytes or negative; never a partial count. */
int32_t lumo_tcp_socket_send(lumo_socket_id_t id, const uint8_t* data, uint32_t size);
/* Bytes taken; 0 once the peer has closed and everything was taken;
 * -ERR_NODATA while nothing is buffered. */
int32_t lumo_tcp_socket_recv(lumo_socket_id_t id, uint8_t* buffer, uint32_t size);
int32_t lumo_tcp_socket_recv_peek(lumo_socket_id_t id, uint8_t* buffer, uint32_t size,
                                  uint32_t* total);
int32_t lumo_tcp_inet_aton(const char* text, uint8_t* address);
/* The peer address of an accepted socket (as the host reported it; 0 when
 * unknown): 0, or -1 without a TCP record. */
int32_t lumo_tcp_socket_peer_addr(lumo_socket_id_t id, uint32_t* address);
/* Address of later binds (4 bytes in order); null restores 127.0.0.1. */
void lumo_tcp_socket_set_bind_address(const uint8_t* address);

/* Records. lumo_tcp_socket_alloc gives the slot or -1. */
int32_t lumo_tcp_socket_alloc(lumo_socket_id_t id);
/* The record stays valid only while the owner keeps the socket open. */
lumo_tcp_socket_t* lumo_tcp_socket_get(lumo_socket_id_t id);
void lumo_tcp_socket_free(int32_t slot);
/* Give a socket its accept queue: 0, -1 without record, -ERR_NOMEM. */
int32_t lumo_tcp_socket_set_accept_data(lumo_socket_id_t id);

/* Callbacks of TCP sockets in the socket table (socket thread); the host's
 * TCP indications are declared in lumo/port/net_ind.h. */
void lumo_tcp_recv_indication(int32_t id, const uint8_t* data, uint32_t size, uint32_t address,
                              uint16_t port, void* priv);
void lumo_tcp_event(int32_t id, lumo_net_event_t event);

#ifdef __cplusplus
}
#endif

#endif

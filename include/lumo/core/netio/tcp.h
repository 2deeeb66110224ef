/* TCP connection state kept above the host adapter: connection progress of
 * sockets opened here and the accept queue of listeners. */
#ifndef LUMO_CORE_NETIO_TCP_H
#define LUMO_CORE_NETIO_TCP_H

#include <stdint.h>

#include "lumo/core/netio/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_SOCKET_NUM 10
#define TCP_INVALID_INDEX (-1)
#define TCP_INVALID_SOCKFD (-1)

/* connect_flag */
#define TCP_NOTCONNECT 0
#define TCP_CONNECTING 1
#define TCP_CONNECTED 2     /* the host reported the connection */
#define TCP_CONNCOMFIRMED 3 /* the owner has seen it */

/* Accepted sockets of a listener; filled on the socket thread, drained on the
 * application thread. */
typedef struct accept_data {
    uint8_t accepted_cnt;
    lumo_socket_id_t accept_array[TCP_SOCKET_NUM - 1];
    int32_t start;
    int32_t end;
} accept_data_t;

typedef struct lumo_tcp_socket {
    lumo_socket_id_t socket_id;
    uint8_t active_socket; /* 1: opened here (client or listener), 0: accepted */
    uint8_t binded;
    uint8_t connect_flag;
    uint8_t close_wait; /* the peer closed its side */
    accept_data_t* accept_data;
} lumo_tcp_socket_t;

/* Record slot for `id`, or -1 when none is free. */
int32_t lumo_tcp_socket_alloc(lumo_socket_id_t id);
lumo_tcp_socket_t* lumo_tcp_socket_get(lumo_socket_id_t id);
void lumo_tcp_socket_free(int32_t slot);
/* Close the host socket and release the record and the table entry: 0, or -1
 * without record. */
int32_t lumo_tcp_socket_close(lumo_socket_id_t id);
/* Give a listener its accept queue: 0, -1 without record. */
int32_t lumo_tcp_socket_set_accept_data(lumo_socket_id_t id);
/* Oldest accepted socket id; -1 without record or queue, -ERR_NODATA if empty. */
int32_t lumo_tcp_socket_accept(lumo_socket_id_t id);

/* Upcalls of the host adapter, run on the socket thread. */
void lumo_tcp_event(int32_t id, lumo_net_event_t event);
void lumo_tcp_connected(int32_t id);
/* 0 when the child was queued, 1 when it was refused. */
uint8_t lumo_tcp_accepted(int32_t socket_id, int32_t socket_id_connected, uint32_t ipv4_addr,
                          uint16_t port);

#ifdef __cplusplus
}
#endif

#endif

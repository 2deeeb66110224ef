/* Request/response over one TCP connection: a 32-byte header framing a CDR
 * body. Clients keep up to RPC_CALLBACK_MAX outstanding requests answered
 * through callbacks; servers hand every complete request to one service
 * callback. Everything is polled by the owner: nothing here starts a thread.
 *
 * Received bytes are hostile: a header with a wrong magic, an unknown type or
 * a length that can never be buffered ends the connection (a server closes
 * that connection, a client disconnects with RPC_ERRNO_CONNCLOSE to every
 * outstanding request) instead of desynchronising the stream. */
#ifndef RPC_RPC_H
#define RPC_RPC_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "mcdr/mcdr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RPC_HEAD_MAGIC 0xfb709394u
#define RPC_HEADER_SIZE 32u

/* msg_type */
#define RPC_TYPE_FAIL 0xFFFFFFFFu /* -1 */
#define RPC_TYPE_NORM_REQ 0u
#define RPC_TYPE_NORM_RES 1u
#define RPC_TYPE_STREAM_REQ 2u
#define RPC_TYPE_STREAM_RES 3u
#define RPC_TYPE_STREAM_STOP 4u
#define RPC_TYPE_MAX 5u

/* Error values handed to client callbacks (as an int32 in the stream). */
#define RPC_ERRNO_TIMEOUT (-1002)
#define RPC_ERRNO_CONNCLOSE (-1003)
#define RPC_ERRNO_INVALID (-1004)
#define RPC_ERRNO_IFNOTFOUND (-1005)
#define RPC_ERRNO_OPNOTFOUND (-1006)
#define RPC_ERRNO_SERVERERROR (-1007)

#define RPC_SN_VALID_BITS 31
#define RPC_SN_VALID_MASK 0x7FFFFFFFu
#define RPC_SN_MAX 0x80000000u
#define RPC_INVALID_SN 0xFFFFFFFFu

#define RPC_CALLBACK_MAX 16
#define REQ_FLAGS_STREAM 1
#define RPC_TIMEOUT_NEVER 0xFFFFFFFFu

/* Wire header; every field a uint32 in the stream's byte order. */
typedef struct rpc_header {
    uint32_t magic_num;
    uint32_t msg_type;
    uint32_t sn;
    uint32_t body_len;
    uint32_t reserve[4];
} rpc_header;

/* `is_err` 1: the stream holds an int32 RPC_ERRNO_* value (time-out,
 * disconnect) or the body of an RPC_TYPE_FAIL message; 0: the stream is at
 * the body of a response. */
typedef int32_t (*rpc_client_cb_t)(lumo_cdr_t* stream, void* arg, int32_t is_err);

typedef struct rpc_client_handler {
    uint32_t sn;       /* RPC_INVALID_SN when the slot is free */
    int32_t req_flags; /* REQ_FLAGS_STREAM or 0 */
    rpc_client_cb_t cb;
    void* arg;
    uint32_t timeout; /* ticks left; RPC_TIMEOUT_NEVER */
} rpc_client_handler;

/* Fields are the client's own; owners use the functions below. */
typedef struct rpc_client {
    int32_t sockfd; /* -1 once closed */
    uint8_t srv_addr[4];
    uint16_t srv_port;
    uint32_t sn; /* next candidate sequence number */
    rpc_client_handler handlers[RPC_CALLBACK_MAX];
    int32_t cur_handler_num;
    int64_t last_timer_cnt; /* tick of the previous receive loop, -1 before the first */
    uint8_t connected;
    uint8_t in_loop;         /* a receive loop (and so a callback) is running */
    uint8_t release_pending; /* destroyed from a callback: released when the loop ends */
    uint8_t owed;            /* sent since the last complete message from the server */
    uint32_t rx_held;        /* bytes waiting after the previous receive loop */
} rpc_client;

/* Fields besides sockfd are the server's own bookkeeping. */
typedef struct rpc_connection {
    int32_t sockfd;     /* -1: free slot */
    uint32_t peer_addr; /* as the host reported it */
    uint32_t since;     /* tick of the accept or of the last complete request */
    uint32_t msg_since; /* tick the first bytes of the message still incomplete were seen */
    uint8_t requested;  /* a complete request has arrived */
    uint8_t partial;    /* an incomplete message is waiting */
    uint8_t heard;      /* a byte has arrived */
} rpc_connection;

typedef int32_t (*rpc_server_cb_t)(rpc_connection* conn, lumo_cdr_t* stream,
                                   const rpc_header* header);

/* What a server lets one connection hold. Times are in the ticks the owner
 * passes to rpc_server_recv_loop_timed; 0 turns a bound off.
 * rpc_server_attr_init gives the defaults of lumo_opts.h. */
typedef struct rpc_server_attr {
    uint16_t max_connects; /* 1..TCP_SOCKET_NUM */
    uint16_t max_per_peer; /* connections at once from one peer address; 0: no limit */
    /* A connection without a complete request this long after its accept is
     * closed; one without a new request this long is idle, and a new
     * connection arriving when every slot is taken displaces the connection
     * idle longest. */
    uint32_t idle_ticks;
    /* A message whose first bytes arrived this long ago and that is still
     * incomplete closes its connection; a connection that has sent nothing
     * at all this long after its accept counts as idle. */
    uint32_t stall_ticks;
} rpc_server_attr;

/* Connections of a server by how they ended; counts since its creation.
 * accepted = the closes below + the connections open now. */
typedef struct rpc_server_stats {
    uint32_t accepted;     /* taken into a slot */
    uint32_t refused_full; /* closed at once: every slot taken, none idle */
    uint32_t refused_peer; /* closed at once: its address had max_per_peer already */
    uint32_t closed_idle;  /* no first request in time */
    uint32_t closed_stall; /* a message stalled */
    uint32_t displaced;    /* idle, closed for a new connection */
    uint32_t closed_bad;   /* a message that can never be served */
    uint32_t closed_peer;  /* the peer closed or reset */
} rpc_server_stats;

typedef struct rpc_server {
    int32_t sockfd; /* listening socket */
    rpc_connection* connection;
    uint16_t max_connects;
    uint16_t cur_connects;
    uint16_t port;
    rpc_server_cb_t service_entry;
    rpc_server_attr attr;
    uint32_t now; /* tick of the current receive loop */
    rpc_server_stats stats;
} rpc_server;

/* 0; -1 for a null stream; -ERR_MCDR when the stream fails. */
int32_t rpc_header_serialize(lumo_cdr_t* stream, uint32_t msg_type, uint32_t sn, uint32_t body_len);
/* 0; -1 for null arguments; -ERR_MCDR when the stream fails. The reserved
 * words are read and dropped. */
int32_t rpc_header_deserialize(lumo_cdr_t* stream, rpc_header* header);

/* Client or null. `server_addr` is dotted IPv4 text. */
rpc_client* rpc_client_new(const char* server_addr, uint16_t port);
/* 0 connected, -ERR_INPROGRESS (-50) still connecting (call again), other
 * negative: failed. Requests can be registered only once connected. */
int32_t rpc_client_connect(rpc_client* cli);
/* The client exists and its connection is open. */
bool rpc_client_is_valid(const rpc_client* cli);
/* New request (`preset_sn` RPC_INVALID_SN) or renewal of request
 * `preset_sn` (new callback, argument and time-out). The sequence number or
 * RPC_INVALID_SN. `timeout` in the caller's ticks, RPC_TIMEOUT_NEVER. */
uint32_t rpc_client_alloc_sn(rpc_client* cli, uint32_t timeout, rpc_client_cb_t cb, void* arg,
                             int32_t is_stream, uint32_t preset_sn);
/* Ends request `sn` without a callback; a number not in use changes nothing. */
void rpc_client_free_sn(rpc_client* cli, uint32_t sn);
/* Bytes sent or negative. */
int32_t rpc_client_send(rpc_client* cli, const uint8_t* data, uint32_t size);
/* Counts time-outs in `timer_cnt` ticks (the client's own running tick
 * count) and handles at most one received message. A time-out while the
 * server owes an answer (nothing complete has arrived since the client last
 * sent, or a message stopped half-way: no byte of it since the previous
 * call) means the server has stopped: the
 * connection ends and every request still outstanding gets
 * RPC_ERRNO_TIMEOUT as well. 0 while the connection
 * is open; RPC_ERRNO_CONNCLOSE once it has ended (peer closed, reset or a bad
 * message): every outstanding request then had its error callback, the
 * client is no longer valid, and the owner releases it with
 * rpc_client_destroy. The record itself is never released here, so the
 * owner's pointer stays usable until it destroys it. -1 or -ERR_NOBUFS for
 * bad arguments. */
int32_t rpc_client_recv_loop(rpc_client* cli, uint32_t timer_cnt, uint8_t* buffer,
                             uint32_t buffer_size);
/* Closes and releases the client. No callbacks run. Called from one of the
 * client's own callbacks, the release waits until the receive loop returns;
 * no further callbacks run. */
void rpc_client_destroy(rpc_client* cli);

/* Server listening on `port` at the socket layer's bind address (127.0.0.1
 * unless lumo_tcp_socket_set_bind_address chose another), or null.
 * `max_connects` 1..10; the other bounds are the defaults. */
rpc_server* rpc_server_new(uint16_t port, uint16_t max_connects, rpc_server_cb_t cb);
/* The defaults, with `max_connects`. */
void rpc_server_attr_init(rpc_server_attr* attr, uint16_t max_connects);
/* rpc_server_new with the bounds of `attr`. */
rpc_server* rpc_server_new_attr(uint16_t port, const rpc_server_attr* attr, rpc_server_cb_t cb);
/* Accepts at most one connection, serves at most RPC_SERVER_REQ_BURST
 * complete requests per connection and closes the connections past their
 * bounds, `timer_cnt` being the owner's running tick count (it may wrap).
 * `service_entry` must not destroy the server. */
void rpc_server_recv_loop_timed(rpc_server* srv, uint32_t timer_cnt, uint8_t* buffer,
                                uint32_t buffer_size);
/* rpc_server_recv_loop_timed counting each call as one tick. */
void rpc_server_recv_loop(rpc_server* srv, uint8_t* buffer, uint32_t buffer_size);
/* 0 with the counts in `*out`; -1 for null arguments. */
int32_t rpc_server_get_stats(const rpc_server* srv, rpc_server_stats* out);
void rpc_server_destroy(rpc_server* srv);
int32_t rpc_connection_send(rpc_connection* conn, const uint8_t* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif

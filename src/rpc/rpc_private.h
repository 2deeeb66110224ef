/* Shared by the RPC client and server: framing messages out of a byte
 * source. The receive paths read through a source so that they can be fed
 * from the socket layer or straight from a byte buffer (tests, fuzzing). */
#ifndef RPC_PRIVATE_H
#define RPC_PRIVATE_H

#include <stdint.h>

#include "rpc/rpc.h"

/* Results of rpc_header_take and rpc_frame_check besides a message size. */
enum {
    RPC_TAKE_NONE = 0,    /* no complete message yet */
    RPC_TAKE_CLOSED = -1, /* the peer closed; what is left can never complete */
    RPC_TAKE_BAD = -2,    /* a header that must end the connection (logged) */
};

/* Bytes received on one connection, in order. */
typedef struct rpc_rx_source {
    /* Copies up to `n` bytes without taking them: the count copied with
     * `*held` the bytes waiting; -ERR_NODATA when none wait; 0 when none
     * wait and the peer has closed. */
    int32_t (*peek)(void* ctx, uint8_t* out, uint32_t n, uint32_t* held);
    /* Takes `n` bytes that peek showed: the count, 0 if the peer closed. */
    int32_t (*take)(void* ctx, uint8_t* out, uint32_t n);
    /* The peer has closed: what waits now is all there will be. */
    bool (*closed)(void* ctx);
    void* ctx;
} rpc_rx_source;

/* A TCP socket of the socket layer; `ctx` is storage for the id. */
void rpc_rx_source_socket(rpc_rx_source* src, int32_t* ctx);

/* The first `n` bytes of a message: its size (header included) with
 * `*header` filled, RPC_TAKE_NONE when `n` is less than a header, or
 * RPC_TAKE_BAD (logged) for a header that must end the connection: a wrong
 * magic or type, or a message that cannot be smaller than `buffer_size` and
 * fit a socket's receive buffer (it could never be taken and would pin the
 * connection for ever). */
int32_t rpc_frame_check(const uint8_t* bytes, uint32_t n, uint32_t buffer_size, int32_t sockfd,
                        rpc_header* header);

/* Takes the next message into `buffer` once it is complete: its size with
 * `*header` filled, or one of RPC_TAKE_*. `*waiting` (may be null) is the
 * number of bytes left waiting after the call. */
int32_t rpc_header_take(const rpc_rx_source* src, int32_t sockfd, uint8_t* buffer,
                        uint32_t buffer_size, rpc_header* header, uint32_t* waiting);

/* The 32 header bytes at `bytes`, as rpc_header_deserialize reads them
 * from a stream in its default byte order. */
void rpc_header_decode(const uint8_t* bytes, rpc_header* header);

/* Whether a received header can start a message at all. */
bool rpc_header_is_sane(const rpc_header* header);

/* The receive paths with their bytes from `src`; the public receive loops
 * call these with their sockets. */
int32_t rpc_client_recv_from(rpc_client* cli, uint32_t timer_cnt, uint8_t* buffer,
                             uint32_t buffer_size, const rpc_rx_source* src);
/* Serves `conn` at tick `timer_cnt` and closes it if it is past its bounds. */
void rpc_server_serve_from(rpc_server* srv, rpc_connection* conn, uint32_t timer_cnt,
                           uint8_t* buffer, uint32_t buffer_size, const rpc_rx_source* src);

#endif

/* Shared by the RPC client and server: taking one framed message off a TCP
 * socket of the socket layer. */
#ifndef RPC_PRIVATE_H
#define RPC_PRIVATE_H

#include <stdint.h>

#include "rpc/rpc.h"

/* Results of rpc_header_take besides the size of a taken message. */
enum {
    RPC_TAKE_NONE = 0,    /* no complete message yet */
    RPC_TAKE_CLOSED = -1, /* the peer closed; what is left can never complete */
    RPC_TAKE_BAD = -2,    /* a header that must end the connection (logged) */
};

/* Checks the header as soon as it can be peeked and takes the message once
 * it is complete: its size (header included) with `*header` filled, or one
 * of RPC_TAKE_*. A message must be smaller than `buffer_size` and fit the
 * socket's receive buffer; a larger one could never be taken, would pin the
 * connection for ever, and is RPC_TAKE_BAD. */
int32_t rpc_header_take(int32_t sockfd, uint8_t* buffer, uint32_t buffer_size, rpc_header* header);

/* Whether a received header can start a message at all. */
bool rpc_header_is_sane(const rpc_header* header);

#endif

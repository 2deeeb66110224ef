/* IPC transport: RTPS messages over the inter-processor channel instead of
 * UDP, to the one peer at the other end. Received messages cross from the
 * driver's receive context to the main thread through a packet ring. At most
 * one exists per process. C++ only (the ring uses atomics). */
#ifndef LUMO_CORE_TRANSPORT_IPC_TRANSPORT_H
#define LUMO_CORE_TRANSPORT_IPC_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "lumo/core/transport/transport.h"
#include "lumo/utils/rx_buffer.h"
#include "mcdr/mcdr_common.h"

struct ipc_j6m_transport {
    struct transport ops; /* first: the object is used as a struct transport */
    struct lumo_cdr cdr;  /* transmit cursor over tx_buf */
    const struct transport_info_ipc_j6m* cfg;
    struct udp_rx_buffer rx_ringbuffer;
    locator_t locator; /* kind IPC, port 0, address 0 */
    uint8_t* recv_buff;
    size_t recv_size;
    transport_rx_cb recv_callback;
    struct participant* recv_args;
};

/* Totals since the program started; the receive side counts in the driver's
 * context, the send side on the main thread. */
struct ipc_j6m_stats {
    uint32_t rx_queued;   /* put into the ring */
    uint32_t rx_oversize; /* longer than the receive buffer: dropped */
    uint32_t rx_full;     /* no room in the ring: dropped */
    uint32_t rx_ignored;  /* arrived while no IPC transport existed */
    uint32_t tx_sent;     /* handed to the driver, which took them */
    uint32_t tx_refused;  /* longer than LUMO_IPC_TXBUFSIZE: not sent */
    uint32_t tx_failed;   /* the driver refused them */
};

extern "C" {

/* Operation table entries. */
struct lumo_cdr* ipc_j6m_trans_get_tx_buffer(struct transport* self);
/* The destination is not looked at: the channel has one peer. 0; -1 for null
 * data or size 0; -ERR_MSGSIZE above LUMO_IPC_TXBUFSIZE; the driver's
 * error. */
int32_t ipc_j6m_trans_sendto(struct transport* self, const locator_t* dst, const uint8_t* buf,
                             uint32_t size);
/* Hands the messages waiting when the pass begins to the receive callback
 * with an IPC locator; recv_max_pkg is not used. */
void ipc_j6m_trans_recv_handle(struct transport* self, uint32_t recv_max_pkg);
/* The transport's own locator under any pid: 0, -1 for null, -2 when the
 * cursor failed. */
int32_t ipc_j6m_trans_serialized_locator(struct transport* self, struct lumo_cdr* cdr,
                                         const struct endpoint_attr* attr, uint16_t pid);
bool ipc_j6m_trans_detect_master_link(struct transport* self, const locator_t* loc);
/* 0 for an IPC locator, -1 for null arguments, -ERR_FAULT otherwise. */
int32_t ipc_j6m_trans_detect_reachable(struct transport* self, const locator_t* loc);
/* Closes the channel and returns the object; a receive indication running
 * meanwhile finishes first, a later one is ignored. */
void ipc_j6m_trans_destroy(struct transport* self);

/* The live IPC transport, or null. */
struct ipc_j6m_transport* ipc_j6m_trans_get(void);
void ipc_j6m_trans_get_stats(struct ipc_j6m_stats* stats);

} /* extern "C" */

#endif

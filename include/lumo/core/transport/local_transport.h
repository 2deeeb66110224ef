/* In-process channel of the UDP transport: messages to a LOCATOR_KIND_LOCAL
 * locator go into a second ring and reach the receive callback at the start
 * of the next receive pass. Filled and drained on the main thread. */
#ifndef LUMO_CORE_TRANSPORT_LOCAL_TRANSPORT_H
#define LUMO_CORE_TRANSPORT_LOCAL_TRANSPORT_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/transport/transport.h"

struct udp_transport;

#ifdef __cplusplus
extern "C" {
#endif

/* Turns the channel on over trans_info->local_comm; off when that is null or
 * its ring cannot be set up. */
void transport_local_create(struct udp_transport* trans, struct participant* ptcp,
                            const struct transport_info* trans_info);
/* 0; -2 when the channel is off; -1 for null data or length 0;
 * -ERR_MSGSIZE for a message longer than the receive buffer; the ring's
 * error (-ERR_NOBUFS when full). */
int32_t local_trans_send(struct udp_transport* trans, const uint8_t* buf, uint32_t length);
/* Hands at most recv_max_pkg queued messages (all when 0) to the receive
 * callback with a LOCAL locator. */
void local_trans_recv_handle(struct transport* self, uint32_t recv_max_pkg);

/* Local ring of a participant's transport; 0 (true for the emptiness test)
 * or nothing without a UDP transport. */
bool lumo_local_rx_buffer_is_empty(struct participant* ptcp);
uint32_t lumo_local_rx_buffer_total_size(struct participant* ptcp);
uint32_t lumo_local_rx_buffer_get_size(struct participant* ptcp);
uint32_t lumo_local_rx_buffer_unuse_size(struct participant* ptcp);
uint32_t lumo_local_rx_buffer_pkg_count(struct participant* ptcp);
uint32_t lumo_local_rx_buffer_cur_usage_rate(struct participant* ptcp);
uint32_t lumo_local_rx_buffer_max_usage_rate(struct participant* ptcp);
void lumo_local_rx_buffer_max_usage_rate_update(struct participant* ptcp);

#ifdef __cplusplus
}
#endif

#endif

/* Core entry points: bring a configured participant with its user readers
 * and writers up and down, and a few figures of its receive rings. */
#ifndef LUMO_LUMO_H
#define LUMO_LUMO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;

/* Initialises the participant from its attributes, then every configured
 * reader and writer. 0; -1 for a null participant; otherwise the failing
 * step's negative result, with everything already brought up torn down
 * again. Does not start the participant (ptcp_enable). */
int32_t lumo_participant_init(struct participant* ptcp);
/* Stops discovery, deinitialises writers and readers and the participant,
 * and clears its inited and started marks so it can be initialised again.
 * The object belongs to the configuration and is not released. A
 * participant that is not initialised is left as it is. */
void lumo_participant_deinit(struct participant* ptcp);

/* 20, the size of an RTPS message header. */
uint16_t lumo_get_rtps_header_size(void);
/* Free bytes of the UDP receive ring; 0 without one. */
int32_t lumo_get_udp_rx_buffer_unuse_size(struct participant* ptcp);
/* Free / total bytes of the local receive ring; 0 without one. */
int32_t lumo_get_local_rx_buffer_unuse_size(struct participant* ptcp);
int32_t lumo_get_local_rx_buffer_total_size(struct participant* ptcp);
/* True while the local receive ring holds messages: the receive handler
 * should run again. */
bool lumo_recv_should_rework(struct participant* ptcp);

#ifdef __cplusplus
}
#endif

#endif

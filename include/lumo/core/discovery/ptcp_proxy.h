/* Remote participants of a participant: blocks of its proxy pool, reclaimed
 * for a preferred newcomer when the pool is full, detached from the local
 * endpoints and released when their lease runs out or they leave. SPDP
 * creates and refreshes them. */
#ifndef LUMO_CORE_DISCOVERY_PTCP_PROXY_H
#define LUMO_CORE_DISCOVERY_PTCP_PROXY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct ptcp_locator_pair;

/* A free block. In a full pool: without `force` the block of the idle
 * remote participant heard least recently (no matched endpoint, not
 * preferred, not the recorder); with `force` the first non-preferred one
 * without endpoints, else the first non-preferred one; deactivated and
 * cleared; null when there is none. The participant's own proxy of the
 * local channel never gives its block. The caller fills the block. */
struct participant_proxy* ptcp_proxy_create(struct participant* ptcp, bool force);
/* Detaches the remote participant from every local writer and reader and
 * deletes its lease timer; without `force`, false while it has endpoints. */
bool ptcp_proxy_deactivate(struct participant* ptcp, struct participant_proxy* proxy, bool force);
/* Frees the place, block and lease timer, of the idle remote participant
 * heard least recently other than `keep` (as ptcp_proxy_create chooses);
 * false when there is none. */
bool ptcp_proxy_give_way(struct participant* ptcp, const struct participant_proxy* keep);
/* Deactivates with force and returns the block to the pool; null does
 * nothing. */
void ptcp_proxy_destroy(struct participant_proxy* proxy);
/* Lease timer: started (none for an infinite lease), restarted with the
 * current lease on each announcement, and its handler, which destroys the
 * proxy. */
bool ptcp_proxy_liveliness_enable(struct participant_proxy* proxy);
void ptcp_proxy_liveliness_reset(struct participant_proxy* proxy);
void ptcp_proxy_liveliness_lost(void* proxy);
/* Shortest quiet limit: below it a silence is never taken for a stop. */
#define PTCP_PROXY_QUIET_MIN_MS 1000u

/* A message from the remote participant at now_ms (monotonic ms): its last
 * message and the longest silence between two of its messages. */
void ptcp_proxy_heard(struct participant_proxy* proxy, uint32_t now_ms);
/* The silence after which the remote participant counts as stopped: one and
 * a half times the longest silence heard from it, at least
 * PTCP_PROXY_QUIET_MIN_MS and at most its lease; its lease as long as its
 * pace is unknown (it has not announced again a second or more after it
 * was admitted). */
uint32_t ptcp_proxy_quiet_limit_ms(const struct participant_proxy* proxy);
/* Nothing was heard from it for longer than its quiet limit. */
bool ptcp_proxy_stopped(const struct participant_proxy* proxy, uint32_t now_ms);
/* Binds the remote participant to the source of the message being handed
 * over (its own announcement); a source of address 0 binds nothing. */
void ptcp_proxy_bind_source(struct participant* ptcp, struct participant_proxy* proxy);
/* The message being handed over may speak for the remote participant: it is
 * not bound, the message has no address, or it comes from the bound address
 * or a unicast address the participant announced (any port: peers send from
 * ports they do not announce). */
bool ptcp_proxy_from_source(const struct participant* ptcp, const struct participant_proxy* proxy);
/* For a message of the known remote participant *proxy: true when it may
 * speak for it (ptcp_proxy_from_source). From another source, a participant
 * that stopped (ptcp_proxy_stopped) has moved or restarted: it is removed
 * and *proxy cleared, so the message counts as one of a newcomer; else the
 * message is to be dropped (false), counted and logged at a limited rate. */
bool ptcp_proxy_check_source(struct participant* ptcp, struct participant_proxy** proxy);
/* The proxy's name is on the configuration's preferred list. */
bool ptcp_detect_preferred_proxy(const struct participant* ptcp,
                                 const struct participant_proxy* proxy);
/* The proxy that stands for the participant itself on the local channel,
 * with the local endpoints matched over it. */
void ptcp_local_comm_enable(struct participant* ptcp);

/* Pair idx of a remote participant, null beyond the participant's links. */
struct ptcp_locator_pair* ptcp_proxy_get_locator_pair(const struct participant* ptcp,
                                                      struct participant_proxy* proxy,
                                                      uint32_t idx);

#ifdef __cplusplus
}
#endif

#endif

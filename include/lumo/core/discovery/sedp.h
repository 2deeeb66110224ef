/* SEDP: endpoint announcements over the built-in publication and
 * subscription endpoints.
 *
 * The exchange is pull-based and stateless on the writer side: the EDP of
 * the k-th configured writer (reader) always has sequence number k + 1; the
 * built-in writers only advertise 1 .. number of endpoints in HEARTBEATs, and
 * answer each number an ACKNACK lists with a freshly built EDP. The reader
 * side keeps a 256-number window per remote participant and requests at most
 * EDP_REQUEST_MAX_NUMBER numbers per round; a number counts as received only
 * when its EDP was fully handled, so an unusable EDP is requested again.
 *
 * The dispatcher the message receiver calls is declared in
 * builtin_endpoints.h (ptcp_dpde_on_data / _heartbeat / _gap / _acknack). */
#ifndef LUMO_CORE_DISCOVERY_SEDP_H
#define LUMO_CORE_DISCOVERY_SEDP_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/lumo_opts.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct buildin_writer_proxy;
struct reader;
struct writer;

/* ---- table hooks ---- */
void pub_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                               struct participant_proxy* proxy);
void sub_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                               struct participant_proxy* proxy);
void pub_reader_on_ptcp_online(const struct buildin_reader* entry, struct participant* ptcp,
                               struct participant_proxy* proxy);
void sub_reader_on_ptcp_online(const struct buildin_reader* entry, struct participant* ptcp,
                               struct participant_proxy* proxy);
void pub_writer_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack);
void sub_writer_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack);
void pub_reader_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_heartbeat* hb);
void sub_reader_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_heartbeat* hb);
void pub_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_data* data,
                        const struct submessage_data_extra* extra);
void sub_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_data* data,
                        const struct submessage_data_extra* extra);
/* An announcement that came in fragments cannot be read: its number is
 * settled (counted among the drops, "fragmented samples not received"), so
 * that it is not asked for again and again. */
void pub_reader_on_data_frag(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_data_frag* df,
                             const struct submessage_data_extra* extra);
void sub_reader_on_data_frag(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_data_frag* df,
                             const struct submessage_data_extra* extra);

/* ---- heartbeats and requests ---- */

/* Heartbeat timer handlers (argument: the participant): one HEARTBEAT to
 * every remote participant. */
void ptcp_dpde_pub_writer_hb_timer(void* ptcp);
void ptcp_dpde_sub_writer_hb_timer(void* ptcp);
/* One HEARTBEAT advertising 1 .. number of writers (readers) to the proxy,
 * if it has the matching detector. */
void pub_writer_send_hearbeat(struct participant_proxy* proxy, bool liveliness);
void sub_writer_send_hearbeat(struct participant_proxy* proxy, bool liveliness);
/* One ACKNACK listing at most `max` missing numbers; max 0 sends an empty
 * set. Nothing is sent when nothing is missing. */
void pub_reader_send_acknack(struct participant_proxy* proxy, uint16_t max);
void sub_reader_send_acknack(struct participant_proxy* proxy, uint16_t max);

/* Moves a built-in reader's window to start at `start_sn`, shifting the
 * receive map by the move so that every kept bit still names its own
 * number; a move backwards or by the whole window or more clears it. */
void buildin_writer_proxy_shift_window(struct buildin_writer_proxy* wp, uint16_t start_sn);

/* ---- local endpoints ---- */

/* 0, or -1 when an argument is missing: EDPs are built on request. */
int32_t sedp_add_writer(struct participant* ptcp, struct writer* w, int16_t index);
int32_t sedp_add_reader(struct participant* ptcp, struct reader* r, int16_t index);
/* True when the withdrawal of the endpoint was built and sent to every
 * matched remote participant. */
bool sedp_delete_writer(struct participant* ptcp, struct writer* w);
bool sedp_delete_reader(struct participant* ptcp, struct reader* r);

/* The entity id a local endpoint is announced under: 00, the configured
 * number big-endian, 0x03 (writers) or 0x04 (readers). */
struct rtps_entity_id sedp_writer_eid(const struct writer* w);
struct rtps_entity_id sedp_reader_eid(const struct reader* r);

/* ---- remote endpoints ---- */

/* Remove the remote endpoint from the first local endpoint that has it;
 * nothing when the participant or the proxy is missing. */
void sedp_remove_remote_writer(struct participant* ptcp, struct participant_proxy* proxy,
                               struct rtps_entity_id eid);
void sedp_remove_remote_reader(struct participant* ptcp, struct participant_proxy* proxy,
                               struct rtps_entity_id eid);

/* Connects a local writer with a local reader of the same participant
 * through the participant's local proxy. */
void sedp_do_local_match(struct participant_proxy* local_proxy, struct writer* w, struct reader* r);

/* Matched-status updates (counts and listener). */
void sedp_update_sub_matched_status(struct reader* r, bool matched);
void sedp_update_pub_matched_status(struct writer* w, bool matched);

/* Notification hooks: empty by default, replaceable by the application at
 * link time. */
void ptcp_remote_writer_on_change(struct participant_proxy* proxy,
                                  const struct endpoint_info* info);
void ptcp_remote_reader_on_change(struct participant_proxy* proxy,
                                  const struct endpoint_info* info);
void ptcp_remote_guid_on_offline(struct participant_proxy* proxy, const struct rtps_guid* guid);

#ifdef __cplusplus
}
#endif

#endif

/* The participant's side of the diagnostic channel: requests arrive as DATA
 * on the built-in diagnostic request reader (queries with extra_flags 0,
 * recorder commands with extra_flags 2) and are answered by DATA from the
 * diagnostic reply writer, best effort, one or more messages per reply.
 *
 * Only remote participants named in the configuration are served: queries
 * from the names of participant_attr.diag_list, recorder commands from those
 * of recorder_list. Replies go to the requester's announced metatraffic
 * unicast locator, and only when the transport can reach it. */
#ifndef LUMO_CORE_DIAG_DIAG_H
#define LUMO_CORE_DIAG_DIAG_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/messages/message_factory.h"
#include "lumo/core/transport/locator.h"
#include "lumo/diag/query.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/utils/log_limit.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;

/* Name of the refusal summary lines (utils/log_limit.h). */
#define DIAG_REFUSED_WHAT "Diagnostic requests refused"
#define DIAG_MALFORMED_WHAT "Malformed diagnostic requests dropped"

/* The participant's record of refused requests: every one is counted; the
 * first of each sender is logged, at a limited rate over all senders.
 * Malformed ones are counted and logged at a limited rate. */
struct diag_refusals {
    uint32_t refused;
    struct lumo_log_limit refused_log;
    struct lumo_log_limit malformed;
};

/* Argument of the reply builders. */
struct query_reply_data_info {
    const struct rtps_guid* writer_id; /* the request's two GUIDs */
    const struct rtps_guid* receiver;
    struct rtps_sn query_sn;
    struct participant_proxy* ptcp_proxy; /* the requester */
    struct participant* ptcp;
    int32_t cmd_kind;
    struct rtps_guid cmd_arg;              /* target of commands 1..4 */
    char topic_name[QUERY_TOPIC_NAME_MAX]; /* target of GET_TOPIC_INFO */
    uint32_t w_index;                      /* endpoint list progress */
    uint32_t r_index;
};

/* Whether `proxy` may send requests with these extra_flags: its announced
 * name is in the matching allow-list of the configuration. */
bool diag_request_allowed(const struct participant* ptcp, const struct participant_proxy* proxy,
                          uint16_t extra_flags);

/* The requester's first metatraffic unicast locator when it has a valid kind
 * and the transport can reach it; null otherwise. */
const locator_t* diag_reply_locator(struct participant* ptcp, struct participant_proxy* proxy);

/* Sends a reply run to `proxy`: header, INFO_TS, then DATA messages from the
 * reply writer whose payload `send_data` writes until it reports done. 0;
 * -1 for a missing participant or proxy or an unreachable requester;
 * -ERR_MCDR when the run failed ("Send cmd reply error."). */
int32_t diag_reply_send_data(struct participant* ptcp, struct participant_proxy* proxy,
                             uint16_t extra_flags, rtps_msg_payload_fn send_data, void* arg);

/* Reads a request payload: false when it is shorter than its fixed fields,
 * a string exceeds its bound or the payload. A command outside
 * GET_PTCP_WR_INFO..GET_TOPIC_INFO is read without its target. */
bool query_deserialize_request(const uint8_t* data, uint16_t size, struct query_request* out);

/* Answers one query: 0 (also for an unknown command, which gets no reply),
 * -1 for a malformed request, or the reply channel's error. */
int32_t query_request_on_data(struct participant_proxy* ptcp_proxy, const uint8_t* data,
                              uint16_t size);

/* The reply header of `info` at the stream's cursor. */
bool query_serialize_header(lumo_cdr_t* cdr, const struct query_reply_data_info* info);

/* Reply builders (rtps_msg_payload_fn; arg is a query_reply_data_info). */
bool query_serialize_ptcp_wr_info_reply(lumo_cdr_t* cdr, void* arg);
bool query_serialize_wr_match_guids_reply(lumo_cdr_t* cdr, void* arg);
bool query_serialize_w_send_info_reply(lumo_cdr_t* cdr, void* arg);
bool query_serialize_r_recv_info_reply(lumo_cdr_t* cdr, void* arg);
bool query_serialize_topic_info_reply(lumo_cdr_t* cdr, void* arg);

/* Hooks of the diagnostic pair in the built-in endpoint tables
 * (discovery/builtin_endpoints.h). */
struct buildin_reader;
struct buildin_writer;
struct participant_proxy;
struct submessage_acknack;
struct submessage_data;
struct submessage_data_extra;
struct submessage_heartbeat;
void diag_reply_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                                      struct participant_proxy* proxy);
void diag_reply_writer_on_ptcp_offline(const struct buildin_writer* entry, struct participant* ptcp,
                                       struct participant_proxy* proxy);
void diag_reply_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack);
void diag_request_reader_on_ptcp_online(const struct buildin_reader* entry,
                                        struct participant* ptcp, struct participant_proxy* proxy);
void diag_request_reader_on_ptcp_offline(const struct buildin_reader* entry,
                                         struct participant* ptcp, struct participant_proxy* proxy);
void diag_request_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                          const struct submessage_data* data,
                          const struct submessage_data_extra* extra);
void diag_request_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                               const struct submessage_heartbeat* hb);

#ifdef __cplusplus
}
#endif

#endif

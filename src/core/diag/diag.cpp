/* Diagnostic channel: the built-in request reader's hooks, who may ask, and
 * the reply writer's send path. */
#include "lumo/core/diag/diag.h"

#include <string.h>

#include "lumo/core/diag/recorder.h"
#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/time.h"
#include "mcdr/mcdr.h"

namespace
{

// The match is exact, case included, up to MAX_PCTP_NAME_LEN characters. An empty name never
// matches and null slots are skipped; without a list nobody matches.
bool name_in_list(const char* const* list, size_t num, const char* name)
{
    if (list == nullptr || name == nullptr || name[0] == '\0') return false;
    for (size_t i = 0; i < num; ++i) {
        if (list[i] != nullptr && strncmp(list[i], name, MAX_PCTP_NAME_LEN) == 0) return true;
    }
    return false;
}

const char* kind_text(uint16_t extra_flags)
{
    return extra_flags == EXTRA_FLAGS_RECORDER_CMD ? "recorder command" : "diagnostic query";
}

/* Counted always; logged on the sender's first refusal, and those lines are
 * limited over all senders so that a crowd of names cannot flood the log. */
void refuse(participant* ptcp, participant_proxy* proxy, uint16_t extra_flags)
{
    // The flag sits on the proxy: a sender refused ten times adds 10 to the counter but asks for
    // one log line, whichever kind of request it tried first.
    ptcp->diag.refused++;
    if (proxy->diag_refused) return;
    proxy->diag_refused = 1;
    pr_err_limited(&ptcp->diag.refused_log, ERR_INVALID, DIAG_REFUSED_WHAT,
                   "Refused %s from ptcp [%.63s]: not in the allow-list.", kind_text(extra_flags),
                   proxy->ptcp_name);
}

/* The serialized payload of a request DATA: nothing without the payload
 * flag. False when the inline QoS is malformed. */
bool request_payload(const submessage_data* data, const submessage_data_extra* extra,
                     const uint8_t** payload, uint16_t* size)
{
    *payload = extra->data;
    *size = 0;
    if (extra->data == nullptr || extra->size == 0) return true;
    // Checked before body.payload is used: the payload follows the inline QoS, so a malformed one
    // leaves its start unknown.
    if (extra->body.inline_qos_bad) return false;
    *payload = extra->body.payload;
    // Without the payload flag the pointer is set but the size stays 0, so callers have to go by
    // the size.
    if ((data->header.flags & FLAG_DATA_PAYLOAD) != 0) *size = extra->body.payload_size;
    return true;
}

} // namespace

extern "C" {

// Two separate gates: a recorder command is decided by ptcp_spdp_recorder_allowed, any other kind
// needs the sender's name in diag_list. Missing attributes refuse everybody.
bool diag_request_allowed(const struct participant* ptcp, const struct participant_proxy* proxy,
                          uint16_t extra_flags)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || proxy == nullptr) return false;
    if (extra_flags == EXTRA_FLAGS_RECORDER_CMD) return ptcp_spdp_recorder_allowed(ptcp, proxy);
    return name_in_list(ptcp->attr->diag_list, ptcp->attr->diag_list_num, proxy->ptcp_name);
}

// Takes the metatraffic unicast locator of pair 0. The result points into that pair and is not a
// copy. Null means do not send: no pair, an invalid locator kind, or a transport that reports it
// unreachable; a transport without the hook counts as reachable.
const locator_t* diag_reply_locator(struct participant* ptcp, struct participant_proxy* proxy)
{
    if (ptcp == nullptr || proxy == nullptr) return nullptr;
    const ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(ptcp, proxy, 0);
    if (pair == nullptr || !locator_has_valid_kind(&pair->meta_uc_loc)) return nullptr;
    transport* t = ptcp->ptransport;
    if (t != nullptr && t->detect_reachable != nullptr &&
        t->detect_reachable(t, &pair->meta_uc_loc) < 0)
        return nullptr;
    return &pair->meta_uc_loc;
}

// Has to run before requests are handled, as it also resets the recorder role and restarts both
// sequence numbers from 0.
int32_t ptcp_diag_init(struct participant* ptcp)
{
    if (ptcp == nullptr) return -1;
    ptcp->recorder_proxy = nullptr;
    ptcp->diag_request_sn = rtps_sn_from_int64(0);
    ptcp->diag_reply_sn = rtps_sn_from_int64(0);
    return 0;
}

// Builds one RTPS message in the participant's transmit buffer for a single locator of proxy;
// send_data and arg are passed on for the payload. Returns 0 on success, -1 when a participant,
// proxy or reachable locator is lacking or the reply writer is compiled out, and -ERR_MCDR when
// the buffer is missing or a step fails.
int32_t diag_reply_send_data(struct participant* ptcp, struct participant_proxy* proxy,
                             uint16_t extra_flags, rtps_msg_payload_fn send_data, void* arg)
{
    if (ptcp == nullptr) {
        pr_info("Invalid parameters.");
        return -1;
    }
    if (proxy == nullptr) {
        pr_info("Has no recorder_proxy.");
        return -1;
    }
#if !LUMO_DIAG_REPLY_WRITER_ENABLE
    (void)extra_flags;
    (void)send_data;
    (void)arg;
    return -1;
#else
    const locator_t* loc = diag_reply_locator(ptcp, proxy);
    if (loc == nullptr) {
        pr_warn("No reachable locator of ptcp [%.63s] for a diagnostic reply.", proxy->ptcp_name);
        return -1;
    }
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) {
        pr_err(ERR_INVALID, "Send cmd reply error.");
        return -ERR_MCDR;
    }
    // The transmit buffer is reused, so what an earlier message left has to go first.
    mcdr_reset_buffer(cdr);
    rtps_time_t now;
    lumo_get_time(&now.seconds, &now.nanosec);
    // The order matters: the header opens the message and the timestamp applies to the submessages
    // after it. The first failing step ends the chain, so no DATA is added to a broken message.
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_timestamp(cdr, &now) ||
        !ptcp_send_submsg_data_wrap(ptcp, loc, false, cdr, extra_flags, &ptcp->diag_reply_sn,
                                    &ENTITYID_DIAG_REPLY_WRITER, &ENTITYID_DIAG_REPLY_READER,
                                    send_data, arg)) {
        pr_err(ERR_INVALID, "Send cmd reply error.");
        return -ERR_MCDR;
    }
    return 0;
#endif
}

// Permission is checked before the payload is looked at, so a refused sender neither reaches the
// request handlers nor takes the recorder role.
void diag_request_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                          const struct submessage_data* data,
                          const struct submessage_data_extra* extra)
{
    (void)entry;
    if (proxy == nullptr || data == nullptr || extra == nullptr || extra->ptcp == nullptr) return;
    if ((proxy->avail_builtin_eps & DISC_BIE_DIAG_REQUEST_WRITER) == 0) return;
    participant* ptcp = extra->ptcp;
    const uint16_t kind = data->extra_flags;
    // An unknown kind is dropped silently and does not count as refused.
    if (kind != EXTRA_FLAGS_NORMAL && kind != EXTRA_FLAGS_RECORDER_CMD) return;
    if (!diag_request_allowed(ptcp, proxy, kind)) {
        refuse(ptcp, proxy, kind);
        return;
    }
    const uint8_t* payload = nullptr;
    uint16_t size = 0;
    if (!request_payload(data, extra, &payload, &size)) {
        pr_err_limited(&ptcp->diag.malformed, ERR_INVALID, DIAG_MALFORMED_WHAT,
                       "Dropped a diagnostic request of ptcp [%.63s]: bad inline QoS.",
                       proxy->ptcp_name);
        return;
    }
    if (kind == EXTRA_FLAGS_RECORDER_CMD) {
        // Set before the size check, so an empty command is enough to take the recorder role; the
        // latest allowed sender holds it.
        ptcp->recorder_proxy = proxy;
        if (size == 0) return;
        // The byte order of the command comes from the sender's submessage flag, not from this
        // host.
        const bool le = (data->header.flags & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
        recorder_request_on_data(ptcp, payload, size, le);
        (void)recorder_reply_data(ptcp, payload, size);
        return;
    }
    (void)query_request_on_data(proxy, payload, size);
}

void diag_request_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                               const struct submessage_heartbeat* hb)
{
    (void)entry;
    (void)proxy;
    (void)hb;
}

// Nothing to prepare: the recorder role is taken by a command, not by coming online.
void diag_request_reader_on_ptcp_online(const struct buildin_reader* entry,
                                        struct participant* ptcp, struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    (void)proxy;
}

void diag_request_reader_on_ptcp_offline(const struct buildin_reader* entry,
                                         struct participant* ptcp, struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    (void)proxy;
}

// An ACKNACK makes this hook resend nothing.
void diag_reply_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack)
{
    (void)entry;
    (void)proxy;
    (void)acknack;
}

void diag_reply_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                                      struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || (proxy->avail_builtin_eps & DISC_BIE_DIAG_REPLY_READER) == 0) return;
    pr_info("Remote monitor reader ptcp [%.63s] online.", proxy->ptcp_name);
}

void diag_reply_writer_on_ptcp_offline(const struct buildin_writer* entry, struct participant* ptcp,
                                       struct participant_proxy* proxy)
{
    (void)entry;
    if (ptcp == nullptr || proxy == nullptr) return;
    // Comparing the pointers keeps the role with its holder: if A is the recorder and B goes
    // offline, A stays.
    if ((proxy->avail_builtin_eps & DISC_BIE_DIAG_REPLY_READER) != 0 &&
        ptcp->recorder_proxy == proxy)
        ptcp->recorder_proxy = nullptr;
}

} /* extern "C" */

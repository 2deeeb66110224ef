/* Answering a diagnostic query: read the request, pick the reply builder of
 * its command, send the reply run to the requester. */
#include <string.h>

#include "lumo/core/diag/diag.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/utils/log_limit.h"

namespace
{

// A request payload is decoded into a query_request, its command is mapped to a payload builder,
// and both go to diag_reply_send_data with a query_reply_data_info. The builders receive that info
// as their argument and keep their progress in it between passes. A null result from the mapping
// means the command has no reply here.
rtps_msg_payload_fn builder_of(int32_t command)
{
    switch (command) {
    case GET_PTCP_WR_INFO:
        return query_serialize_ptcp_wr_info_reply;
    case GET_WR_MATCH_GUIDS:
        return query_serialize_wr_match_guids_reply;
    case GET_W_SEND_INFO:
        return query_serialize_w_send_info_reply;
    case GET_R_RECV_INFO:
        return query_serialize_r_recv_info_reply;
    case GET_TOPIC_INFO:
        return query_serialize_topic_info_reply;
    default:
        return nullptr;
    }
}

} // namespace

extern "C" {

int32_t query_request_on_data(struct participant_proxy* ptcp_proxy, const uint8_t* data,
                              uint16_t size)
{
    // The participant is reached through the proxy, so both pointers must be set before anything
    // is read.
    if (ptcp_proxy == nullptr || ptcp_proxy->ptcp == nullptr) return -1;
    participant* ptcp = ptcp_proxy->ptcp;
    struct query_request req;
    if (!query_deserialize_request(data, size, &req)) {
        pr_err_limited(&ptcp->diag.malformed, ERR_INVALID, DIAG_MALFORMED_WHAT,
                       "Dropped a malformed diagnostic request of ptcp [%.63s].",
                       ptcp_proxy->ptcp_name);
        return -1;
    }
    const rtps_msg_payload_fn build = builder_of(req.command);
    // A well-formed request with an unhandled command is ignored and returns 0, unlike a malformed
    // one, which returns -1.
    if (build == nullptr) return 0;

    struct query_reply_data_info info;
    // Zeroing also starts the writer and reader indexes at 0, where the endpoint list begins.
    memset(&info, 0, sizeof(info));
    // These pointers refer to the local req, so they must not be used after this function returns.
    info.writer_id = &req.writer_guid;
    info.receiver = &req.reader_guid;
    info.query_sn.high = req.sn_high;
    info.query_sn.low = req.sn_low;
    info.ptcp_proxy = ptcp_proxy;
    info.ptcp = ptcp;
    info.cmd_kind = req.command;
    info.cmd_arg = req.target;
    memcpy(info.topic_name, req.topic_name, sizeof(info.topic_name));
    return diag_reply_send_data(ptcp, ptcp_proxy, EXTRA_FLAGS_NORMAL, build, &info);
}

} /* extern "C" */

/* Entry point of the diagnostic fuzz target and its seeds (tests/fuzz and
 * the corpus replay in tests/unit run the same function). The first byte of
 * an input selects what the rest is:
 *
 *   0  a query payload, in a request DATA from an allowed monitor
 *   1  a recorder command payload, little-endian DATA
 *   2  a recorder command payload, big-endian DATA
 *   3  what a monitoring tool receives: a reply payload for its parser and a
 *      whole message for its DATA walk
 *   4  a whole message to readers that mirror what they receive
 *
 * The participant is the receiver fuzz target's, with its peer named and
 * announcing the diagnostic endpoints; its sends are dropped. */
#ifndef LUMO_TESTS_SUPPORT_DIAG_FUZZ_H
#define LUMO_TESTS_SUPPORT_DIAG_FUZZ_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lumo/core/diag/diag.h"
#include "lumo/core/diag/recorder.h"
#include "lumo/diag/query.h"
#include "receiver_fuzz.h"

namespace diag_fuzz
{

using receiver_fuzz::bytes;
using receiver_fuzz::seed;

enum mode : uint8_t { QUERY = 0, COMMAND_LE = 1, COMMAND_BE = 2, MONITOR = 3, MIRROR = 4 };

inline receiver_fuzz::env& the_env()
{
    static receiver_fuzz::env e;
    static const char* const names[] = {"lumo_record"};
    test_config* c = e.cfg.get();
    c->attr.diag_list = names;
    c->attr.diag_list_num = 1;
    c->attr.recorder_list = names;
    c->attr.recorder_list_num = 1;
    return e;
}

/* The peer as an allowed recorder: named, announcing the diagnostic
 * endpoints, with a metatraffic locator the replies can go to. */
inline participant_proxy* ready_peer(receiver_fuzz::env& e)
{
    participant_proxy* peer = e.ready_peer();
    if (peer == nullptr) return nullptr;
    snprintf(peer->ptcp_name, sizeof(peer->ptcp_name), "lumo_record");
    peer->vendor_id = {{LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW}};
    peer->avail_builtin_eps |= DISC_BIE_DIAG_REQUEST_WRITER | DISC_BIE_DIAG_REPLY_READER;
    locator_init(&ptcp_proxy_get_locator_pair(&e.cfg->ptcp, peer, 0)->meta_uc_loc,
                 LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7410);
    return peer;
}

inline bytes request_message(const bytes& payload, uint16_t extra_flags, bool little)
{
    wire_msg m;
    m.header(receiver_fuzz::peer_prefix())
        .data(ENTITYID_DIAG_REQUEST_READER, ENTITYID_DIAG_REQUEST_WRITER, 1, payload, little,
              FLAG_DATA_PAYLOAD, 16, -1, extra_flags);
    return m.b;
}

inline int run(const uint8_t* data, size_t size)
{
    if (size < 1 || size > UINT16_MAX - 64) return 0;
    receiver_fuzz::env& e = the_env();
    participant* p = e.ready();
    participant_proxy* peer = ready_peer(e);
    const bytes rest(data + 1, data + size); /* exact size: over-reads are caught */
    switch (data[0]) {
    case QUERY:
    case COMMAND_LE:
    case COMMAND_BE: {
        const uint16_t flags = data[0] == QUERY ? EXTRA_FLAGS_NORMAL : EXTRA_FLAGS_RECORDER_CMD;
        const bytes m = request_message(rest, flags, data[0] != COMMAND_BE);
        msg_recv_process(p, m.data(), (uint16_t)m.size(), true);
        break;
    }
    case MONITOR: {
        static query_reply reply;
        (void)query_interface_parse_reply(rest.data(), rest.size(), &reply);
        size_t off = 0;
        query_data_view v;
        while (query_interface_next_data(rest.data(), rest.size(), &off, &v)) {
            if (v.payload != nullptr)
                (void)query_interface_parse_reply(v.payload, v.payload_size, &reply);
        }
        break;
    }
    case MIRROR: {
        p->recorder_proxy = peer;
        reader* r;
        foreach_ptcp_reader(p, r)
        {
            r->record_mode = SOA_CMD_ENTRANCE;
        }
        msg_recv_process(p, rest.data(), (uint16_t)rest.size(), false);
        foreach_ptcp_reader(p, r)
        {
            r->record_mode = SOA_CMD_DISABLE;
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

/* ---- seeds ---- */

inline bytes with_mode(uint8_t mode, bytes b)
{
    b.insert(b.begin(), mode);
    return b;
}

inline bytes query(int32_t cmd, const rtps_guid& target, const char* topic)
{
    query_request req = {};
    req.writer_guid.prefix = receiver_fuzz::peer_prefix();
    req.writer_guid.eid = ENTITYID_DIAG_REQUEST_WRITER;
    req.reader_guid.prefix = receiver_fuzz::peer_prefix();
    req.reader_guid.eid = ENTITYID_DIAG_REPLY_READER;
    req.sn_low = 1;
    req.command = cmd;
    req.target = target;
    snprintf(req.topic_name, sizeof(req.topic_name), "%s", topic);
    return receiver_fuzz::write_stream(
        [&](lumo_cdr_t* c) { query_interface_serialize_request(c, &req); }, 512);
}

inline std::vector<seed> seeds()
{
    receiver_fuzz::env& e = the_env();
    participant* p = e.ready();
    participant_proxy* peer = ready_peer(e);
    const rtps_guid_prefix own = p->guid_prefix;
    const rtps_guid w1 = {own, wire_eid(1, USER_DEFINED_WRITER_WITHOUT_KEY)};
    const rtps_guid r1 = {own, wire_eid(1, USER_DEFINED_READER_WITHOUT_KEY)};
    std::vector<seed> out;
    out.push_back({"query_list", with_mode(QUERY, query(GET_PTCP_WR_INFO, w1, ""))});
    out.push_back({"query_matches", with_mode(QUERY, query(GET_WR_MATCH_GUIDS, r1, ""))});
    out.push_back({"query_send", with_mode(QUERY, query(GET_W_SEND_INFO, w1, ""))});
    out.push_back({"query_recv", with_mode(QUERY, query(GET_R_RECV_INFO, r1, ""))});
    out.push_back({"query_topic", with_mode(QUERY, query(GET_TOPIC_INFO, w1, "topic_b"))});

    const bytes cmd = {SOA_CMD_EXPORT,  0, 2, 0, 0, 0, 1, 3, 0, 0, 1, 4,
                       SOA_CMD_DISABLE, 0, 1, 0, 0, 0, 2, 4};
    out.push_back({"command_le", with_mode(COMMAND_LE, cmd)});
    const bytes cmd_be = {0, SOA_CMD_ENTRANCE, 0, 1, 0, 0, 1, 0xC2};
    out.push_back({"command_be", with_mode(COMMAND_BE, cmd_be)});

    /* Replies as the participant builds them, and one whole message. */
    query_reply_data_info info = {};
    const rtps_guid requester = {receiver_fuzz::peer_prefix(), ENTITYID_DIAG_REPLY_READER};
    info.receiver = &requester;
    info.ptcp_proxy = peer;
    info.ptcp = p;
    const struct {
        const char* name;
        int32_t cmd;
        rtps_msg_payload_fn fn;
        rtps_guid target;
    } replies[] = {
        {"reply_list", GET_PTCP_WR_INFO, query_serialize_ptcp_wr_info_reply, w1},
        {"reply_matches", GET_WR_MATCH_GUIDS, query_serialize_wr_match_guids_reply, r1},
        {"reply_recv", GET_R_RECV_INFO, query_serialize_r_recv_info_reply, r1},
    };
    for (const auto& r : replies) {
        info.cmd_kind = r.cmd;
        info.cmd_arg = r.target;
        info.w_index = info.r_index = 0;
        out.push_back({r.name, with_mode(MONITOR, receiver_fuzz::write_stream(
                                                      [&](lumo_cdr_t* c) { r.fn(c, &info); },
                                                      MAX_DIAG_LENGTH))});
    }
    const bytes& last = out.back().second;
    out.push_back(
        {"reply_message",
         with_mode(MONITOR, request_message(bytes(last.begin() + 1, last.end()), 0, true))});

    for (const seed& s : receiver_fuzz::receiver_seeds())
        out.push_back({"mirror_" + s.first, with_mode(MIRROR, s.second)});
    return out;
}

} // namespace diag_fuzz

#endif

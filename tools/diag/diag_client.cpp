/*
 * Turns a participant into a diagnostic client that asks another participant questions and waits
 * for the answers. start() brings it up and diverts received messages to client_rx, and find()
 * picks the target by name; both must succeed before query() or command(), which read the target's
 * name. Those two send a message and wait in run_for(), which pumps the event loop. Meanwhile
 * client_rx sorts what arrives, and the fields it sets in the client (replies, complete,
 * echo_seen) end the wait.
 */
#include "diag_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lumo/core/diag/diag.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/lumo.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo/utils/time.h"
#include "mcdr/mcdr.h"

namespace diag
{

namespace
{

/* Time between repeats of an unanswered request. */
constexpr uint32_t RETRY_MS = 500;

/* The transport's callback has no room for a context: one client per
 * program. */
client* the_client = nullptr;

bool same_eid(const rtps_entity_id& a, const rtps_entity_id& b)
{
    return rtps_entity_id_equal(&a, &b);
}

// Joins the halves of an RTPS sequence number. The signed high half passes through uint32_t and
// uint64_t so that it is neither sign-extended nor shifted while negative; high 1 and low 5 give
// 4294967301.
int64_t sn_of(const query_data_view& v)
{
    return (int64_t)((uint64_t)(uint32_t)v.sn_high << 32 | v.sn_low);
}

void on_reply(client* c, const query_data_view& v)
{
    // want_sn is 0 while no query runs, which is why next_sn starts at 1. After complete is set,
    // repeated messages must not be appended to a finished reply.
    if (v.payload == nullptr || c->want_sn == 0 || c->complete) return;
    static query_reply r;
    if (!query_interface_parse_reply(v.payload, v.payload_size, &r)) return;
    // The reply header names the request it answers. query() takes a new number for each round, so
    // a late answer to an earlier round fails the next test instead of mixing with the new one.
    const int64_t sn = (int64_t)((uint64_t)(uint32_t)r.header.sn_high << 32 | r.header.sn_low);
    if (sn != c->want_sn || r.header.command != c->want_cmd) return;
    /* A lost message in the middle of a reply spoils it: ask again. */
    if (!c->replies.empty() && sn_of(v) != c->last_data_sn + 1) {
        // With DATA numbers 7, 8 and 10, the 10 is not 8 + 1. The collected part is dropped and
        // want_sn 0 makes on_reply() ignore the rest, until query() has waited out its round and
        // sends a new request.
        c->replies.clear();
        c->want_sn = 0;
        return;
    }
    c->last_data_sn = sn_of(v);
    c->replies.emplace_back(v.payload, v.payload + v.payload_size);
    if (!r.header.more) c->complete = true;
}

// An echo is known by its content, not by a number, so the echo of an earlier try of the same
// command confirms it too. An empty echo_want means that no command is waiting.
void on_echo(client* c, const query_data_view& v)
{
    if (c->echo_want.empty() || v.payload == nullptr) return;
    /* The echo carries the command as sent, padded to a multiple of 4. */
    if (v.payload_size < c->echo_want.size() ||
        memcmp(v.payload, c->echo_want.data(), c->echo_want.size()) != 0)
        return;
    c->echo_seen = true;
}

/* Replies, echoes and mirrored copies are the tool's; everything else goes
 * to the participant as usual. */
void client_rx(participant* ptcp, const uint8_t* buf, size_t len, locator_t* loc)
{
    client* c = the_client;
    bool ours = false;
    // 20 bytes is the length of the RTPS header; its last 12, from offset 8, are the sender's GUID
    // prefix.
    if (c != nullptr && len >= 20) {
        rtps_guid_prefix from;
        memcpy(from.id, buf + 8, sizeof(from.id));
        size_t off = 0;
        query_data_view v;
        while (query_interface_next_data(buf, len, &off, &v)) {
            if (!same_eid(v.reader_id, ENTITYID_DIAG_REPLY_READER)) continue;
            // One DATA for the reply reader keeps the whole message from the participant, even if
            // that DATA is then dropped because it does not come from the target.
            ours = true;
            if (same_eid(v.writer_id, ENTITYID_DIAG_REPLY_WRITER)) {
                if (!rtps_guid_prefix_equal(&from, &c->target_prefix)) continue;
                if (v.extra_flags == EXTRA_FLAGS_NORMAL) on_reply(c, v);
                if (v.extra_flags == EXTRA_FLAGS_RECORDER_CMD) on_echo(c, v);
            } else if (v.extra_flags == EXTRA_FLAGS_RECORDER_DATA && c->on_mirror) {
                c->on_mirror(buf, len, v);
            }
        }
    }
    if (!ours) ptcp_recv_cb(ptcp, buf, len, loc);
}

bool parse_interface(const std::string& text, udp_info* info)
{
    std::string addr = text, mask = "255.255.255.0";
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        addr = text.substr(0, slash);
        mask = text.substr(slash + 1);
    }
    in_addr a, m;
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || inet_pton(AF_INET, mask.c_str(), &m) != 1)
        return false;
    memcpy(info->addr, &a, 4);
    memcpy(info->mask, &m, 4);
    memcpy(&info->addr_uint32_le, &a, 4);
    memcpy(&info->mask_uint32_le, &m, 4);
    return true;
}

// What write_payload() is to write: the request when req is set (query), else the bytes of raw
// (command), which must then not be null.
struct payload_arg {
    const query_request* req;
    const bytes* raw;
};

bool write_payload(lumo_cdr_t* cdr, void* arg)
{
    const payload_arg* a = static_cast<const payload_arg*>(arg);
    if (a->req != nullptr) return query_interface_serialize_request(cdr, a->req);
    return mcdr_buffer_append_data(cdr, a->raw->data(), a->raw->size());
}

// Builds one message in the participant's send buffer and sends it to the target; extra_flags
// tells a query from a recorder command. The callers do not look at the result: a failed send
// counts as an unanswered one and is repeated after RETRY_MS.
bool send_request(client* c, uint16_t extra_flags, const payload_arg& arg, int64_t sn)
{
    const locator_t* loc = diag_reply_locator(c->ptcp, c->target);
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(c->ptcp);
    if (loc == nullptr || cdr == nullptr) return false;
    mcdr_reset_buffer(cdr);
    rtps_time_t now;
    lumo_get_time(&now.seconds, &now.nanosec);
    const rtps_sn s = rtps_sn_from_int64(sn);
    if (!rtps_msg_add_header(cdr, &c->ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_timestamp(cdr, &now) ||
        !rtps_msg_add_submsg_data_wrap(cdr, extra_flags, &s, &ENTITYID_DIAG_REQUEST_WRITER,
                                       &ENTITYID_DIAG_REQUEST_READER, write_payload,
                                       const_cast<payload_arg*>(&arg)))
        return false;
    return ptcp_send_buffer_to(c->ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr),
                               loc, false) == 0;
}

/* The target may be replaced by a restart: follow it by name. */
void refresh_target(client* c, const std::string& name)
{
    participant_proxy* p;
    foreach_ptcp_proxy(c->ptcp, p)
    {
        if (name == p->ptcp_name) {
            // Both fields must change together: the pointer gives the address to send to, the
            // prefix decides whose answers client_rx accepts. If nobody has the name at the
            // moment, both stay as they were.
            c->target = p;
            c->target_prefix = p->guid.prefix;
            return;
        }
    }
}

} // namespace

// The monotonic clock does not jump when the wall clock is set. The value is good for deadlines
// and differences, not as a time of day.
uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Saves the real standard output under a new descriptor, then points descriptor 1 elsewhere, so
// that later prints to stdout miss the results. If the copy cannot be made, results and log lines
// share stdout.
FILE* take_stdout(bool show_log)
{
    // Text still in the stdio buffer would otherwise come out at the new destination.
    fflush(stdout);
    const int results = dup(STDOUT_FILENO);
    FILE* f = results >= 0 ? fdopen(results, "w") : nullptr;
    if (f == nullptr) return stdout;
    // A stream on a pipe or file is fully buffered by default; this way a reader gets a line as
    // soon as it is written.
    setvbuf(f, nullptr, _IOLBF, 0);
    const int sink = show_log ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
    return f;
}

const char* common_usage()
{
    return "  -p, --participant NAME  the participant to ask (required)\n"
           "  --domain D              domain 0..232 (default 0)\n"
           "  --interface A[/M]       local interface address and mask\n"
           "                          (default 127.0.0.1/255.0.0.0)\n"
           "  --timeout MS            time to find the participant and for each answer,\n"
           "                          100..600000 (default 3000)\n";
}

// On a match *i is moved onto the value, and the caller's own loop step then passes it. A field
// may be set before its check, so the options must not be used after -1.
int parse_common(int argc, char** argv, int* i, options* o, std::string* err)
{
    const char* a = argv[*i];
    const bool known = strcmp(a, "-p") == 0 || strcmp(a, "--participant") == 0 ||
                       strcmp(a, "--domain") == 0 || strcmp(a, "--interface") == 0 ||
                       strcmp(a, "--timeout") == 0;
    if (!known) return 0;
    if (*i + 1 >= argc) {
        *err = std::string("missing value for '") + a + "'";
        return -1;
    }
    const char* v = argv[++*i];
    uint32_t n = 0;
    bool ok = true;
    if (a[1] == 'p' || strcmp(a, "--participant") == 0) {
        ok = *v != '\0' && strlen(v) < MAX_PCTP_NAME_LEN;
        o->target = v;
    } else if (strcmp(a, "--domain") == 0) {
        ok = lumo_parse_u32(v, 0, 232, &n);
        o->domain = (int)n;
    } else if (strcmp(a, "--interface") == 0) {
        // Parsed here just to check it; start() parses the kept text again into the client.
        udp_info scratch;
        ok = parse_interface(v, &scratch);
        o->interface = v;
    } else {
        ok = lumo_parse_u32(v, 100, 600000, &o->timeout_ms);
    }
    if (!ok) {
        *err = std::string("bad value for '") + a + "': '" + v + "'";
        return -1;
    }
    return 1;
}

// Changes copies of the attributes and UDP settings, so the configured ones stay as they are. The
// participant is left pointing into *c: the client must not move, and must live as long as the
// participant runs.
bool start(client* c, participant* ptcp, const options& o, std::string* err)
{
    c->ptcp = ptcp;
    c->attr = *ptcp->attr;
    if (o.domain >= 0) c->attr.domain_id = (uint8_t)o.domain;
    if (!o.interface.empty()) {
        c->udp = *c->attr.trans_info.udp;
        parse_interface(o.interface, &c->iface);
        c->udp.info = &c->iface;
        c->udp.info_cnt = 1;
        c->attr.trans_info.udp = &c->udp;
    }
    // The attributes and the endpoint bits must be in place before Rte_Dds_Init(), which brings
    // the participant up with them.
    ptcp->attr = &c->attr;
    /* What makes this participant a monitor for the others. */
    ptcp->pdp_template->builtin_endpoint_set_value |=
        DISC_BIE_DIAG_REQUEST_WRITER | DISC_BIE_DIAG_REPLY_READER;

    c->loop = lumo_event_loop_create(LUMO_SCHED_PERIOD_MS);
    if (c->loop == nullptr) {
        *err = "cannot start the event loop";
        return false;
    }
    if (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) {
        *err = "cannot bring up the participant on the interface";
        return false;
    }
    udp_transport* t = udp_trans_of(ptcp);
    if (t == nullptr) {
        *err = "the participant has no UDP transport";
        return false;
    }
    the_client = c;
    t->recv_callback = client_rx;
    return true;
}

// Does nothing unless the participant was started, so it may also follow a start() that failed.
void stop(client* c)
{
    if (c->ptcp != nullptr && c->ptcp->started) ptcp_spdp_announce_offline(c->ptcp);
}

// The condition is tested before each wait, so one that already holds returns at once. The caller
// is not told why it returned; query() and command() look at their own flag afterwards.
void run_for(client* c, uint32_t ms, const std::function<bool()>& until)
{
    const uint64_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (until && until()) return;
        const uint32_t flags = lumo_event_loop_wait(c->loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(c->ptcp, 0);
        if (flags & LUMO_EV_TIMER) (void)Rte_Dds_Ptcp_Timer_Handler(c->ptcp);
    }
}

// Pumps the loop in slices of 20 ms and searches the known participants after each. One with the
// right name but no request reader is not taken yet and the wait goes on; seen just chooses the
// error message and is not followed as a pointer.
bool find(client* c, const options& o, std::string* err)
{
    const uint64_t end = now_ms() + o.timeout_ms;
    participant_proxy* seen = nullptr;
    while (now_ms() < end) {
        run_for(c, 20);
        participant_proxy* p;
        foreach_ptcp_proxy(c->ptcp, p)
        {
            if (o.target != p->ptcp_name) continue;
            seen = p;
            if ((p->avail_builtin_eps & DISC_BIE_DIAG_REQUEST_READER) == 0) continue;
            c->target = p;
            c->target_prefix = p->guid.prefix;
            return true;
        }
    }
    char domain[16];
    snprintf(domain, sizeof(domain), "%u", (unsigned)c->ptcp->attr->domain_id);
    if (seen != nullptr)
        *err = "participant '" + o.target + "' does not offer diagnostics";
    else
        *err = "participant '" + o.target + "' not found in domain " + domain + " within " +
               std::to_string(o.timeout_ms) + " ms";
    return false;
}

// Works in rounds of RETRY_MS, and the time limit is tested between rounds. With 1200 ms, rounds
// start at about 0, 500 and 1000, and the call gives up near 1500.
bool query(client* c, int32_t cmd, const rtps_guid* target, const char* topic, uint32_t timeout_ms,
           std::vector<bytes>* payloads)
{
    // A copy, because refresh_target() may switch c->target to another proxy during the loop.
    const std::string name = c->target->ptcp_name;
    query_request req = {};
    req.writer_guid = {c->ptcp->guid_prefix, ENTITYID_DIAG_REQUEST_WRITER};
    req.reader_guid = {c->ptcp->guid_prefix, ENTITYID_DIAG_REPLY_READER};
    req.command = cmd;
    if (target != nullptr) req.target = *target;
    if (topic != nullptr) snprintf(req.topic_name, sizeof(req.topic_name), "%s", topic);
    const payload_arg arg = {&req, nullptr};

    const uint64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        refresh_target(c, name);
        // The number and the emptied collection must be set before sending, so that the answer is
        // not measured against the previous round.
        const int64_t sn = c->next_sn++;
        req.sn_high = (int32_t)(sn >> 32);
        req.sn_low = (uint32_t)sn;
        c->replies.clear();
        c->complete = false;
        c->last_data_sn = -1;
        c->want_cmd = cmd;
        c->want_sn = sn;
        send_request(c, EXTRA_FLAGS_NORMAL, arg, sn);
        run_for(c, RETRY_MS, [c] { return c->complete; });
        if (c->complete) {
            *payloads = c->replies;
            c->want_sn = 0;
            return true;
        }
    }
    c->want_sn = 0;
    return false;
}

bool command(client* c, const bytes& payload, uint32_t timeout_ms)
{
    const std::string name = c->target->ptcp_name;
    const payload_arg arg = {nullptr, &payload};
    c->echo_want = payload;
    const uint64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        refresh_target(c, name);
        c->echo_seen = false;
        // Commands and queries draw on one counter, as both go out under the same request writer.
        send_request(c, EXTRA_FLAGS_RECORDER_CMD, arg, c->next_sn++);
        run_for(c, RETRY_MS, [c] { return c->echo_seen; });
        if (c->echo_seen) break;
    }
    c->echo_want.clear();
    return c->echo_seen;
}

std::string name_of(client* c, const rtps_guid_prefix& prefix)
{
    participant_proxy* p = ptcp_get_proxy_with_guid_prefix(c->ptcp, &prefix);
    return p != nullptr ? printable(p->ptcp_name) : std::string();
}

std::string eid_text(const rtps_entity_id& e)
{
    char b[16];
    snprintf(b, sizeof(b), "%02x%02x%02x%02x", e.entity_key[0], e.entity_key[1], e.entity_key[2],
             e.entity_kind);
    return b;
}

// Three groups of eight hex digits split by dots, a colon, then the entity id. lumo_monitor cuts
// at the colon to get the prefix alone, so the prefix part must not contain one.
std::string guid_text(const rtps_guid& g)
{
    std::string s;
    char b[4];
    for (int i = 0; i < 12; ++i) {
        snprintf(b, sizeof(b), "%02x", g.prefix.id[i]);
        s += b;
        if (i == 3 || i == 7) s += '.';
    }
    return s + ":" + eid_text(g.eid);
}

// Bytes from 0x80 up pass unchanged, so UTF-8 survives. Without the cast they would be negative
// where char is signed, and count as control characters.
std::string printable(const char* s)
{
    std::string out;
    for (; *s != '\0'; ++s)
        out += ((unsigned char)*s < 0x20 || *s == 0x7f) ? '?' : *s;
    return out;
}

std::string json_string(const char* s)
{
    std::string out = "\"";
    for (; *s != '\0'; ++s) {
        const unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20 || ch == 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", ch);
            out += b;
        } else {
            out += (char)ch;
        }
    }
    return out + "\"";
}

} // namespace diag

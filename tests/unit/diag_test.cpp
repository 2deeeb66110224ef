// test-labels: cross
/* Diagnostic queries and the recorder inside one participant without
 * sockets: requests are handed to its receiver, and what it sends is checked
 * byte for byte against payloads written here field by field. */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/diag/diag.h"
#include "lumo/core/diag/recorder.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/diag/query.h"
#include "receiver_wire.h"
#include "sim_node.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Tests how a participant answers diagnostic queries and how it obeys and feeds a recorder. The
// small builders below write expected requests and replies byte by byte, so the library's own
// serializer is not used to check itself. A diag_node holds one simulated participant and two
// remote tools; a test hands it a request through ask(), command() or receive(), and replies()
// unpacks the DATA it sent back. The recorder tests also set a record mode on a writer or reader,
// pass a sample through, and compare the mirrored copy with the user message. Sent messages
// collect in the node until take_sent() is called, so helpers empty that store before they act.
const rtps_entity_id REQ_W = ENTITYID_DIAG_REQUEST_WRITER;
const rtps_entity_id REQ_R = ENTITYID_DIAG_REQUEST_READER;
const rtps_entity_id REP_W = ENTITYID_DIAG_REPLY_WRITER;
const rtps_entity_id REP_R = ENTITYID_DIAG_REPLY_READER;

// Fills the whole prefix with one tag byte, so peers with different tags have different prefixes
// and are easy to tell apart in a failed byte comparison.
rtps_guid_prefix prefix_of(uint8_t tag)
{
    rtps_guid_prefix p;
    memset(p.id, tag, sizeof(p.id));
    return p;
}

rtps_guid guid_of(const rtps_guid_prefix& p, rtps_entity_id e)
{
    rtps_guid g;
    g.prefix = p;
    g.eid = e;
    return g;
}

/* ---- the expected payloads, little-endian, aligned from the payload start ---- */

wire_msg& pad(wire_msg& w, size_t n)
{
    // Alignment is counted from the start of the buffer, so a builder must hold the payload alone,
    // with no message header in front. A size that is already a multiple of n adds nothing.
    while (w.b.size() % n != 0)
        w.u8(0);
    return w;
}

wire_msg& str(wire_msg& w, const std::string& s)
{
    // The count includes the terminating NUL: "door" is written as 5 followed by five bytes.
    // Nothing is padded after the text; the next aligned field does that itself.
    pad(w, 4).u32((uint32_t)s.size() + 1).bytes(s.c_str(), s.size() + 1);
    return w;
}

wire_msg& u64(wire_msg& w, uint64_t v)
{
    // The low word goes first, after padding to 8. At offset 108, for example, four zero bytes are
    // written and the value starts at 112.
    return pad(w, 8).u32((uint32_t)v).u32((uint32_t)(v >> 32));
}

wire_msg& guid(wire_msg& w, const rtps_guid_prefix& p, rtps_entity_id e)
{
    // Prefix and entity id are plain byte arrays, so a GUID is written without alignment and may
    // start at an odd offset, as it does in the topic reply.
    return w.bytes(p.id, 12).eid(e);
}

// Builds the fixed front of a reply, 60 bytes long: the more flag and three zeros, the
// encapsulation at 4, the requester's GUID at 8, the echoed request number at 24, a 16-byte block
// made from the requester's prefix at 32, two words at 48 and 52, and the command at 56. Offsets
// used in later tests rely on this length.
wire_msg reply_head(const rtps_guid_prefix& requester, int64_t sn, int32_t cmd, bool more = false)
{
    wire_msg w;
    w.u8(more ? 1 : 0).u8(0).u8(0).u8(0).u8(0x00).u8(0x01).u8(0).u8(0);
    guid(w, requester, REQ_W).sn(sn).bytes(requester.id, 12).bytes(requester.id, 4);
    w.u32(1).u8(0).u8(0).u8(0).u8(0).u32((uint32_t)cmd);
    return w;
}

void endpoint_entry(wire_msg& w, uint8_t type, int32_t matched, const rtps_guid_prefix& p,
                    rtps_entity_id e, const std::string& topic, const std::string& type_name)
{
    // The type byte is not aligned, but the count after it is. An entry therefore takes fewer
    // padding bytes when the one before it ended at an offset that is 3 above a multiple of 4.
    w.u8(type);
    pad(w, 4).u32((uint32_t)matched);
    guid(w, p, e);
    str(w, topic);
    str(w, type_name);
}

/* The request a monitoring tool sends, written field by field. */
bytes request(const rtps_guid_prefix& requester, int64_t sn, int32_t cmd, const rtps_guid* target,
              const char* topic, const std::string& note = "")
{
    wire_msg w;
    w.u32(0).u8(0x00).u8(0x01).u16(0);
    guid(w, requester, REQ_W).sn(sn);
    guid(w, requester, REP_R);
    // With an empty note the string takes five bytes from offset 48 to 53, and padding moves the
    // command to 56. The target or topic then starts at 60, which makes a request with a target 76
    // bytes long.
    pad(str(w, note), 4).u32((uint32_t)cmd);
    // Target and topic are both optional here, so a test can write just the one that its command
    // carries.
    if (target != nullptr) guid(w, target->prefix, target->eid);
    if (topic != nullptr) str(w, topic);
    return w.b;
}

/* ---- what the participant sent ---- */

struct reply_msg {
    locator_t loc;
    uint16_t extra_flags;
    rtps_entity_id reader_id, writer_id;
    int64_t sn;
    size_t size; /* of the whole message */
    bytes payload;
};

// Walks each sent message with a running offset, so several DATA in one message give several
// entries. The payload is copied into the result because callers pass the temporary list from
// take_sent(), which is gone once the call expression ends.
std::vector<reply_msg> replies(const std::vector<sim::sent_msg>& sent)
{
    std::vector<reply_msg> out;
    for (const sim::sent_msg& m : sent) {
        size_t off = 0;
        query_data_view v;
        while (query_interface_next_data(m.bytes.data(), m.bytes.size(), &off, &v)) {
            // The high half goes through uint32_t before it is widened, so a negative value cannot
            // spread its sign bits, and the shift is done on an unsigned type.
            reply_msg r{m.loc,
                        v.extra_flags,
                        v.reader_id,
                        v.writer_id,
                        (int64_t)((uint64_t)(uint32_t)v.sn_high << 32 | v.sn_low),
                        m.bytes.size(),
                        bytes(v.payload, v.payload + v.payload_size)};
            out.push_back(r);
        }
    }
    return out;
}

bool same_eid(rtps_entity_id a, rtps_entity_id b)
{
    return rtps_entity_id_equal(&a, &b);
}

// Compares just the four IPv4 bytes with kind and port, so other parts of the locator cannot make
// two equal destinations differ.
bool same_loc(const locator_t& a, const locator_t& b)
{
    return a.kind == b.kind && a.port == b.port && memcmp(a.ipv4_addr, b.ipv4_addr, 4) == 0;
}

int32_t unreachable_10(transport*, const locator_t* loc)
{
    return loc->ipv4_addr[0] == 10 ? -ERR_NOENT : 1;
}

// Writes a four-byte little-endian CDR header and the four sample bytes, which is why fewer than 8
// bytes of room is a failure. The fixed size of 8 is what makes the 64-byte user message in the
// recorder tests predictable.
bool serialize_u32(void* sample, serialized_payload* p)
{
    const uint8_t head[4] = {0x00, 0x01, 0x00, 0x00};
    if (p->length < 8) return false;
    memcpy(p->data, head, 4);
    memcpy(p->data + 4, sample, 4);
    p->recv_size = 8;
    return true;
}

// These arrays are at namespace scope because the node's attributes keep pointers to them. The
// first list allows queries and the second recorder commands, so lumo_monitor may ask but not
// command.
const char* const diag_names[] = {"lumo_monitor", "lumo_record"};
const char* const recorder_names[] = {"lumo_record"};

/* A participant "node1" that serves "lumo_monitor" (queries) and
 * "lumo_record" (queries and recorder commands), both known to it. */
struct diag_node {
    // Owns the simulated node; p points inside it, so it is valid only while this pointer holds
    // the node.
    std::unique_ptr<sim::node> n;
    participant* p = nullptr;
    participant_proxy* mon = nullptr;
    participant_proxy* rec = nullptr;
    int64_t next_sn = 1;

    diag_node(const std::vector<std::string>& wtopics, const std::vector<std::string>& rtopics)
    {
        n = sim::make_node(1, wtopics, rtopics);
        p = &n->ptcp;
        n->attr.diag_list = diag_names;
        n->attr.diag_list_num = 2;
        n->attr.recorder_list = recorder_names;
        n->attr.recorder_list_num = 1;
        n->type.serialize = serialize_u32;
        // Runs after the allow-lists and the serializer are set and before any tool is added, so a
        // failure here shows up before the test sends its first request.
        EXPECT_EQ(0, ptcp_diag_init(p));
        mon = tool("lumo_monitor", 0x21, 5);
        rec = tool("lumo_record", 0x22, 6);
    }

    // Adds a remote participant with the given name and the two built-in endpoints a diagnostic
    // tool needs. The name decides what it may do: a tool called "intruder" has the same endpoints
    // as the others and is still refused.
    participant_proxy* tool(const char* name, uint8_t tag, uint8_t id)
    {
        participant_proxy* t = n->add_peer(prefix_of(tag), id);
        if (t == nullptr) abort(); /* sim::PEERS remote participants at most */
        snprintf(t->ptcp_name, sizeof(t->ptcp_name), "%s", name);
        // The bits are added to those the peer already has. Without the request writer bit the
        // participant drops the request, which the refusal test checks by clearing it.
        t->avail_builtin_eps |= DISC_BIE_DIAG_REQUEST_WRITER | DISC_BIE_DIAG_REPLY_READER;
        return t;
    }

    const locator_t& meta_loc(participant_proxy* t) const
    {
        return ptcp_proxy_pairs(t)->meta_uc_loc;
    }

    /* One request DATA from `from`, as its whole message. */
    bytes message(participant_proxy* from, uint16_t extra_flags, const bytes& payload,
                  bool little = true)
    {
        wire_msg m;
        // The vendor id is read from the proxy at the time of the call, so a test that changes it
        // beforehand changes the message header too. The DATA takes a fresh sequence number each
        // time, separate from the request number inside the payload.
        m.header(from->guid.prefix, from->vendor_id.id[0], from->vendor_id.id[1])
            .data(REQ_R, REQ_W, next_sn++, payload, little, FLAG_DATA_PAYLOAD, 16, -1, extra_flags);
        return m.b;
    }

    // Sends one query and returns the replies to it alone, since what was sent earlier is thrown
    // away first. The request number is fixed at 77, which is why expected replies are built with
    // 77, whatever the DATA's own number is.
    std::vector<reply_msg> ask(participant_proxy* from, int32_t cmd, const rtps_guid* target,
                               const char* topic = nullptr)
    {
        n->take_sent();
        n->receive(message(from, 0, request(from->guid.prefix, 77, cmd, target, topic)));
        return replies(n->take_sent());
    }

    std::vector<reply_msg> command(participant_proxy* from, const bytes& payload,
                                   bool little = true)
    {
        n->take_sent();
        // The extra flag is what marks the DATA as a recorder command; queries use the same
        // endpoints with the flags at 0.
        n->receive(message(from, EXTRA_FLAGS_RECORDER_CMD, payload, little));
        return replies(n->take_sent());
    }

    writer* w(int i)
    {
        return &n->writers[i];
    }
    reader* r(int i)
    {
        return &n->readers[i];
    }

    /* A remote reader of `peer` matched with local writer i. */
    void match_reader(int i, participant_proxy* peer, uint16_t number)
    {
        // The proxy comes from the writer's own pool, as the library expects for a proxy it will
        // hold. A failed ASSERT leaves only this helper, not the calling test, though the test is
        // still marked as failed.
        reader_proxy* rp = static_cast<reader_proxy*>(mem_pool_alloc(&w(i)->proxies));
        ASSERT_NE(nullptr, rp);
        ASSERT_EQ(0, reader_proxy_init(rp, peer, wire_eid(number, 0x04), false, 0));
        writer_add_proxy(w(i), rp);
    }

    /* A remote writer of `peer` matched with local reader i. */
    void match_writer(int i, participant_proxy* peer, uint16_t number)
    {
        // Mirrors match_reader with the roles swapped: the pool belongs to the local reader, and
        // the remote id gets the writer kind 0x03 instead of the reader kind 0x04.
        writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r(i)->proxies));
        ASSERT_NE(nullptr, wp);
        writer_proxy_init(wp, peer, wire_eid(number, 0x03), 0);
        ASSERT_TRUE(reader_add_proxy(r(i), wp));
    }
};

/* ---- queries ---- */

TEST(DiagQuery, EachQueryIsAnsweredWithItsReplyBytes)
{
    // "wonly" and "door" each exist on one side only, while "speed" has both a writer and a
    // reader. That covers the three outcomes of a topic query besides the unknown topic.
    diag_node d({"wonly", "speed"}, {"door", "speed"});
    participant_proxy* peer_a = d.n->add_peer(prefix_of(0x31), 2);
    participant_proxy* peer_b = d.n->add_peer(prefix_of(0x32), 3);
    d.match_reader(0, peer_a, 7);
    d.match_reader(0, peer_b, 8);
    d.match_writer(0, peer_a, 9);
    // The counters are set by hand to different values, so a reply that puts one of them in the
    // wrong field cannot pass. 300 also needs more than one byte, which shows the byte order.
    d.w(0)->committed_sample = 7;
    d.r(0)->committed_sample = 5;
    d.r(0)->lost_sample = 300;
    d.r(0)->rejected_sample = 2;

    const rtps_guid_prefix own = d.p->guid_prefix;
    const rtps_guid_prefix mon = d.mon->guid.prefix;
    // Local writers are numbered from 0x100 and local readers from 0x200 in the order of the topic
    // lists, so these are the ids the node gave its four endpoints.
    const rtps_entity_id w0 = wire_eid(0x100, 3), w1 = wire_eid(0x101, 3);
    const rtps_entity_id r0 = wire_eid(0x200, 4), r1 = wire_eid(0x201, 4);

    wire_msg list = reply_head(mon, 77, GET_PTCP_WR_INFO);
    list.u32(4);
    endpoint_entry(list, 0, 2, own, w0, "wonly", "Sedp::Type");
    endpoint_entry(list, 0, 0, own, w1, "speed", "Sedp::Type");
    endpoint_entry(list, 1, 1, own, r0, "door", "Sedp::Type");
    endpoint_entry(list, 1, 0, own, r1, "speed", "Sedp::Type");

    wire_msg wmatch = reply_head(mon, 77, GET_WR_MATCH_GUIDS);
    guid(guid(wmatch.u32(2), prefix_of(0x31), wire_eid(7, 4)), prefix_of(0x32), wire_eid(8, 4));
    wire_msg rmatch = reply_head(mon, 77, GET_WR_MATCH_GUIDS);
    guid(rmatch.u32(1), prefix_of(0x31), wire_eid(9, 3));
    wire_msg nomatch = reply_head(mon, 77, GET_WR_MATCH_GUIDS);
    nomatch.u32(0);

    wire_msg send = reply_head(mon, 77, GET_W_SEND_INFO);
    // The three words end at offset 72, already a multiple of 8, so neither 64-bit value adds
    // padding here.
    u64(u64(send.u32(0).u32(7).u32(0), 0), 0);
    wire_msg recv = reply_head(mon, 77, GET_R_RECV_INFO);
    u64(guid(recv.u32(1), {}, {}), 5).u32(1);
    // The second GUID ends at 108, so the 64-bit 300 is preceded by four padding bytes and starts
    // at 112. In the block before it, the 5 falls on 80 and needs none.
    u64(guid(recv, {}, {}), 300).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(2);

    wire_msg topic_w = reply_head(mon, 77, GET_TOPIC_INFO);
    guid(topic_w.u8(0), own, w0);
    // After the type byte and the GUID the offset is 77, so three zeros bring the counters to 80.
    // The name then ends at 106, one of the payloads that needs the DATA padding added in the loop
    // below.
    str(pad(topic_w, 4).u32(7).u32(0).u32(0).u32(0), "node1");
    wire_msg topic_r = reply_head(mon, 77, GET_TOPIC_INFO);
    guid(topic_r.u8(1), own, r0);
    str(pad(topic_r, 4).u32(0).u32(5).u32(300).u32(2), "node1");

    // The endpoint list is asked of the participant as a whole, so its target has the unknown
    // entity id.
    const rtps_guid any = guid_of(own, ENTITYID_UNKNOWN);
    const rtps_guid gw0 = guid_of(own, w0), gr0 = guid_of(own, r0);
    const rtps_guid gmissing_w = guid_of(own, wire_eid(0x999, 3));
    const rtps_guid gmissing_r = guid_of(own, wire_eid(0x999, 4));
    const rtps_guid gbuiltin = guid_of(own, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER);

    // One query with the exact payload and log lines it should give. A lookup that fails still
    // gets a reply: match queries return a count of 0, while the counter and topic queries return
    // the 60-byte head alone.
    struct query_case {
        const char* what;
        int32_t cmd;
        const rtps_guid* target;
        const char* topic;
        bytes payload;
        std::vector<std::string> logs;
    } cases[] = {
        {"endpoint list", GET_PTCP_WR_INFO, &any, nullptr, list.b, {}},
        {"matches of a writer", GET_WR_MATCH_GUIDS, &gw0, nullptr, wmatch.b, {}},
        {"matches of a reader", GET_WR_MATCH_GUIDS, &gr0, nullptr, rmatch.b, {}},
        {"matches of a missing writer",
         GET_WR_MATCH_GUIDS,
         &gmissing_w,
         nullptr,
         nomatch.b,
         {"find local_writer failed"}},
        {"matches of a missing reader",
         GET_WR_MATCH_GUIDS,
         &gmissing_r,
         nullptr,
         nomatch.b,
         {"find local_reader failed"}},
        {"matches of no user endpoint",
         GET_WR_MATCH_GUIDS,
         &gbuiltin,
         nullptr,
         nomatch.b,
         {"get WR_MatchGuids_reply failed!"}},
        {"send counters", GET_W_SEND_INFO, &gw0, nullptr, send.b, {}},
        {"send counters of a missing writer",
         GET_W_SEND_INFO,
         &gmissing_w,
         nullptr,
         reply_head(mon, 77, GET_W_SEND_INFO).b,
         {"find local_writer failed"}},
        {"receive counters", GET_R_RECV_INFO, &gr0, nullptr, recv.b, {}},
        {"receive counters of a missing reader",
         GET_R_RECV_INFO,
         &gmissing_r,
         nullptr,
         reply_head(mon, 77, GET_R_RECV_INFO).b,
         {"find reader failed by guid"}},
        {"topic with only a writer", GET_TOPIC_INFO, nullptr, "wonly", topic_w.b, {}},
        {"topic with only a reader", GET_TOPIC_INFO, nullptr, "door", topic_r.b, {}},
        {"topic with a writer and a reader",
         GET_TOPIC_INFO,
         nullptr,
         "speed",
         reply_head(mon, 77, GET_TOPIC_INFO).b,
         {"find writer/reader failed by topic"}},
        {"unknown topic",
         GET_TOPIC_INFO,
         nullptr,
         "none",
         reply_head(mon, 77, GET_TOPIC_INFO).b,
         {"find writer/reader failed by topic"}},
    };
    // Counts across all cases, because the participant numbers its replies in one sequence,
    // whichever query they answer.
    int64_t sn = 0;
    for (const query_case& c : cases) {
        logcap::clear();
        const std::vector<reply_msg> got = d.ask(d.mon, c.cmd, c.target, c.topic);
        ASSERT_EQ(1u, got.size()) << c.what;
        const reply_msg& m = got[0];
        EXPECT_TRUE(same_loc(d.meta_loc(d.mon), m.loc)) << c.what;
        EXPECT_EQ(0, m.extra_flags) << c.what;
        EXPECT_TRUE(same_eid(REP_R, m.reader_id) && same_eid(REP_W, m.writer_id)) << c.what;
        EXPECT_EQ(++sn, m.sn) << c.what << ": one reply number per message";
        bytes want = c.payload;
        while (want.size() % 4 != 0)
            want.push_back(0); /* the DATA's padding */
        EXPECT_EQ(want, m.payload) << c.what;
        // Compares the whole list of log texts, so a successful query that logs anything fails as
        // well.
        EXPECT_EQ(c.logs, logcap::texts()) << c.what;
    }
    // A target or topic that was not found is an answered query, so it must not add to the
    // refusals.
    EXPECT_EQ(0u, d.p->diag.refused);
}

TEST(DiagQuery, LongEndpointListContinuesInTheNextMessages)
{
    std::vector<std::string> topics;
    // Fills the node with as many writers and readers as it can hold, with names long enough that
    // the list cannot fit in one message.
    for (int i = 0; i < sim::EPS; ++i)
        topics.push_back("vehicle/body/long_topic_name_for_the_list_" + std::to_string(i));
    diag_node d(topics, topics);
    const rtps_guid any = guid_of(d.p->guid_prefix, ENTITYID_UNKNOWN);
    const std::vector<reply_msg> got = d.ask(d.mon, GET_PTCP_WR_INFO, &any);
    // Three messages are the least that include one in the middle, which both continues a list and
    // is continued.
    ASSERT_GE(got.size(), 3u);

    std::vector<std::string> listed;
    for (size_t i = 0; i < got.size(); ++i) {
        static query_reply rep;
        ASSERT_TRUE(
            query_interface_parse_reply(got[i].payload.data(), got[i].payload.size(), &rep));
        // The more flag is set on each message but the last; a tool uses it to know when the list
        // is complete.
        EXPECT_EQ(i + 1 < got.size(), rep.header.more) << "message " << i;
        EXPECT_EQ((int64_t)i + 1, got[i].sn) << "reply numbers follow each other";
        EXPECT_LE(got[i].size, (size_t)MAX_DIAG_LENGTH);
        // If the parser kept fewer entries than the message held, the comparison of the collected
        // names below would be missing some of them.
        EXPECT_EQ(rep.count, rep.kept);
        for (uint32_t k = 0; k < rep.kept; ++k) {
            const writer_reader_info& e = rep.body.endpoints[k];
            listed.push_back(std::string(e.type == 0 ? "w:" : "r:") + e.topic_name);
        }
        /* A message ends only where the next entry would not have fitted. */
        if (i + 1 < got.size()) {
            // An entry with a one-digit topic takes 84 bytes after the first: 1 for the type, 4
            // for the count, 16 for the GUID, 4 + 44 for the topic and 4 + 11 for the type name. A
            // message with that much room left would have ended too early.
            EXPECT_GT(got[i].size + 80, (size_t)MAX_DIAG_LENGTH);
        }
    }
    std::vector<std::string> want;
    for (const std::string& t : topics)
        want.push_back("w:" + t);
    for (const std::string& t : topics)
        want.push_back("r:" + t);
    // Order counts too: the writers come first, then the readers, each in the order they were
    // created, with no entry lost or repeated where one message ends and the next begins.
    EXPECT_EQ(want, listed);
}

TEST(DiagQuery, EntryThatFitsNoMessageEndsTheReply)
{
    diag_node d({std::string(60, 'x')}, {});
    /* A transmit buffer too small for the one entry even in a message of
     * its own. */
    mcdr_init_buffer(&d.n->tx_cdr, d.n->tx, 200);
    logcap::clear();
    const rtps_guid any = guid_of(d.p->guid_prefix, ENTITYID_UNKNOWN);
    // The entry would bring the payload to 171 bytes, and with the 20-byte message header and the
    // 24-byte DATA header that is 215, over the 200 available. The head and the count need only
    // 108, so a reply can still be sent.
    const std::vector<reply_msg> got = d.ask(d.mon, GET_PTCP_WR_INFO, &any);
    ASSERT_EQ(1u, got.size());
    wire_msg want = reply_head(d.mon->guid.prefix, 77, GET_PTCP_WR_INFO);
    // The reply closes with a count of 0 and the more flag clear, so a tool does not wait for a
    // continuation. At 64 bytes the payload needs no padding before it is compared.
    want.u32(0);
    EXPECT_EQ(want.b, got[0].payload);
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{
                                   "Endpoint list reply ends early: an entry exceeds 1024 bytes."});
}

TEST(DiagQuery, RefusedAndMalformedRequestsGetNoReply)
{
    diag_node d({"wonly"}, {"door"});
    participant_proxy* intruder = d.tool("intruder", 0x41, 7);

    const rtps_guid gw0 = guid_of(d.p->guid_prefix, wire_eid(0x100, 3));
    const rtps_guid_prefix mon = d.mon->guid.prefix;
    const bytes good = request(mon, 1, GET_W_SEND_INFO, &gw0, nullptr);
    bytes beyond = good;
    // Offset 48 holds the low byte of the string's count. 0x40 claims 64 bytes, while only 24
    // follow the count in this 76-byte request.
    beyond[48] = 0x40; /* the ignored string claims more than the payload holds */
    bytes unterminated = request(d.mon->guid.prefix, 1, GET_TOPIC_INFO, nullptr, "door");
    // The topic is the last field, so the final byte is its NUL. The count still says 5, and only
    // the missing terminator makes the request malformed.
    unterminated.back() = 'x';

    enum { AS_IS, NO_REQUEST_WRITER, OTHER_VENDOR };
    // The two numbers are how far each counter should rise. Both stay at 0 when the request is
    // dropped without being counted, as for a missing request writer, another vendor or an unknown
    // command.
    struct refusal {
        const char* what;
        participant_proxy* from;
        bytes payload;
        uint32_t refused, malformed;
        int sender = AS_IS;
    } cases[] = {
        {"sender not in the allow-list", intruder, good, 1, 0},
        {"sender without a request writer", d.mon, good, 0, 0, NO_REQUEST_WRITER},
        {"sender of another vendor", d.mon, good, 0, 0, OTHER_VENDOR},
        {"unknown command", d.mon, request(mon, 1, 0x40001006, &gw0, nullptr), 0, 0},
        {"command below the range", d.mon, request(mon, 1, 0x40001000, &gw0, nullptr), 0, 0},
        {"string of 256 characters", d.mon,
         request(mon, 1, GET_W_SEND_INFO, &gw0, nullptr, std::string(256, 's')), 0, 1},
        {"string beyond the payload", d.mon, beyond, 0, 1},
        {"topic name of 64 characters", d.mon,
         request(mon, 1, GET_TOPIC_INFO, nullptr, std::string(64, 't').c_str()), 0, 1},
        {"topic name without its terminator", d.mon, unterminated, 0, 1},
        {"target cut short", d.mon, bytes(good.begin(), good.end() - 1), 0, 1},
        {"empty payload", d.mon, bytes(), 0, 1},
    };
    for (const refusal& c : cases) {
        // The counters add up over the whole loop, so each case is judged by the difference from
        // the values read here.
        const uint32_t refused = d.p->diag.refused;
        const uint32_t malformed = lumo_log_limit_count(&d.p->diag.malformed);
        const participant_proxy saved = *c.from;
        if (c.sender == NO_REQUEST_WRITER)
            c.from->avail_builtin_eps &= ~DISC_BIE_DIAG_REQUEST_WRITER;
        // Changed before message() is called, so the header of the request carries the foreign
        // vendor as well as the proxy.
        if (c.sender == OTHER_VENDOR) c.from->vendor_id = sim::FOREIGN;
        d.n->take_sent();
        d.n->receive(d.message(c.from, 0, c.payload));
        EXPECT_TRUE(d.n->take_sent().empty()) << c.what;
        // Most cases share the monitor's proxy. Left unrestored, a cleared bit or a foreign vendor
        // would make later requests fail for the wrong reason.
        c.from->avail_builtin_eps = saved.avail_builtin_eps;
        c.from->vendor_id = saved.vendor_id;
        EXPECT_EQ(c.refused, d.p->diag.refused - refused) << c.what;
        EXPECT_EQ(c.malformed, lumo_log_limit_count(&d.p->diag.malformed) - malformed) << c.what;
    }

    /* Every request shorter than its fixed fields is dropped. */
    for (size_t n = 0; n < good.size(); ++n) {
        // Covers lengths 0 to 75 of a 76-byte request, so the cut falls once at each position,
        // inside fields as well as between them.
        d.n->receive(d.message(d.mon, 0, bytes(good.begin(), good.begin() + n)));
        EXPECT_TRUE(d.n->take_sent().empty()) << n << " bytes";
    }
    /* Strings up to their bounds are read. */
    for (const bytes& ok :
         {good, request(mon, 1, GET_W_SEND_INFO, &gw0, nullptr, std::string(255, 's')),
          request(mon, 1, GET_TOPIC_INFO, nullptr, std::string(63, 't').c_str())}) {
        // These are the other side of the limits tested above: 255 characters pass where 256 fail,
        // and a topic of 63 passes where 64 fails, because the NUL takes the last place.
        d.n->receive(d.message(d.mon, 0, ok));
        EXPECT_EQ(1u, replies(d.n->take_sent()).size()) << "a whole request is answered";
    }
}

TEST(DiagQuery, RefusalsAreCountedAndLoggedOncePerSender)
{
    diag_node d({"wonly"}, {});
    participant_proxy* intruder = d.tool("intruder", 0x41, 7);
    const rtps_guid any = guid_of(d.p->guid_prefix, ENTITYID_UNKNOWN);
    logcap::clear();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(d.ask(intruder, GET_PTCP_WR_INFO, &any).empty());
    d.n->take_sent();
    d.n->receive(d.message(intruder, EXTRA_FLAGS_RECORDER_CMD, {1, 0, 0, 0}));
    EXPECT_TRUE(d.n->take_sent().empty());
    // Five queries and one recorder command give 6: both kinds of request add to the same counter,
    // though only the first refusal is logged.
    EXPECT_EQ(6u, d.p->diag.refused);
    EXPECT_EQ(logcap::texts(),
              std::vector<std::string>{
                  "Refused diagnostic query from ptcp [intruder]: not in the allow-list."});

    lumo_drop_stat st;
    ASSERT_EQ(0, ptcp_get_drop_stats(d.p, &st));
    // The public statistics must report the same number as the internal counter.
    EXPECT_EQ(6u, st.diag_refused);

    /* The monitor may query but not command the recorder. */
    logcap::clear();
    // In little-endian order this is command 1 with one id, that of the first local writer. It is
    // a complete command that would set that writer's mode to 1 if the sender were allowed to give
    // it.
    d.n->receive(d.message(d.mon, EXTRA_FLAGS_RECORDER_CMD, {1, 0, 1, 0, 0, 1, 0, 3}));
    EXPECT_TRUE(d.n->take_sent().empty());
    EXPECT_EQ(0, d.w(0)->writer_status.record_mode);
    // A refused sender must not become the recorder either, or mirrored samples would be sent to
    // it.
    EXPECT_EQ(nullptr, d.p->recorder_proxy);
    EXPECT_EQ(7u, d.p->diag.refused);
}

TEST(DiagQuery, RepliesGoOnlyToAReachableAnnouncedLocator)
{
    diag_node d({"wonly"}, {});
    d.n->tr.ops.detect_reachable = unreachable_10;
    const rtps_guid any = guid_of(d.p->guid_prefix, ENTITYID_UNKNOWN);
    // The tool's first address does not begin with 10, so this reply shows that the reachability
    // check alone does not stop replies.
    ASSERT_EQ(1u, d.ask(d.mon, GET_PTCP_WR_INFO, &any).size());

    locator_init(&ptcp_proxy_pairs(d.mon)->meta_uc_loc, LOCATOR_KIND_UDPv4, 10, 9, 9, 9, 7410);
    EXPECT_TRUE(d.ask(d.mon, GET_PTCP_WR_INFO, &any).empty());
    ptcp_proxy_pairs(d.mon)->meta_uc_loc.kind = LOCATOR_KIND_INVALID_U16;
    EXPECT_TRUE(d.ask(d.mon, GET_PTCP_WR_INFO, &any).empty());
}

TEST(DiagQuery, MonitorSideRequestAndReplyForms)
{
    /* The request writer of the tools writes what the participant reads. */
    const rtps_guid target = guid_of(prefix_of(0x11), wire_eid(3, 4));
    query_request req = {};
    req.writer_guid = guid_of(prefix_of(0x21), REQ_W);
    req.reader_guid = guid_of(prefix_of(0x21), REP_R);
    req.sn_low = 9;
    // Target and topic are both filled in on each round, and the command decides which one is
    // written: the topic for GET_TOPIC_INFO, the target for the other two.
    for (int32_t cmd : {GET_PTCP_WR_INFO, GET_R_RECV_INFO, GET_TOPIC_INFO}) {
        req.command = cmd;
        req.target = target;
        snprintf(req.topic_name, sizeof(req.topic_name), "door");
        uint8_t buf[256];
        lumo_cdr_t cdr;
        mcdr_init_buffer(&cdr, buf, sizeof(buf));
        ASSERT_TRUE(query_interface_serialize_request(&cdr, &req));
        const bytes want =
            request(prefix_of(0x21), 9, cmd, cmd == GET_TOPIC_INFO ? nullptr : &target,
                    cmd == GET_TOPIC_INFO ? "door" : nullptr);
        EXPECT_EQ(want, bytes(buf, buf + mcdr_buffer_offset(&cdr))) << std::hex << cmd;
        query_request back;
        // Reading the bytes back ties the two halves together: what the tool side writes is
        // accepted by the function that parses requests for the participant.
        ASSERT_TRUE(query_deserialize_request(buf, (uint16_t)mcdr_buffer_offset(&cdr), &back));
        EXPECT_EQ(cmd, back.command);
        EXPECT_EQ(9u, back.sn_low);
    }

    /* Replies from the network: cut or lying ones are refused, lists longer
     * than the parser keeps are read and counted. */
    wire_msg many = reply_head(prefix_of(0x21), 1, GET_WR_MATCH_GUIDS);
    many.u32(12);
    for (int i = 0; i < 12; ++i)
        guid(many, prefix_of((uint8_t)i), wire_eid((uint16_t)i, 4));
    static query_reply rep;
    ASSERT_TRUE(query_interface_parse_reply(many.b.data(), many.b.size(), &rep));
    EXPECT_EQ(12u, rep.count);
    // All twelve are counted but only MAX_MATCH_NUM are stored, so code that reads the array must
    // loop to kept and not to count.
    EXPECT_EQ((uint32_t)MAX_MATCH_NUM, rep.kept);
    // The number is stored high byte first in the three key bytes, so entry 9 has its 9 in the
    // last of them. This also shows that the stored entries stay in order.
    EXPECT_EQ(9, rep.body.matches[9].eid.entity_key[2]);

    wire_msg entry = reply_head(prefix_of(0x21), 1, GET_PTCP_WR_INFO);
    endpoint_entry(entry.u32(1), 0, 1, prefix_of(1), wire_eid(1, 3), "t", "T");
    bytes long_topic = entry.b;
    // The sum is offset 88: the head, the list count, the padded type byte, the match count and
    // the GUID. It is the low byte of the topic's count, and 65 is one above what the parser
    // accepts.
    long_topic[60 + 4 + 4 + 4 + 16] = 65; /* topic count above 64 */
    struct bad_reply {
        const char* what;
        bytes b;
    } bad[] = {
        {"header cut short", bytes(many.b.begin(), many.b.begin() + 59)},
        {"list shorter than its count", bytes(many.b.begin(), many.b.end() - 1)},
        {"topic name beyond its bound", long_topic},
        {"entry cut short", bytes(entry.b.begin(), entry.b.end() - 1)},
    };
    for (const bad_reply& c : bad)
        EXPECT_FALSE(query_interface_parse_reply(c.b.data(), c.b.size(), &rep)) << c.what;
    // The unchanged entry parses, so the refusals above come from the changes made to it and not
    // from the way it was built.
    ASSERT_TRUE(query_interface_parse_reply(entry.b.data(), entry.b.size(), &rep));
    EXPECT_STREQ("t", rep.body.endpoints[0].topic_name);
}

/* ---- recorder ---- */

TEST(DiagRecorder, CommandsSetModesAndAreEchoed)
{
    diag_node d({"a", "b"}, {"a", "b"});
    // The ids as they appear in a command, three key bytes and a kind: 0x100 with kind 3 is the
    // first local writer, and 0x200 with kind 4 the first local reader.
    const uint8_t w1[4] = {0x00, 0x01, 0x00, 0x03}, r1[4] = {0x00, 0x02, 0x00, 0x04};
    const uint8_t w2[4] = {0x00, 0x01, 0x01, 0x03}, r2[4] = {0x00, 0x02, 0x01, 0x04};
    // Writes one record: a command, the number of ids and the ids. The ids are copied as raw
    // bytes, so the byte order can only affect the two 16-bit fields.
    auto rec = [](uint16_t cmd, std::vector<const uint8_t*> ids, bool le = true) {
        wire_msg w;
        w.le = le;
        w.u16(cmd).u16((uint16_t)ids.size());
        for (const uint8_t* id : ids)
            w.bytes(id, 4);
        return w.b;
    };
    auto cat = [](bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto modes = [&d]() {
        return std::vector<int>{d.w(0)->writer_status.record_mode,
                                d.w(1)->writer_status.record_mode, d.r(0)->record_mode,
                                d.r(1)->record_mode};
    };
    // The kind 0xC2 is the 194 in the expected log line. The other id has an ordinary writer kind,
    // but no local writer has number 9, and it is skipped without a log.
    const uint8_t builtin[4] = {0x00, 0x01, 0x00, 0xC2}, none[4] = {0x00, 0x00, 0x09, 0x03};
    bytes cut = rec(SOA_CMD_EXPORT, {w2, r2});
    // The record announces two ids but is one byte short of holding the second, 11 bytes instead
    // of 12. It is dropped as a whole: the first id is complete, yet writer 2 is not set to
    // export.
    cut.resize(cut.size() - 1);

    // All cases run on one node, and the expected modes include what earlier cases left behind.
    // Moving or adding a case changes what the later ones should expect.
    struct cmd_case {
        const char* what;
        bytes payload;
        bool little;
        std::vector<int> modes; /* w0 w1 r0 r1 after the command */
        std::vector<std::string> logs;
    } cases[] = {
        {"entrance for writer 1 and reader 1",
         rec(SOA_CMD_ENTRANCE, {w1, r1}),
         true,
         {1, 0, 1, 0},
         {}},
        {"writer 1 off again", rec(SOA_CMD_DISABLE, {w1}), true, {0, 0, 1, 0}, {}},
        {"two records",
         cat(rec(SOA_CMD_EXPORT, {w2}), rec(SOA_CMD_DISABLE, {r1})),
         true,
         {0, 2, 0, 0},
         {}},
        {"a built-in id is logged and the walk goes on",
         rec(SOA_CMD_EXPORT, {builtin, r2}),
         true,
         {0, 2, 0, 2},
         {"Unknown entity_kind: 194."}},
        {"unknown command skipped",
         cat(rec(UNKNOWN_CMD, {w1}), rec(7, {r1})),
         true,
         {0, 2, 0, 2},
         {}},
        {"a record reaching past the payload ends the walk",
         cat(rec(SOA_CMD_DISABLE, {w2}), cut),
         true,
         {0, 0, 0, 2},
         {}},
        {"numbers without an endpoint skipped",
         rec(SOA_CMD_EXPORT, {none}),
         true,
         {0, 0, 0, 2},
         {}},
        {"big-endian DATA", rec(SOA_CMD_ENTRANCE, {w1, w2}, false), false, {1, 1, 0, 2}, {}},
    };
    for (const cmd_case& c : cases) {
        logcap::clear();
        const std::vector<reply_msg> echo = d.command(d.rec, c.payload, c.little);
        EXPECT_EQ(c.modes, modes()) << c.what;
        EXPECT_EQ(c.logs, logcap::texts()) << c.what;
        // Any accepted command makes its sender the recorder, even one whose records are all
        // skipped.
        EXPECT_EQ(d.rec, d.p->recorder_proxy) << c.what;
        ASSERT_EQ(1u, echo.size()) << c.what;
        EXPECT_EQ(EXTRA_FLAGS_RECORDER_CMD, echo[0].extra_flags) << c.what;
        EXPECT_TRUE(same_loc(d.meta_loc(d.rec), echo[0].loc)) << c.what;
        // The echo is compared with what was sent, including records that were skipped or cut. The
        // cut case has 19 bytes, so one zero is added to reach 20.
        bytes want = c.payload;
        while (want.size() % 4 != 0)
            want.push_back(0); /* the DATA's padding */
        EXPECT_EQ(want, echo[0].payload) << c.what << ": the bytes unchanged";
    }
}

TEST(DiagRecorder, EmptyCommandOnlyNamesTheRecorder)
{
    diag_node d({"a"}, {});
    // An empty payload has nothing to echo, so no reply is sent, but the sender still becomes the
    // recorder.
    EXPECT_TRUE(d.command(d.rec, {}).empty());
    EXPECT_EQ(d.rec, d.p->recorder_proxy);
    EXPECT_EQ(0, d.w(0)->writer_status.record_mode);

    /* Whichever way the proxy goes, the participant forgets it. */
    d.rec->ptcp = d.p;
    d.rec->liveliness_td = TIMER_DESC_INVALID;
    ptcp_proxy_destroy(d.rec);
    // Mirroring follows this pointer for each recorded sample, so it must be cleared when the
    // proxy is destroyed or it would be left pointing at a dead one.
    EXPECT_EQ(nullptr, d.p->recorder_proxy);
}

/* A writer with two remote readers sends one sample. */
struct mirror_writer : diag_node {
    participant_proxy* a;
    participant_proxy* b;
    mirror_writer() : diag_node({"a"}, {})
    {
        a = n->add_peer(prefix_of(0x31), 2);
        b = n->add_peer(prefix_of(0x32), 3);
        match_reader(0, a, 7);
        match_reader(0, b, 8);
        const uint8_t addr[4] = {10, 0, 1, 2};
        memcpy(n->info[0].addr, addr, 4);
        // Set directly instead of through a command, so the record modes stay untouched and each
        // test chooses its own.
        p->recorder_proxy = rec;
    }
    // Writes one four-byte sample and returns what went out for it: one message per reader plus
    // any copies for the recorder, in sending order.
    std::vector<sim::sent_msg> publish(uint32_t value)
    {
        n->take_sent();
        EXPECT_NE(nullptr, writer_new_change(w(0), INSTANCE_INVALID, &value, 4));
        return n->take_sent();
    }
};

TEST(DiagRecorder, ExportModeMirrorsEveryDestinationAndRestoresTheData)
{
    mirror_writer m;
    m.w(0)->writer_status.record_mode = SOA_CMD_EXPORT;
    const std::vector<sim::sent_msg> sent = m.publish(0x11223344);
    // Each of the two readers gets its message, followed at once by the copy of it, so user
    // messages are at 0 and 2 and copies at 1 and 3.
    ASSERT_EQ(4u, sent.size());
    // Offset 32 is where the DATA submessage starts. Its extra flags are 4 bytes further on and
    // its reader id 8 bytes.
    const size_t data = 20 + 12; /* header, INFO_TS */
    for (int i = 0; i < 2; ++i) {
        const sim::sent_msg& user = sent[2 * i];
        const sim::sent_msg& copy = sent[2 * i + 1];
        /* The user message as every reader gets it. */
        EXPECT_EQ(0, user.bytes[data + 4] | user.bytes[data + 5]) << "extra_flags of user data";
        const rtps_entity_id reader = wire_eid((uint16_t)(7 + i), 4);
        EXPECT_EQ(0, memcmp(&reader, &user.bytes[data + 8], 4));
        EXPECT_TRUE(same_loc(ptcp_proxy_pairs(i == 0 ? m.a : m.b)->dfl_uc_loc, user.loc));

        bytes want = user.bytes;
        want[data + 4] = 0x01;
        memcpy(&want[data + 8], &REP_R, 4);
        // Two bytes for the local address, two for the destination and the four-byte id of the
        // writer. The trailer comes after the end of the user message, and no length inside the
        // message is changed for it.
        const uint8_t trailer[8] = {0x02, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03};
        want.insert(want.end(), trailer, trailer + 8);
        EXPECT_EQ(want, copy.bytes) << "copy " << i;
        EXPECT_TRUE(same_loc(m.meta_loc(m.rec), copy.loc));
    }
    // The compared 40 bytes run up to the reader id and include the extra flags. Had the flag set
    // for the first copy not been cleared again, the second reader would receive it and this would
    // fail.
    EXPECT_TRUE(
        std::equal(sent[0].bytes.begin(), sent[0].bytes.begin() + data + 8, sent[2].bytes.begin()))
        << "the second reader's message is the first one's, reader id aside";
}

TEST(DiagRecorder, EntranceModeMirrorsOnceAndConfigCombines)
{
    // The mode set by command and the one in the writer's configuration combine to the stronger of
    // the two: entrance with export gives 2 copies, one per reader, and entrance with entrance
    // still gives 1.
    struct mode_case {
        uint8_t command, config;
        size_t copies;
    } cases[] = {
        {SOA_CMD_DISABLE, SOA_CMD_DISABLE, 0},  {SOA_CMD_ENTRANCE, SOA_CMD_DISABLE, 1},
        {SOA_CMD_DISABLE, SOA_CMD_ENTRANCE, 1}, {SOA_CMD_ENTRANCE, SOA_CMD_ENTRANCE, 1},
        {SOA_CMD_ENTRANCE, SOA_CMD_EXPORT, 2},  {SOA_CMD_DISABLE, SOA_CMD_EXPORT, 2},
    };
    for (const mode_case& c : cases) {
        // A new node for each case, so that no mode or configuration carries over.
        mirror_writer m;
        m.w(0)->writer_status.record_mode = c.command;
        m.n->wattrs[0].ep_attr.recorder_cfg = c.config;
        const std::vector<sim::sent_msg> sent = m.publish(5);
        ASSERT_EQ(2 + c.copies, sent.size()) << (int)c.command << "/" << (int)c.config;
        if (c.copies == 1) {
            /* After both sends, with the last destination. */
            const bytes& copy = sent[2].bytes;
            EXPECT_EQ(sent[1].bytes.size() + 8, copy.size());
            // The DATA starts at 32 and its reader id is 8 bytes in; the copy is addressed to the
            // tool's reply reader and not to the user's reader.
            EXPECT_EQ(0, memcmp(&REP_R, &copy[32 + 8], 4));
            EXPECT_EQ(0x01, copy[copy.size() - 6]) << "the last destination's address";
        }
    }

    /* Without a recorder nothing is mirrored and nothing logged. */
    mirror_writer m;
    // The mode stays at export, so this shows that a writer told to record still sends normally
    // after the recorder has gone.
    m.p->recorder_proxy = nullptr;
    m.w(0)->writer_status.record_mode = SOA_CMD_EXPORT;
    logcap::clear();
    EXPECT_EQ(2u, m.publish(5).size());
    EXPECT_TRUE(logcap::empty()) << logcap::dump();
}

TEST(DiagRecorder, WriterCopyWithoutRoomForTheTrailerIsNotSent)
{
    mirror_writer m;
    m.w(0)->writer_status.record_mode = SOA_CMD_EXPORT;
    /* The user message (64 bytes) leaves 4 bytes free. */
    mcdr_init_buffer(&m.n->tx_cdr, m.n->tx, 68);
    logcap::clear();
    const std::vector<sim::sent_msg> sent = m.publish(5);
    ASSERT_EQ(2u, sent.size()) << "the readers get their samples, the recorder nothing";
    EXPECT_EQ(sent[0].bytes.size(), 64u);
    // The copy is given up before or without a lasting change to the shared buffer, so the second
    // reader's message carries no recorder flag.
    EXPECT_EQ(0, sent[1].bytes[32 + 4]) << "extra_flags untouched";
    // Export tries one copy per reader, so the pair of messages appears twice. The trailer needs 8
    // bytes where only 4 are free.
    EXPECT_EQ(logcap::texts(), (std::vector<std::string>{
                                   "Writer send soa log has error,\t\t\t\tbuffer size is 68",
                                   "Fail to send writer[a] reord (len: 64) to monitor.",
                                   "Writer send soa log has error,\t\t\t\tbuffer size is 68",
                                   "Fail to send writer[a] reord (len: 64) to monitor.",
                               }));
}

/* A reader matched with writer 1 of a peer, recording. */
struct mirror_reader : diag_node {
    participant_proxy* peer;
    mirror_reader() : diag_node({}, {"a"})
    {
        peer = n->add_peer(prefix_of(0x31), 2);
        match_writer(0, peer, 1);
        const uint8_t addr[4] = {10, 0, 1, 2};
        memcpy(n->info[0].addr, addr, 4);
        p->recorder_proxy = rec;
        // Recording is on from the start, so a DATA accepted by this reader is mirrored without a
        // command being sent first.
        r(0)->record_mode = SOA_CMD_ENTRANCE;
    }
};

TEST(DiagRecorder, ReaderCopyIsBuiltApartAndTheMessageStaysIntact)
{
    for (bool little : {true, false}) {
        mirror_reader m;
        const rtps_entity_id r0 = wire_eid(0x200, 4), w1 = wire_eid(1, 3);
        wire_msg msg;
        msg.header(m.peer->guid.prefix).info_ts(10, 0, little);
        // The first DATA names the reader and the second leaves it unknown, which addresses any
        // matching reader. Both must be delivered and mirrored.
        msg.data(r0, w1, 1, {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4}, little);
        // Marks the end of the first DATA at 64, which is where the second begins. The trailer of
        // the first copy goes here.
        const size_t first_end = msg.b.size();
        msg.data(ENTITYID_UNKNOWN, w1, 2, {0x00, 0x01, 0x00, 0x00, 5, 6, 7, 8}, little);
        const bytes received = msg.b;
        m.n->take_sent();
        ASSERT_TRUE(m.n->receive(received));

        EXPECT_EQ(received, msg.b) << "the received bytes are not touched";
        EXPECT_EQ(2u, m.r(0)->committed_sample) << "the receiver walked the whole message";
        const std::vector<sim::sent_msg> sent = m.n->take_sent();
        ASSERT_EQ(2u, sent.size());

        const uint8_t trailer[8] = {0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x00, 0x04};
        const size_t data1 = 20 + 12;
        bytes want1(received.begin(), received.begin() + first_end);
        want1.insert(want1.end(), trailer, trailer + 8);
        // Each copy holds the whole received message, with the trailer directly after the DATA it
        // belongs to, so the second DATA moves 8 bytes further back.
        want1.insert(want1.end(), received.begin() + first_end, received.end());
        // The flags are a 16-bit 1 in the DATA's own byte order, so the nonzero byte is the first
        // in little-endian and the second in big-endian.
        want1[data1 + (little ? 4 : 5)] = 0x01;
        memcpy(&want1[data1 + 8], &REP_R, 4);
        EXPECT_EQ(want1, sent[0].bytes) << "little " << little;
        EXPECT_TRUE(same_loc(m.meta_loc(m.rec), sent[0].loc));

        // Starts from the received bytes again: in the second copy the first DATA keeps its own
        // reader id and has no flag, so nothing is carried over from the first copy.
        bytes want2 = received;
        want2.insert(want2.end(), trailer, trailer + 8);
        want2[first_end + (little ? 4 : 5)] = 0x01;
        memcpy(&want2[first_end + 8], &REP_R, 4);
        EXPECT_EQ(want2, sent[1].bytes) << "little " << little;
    }
}

TEST(DiagRecorder, ReceivedMessageTooLongForTheCopyIsNotMirrored)
{
    // With the 8-byte trailer these come to 1500 and 1501 bytes, one on each side of the limit for
    // a copy.
    for (size_t total : {1492u, 1493u}) {
        mirror_reader m;
        wire_msg msg;
        msg.header(m.peer->guid.prefix)
            .data(wire_eid(0x200, 4), wire_eid(1, 3), 1, {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
        // A PAD submessage fills the message to the wanted length, less 4 bytes for its own
        // header. The sample itself stays small and the same in both rounds.
        msg.other(PAD, (uint16_t)(total - msg.b.size() - 4));
        ASSERT_EQ(total, msg.b.size());
        m.n->take_sent();
        logcap::clear();
        m.n->receive(msg.b);
        // The sample is delivered in both rounds; a copy that cannot be built costs the recorder a
        // message, not the reader.
        EXPECT_EQ(1u, m.r(0)->committed_sample);
        const std::vector<sim::sent_msg> sent = m.n->take_sent();
        EXPECT_EQ(total == 1492u ? 1u : 0u, sent.size()) << total;
        if (total == 1493u) {
            EXPECT_EQ(1u, logcap::count("Reader send soa log error, need more buffer space!"));
            EXPECT_EQ(1u, logcap::count("Send soa log by reader error."));
        }
    }
}

TEST(DiagRecorder, CopiesGoOnlyToAReachableRecorder)
{
    mirror_writer w;
    w.w(0)->writer_status.record_mode = SOA_CMD_EXPORT;
    w.n->tr.ops.detect_reachable = unreachable_10;
    locator_init(&ptcp_proxy_pairs(w.rec)->meta_uc_loc, LOCATOR_KIND_UDPv4, 10, 9, 9, 9, 7410);
    // Export mode would give four messages with a reachable recorder; here the two copies are left
    // out.
    EXPECT_EQ(2u, w.publish(5).size()) << "the readers' messages only";

    mirror_reader r;
    r.n->tr.ops.detect_reachable = unreachable_10;
    locator_init(&ptcp_proxy_pairs(r.rec)->meta_uc_loc, LOCATOR_KIND_UDPv4, 10, 9, 9, 9, 7410);
    wire_msg msg;
    msg.header(r.peer->guid.prefix)
        .data(wire_eid(0x200, 4), wire_eid(1, 3), 1, {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
    r.n->take_sent();
    r.n->receive(msg.b);
    // The same holds on the receiving side: the sample is committed even though nothing can be
    // sent to the recorder.
    EXPECT_EQ(1u, r.r(0)->committed_sample);
    EXPECT_TRUE(r.n->take_sent().empty());
}

} // namespace

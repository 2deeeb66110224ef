// test-labels: cross
/* Endpoint discovery over the built-in endpoints, without sockets: nodes are
 * participants whose transport records every message; messages are handed
 * to the other node's receiver by hand. Peers of other vendors are played by
 * hand-written messages. */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/sedp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo/utils/timer.h"
#include "mcdr/mcdr.h"
#include "sim_node.h"

namespace
{

using namespace sim;

/* ---- reading what a node sent (little-endian, as this system writes) ---- */

uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before the shift: a plain uint8_t becomes a signed int, and a value of
    // 0x80 or more shifted by 24 would not fit in it.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A sequence number is sent as its high word and then its low word, each in the message's byte
// order. It is therefore not a plain 64-bit little-endian integer: 0 0 0 0 5 0 0 0 is number 5.
int64_t sn_at(const uint8_t* p)
{
    return (int64_t)((uint64_t)le32(p) << 32 | le32(p + 4));
}

// Entity ids are four octets without byte order, so the wire bytes can be compared with the struct
// directly.
bool eid_is(const uint8_t* p, const rtps_entity_id& e)
{
    return memcmp(p, &e, 4) == 0;
}

// What the tests check of the traffic, added up over as many messages as are decoded into it.
// Order is kept within each vector, but not between different kinds of submessage.
struct seen {
    std::vector<int64_t> data_sns; /* DATA from a SEDP writer */
    int heartbeats = 0;
    // Stays -1 until a heartbeat is seen; a later heartbeat replaces the value.
    int64_t hb_last = -1;
    struct acknack {
        int64_t base;
        uint32_t num_bits;
        uint8_t flags;
        // Absolute sequence numbers, already worked out from the base and the set bits.
        std::vector<int64_t> requested;
        rtps_guid_prefix dst; /* of the INFO_DST before it; zero without */
    };
    std::vector<acknack> acknacks;
    struct nack_frag {
        int64_t sn;
        std::vector<uint32_t> frags;
    };
    std::vector<nack_frag> nack_frags;
    int messages = 0;
};

// Walks the submessages behind the 20-byte RTPS header and adds to what s already holds. Unknown
// kinds are stepped over by their length, and a length that reaches past the message ends the
// walk. Heartbeats are counted from any writer, whereas DATA counts for the two SEDP writers
// alone.
void decode_into(seen* s, const std::vector<uint8_t>& m)
{
    s->messages++;
    size_t pos = 20;
    // INFO_DST applies to the submessages after it in the same message, so the destination starts
    // as unknown for each message.
    rtps_guid_prefix dst = GUIDPREFIX_UNKNOWN;
    while (pos + 4 <= m.size()) {
        const uint8_t id = m[pos];
        const uint16_t len = (uint16_t)(m[pos + 2] | m[pos + 3] << 8);
        const uint8_t* p = &m[pos + 4];
        if (pos + 4 + len > m.size()) break;
        if (id == INFO_DST && len >= 12) {
            memcpy(dst.id, p, 12);
        } else if (id == DATA && len >= 20 && (eid_is(p + 8, PUB_W) || eid_is(p + 8, SUB_W))) {
            // The body of DATA starts with two 16-bit fields and the reader id, which puts the
            // writer id at 8 and the sequence number at 12.
            s->data_sns.push_back(sn_at(p + 12));
        } else if (id == HEARTBEAT && len >= 28) {
            s->heartbeats++;
            // Behind the two entity ids come the first number at 8 and the last at 16.
            s->hb_last = sn_at(p + 16);
        } else if (id == ACKNACK && len >= 24) {
            seen::acknack a;
            a.base = sn_at(p + 8);
            a.num_bits = le32(p + 16);
            a.flags = m[pos + 1];
            a.dst = dst;
            // A sequence number set holds at most 256 bits, so a larger num_bits must not lead the
            // loop past the bitmap.
            for (uint32_t i = 0; i < a.num_bits && i < 256; ++i) {
                // Bit 0 is the highest bit of the first word. With base 1, the word 0xA0000000 has
                // bits 0 and 2 set and asks for numbers 1 and 3.
                if (le32(p + 20 + 4 * (i / 32)) & (0x80000000u >> (i % 32)))
                    a.requested.push_back(a.base + i);
            }
            s->acknacks.push_back(a);
        } else if (id == NACK_FRAG && len >= 28) {
            seen::nack_frag n;
            n.sn = sn_at(p + 8);
            // Fragment numbers have 32 bits, not 64, so the base takes one word here and the
            // bitmap begins at 24.
            const uint32_t base = le32(p + 16), bits = le32(p + 20);
            for (uint32_t i = 0; i < bits && i < 256; ++i) {
                if (le32(p + 24 + 4 * (i / 32)) & (0x80000000u >> (i % 32)))
                    n.frags.push_back(base + i);
            }
            s->nack_frags.push_back(n);
        }
        // Moves on by at least the four header bytes even for an empty submessage, so the walk
        // ends.
        pos += 4 + len;
    }
}

// Merges everything handed over by one take_sent(), so a test can count submessages without caring
// how they were spread over messages.
seen decode(const std::vector<sent_msg>& msgs)
{
    seen s;
    for (const sent_msg& m : msgs)
        decode_into(&s, m.bytes);
    return s;
}

/* ---- hand-written messages of a peer ---- */

struct wire {
    std::vector<uint8_t> b;
    // Read at each multi-byte write, so it has to be set before the first one. Single bytes and
    // raw() ignore it.
    bool le = true;

    void u8(uint8_t v)
    {
        b.push_back(v);
    }
    void u16(uint16_t v)
    {
        if (le) {
            u8((uint8_t)v);
            u8((uint8_t)(v >> 8));
        } else {
            u8((uint8_t)(v >> 8));
            u8((uint8_t)v);
        }
    }
    void u32(uint32_t v)
    {
        // The order of the halves is chosen here and the order within each half by u16, so both
        // have to follow the same flag: 0x01020304 becomes 04 03 02 01 or 01 02 03 04.
        if (le) {
            u16((uint16_t)v);
            u16((uint16_t)(v >> 16));
        } else {
            u16((uint16_t)(v >> 16));
            u16((uint16_t)v);
        }
    }
    void raw(const void* p, size_t n)
    {
        const uint8_t* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    // Pads relative to the start of the buffer. That suits a parameter list with or without its
    // encapsulation header, as the header is itself four bytes long.
    void pad4()
    {
        while (b.size() % 4 != 0)
            u8(0);
    }
};

/* A parameter list in the given byte order; strings as CDR strings. */
struct plist {
    wire w;
    // Encapsulated lists are payloads and begin with the id 00 03 (little-endian) or 00 02
    // (big-endian) and two option bytes. Inline QoS has no such header and takes its byte order
    // from the flags of the submessage, so it is built with encapsulated false.
    explicit plist(bool le, bool encapsulated = true)
    {
        w.le = le;
        if (encapsulated) {
            w.u8(0x00);
            w.u8(le ? 0x03 : 0x02);
            w.u16(0);
        }
    }
    plist& guid(uint16_t pid, const rtps_guid_prefix& p, const rtps_entity_id& e)
    {
        w.u16(pid);
        w.u16(16);
        w.raw(&p, 12);
        w.raw(&e, 4);
        return *this;
    }
    plist& str(uint16_t pid, const char* s)
    {
        const uint32_t n = (uint32_t)strlen(s) + 1;
        w.u16(pid);
        // The parameter's length covers the count, the text with its NUL, and the padding, while
        // the CDR count leaves the padding out. For "f_pub" the count is 6 and the length (4 + 6 +
        // 3) / 4 * 4 = 12.
        w.u16((uint16_t)((4 + n + 3) / 4 * 4));
        w.u32(n);
        w.raw(s, n);
        w.pad4();
        return *this;
    }
    plist& locator(uint16_t pid, uint32_t kind, uint32_t port)
    {
        w.u16(pid);
        w.u16(24);
        w.u32(kind);
        w.u32(port);
        for (int i = 0; i < 12; ++i)
            w.u8(0);
        const uint8_t ip[4] = {127, 0, 0, 1};
        w.raw(ip, 4);
        return *this;
    }
    plist& status(uint8_t flags)
    {
        w.u16(PID_STATUS_INFO);
        w.u16(4);
        // The status is an array of four octets with the flags in the last one, so it is written
        // raw and looks the same in both byte orders. Bit 0 means disposed and bit 1 unregistered;
        // the tests pass 3 for both.
        const uint8_t v[4] = {0, 0, 0, flags};
        w.raw(v, 4);
        return *this;
    }
    // Closes the list and returns a copy of the bytes. It has to be the last call of a chain,
    // since parameters added afterwards would follow the sentinel.
    std::vector<uint8_t> end()
    {
        w.u16(PID_SENTINEL);
        w.u16(0);
        return w.b;
    }
};

/* Little-endian RTPS message with the given source. */
struct msg {
    wire w;
    // Writes the 20-byte header: magic, protocol version 2.3, vendor and the sender's prefix.
    // Submessages are then appended by chained calls, and several of them share this one source.
    msg(const rtps_guid_prefix& src, rtps_vendor_id vendor)
    {
        w.raw("RTPS", 4);
        w.u8(2);
        w.u8(3);
        w.raw(&vendor, 2);
        w.raw(&src, 12);
    }
    msg& data(const rtps_entity_id& reader, const rtps_entity_id& writer, int64_t sn,
              const std::vector<uint8_t>& inline_qos, const std::vector<uint8_t>& payload,
              bool key_only = false)
    {
        // Bit 0 marks the submessage as little-endian. The other bits follow from what is passed:
        // 0x02 for inline QoS, 0x04 for a payload with data, 0x08 for one that holds just the key.
        // A payload is sent as one of the two, not both.
        uint8_t flags = 0x01;
        if (!inline_qos.empty()) flags |= 0x02;
        if (!payload.empty()) flags |= key_only ? 0x08 : 0x04;
        w.u8(DATA);
        w.u8(flags);
        w.u16((uint16_t)(20 + inline_qos.size() + payload.size()));
        w.u16(0);
        // Distance from the end of this field to the inline QoS: two entity ids and the sequence
        // number, 4 + 4 + 8. The field is written even when there is no inline QoS.
        w.u16(16);
        w.raw(&reader, 4);
        w.raw(&writer, 4);
        w.u32((uint32_t)((uint64_t)sn >> 32));
        w.u32((uint32_t)sn);
        w.raw(inline_qos.data(), inline_qos.size());
        w.raw(payload.data(), payload.size());
        return *this;
    }
    /* Fragments first..first+count-1 of `sample`, cut into fsize bytes. */
    msg& data_frag(const rtps_entity_id& reader, const rtps_entity_id& writer, int64_t sn,
                   const std::vector<uint8_t>& sample, uint16_t fsize, uint32_t first,
                   uint16_t count = 1)
    {
        // Fragment numbers start at 1, so fragment 3 of 16 bytes each starts at offset 32. The
        // first fragment asked for must lie inside the sample, or the subtraction of the offset
        // below would wrap.
        const size_t off = (size_t)(first - 1) * fsize;
        // The last fragment may be shorter than fsize; it ends where the sample does.
        const size_t end = std::min(sample.size(), off + (size_t)count * fsize);
        w.u8(DATA_FRAG);
        w.u8(0x01);
        w.u16((uint16_t)(32 + (end - off)));
        w.u16(0);
        // Entity ids 8, sequence number 8, first fragment 4, count and size 2 each, sample size 4:
        // together 28 bytes behind this field.
        w.u16(28);
        w.raw(&reader, 4);
        w.raw(&writer, 4);
        w.u32((uint32_t)((uint64_t)sn >> 32));
        w.u32((uint32_t)sn);
        w.u32(first);
        w.u16(count);
        w.u16(fsize);
        // Size of the whole sample, not of this fragment; the receiver needs it to tell how many
        // fragments there are.
        w.u32((uint32_t)sample.size());
        w.raw(sample.data() + off, end - off);
        return *this;
    }
    msg& heartbeat(const rtps_entity_id& reader, const rtps_entity_id& writer, int64_t first,
                   int64_t last, int32_t count)
    {
        w.u8(HEARTBEAT);
        // The Final flag is not set, so the reader is expected to answer each heartbeat built
        // here.
        w.u8(0x01);
        w.u16(28);
        w.raw(&reader, 4);
        w.raw(&writer, 4);
        w.u32((uint32_t)((uint64_t)first >> 32));
        w.u32((uint32_t)first);
        w.u32((uint32_t)((uint64_t)last >> 32));
        w.u32((uint32_t)last);
        w.u32((uint32_t)count);
        return *this;
    }
    std::vector<uint8_t> bytes() const
    {
        return w.b;
    }
};

// Twelve consecutive values from tag, so prefixes made from different tags differ in every byte.
rtps_guid_prefix prefix_of(uint8_t tag)
{
    rtps_guid_prefix p;
    for (int i = 0; i < 12; ++i)
        p.id[i] = (uint8_t)(tag + i);
    return p;
}

// The number fills the last two key bytes and 0x03 is the kind of a user writer without key, as
// 0x04 below is for a reader. The tests look up the endpoints of make_node with these ids: writer
// i is 0x100 + i and reader i is 0x200 + i.
rtps_entity_id user_writer(uint16_t n)
{
    rtps_entity_id e = {{0, (uint8_t)(n >> 8), (uint8_t)n}, 0x03};
    return e;
}

rtps_entity_id user_reader(uint16_t n)
{
    rtps_entity_id e = {{0, (uint8_t)(n >> 8), (uint8_t)n}, 0x04};
    return e;
}

/* An endpoint announcement the way other vendors send it: no locators, no
 * vendor parameters, default QoS left out. */
std::vector<uint8_t> foreign_edp(bool le, const rtps_guid_prefix& owner, const rtps_entity_id& e,
                                 const char* topic, const char* type = "Sedp::Type")
{
    // The defaults used in place of the omitted parameters are part of what the tests check, for
    // instance that a subscription without reliability counts as best effort.
    return plist(le)
        .guid(PID_ENDPOINT_GUID, owner, e)
        .str(PID_TOPIC_NAME, topic)
        .str(PID_TYPE_NAME, type)
        .end();
}

/* ---- node-to-node exchange ---- */

struct exchange_log {
    seen b_to_a; /* what b sent to a */
    seen a_to_b;
};

/* Hands each node's messages to the other until both are quiet. */
void pump(node* a, node* b, exchange_log* log = nullptr, int max_rounds = 200)
{
    // Both outboxes are emptied before anything is delivered. Answers given during a round
    // therefore wait for the next one, which keeps the order of the exchange the same on each run.
    for (int round = 0; round < max_rounds; ++round) {
        std::vector<sent_msg> from_a = a->take_sent();
        std::vector<sent_msg> from_b = b->take_sent();
        if (from_a.empty() && from_b.empty()) return;
        for (const sent_msg& m : from_a) {
            // Decoded from the sender's bytes, so the log shows what was sent and not what the
            // receiver made of it.
            if (log != nullptr) decode_into(&log->a_to_b, m.bytes);
            b->receive(m.bytes);
        }
        for (const sent_msg& m : from_b) {
            if (log != nullptr) decode_into(&log->b_to_a, m.bytes);
            a->receive(m.bytes);
        }
    }
    // Reached when the nodes still have messages to exchange after max_rounds, for example when
    // they keep answering each other's heartbeats and acknowledgements.
    ADD_FAILURE() << "the exchange did not settle";
}

// Collects the match count reported by each callback. The callback is a static function and finds
// its log through the reader's priv_data, which therefore has to be set before anything can match.
struct match_log {
    std::vector<int> counts;
    static void on_reader(reader* r, reader_matched_status* st)
    {
        static_cast<match_log*>(r->priv_data)->counts.push_back(st->current_count);
    }
};

// Runs the whole discovery between two nodes: online, announcements, requests in rounds, matching,
// the quiet state afterwards and withdrawal. Topic i is published by one side and subscribed by
// the other, so each endpoint has exactly one partner with the same index.
TEST(Sedp, TwelveEndpointsNeedTwoRequestRoundsAndAllMatch)
{
    auto a = make_node(1, topics(EPS, "pub"), topics(EPS, "sub"));
    auto b = make_node(2, topics(EPS, "sub"), topics(EPS, "pub"));
    match_log ml;
    // The listener has to be in place before the exchange, as the match is reported while pump()
    // runs.
    b->rattrs[0].listener.on_matched = match_log::on_reader;
    b->readers[0].priv_data = &ml;

    // Each node keeps its own proxy of the other. In the lookups below, b's readers are asked with
    // a_in_b and a's writers with b_in_a.
    participant_proxy* b_in_a = a->add_peer(b->ptcp.guid_prefix, 2);
    participant_proxy* a_in_b = b->add_peer(a->ptcp.guid_prefix, 1);
    ASSERT_NE(nullptr, b_in_a);
    ASSERT_NE(nullptr, a_in_b);
    ptcp_dpde_on_remote_online(&a->ptcp, b_in_a);
    ptcp_dpde_on_remote_online(&b->ptcp, a_in_b);
    exchange_log log;
    pump(a.get(), b.get(), &log);

    for (int i = 0; i < EPS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, a->writers[i].matched_count);
        EXPECT_EQ(1, a->readers[i].matched_count);
        EXPECT_EQ(1, b->writers[i].matched_count);
        EXPECT_EQ(1, b->readers[i].matched_count);
        /* The writer of b's reader i is a's writer i. */
        EXPECT_NE(nullptr, reader_get_proxy(&b->readers[i], a_in_b, user_writer(0x100 + i)));
        EXPECT_NE(nullptr, writer_get_proxy(&a->writers[i], b_in_a, user_reader(0x200 + i)));
    }
    // One match must give one callback with the count 1, although heartbeats and announcements
    // pass several times.
    EXPECT_EQ(std::vector<int>({1}), ml.counts);

    /* b requested a's publications in two rounds of at most ten, each number
     * once; publications and subscriptions each took two rounds. */
    std::vector<std::vector<int64_t>> requests;
    for (const seen::acknack& an : log.b_to_a.acknacks) {
        EXPECT_GE(an.base, 1);
        // ACKNACKs that ask for nothing are left out here, as they acknowledge and do not count as
        // a request round.
        if (!an.requested.empty()) requests.push_back(an.requested);
    }
    // Two rounds for publications and two for subscriptions. Both run side by side, so the first
    // two entries are the first rounds of the two topics and the last two their second rounds.
    ASSERT_EQ(4u, requests.size());
    std::vector<int64_t> first10, last2 = {11, 12};
    for (int64_t s = 1; s <= 10; ++s)
        first10.push_back(s);
    EXPECT_EQ(first10, requests[0]);
    EXPECT_EQ(first10, requests[1]);
    EXPECT_EQ(last2, requests[2]);
    EXPECT_EQ(last2, requests[3]);
    // Twelve publications and twelve subscriptions, each sent once: 24. A higher number would mean
    // that announcements were sent again.
    EXPECT_EQ(2u * EPS, log.a_to_b.data_sns.size());
    EXPECT_EQ(EPS, log.a_to_b.hb_last);

    /* A later heartbeat finds nothing missing: acknowledged with the Final
     * flag, which the writer does not answer, so the exchange ends. */
    ptcp_dpde_pub_writer_hb_timer(&a->ptcp);
    ptcp_dpde_sub_writer_hb_timer(&a->ptcp);
    exchange_log quiet;
    pump(a.get(), b.get(), &quiet);
    EXPECT_EQ(2, quiet.a_to_b.heartbeats);
    ASSERT_EQ(2u, quiet.b_to_a.acknacks.size());
    for (const seen::acknack& an : quiet.b_to_a.acknacks) {
        EXPECT_TRUE(an.requested.empty());
        // The base of a full acknowledgement is the number after the last one received, here 13.
        EXPECT_EQ(EPS + 1, an.base);
        EXPECT_NE(0, an.flags & FLAG_FINAL);
    }

    /* a withdraws writer 3 and reader 5: b drops exactly those. */
    EXPECT_TRUE(sedp_delete_writer(&a->ptcp, &a->writers[3]));
    EXPECT_TRUE(sedp_delete_reader(&a->ptcp, &a->readers[5]));
    pump(a.get(), b.get());
    for (int i = 0; i < EPS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i == 3 ? 0 : 1, b->readers[i].matched_count);
        EXPECT_EQ(i == 5 ? 0 : 1, b->writers[i].matched_count);
    }
}

TEST(Sedp, ManyEndpointsOfOneMessageAreSplitAcrossMessages)
{
    // Long topic names make each announcement large, so twelve of them cannot fit into one
    // datagram.
    auto a = make_node(1, topics(EPS, "a_rather_long_topic_name_to_fill_the_datagram_"), {});
    auto b = make_node(2, {}, {});
    participant_proxy* b_in_a = a->add_peer(b->ptcp.guid_prefix, 2);
    submessage_acknack an{};
    an.writer_id = PUB_W;
    an.reader_id = PUB_R;
    an.reader_sn_state.base = rtps_sn_from_int64(1);
    an.reader_sn_state.num_bits = EPS;
    // Marks bits 0 to 11 on base 1, a request for all twelve announcements at once. The handler is
    // called directly, as b would not ask for more than ten in a round.
    rtps_sn_set_mark_bits(&an.reader_sn_state, 0, EPS);
    an.msg_count = 1;
    pub_writer_on_acknack(&dpde_writers[PUB_WRITER], b_in_a, &an);
    const std::vector<sent_msg> out = a->take_sent();
    const seen s = decode(out);
    std::vector<int64_t> all;
    for (int64_t k = 1; k <= EPS; ++k)
        all.push_back(k);
    // Splitting must neither lose nor repeat nor reorder an announcement.
    EXPECT_EQ(all, s.data_sns);
    EXPECT_GT(out.size(), 2u); /* the datagram holds a few EDPs each */
    for (const sent_msg& m : out)
        EXPECT_LE(m.bytes.size(), TX);
    // One heartbeat for the whole answer, not one for each message it was split into.
    EXPECT_EQ(1, s.heartbeats);
}

/* An ACKNACK that asks for nothing gets a heartbeat only when it is not
 * Final: a newcomer still catching up at once, anyone else once per
 * heartbeat period. Requests are answered with the announcements and a
 * heartbeat whatever came before. */
TEST(Sedp, WriterPacesItsAnswersToEmptyRequests)
{
    auto a = make_node(1, topics(3, "t"), {});
    auto b = make_node(2, {}, {});
    /* A period no step outlives, however slowly the test runs (emulated). */
    a->attr.discovery.hb_policy.period_sec = 5;
    participant_proxy* b_in_a = a->add_peer(b->ptcp.guid_prefix, 2);
    // The part of a's proxy of b that belongs to a's publications writer. The steps set its
    // catch-up count, and the last check reads it back.
    buildin_reader_proxy& w = b_in_a->sddp_proxies.pub_writer;
    // The rows build on each other and must keep their order: the second is silent because the
    // first has just used up the heartbeat of this period. A row's catchup is put into the proxy
    // before its request is handled.
    struct Step {
        const char* what;
        int64_t base;
        uint32_t bits; /* requested from base */
        uint8_t flags;
        uint16_t catchup;
        int heartbeats;
        size_t edps;
    } steps[] = {
        {"first empty request", 1, 0, 0x01, 0, 1, 0},
        {"again within the period", 1, 0, 0x01, 0, 0, 0},
        {"newcomer catching up: at once", 1, 0, 0x01, 5, 1, 0},
        {"final: never", 1, 0, 0x01 | FLAG_FINAL, 5, 0, 0},
        {"our own pre-emptive form, within the period", 0, 0, 0x01, 0, 0, 0},
        {"request: announcements and a heartbeat", 1, 3, 0x01, 0, 1, 3},
        {"everything acknowledged: nothing, catching up ends", 4, 0, 0x01, 5, 0, 0},
    };
    int32_t count = 1;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        w.catchup = st.catchup;
        submessage_acknack an{};
        an.header.flags = st.flags;
        an.writer_id = PUB_W;
        an.reader_id = PUB_R;
        an.reader_sn_state.base = rtps_sn_from_int64(st.base);
        an.reader_sn_state.num_bits = st.bits;
        if (st.bits != 0) rtps_sn_set_mark_bits(&an.reader_sn_state, 0, st.bits);
        // Grows with each step, since a repeated count would be dropped as stale and the step
        // would pass or fail for the wrong reason.
        an.msg_count = count++;
        pub_writer_on_acknack(&dpde_writers[PUB_WRITER], b_in_a, &an);
        const seen s = decode(a->take_sent());
        EXPECT_EQ(st.heartbeats, s.heartbeats);
        EXPECT_EQ(st.edps, s.data_sns.size());
    }
    // The last row sets it to 5 and acknowledges with base 4, one past the three endpoints, which
    // has to clear it.
    EXPECT_EQ(0, w.catchup);
}

// One request and its answer. Bits are set one by one, independently of num_bits, so a row can
// claim bits that are not set or more than a set can hold.
struct acknack_case {
    const char* what;
    int64_t base;
    uint32_t num_bits;
    std::vector<uint32_t> bits;
    std::vector<int64_t> answered;
    int heartbeats;
};

TEST(Sedp, WriterAnswersOnlyNumbersOfItsEndpoints)
{
    // Sets all 256 bits that the bitmap has room for; the row using it claims 300, so a handler
    // that trusted the claim would read past the bitmap.
    const std::vector<uint32_t> all300 = [] {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < 256; ++i)
            v.push_back(i);
        return v;
    }();
    // Node a has three endpoints, numbers 1 to 3. Base 2 with bits 0 to 3 asks for 2, 3, 4 and 5,
    // of which 2 and 3 are answered. With the largest base, adding bit 7 would overflow the 64-bit
    // number. Requests that name nothing in the table get no heartbeat either, except for base 0
    // without bits.
    const acknack_case cases[] = {
        {"three from 1", 1, 3, {0, 1, 2}, {1, 2, 3}, 1},
        {"base 0, no bits: heartbeat only", 0, 0, {}, {}, 1},
        {"number 0 is no endpoint", 0, 3, {0, 1, 2}, {1, 2}, 1},
        {"beyond the table ends the answer", 2, 4, {0, 1, 2, 3}, {2, 3}, 1},
        {"only beyond the table", 4, 1, {0}, {}, 0},
        {"largest base", INT64_MAX, 8, {0, 7}, {}, 0},
        {"pure acknowledgement", 4, 3, {}, {}, 0},
        {"oversized set is cut at 256", 1, 300, all300, {1, 2, 3}, 1},
    };
    for (const acknack_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh nodes for each row, so that neither the heartbeat pacing nor the last count seen
        // carries over.
        auto a = make_node(1, topics(3, "t"), {});
        auto b = make_node(2, {}, {});
        participant_proxy* b_in_a = a->add_peer(b->ptcp.guid_prefix, 2);
        submessage_acknack an{};
        an.writer_id = PUB_W;
        an.reader_id = PUB_R;
        an.reader_sn_state.base = rtps_sn_from_int64(c.base);
        an.reader_sn_state.num_bits = c.num_bits;
        for (uint32_t bit : c.bits)
            bitmap_set_bit_be(bit, an.reader_sn_state.bitmap);
        an.msg_count = 5;
        pub_writer_on_acknack(&dpde_writers[PUB_WRITER], b_in_a, &an);
        seen s = decode(a->take_sent());
        EXPECT_EQ(c.answered, s.data_sns);
        EXPECT_EQ(c.heartbeats, s.heartbeats);
        if (c.heartbeats > 0) {
            // The heartbeat announces the whole table up to 3, also when fewer numbers were asked
            // for.
            EXPECT_EQ(3, s.hb_last);
        }

        /* The same count again is stale. */
        pub_writer_on_acknack(&dpde_writers[PUB_WRITER], b_in_a, &an);
        EXPECT_TRUE(a->take_sent().empty());
    }
}

// One heartbeat and the expected reaction. A row expects a request, a pure acknowledgement or,
// with both requested and acked left empty, silence.
struct hb_step {
    int64_t first, last;
    int32_t count;
    std::vector<int64_t> requested; /* empty: no request */
    int64_t acked = 0;              /* base of a Final ACKNACK asking nothing; 0: none */
    uint8_t hb_flags = 0x01;        /* FLAG_FINAL: the writer wants no answer */
};

struct hb_case {
    const char* what;
    std::vector<int64_t> received_before; /* numbers marked in a window from 1 */
    std::vector<hb_step> steps;
    // Expected start of the receive window after the last step.
    uint16_t start_after;
};

TEST(Sedp, ReaderRequestsWhatTheHeartbeatOffersAndLacks)
{
    const std::vector<int64_t> first10 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // An empty writer is announced with last one below first: 5 and 4 put the window at 5 and are
    // acknowledged with base 5. With 1 to 3 received and an offer of 2 to 5, the request is for 4
    // and 5 and the window then starts at 2. The stale row repeats count 2, so its second
    // heartbeat is ignored although it offers a new number.
    const hb_case cases[] = {
        {"fresh: all of 1..3", {}, {{1, 3, 1, {1, 2, 3}}}, 1},
        {"at most ten per round", {}, {{1, 12, 1, first10}}, 1},
        {"empty from 1: nothing asked, window at 1", {}, {{1, 0, 1, {}, 1}}, 1},
        {"empty from 5: window at 5, never 4", {}, {{5, 4, 1, {}, 5}}, 5},
        {"stale count ignored", {}, {{1, 3, 2, {1, 2, 3}}, {1, 4, 2, {}}}, 1},
        {"only the missing ones", {1, 2}, {{1, 3, 1, {3}}}, 1},
        {"everything received: acknowledged", {1, 2, 3}, {{1, 3, 1, {}, 4}}, 1},
        /* A Final heartbeat wants an answer only from a reader that lacks
         * something; the writer's first one is answered anyway. */
        {"final, first of the writer", {1, 2, 3}, {{1, 3, 1, {}, 4, 0x03}}, 1},
        {"final, nothing missing: silent",
         {1, 2, 3},
         {{1, 3, 1, {}, 4}, {1, 3, 2, {}, 0, 0x03}},
         1},
        {"final, missing: requested", {1}, {{1, 1, 1, {}, 2}, {1, 3, 2, {2, 3}, 0, 0x03}}, 1},
        /* The window moves to 2: 2 and 3 stay received, 4 and 5 do not. */
        {"moving window keeps each bit on its number", {1, 2, 3}, {{2, 5, 1, {4, 5}}}, 2},
        {"other vendors may start above 1", {}, {{3, 5, 1, {3, 4, 5}}}, 3},
    };
    for (const hb_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = make_node(1, {}, {});
        participant_proxy* peer = a->add_peer(prefix_of(0x50), 2);
        // Starts from an empty window at a known position, so that the numbers marked next are all
        // the reader believes it has.
        buildin_writer_proxy_init(&peer->sddp_proxies.pub_reader);
        for (int64_t s : c.received_before) {
            const rtps_sn sn = rtps_sn_from_int64(s);
            buildin_writer_proxy_set_sn(&peer->sddp_proxies.pub_reader, &sn);
        }
        for (const hb_step& st : c.steps) {
            submessage_heartbeat hb{};
            hb.reader_id = PUB_R;
            hb.writer_id = PUB_W;
            hb.first_sn = rtps_sn_from_int64(st.first);
            hb.last_sn = rtps_sn_from_int64(st.last);
            hb.msg_count = st.count;
            hb.header.flags = st.hb_flags;
            // Called directly rather than through a message, which allows any mix of range, count
            // and flags.
            pub_reader_on_heartbeat(&dpde_readers[PUB_READER], peer, &hb);
            seen s = decode(a->take_sent());
            if (!st.requested.empty()) {
                ASSERT_EQ(1u, s.acknacks.size());
                EXPECT_EQ(st.requested, s.acknacks[0].requested);
                EXPECT_GE(s.acknacks[0].base, 1);
                // A request must not carry Final, since the writer has to answer it.
                EXPECT_EQ(0, s.acknacks[0].flags & FLAG_FINAL);
            } else if (st.acked != 0) {
                ASSERT_EQ(1u, s.acknacks.size());
                EXPECT_TRUE(s.acknacks[0].requested.empty());
                // Acknowledges everything below this base; with no bits set it asks for nothing,
                // and Final tells the writer that no answer is needed.
                EXPECT_EQ(st.acked, s.acknacks[0].base);
                EXPECT_EQ(0u, s.acknacks[0].num_bits);
                EXPECT_NE(0, s.acknacks[0].flags & FLAG_FINAL);
            } else {
                EXPECT_TRUE(s.acknacks.empty());
            }
        }
        EXPECT_EQ(c.start_after, peer->sddp_proxies.pub_reader.start_sn);
    }
}

/* An announcement that comes in fragments cannot be read: its number is
 * settled once, and the writer's heartbeats find nothing missing any more
 * (a storm of requests and resends otherwise). */
TEST(Sedp, FragmentedAnnouncementIsNotAskedForAgain)
{
    auto a = make_node(1, {}, {});
    participant_proxy* peer = a->add_peer(prefix_of(0x50), 2);
    buildin_writer_proxy& w = peer->sddp_proxies.pub_reader;
    buildin_writer_proxy_init(&w);
    rx_faults_reset(&a->ptcp.rx_faults);
    // Numbers 1 and 3 count as received, which leaves a single hole at 2 for the heartbeats to
    // find.
    for (int64_t s : {1, 3}) {
        const rtps_sn sn = rtps_sn_from_int64(s);
        buildin_writer_proxy_set_sn(&w, &sn);
    }
    int32_t count = 0;
    // Offers 1 to 3 with a new count on each call, so no heartbeat is stale, and returns what the
    // node sent in reply.
    auto heartbeat = [&](uint8_t flags) {
        submessage_heartbeat hb{};
        hb.reader_id = PUB_R;
        hb.writer_id = PUB_W;
        hb.first_sn = rtps_sn_from_int64(1);
        hb.last_sn = rtps_sn_from_int64(3);
        hb.msg_count = ++count;
        hb.header.flags = flags;
        pub_reader_on_heartbeat(&dpde_readers[PUB_READER], peer, &hb);
        return decode(a->take_sent());
    };
    seen s = heartbeat(0x01);
    ASSERT_EQ(1u, s.acknacks.size());
    EXPECT_EQ(std::vector<int64_t>{2}, s.acknacks[0].requested);

    // Filled by hand with the node, the sender's proxy and its prefix, so the handler can be
    // called without parsing a message.
    message_receiver mr{};
    mr.ptcp = &a->ptcp;
    mr.ptcp_proxy = peer;
    mr.rtps_hdr.ptcp_guid_prefix = prefix_of(0x50);
    // Three fragments of the same announcement. The payload pointer is null because the stated
    // sample size alone has to settle the matter.
    for (uint32_t frag = 1; frag <= 3; ++frag) {
        submessage_data_frag df{};
        df.reader_id = UNKNOWN_ID;
        df.writer_id = PUB_W;
        df.writer_sn = rtps_sn_from_int64(2);
        df.fragment_starting_num = frag;
        df.fragments_in_submessage = 1;
        df.fragment_size = 1024;
        df.sample_size = LUMO_DPDE_FRAG_MAX + 1; /* more than a buffer takes */
        EXPECT_TRUE(ptcp_dpde_on_data_frag(&mr, &df, nullptr));
    }
    // The fault is counted for the announcement, not for each fragment, so three fragments make
    // one.
    EXPECT_EQ(1u, rx_faults_count(&a->ptcp.rx_faults, RX_FAULT_FRAGMENTED));
    EXPECT_TRUE(a->take_sent().empty());

    s = heartbeat(0x01);
    ASSERT_EQ(1u, s.acknacks.size());
    // The hole at 2 now counts as settled, so the acknowledgement covers 1 to 3 with base 4.
    EXPECT_TRUE(s.acknacks[0].requested.empty());
    EXPECT_EQ(4, s.acknacks[0].base);
    EXPECT_NE(0, s.acknacks[0].flags & FLAG_FINAL);
    // With Final set and nothing missing, the reader stays silent.
    EXPECT_TRUE(heartbeat(0x03).acknacks.empty());
}

// One move of the receive window from start number from to start number to. Bit k stands for
// number from + k, so a number keeps its mark while its bit index changes. The avail values are
// the bits in use before and after the move.
struct shift_case {
    const char* what;
    uint16_t from;
    std::vector<uint32_t> bits; /* window indices set before */
    uint16_t avail;
    uint16_t to;
    std::vector<uint32_t> bits_after;
    uint16_t avail_after;
};

/* An announcement a peer cut into fragments is matched once whole, in any
 * order. What is missing at the writer's HEARTBEAT is asked for by fragment
 * (NACK_FRAG), never whole: a writer answers an ACKNACK of a fragmented
 * announcement with its first fragment only. A fragment that comes again
 * with other bytes discards what was gathered. */
TEST(Sedp, FragmentedAnnouncementsAreReassembled)
{
    // One script of arriving fragments. The steps are run from left to right, and asked collects
    // the fragment numbers from all heartbeats of the row.
    struct row {
        const char* what;
        const char* steps; /* fragment numbers; "h": a heartbeat of 1..1; "x": fragment 1 altered */
        bool matched;
        const char* asked; /* fragments the NACK_FRAGs asked for */
        uint32_t conflicts;
    };
    // In "2 4 h" fragments 1 and 3 are missing, so exactly these are asked for and nothing
    // matches. In the last row the altered fragment 1 throws away the first copy; 2, 3 and 4 are
    // gathered afterwards, the heartbeat asks for 1, and its arrival completes the announcement
    // with one conflict counted.
    const row rows[] = {
        {"in order", "1 2 3 4 h", true, "", 0},
        {"any order, twice", "4 2 2 1 3 h", true, "", 0},
        {"one lost, asked for", "1 2 4 h 3", true, "3", 0},
        {"two lost", "2 4 h", false, "1 3", 0},
        {"a fragment again with other bytes", "1 x 2 3 4 h 1", true, "1", 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        auto a = make_node(1, {}, {"f_frag"});
        const rtps_guid_prefix fp = prefix_of(0x71);
        participant_proxy* f = a->add_peer(fp, 3, FOREIGN);
        ptcp_dpde_on_remote_online(&a->ptcp, f);
        // Discards what was sent when the peer came online, so that later decodes show reactions
        // to the script alone.
        a->take_sent();
        rx_faults_reset(&a->ptcp.rx_faults);
        const std::vector<uint8_t> pub = foreign_edp(true, fp, user_writer(7), "f_frag");
        // A quarter of the size, rounded up to a multiple of four. This announcement has 64 bytes
        // and gives four fragments of 16. The check below makes sure that a fourth fragment is
        // needed, as the scripts rely on it.
        const uint16_t fsize = (uint16_t)((pub.size() / 4 + 3) & ~3u); /* four fragments */
        ASSERT_GT(pub.size(), 3u * fsize);
        std::vector<uint8_t> other = pub;
        // Changes the very first byte, so the altered copy differs from the original in fragment 1
        // and nowhere else.
        other[0] ^= 0xFF;
        std::string asked;
        bool whole = false;
        int32_t hb = 0;
        std::istringstream in(c.steps);
        for (std::string s; in >> s;) {
            if (s == "h") {
                a->receive(msg(fp, FOREIGN).heartbeat(UNKNOWN_ID, PUB_W, 1, 1, ++hb).bytes());
                const seen got = decode(a->take_sent());
                // Each heartbeat still gets its ACKNACK, also while fragments are missing. It just
                // must not request the announcement, which whole records over the entire script.
                ASSERT_EQ(1u, got.acknacks.size());
                whole = whole || !got.acknacks[0].requested.empty();
                for (const seen::nack_frag& n : got.nack_frags) {
                    EXPECT_EQ(1, n.sn);
                    for (uint32_t fr : n.frags)
                        asked += (asked.empty() ? "" : " ") + std::to_string(fr);
                }
            } else if (s == "x") {
                a->receive(
                    msg(fp, FOREIGN).data_frag(UNKNOWN_ID, PUB_W, 1, other, fsize, 1).bytes());
            } else {
                a->receive(msg(fp, FOREIGN)
                               .data_frag(UNKNOWN_ID, PUB_W, 1, pub, fsize, (uint32_t)std::stoul(s))
                               .bytes());
            }
        }
        EXPECT_EQ(c.matched ? 1 : 0, a->readers[0].matched_count);
        EXPECT_EQ(c.asked, asked);
        EXPECT_FALSE(whole);
        EXPECT_EQ(c.conflicts, rx_faults_count(&a->ptcp.rx_faults, RX_FAULT_FRAG_CONFLICT));
        // These announcements fit a reassembly buffer, so none may be counted as given up.
        EXPECT_EQ(0u, rx_faults_count(&a->ptcp.rx_faults, RX_FAULT_FRAGMENTED));
        /* Nothing is left in reassembly once the announcement is taken. */
        if (c.matched) {
            // Looks at every reassembly slot: one still owned by a sender would be lost to later
            // announcements.
            for (uint16_t i = 0; i < a->ptcp.dpde_frags.count; ++i) {
                EXPECT_EQ(nullptr, frag_at(&a->ptcp.dpde_frags, i)->src);
            }
        }
    }
}

TEST(Sedp, WindowShiftMovesEveryBitWithItsNumber)
{
    // Moving from 1 to 3 turns bits 0, 1, 2 and 5 (numbers 1, 2, 3 and 6) into bits 0 and 3
    // (numbers 3 and 6), and 8 available bits into 6. A distance of 255 leaves the last bit as bit
    // 0, while 256 leaves nothing. The last row moves by 32, one whole bitmap word. A move
    // backward forgets all marks.
    const shift_case cases[] = {
        {"no move", 5, {0, 3}, 10, 5, {0, 3}, 10},
        {"forward by 2", 1, {0, 1, 2, 5}, 8, 3, {0, 3}, 6},
        {"forward past every bit", 1, {0, 1}, 4, 9, {}, 0},
        {"forward by 255 keeps the last bit", 1, {0, 255}, 256, 256, {0}, 1},
        {"forward by 256 clears", 1, {0, 255}, 256, 257, {}, 0},
        {"backward clears", 10, {0, 1}, 5, 9, {}, 0},
        {"across a word", 1, {40, 63, 64}, 70, 33, {8, 31, 32}, 38},
    };
    for (const shift_case& c : cases) {
        SCOPED_TRACE(c.what);
        buildin_writer_proxy wp;
        // Gives a defined, empty window first; start, bits and available count are then set
        // directly to the state of the row.
        buildin_writer_proxy_init(&wp);
        wp.start_sn = c.from;
        for (uint32_t b : c.bits)
            bitmap_set_bit_be(b, wp.recv_map);
        wp.avail_bits = c.avail;
        buildin_writer_proxy_shift_window(&wp, c.to);
        EXPECT_EQ(c.to, wp.start_sn);
        EXPECT_EQ(c.avail_after, wp.avail_bits);
        std::vector<uint32_t> after;
        // Reads the whole window, not just the expected bits, so a stray bit left behind by the
        // shift is found too.
        for (uint32_t i = 0; i < BUILDIN_WRITER_PROXY_WINDOW_BITS; ++i)
            if (bitmap_test_bit_be(i, wp.recv_map)) after.push_back(i);
        EXPECT_EQ(c.bits_after, after);
    }
}

TEST(Sedp, ForeignStyleAnnouncementsMatch)
{
    // Node a publishes f_sub and subscribes f_pub and f_other; the foreign peer takes the opposite
    // side of each.
    auto a = make_node(1, {"f_sub"}, {"f_pub", "f_other"});
    const rtps_guid_prefix fp = prefix_of(0x70);
    participant_proxy* f = a->add_peer(fp, 3, FOREIGN);
    ptcp_dpde_on_remote_online(&a->ptcp, f);
    a->take_sent();

    /* Heartbeats addressed to nobody reach the built-in readers. */
    a->receive(msg(fp, FOREIGN)
                   .heartbeat(UNKNOWN_ID, PUB_W, 1, 2, 1)
                   .heartbeat(UNKNOWN_ID, SUB_W, 1, 1, 1)
                   .bytes());
    seen s = decode(a->take_sent());
    // One answer for each built-in reader, in the order of the two heartbeats: publications first,
    // then subscriptions.
    ASSERT_EQ(2u, s.acknacks.size());
    EXPECT_EQ(std::vector<int64_t>({1, 2}), s.acknacks[0].requested);
    EXPECT_EQ(std::vector<int64_t>({1}), s.acknacks[1].requested);
    /* Other vendors find the addressed writer through INFO_DST. */
    for (const seen::acknack& an : s.acknacks)
        EXPECT_TRUE(rtps_guid_prefix_equal(&fp, &an.dst));

    /* Publication 1, big-endian, addressed to nobody, with only a UDPv6
     * locator: the participant's default locator is used. */
    std::vector<uint8_t> pub1 = plist(false)
                                    .guid(PID_ENDPOINT_GUID, fp, user_writer(7))
                                    .str(PID_TOPIC_NAME, "f_pub")
                                    .str(PID_TYPE_NAME, "Sedp::Type")
                                    .locator(PID_UNICAST_LOCATOR, LOCATOR_KIND_UDPv6, 7500)
                                    .end();
    a->receive(msg(fp, FOREIGN).data(UNKNOWN_ID, PUB_W, 1, {}, pub1).bytes());
    // The match shows that the big-endian list was read and that a locator of an unusable kind did
    // not rule the writer out.
    EXPECT_EQ(1, a->readers[0].matched_count);
    writer_proxy* wp = reader_get_proxy(&a->readers[0], f, user_writer(7));
    EXPECT_NE(nullptr, wp);

    /* Subscription 1: reader QoS defaults (best effort) apply. */
    a->receive(msg(fp, FOREIGN)
                   .data(SUB_R, SUB_W, 1, {}, foreign_edp(true, fp, user_reader(9), "f_sub"))
                   .bytes());
    EXPECT_EQ(1, a->writers[0].matched_count);
    reader_proxy* rp = writer_get_proxy(&a->writers[0], f, user_reader(9));
    ASSERT_NE(nullptr, rp);
    EXPECT_FALSE(rp->reliable);

    /* Publication 2 while the owner has no usable default locator: not
     * recorded, so it is requested again. */
    const locator_t dfl = ptcp_proxy_pairs(f)->dfl_uc_loc;
    locator_set_invalid(&ptcp_proxy_pairs(f)->dfl_uc_loc);
    a->receive(msg(fp, FOREIGN)
                   .data(UNKNOWN_ID, PUB_W, 2, {}, foreign_edp(true, fp, user_writer(8), "f_other"))
                   .heartbeat(UNKNOWN_ID, PUB_W, 1, 2, 2)
                   .bytes());
    // The heartbeat travels in the same message behind the announcement, so it shows at once how
    // number 2 was booked: 1 is settled and 2 is still missing.
    s = decode(a->take_sent());
    ASSERT_EQ(1u, s.acknacks.size());
    EXPECT_EQ(std::vector<int64_t>({2}), s.acknacks[0].requested);
    EXPECT_EQ(0, a->readers[1].matched_count);

    // With the locator back, the same announcement under the same number has to be accepted. The
    // heartbeat needs a new count, 3, or it would be ignored as stale.
    ptcp_proxy_pairs(f)->dfl_uc_loc = dfl;
    a->receive(msg(fp, FOREIGN)
                   .data(UNKNOWN_ID, PUB_W, 2, {}, foreign_edp(true, fp, user_writer(8), "f_other"))
                   .heartbeat(UNKNOWN_ID, PUB_W, 1, 2, 3)
                   .bytes());
    EXPECT_EQ(1, a->readers[1].matched_count);
    s = decode(a->take_sent());
    ASSERT_EQ(1u, s.acknacks.size());
    // Both publications are now recorded, so the reader acknowledges instead of asking again.
    EXPECT_TRUE(s.acknacks[0].requested.empty());
    EXPECT_NE(0, s.acknacks[0].flags & FLAG_FINAL);

    /* A type lookup request of theirs uses the diagnostic ids: consumed,
     * nothing answered. */
    const rtps_entity_id tl_w = ENTITYID_INIT(0x00, 0x03, 0x00, 0xC3);
    const rtps_entity_id tl_r = ENTITYID_INIT(0x00, 0x03, 0x00, 0xC4);
    a->receive(msg(fp, FOREIGN).data(tl_r, tl_w, 1, {}, {0x00, 0x01, 0, 0, 1, 2, 3, 4}).bytes());
    EXPECT_TRUE(a->take_sent().empty());
}

// One withdrawal: who sends it, whose writer it names, and in which of three forms. removed tells
// whether the reader has to drop that writer.
struct offline_case {
    const char* what;
    int sender; /* index into the peers */
    int named;  /* whose writer the withdrawal names */
    // PAYLOAD puts key hash and status into the payload. INLINE puts both into the inline QoS and
    // sends no payload. The last form has the status inline and the endpoint's GUID in a payload
    // flagged as key.
    enum { PAYLOAD, INLINE, INLINE_STATUS_KEY_PAYLOAD } form;
    bool removed;
};

TEST(Sedp, WithdrawalIsHonouredOnlyFromTheEndpointsOwnParticipant)
{
    // Peers 0 and 1 each own a writer, and peer 2 acts as discovery server. The rows name peer 0's
    // writer; what varies is whether peer 0, peer 1 or the server sends the withdrawal.
    const offline_case cases[] = {
        {"own withdrawal", 0, 0, offline_case::PAYLOAD, true},
        {"own withdrawal in inline QoS", 0, 0, offline_case::INLINE, true},
        {"withdrawal of another's endpoint", 1, 0, offline_case::PAYLOAD, false},
        {"in inline QoS, of another's endpoint", 1, 0, offline_case::INLINE, false},
        {"discovery server speaks for others", 2, 0, offline_case::PAYLOAD, true},
        /* Other vendors: status inline, no key hash, the GUID as key. */
        {"own, endpoint GUID as key payload", 0, 0, offline_case::INLINE_STATUS_KEY_PAYLOAD, true},
        {"another's, endpoint GUID as key payload", 1, 0, offline_case::INLINE_STATUS_KEY_PAYLOAD,
         false},
    };
    for (const offline_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = make_node(1, {}, {"t"});
        participant_proxy* peers[3];
        rtps_guid_prefix pfx[3];
        for (int i = 0; i < 3; ++i) {
            pfx[i] = prefix_of((uint8_t)(0x40 + 0x10 * i));
            peers[i] = a->add_peer(pfx[i], (uint8_t)(3 + i), FOREIGN);
            buildin_writer_proxy_init(&peers[i]->sddp_proxies.pub_reader);
        }
        // This flag makes the difference between peer 1, whose word about others is ignored, and
        // peer 2, whose word counts.
        peers[2]->dserver_flag = 1;
        /* Peers 0 and 1 each have writer 1 on the topic. */
        for (int i = 0; i < 2; ++i)
            a->receive(
                msg(pfx[i], FOREIGN)
                    .data(PUB_R, PUB_W, 1, {}, foreign_edp(true, pfx[i], user_writer(1), "t"))
                    .bytes());
        // Both writers have the same entity id and differ in the prefix alone, so a removal that
        // looked at the entity id only would hit the wrong one.
        ASSERT_EQ(2, a->readers[0].matched_count);

        const rtps_guid_prefix& named = pfx[c.named];
        // The message comes from the sender, while the GUID inside names another participant in
        // the rows that must be refused.
        msg m(pfx[c.sender], FOREIGN);
        if (c.form == offline_case::INLINE) {
            std::vector<uint8_t> q =
                plist(true, false).guid(PID_KEY_HASH, named, user_writer(1)).status(3).end();
            m.data(PUB_R, PUB_W, 2, q, {});
        } else if (c.form == offline_case::INLINE_STATUS_KEY_PAYLOAD) {
            m.data(PUB_R, PUB_W, 2, plist(true, false).status(3).end(),
                   plist(true).guid(PID_ENDPOINT_GUID, named, user_writer(1)).end(), true);
        } else {
            m.data(PUB_R, PUB_W, 2, {},
                   plist(true).guid(PID_KEY_HASH, named, user_writer(1)).status(3).end());
        }
        /* The sender's own range: it has only the withdrawal, unless it
         * announced writer 1 too. */
        m.heartbeat(PUB_R, PUB_W, c.sender < 2 ? 1 : 2, 2, 1);
        a->receive(m.bytes());

        EXPECT_EQ(c.removed ? 1 : 2, a->readers[0].matched_count);
        EXPECT_EQ(!c.removed,
                  reader_get_proxy(&a->readers[0], peers[c.named], user_writer(1)) != nullptr);
        // The other peer's writer must survive in every row, also when the removal is honoured.
        EXPECT_NE(nullptr, reader_get_proxy(&a->readers[0], peers[1 - c.named], user_writer(1)));
        /* Handled either way: never requested again. */
        seen s = decode(a->take_sent());
        for (const seen::acknack& an : s.acknacks)
            EXPECT_TRUE(an.requested.empty());
    }
}

// One submessage and the expected return value of its dispatch function: true when it was taken as
// discovery traffic, false when it was not.
struct route_case {
    const char* what;
    int kind; /* 0 DATA, 1 HEARTBEAT, 2 GAP, 3 ACKNACK, 4 DATA_FRAG */
    rtps_entity_id reader_id;
    rtps_entity_id writer_id;
    bool sender_known;
    bool dynamic;
    bool consumed;
};

TEST(Sedp, DispatchConsumesBuiltinSubmessagesOnly)
{
    const rtps_entity_id user_w = user_writer(1), user_r = user_reader(1);
    const rtps_entity_id spdp_w = ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    const rtps_entity_id spdp_r = ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
    // With UNKNOWN_ID as reader, the writer id has to decide. Participant announcements are
    // consumed from strangers too, whereas an endpoint announcement from one is not. Fragments of
    // either are consumed whether or not the sender is known.
    const route_case cases[] = {
        {"user DATA", 0, user_r, user_w, true, true, false},
        {"user DATA to nobody", 0, UNKNOWN_ID, user_w, true, true, false},
        {"announcement from a stranger", 0, spdp_r, spdp_w, false, true, true},
        {"announcement to nobody from a stranger", 0, UNKNOWN_ID, spdp_w, false, true, true},
        {"EDP from a stranger", 0, PUB_R, PUB_W, false, true, false},
        {"EDP to nobody from a stranger", 0, UNKNOWN_ID, PUB_W, false, true, false},
        {"EDP from a known sender", 0, UNKNOWN_ID, PUB_W, true, true, true},
        {"unknown built-in topic", 0, UNKNOWN_ID, ENTITYID_SEDP_BUILTIN_TOPIC_WRITER, true, true,
         true},
        {"heartbeat to nobody from a built-in writer", 1, UNKNOWN_ID, PUB_W, true, true, true},
        {"heartbeat to nobody from a user writer", 1, UNKNOWN_ID, user_w, true, true, false},
        {"user heartbeat", 1, user_r, user_w, true, true, false},
        {"static mode: built-in heartbeat ignored", 1, PUB_R, PUB_W, true, false, true},
        {"gap to a built-in reader", 2, SUB_R, SUB_W, true, true, true},
        {"acknack to a built-in writer", 3, PUB_R, PUB_W, true, true, true},
        {"acknack to a user writer", 3, user_r, user_w, true, true, false},
        {"static mode: built-in acknack ignored", 3, PUB_R, PUB_W, true, false, true},
        {"fragment of an announcement", 4, UNKNOWN_ID, SUB_W, true, true, true},
        {"fragment of an announcement from a stranger", 4, PUB_R, PUB_W, false, true, true},
        {"fragment of a participant announcement", 4, UNKNOWN_ID, spdp_w, false, true, true},
        {"fragment of a user sample", 4, user_r, user_w, true, true, false},
    };
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = make_node(1, {"t"}, {"t"});
        a->attr.discovery.edp_type = c.dynamic ? DYNAMIC_EDP : STATIC_EDP;
        participant_proxy* peer = a->add_peer(prefix_of(0x60), 2);
        message_receiver mr{};
        mr.ptcp = &a->ptcp;
        // A null proxy is how the receiver marks a sender that has not been discovered.
        mr.ptcp_proxy = c.sender_known ? peer : nullptr;
        mr.rtps_hdr.vendor_id = LUMO;
        mr.rtps_hdr.ptcp_guid_prefix = prefix_of(0x60);
        bool consumed = false;
        switch (c.kind) {
        case 0: {
            submessage_data d{};
            d.header.flags = 0x01;
            d.reader_id = c.reader_id;
            d.writer_id = c.writer_id;
            d.writer_sn = rtps_sn_from_int64(1);
            // There is neither payload nor inline QoS, so the result rests on the ids and on
            // whether the sender is known.
            consumed = ptcp_dpde_on_data(&mr, &d, nullptr, 0);
            break;
        }
        case 1: {
            submessage_heartbeat hb{};
            hb.reader_id = c.reader_id;
            hb.writer_id = c.writer_id;
            hb.first_sn = rtps_sn_from_int64(1);
            hb.last_sn = rtps_sn_from_int64(1);
            hb.msg_count = 1;
            consumed = ptcp_dpde_on_heartbeat(&mr, &hb);
            break;
        }
        case 2: {
            submessage_gap gap{};
            gap.reader_id = c.reader_id;
            gap.writer_id = c.writer_id;
            gap.gap_start = rtps_sn_from_int64(1);
            // A gap from 1 with list base 2 and no bits covers number 1 alone.
            gap.gap_list.base = rtps_sn_from_int64(2);
            consumed = ptcp_dpde_on_gap(&mr, &gap);
            break;
        }
        case 4: {
            submessage_data_frag df{};
            df.reader_id = c.reader_id;
            df.writer_id = c.writer_id;
            df.writer_sn = rtps_sn_from_int64(1);
            consumed = ptcp_dpde_on_data_frag(&mr, &df, nullptr);
            break;
        }
        // Kind 3, ACKNACK. Here the writer id names the local endpoint, since the submessage
        // travels from reader to writer.
        default: {
            submessage_acknack an{};
            an.reader_id = c.reader_id;
            an.writer_id = c.writer_id;
            an.reader_sn_state.base = rtps_sn_from_int64(1);
            an.msg_count = 1;
            consumed = ptcp_dpde_on_acknack(&mr, &an);
            break;
        }
        }
        EXPECT_EQ(c.consumed, consumed);
        // In static mode built-in submessages are still consumed, but must not cause an answer.
        if (!c.dynamic) {
            EXPECT_TRUE(a->take_sent().empty());
        }
    }
}

// A writer and a reader of the same participant are matched without any message. The participant
// serves as its own peer, so both proxies are found under the one local proxy.
TEST(Sedp, LocalMatchConnectsBothSides)
{
    auto a = make_node(1, {"loc"}, {"loc"});
    // Changed before the match, because the writer's proxy of the reader takes its reliability
    // from the reader's QoS, as the last check on rp shows.
    a->rattrs[0].ep_attr.qos.reliability_kind = BEST_EFFORT;
    participant_proxy* local = a->add_peer(a->ptcp.guid_prefix, 1);
    sedp_do_local_match(local, &a->writers[0], &a->readers[0]);
    EXPECT_EQ(1, a->readers[0].matched_count);
    EXPECT_EQ(1, a->writers[0].matched_count);
    EXPECT_NE(nullptr, reader_get_proxy(&a->readers[0], local, user_writer(0x100)));
    reader_proxy* rp = writer_get_proxy(&a->writers[0], local, user_reader(0x200));
    ASSERT_NE(nullptr, rp);
    EXPECT_FALSE(rp->reliable);

    // With either side missing there is nothing to connect, and the existing match must stay as it
    // is.
    sedp_do_local_match(local, nullptr, &a->readers[0]);
    sedp_do_local_match(local, &a->writers[0], nullptr);
    EXPECT_EQ(1, a->readers[0].matched_count);
}

// Null arguments must be turned down by each entry point without a crash and without a message.
// The delete functions report false and the add functions -1.
TEST(Sedp, BadArguments)
{
    auto a = make_node(1, {"t"}, {"t"});
    EXPECT_FALSE(sedp_delete_writer(nullptr, &a->writers[0]));
    EXPECT_FALSE(sedp_delete_writer(&a->ptcp, nullptr));
    EXPECT_FALSE(sedp_delete_reader(&a->ptcp, nullptr));
    EXPECT_EQ(-1, sedp_add_writer(nullptr, &a->writers[0], 0));
    EXPECT_EQ(-1, sedp_add_reader(&a->ptcp, nullptr, 0));
    // The counterpart to the failures above: valid arguments give 0. No peer is known, so this
    // sends nothing either.
    EXPECT_EQ(0, sedp_add_writer(&a->ptcp, &a->writers[0], 0));
    /* Either missing: nothing to remove from. */
    sedp_remove_remote_writer(&a->ptcp, nullptr, user_writer(1));
    sedp_remove_remote_reader(nullptr, nullptr, user_reader(1));
    // Proxy and submessage are both null here, so the handlers must check before they look at a
    // count or a range.
    pub_reader_on_heartbeat(&dpde_readers[PUB_READER], nullptr, nullptr);
    pub_writer_on_acknack(&dpde_writers[PUB_WRITER], nullptr, nullptr);
    EXPECT_TRUE(a->take_sent().empty());
}

} // namespace

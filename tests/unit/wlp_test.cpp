// test-labels: cross
/* Writer liveliness and static endpoint discovery on simulated participants:
 * registration rules, announcement messages on the wire, hostile
 * participant messages, reader supervision against the timer wheel, the
 * static properties and their matching. */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/discovery/static_discovery.h"
#include "lumo/core/qos/wlp.h"
#include "sim_node.h"

namespace
{

using namespace sim;

// Both ids are held in wire byte order, so the tests can memcmp them against the four id bytes of
// a sent message.
const rtps_entity_id P2P_W = ENTITYID_INIT(0x00, 0x02, 0x00, 0xC2);
const rtps_entity_id P2P_R = ENTITYID_INIT(0x00, 0x02, 0x00, 0xC7);

// Splits whole milliseconds into seconds and nanoseconds: ms(1500) gives {1, 500000000}, and ms(0)
// gives a zero duration, not an infinite one.
duration_t ms(uint32_t v)
{
    return duration_t{(int32_t)(v / 1000), (v % 1000) * 1000000u};
}

const duration_t INF = RTPS_TIME_INFINITE;

// Writes through the const attribute pointer of a writer that already exists. The values are read
// at registration, so call this before wlp_add_local_writer. The change outlives the call, which
// is why the writer tests set kind 0 and infinite durations again at the end.
void set_writer_liveliness(writer* w, uint16_t kind, duration_t lease, duration_t period)
{
    writer_attr* a = const_cast<writer_attr*>(w->attr);
    a->ep_attr.qos.liveliness_kind = kind;
    a->ep_attr.liveliness.lease_duration = lease;
    a->ep_attr.liveliness.announcement_period = period;
}

// Has to run before match_writer, because matching a proxy is what registers the reader with the
// liveliness protocol. A reader has no announcement period to set.
void set_reader_liveliness(reader* r, uint16_t kind, duration_t lease)
{
    reader_attr* a = const_cast<reader_attr*>(r->attr);
    a->ep_attr.qos.liveliness_kind = kind;
    a->ep_attr.liveliness.lease_duration = lease;
}

// Twelve consecutive bytes: prefix_of(0x40) yields 0x40 to 0x4B. message() writes the same bytes
// into its payload, so its messages name the peer the fixture adds with this prefix.
rtps_guid_prefix prefix_of(uint8_t b)
{
    rtps_guid_prefix p;
    for (int i = 0; i < 12; ++i)
        p.id[i] = (uint8_t)(b + i);
    return p;
}

/* Every change the reader's hook saw, as "state alive not_alive". */
std::vector<std::string> g_changes;
// Appends to a global, so the entries outlive a test unless they are cleared. "1 2 0" reads as
// alive, with two writers alive and none lost.
void on_changed(reader*, const reader_liveliness_status* st)
{
    g_changes.push_back(std::to_string(st->state) + " " + std::to_string(st->alive_count) + " " +
                        std::to_string(st->not_alive_count));
}

/* A writer proxy of `peer` matched with r (and so registered with the
 * liveliness protocol). */
writer_proxy* match_writer(reader* r, participant_proxy* peer, uint8_t key)
{
    // The proxy comes from the reader's own pool, and an exhausted pool gives nullptr. The key
    // becomes the third byte of the entity id and 0x03 is the entity kind, so key 3 is the writer
    // 00 00 03 03. A null result also means that the reader refused the proxy.
    writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r->proxies));
    if (wp == nullptr) return nullptr;
    const rtps_entity_id eid = ENTITYID_INIT(0, 0, key, 0x03);
    writer_proxy_init(wp, peer, eid, 0);
    return reader_add_proxy(r, wp) ? wp : nullptr;
}

// A status call that fails is recorded as a test failure here, so callers compare just the state.
uint8_t state_of(const reader* r)
{
    reader_liveliness_status st;
    EXPECT_EQ(0, wlp_reader_get_status(r, &st));
    return st.state;
}

/* First submessage of kind `id` in a message: its flags and the offset of
 * its body, or offset 0. */
std::pair<uint8_t, size_t> find_submsg(const std::vector<uint8_t>& m, uint8_t id)
{
    // Submessages start after the 20-byte RTPS header. The smallest body offset that can be
    // returned is therefore 24, which leaves 0 free to mean not found.
    size_t pos = 20;
    while (pos + 4 <= m.size()) {
        // The length is read as little-endian without looking at the submessage's endianness flag,
        // so this walk suits messages written little-endian. It excludes the four header bytes: an
        // INFO_TS of length 8 at offset 20 puts the next submessage at 32.
        const uint16_t len = (uint16_t)(m[pos + 2] | m[pos + 3] << 8);
        if (m[pos] == id) return {m[pos + 1], pos + 4};
        pos += 4 + len;
    }
    return {0, 0};
}

/* A little-endian word of the wire, whatever the host's order. */
uint32_t u32_le(const uint8_t* p)
{
    // The casts come before the shifts so that a high byte of 0x80 or more is not shifted into the
    // sign bit of an int.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A sequence number is two words with the high one first, whatever the byte order inside each
// word. The bytes 00 00 00 00 05 00 00 00 give 5.
int64_t sn_le(const uint8_t* p)
{
    return (int64_t)((uint64_t)u32_le(p) << 32 | u32_le(p + 4));
}

/* ---- writers ---- */

TEST(WlpWriter, RegistrationFollowsKindLeaseAndPeriod)
{
    // The three flags tell which timers must be running right after registration: the
    // participant's automatic one, the participant's by-participant one, and the writer's own.
    struct row {
        const char* what;
        uint16_t kind;
        duration_t lease, period;
        int32_t result;
        bool auto_td, ptcp_td, writer_td;
    };
    // Three outcomes are told apart: 0 for registered, WLP_NOT_SUPERVISED for an infinite lease,
    // which is no error, and -1 for refused settings. The limit on the period is inclusive: with a
    // lease of 1000 ms, 1000 is accepted and 1001 refused.
    const row rows[] = {
        {"infinite lease", 0, INF, INF, WLP_NOT_SUPERVISED, false, false, false},
        {"automatic", 0, ms(1000), ms(500), 0, true, false, false},
        {"by participant", 1, ms(1000), ms(500), 0, false, true, true},
        {"by topic", 2, ms(1000), ms(500), 0, false, false, true},
        {"period 0 floods", 0, ms(1000), ms(0), -1, false, false, false},
        {"infinite period", 0, ms(1000), INF, -1, false, false, false},
        {"period beyond lease", 1, ms(1000), ms(1001), -1, false, false, false},
        {"period equal to lease", 2, ms(1000), ms(1000), 0, false, false, true},
        /* By topic the application keeps the writer alive: no period is used. */
        {"by topic, infinite period", 2, ms(1000), INF, 0, false, false, true},
        {"by topic, period 0", 2, ms(1000), ms(0), 0, false, false, true},
        {"by topic, period beyond lease", 2, ms(1000), ms(5000), 0, false, false, true},
        {"by participant, infinite period", 1, ms(1000), INF, -1, false, false, false},
        {"unknown kind", 3, ms(1000), ms(500), -1, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh node for each row keeps a timer or reference count from one row out of the next.
        auto n = make_node(1, {"t"}, {});
        ASSERT_EQ(0, ptcp_wlp_init(&n->ptcp));
        writer* w = &n->writers[0];
        set_writer_liveliness(w, r.kind, r.lease, r.period);
        EXPECT_EQ(r.result, wlp_add_local_writer(w));
        EXPECT_EQ(r.auto_td, n->ptcp.wlp_handler.auto_td != TIMER_DESC_INVALID);
        EXPECT_EQ(r.ptcp_td, n->ptcp.wlp_handler.ptcp_td != TIMER_DESC_INVALID);
        EXPECT_EQ(r.writer_td, w->liveliness_td != TIMER_DESC_INVALID);
        // Only a registration that succeeded is undone. The three checks below then hold for both
        // paths: a refused writer must leave no timer behind, and a deleted one must take its
        // timers with it.
        if (r.result == 0) wlp_delete_local_writer(w);
        EXPECT_EQ(TIMER_DESC_INVALID, n->ptcp.wlp_handler.auto_td);
        EXPECT_EQ(TIMER_DESC_INVALID, n->ptcp.wlp_handler.ptcp_td);
        EXPECT_EQ(TIMER_DESC_INVALID, w->liveliness_td);
        set_writer_liveliness(w, 0, INF, INF);
    }
}

TEST(WlpWriter, AutomaticAnnouncerRunsAtTheShortestPeriodInEitherOrder)
{
    for (const bool short_first : {true, false}) {
        auto n = make_node(1, {"a", "b"}, {});
        ASSERT_EQ(0, ptcp_wlp_init(&n->ptcp));
        // Registration below follows array order, so swapping the indices decides whether the
        // short period arrives first or second. In one order the timer has to keep its period, in
        // the other it has to shorten it.
        writer* fast = &n->writers[short_first ? 0 : 1];
        writer* slow = &n->writers[short_first ? 1 : 0];
        set_writer_liveliness(fast, 0, ms(4000), ms(1000));
        set_writer_liveliness(slow, 0, ms(4000), ms(2000));
        EXPECT_EQ(0, wlp_add_local_writer(&n->writers[0]));
        EXPECT_EQ(0, wlp_add_local_writer(&n->writers[1]));
        // min(1000, 2000) in both orders. The two writers share one timer, and the reference count
        // of 2 keeps it running until both are gone.
        EXPECT_EQ(1000u, n->ptcp.wlp_handler.min_auto_ms);
        EXPECT_EQ(2, n->ptcp.wlp_handler.auto_timer_refcnt);
        // The period stays at 1000 although the writer that is left asks for 2000. Announcing more
        // often than it needs still keeps its lease.
        wlp_delete_local_writer(fast);
        EXPECT_NE(TIMER_DESC_INVALID, n->ptcp.wlp_handler.auto_td);
        EXPECT_EQ(1000u, n->ptcp.wlp_handler.min_auto_ms);
        wlp_delete_local_writer(slow);
        EXPECT_EQ(TIMER_DESC_INVALID, n->ptcp.wlp_handler.auto_td);
        // The array can hold slots without attributes, and set_writer_liveliness would dereference
        // the null pointer.
        for (writer& w : n->writers)
            if (w.attr != nullptr) set_writer_liveliness(&w, 0, INF, INF);
    }
}

TEST(WlpWriter, DurationsBecomeClampedMilliseconds)
{
    auto n = make_node(1, {}, {});
    // The ceiling is the longest time the timer wheel can hold, at 5 ms a tick, cut to what fits
    // in 32 bits. The product is formed in 64 bits so that it cannot wrap before the comparison.
    const uint64_t max_ms = std::min<uint64_t>((uint64_t)LUMO_TIMER_MAX_TICK * 5u, UINT32_MAX);
    struct row {
        duration_t d;
        uint64_t expect;
    };
    // Fractions are cut, not rounded: 1.999999999 s gives 1999 and 999999 ns gives 0. A negative
    // duration gives 0, and the largest and the infinite one both end at the ceiling.
    const row rows[] = {
        {{1, 999999999u}, 1999},  {{0, 999999u}, 0}, {{-5, 0}, 0},
        {{INT32_MAX, 0}, max_ms}, {INF, max_ms},     {{4294, 0}, 4294000},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.expect, wlp_duration_ms(&n->ptcp, &r.d)) << r.d.seconds << "." << r.d.nanosec;
}

/* The automatic announcement on the wire: one DATA from the P2P writer to
 * every participant with a P2P reader, numbered 1, 2, ... across kinds. */
/* The participant-message endpoints keep no history: the writer's
 * heartbeats want no answer, the reader acknowledges what is offered when a
 * heartbeat wants an answer or is the writer's first, and the writer
 * answers only a newcomer's non-final empty request. */
TEST(WlpP2p, HeartbeatsAndAcknacksFollowTheFinalFlags)
{
    auto n = make_node(1, {}, {});
    participant_proxy* peer = n->add_peer(prefix_of(0x40), 2);
    ASSERT_NE(nullptr, peer);
    // The peer's two built-in proxies carry the heartbeat and acknack counts that the rows below
    // depend on, so they are initialised once and not per row.
    buildin_writer_proxy_init(&peer->sddp_proxies.p2p_reader);
    buildin_reader_proxy_init(&peer->sddp_proxies.p2p_writer, true, 1);
    // Drops whatever the setup sent, so that the later calls see replies alone.
    n->take_sent();

    struct Hb {
        const char* what;
        int64_t last;
        int32_t count;
        uint8_t flags;
        // The base is one past the last number offered: last 4 is answered with 5, and last 6 with
        // 7.
        int64_t acked; /* base of the Final ACKNACK; 0: none */
    } hbs[] = {
        {"the writer's first, Final", 4, 1, 0x01 | FLAG_FINAL, 5},
        {"a later Final one", 5, 2, 0x01 | FLAG_FINAL, 0},
        {"stale", 6, 2, 0x01, 0},
        {"non-final", 6, 3, 0x01, 7},
    };
    // The rows run in order against the same proxy. The third repeats count 2 and is dropped as
    // stale although it is non-final and offers a new number. The fourth offers the same number 6
    // with count 3 and is answered.
    for (const Hb& h : hbs) {
        SCOPED_TRACE(h.what);
        submessage_heartbeat hb{};
        hb.header.flags = h.flags;
        hb.reader_id = P2P_R;
        hb.writer_id = P2P_W;
        hb.first_sn = rtps_sn_from_int64(1);
        hb.last_sn = rtps_sn_from_int64(h.last);
        hb.msg_count = h.count;
        p2p_reader_on_heartbeat(&dpde_readers[P2P_READER], peer, &hb);
        const std::vector<sent_msg> sent = n->take_sent();
        if (h.acked == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        // The answer goes to the peer's unicast locator for discovery traffic, not to its user
        // data port.
        EXPECT_EQ(ptcp_proxy_pairs(peer)->meta_uc_loc.port, sent[0].loc.port);
        const auto an = find_submsg(sent[0].bytes, ACKNACK);
        ASSERT_NE(0u, an.second);
        // Final on an ACKNACK tells the writer that no heartbeat is wanted in return, so the
        // exchange ends here.
        EXPECT_NE(0, an.first & FLAG_FINAL);
        // Body layout: reader id at 0, writer id at 4, the base of the number set at 8, and its
        // bit count at 16.
        const uint8_t* p = &sent[0].bytes[an.second];
        EXPECT_EQ(0, memcmp(p, &P2P_R, 4));
        EXPECT_EQ(0, memcmp(p + 4, &P2P_W, 4));
        ASSERT_NE(0, an.first & 0x01) << "written little-endian";
        // A base past the last number with no bits set acknowledges everything offered and asks
        // for nothing again.
        EXPECT_EQ(h.acked, sn_le(p + 8));
        EXPECT_EQ(0u, u32_le(p + 16)) << "no bits";
    }

    // The writer's own heartbeat carries Final, so a reader that already knows the writer need not
    // reply.
    p2p_writer_send_hearbeat(peer, false);
    std::vector<sent_msg> sent = n->take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(0, find_submsg(sent[0].bytes, HEARTBEAT).first & FLAG_FINAL);

    struct Req {
        const char* what;
        int32_t count;
        uint8_t flags;
        size_t heartbeats;
    } reqs[] = {
        {"pre-emptive, Final", 1, 0x01 | FLAG_FINAL, 0},
        {"pre-emptive", 2, 0x01, 1},
    };
    for (const Req& r : reqs) {
        SCOPED_TRACE(r.what);
        // Zero initialisation leaves the number set empty with base 0, which is the request of a
        // reader that has seen nothing yet. The rising counts keep the second request from looking
        // like a repeat of the first.
        submessage_acknack an{};
        an.header.flags = r.flags;
        an.reader_id = P2P_R;
        an.writer_id = P2P_W;
        an.msg_count = r.count;
        p2p_writer_on_acknack(&dpde_writers[P2P_WRITER], peer, &an);
        EXPECT_EQ(r.heartbeats, n->take_sent().size());
    }
}

TEST(WlpWriter, AnnouncementsGoToP2pReadersWithSharedNumbers)
{
    auto n = make_node(1, {"a", "b"}, {});
    ASSERT_EQ(0, ptcp_wlp_init(&n->ptcp));
    participant_proxy* with = n->add_peer(prefix_of(0x40), 2);
    participant_proxy* without = n->add_peer(prefix_of(0x50), 3);
    ASSERT_NE(nullptr, with);
    ASSERT_NE(nullptr, without);
    // Clearing this bit makes the second peer one without a participant-message reader. The single
    // message expected below shows that it is skipped.
    without->avail_builtin_eps &= ~BIE_PARTICIPANT_MESSAGE_DATA_READER;
    set_writer_liveliness(&n->writers[0], 0, ms(1000), ms(500));
    set_writer_liveliness(&n->writers[1], 1, ms(1000), ms(500));
    ASSERT_EQ(0, wlp_add_local_writer(&n->writers[0]));
    ASSERT_EQ(0, wlp_add_local_writer(&n->writers[1]));
    n->take_sent();

    // Writer 0 is automatic, so this sends at once. Writer 1 is by participant and has to be
    // asserted by the application before its announcement goes out.
    auto_announce(&n->ptcp);
    ptcp_liveliness_announce(&n->ptcp); /* never asserted: nothing */
    std::vector<sent_msg> sent = n->take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(ptcp_proxy_pairs(with)->meta_uc_loc.port, sent[0].loc.port);
    // The assertion is what lets the next by-participant announcement through. The order of the
    // calls gives the messages the kinds 1, 2, 1 and the numbers 1, 2, 3.
    writer_assert_liveliness(&n->writers[1]);
    ptcp_liveliness_announce(&n->ptcp);
    auto_announce(&n->ptcp);
    std::vector<sent_msg> more = n->take_sent();
    ASSERT_EQ(2u, more.size());
    sent.insert(sent.end(), more.begin(), more.end());

    // The kind on the wire is the QoS kind plus one: automatic 0 is sent as 1, by participant 1 as
    // 2.
    const uint8_t kinds[] = {1, 2, 1};
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::vector<uint8_t>& m = sent[i].bytes;
        /* header 20, INFO_TS 12, DATA head 24, payload 28 */
        ASSERT_EQ(20u + 12 + 24 + 28, m.size());
        // The DATA submessage starts after the header and INFO_TS, 20 + 12 = 32. Within it the ids
        // sit at 8 and 12, the high word of the sequence number at 16, the low word at 20 and the
        // payload at 24.
        const uint8_t* d = &m[32];
        EXPECT_EQ(DATA, d[0]);
        EXPECT_EQ(0, memcmp(d + 8, &P2P_R, 4));
        EXPECT_EQ(0, memcmp(d + 12, &P2P_W, 4));
        EXPECT_EQ(i + 1, (size_t)d[20]) << "sequence number low byte";
        const uint8_t* p = d + 24;
        // The encapsulation header: 00 03 announces a little-endian parameter list, followed by
        // two option bytes.
        const uint8_t head[4] = {0x00, 0x03, 0x00, 0x00};
        EXPECT_EQ(0, memcmp(p, head, 4));
        EXPECT_EQ(0, memcmp(p + 4, n->ptcp.guid_prefix.id, 12));
        const uint8_t kind[4] = {0, 0, 0, kinds[i]};
        EXPECT_EQ(0, memcmp(p + 16, kind, 4));
        // Eight zero bytes close the payload: 4 of encapsulation, 12 of prefix, 4 of kind and
        // these 8 make 28.
        const uint8_t zero[8] = {};
        EXPECT_EQ(0, memcmp(p + 20, zero, 8));
    }
    wlp_delete_local_writer(&n->writers[0]);
    wlp_delete_local_writer(&n->writers[1]);
    for (writer& w : n->writers)
        if (w.attr != nullptr) set_writer_liveliness(&w, 0, INF, INF);
}

/* ---- readers ---- */

struct supervised : ::testing::Test {
    // The order of the reader names matters: readers 0, 1 and 2 are given liveliness kinds 0, 1
    // and 2 in SetUp.
    std::unique_ptr<node> n = make_node(1, {}, {"auto", "ptcp", "topic"});
    participant_proxy* peer = nullptr;
    reader* automatic = &n->readers[0];
    reader* by_ptcp = &n->readers[1];
    reader* by_topic = &n->readers[2];
    writer_proxy* wp_auto = nullptr;
    writer_proxy* wp_ptcp = nullptr;
    // Two writers, because a by-topic reader keeps a lease per writer and the tests need one to
    // expire while the other lives.
    writer_proxy* wp_topic[2] = {};

    void SetUp() override
    {
        // The protocol state must exist before match_writer, which registers proxies with it. The
        // leases below are likewise set before matching.
        ASSERT_EQ(0, ptcp_wlp_init(&n->ptcp));
        peer = n->add_peer(prefix_of(0x40), 2);
        ASSERT_NE(nullptr, peer);
        set_reader_liveliness(automatic, 0, ms(100));
        set_reader_liveliness(by_ptcp, 1, ms(100));
        set_reader_liveliness(by_topic, 2, ms(100));
        for (reader* r : {automatic, by_ptcp, by_topic})
            const_cast<reader_attr*>(r->attr)->listener.on_liveliness_changed = on_changed;
        wp_auto = match_writer(automatic, peer, 1);
        wp_ptcp = match_writer(by_ptcp, peer, 2);
        wp_topic[0] = match_writer(by_topic, peer, 3);
        wp_topic[1] = match_writer(by_topic, peer, 4);
        ASSERT_TRUE(wp_auto && wp_ptcp && wp_topic[0] && wp_topic[1]);
        // The list is global and may still hold entries of an earlier test or of the matching
        // above.
        g_changes.clear();
    }
    void TearDown() override
    {
        // The proxies go first, while the attributes still hold the kind and lease they were
        // registered with. The hook and the lease are reset after that.
        for (reader* r : {automatic, by_ptcp, by_topic}) {
            reader_remove_proxies_with_ptcp(r, peer);
            const_cast<reader_attr*>(r->attr)->listener.on_liveliness_changed = nullptr;
            set_reader_liveliness(r, 0, INF);
        }
    }
    // Moves the timer wheel by hand at 5 ms a tick, so the 100 ms lease of the fixture is 20
    // ticks.
    void ticks(int k)
    {
        for (int i = 0; i < k; ++i)
            lumo_timer_tick(&n->ptcp);
    }
    /* A participant message from the peer, as `bytes` of payload. */
    void pmd(const std::vector<uint8_t>& bytes, participant_proxy* from = nullptr)
    {
        submessage_data d;
        memset(&d, 0, sizeof(d));
        // This flag gives the byte order of the submessage. The payload has its own in the
        // encapsulation header, so a big-endian payload can travel under it.
        d.header.flags = FLAG_LITTLE_ENDIAN | FLAG_DATA_PAYLOAD;
        d.writer_id = P2P_W;
        d.reader_id = P2P_R;
        submessage_data_extra x;
        memset(&x, 0, sizeof(x));
        x.ptcp = &n->ptcp;
        // x points into the caller's bytes without copying them, so they must stay alive until the
        // handler returns.
        x.data = bytes.data();
        x.size = (uint16_t)bytes.size();
        // The handler reads the decoded body as well as the raw bytes, so the payload is decoded
        // first. The sender is passed separately from the prefix written in the payload.
        msg_des_data_body(x.data, x.size, d.header.flags, &x.body);
        p2p_reader_on_data(&dpde_readers[P2P_READER], from != nullptr ? from : peer, &d, &x);
    }
};

// The base is 24 bytes: 4 of encapsulation, 12 of prefix, 4 of kind, 4 of length. `len` is the
// length the message claims and `extra` the number of bytes really appended, so the two can be
// made to disagree.
std::vector<uint8_t> message(uint8_t scheme, uint8_t k0, uint8_t k3, uint32_t len, size_t extra)
{
    std::vector<uint8_t> m = {0x00, scheme, 0x00, 0x00};
    for (int i = 0; i < 12; ++i)
        m.push_back((uint8_t)(0x40 + i));
    m.insert(m.end(), {k0, 0, 0, k3});
    // The low bit of the scheme selects the byte order of the length word. A length of 3 becomes
    // 03 00 00 00 for scheme 0x01 and 00 00 00 03 for 0x00. The kind is a byte array and stays as
    // it is.
    const bool le = (scheme & 1) != 0;
    for (int i = 0; i < 4; ++i)
        m.push_back((uint8_t)(len >> (8 * (le ? i : 3 - i))));
    m.insert(m.end(), extra, 0xAB);
    return m;
}

/* Only a whole, standard participant message refreshes readers, and only
 * the kinds it names. */
TEST_F(supervised, ParticipantMessagesFromPeersRefreshByKind)
{
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool from_p2p_writer;
        uint8_t automatic, by_ptcp;
    };
    const uint8_t A = READER_LIVELINESS_ALIVE, U = READER_LIVELINESS_UNKNOWN;
    std::vector<uint8_t> short_one = message(0x01, 0, 1, 0, 0);
    // 24 bytes less one: the length field itself is incomplete.
    short_one.pop_back();
    // A by-participant message also refreshes the automatic reader, but not the other way round.
    // The huge length guards the bounds check against wrapping: 0xFFFFFFF0 + 24 is 8 in 32 bits,
    // which would pass as fitting. A first kind byte of 0x80 marks the vendor range.
    const row rows[] = {
        {"automatic", message(0x01, 0, 1, 0, 0), true, A, U},
        {"by participant", message(0x01, 0, 2, 0, 0), true, A, A},
        {"our own layout (PL_CDR_LE, 8 bytes after the kind)", message(0x03, 0, 1, 0, 4), true, A,
         U},
        {"big-endian with data", message(0x00, 0, 2, 3, 3), true, A, A},
        {"23 bytes", short_one, true, U, U},
        {"data length past the payload", message(0x01, 0, 1, 5, 4), true, U, U},
        {"huge data length", message(0x01, 0, 1, 0xFFFFFFF0u, 4), true, U, U},
        {"vendor kind", message(0x01, 0x80, 1, 0, 0), true, U, U},
        {"unknown standard kind", message(0x01, 0, 3, 0, 0), true, U, U},
        {"parameter-list CDR2", message(0x0b, 0, 1, 0, 0), true, U, U},
        {"sender without a P2P writer", message(0x01, 0, 2, 0, 0), false, U, U},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Puts both readers back to unknown and stops their leases. Without this a refused message
        // would still find the reader alive from the row before.
        automatic->auto_liveliness_status = 0;
        by_ptcp->liveliness_status = 0;
        lumo_timer_stop(&n->ptcp, automatic->liveliness_td);
        lumo_timer_stop(&n->ptcp, by_ptcp->liveliness_td);
        peer->avail_builtin_eps = r.from_p2p_writer ? DISCOVERY_BUILTIN_ENDPOINT_SET
                                                    : DISCOVERY_BUILTIN_ENDPOINT_SET &
                                                          ~BIE_PARTICIPANT_MESSAGE_DATA_WRITER;
        pmd(r.bytes);
        EXPECT_EQ(r.automatic, state_of(automatic));
        EXPECT_EQ(r.by_ptcp, state_of(by_ptcp));
        // A participant message says nothing about a single writer, so the by-topic reader stays
        // unknown in each row.
        EXPECT_EQ(U, state_of(by_topic));
    }
}

/* A reader reports the loss when the lease ran out, one tick at most after
 * it, and life again at the next sign. */
TEST_F(supervised, ReaderExpiresWithinLeasePlusOneTick)
{
    wlp_reader_assert_liveliness(automatic, wp_auto);
    EXPECT_EQ(READER_LIVELINESS_ALIVE, state_of(automatic));
    ticks(19); /* 95 ms of a 100 ms lease */
    EXPECT_EQ(READER_LIVELINESS_ALIVE, state_of(automatic));
    // 21 ticks are 105 ms, the lease plus one tick, by which time the loss must have been
    // reported.
    ticks(2);
    EXPECT_EQ(READER_LIVELINESS_NOT_ALIVE, state_of(automatic));
    pmd(message(0x01, 0, 1, 0, 0));
    EXPECT_EQ(READER_LIVELINESS_ALIVE, state_of(automatic));
    // The counts stay 0 because this reader is judged as a whole; the by-topic test below is where
    // they are filled.
    EXPECT_EQ(g_changes, (std::vector<std::string>{"1 0 0", "2 0 0", "1 0 0"}));

    /* The last writer gone: the timer stops, nothing expires later. */
    reader_remove_proxies_with_ptcp(automatic, peer);
    // Cleared after the removal, so that a change reported by the removal itself does not count.
    // The 40 ticks that follow cover two full leases.
    g_changes.clear();
    ticks(40);
    EXPECT_TRUE(g_changes.empty());
}

// The second writer is asserted again at 50 ms. At 105 ms the first has been silent for 105 ms and
// the second for 55, so one is lost. At 155 ms the second has been silent for 105 ms and is lost
// too.
TEST_F(supervised, ByTopicReaderJudgesEachWriter)
{
    logcap::clear();
    wlp_reader_assert_liveliness(by_topic, wp_topic[0]);
    wlp_reader_assert_liveliness(by_topic, wp_topic[1]);
    ticks(10);
    wlp_reader_assert_liveliness(by_topic, wp_topic[1]);
    ticks(11); /* the first writer's lease ran out, the second's has not */
    reader_liveliness_status st;
    ASSERT_EQ(0, wlp_reader_get_status(by_topic, &st));
    EXPECT_EQ(1, st.per_writer);
    // The reader as a whole counts as alive while one of its writers is.
    EXPECT_EQ(READER_LIVELINESS_ALIVE, st.state);
    EXPECT_EQ(1, st.alive_count);
    EXPECT_EQ(1, st.not_alive_count);
    ticks(10);
    ASSERT_EQ(0, wlp_reader_get_status(by_topic, &st));
    EXPECT_EQ(READER_LIVELINESS_NOT_ALIVE, st.state);
    // The renewed assertion of the second writer adds no entry, since neither the state nor a
    // count changed.
    EXPECT_EQ(g_changes, (std::vector<std::string>{"1 1 0", "1 2 0", "1 1 1", "2 0 2"}));
    // The line names the first writer by its key 3 and entity kind 03.
    EXPECT_EQ(1u, logcap::count("Wproxy [peer2:00 00 03: 03] in reader [Sedp::Type] liveliness "
                                "expired."));
}

/* ---- static discovery ---- */

TEST(StaticProperty, ParsingRefusesWhatDoesNotFit)
{
    // A name is a letter for writer or reader, a letter for the status, and a decimal id. The
    // value is the entity id as four dotted bytes. On a refusal the last two fields are not
    // compared.
    struct row {
        const char* name;
        const char* value;
        bool ok;
        uint16_t uid;
        uint8_t eid[4];
    };
    // 65535 is the largest id accepted. 65686 is 65536 + 150 and would turn into the valid id 150
    // if it were cut to 16 bits. Leading zeros are allowed, and a fifth value component is
    // ignored.
    const row rows[] = {
        {"WA12", "0.1.2.3", true, 12, {0, 1, 2, 3}},
        {"RA0", "0.0.1.4", true, 0, {0, 0, 1, 4}},
        {"RA65535", "0.255.255.4", true, 65535, {0, 255, 255, 4}},
        {"WE00012", "0.1.2.3", true, 12, {0, 1, 2, 3}},
        {"WA1", "0.1.2.3.9", true, 1, {0, 1, 2, 3}},
        {"WA65536", "0.1.2.3", false, 0, {}},
        {"WA65686", "0.1.2.3", false, 0, {}},
        {"WA123456", "0.1.2.3", false, 0, {}},
        {"WA12a", "0.1.2.3", false, 0, {}},
        {"WA-1", "0.1.2.3", false, 0, {}},
        {"WA", "0.1.2.3", false, 0, {}},
        {"WA1", "0.1.2", false, 0, {}},
        {"WA1", "0.256.2.3", false, 0, {}},
        {"WA1", "0..2.3", false, 0, {}},
        {"WA1", "", false, 0, {}},
        {"WA1", "0.1.2.x", false, 0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " = " + r.value);
        rtps_property p;
        memset(&p, 0, sizeof(p));
        strcpy(p.name, r.name);
        strcpy(p.value, r.value);
        edp_static_property sp;
        EXPECT_EQ(r.ok, static_parse_property(&p, &sp));
        if (!r.ok) continue;
        EXPECT_EQ(r.uid, sp.m_user_id);
        EXPECT_EQ(0, memcmp(r.eid, &sp.m_entity_id, 4));
    }
    /* Sixteen bytes without a terminator are read as sixteen, no more. */
    rtps_property p;
    // Fills name and value to the last byte with no terminator, so a parser that relies on one
    // would run past the field. The name then has fourteen digits, more than an id can have.
    memset(&p, '7', sizeof(p));
    p.name[0] = 'W';
    p.name[1] = 'A';
    edp_static_property sp;
    EXPECT_FALSE(static_parse_property(&p, &sp));
}

struct static_node : ::testing::Test {
    std::unique_ptr<node> n = make_node(1, {"t", "u", "v"}, {"t", "u"});
    endpoint_attr remote_readers[2]{};
    endpoint_attr remote_writers[1]{};
    rtps_property list[PROPERTY_LIST_MAX_COUNT]{};
    rtps_property_info props{list, 0, PROPERTY_LIST_MAX_COUNT};
    participant_proxy* peer = nullptr;

    void SetUp() override
    {
        // The discovery type and the tables of remote endpoints are in place before the peer is
        // added.
        n->attr.discovery.edp_type = STATIC_EDP;
        ep_attr_init(&remote_readers[0], "t");
        remote_readers[0].user_defined_id = 150;
        // The remote entries borrow the type of a local writer, so that the topic name alone
        // decides whether a listed endpoint matches.
        remote_readers[0].type = n->wattrs[0].ep_attr.type;
        ep_attr_init(&remote_readers[1], "other");
        remote_readers[1].user_defined_id = 151;
        remote_readers[1].type = n->wattrs[0].ep_attr.type;
        ep_attr_init(&remote_writers[0], "u");
        remote_writers[0].user_defined_id = 100;
        remote_writers[0].type = n->wattrs[0].ep_attr.type;
        // A reliable writer satisfies a reader of either reliability kind, so this setting cannot
        // prevent the match.
        remote_writers[0].qos.reliability_kind = RELIABLE;
        n->attr.static_reader_attrs = remote_readers;
        n->attr.static_reader_num = 2;
        n->attr.static_writer_attrs = remote_writers;
        n->attr.static_writer_num = 1;
        // The ids 0 and -1 test the ends of the range: -1 is announced as its unsigned 16-bit
        // value, 65535.
        n->rattrs[0].ep_attr.user_defined_id = 0;
        n->rattrs[1].ep_attr.user_defined_id = -1;
        for (int i = 0; i < 3; ++i)
            n->wattrs[i].ep_attr.user_defined_id = (int16_t)(10 + i);
        peer = n->add_peer(prefix_of(0x40), 2);
        ASSERT_NE(nullptr, peer);
    }
    void receive(const std::vector<std::pair<const char*, const char*>>& entries,
                 const participant_proxy* sender)
    {
        memset(list, 0, sizeof(list));
        props.valid_count = 0;
        for (const auto& e : entries) {
            strcpy(list[props.valid_count].name, e.first);
            strcpy(list[props.valid_count].value, e.second);
            props.valid_count++;
        }
        // `peer` owns the endpoints while `sender` is who delivered the announcement. Passing them
        // separately lets a test relay a list through another participant.
        static_assign_remote_endpoints_from(peer, &props, sender);
    }
    size_t matched_readers(int w)
    {
        // Despite its name the pool call is used here as the number of blocks in use: it is 0
        // before a match and 1 after one.
        return mem_pool_avail_blk_cnt(&n->writers[w].proxies);
    }
    size_t matched_writers(int r)
    {
        return mem_pool_avail_blk_cnt(&n->readers[r].proxies);
    }
};

TEST_F(static_node, AnnouncesReadersThenWritersThenDeletions)
{
    // The return value is the number of entries written. The third byte of the entity id counts
    // separately for readers and writers, so both series begin at 0.
    EXPECT_EQ(5, static_add_property(&n->ptcp, nullptr, nullptr, &props));
    const char* const want[][2] = {{"RA0", "0.2.0.4"},
                                   {"RA65535", "0.2.1.4"},
                                   {"WA10", "0.1.0.3"},
                                   {"WA11", "0.1.1.3"},
                                   {"WA12", "0.1.2.3"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(want[i][0], list[i].name);
        EXPECT_STREQ(want[i][1], list[i].value);
    }
    // The two endpoints passed in are being deleted. They leave the A entries and come back at the
    // end as E entries, writer before reader, so the total is still 5. The list is rewritten from
    // its start.
    EXPECT_EQ(5, static_add_property(&n->ptcp, &n->writers[1], &n->readers[0], &props));
    EXPECT_STREQ("RA65535", list[0].name);
    EXPECT_STREQ("WA12", list[2].name);
    EXPECT_STREQ("WE11", list[3].name);
    EXPECT_STREQ("RE0", list[4].name);
    /* All or nothing: a list that does not fit is not announced. */
    props.max_count = 4;
    // Five entries do not fit into four, and the count is reset as well, so a caller cannot send a
    // partial list.
    EXPECT_EQ(0, static_add_property(&n->ptcp, nullptr, nullptr, &props));
    EXPECT_EQ(0, props.valid_count);
}

TEST_F(static_node, MatchesThroughTheTablesOnceAndHonoursOnlyTheOwnersDeletions)
{
    logcap::clear();
    // The names are seen from the peer: its reader 150 is matched with a local writer, and its
    // writer 100 with a local reader.
    receive({{"RA150", "0.0.1.4"},
             {"RA151", "0.0.2.4"}, /* listed, but another topic */
             {"RA999", "0.0.3.4"}, /* not listed */
             {"WA100", "0.0.1.3"},
             {"XA1", "0.0.1.3"},     /* not an endpoint: silent */
             {"WX5", "0.0.1.3"},     /* unknown status */
             {"RA65686", "0.0.1.4"}, /* does not fit 16 bits */
             {"WA100", "0.0.1"}},
            peer);
    EXPECT_EQ(1u, matched_readers(0)); /* topic "t" */
    EXPECT_EQ(0u, matched_readers(1));
    EXPECT_EQ(1u, matched_writers(1)); /* topic "u" */
    EXPECT_EQ(0u, matched_writers(0));
    EXPECT_EQ(1u, logcap::count("EDPStaticProperty with type: W and status X not recognized"));
    /* The second malformed one within the second is counted, not logged. */
    EXPECT_EQ(1u, logcap::count_matching("Malformed static endpoint property .*"));
    EXPECT_EQ(2u, logcap::texts().size()) << "no other line";
    // The fault counters record what the log limits: one unknown status, and two malformed
    // entries, the id beyond 16 bits and the three-part entity id.
    EXPECT_EQ(1u, rx_faults_count(&n->ptcp.rx_faults, RX_FAULT_STATIC_STATUS));
    EXPECT_EQ(2u, rx_faults_count(&n->ptcp.rx_faults, RX_FAULT_STATIC_PROPERTY));

    /* The same announcement again matches nothing new. */
    receive({{"RA150", "0.0.1.4"}, {"WA100", "0.0.1.3"}}, peer);
    EXPECT_EQ(1u, matched_readers(0));
    EXPECT_EQ(1u, matched_writers(1));

    /* Deletions relayed by someone else are ignored, the owner's are not. */
    participant_proxy* other = n->add_peer(prefix_of(0x60), 3);
    // The list still speaks of the peer's endpoints, but the sender is another participant, so the
    // matches must survive.
    receive({{"RE150", "0.0.1.4"}, {"WE100", "0.0.1.3"}}, other);
    EXPECT_EQ(1u, matched_readers(0));
    EXPECT_EQ(1u, matched_writers(1));
    // The same two entries from the owner remove both proxies, which shows that the sender made
    // the difference before.
    receive({{"RE150", "0.0.1.4"}, {"WE100", "0.0.1.3"}}, peer);
    EXPECT_EQ(0u, matched_readers(0));
    EXPECT_EQ(0u, matched_writers(1));
}

} // namespace

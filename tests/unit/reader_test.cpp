// test-labels: cross
/* Reader: acceptance, history, read and take, HEARTBEAT/GAP/ACKNACK,
 * ownership, E2E, deadline and lifespan, without sockets. */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/qos/e2e.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"
#include "reader_fixture.h"
#include "receiver_wire.h"

namespace
{

std::unique_ptr<reader_fixture> make(const rf_opts& o = {})
{
    auto f = std::make_unique<reader_fixture>();
    EXPECT_EQ(f->setup(o), 0);
    logcap::clear();
    return f;
}

/* As if the proxy's last repair request were LUMO_NACK_REPEAT_MS old. */
void age_requests(writer_proxy* wp)
{
    wp->nack_ms -= LUMO_NACK_REPEAT_MS;
}

rtps_time now_plus(int32_t sec)
{
    rtps_time t{};
    lumo_get_time(&t.seconds, &t.nanosec);
    t.seconds += sec;
    return t;
}

} // namespace

/* Steps: a positive number delivers that sequence number, 0 takes one sample. */
TEST(Reader, AcceptanceTable)
{
    struct row {
        const char* name;
        bool reliable;
        std::vector<int64_t> steps;
        std::vector<int64_t> stored;
        uint8_t rejected;
        uint32_t lost;
    };
    const row rows[] = {
        {"be keep-last pushes oldest out", false, {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6}, 0, 1},
        {"be repeated newest", false, {1, 2, 3, 4, 5, 6, 6}, {2, 3, 4, 5, 6}, 1, 1},
        {"be old", false, {5, 3}, {5}, 1, 0},
        {"be out of order", false, {1, 3, 2}, {1, 3}, 1, 0},
        {"be duplicate after take", false, {1, 0, 1}, {}, 1, 0},
        {"be far ahead has no window", false, {1, 1000}, {1, 1000}, 0, 0},
        {"rel duplicate", true, {1, 1}, {1}, 1, 0},
        {"rel old after take", true, {1, 2, 0, 1}, {2}, 1, 0},
        {"rel outside window", true, {1, 66}, {1}, 1, 0},
        {"rel out of order is sorted", true, {2, 1, 3}, {1, 2, 3}, 0, 0},
        {"rel history full refuses", true, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}, 1, 0},
        {"rel full then room", true, {1, 2, 3, 4, 5, 6, 0, 6}, {2, 3, 4, 5, 6}, 1, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        rf_opts o;
        o.reliable = c.reliable;
        auto f = make(o);
        writer_proxy* a = f->match(0, 1);
        ASSERT_NE(a, nullptr);
        for (int64_t s : c.steps) {
            if (s == 0)
                EXPECT_GT(f->get(true), 0);
            else
                f->deliver(a, s);
        }
        EXPECT_EQ(f->stored(), c.stored);
        EXPECT_EQ(f->r.rejected_sample, c.rejected);
        EXPECT_EQ(f->r.lost_sample, c.lost);
    }
}

TEST(Reader, UnknownWriterAndBadSequenceNumbers)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    std::vector<uint8_t> p = reader_fixture::payload_for(1);

    reader_data d = f->data_of(a, 1, p);
    d.writer_id = reader_fixture::writer_eid(9); /* not matched */
    EXPECT_EQ(reader_append_new_change(&f->r, &d, nullptr), nullptr);
    EXPECT_EQ(f->r.rejected_sample, 0); /* not counted */

    for (int64_t sn : {int64_t(0), int64_t(-1), INT64_MIN}) {
        reader_data bad = f->data_of(a, sn, p);
        EXPECT_EQ(reader_append_new_change(&f->r, &bad, nullptr), nullptr) << sn;
    }
    EXPECT_TRUE(f->stored().empty());
    EXPECT_EQ(reader_append_new_change(nullptr, &d, nullptr), nullptr);
    EXPECT_EQ(reader_append_new_change(&f->r, nullptr, nullptr), nullptr);
}

TEST(Reader, FullReliableHistoryIsAskedAgain)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    for (int64_t s = 1; s <= 6; ++s)
        f->deliver(a, s);
    ASSERT_TRUE(f->heartbeat(a, 1, 6, 1));
    rf_acknack ack = f->last_acknack();
    ASSERT_TRUE(ack.found);
    EXPECT_EQ(ack.base, 6);
    EXPECT_EQ(ack.missing, std::vector<int64_t>{6});
}

TEST(Reader, ReadKeepsTakeRemoves)
{
    auto f = make();
    writer_proxy* a = f->match(0, 1);
    ASSERT_TRUE(f->deliver(a, 1));
    ASSERT_TRUE(f->deliver(a, 2));

    sample_info info{};
    EXPECT_EQ(f->get(false, &info), 1);
    EXPECT_EQ(f->get(false), 1);
    EXPECT_EQ(memcmp(&info.info_src.guid.prefix, &f->remotes[0].pp.guid.prefix, 12), 0);
    EXPECT_EQ(memcmp(&info.info_src.guid.eid, &a->eid, 4), 0);
    EXPECT_STREQ(info.info_src.remote_name, "remote0");
    EXPECT_EQ(info.locator_kind, LOCATOR_KIND_UDPv4);

    EXPECT_EQ(f->get(true), 1);
    EXPECT_EQ(f->get(true), 2);
    EXPECT_EQ(f->get(true), -1);
    EXPECT_EQ(f->r.committed_sample, 2);

    rf_sample s{};
    EXPECT_FALSE(reader_get_sample(nullptr, &s, 0, nullptr, true));
    EXPECT_FALSE(reader_get_sample(&f->r, nullptr, 0, nullptr, true));
}

TEST(Reader, DeserializeSeesStoredSizeOnly)
{
    auto f = make();
    writer_proxy* a = f->match(0, 1);
    std::vector<uint8_t> p = reader_fixture::payload_for(1, 10);
    reader_data d = f->data_of(a, 1, p);
    ASSERT_NE(reader_append_new_change(&f->r, &d, nullptr), nullptr);
    rf_sample s{};
    ASSERT_TRUE(reader_get_sample(&f->r, &s, 4096, nullptr, false));
    EXPECT_EQ(s.seen_size, 10u);
    ASSERT_TRUE(reader_get_sample(&f->r, &s, 2, nullptr, true));
    EXPECT_EQ(s.seen_size, 10u);
    EXPECT_EQ(memcmp(s.bytes, p.data(), 10), 0);

    /* A sample the plug-in refuses is dropped and counted. */
    std::vector<uint8_t> bad(8, 0xBA);
    reader_data db = f->data_of(a, 2, bad);
    ASSERT_NE(reader_append_new_change(&f->r, &db, nullptr), nullptr);
    EXPECT_FALSE(reader_get_sample(&f->r, &s, 0, nullptr, false));
    EXPECT_TRUE(f->stored().empty());
    EXPECT_EQ(f->r.rejected_sample, 1);
    EXPECT_TRUE(logcap::has("Rf::Sample deserialize data failed"));
}

TEST(Reader, OversizedPayloadIsTruncated)
{
    auto f = make();
    writer_proxy* a = f->match(0, 1);
    const uint32_t cap = f->r.history.cache_change.blk_size - sizeof(reader_cache_change);
    ASSERT_GE(cap, (uint32_t)RF_PAYLOAD);
    std::vector<uint8_t> p = reader_fixture::payload_for(1, cap + 36);
    reader_data d = f->data_of(a, 1, p);
    reader_cache_change* rcc = reader_append_new_change(&f->r, &d, nullptr);
    ASSERT_NE(rcc, nullptr);
    EXPECT_EQ(rcc->recv_size, cap);
    EXPECT_EQ(1u,
              logcap::count(LUMO_LOG_LEVEL_WARN,
                            logcap::format("Reader 'rf_topic' recv data size %d > payload size %d",
                                           (int)(cap + 36), (int)cap)));
    rf_sample s{};
    ASSERT_TRUE(reader_get_sample(&f->r, &s, 0, nullptr, true));
    EXPECT_EQ(s.seen_size, cap);
    EXPECT_EQ(memcmp(s.bytes, p.data(), cap), 0);
}

/* A parameter list in one byte order: {pid, length, value bytes}. */
struct pl_param {
    uint16_t pid, len;
    std::vector<uint8_t> value;
};
std::vector<uint8_t> pl_bytes(bool le, std::initializer_list<pl_param> params)
{
    wire_msg m;
    m.le = le;
    for (const pl_param& q : params)
        m.param(q.pid, q.len, q.value);
    return m.b;
}

/* Inline QoS follows the DATA's byte order (E flag) and ends after the
 * sentinel's own length; the payload starts there. Malformed lists are
 * refused uncounted and leave the number open. */
TEST(Reader, InlineQos)
{
    const std::vector<uint8_t> body = {0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    const std::vector<uint8_t> hash = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const pl_param key = {PID_KEY_HASH, 16, hash};
    const pl_param status = {PID_STATUS_INFO, 4, {0, 0, 0, 1}};
    const pl_param sentinel = {PID_SENTINEL, 0, {}};
    const pl_param ones = {0x71, 1, {0xFF, 0xFF, 0xFF, 0xFF}};

    struct qos_case {
        const char* what;
        std::initializer_list<pl_param> list;
        std::vector<uint8_t> tail; /* raw bytes after the list */
        bool good;
    } const cases[] = {
        {"key hash, status, sentinel", {key, status, sentinel}, {}, true},
        {"sentinel with a length of its own", {key, {PID_SENTINEL, 4, {0, 0, 0, 0}}}, {}, true},
        {"odd length walked as given", {{0x8001, 5, {1, 2, 3, 4, 5}}, sentinel}, {}, true},
        {"padding only", {{PID_PAD, 0, {}}, sentinel}, {}, true},
        {"nothing at all", {}, {}, false},
        {"half a header", {}, {0x70}, false},
        {"length past the end", {{PID_KEY_HASH, 0x20, {1, 2, 3, 4}}}, {}, false},
        {"no sentinel", {status}, {}, false},
        {"huge length", {{PID_STATUS_INFO, 0xFFFF, {}}}, {}, false},
        {"sentinel length past the end", {key, {PID_SENTINEL, 0x40, {}}}, {}, false},
        {"odd length landing inside the value", {ones, sentinel}, {}, false},
    };

    for (const bool le : {true, false}) {
        SCOPED_TRACE(le ? "little-endian DATA" : "big-endian DATA");
        auto f = make({true});
        writer_proxy* a = f->match(0, 1);
        const uint8_t flags = (uint8_t)(0x06 | (le ? FLAG_LITTLE_ENDIAN : 0));
        int64_t sn = 1;
        for (const qos_case& tc : cases) {
            SCOPED_TRACE(tc.what);
            std::vector<uint8_t> bytes = pl_bytes(le, tc.list);
            bytes.insert(bytes.end(), tc.tail.begin(), tc.tail.end());
            /* A bad list whose walk reads into the payload must not find a
             * sentinel there either: no payload behind it. */
            if (tc.good) bytes.insert(bytes.end(), body.begin(), body.end());
            logcap::clear();
            rx_faults_reset(&f->ptcp.rx_faults); /* each list is the first of its kind */
            reader_data d = f->data_of(a, sn, bytes, {0, 0}, flags);
            reader_cache_change* rcc = reader_append_new_change(&f->r, &d, nullptr);
            if (tc.good) {
                ASSERT_NE(rcc, nullptr);
                ASSERT_EQ(rcc->recv_size, body.size());
                EXPECT_EQ(memcmp(reader_cache_change_payload(rcc), body.data(), body.size()), 0);
            } else {
                EXPECT_EQ(rcc, nullptr);
                EXPECT_TRUE(logcap::has("inline qos process error"));
                EXPECT_TRUE(f->deliver(a, sn)); /* the number is still open */
            }
            EXPECT_EQ(f->get(true), sn); /* room for the next case */
            sn++;
        }
        EXPECT_EQ(f->r.rejected_sample, 0);
    }
}

TEST(Reader, EmptyPayloadSettlesButStoresNothing)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    std::vector<uint8_t> none;
    reader_data d = f->data_of(a, 1, none, {0, 0}, 0x01);
    EXPECT_EQ(reader_append_new_change(&f->r, &d, nullptr), nullptr);
    EXPECT_EQ(f->r.rejected_sample, 0);
    EXPECT_TRUE(f->stored().empty());
    EXPECT_EQ(rtps_sn_to_int64(&a->missing_lowmark), 1);
}

TEST(Reader, HeartbeatHandling)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    /* A first sample that leaves 1 and 2 open is answered at once, so it
     * does not wait for the writer's next heartbeat. */
    ASSERT_TRUE(f->deliver(a, 3));
    ASSERT_EQ(f->sent.size(), 1u);
    EXPECT_EQ(f->last_acknack().missing, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(f->last_acknack().count, 1);
    f->sent.clear();
    age_requests(a); /* else 1 and 2 are held back (below) */

    ASSERT_TRUE(f->heartbeat(a, 1, 5, 1));
    ASSERT_EQ(f->sent.size(), 1u);
    rf_acknack ack = f->last_acknack();
    ASSERT_TRUE(ack.found);
    EXPECT_EQ(ack.flags & FLAG_FINAL, 0);
    rtps_entity_id reid = {{0, 0x01, 0x02}, 0x04};
    EXPECT_EQ(memcmp(&ack.reader_id, &reid, 4), 0);
    EXPECT_EQ(memcmp(&ack.writer_id, &a->eid, 4), 0);
    EXPECT_EQ(ack.base, 1);
    EXPECT_EQ(ack.num_bits, 5u);
    EXPECT_EQ(ack.missing, (std::vector<int64_t>{1, 2, 4, 5}));
    EXPECT_EQ(ack.count, 2);
    EXPECT_EQ(f->sent[0].loc.port, 7411);
    /* Addressed to the writer's participant, as other vendors require. */
    EXPECT_TRUE(rtps_guid_prefix_equal(&ack.dst, &f->remotes[0].pp.guid.prefix));

    /* Repeated or older count: ignored. */
    EXPECT_FALSE(f->heartbeat(a, 1, 5, 1));
    EXPECT_FALSE(f->heartbeat(a, 1, 5, 0));
    EXPECT_EQ(f->sent.size(), 1u);

    /* Invalid ranges. */
    struct bad {
        int64_t first, last;
    };
    for (const bad& b : {bad{0, 5}, bad{-1, 5}, bad{5, 3}, bad{1, -2}}) {
        logcap::clear();
        rx_faults_reset(&f->ptcp.rx_faults); /* each range is the first of its kind */
        EXPECT_FALSE(f->heartbeat(a, b.first, b.last, 9)) << b.first << ".." << b.last;
        EXPECT_TRUE(logcap::has("heartbeat is invalid"));
    }

    /* Liveliness only: no ACKNACK. */
    EXPECT_TRUE(f->heartbeat(a, 1, 5, 10, 0x01 | FLAG_HB_LIVELINESS));
    EXPECT_EQ(f->sent.size(), 1u);

    /* Writer gave up 1 and 2: counted lost; the count goes up. */
    age_requests(a);
    ASSERT_TRUE(f->heartbeat(a, 3, 6, 11));
    EXPECT_EQ(f->r.lost_sample, 2u);
    ack = f->last_acknack();
    EXPECT_EQ(ack.base, 4);
    EXPECT_EQ(ack.missing, (std::vector<int64_t>{4, 5, 6}));
    EXPECT_EQ(ack.count, 3);

    /* Unknown writer, best-effort reader. */
    struct submessage_heartbeat hb {
    };
    hb.writer_id = reader_fixture::writer_eid(7);
    hb.first_sn = rtps_sn_from_int64(1);
    hb.last_sn = rtps_sn_from_int64(1);
    hb.msg_count = 50;
    EXPECT_FALSE(reader_on_new_heartbeat(&f->r, &hb, &f->remotes[0].pp));
    EXPECT_FALSE(reader_on_new_heartbeat(&f->r, nullptr, &f->remotes[0].pp));
    auto be = make();
    EXPECT_TRUE(reader_on_new_heartbeat(&be->r, &hb, &be->remotes[0].pp));
    EXPECT_TRUE(be->sent.empty());
}

/* Numbers asked for are not asked for again while their repairs may still
 * be on the way: a writer that puts a HEARTBEAT into every repair datagram,
 * or repairs that arrive above a gap, would otherwise draw one request per
 * datagram, and the writer resends every missing sample each time. */
/* Numbers and counts forged under a matched writer's identity, then the
 * writer's own heartbeats and samples: the reader follows the writer back
 * after LUMO_WRITER_PROXY_RESYNC_HBS contradicting heartbeats and takes its
 * next samples, and never takes again what it already took. */
TEST(Reader, ForgedNumbersGiveWayToTheWritersHeartbeats)
{
    constexpr int64_t HUGE_SN = 1000000000000LL;
    struct row {
        const char* name;
        void (*forge)(reader_fixture& f, writer_proxy* a);
        uint32_t followed; /* times the reader followed the writer back */
    };
    const row rows[] = {
        {"heartbeat far ahead",
         [](reader_fixture& f, writer_proxy* a) { f.heartbeat(a, HUGE_SN, HUGE_SN + 5, 2); }, 1},
        {"heartbeat count far ahead",
         [](reader_fixture& f, writer_proxy* a) { f.heartbeat(a, 1, 5, INT32_MAX - 5); }, 1},
        {"both, repeated",
         [](reader_fixture& f, writer_proxy* a) {
             for (int32_t i = 0; i < 5; ++i)
                 f.heartbeat(a, HUGE_SN + i, HUGE_SN + 9 + i, 1000 + i);
         },
         1},
        {"GAP up to a huge number",
         [](reader_fixture& f, writer_proxy* a) { f.gap(a, 6, HUGE_SN); }, 1},
        {"sample far ahead: beyond the window, not taken",
         [](reader_fixture& f, writer_proxy* a) { f.deliver(a, HUGE_SN); }, 0},
        {"rewind to 1: followed, but nothing taken twice",
         [](reader_fixture& f, writer_proxy* a) {
             for (int32_t i = 2; i < 2 + LUMO_WRITER_PROXY_RESYNC_HBS; ++i)
                 f.heartbeat(a, 1, 1, i);
             EXPECT_FALSE(f.deliver(a, 3));
         },
         1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        logcap::clear();
        rf_opts o;
        o.reliable = true;
        o.depth = 12;
        auto f = make(o);
        writer_proxy* a = f->match(0, 1);
        for (int64_t sn = 1; sn <= 5; ++sn)
            ASSERT_TRUE(f->deliver(a, sn));
        ASSERT_TRUE(f->heartbeat(a, 1, 5, 1));
        c.forge(*f, a);
        /* The writer goes on: heartbeats with its own counts and range. */
        const int32_t base = a->hb_count < 100 && a->hb_count > 1 ? a->hb_count : 1;
        for (int32_t i = 1; i <= LUMO_WRITER_PROXY_RESYNC_HBS; ++i) {
            age_requests(a);
            f->heartbeat(a, 1, 8, base + i);
        }
        EXPECT_EQ(f->last_acknack().missing, (std::vector<int64_t>{6, 7, 8}));
        for (int64_t sn = 6; sn <= 8; ++sn)
            EXPECT_TRUE(f->deliver(a, sn)) << sn;
        for (int64_t sn = 1; sn <= 5; ++sn)
            EXPECT_FALSE(f->deliver(a, sn)) << "taken again: " << sn;
        EXPECT_EQ(f->stored(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(c.followed, rx_faults_count(&f->ptcp.rx_faults, RX_FAULT_HB_FOLLOWED));
        EXPECT_EQ(c.followed != 0 ? 1u : 0u,
                  logcap::count("Reader 'rf_topic' follows its writer back after "
                                "contradicting heartbeats."));
    }

    /* A heartbeat reordered behind a newer one, and copies of each: no row
     * of contradictions, the reader stays where it was. */
    rf_opts o;
    o.reliable = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    for (int32_t i : {1, 1, 3, 2, 3, 3, 4, 4, 4, 6, 5, 7})
        f->heartbeat(a, 1, 0, i);
    EXPECT_EQ(0u, rx_faults_count(&f->ptcp.rx_faults, RX_FAULT_HB_FOLLOWED));
    EXPECT_EQ(7, a->hb_count);
}

TEST(Reader, RepairRequestsAreNotRepeatedWhileOnTheirWay)
{
    auto f = make({.reliable = true, .depth = 8});
    writer_proxy* a = f->match(0, 1);
    ASSERT_TRUE(f->heartbeat(a, 1, 6, 1));
    ASSERT_EQ(f->sent.size(), 1u);
    EXPECT_EQ(f->last_acknack().missing, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    f->sent.clear();

    /* Repairs, each with the writer's non-final heartbeat: nothing to ask. */
    int32_t count = 2;
    for (int64_t sn : {1, 3, 4}) {
        ASSERT_TRUE(f->deliver(a, sn));
        ASSERT_TRUE(f->heartbeat(a, 1, 6, count++));
    }
    EXPECT_TRUE(f->sent.empty());

    /* A number found missing meanwhile is asked for alone, at once. */
    ASSERT_TRUE(f->deliver(a, 8));
    ASSERT_TRUE(f->heartbeat(a, 1, 8, count++));
    ASSERT_EQ(f->sent.size(), 1u);
    rf_acknack ack = f->last_acknack();
    EXPECT_EQ(ack.base, 2);
    EXPECT_EQ(ack.missing, (std::vector<int64_t>{7}));
    EXPECT_EQ(ack.flags & FLAG_FINAL, 0);
    f->sent.clear();

    /* Past the hold-back time, what is still missing is asked for again. */
    age_requests(a);
    ASSERT_TRUE(f->heartbeat(a, 1, 8, count++));
    ASSERT_EQ(f->sent.size(), 1u);
    EXPECT_EQ(f->last_acknack().missing, (std::vector<int64_t>{2, 5, 6, 7}));
    f->sent.clear();

    /* Complete: the acknowledgement is never held back. */
    for (int64_t sn : {2, 5, 6, 7})
        ASSERT_TRUE(f->deliver(a, sn));
    ASSERT_TRUE(f->heartbeat(a, 1, 8, count++));
    ASSERT_EQ(f->sent.size(), 1u);
    ack = f->last_acknack();
    EXPECT_TRUE(ack.missing.empty());
    EXPECT_EQ(ack.base, 9);
    EXPECT_NE(ack.flags & FLAG_FINAL, 0);

    /* Samples above a gap past half the window ask once, not once each. */
    auto g = make({.reliable = true, .depth = 8});
    writer_proxy* b = g->match(0, 1);
    ASSERT_TRUE(g->heartbeat(b, 1, 0, 1));
    g->sent.clear();
    const int64_t half = (int64_t)writer_proxy_window_size(b) / 2;
    for (int64_t sn = half + 2; sn <= half + 6; ++sn)
        ASSERT_TRUE(g->deliver(b, sn));
    ASSERT_EQ(g->sent.size(), 1u);
    /* No more than the history can hold (8) of the half window missing. */
    const std::vector<int64_t> below{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(g->last_acknack().missing, below);

    /* What was held back is asked for once its time is over, on the writer's
     * next sample, without waiting for its next heartbeat. */
    g->sent.clear();
    age_requests(b);
    ASSERT_TRUE(g->deliver(b, half + 7));
    ASSERT_EQ(g->sent.size(), 1u);
    EXPECT_EQ(g->last_acknack().missing, below);
    ASSERT_TRUE(g->deliver(b, half + 8));
    EXPECT_EQ(g->sent.size(), 1u);

    /* A newcomer's request is never held back. */
    g->sent.clear();
    ASSERT_GE(reader_send_ack(&g->r, b, true), 0);
    EXPECT_EQ(g->sent.size(), 1u);
}

/* Which heartbeats get an ACKNACK, and its Final flag: a heartbeat without
 * the Final flag is always answered, a Final one only when the reader lacks
 * something it offers or it is the writer's first; an ACKNACK asking for
 * nothing is Final. */
TEST(Reader, HeartbeatAnswerFollowsTheFinalFlags)
{
    struct Case {
        const char* what;
        bool final_hb;
        bool missing; /* the heartbeat offers 1..3; the reader has 1..3 or only 1 */
        bool first;   /* the writer's first heartbeat, else one came before */
        bool answered;
    } cases[] = {
        {"non-final, complete, first", false, false, true, true},
        {"non-final, complete, later", false, false, false, true},
        {"non-final, missing, first", false, true, true, true},
        {"non-final, missing, later", false, true, false, true},
        {"final, complete, first", true, false, true, true},
        {"final, complete, later", true, false, false, false},
        {"final, missing, first", true, true, true, true},
        {"final, missing, later", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = make({true});
        writer_proxy* a = f->match(0, 1);
        int32_t count = 1;
        if (!c.first) {
            ASSERT_TRUE(f->heartbeat(a, 1, 0, count++)); /* nothing offered yet */
        }
        const int64_t have = c.missing ? 1 : 3;
        for (int64_t sn = 1; sn <= have; ++sn)
            ASSERT_TRUE(f->deliver(a, sn));
        f->sent.clear();
        ASSERT_TRUE(f->heartbeat(a, 1, 3, count, (uint8_t)(0x01 | (c.final_hb ? FLAG_FINAL : 0))));
        if (!c.answered) {
            EXPECT_TRUE(f->sent.empty());
            continue;
        }
        ASSERT_EQ(1u, f->sent.size());
        const rf_acknack ack = f->last_acknack();
        ASSERT_TRUE(ack.found);
        if (c.missing) {
            EXPECT_EQ((std::vector<int64_t>{2, 3}), ack.missing);
            EXPECT_EQ(0, ack.flags & FLAG_FINAL);
        } else {
            EXPECT_TRUE(ack.missing.empty());
            EXPECT_EQ(4, ack.base);
            EXPECT_NE(0, ack.flags & FLAG_FINAL);
        }
    }

    /* A full history still asks for what it lacks, but wants no heartbeat
     * back: a repair it cannot store would start the round again at once. */
    {
        auto full = make({.reliable = true, .depth = 2});
        writer_proxy* w = full->match(0, 1);
        ASSERT_TRUE(full->deliver(w, 1));
        ASSERT_TRUE(full->deliver(w, 2));
        full->sent.clear();
        ASSERT_TRUE(full->heartbeat(w, 1, 4, 1));
        const rf_acknack ack = full->last_acknack();
        ASSERT_TRUE(ack.found);
        EXPECT_EQ((std::vector<int64_t>{3, 4}), ack.missing);
        EXPECT_NE(0, ack.flags & FLAG_FINAL);
    }

    /* A pre-emptive ACKNACK to a newly matched writer asks for an answer
     * although it lists nothing. */
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    ASSERT_GE(reader_send_ack(&f->r, a, true), 0);
    const rf_acknack pre = f->last_acknack();
    ASSERT_TRUE(pre.found);
    EXPECT_TRUE(pre.missing.empty());
    EXPECT_EQ(0, pre.flags & FLAG_FINAL);
}

TEST(Reader, AcknackWhenBeyondMiddle)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    ASSERT_TRUE(f->heartbeat(a, 1, 0, 1)); /* nothing offered yet */
    f->sent.clear();
    /* A gap is asked for at once, no more of it than the history (5) can
     * hold; a sample beyond the middle adds nothing while that is on its way. */
    ASSERT_TRUE(f->deliver(a, 20));
    ASSERT_EQ(f->sent.size(), 1u);
    rf_acknack ack = f->last_acknack();
    EXPECT_EQ(ack.base, 1);
    EXPECT_EQ(ack.num_bits, 5u);
    EXPECT_EQ(ack.missing, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    ASSERT_TRUE(f->deliver(a, 40));
    EXPECT_EQ(f->sent.size(), 1u);
}

namespace
{

/* Reference model of what a reliable reader hands over: per writer, a number
 * is settled once it arrived or was given up (GAP, or a HEARTBEAT whose
 * first number lies above it); a sample is handed over once every lower
 * number of its writer is settled. */
struct order_model {
    struct writer_state {
        int64_t low = 0; /* every number up to here is settled */
        std::set<int64_t> settled, held;
    };
    std::map<char, writer_state> w;
    int taken = 0;

    static void settle(writer_state& s, int64_t sn)
    {
        if (sn > s.low) s.settled.insert(sn);
        while (s.settled.erase(s.low + 1) != 0)
            s.low++;
    }
    void data(char who, int64_t sn)
    {
        writer_state& s = w[who];
        if (sn <= s.low || s.settled.count(sn) != 0) return;
        settle(s, sn);
        s.held.insert(sn);
    }
    void lose(char who, int64_t sn)
    {
        settle(w[who], sn);
    }
    void heartbeat(char who, int64_t first)
    {
        writer_state& s = w[who];
        while (s.low + 1 < first)
            settle(s, s.low + 1);
    }
    /* Everything deliverable, per writer in number order. */
    std::map<char, std::vector<int64_t>> take()
    {
        std::map<char, std::vector<int64_t>> out;
        for (auto& [who, s] : w) {
            for (auto it = s.held.begin(); it != s.held.end() && *it <= s.low;) {
                out[who].push_back(*it);
                it = s.held.erase(it);
                taken++;
            }
        }
        return out;
    }
    int ready() const
    {
        int n = 0;
        for (const auto& kv : w) {
            const int64_t low = kv.second.low;
            n += (int)std::count_if(kv.second.held.begin(), kv.second.held.end(),
                                    [low](int64_t sn) { return sn <= low; });
        }
        return n;
    }
};

/* "1 2 b1" for writer A's 1 and 2 and writer B's 1. */
std::string show(const std::map<char, std::vector<int64_t>>& taken)
{
    std::ostringstream o;
    for (const auto& [who, sns] : taken)
        for (int64_t sn : sns)
            o << (o.tellp() > 0 ? " " : "") << (who == 'A' ? "" : "b") << sn;
    return o.str();
}

/* Drives a reliable reader with writers A (number 1) and B (number 2) of one
 * remote participant through `script` and checks every take, and the count
 * of data notifications, against the model. Steps: D<n> a DATA of A, B<n>
 * one of B, G<start>-<base>[/<bit>,...] a GAP of A, H<first>-<last> a
 * HEARTBEAT of A, T a take of everything deliverable. Gives the takes,
 * separated by "|". */
std::string run_order(const std::string& script, uint16_t depth = 5)
{
    rf_opts o;
    o.reliable = true;
    o.depth = depth;
    auto f = make(o);
    writer_proxy* wa = f->match(0, 1);
    writer_proxy* wb = f->match(0, 2);
    order_model m;
    int32_t hb_count = 0;
    std::string out;
    std::istringstream in(script);
    for (std::string step; in >> step;) {
        SCOPED_TRACE(step);
        const char op = step[0];
        if (op == 'D' || op == 'B') {
            const int64_t sn = std::stoll(step.substr(1));
            f->receive(op == 'D' ? wa : wb, sn);
            m.data(op == 'D' ? 'A' : 'B', sn);
        } else if (op == 'G' || op == 'H') {
            const size_t dash = step.find('-'), slash = step.find('/');
            const int64_t a = std::stoll(step.substr(1, dash - 1));
            const int64_t b = std::stoll(step.substr(dash + 1, slash - dash - 1));
            if (op == 'H') {
                EXPECT_TRUE(f->heartbeat(wa, a, b, ++hb_count));
                m.heartbeat('A', a);
                continue;
            }
            std::vector<uint32_t> bits;
            for (size_t p = slash; p != std::string::npos; p = step.find(',', p + 1))
                bits.push_back((uint32_t)std::stoul(step.substr(p + 1)));
            const uint32_t num_bits = bits.empty() ? 0 : bits.back() + 1;
            EXPECT_TRUE(f->gap(wa, a, b, bits, num_bits));
            for (int64_t sn = a; sn < b; ++sn)
                m.lose('A', sn);
            for (uint32_t bit : bits)
                m.lose('A', b + bit);
        } else if (op == 'T') {
            std::map<char, std::vector<int64_t>> got;
            sample_info info{};
            for (int64_t sn; (sn = f->get(true, &info)) != -1;)
                got[info.info_src.guid.eid.entity_key[2] == 1 ? 'A' : 'B'].push_back(sn);
            const std::string want = show(m.take());
            EXPECT_EQ(show(got), want);
            out += show(got) + "|";
        }
        EXPECT_EQ(f->data_events, m.taken + m.ready()) << "one notification per deliverable sample";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

} // namespace

/* A reliable reader hands each writer's samples over in sequence order,
 * whatever order they arrive in; best effort keeps handing over what it
 * stores (AcceptanceTable). */
TEST(Reader, ReliableDeliversInSequenceOrder)
{
    struct row {
        const char* name;
        const char* script;
        const char* takes;
    };
    const row rows[] = {
        {"in order", "D1 D2 T D3 T", "1 2|3"},
        {"a hole holds later samples back", "D1 D3 D4 T D2 T", "1|2 3 4"},
        {"reverse arrival", "D5 D4 D3 D2 T D1 T", "|1 2 3 4 5"},
        {"1500 after 1504, as seen under load",
         "H1495-1499 D1495 D1496 D1497 D1498 D1499 T D1501 D1502 D1503 D1504 T D1500 T",
         "1495 1496 1497 1498 1499||1500 1501 1502 1503 1504"},
        {"GAP gives the hole up", "D1 D3 D4 T G2-3 T", "1|3 4"},
        {"GAP list", "D1 D5 T G2-3/1 T D3 T", "1||3 5"},
        {"HEARTBEAT moves past the hole", "D1 D4 D5 T H4-5 T", "1|4 5"},
        {"HEARTBEAT still offering the hole", "D1 D4 D5 T H3-5 T D3 T", "1||3 4 5"},
        {"duplicates and old numbers", "D1 D2 T D2 D1 D3 D3 T", "1 2|3"},
        {"one writer's hole holds no other back", "D1 D3 B1 B2 T B3 D2 T", "1 b1 b2|2 3 b3"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_order(c.script), c.takes);
    }
}

/* Every arrival order of six samples, a take after each arrival: the model
 * decides what each take gives, and all of them together are 1..6. */
TEST(Reader, ReliableArrivalPermutations)
{
    std::vector<int64_t> order = {1, 2, 3, 4, 5, 6};
    int runs = 0;
    do {
        std::string script;
        for (int64_t sn : order)
            script += "D" + std::to_string(sn) + " T ";
        const std::string takes = run_order(script, 6);
        std::istringstream parts(std::regex_replace(takes, std::regex("\\|"), " "));
        std::vector<int64_t> all;
        for (int64_t sn; parts >> sn;)
            all.push_back(sn);
        EXPECT_EQ(all, (std::vector<int64_t>{1, 2, 3, 4, 5, 6})) << script << " -> " << takes;
        runs++;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(runs, 720);
}

/* A history full of samples waiting for a lower number would refuse that
 * number for ever: the lower number takes the slot of the highest waiting
 * one, which is asked for again. */
TEST(Reader, FullHistoryOfWaitingSamplesMakesRoomBelow)
{
    rf_opts o;
    o.reliable = true;
    o.depth = 4;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    ASSERT_TRUE(f->heartbeat(a, 1, 0, 1));
    for (int64_t sn = 2; sn <= 5; ++sn)
        f->receive(a, sn);
    EXPECT_EQ(f->stored(), (std::vector<int64_t>{2, 3, 4, 5}));
    EXPECT_FALSE(f->deliver(a, 6)) << "full: above every waiting sample";
    EXPECT_EQ(f->get(true), -1);
    EXPECT_EQ(f->data_events, 0);

    f->receive(a, 1);
    EXPECT_EQ(f->stored(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(f->r.rejected_sample, 2u); /* 6, and 5 given up */
    EXPECT_EQ(f->data_events, 4);
    f->sent.clear();
    ASSERT_TRUE(f->heartbeat(a, 1, 6, 2));
    EXPECT_EQ(f->last_acknack().missing, (std::vector<int64_t>{5, 6}));

    for (int64_t want = 1; want <= 4; ++want)
        EXPECT_EQ(f->get(true), want);
    ASSERT_TRUE(f->deliver(a, 6));
    EXPECT_EQ(f->get(true), -1) << "6 waits for 5";
    ASSERT_TRUE(f->deliver(a, 5));
    EXPECT_EQ(f->get(true), 5);
    EXPECT_EQ(f->get(true), 6);
    EXPECT_EQ(f->r.lost_sample, 0u);
}

/* Before any HEARTBEAT, a writer's first sample that leaves lower numbers
 * open is answered at once instead of waiting for the writer's next one;
 * when the writer goes, what waited for it is handed over. */
TEST(Reader, FirstSampleAsksAndAGoneWriterHoldsNothingBack)
{
    rf_opts o;
    o.reliable = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    writer_proxy* b = f->match(1, 1);
    f->receive(a, 1);
    EXPECT_TRUE(f->sent.empty()) << "nothing open";
    EXPECT_EQ(f->data_events, 1);
    f->receive(b, 40);
    ASSERT_EQ(f->sent.size(), 1u);
    const rf_acknack ack = f->last_acknack();
    EXPECT_EQ(ack.base, 9);            /* the window put 40 in its middle */
    EXPECT_EQ(ack.missing.size(), 5u); /* of 31: what the history holds */
    f->receive(b, 41);
    EXPECT_EQ(f->sent.size(), 1u) << "only the first sample asks";

    EXPECT_EQ(f->get(true), 1);
    EXPECT_EQ(f->get(true), -1);
    ASSERT_TRUE(f->gap(b, 9, 40));
    EXPECT_EQ(f->data_events, 3) << "40 and 41 became deliverable";
    f->receive(b, 43);
    EXPECT_EQ(f->get(true), 40);
    EXPECT_EQ(f->get(true), 41);
    EXPECT_EQ(f->get(true), -1) << "43 waits for 42";
    ASSERT_TRUE(f->unmatch(b));
    EXPECT_EQ(f->data_events, 4);
    EXPECT_EQ(f->stored(), std::vector<int64_t>{43});
    EXPECT_NE(f->get(true), -1) << "handed over, without its writer";
    EXPECT_TRUE(f->stored().empty());
}

TEST(Reader, GapHandling)
{
    {
        auto f = make({true});
        writer_proxy* a = f->match(0, 1);
        ASSERT_TRUE(f->gap(a, 3, 5));
        EXPECT_EQ(f->r.lost_sample, 2u);
        EXPECT_TRUE(writer_proxy_is_received(a, rtps_sn_from_int64(3)));
        EXPECT_TRUE(writer_proxy_is_received(a, rtps_sn_from_int64(4)));
        EXPECT_FALSE(writer_proxy_is_received(a, rtps_sn_from_int64(1)));
        EXPECT_TRUE(f->sent.empty()); /* a GAP is not answered */
    }
    {
        /* A huge range costs one step and counts only what it settles. */
        auto f = make({true});
        writer_proxy* a = f->match(0, 1);
        ASSERT_TRUE(f->deliver(a, 2));
        ASSERT_TRUE(f->deliver(a, 4));
        ASSERT_TRUE(f->gap(a, 1, 1000000000));
        EXPECT_EQ(f->r.lost_sample, 1000000000u - 1 - 2);
        EXPECT_EQ(rtps_sn_to_int64(&a->missing_lowmark), 999999999);
        ASSERT_TRUE(f->gap(a, 1, 1000000000));
        EXPECT_EQ(f->r.lost_sample, 1000000000u - 1 - 2);
        EXPECT_TRUE(f->deliver(a, 1000000000));
    }
    {
        /* Bits of the list: runs settled, a received one not counted. */
        auto f = make({true});
        writer_proxy* a = f->match(0, 1);
        ASSERT_TRUE(f->deliver(a, 1));
        ASSERT_TRUE(f->deliver(a, 4));
        ASSERT_TRUE(f->gap(a, 2, 3, {0, 1, 2, 5}, 8)); /* 2, then 3 4 5, 8 */
        EXPECT_EQ(f->r.lost_sample, 4u);
        EXPECT_EQ(rtps_sn_to_int64(&a->missing_lowmark), 5);
        EXPECT_TRUE(writer_proxy_is_received(a, rtps_sn_from_int64(8)));
        EXPECT_FALSE(writer_proxy_is_received(a, rtps_sn_from_int64(6)));
    }
    {
        /* Malformed GAPs are dropped whole. */
        struct bad {
            int64_t start, base;
        };
        auto f = make({true});
        writer_proxy* a = f->match(0, 1);
        for (const bad& b : {bad{0, 5}, bad{-3, 5}, bad{5, 3}, bad{2, -1}, bad{INT64_MIN, 0}}) {
            EXPECT_FALSE(f->gap(a, b.start, b.base, {0}, 1)) << b.start << " " << b.base;
        }
        EXPECT_EQ(f->r.lost_sample, 0u);
        EXPECT_EQ(rtps_sn_to_int64(&a->missing_lowmark), 0);
        EXPECT_EQ(rtps_sn_to_int64(&a->max_sn), 0);
        /* More bits than a set holds: only the first 256 count. */
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < 256; ++i)
            all.push_back(i);
        EXPECT_TRUE(f->gap(a, 1, 1, all, 4000));
        EXPECT_EQ(f->r.lost_sample, 256u);
    }
    auto be = make();
    writer_proxy* b = be->match(0, 1);
    EXPECT_TRUE(be->gap(b, 0, 0));
}

/* A fragmented sample a reader cannot take (it keeps no reassembly buffers,
 * or the sample is larger than its slots): its number is given up
 * once, as a GAP would, whatever the order of arrival, and never asked for
 * again; the samples around it are delivered. */
TEST(Reader, FragmentedSampleIsSettledAsLost)
{
    struct row {
        const char* name;
        bool reliable;
        const char* script; /* Dn: DATA n, Fn: a fragment of n */
        const char* takes;
        uint32_t lost;
    };
    const row rows[] = {
        {"between two samples, every fragment", true, "D1 F2 F2 F2 D3", "1 3", 1},
        {"after the sample behind it", true, "D1 D3 F2", "1 3", 1},
        {"first of all", true, "F2 D1 D3", "1 3", 1},
        {"fragments of a sample already received", true, "D1 D2 F2 F1 D3", "1 2 3", 0},
        {"best effort: counted once", false, "D1 F2 F2 D3", "1 3", 1},
    };
    /* Without buffers, and with buffers too small for the 76 bytes. */
    for (const uint16_t slots : {0, 2})
        for (const row& c : rows) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(slots);
            const rx_fault_kind kind = slots == 0 ? RX_FAULT_FRAGMENTED : RX_FAULT_FRAG_SIZE;
            rf_opts o;
            o.reliable = c.reliable;
            o.frag_slots = slots;
            auto f = make(o);
            rx_faults_reset(&f->ptcp.rx_faults);
            writer_proxy* a = f->match(0, 1);
            std::istringstream in(c.script);
            for (std::string step; in >> step;) {
                const int64_t sn = std::stoll(step.substr(1));
                if (step[0] == 'D')
                    f->receive(a, sn);
                else
                    f->frag(a, sn, 2);
            }
            std::string got;
            for (int64_t sn; (sn = f->get(true)) != -1;)
                got += (got.empty() ? "" : " ") + std::to_string(sn);
            EXPECT_EQ(got, c.takes);
            EXPECT_EQ(f->r.lost_sample, c.lost);
            EXPECT_EQ(rx_faults_count(&f->ptcp.rx_faults, kind), c.lost);
            if (!c.reliable) continue;
            /* The writer's heartbeat finds nothing missing: a Final ACKNACK
             * acknowledging all three. */
            f->sent.clear();
            ASSERT_TRUE(f->heartbeat(a, 1, 3, 1));
            const rf_acknack an = f->last_acknack();
            ASSERT_TRUE(an.found);
            EXPECT_EQ(an.base, 4);
            EXPECT_TRUE(an.missing.empty());
            EXPECT_NE(an.flags & FLAG_FINAL, 0);
            /* A Final heartbeat is not answered at all. */
            f->sent.clear();
            ASSERT_TRUE(f->heartbeat(a, 1, 3, 2, FLAG_LITTLE_ENDIAN | FLAG_FINAL));
            EXPECT_TRUE(f->sent.empty());
        }
}

TEST(Reader, OwnershipHandOver)
{
    struct row {
        const char* name;
        int32_t strength_a, strength_b;
        int remote_a, remote_b; /* lower remote index = lower GUID */
        bool remove_b;
        bool a_stored, b_stored;
    };
    const row rows[] = {
        {"stronger wins", 10, 20, 0, 1, false, false, true},
        {"owner goes, next takes over", 10, 20, 0, 1, true, true, false},
        {"strength 0 takes over", 0, 5, 0, 1, true, true, false},
        {"tie to lower guid", 7, 7, 1, 0, false, false, true},
        {"tie to lower guid, other order", 7, 7, 0, 1, false, true, false},
        {"negative strength still elected", -4, 3, 0, 1, true, true, false},
    };
    for (bool reliable : {false, true}) {
        for (const row& c : rows) {
            SCOPED_TRACE(std::string(c.name) + (reliable ? " reliable" : " best effort"));
            rf_opts o;
            o.exclusive = true;
            o.reliable = reliable;
            auto f = make(o);
            writer_proxy* a = f->match(c.remote_a, 1, c.strength_a);
            writer_proxy* b = f->match(c.remote_b, 2, c.strength_b);
            if (c.remove_b) {
                ASSERT_TRUE(f->unmatch(b));
                EXPECT_EQ(f->r.matched_count, 1);
            } else {
                EXPECT_EQ(f->deliver(b, 1), c.b_stored);
            }
            EXPECT_EQ(f->deliver(a, 1), c.a_stored);
            EXPECT_EQ(f->deliver(a, 2), c.a_stored);
        }
    }
}

TEST(Reader, OwnershipRefusalSettlesReliableNumbers)
{
    rf_opts o;
    o.exclusive = true;
    o.reliable = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1, 10);
    writer_proxy* b = f->match(1, 2, 20);
    EXPECT_FALSE(f->deliver(a, 1));
    EXPECT_FALSE(f->deliver(a, 2));
    EXPECT_EQ(f->r.rejected_sample, 2);
    ASSERT_TRUE(f->heartbeat(a, 1, 2, 1));
    rf_acknack ack = f->last_acknack();
    EXPECT_EQ(ack.base, 3);
    EXPECT_TRUE(ack.missing.empty());
    EXPECT_TRUE(f->deliver(b, 1));
}

TEST(Reader, RemoveWriterKeepsItsSamples)
{
    auto f = make();
    writer_proxy* a = f->match(0, 1);
    writer_proxy* b = f->match(0, 2);
    writer_proxy* c = f->match(1, 1);
    ASSERT_TRUE(f->deliver(a, 1, {100, 0}));
    ASSERT_TRUE(f->deliver(c, 1, {200, 0}));
    (void)b;
    lumo_entity_info peers[4];
    EXPECT_EQ(reader_get_onlinepeers(&f->r, nullptr, 0), 3u);
    EXPECT_EQ(reader_get_onlinepeers(&f->r, peers, 2), 2u);

    reader_remove_proxies_with_ptcp(&f->r, &f->remotes[0].pp);
    EXPECT_EQ(f->r.matched_count, 1);
    EXPECT_EQ(reader_get_onlinepeers(&f->r, peers, 4), 1u);
    EXPECT_EQ(memcmp(&peers[0].guid.prefix, &f->remotes[1].pp.guid.prefix, 12), 0);
    EXPECT_EQ(f->stored().size(), 2u);

    sample_info info{};
    rf_sample s{};
    ASSERT_TRUE(reader_get_sample(&f->r, &s, 0, &info, true));
    EXPECT_EQ(memcmp(&info.info_src.guid, &GUID_UNKNOWN, sizeof(rtps_guid)), 0);
    EXPECT_EQ(info.info_src.remote_name, nullptr);

    EXPECT_FALSE(reader_remove_proxy(&f->r, &f->remotes[0].pp, reader_fixture::writer_eid(1)));
    lumo_endpoint_stat st{};
    ASSERT_EQ(reader_get_status(&f->r, &st), 0);
    EXPECT_EQ(st.remotes_online, 1u);
    EXPECT_EQ(st.total_remotes_online, 3u);
    EXPECT_EQ(st.total_remotes_offline, 2u);
    EXPECT_EQ(st.sample_committed, 2u);
    EXPECT_EQ(reader_get_status(&f->r, nullptr), -1);
}

TEST(Reader, DeadlineWithTicks)
{
    rf_opts o;
    o.deadline = {0, 50 * 1000 * 1000};
    o.exclusive = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1, 10);
    writer_proxy* b = f->match(1, 2, 20);
    f->tick(30);
    EXPECT_TRUE(f->deadline_totals.empty()); /* armed by the first sample */

    ASSERT_TRUE(f->deliver(b, 1));
    f->tick(5);
    ASSERT_TRUE(f->deliver(b, 2)); /* restarts */
    f->tick(9);
    EXPECT_TRUE(f->deadline_totals.empty());
    f->tick(3);
    ASSERT_EQ(f->deadline_totals.size(), 1u);
    EXPECT_EQ(f->deadline_totals[0], 1);
    EXPECT_EQ(f->r.owner, a); /* the silent owner lost ownership */
    EXPECT_EQ(1u, logcap::count(LUMO_LOG_LEVEL_WARN, "Reader deadline missed!"));
    f->tick(30);
    EXPECT_EQ(f->deadline_totals.size(), 1u); /* one-shot */
}

/* The deadline count goes on past 8 and 16 bits, in the listener and the
 * statistics. */
TEST(Reader, DeadlineCountIsThirtyTwoBits)
{
    rf_opts o;
    o.deadline = {0, 50 * 1000 * 1000};
    auto f = make(o);
    writer_proxy* a = f->match(0, 1, 10);
    int64_t sn = 1;
    for (const uint32_t before : {255u, 65535u}) {
        SCOPED_TRACE(before);
        f->r.deadline_missed_count = before;
        ASSERT_TRUE(f->deliver(a, sn++));
        f->tick(12);
        ASSERT_FALSE(f->deadline_totals.empty());
        EXPECT_EQ(before + 1, f->deadline_totals.back());
        lumo_endpoint_stat st = {};
        ASSERT_EQ(0, reader_get_status(&f->r, &st));
        EXPECT_EQ(before + 1, st.deadline_timeout);
    }
}

TEST(Reader, LifespanFromReceptionWhenSourceTimeUnusable)
{
    rf_opts o;
    o.lifespan = {0, 100 * 1000 * 1000};
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    ASSERT_TRUE(f->deliver(a, 1, now_plus(-10)));  /* long past */
    ASSERT_TRUE(f->deliver(a, 2, {0, 0}));         /* no INFO_TS */
    ASSERT_TRUE(f->deliver(a, 3, now_plus(3600))); /* sender clock ahead */
    ASSERT_TRUE(f->deliver(a, 4, now_plus(-10)));
    f->tick(25);
    EXPECT_EQ(f->stored(), (std::vector<int64_t>{2, 3, 4}));
    /* The oldest is young, so the walk stops before sample 4. */
}

TEST(Reader, LifespanExpiresOldSamples)
{
    rf_opts o;
    o.lifespan = {0, 100 * 1000 * 1000};
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    writer_proxy* b = f->match(1, 1);
    ASSERT_TRUE(f->deliver(a, 1, now_plus(-20)));
    ASSERT_TRUE(f->deliver(b, 1, now_plus(-10)));
    ASSERT_TRUE(f->deliver(a, 2, now_plus(-1)));
    f->tick(25);
    EXPECT_TRUE(f->stored().empty());
}

TEST(Reader, E2eFailureNeverDelivered)
{
    rf_opts o;
    o.e2e = true;
    o.reliable = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    auto deliver_e2e = [&](int64_t sn, bool good_crc, bool with_header = true) {
        std::vector<uint8_t> p = reader_fixture::payload_for(sn, 12);
        reader_data d = f->data_of(a, sn, p);
        rtps_sn s = rtps_sn_from_int64(sn);
        f->e2e.enable = with_header;
        f->e2e.length = (uint32_t)p.size();
        f->e2e.crc =
            e2e_calculate_crc32P4(p.data(), (uint32_t)p.size(), &d.reader_id, &d.writer_id, &s) ^
            (good_crc ? 0u : 1u);
        return reader_append_new_change(&f->r, &d, nullptr) != nullptr;
    };

    ASSERT_TRUE(deliver_e2e(1, true));
    ASSERT_TRUE(deliver_e2e(2, false)); /* stored, judged when read */
    ASSERT_TRUE(deliver_e2e(3, false, false));
    ASSERT_TRUE(deliver_e2e(4, true));

    EXPECT_EQ(f->get(true), 1);
    sample_info info{};
    EXPECT_EQ(f->get(false, &info), -1); /* a read honours the verdict too */
    EXPECT_EQ(info.info_e2e.e2e_status, (uint32_t)E2E_P04STATUS_ERROR);
    EXPECT_EQ(f->get(true), -1);
    ASSERT_EQ(f->e2e_events.size(), 2u);
    EXPECT_EQ(f->e2e_events[0].sn, 2);
    EXPECT_EQ(f->e2e_events[0].status, (uint32_t)E2E_P04STATUS_ERROR);
    EXPECT_EQ(f->e2e_events[1].status, (uint32_t)E2E_P04STATTUS_NODATAAVAILABLE);
    EXPECT_EQ(f->r.rejected_sample, 2);

    /* Dropped samples still advanced the counter: 4 follows 3, recovered. */
    EXPECT_EQ(f->get(true), 4);
    ASSERT_EQ(f->e2e_events.size(), 3u);
    EXPECT_EQ(f->e2e_events[2].status, (uint32_t)E2E_P04STATUS_OK);
    EXPECT_EQ(a->last_e2e_err_flag, 0);

    /* 7 after 4 with max delta 2 (the writer gave 5 and 6 up): some lost,
     * reported, not a rejection. */
    ASSERT_TRUE(deliver_e2e(7, true));
    ASSERT_TRUE(f->gap(a, 5, 7));
    EXPECT_EQ(f->get(true), -1);
    ASSERT_EQ(f->e2e_events.size(), 4u);
    EXPECT_EQ(f->e2e_events[3].status, (uint32_t)E2E_P04STATUS_OKSOMELOST);
    EXPECT_EQ(f->r.rejected_sample, 2);
    ASSERT_TRUE(deliver_e2e(8, true));
    EXPECT_EQ(f->get(true), 8);
    EXPECT_EQ(f->e2e_events.back().status, (uint32_t)E2E_P04STATUS_OK);

    /* The writer went away: its corrupt sample is still not delivered. */
    ASSERT_TRUE(deliver_e2e(9, false));
    ASSERT_TRUE(f->unmatch(a));
    EXPECT_EQ(f->get(true), -1);
    EXPECT_TRUE(f->stored().empty());
}

TEST(Reader, E2eCounterCheck)
{
    rf_opts o;
    o.e2e = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    reader_cache_change rcc{};
    struct row {
        uint16_t counter;
        uint16_t status;
    };
    /* max delta 2: first sample never flagged, then deltas 1, 2, 3, 4, 0. */
    const row rows[] = {
        {100, 0},
        {101, 0},
        {103, E2E_P04STATUS_OKSOMELOST},
        {106, E2E_P04STATUS_OKSOMELOST},
        {110, E2E_P04STATUS_WRONGSEQUENCE},
        {110, E2E_P04STATUS_REPEATED},
    };
    for (const row& c : rows) {
        rcc.counter = c.counter;
        rcc.e2e_status = 0;
        e2e_check_counter(&f->r, &rcc, a);
        EXPECT_EQ(rcc.e2e_status, c.status) << c.counter;
        EXPECT_EQ(a->last_e2e_count, c.counter);
    }
    logcap::clear();
    rcc.e2e_status = 0;
    e2e_check_counter(&f->r, &rcc, nullptr);
    EXPECT_TRUE(
        logcap::has("The remote writer has offline, can't get counter and e2e_status from writer"));
    EXPECT_EQ(rcc.e2e_status, 0);

    auto plain = make();
    writer_proxy* p = plain->match(0, 1);
    rcc.counter = 9;
    rcc.e2e_status = 2;
    e2e_check_counter(&plain->r, &rcc, p);
    EXPECT_EQ(rcc.counter, 0);
    EXPECT_EQ(rcc.e2e_status, 0);
}

TEST(Reader, ListenersAndAccessors)
{
    auto f = make();
    writer_proxy* a = f->match(0, 1);
    std::vector<uint8_t> p = reader_fixture::payload_for(1);
    reader_data d = f->data_of(a, 1, p);
    reader_on_new_data(&f->r, &d);
    reader_on_new_data(&f->r, &d); /* refused: no notification */
    EXPECT_EQ(f->data_events, 1);
    EXPECT_EQ(d.wproxy, a);

    static const reader_listener l1 = {};
    EXPECT_EQ(reader_listener_setup(&f->r, &l1), nullptr);
    EXPECT_EQ(reader_listener_setup(&f->r, nullptr), &l1);
    EXPECT_STREQ(reader_get_topicname(&f->r), "rf_topic");
    EXPECT_STREQ(reader_get_typename(&f->r), "Rf::Sample");
    EXPECT_EQ(reader_get_topicname(nullptr), nullptr);
    EXPECT_TRUE(logcap::has("Reader or reader_attr is NULL."));
    EXPECT_EQ(reader_get_typename(nullptr), nullptr);
    reader_set_private(nullptr, nullptr);
    EXPECT_TRUE(logcap::has("reader is NULL."));

    submessage_e2e e2e{};
    e2e.length = 0x12345;
    e2e.crc = 0xCAFEBABE;
    e2e_header h{};
    EXPECT_TRUE(reader_on_new_e2e(&e2e, &h));
    EXPECT_EQ(h.length, 0x12345u);
    EXPECT_EQ(h.crc, 0xCAFEBABEu);
}

TEST(Reader, InitFailuresAndTearDown)
{
    EXPECT_EQ(reader_init(nullptr), -1);
    reader_deinit(nullptr);

    /* Timer failures: both lines, everything released. */
    const duration_t s1 = {1, 0};
    const duration_t too_long = {10000000, 0}; /* beyond the wheel's reach */
    struct row {
        const char* name;
        duration_t deadline, lifespan;
        int free_timers;
        int32_t result;
        std::vector<std::string> lines;
    } rows[] = {
        {"deadline timer",
         s1,
         RTPS_TIME_INFINITE_INIT,
         0,
         -2,
         {"Fail to init deadline timer: rf_topic", "Reader deadline init failed(ret -2)"}},
        {"lifespan timer",
         s1,
         s1,
         1,
         -2,
         {"Fail to init lifespan timer: rf_topic", "Reader lifespan init failed(ret)"}},
        {"lifespan start",
         s1,
         too_long,
         -1,
         -1,
         {logcap::format("The timer interval has reached the limit. max(%u)ticks, the parameters "
                         "sec(%d) ns(%u)",
                         LUMO_TIMER_MAX_TICK, (int)too_long.seconds, 0u),
          "Reader lifespan init failed(ret)"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        rf_opts ro;
        ro.deadline = c.deadline;
        ro.lifespan = c.lifespan;
        auto f = std::make_unique<reader_fixture>();
        ASSERT_EQ(f->prepare(ro), 0);
        std::vector<timer_desc_t> hog;
        while (c.free_timers >= 0 && mem_pool_free_blk_cnt(&f->ptcp.timers) > c.free_timers)
            hog.push_back(lumo_timer_create(
                &f->ptcp, [](void*) {}, nullptr, 0));
        const uint16_t timers_free = mem_pool_free_blk_cnt(&f->ptcp.timers);
        logcap::clear();
        EXPECT_EQ(reader_init(&f->r), c.result);
        EXPECT_EQ(logcap::texts(), c.lines);
        EXPECT_EQ(mem_pool_free_blk_cnt(&f->ptcp.timers), timers_free);
        EXPECT_EQ(f->r.deadline_td, TIMER_DESC_INVALID);
        EXPECT_EQ(f->r.lifespan_td, TIMER_DESC_INVALID);
        EXPECT_EQ(mem_pool_avail_blk_cnt(&f->r.history.cache_change), 0);
        for (timer_desc_t td : hog)
            lumo_timer_delete(&f->ptcp, td);
    }

    rf_opts o;
    o.deadline = s1;
    auto ok = make(o);
    EXPECT_NE(ok->r.deadline_td, TIMER_DESC_INVALID);
    writer_proxy* a = ok->match(0, 1);
    ASSERT_TRUE(ok->deliver(a, 1));
    reader_deinit(&ok->r);
    EXPECT_EQ(ok->r.deadline_td, TIMER_DESC_INVALID);
    EXPECT_EQ(a->ptcp_proxy, nullptr);
    EXPECT_EQ(mem_pool_avail_blk_cnt(&ok->r.history.cache_change), 0);
}

namespace
{

/* Sample n as sent in fragments: 40 bytes, three fragments of 16. */
constexpr uint16_t RF_FSIZE = 16;
std::vector<uint8_t> frag_sample(int64_t sn)
{
    return reader_fixture::payload_for(sn, 40);
}

/* Runs "Dn" (DATA n) and "Fn.k" (fragment k of sample n) steps. */
void run_script(reader_fixture* f, writer_proxy* wp, const std::string& script)
{
    std::istringstream in(script);
    for (std::string step; in >> step;) {
        const size_t dot = step.find('.');
        const int64_t sn = std::stoll(step.substr(1, dot == std::string::npos ? dot : dot - 1));
        if (step[0] == 'D')
            f->receive(wp, sn);
        else
            f->frag_cut(wp, sn, frag_sample(sn), RF_FSIZE,
                        (uint32_t)std::stoul(step.substr(dot + 1)));
    }
}

/* Takes every sample: "n n ..."; a reassembled one must hold its bytes. */
std::string take_all(reader_fixture* f)
{
    std::string got;
    for (;;) {
        rf_sample s{};
        sample_info info{};
        if (!reader_get_sample(&f->r, &s, sizeof(s), &info, true)) break;
        const int64_t sn = rtps_sn_to_int64(&info.sn_info);
        got += (got.empty() ? "" : " ") + std::to_string(sn);
        const std::vector<uint8_t> want =
            s.seen_size == 40 ? frag_sample(sn) : reader_fixture::payload_for(sn);
        EXPECT_EQ(std::vector<uint8_t>(s.bytes, s.bytes + s.seen_size), want) << "sample " << sn;
    }
    return got;
}

} // namespace

/* Fragments in any order make the sample, which then goes the way of a
 * DATA: in sequence for a reliable reader, and a best-effort reader gives up
 * an incomplete sample once a newer one is complete. */
TEST(Reader, FragmentedSamplesAreReassembled)
{
    struct row {
        const char* name;
        bool reliable;
        const char* script;
        const char* takes;
        uint32_t lost;
    };
    const row rows[] = {
        {"between two DATA, out of order", true, "D1 F2.3 F2.1 F2.2 D3", "1 2 3", 0},
        {"before the number below it", true, "F2.1 F2.2 F2.3 D1", "1 2", 0},
        {"two samples interleaved", true, "F2.1 F3.3 F2.2 F3.1 F3.2 F2.3 D1", "1 2 3", 0},
        {"fragments again after completion", true, "D1 F2.1 F2.2 F2.3 F2.2 F2.1", "1 2", 0},
        {"best effort, in order", false, "F1.2 F1.1 F1.3 D2", "1 2", 0},
        {"best effort: older incomplete sample given up", false, "F2.1 F3.1 F3.2 F3.3 F2.2 F2.3",
         "3", 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        rf_opts o;
        o.reliable = c.reliable;
        auto f = make(o);
        rx_faults_reset(&f->ptcp.rx_faults);
        writer_proxy* a = f->match(0, 1);
        run_script(f.get(), a, c.script);
        EXPECT_EQ(take_all(f.get()), c.takes);
        EXPECT_EQ(f->r.lost_sample, c.lost);
        EXPECT_EQ(rx_faults_group_count(&f->ptcp.rx_faults, RX_GROUP_SAMPLE), 0u);
        EXPECT_EQ(rx_faults_group_count(&f->ptcp.rx_faults, RX_GROUP_SUBMSG), 0u);
        /* Every buffer is free again. */
        for (uint16_t i = 0; i < f->r.frags.count; ++i) {
            const frag_slot* s = frag_at(&f->r.frags, i);
            EXPECT_TRUE(s->src == nullptr || !c.reliable);
        }
    }
}

/* Samples far past 64 KiB through a reader whose history slots hold them:
 * reassembled from fragments in any order and taken whole, with their exact
 * size; one byte more than a slot holds is refused and counted, never cut. */
TEST(Reader, SamplesBeyondSixteenBitsAreTakenWhole)
{
    constexpr uint32_t CAP = 300000;
    /* Differs at every fragment size used, so that a misplaced fragment shows. */
    auto pattern = [](int64_t sn, uint32_t n) {
        std::vector<uint8_t> p(n);
        for (uint32_t i = 0; i < n; ++i)
            p[i] = (uint8_t)((i ^ (i >> 8) ^ (i >> 16)) * 31u + (uint32_t)sn);
        return p;
    };
    struct row {
        const char* name;
        bool reliable;
        uint32_t size;
        uint16_t frag_size;
        uint16_t per_msg; /* fragments per DATA_FRAG */
        bool reverse;
        bool taken;
    };
    const row rows[] = {
        {"reliable, just above 64 KiB, last fragment first", true, 65536 + 4, 1024, 1, true, true},
        {"best effort, 300,000 bytes, two per submessage", false, CAP, 1400, 2, false, true},
        {"reliable, a slot's size exactly", true, CAP, 4000, 3, true, true},
        {"reliable, one byte more than a slot", true, CAP + 1, 4000, 3, false, false},
        {"best effort, one byte more than a slot", false, CAP + 1, 4000, 1, false, false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        rf_opts o;
        o.reliable = c.reliable;
        o.depth = 2;
        o.large_payload = CAP;
        auto f = make(o);
        rx_faults_reset(&f->ptcp.rx_faults);
        writer_proxy* a = f->match(0, 1);
        ASSERT_NE(a, nullptr);
        const std::vector<uint8_t> sample = pattern(1, c.size);
        const uint32_t total = (c.size + c.frag_size - 1u) / c.frag_size;
        std::vector<uint32_t> firsts;
        for (uint32_t k = 1; k <= total; k += c.per_msg)
            firsts.push_back(k);
        if (c.reverse) std::reverse(firsts.begin(), firsts.end());
        for (uint32_t k : firsts)
            f->frag_cut(a, 1, sample, c.frag_size, k,
                        (uint16_t)std::min<uint32_t>(c.per_msg, total - k + 1u));

        rf_large_sample got;
        sample_info info{};
        const bool taken = reader_get_sample(&f->r, &got, 0, &info, true);
        EXPECT_EQ(taken, c.taken);
        if (taken) {
            EXPECT_EQ(rtps_sn_to_int64(&info.sn_info), 1);
            EXPECT_EQ(got.bytes.size(), c.size);
            EXPECT_TRUE(got.bytes == sample);
            EXPECT_EQ(f->r.lost_sample, 0u);
        } else {
            EXPECT_EQ(f->r.lost_sample, 1u);
            EXPECT_EQ(rx_faults_count(&f->ptcp.rx_faults, RX_FAULT_FRAG_SIZE), 1u);
        }
        EXPECT_EQ(rx_faults_group_count(&f->ptcp.rx_faults, RX_GROUP_SAMPLE), c.taken ? 0u : 1u);
    }
}

/* A writer that puts a non-final HEARTBEAT into every datagram of a
 * fragmented sample gets no ACKNACK per datagram: one that would repeat the
 * last (nothing asked, nothing newly acknowledged) is held back for
 * LUMO_NACK_REPEAT_MS while the sample is being reassembled; one that
 * acknowledges more goes at once. */
TEST(Reader, HeartbeatsDuringReassemblyAreNotAnsweredAlike)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    ASSERT_NE(a, nullptr);
    auto acknacks = [&]() {
        int n = 0;
        for (const rf_sent& m : f->sent)
            n += rf_parse_acknack(m.bytes).found ? 1 : 0;
        f->sent.clear();
        return n;
    };
    const std::vector<uint8_t> s1 = frag_sample(1), s2 = frag_sample(2);
    f->frag_cut(a, 1, s1, RF_FSIZE, 1);
    struct step {
        const char* what;
        std::function<void()> before;
        int64_t last; /* the heartbeat offers 1..last */
        int acknacks;
    };
    int32_t count = 0;
    const step steps[] = {
        {"the writer's first", [] {}, 1, 1},
        {"the same state at once", [] {}, 1, 0},
        {"again", [] {}, 1, 0},
        {"the last answer is old", [&] { a->ack_ms -= LUMO_NACK_REPEAT_MS; }, 1, 1},
        {"sample 1 complete, 2 begun: more acknowledged",
         [&] {
             f->frag_cut(a, 1, s1, RF_FSIZE, 2, 2);
             f->frag_cut(a, 2, s2, RF_FSIZE, 1);
             f->sent.clear();
         },
         2, 1},
        {"the same state at once, 2 in reassembly", [] {}, 2, 0},
        {"sample 2 complete: nothing in reassembly",
         [&] {
             f->frag_cut(a, 2, s2, RF_FSIZE, 2, 2);
             f->sent.clear();
         },
         2, 1},
        {"nothing in reassembly, same state", [] {}, 2, 1},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.what);
        st.before();
        f->heartbeat(a, 1, st.last, ++count, 0x01 /* not Final */);
        EXPECT_EQ(acknacks(), st.acknacks);
    }
}

/* A reliable reader asks for the fragments it misses when the writer's
 * HEARTBEAT or HEARTBEAT_FRAG offers them, once per repeat time; its ACKNACK
 * leaves the number being reassembled to those requests while it is fresh. */
TEST(Reader, MissingFragmentsAreAskedForOnce)
{
    rf_opts o;
    o.reliable = true;
    auto f = make(o);
    writer_proxy* a = f->match(0, 1);
    const std::vector<uint8_t> s1 = frag_sample(1);
    f->frag_cut(a, 1, s1, RF_FSIZE, 1);
    f->frag_cut(a, 1, s1, RF_FSIZE, 3);
    EXPECT_TRUE(f->sent.empty()); /* holes alone ask for nothing */

    auto nack_frags = [&]() {
        std::vector<rf_nack_frag> v;
        for (const rf_sent& m : f->sent)
            for (const rf_nack_frag& n : rf_parse_nack_frags(m.bytes))
                v.push_back(n);
        return v;
    };
    auto acknack = [&]() {
        for (const rf_sent& m : f->sent) {
            const rf_acknack an = rf_parse_acknack(m.bytes);
            if (an.found) return an;
        }
        return rf_acknack{};
    };

    /* The heartbeat offers 1 and 2: 2 is asked for whole, 1 by fragment. */
    ASSERT_TRUE(f->heartbeat(a, 1, 2, 1));
    rf_acknack an = acknack();
    ASSERT_TRUE(an.found);
    EXPECT_EQ(an.missing, std::vector<int64_t>({2}));
    std::vector<rf_nack_frag> nf = nack_frags();
    ASSERT_EQ(nf.size(), 1u);
    EXPECT_EQ(nf[0].sn, 1);
    EXPECT_EQ(nf[0].missing, std::vector<uint32_t>({2}));
    EXPECT_EQ(nf[0].count, 1);

    /* Asked again at once, by either kind of heartbeat: held back. */
    f->sent.clear();
    ASSERT_TRUE(f->heartbeat(a, 1, 2, 2));
    EXPECT_TRUE(f->heartbeat_frag(a, 1, 3, 1));
    EXPECT_TRUE(nack_frags().empty());

    /* Once the request is old: asked again; a stale count is ignored, and a
     * writer that holds fragment 1 only is asked for nothing. */
    frag_slot* slot = frag_find(&f->r.frags, a, rtps_sn_from_int64(1));
    ASSERT_NE(slot, nullptr);
    slot->nack_ms -= LUMO_NACK_REPEAT_MS;
    f->sent.clear();
    EXPECT_FALSE(f->heartbeat_frag(a, 1, 3, 1));
    EXPECT_TRUE(f->sent.empty());
    EXPECT_TRUE(f->heartbeat_frag(a, 1, 1, 2));
    EXPECT_TRUE(f->sent.empty());
    EXPECT_TRUE(f->heartbeat_frag(a, 1, 3, 3));
    nf = nack_frags();
    ASSERT_EQ(nf.size(), 1u);
    EXPECT_EQ(nf[0].missing, std::vector<uint32_t>({2}));
    EXPECT_EQ(nf[0].count, 2);

    /* A sample whose reassembly went stale is asked for whole again. */
    slot->born_ms -= LUMO_FRAG_STALE_MS;
    age_requests(a);
    f->sent.clear();
    ASSERT_TRUE(f->heartbeat(a, 1, 2, 3));
    an = acknack();
    EXPECT_EQ(an.missing, std::vector<int64_t>({1, 2}));

    /* The last fragment completes it; a HEARTBEAT_FRAG for it asks nothing. */
    f->frag_cut(a, 1, s1, RF_FSIZE, 2);
    EXPECT_EQ(take_all(f.get()), "1");
    f->sent.clear();
    EXPECT_TRUE(f->heartbeat_frag(a, 1, 3, 4));
    EXPECT_TRUE(f->sent.empty());

    /* The writer gives the number up: its buffer is freed. */
    f->frag_cut(a, 2, frag_sample(2), RF_FSIZE, 1);
    ASSERT_NE(frag_find(&f->r.frags, a, rtps_sn_from_int64(2)), nullptr);
    ASSERT_TRUE(f->heartbeat(a, 3, 3, 4));
    EXPECT_EQ(frag_find(&f->r.frags, a, rtps_sn_from_int64(2)), nullptr);
}

/* Fragments no sample of this reader can be made of are refused and counted
 * by kind; another sample of the same writer completes afterwards. */
TEST(Reader, HostileFragmentsAreRefusedAndCounted)
{
    using bytes = std::vector<uint8_t>;
    struct row {
        const char* name;
        std::function<void(reader_fixture*, writer_proxy*)> send;
        rx_fault_kind kind;
        uint32_t count;
    };
    const std::vector<row> rows = {
        {"fragment past its sample",
         [](reader_fixture* f, writer_proxy* a) { f->frag_of(a, 1, 4, 1, 16, 40, bytes(16)); },
         RX_FAULT_FRAG_NUMBER, 1},
        {"fewer bytes than announced",
         [](reader_fixture* f, writer_proxy* a) { f->frag_of(a, 1, 1, 2, 16, 40, bytes(20)); },
         RX_FAULT_FRAG_LENGTH, 1},
        {"another sample size for the same number",
         [](reader_fixture* f, writer_proxy* a) {
             f->frag_of(a, 1, 1, 1, 16, 40, bytes(16));
             f->frag_of(a, 1, 2, 1, 16, 48, bytes(16));
         },
         RX_FAULT_FRAG_LENGTH, 1},
        {"same fragment, other bytes",
         [](reader_fixture* f, writer_proxy* a) {
             f->frag_of(a, 1, 1, 1, 16, 40, bytes(16, 1));
             f->frag_of(a, 1, 1, 1, 16, 40, bytes(16, 2));
         },
         RX_FAULT_FRAG_CONFLICT, 1},
        {"sample above the reader's slots, counted once",
         [](reader_fixture* f, writer_proxy* a) {
             f->frag_of(a, 1, 1, 1, 16, 4000, bytes(16));
             f->frag_of(a, 1, 2, 1, 16, 4000, bytes(16));
         },
         RX_FAULT_FRAG_SIZE, 1},
        {"inline QoS that does not parse",
         [](reader_fixture* f, writer_proxy* a) {
             f->frag_of(a, 1, 1, 1, 16, 40, bytes(16, 0xFF), 0x03);
         },
         RX_FAULT_INLINE_QOS, 1},
        {"a flood of first fragments from another writer",
         [](reader_fixture* f, writer_proxy*) {
             writer_proxy* b = f->match(1, 2);
             for (int64_t sn = 1; sn <= 50; ++sn)
                 f->frag_of(b, sn, 1, 1, 16, 40, bytes(16));
         },
         RX_FAULT_FRAG_NO_ROOM, 0},
        {"more writers than the buffers' shares",
         [](reader_fixture* f, writer_proxy* a) {
             writer_proxy* b = f->match(1, 2);
             writer_proxy* c = f->match(2, 3);
             f->frag_of(b, 1, 1, 1, 16, 40, bytes(16));
             f->frag_of(c, 1, 1, 1, 16, 40, bytes(16));
             f->frag_of(a, 1, 1, 1, 16, 40, bytes(16)); /* refused */
             /* Their samples go stale: the next one of a is kept. */
             for (uint16_t i = 0; i < f->r.frags.count; ++i)
                 frag_at(&f->r.frags, i)->born_ms -= LUMO_FRAG_STALE_MS;
         },
         RX_FAULT_FRAG_NO_ROOM, 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        auto f = make();
        rx_faults_reset(&f->ptcp.rx_faults);
        writer_proxy* a = f->match(0, 1);
        c.send(f.get(), a);
        EXPECT_EQ(rx_faults_count(&f->ptcp.rx_faults, c.kind), c.count);
        EXPECT_EQ(take_all(f.get()), "");
        run_script(f.get(), a, "F2.3 F2.2 F2.1");
        EXPECT_EQ(take_all(f.get()), "2");
    }
}

/* A writer that leaves gives its buffers back at once. */
TEST(Reader, LeavingWriterFreesItsBuffers)
{
    auto f = make();
    writer_proxy* a = f->match(0, 1);
    writer_proxy* b = f->match(1, 2);
    writer_proxy* c = f->match(2, 3);
    f->frag_cut(a, 1, frag_sample(1), RF_FSIZE, 1);
    f->frag_cut(b, 1, frag_sample(1), RF_FSIZE, 1);
    ASSERT_TRUE(f->unmatch(a));
    run_script(f.get(), c, "F5.1 F5.2 F5.3");
    EXPECT_EQ(take_all(f.get()), "5");
}

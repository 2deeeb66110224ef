/* Reader: acceptance, history, read and take, HEARTBEAT/GAP/ACKNACK,
 * ownership, E2E, deadline and lifespan, without sockets. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/qos/e2e.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"
#include "reader_fixture.h"

namespace
{

std::unique_ptr<reader_fixture> make(const rf_opts& o = {})
{
    auto f = std::make_unique<reader_fixture>();
    EXPECT_EQ(f->setup(o), 0);
    logcap::clear();
    return f;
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

TEST(Reader, InlineQos)
{
    const std::vector<uint8_t> body = {0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    auto with_qos = [&](std::vector<uint8_t> qos) {
        qos.insert(qos.end(), body.begin(), body.end());
        return qos;
    };
    const std::vector<uint8_t> key_hash = {0x70, 0x00, 16, 0,  1,  2,  3,  4,  5,  6,
                                           7,    8,    9,  10, 11, 12, 13, 14, 15, 16};
    const std::vector<uint8_t> status = {0x71, 0x00, 4, 0, 0, 0, 0, 1};
    const std::vector<uint8_t> sentinel = {0x01, 0x00, 0x00, 0x00};

    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    std::vector<uint8_t> good = key_hash;
    good.insert(good.end(), status.begin(), status.end());
    good = with_qos([&] {
        std::vector<uint8_t> q = good;
        q.insert(q.end(), sentinel.begin(), sentinel.end());
        return q;
    }());
    reader_data d = f->data_of(a, 1, good, {0, 0}, 0x07);
    reader_cache_change* rcc = reader_append_new_change(&f->r, &d, nullptr);
    ASSERT_NE(rcc, nullptr);
    ASSERT_EQ(rcc->recv_size, body.size());
    EXPECT_EQ(memcmp(reader_cache_change_payload(rcc), body.data(), body.size()), 0);

    /* Malformed lists: refused uncounted, and the number stays open. */
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                   /* nothing at all */
        {0x70, 0x00},                         /* half a header */
        {0x70, 0x00, 0x20, 0x00, 1, 2, 3, 4}, /* length past the end */
        {0x71, 0x00, 0x04, 0x00, 0, 0, 0, 1}, /* no sentinel */
        {0x71, 0x00, 0xFF, 0xFF},             /* huge length */
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        logcap::clear();
        reader_data b = f->data_of(a, 2, bad[i], {0, 0}, 0x07);
        EXPECT_EQ(reader_append_new_change(&f->r, &b, nullptr), nullptr) << i;
        EXPECT_TRUE(logcap::has("inline qos process error")) << i;
    }
    EXPECT_EQ(f->r.rejected_sample, 0);
    EXPECT_TRUE(f->deliver(a, 2)); /* not marked received by the bad ones */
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
    ASSERT_TRUE(f->deliver(a, 3));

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
    EXPECT_EQ(ack.count, 1);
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
        EXPECT_FALSE(f->heartbeat(a, b.first, b.last, 9)) << b.first << ".." << b.last;
        EXPECT_TRUE(logcap::has("heartbeat is invalid"));
    }

    /* Liveliness only: no ACKNACK. */
    EXPECT_TRUE(f->heartbeat(a, 1, 5, 10, 0x01 | FLAG_HB_LIVELINESS));
    EXPECT_EQ(f->sent.size(), 1u);

    /* Writer gave up 1 and 2: counted lost; the count goes up. */
    ASSERT_TRUE(f->heartbeat(a, 3, 6, 11));
    EXPECT_EQ(f->r.lost_sample, 2u);
    ack = f->last_acknack();
    EXPECT_EQ(ack.base, 4);
    EXPECT_EQ(ack.missing, (std::vector<int64_t>{4, 5, 6}));
    EXPECT_EQ(ack.count, 2);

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

TEST(Reader, AcknackWhenBeyondMiddle)
{
    auto f = make({true});
    writer_proxy* a = f->match(0, 1);
    ASSERT_TRUE(f->heartbeat(a, 1, 0, 1)); /* nothing offered yet */
    f->sent.clear();
    ASSERT_TRUE(f->deliver(a, 20));
    EXPECT_TRUE(f->sent.empty());
    ASSERT_TRUE(f->deliver(a, 40));
    ASSERT_EQ(f->sent.size(), 1u);
    rf_acknack ack = f->last_acknack();
    EXPECT_EQ(ack.base, 1);
    EXPECT_EQ(ack.num_bits, 40u);
    EXPECT_EQ(ack.missing.size(), 38u);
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

    /* 7 after 4 with max delta 2: some lost, reported, not a rejection. */
    ASSERT_TRUE(deliver_e2e(7, true));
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

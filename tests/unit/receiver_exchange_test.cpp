// test-labels: cross
/* A writer and a reader in two participants of one process, wired only
 * through the message receiver: every message one side sends is handed to
 * the other side's msg_recv_process, except the ones a test chooses to lose.
 * Time runs through the writer's timer wheel. */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/messages/message_receiver.h"
#include "reader_fixture.h"
#include "receiver_wire.h"
#include "writer_fixture.h"

namespace
{

struct proxy_blk {
    struct mp_blk_hdr hdr;
    struct participant_proxy pp;
    struct ptcp_locator_pair pair[1];
};

/* Gives a fixture's participant a pool of remote participants and makes one
 * for the other side, as discovery would. */
participant_proxy* add_remote(participant* p, proxy_blk (&blks)[2], const rtps_guid_prefix& prefix,
                              const char* name)
{
    p->proxies = MEM_POOL_STATIC_INIT(blks);
    if (mem_pool_reset(&p->proxies) != 0) return nullptr;
    participant_proxy* pp = ptcp_proxy_create(p, false);
    if (pp == nullptr) return nullptr;
    pp->ptcp = p;
    pp->guid.prefix = prefix;
    strncpy(pp->ptcp_name, name, MAX_PCTP_NAME_LEN - 1);
    ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(p, pp, 0);
    locator_init(&pair->dfl_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7411);
    locator_init(&pair->meta_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7410);
    return pp;
}

/* What one delivered message carried. */
struct carried {
    std::vector<int64_t> data, gap_starts;
    int heartbeats = 0, acknacks = 0;
};

carried contents(const std::vector<uint8_t>& m)
{
    carried c;
    for (const wf_submsg& s : wf_parse(m)) {
        if (s.id == DATA) c.data.push_back(wf_data_sn(m, s));
        if (s.id == GAP) c.gap_starts.push_back(wf_read_gap(m, s).start);
        if (s.id == HEARTBEAT) c.heartbeats++;
        if (s.id == ACKNACK) c.acknacks++;
    }
    return c;
}

class ReceiverExchange : public ::testing::Test
{
  protected:
    void bring_up(bool reliable, uint16_t writer_depth = 10, bool e2e = false,
                  uint16_t reader_number = 1, uint16_t writer_number = 1, uint16_t reader_depth = 8)
    {
        wf = std::make_unique<writer_fixture>();
        rf = std::make_unique<reader_fixture>();
        wf_opts wo;
        wo.reliable = reliable;
        wo.depth = writer_depth;
        wo.e2e = e2e;
        wo.hb_every = 100; /* heartbeats from the timer only */
        ASSERT_EQ(0, wf->setup(wo));
        wf->wattr.ep_attr.entity_id = writer_number;
        rf_opts ro;
        ro.reliable = reliable;
        ro.e2e = e2e;
        ro.depth = reader_depth;
        ASSERT_EQ(0, rf->prepare(ro));
        rf->rattr.ep_attr.entity_id = reader_number;
        ASSERT_EQ(0, reader_init(&rf->r));
        memset(rf->ptcp.guid_prefix.id, 0xB7, GUID_PREFIX_SIZE);

        /* Each participant knows its endpoints and the other participant. */
        wf->attr.writers = &wf->w;
        wf->attr.writer_num = 1;
        rf->attr.readers = &rf->r;
        rf->attr.reader_num = 1;
        participant_proxy* to_reader = add_remote(&wf->ptcp, wblks, rf->ptcp.guid_prefix, "rd");
        participant_proxy* to_writer = add_remote(&rf->ptcp, rblks, wf->ptcp.guid_prefix, "wr");
        ASSERT_NE(nullptr, to_reader);
        ASSERT_NE(nullptr, to_writer);

        reader_proxy* rp = reader_proxy_alloc(&wf->w);
        ASSERT_NE(nullptr, rp);
        reader_proxy_clear_sent_map(rp);
        ASSERT_EQ(0, reader_proxy_init(rp, to_reader, reader_get_eid(&rf->r), reliable,
                                       DURABILITY_KIND_VOLATILE));
        writer_add_proxy(&wf->w, rp);
        wf->w.matched_count++;

        writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&rf->r.proxies));
        ASSERT_NE(nullptr, wp);
        writer_proxy_init(wp, to_writer, writer_get_eid(&wf->w), 0);
        ASSERT_TRUE(reader_add_proxy(&rf->r, wp));
        rf->r.matched_count++;
    }

    /* Hands every pending message to the other side until both are quiet;
     * `lose` picks writer messages that never arrive. */
    void pump(const std::function<bool(const carried&)>& lose = nullptr)
    {
        for (int round = 0; round < 20; ++round) {
            std::vector<wf_sent> out;
            out.swap(wf->sent);
            std::vector<rf_sent> back;
            back.swap(rf->sent);
            if (out.empty() && back.empty()) return;
            for (const wf_sent& m : out) {
                carried c = contents(m.bytes);
                log.push_back(c);
                if (lose && lose(c)) continue;
                EXPECT_TRUE(
                    msg_recv_process(&rf->ptcp, m.bytes.data(), (uint16_t)m.bytes.size(), true));
            }
            for (const rf_sent& m : back) {
                acknacks.push_back(rf_parse_acknack(m.bytes));
                EXPECT_TRUE(
                    msg_recv_process(&wf->ptcp, m.bytes.data(), (uint16_t)m.bytes.size(), true));
            }
        }
        ADD_FAILURE() << "the exchange did not settle";
    }

    /* Runs the writer's clock until its next heartbeat went out and was
     * answered. */
    void heartbeat_round(const std::function<bool(const carried&)>& lose = nullptr)
    {
        /* Heartbeats are far apart: a reader asks again for what it asked
         * for only after the hold-back time. */
        std::this_thread::sleep_for(std::chrono::milliseconds(LUMO_NACK_REPEAT_MS + 5));
        for (int i = 0; i < 400 && wf->sent.empty(); ++i)
            wf->tick(1);
        pump(lose);
    }

    std::vector<int64_t> take_all()
    {
        std::vector<int64_t> got;
        for (int64_t sn; (sn = rf->get(true)) != -1;)
            got.push_back(sn);
        return got;
    }

    std::unique_ptr<writer_fixture> wf;
    std::unique_ptr<reader_fixture> rf;
    proxy_blk wblks[2]{}, rblks[2]{};
    std::vector<carried> log;
    std::vector<rf_acknack> acknacks;
};

bool data_of(const carried& c, std::initializer_list<int64_t> sns)
{
    for (int64_t d : c.data)
        for (int64_t s : sns)
            if (d == s) return true;
    return false;
}

TEST_F(ReceiverExchange, BestEffortDeliversWhatArrives)
{
    bring_up(false);
    for (uint32_t v = 1; v <= 5; ++v)
        wf->submit(v);
    pump([](const carried& c) { return data_of(c, {2}); });
    EXPECT_EQ(std::vector<int64_t>({1, 3, 4, 5}), take_all());
    EXPECT_TRUE(acknacks.empty());
}

TEST_F(ReceiverExchange, ReliableResendsLostSamples)
{
    bring_up(true);
    for (uint32_t v = 1; v <= 5; ++v)
        wf->submit(v);
    pump([](const carried& c) { return data_of(c, {2, 4}); });
    EXPECT_EQ(std::vector<int64_t>({1, 3, 5}), rf->stored());
    /* Each gap was asked for as soon as a sample above it came (its resend
     * was lost too). */
    ASSERT_EQ(2u, acknacks.size());
    EXPECT_EQ(std::vector<int64_t>({2}), acknacks[0].missing);
    EXPECT_EQ(std::vector<int64_t>({4}), acknacks[1].missing);
    acknacks.clear();

    /* HEARTBEAT -> ACKNACK for 2 and 4 -> resent. The resends themselves
     * are lost once, so a second round is needed. */
    int lost_resends = 0;
    heartbeat_round([&](const carried& c) {
        if (!c.data.empty() && lost_resends == 0) {
            lost_resends++;
            return true;
        }
        return false;
    });
    ASSERT_FALSE(acknacks.empty());
    EXPECT_EQ(std::vector<int64_t>({2, 4}), acknacks.front().missing);
    heartbeat_round();
    EXPECT_EQ(std::vector<int64_t>({1, 2, 3, 4, 5}), rf->stored());
    EXPECT_EQ(std::vector<int64_t>({1, 2, 3, 4, 5}), take_all());
    EXPECT_EQ(0u, rf->r.lost_sample);

    /* Everything acknowledged: a further heartbeat asks for nothing. */
    acknacks.clear();
    heartbeat_round();
    ASSERT_FALSE(acknacks.empty());
    EXPECT_TRUE(acknacks.back().missing.empty());
    EXPECT_EQ(6, acknacks.back().base);
}

TEST_F(ReceiverExchange, ReliableGapForSamplesNoLongerHeld)
{
    bring_up(true, 3); /* keep-last 3 */
    for (uint32_t v = 1; v <= 3; ++v)
        wf->submit(v);
    pump([](const carried& c) { return data_of(c, {2}); });
    EXPECT_EQ(std::vector<int64_t>({1, 3}), rf->stored());

    /* The heartbeat's answer asks for 2 (again, after the hold-back time),
     * but is held back here until 4 and 5 have pushed 2 out of the writer's
     * history. */
    std::this_thread::sleep_for(std::chrono::milliseconds(LUMO_NACK_REPEAT_MS + 5));
    for (int i = 0; i < 400 && wf->sent.empty(); ++i)
        wf->tick(1);
    for (const wf_sent& m : wf->sent)
        msg_recv_process(&rf->ptcp, m.bytes.data(), (uint16_t)m.bytes.size(), true);
    wf->sent.clear();
    std::vector<rf_sent> held;
    held.swap(rf->sent);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(std::vector<int64_t>({2}), rf_parse_acknack(held.back().bytes).missing);
    wf->submit(4);
    wf->submit(5);
    pump();
    for (const rf_sent& m : held)
        msg_recv_process(&wf->ptcp, m.bytes.data(), (uint16_t)m.bytes.size(), true);
    pump();

    bool gap_seen = false;
    for (const carried& c : log)
        gap_seen |= !c.gap_starts.empty();
    EXPECT_TRUE(gap_seen);
    EXPECT_EQ(1u, rf->r.lost_sample);

    /* Settled: the next heartbeat's answer asks for nothing. */
    acknacks.clear();
    heartbeat_round();
    ASSERT_FALSE(acknacks.empty());
    EXPECT_TRUE(acknacks.back().missing.empty());
    EXPECT_EQ(std::vector<int64_t>({1, 3, 4, 5}), take_all());
}

/* Each side is the only endpoint of its participant, whatever its number:
 * DATA and GAP find the reader, ACKNACK finds the writer by number. */
TEST_F(ReceiverExchange, EndpointsAreFoundByTheirNumber)
{
    struct {
        uint16_t reader, writer;
    } const numbers[] = {{1, 1}, {2, 1}, {1, 3}, {0x0102, 0x0201}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(testing::Message() << "reader " << n.reader << ", writer " << n.writer);
        log.clear();
        acknacks.clear();
        bring_up(true, 10, false, n.reader, n.writer);
        for (uint32_t v = 1; v <= 3; ++v)
            wf->submit(v);
        pump([](const carried& c) { return data_of(c, {2}); });
        heartbeat_round();
        EXPECT_EQ(std::vector<int64_t>({1, 2, 3}), take_all());
        ASSERT_FALSE(acknacks.empty());
        EXPECT_EQ(std::vector<int64_t>({2}), acknacks.front().missing) << "the writer got it";
        EXPECT_EQ(0u, rf->r.rejected_sample);
    }
}

/* The run seen under load: 1500 lost on its way, 1501..1504 arrive and
 * must wait until the resend of 1500 is in. */
TEST_F(ReceiverExchange, ReliableWaitsForTheResendOfAHole)
{
    bring_up(true);
    std::vector<int64_t> got, want;
    for (uint32_t v = 1; v <= 1499; ++v) {
        wf->submit(v);
        pump();
        for (int64_t sn : take_all())
            got.push_back(sn);
    }
    /* 1500 and the heartbeat that would have told of it are lost. */
    wf->submit(1500);
    pump([](const carried& c) { return data_of(c, {1500}) || c.heartbeats > 0; });
    for (uint32_t v = 1501; v <= 1504; ++v)
        wf->submit(v);
    /* 1501 asks for 1500 at once; that resend is lost too. */
    pump([](const carried& c) { return data_of(c, {1500}); });
    EXPECT_EQ(std::vector<int64_t>({1501, 1502, 1503, 1504}), rf->stored());
    EXPECT_TRUE(take_all().empty()) << "1501..1504 wait for 1500";

    heartbeat_round();
    for (int64_t sn : take_all())
        got.push_back(sn);
    for (int64_t sn = 1; sn <= 1504; ++sn)
        want.push_back(sn);
    EXPECT_EQ(want, got);
    EXPECT_EQ(0u, rf->r.lost_sample);
}

/* A reader history full of samples waiting for a lost one: the resent sample
 * still gets in, and in the end every sample is handed over in order. */
TEST_F(ReceiverExchange, FullReaderHistoryStillTakesTheMissingSample)
{
    bring_up(true, 10, false, 1, 1, 4);
    for (uint32_t v = 1; v <= 6; ++v)
        wf->submit(v);
    pump([](const carried& c) { return data_of(c, {1}); });
    EXPECT_EQ(std::vector<int64_t>({2, 3, 4, 5}), rf->stored());
    std::vector<int64_t> got;
    for (int round = 0; round < 4 && got.size() < 6; ++round) {
        heartbeat_round();
        for (int64_t sn : take_all())
            got.push_back(sn);
    }
    EXPECT_EQ(std::vector<int64_t>({1, 2, 3, 4, 5, 6}), got);
    EXPECT_EQ(0u, rf->r.lost_sample);
}

TEST_F(ReceiverExchange, E2eProtectedSamplesPassTheCheck)
{
    bring_up(true, 10, true);
    for (uint32_t v = 1; v <= 3; ++v)
        wf->submit(v, 24);
    pump();
    EXPECT_EQ(std::vector<int64_t>({1, 2, 3}), take_all());
    EXPECT_TRUE(rf->e2e_events.empty());
    EXPECT_EQ(0u, rf->r.rejected_sample);
}

} // namespace

/* A peer's DATA with inline QoS in its own byte order (E flag): the sample
 * behind the list reaches the reader whole, from a big-endian peer as from a
 * little-endian one; a list that runs out without its sentinel leaves the
 * number open for the resend. */
TEST_F(ReceiverExchange, InlineQosInTheByteOrderOfTheData)
{
    bring_up(true);
    const rtps_entity_id rid = reader_get_eid(&rf->r), wid = writer_get_eid(&wf->w);
    const std::vector<uint8_t> hash(16, 0x5A);
    int64_t sn = 1;
    for (const bool le : {false, true}) {
        SCOPED_TRACE(le ? "little-endian" : "big-endian");
        const std::vector<uint8_t> body = reader_fixture::payload_for(sn);
        wire_msg qos;
        qos.le = le;
        qos.param(PID_KEY_HASH, 16, hash).param(PID_STATUS_INFO, 4, {0, 0, 0, 0});
        wire_msg cut = qos; /* the same list without its sentinel */
        qos.param(PID_SENTINEL, 0, {});
        qos.bytes(body.data(), body.size());
        cut.bytes(body.data(), body.size());

        const uint8_t flags = FLAG_DATA_PAYLOAD | FLAG_INLINE_QOS;
        wire_msg bad, good;
        bad.header(wf->ptcp.guid_prefix).data(rid, wid, sn, cut.b, le, flags);
        good.header(wf->ptcp.guid_prefix).data(rid, wid, sn, qos.b, le, flags);
        EXPECT_TRUE(msg_recv_process(&rf->ptcp, bad.b.data(), (uint16_t)bad.b.size(), true));
        EXPECT_EQ(-1, rf->get(false));
        EXPECT_TRUE(msg_recv_process(&rf->ptcp, good.b.data(), (uint16_t)good.b.size(), true));
        rf_sample s{};
        sample_info info{};
        ASSERT_TRUE(reader_get_sample(&rf->r, &s, 0, &info, true));
        EXPECT_EQ(sn, rtps_sn_to_int64(&info.sn_info));
        ASSERT_EQ(body.size(), s.seen_size);
        EXPECT_EQ(0, memcmp(s.bytes, body.data(), body.size()));
        sn++;
    }
    EXPECT_EQ(0, rf->r.rejected_sample);
}

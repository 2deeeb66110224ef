// test-labels: cross
/* Writer: submission, fan-out, after-send policy, keep-last trimming,
 * deadline, lifespan, late joiners and the writer forms of the message
 * factory. Sends go to the fixture's recording transport. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/qos/e2e.h"
#include "writer_fixture.h"

// Counts the error lines captured since the last logcap::clear(), so a test clears first and then
// reads the errors of one phase.
static size_t error_count()
{
    return logcap::count_level(LUMO_LOG_LEVEL_ERROR);
}

namespace
{

// Each test gets its own writer_fixture. The writer is not started in SetUp, because the options
// differ from test to test; a test calls start() before it adds readers or submits.
class WriterTest : public ::testing::Test
{
  protected:
    std::unique_ptr<writer_fixture> f = std::make_unique<writer_fixture>();
    void SetUp() override
    {
        // The captured log is shared between tests, so lines from an earlier one have to go first.
        logcap::clear();
    }
    // A failed ASSERT here leaves this function only; the calling test carries on, with the
    // failure recorded.
    void start(const wf_opts& o = {})
    {
        ASSERT_EQ(0, f->setup(o));
    }
};

// Takes the number by value because rtps_sn_to_int64 wants a pointer, and the result of submit()
// is a temporary whose address cannot be taken.
int64_t sn64(rtps_sn sn)
{
    return rtps_sn_to_int64(&sn);
}

bool eid_eq(const rtps_entity_id& a, const rtps_entity_id& b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

} // namespace

TEST_F(WriterTest, BestEffortFanOutPatchesReaderIdPerDestination)
{
    start();
    f->add_reader(0, 1, false);
    f->add_reader(1, 2, false);
    logcap::clear();

    rtps_sn sn = f->submit(0x11223344, 12);
    EXPECT_EQ(1, rtps_sn_to_int64(&sn));
    ASSERT_EQ(2u, f->sent.size());
    // The sends follow the order in which the readers were added: remote 0 on port 7411, then
    // remote 1 on 7413.
    EXPECT_EQ(7411, f->sent[0].loc.port);
    EXPECT_EQ(7413, f->sent[1].loc.port);

    const std::vector<uint8_t>& a = f->sent[0].bytes;
    const std::vector<uint8_t>& b = f->sent[1].bytes;
    /* header 20, INFO_TS 12, DATA 24 + 12 payload */
    ASSERT_EQ(20u + 12 + 24 + 12, a.size());
    ASSERT_EQ(a.size(), b.size());
    auto subs = wf_parse(a);
    ASSERT_EQ(2u, subs.size());
    EXPECT_EQ(INFO_TS, subs[0].id);
    EXPECT_EQ(DATA, subs[1].id);
    EXPECT_TRUE(eid_eq(writer_fixture::reader_eid(1), wf_data_reader(a, subs[1])));
    EXPECT_TRUE(eid_eq(writer_fixture::reader_eid(2), wf_data_reader(b, subs[1])));
    EXPECT_EQ(1, wf_data_sn(a, subs[1]));
    // Offsets within DATA count from its submessage header: reader id at 8, writer id at 12,
    // sequence number at 16, payload at 24.
    const uint8_t writer_id[4] = {0x00, 0x00, 0x01, 0x03};
    EXPECT_EQ(0, memcmp(&a[subs[1].off + 12], writer_id, 4));
    // Four bytes of encapsulation header (little-endian CDR), then the submitted value 0x11223344
    // with its lowest byte first.
    const uint8_t payload_head[8] = {0x00, 0x01, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, memcmp(&a[subs[1].off + 24], payload_head, 8));
    // Both datagrams must match in every other byte, timestamp included, since one message is
    // built per sample and only the reader id changes between destinations.
    for (size_t i = 0; i < a.size(); ++i) {
        if (i >= subs[1].off + 8 && i < subs[1].off + 12) continue; /* reader id */
        EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
    /* A best-effort volatile writer keeps nothing once a sample is out. */
    EXPECT_TRUE(f->history_sns().empty());
    EXPECT_EQ(0u, error_count());
}

TEST_F(WriterTest, BestEffortVolatileDropsTheChangeItSentNotTheOldest)
{
    start();
    /* Without readers nothing is sent and nothing removed. */
    EXPECT_EQ(1, sn64(f->submit(1)));
    EXPECT_EQ(TRANS_CODE_ALL_FAIL_NO_PROXY_NO_MATCHED, f->change(1)->send_status);
    f->submit(2);
    EXPECT_EQ((std::vector<int64_t>{1, 2}), f->history_sns());
    EXPECT_TRUE(f->sent.empty());

    f->add_reader(0, 1, false);
    // With 1 and 2 still stored, this sample is sent and then removed itself. Dropping the oldest
    // instead would leave 2 and 3.
    rtps_sn sn = f->submit(3);
    EXPECT_EQ(3, rtps_sn_to_int64(&sn));
    ASSERT_EQ(1u, f->sent.size());
    EXPECT_EQ((std::vector<int64_t>{1, 2}), f->history_sns());

    /* Once a reader has matched and gone, the status says so. */
    EXPECT_TRUE(writer_remove_proxy(&f->w, &f->remotes[0].pp, writer_fixture::reader_eid(1)));
    f->submit(4);
    EXPECT_EQ(TRANS_CODE_ALL_FAIL_NO_PROXY_HAS_MATCHED, f->change(4)->send_status);
}

TEST_F(WriterTest, ReliableWriterWithBestEffortReaderIsQuiet)
{
    start({.reliable = true});
    reader_proxy* be = f->add_reader(0, 1, false);
    reader_proxy* rel = f->add_reader(1, 2, true);
    logcap::clear();
    for (uint32_t i = 1; i <= 3; ++i)
        f->submit(i);
    EXPECT_EQ(0u, error_count());
    // Acknowledgements are tracked for the reliable reader alone. Its map has one bit per sample
    // from the low mark on, so samples 1 to 3 give 0x7, while the best-effort map stays 0.
    EXPECT_EQ(0u, reader_proxy_get_sent_map(be)[0]);
    EXPECT_EQ(0x7u, reader_proxy_get_sent_map(rel)[0]);
    /* Both get the data. */
    EXPECT_EQ(6u, wf_find(f->sent, DATA).size());
}

TEST_F(WriterTest, E2eMessagesDifferOnlyInReaderIdAndCrc)
{
    start({.e2e = true});
    f->add_reader(0, 1, false);
    f->add_reader(1, 2, false);
    f->submit(7, 16);
    ASSERT_EQ(2u, f->sent.size());
    const std::vector<uint8_t>& a = f->sent[0].bytes;
    const std::vector<uint8_t>& b = f->sent[1].bytes;
    auto subs = wf_parse(a);
    ASSERT_EQ(3u, subs.size());
    ASSERT_EQ(INFO_E2E, subs[1].id);
    ASSERT_EQ(DATA, subs[2].id);
    EXPECT_EQ(16u, wf_u32(a, subs[1].off + 4));
    // INFO_E2E carries the payload length at offset 4 and the CRC at offset 8. These two four-byte
    // fields, CRC and reader id, are what may differ between the destinations.
    const size_t crc = subs[1].off + 8, rid = subs[2].off + 8;
    for (size_t i = 0; i < a.size(); ++i) {
        if ((i >= crc && i < crc + 4) || (i >= rid && i < rid + 4)) continue;
        EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
    const rtps_entity_id wid = writer_get_eid(&f->w);
    const rtps_sn sn = RTPS_SEQUENCE_NUMBER(1);
    for (int k = 0; k < 2; ++k) {
        const std::vector<uint8_t>& m = f->sent[k].bytes;
        rtps_entity_id r = writer_fixture::reader_eid((uint8_t)(k + 1));
        // The CRC covers the payload together with reader id, writer id and sequence number. As
        // the reader id is part of it, the CRC has to be worked out again for each destination
        // after the id is patched.
        uint32_t want = e2e_calculate_crc32P4(&m[subs[2].off + 24], 16, &r, &wid, &sn);
        EXPECT_EQ(want, wf_u32(m, crc)) << "reader " << k;
    }
    EXPECT_NE(wf_u32(a, crc), wf_u32(b, crc));
}

/* A payload one datagram cannot hold (1400 bytes need 1480 with E2E; the
 * buffer has 1450) is not refused: it goes out in fragments, the INFO_E2E
 * with its length in front of the first. */
TEST_F(WriterTest, PayloadTooLongForTransmitBufferGoesInFragments)
{
    start({.e2e = true, .tx_size = 1450, .big = true});
    // Without this a best-effort writer would drop the change right after sending, and its send
    // status could not be read below.
    f->wattr.ep_attr.qos.durability_kind = DURABILITY_KIND_TRANSIENT_LOCAL;
    f->add_reader(0, 1, false);
    f->sent.clear();
    logcap::clear();
    rtps_sn sn = f->submit(1, 1400);
    writer_cache_change* wcc = f->change(rtps_sn_to_int64(&sn));
    ASSERT_NE(nullptr, wcc);
    EXPECT_EQ(TRANS_CODE_ALL_SUCCESS_ALL_OUT, wcc->send_status);
    EXPECT_TRUE(logcap::texts().empty());
    EXPECT_TRUE(wf_find(f->sent, DATA).empty());
    EXPECT_EQ(2u, wf_find(f->sent, DATA_FRAG).size());
    const auto e2e = wf_find(f->sent, INFO_E2E);
    ASSERT_EQ(1u, e2e.size());
    // The length is that of the whole payload, not of the first fragment.
    EXPECT_EQ(1400u, wf_u32(e2e[0].first->bytes, e2e[0].second.off + 4));
    for (const wf_sent& m : f->sent)
        EXPECT_LE(m.bytes.size(), 1450u);
}

TEST_F(WriterTest, SendStatusCountsFailedDestinations)
{
    struct Case {
        std::vector<int32_t> results;
        uint16_t status;
    } cases[] = {
        {{0, 0}, TRANS_CODE_ALL_SUCCESS_ALL_OUT},
        {{-1, 0}, TRANS_CODE_PART_FAIL_PART_OUT},
        {{-1, -1}, TRANS_CODE_ALL_FAIL_OTHERS},
    };
    // Transient local keeps each change in the history after the send, so that its status can
    // still be looked up.
    start({.transient_local = true});
    f->add_reader(0, 1, false);
    f->add_reader(1, 2, false);
    for (const Case& c : cases) {
        size_t i = 0;
        // Results are handed out in the order of the sends, one per destination. The lambda refers
        // to i and c of this iteration, so the next iteration has to replace it before it submits.
        f->send_result = [&](const locator_t*) { return c.results[i++ % c.results.size()]; };
        rtps_sn sn = f->submit(1);
        EXPECT_EQ(c.status, f->change(rtps_sn_to_int64(&sn))->send_status);
    }
}

/* A route that fails every send must not write a log line per sample: the
 * first failure has its line, the rest of a burst at most one summary. */
TEST_F(WriterTest, FailedSendsAreLoggedWithoutFlooding)
{
    start();
    f->add_reader(0, 1, false);
    f->add_reader(1, 2, false);
    f->send_result = [](const locator_t*) { return -ERR_SEND; };
    logcap::clear();
    for (uint32_t i = 1; i <= 200; ++i)
        f->submit(i);
    // 200 samples to 2 readers: the transport was tried for each one, so a failing route neither
    // stops the writer nor skips the second destination.
    EXPECT_EQ(400u, f->sent.size());
    EXPECT_EQ(1u,
              logcap::count(LUMO_LOG_LEVEL_ERROR, "Fail to transport send for writer [wf_topic]"));
    /* Within one period nothing more; a slow machine may cross one boundary. */
    EXPECT_LE(error_count(), 2u);
    // The limiter counts failures whose log line was held back too, so no failure is lost from the
    // total.
    EXPECT_EQ(400u, lumo_log_limit_count(&f->w.send_failed));
}

TEST_F(WriterTest, KeepLastDropsOldestWhenFull)
{
    // A heartbeat interval of 100 keeps heartbeats out of this short run. The reader never
    // acknowledges, so samples leave the history only because the depth of 5 is used up.
    start({.reliable = true, .transient_local = true, .hb_every = 100});
    reader_proxy* rp = f->add_reader(0, 1, true);
    for (uint32_t i = 1; i <= 6; ++i)
        f->submit(i);
    EXPECT_EQ((std::vector<int64_t>{2, 3, 4, 5, 6}), f->history_sns());
    /* The proxy was told: 1 no longer counts as outstanding. */
    EXPECT_EQ(2, rtps_sn_to_int64(&rp->changes_lowmark));
    // Bit 0 belongs to the low mark, now 2, so the five outstanding samples 2 to 6 give 0x1F.
    EXPECT_EQ(0x1Fu, reader_proxy_get_sent_map(rp)[0]);

    TransferStatus st = 0;
    // Asking for a sample that has been dropped is no error: the call returns 0 and the status
    // tells that the change is gone.
    EXPECT_EQ(0, writer_get_sample_status(&f->w, RTPS_SEQUENCE_NUMBER(1), &st));
    EXPECT_EQ(TRANS_CODE_NO_STATUS_CC_DELETED, st);
}

TEST_F(WriterTest, BestEffortTransientLocalKeepsDepth)
{
    // Transient local stops the removal after sending, so the depth of 3 is what limits the
    // history here.
    start({.transient_local = true, .depth = 3});
    f->add_reader(0, 1, false);
    for (uint32_t i = 1; i <= 5; ++i)
        f->submit(i);
    EXPECT_EQ((std::vector<int64_t>{3, 4, 5}), f->history_sns());
}

TEST_F(WriterTest, HeartbeatAfterEveryNthSample)
{
    start({.reliable = true, .hb_every = 3});
    f->add_reader(0, 1, true);
    for (uint32_t i = 1; i <= 7; ++i)
        f->submit(i);
    auto hbs = wf_find(f->sent, HEARTBEAT);
    // Seven samples at one heartbeat per three give heartbeats after 3 and 6. Sample 7 begins the
    // next round, which is why the sample counter ends at 1.
    ASSERT_EQ(2u, hbs.size());
    wf_hb h1 = wf_read_hb(hbs[0].first->bytes, hbs[0].second);
    wf_hb h2 = wf_read_hb(hbs[1].first->bytes, hbs[1].second);
    EXPECT_EQ(1, h1.first);
    EXPECT_EQ(3, h1.last);
    EXPECT_EQ(1u, h1.count);
    EXPECT_EQ(6, h2.last);
    EXPECT_EQ(2u, h2.count);
    // Just the endianness flag is set. With the Final flag clear, the heartbeat asks the reader
    // for an answer.
    EXPECT_EQ(0x01, h1.flags);
    EXPECT_EQ(1u, f->w.writer_status.samples);
}

TEST_F(WriterTest, DeadlineMissedWithoutSamples)
{
    // The listener takes plain function pointers, so its lambda cannot capture and reports through
    // statics. They outlive the test, hence the reset of the counter before use.
    static int calls;
    static uint32_t last_total;
    calls = 0;
    static const writer_listener l = {nullptr, [](writer*, writer_deadline_missed_status* s) {
                                          calls++;
                                          last_total = s->total_count;
                                      }};
    // The wheel ticks every 5 ms, so a deadline of 100 ms lasts 20 ticks.
    start({.deadline = {0, 100000000}});
    writer_listener_setup(&f->w, &l);
    /* The timer starts with the first sample. */
    f->tick(40);
    EXPECT_EQ(0, f->w.deadline_missed_count);
    f->submit(1);
    f->tick(15);
    f->submit(2); /* restarts the period */
    // 30 ticks have passed since sample 1 but only 15 since sample 2, so no miss is due yet. The
    // 10 ticks that follow bring it to 25 and the deadline fires once.
    f->tick(15);
    EXPECT_EQ(0, f->w.deadline_missed_count);
    f->tick(10);
    EXPECT_EQ(1, f->w.deadline_missed_count);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1, last_total);
    EXPECT_EQ(1u, logcap::count(LUMO_LOG_LEVEL_WARN, "Writer deadline missed!\n"));
    /* One-shot: no further report until the next sample. */
    f->tick(40);
    EXPECT_EQ(1, f->w.deadline_missed_count);

    /* The count goes on past 8 and 16 bits, in the listener and the statistics. */
    for (const uint32_t before : {255u, 65535u}) {
        SCOPED_TRACE(before);
        // Presets the counter right below a width limit. A counter of 8 bits would go from 255 to
        // 0, one of 16 bits from 65535 to 0.
        f->w.deadline_missed_count = before;
        f->submit(3);
        f->tick(40);
        EXPECT_EQ(before + 1, last_total);
        lumo_endpoint_stat st = {};
        ASSERT_EQ(0, writer_get_status(&f->w, &st));
        EXPECT_EQ(before + 1, st.deadline_timeout);
    }
}

// Makes a stored change older by moving its timestamp back, so no test has to wait. Going through
// total nanoseconds takes care of the borrow: 10 s and 20 ms less 150 ms becomes 9 s and 870 ms.
// The timestamp must be larger than the shift, since the subtraction is unsigned.
static void age_change(writer_cache_change* wcc, uint64_t ms)
{
    uint64_t ns =
        (uint64_t)wcc->cc.ts.seconds * 1000000000ull + wcc->cc.ts.nanosec - ms * 1000000ull;
    wcc->cc.ts.seconds = (int32_t)(ns / 1000000000ull);
    wcc->cc.ts.nanosec = (uint32_t)(ns % 1000000000ull);
}

TEST_F(WriterTest, LifespanRemovesExpiredAndRearmsForTheRest)
{
    start({.transient_local = true, .lifespan = {0, 100000000}});
    f->submit(1);
    f->submit(2);
    // Against a lifespan of 100 ms, change 1 is 50 ms over and change 2 has 60 ms left.
    age_change(f->change(1), 150);
    age_change(f->change(2), 40);
    logcap::clear();
    writer_lifespan_expired(&f->w);
    EXPECT_EQ((std::vector<int64_t>{2}), f->history_sns());
    // The pattern takes an elapsed time from 150 to just under 200 ms, in nanoseconds, which
    // leaves room for the time the test itself needs.
    EXPECT_EQ(1u, logcap::count_matching("sample to delete: sn: 0:1, elapse: 1[5-9][0-9]{7}\n"))
        << logcap::dump();
    /* Re-armed for what is left of change 2's life: about 60 ms = 12 ticks. */
    timer_handler* t = lumo_timer_wheel_get(&f->ptcp.timer_wheel, f->w.lifespan_td);
    ASSERT_NE(nullptr, t);
    // Real time goes on between ageing and re-arming, so up to two ticks less are accepted.
    EXPECT_GE(t->interval_ticks, 10u);
    EXPECT_LE(t->interval_ticks, 12u);

    /* Driven by the wheel: change 2 goes once its life is over. */
    age_change(f->change(2), 100);
    f->tick(13);
    EXPECT_TRUE(f->history_sns().empty());
    t = lumo_timer_wheel_get(&f->ptcp.timer_wheel, f->w.lifespan_td);
    // With nothing left to expire, the timer goes back to the full lifespan, 100 ms or 20 ticks.
    EXPECT_EQ(20u, t->interval_ticks);
}

TEST_F(WriterTest, LateJoinerTransientLocalGetsHistoryPacked)
{
    start({.reliable = true, .transient_local = true, .depth = 20, .hb_every = 100});
    // 20 payloads of 300 bytes exceed one transmit buffer, so the history has to be spread over
    // several datagrams.
    for (uint32_t i = 1; i <= 20; ++i)
        f->submit(i, 300);
    f->sent.clear();
    reader_proxy* rp = f->add_reader(0, 1, true, DURABILITY_KIND_TRANSIENT_LOCAL);

    ASSERT_GT(f->sent.size(), 1u);
    std::vector<int64_t> got;
    for (const wf_sent& m : f->sent) {
        EXPECT_LE(m.bytes.size(), (size_t)WF_TX_SIZE);
        EXPECT_EQ(7411, m.loc.port);
        auto subs = wf_parse(m.bytes);
        ASSERT_FALSE(subs.empty());
        // Each packed sample is an INFO_TS followed by its DATA, so the number of submessages is
        // even. A heartbeat among them would break the pairs.
        ASSERT_EQ(0u, subs.size() % 2);
        for (size_t i = 0; i < subs.size(); i += 2) {
            EXPECT_EQ(INFO_TS, subs[i].id);
            ASSERT_EQ(DATA, subs[i + 1].id);
            EXPECT_TRUE(
                eid_eq(writer_fixture::reader_eid(1), wf_data_reader(m.bytes, subs[i + 1])));
            got.push_back(wf_data_sn(m.bytes, subs[i + 1]));
        }
    }
    std::vector<int64_t> want;
    for (int64_t i = 1; i <= 20; ++i)
        want.push_back(i);
    EXPECT_EQ(want, got);
    EXPECT_EQ(1, rtps_sn_to_int64(&rp->changes_lowmark));
    // 20 bits from low mark 1 on: the history just sent counts as outstanding for the new reader,
    // as if it had been submitted after the match.
    EXPECT_EQ(0xFFFFFu, reader_proxy_get_sent_map(rp)[0]);
    EXPECT_TRUE(f->remotes[0].pp.has_endpoints);
}

TEST_F(WriterTest, LateJoinerVolatileGetsGapToNextNumber)
{
    start({.reliable = true, .transient_local = true, .hb_every = 100});
    for (uint32_t i = 1; i <= 7; ++i)
        f->submit(i); /* depth 5: 3..7 */
    ASSERT_EQ((std::vector<int64_t>{3, 4, 5, 6, 7}), f->history_sns());
    f->sent.clear();
    reader_proxy* rp = f->add_reader(0, 1, true, DURABILITY_KIND_VOLATILE);
    ASSERT_EQ(1u, f->sent.size());
    auto gaps = wf_find(f->sent, GAP);
    ASSERT_EQ(1u, gaps.size());
    wf_gap g = wf_read_gap(gaps[0].first->bytes, gaps[0].second);
    // A GAP covers start up to base - 1, here 3 to 7, the samples still stored. The empty bitmap
    // adds none, and the reader's low mark moves to 8, the next number to be written.
    EXPECT_EQ(3, g.start);
    EXPECT_EQ(8, g.base);
    EXPECT_EQ(0u, g.num_bits);
    EXPECT_EQ(8, rtps_sn_to_int64(&rp->changes_lowmark));

    /* A best-effort late joiner gets nothing. */
    f->sent.clear();
    f->add_reader(1, 2, false, DURABILITY_KIND_TRANSIENT_LOCAL);
    EXPECT_TRUE(f->sent.empty());
    EXPECT_TRUE(f->remotes[1].pp.has_endpoints);
}

TEST_F(WriterTest, RemoveProxiesCountsAndReevaluates)
{
    // The callback cannot capture, so it records into a static vector, which is emptied first
    // because it survives the test.
    static std::vector<std::pair<uint16_t, int16_t>> seen;
    seen.clear();
    start({.reliable = true, .hb_every = 100});
    f->wattr.listener.on_matched = [](writer*, writer_matched_status* s) {
        seen.push_back({s->current_count, s->current_count_change});
    };
    f->add_reader(0, 1, true);
    f->add_reader(0, 2, true);
    f->add_reader(1, 3, false);
    for (uint32_t i = 1; i <= 3; ++i)
        f->submit(i);
    EXPECT_EQ(3u, f->history_sns().size());

    // A reader is found by participant and entity id together: reader 1 belongs to remote 0, so
    // asking for it under remote 1 removes nothing.
    EXPECT_FALSE(writer_remove_proxy(&f->w, &f->remotes[1].pp, writer_fixture::reader_eid(1)));
    writer_remove_proxies_with_ptcp(&f->w, &f->remotes[0].pp);
    EXPECT_EQ(1, f->w.matched_count);
    // Each removed proxy is reported on its own with the count after it: three readers become 2,
    // then 1.
    EXPECT_EQ((std::vector<std::pair<uint16_t, int16_t>>{{2, -1}, {1, -1}}), seen);
    EXPECT_EQ(nullptr, writer_get_proxy(&f->w, &f->remotes[0].pp, writer_fixture::reader_eid(1)));
    EXPECT_NE(nullptr, writer_get_proxy(&f->w, &f->remotes[1].pp, writer_fixture::reader_eid(3)));
    /* No reliable reader left: a volatile writer has nothing to keep. */
    EXPECT_TRUE(f->history_sns().empty());
}

TEST_F(WriterTest, SubmitFailures)
{
    start();
    logcap::clear();
    // A failed submission is reported through the returned number, whose high part is then -1.
    EXPECT_EQ(-1, writer_submit_sample(&f->w, nullptr, 0).high);
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{"Invalid parameters\n",
                                        "topic(wf_topic) writer submit change failed\n"}));
    /* Too large for the slot. */
    logcap::clear();
    // One byte more than a slot can hold, so serialising fails after a change has been taken from
    // the history.
    rtps_sn sn = f->submit(1, WF_PAYLOAD + 1);
    EXPECT_TRUE(rtps_sn_is_invalid(&sn));
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{"Failed to serialize writer [Wf::Sample] data",
                                        "topic(wf_topic) writer add cache failed\n",
                                        "topic(wf_topic) writer submit change failed\n"}));
    // The slot is given back and no sequence number is used up. A number spent on a sample that
    // never existed would look like a loss to the readers.
    EXPECT_EQ(0, hc_get_cur_count(&f->w.history));
    EXPECT_EQ(0, rtps_sn_to_int64(&f->w.last_used_sn));
}

namespace
{

/* What a failed initialisation must leave as it found it. */
struct wf_resources {
    uint16_t timers_total, timers_active, timers_free;
    uint16_t proxies_in_use, history_in_use;
    // Lets EXPECT_EQ compare a snapshot from before a failed start with one from after it; the
    // stream operator below makes a mismatch readable.
    bool operator==(const wf_resources& o) const
    {
        return timers_total == o.timers_total && timers_active == o.timers_active &&
               timers_free == o.timers_free && proxies_in_use == o.proxies_in_use &&
               history_in_use == o.history_in_use;
    }
};

std::ostream& operator<<(std::ostream& os, const wf_resources& r)
{
    return os << "timers " << r.timers_total << "/" << r.timers_active << "/" << r.timers_free
              << ", proxies " << r.proxies_in_use << ", history " << r.history_in_use;
}

// The timers come from the participant's pool, shared with other owners, while proxies and changes
// come from the writer's own pools. All have to be looked at to notice something not given back.
wf_resources resources_of(writer_fixture& f)
{
    wf_resources r{};
    lumo_timer_get_count(&f.ptcp, &r.timers_total, &r.timers_active);
    r.timers_free = mem_pool_free_blk_cnt(&f.ptcp.timers);
    r.proxies_in_use = mem_pool_avail_blk_cnt(&f.w.proxies);
    r.history_in_use = mem_pool_avail_blk_cnt(&f.w.history.cache_change);
    return r;
}

struct logged_line {
    uint32_t code;
    std::string text;
    bool operator==(const logged_line& o) const
    {
        return code == o.code && text == o.text;
    }
};

// Codes are printed in hex, and the stream is set back to decimal so that later numbers are not
// affected.
std::ostream& operator<<(std::ostream& os, const logged_line& l)
{
    return os << std::hex << "0x" << l.code << std::dec << " \"" << l.text << "\"";
}

} // namespace

TEST(WriterInit, EachFailurePointLogsItsLinesAndGivesEverythingBack)
{
    constexpr duration_t MS100 = {0, 100000000};
    /* Beyond what the wheel can schedule: the lifespan timer cannot start. */
    constexpr duration_t TOO_LONG = {10000000, 0};
    // Common part of the expected codes. In each row the bits added to it equal the size of the
    // returned error: E | 2 goes with -2.
    const uint32_t E = 0x4000000;
    // The start takes its timers in the order deadline, lifespan, heartbeat. Leaving 0, 1 or 2
    // slots free therefore makes exactly the first, second or third of them fail, and the ones
    // created earlier have to be undone.
    struct row {
        const char* name;
        wf_opts o;
        bool no_proxy_pool, no_history_pool;
        int free_timers; /* left in the wheel's pool; -1: all of them */
        int32_t result;
        std::vector<logged_line> lines;
    } rows[] = {
        {"proxy pool", {}, true, false, -1, -1, {{E | 1, "Fail to init mem pool of prproxy.\n"}}},
        {"history",
         {},
         false,
         true,
         -1,
         -1,
         {{E | 1, "Fail to init writer cache change pool of [wf_topic]."},
          {E | 1, "Writer history init failed(-1)\n"}}},
        {"deadline timer",
         {.deadline = MS100},
         false,
         false,
         0,
         -2,
         {{E | 2, "Writer deadline_timer init failed!\n"},
          {E | 2, "Writer deadline init failed(-2)\n"}}},
        {"lifespan timer",
         {.deadline = MS100, .lifespan = MS100},
         false,
         false,
         1,
         -2,
         {{E | 2, "Writer lifespan_timer init failed!\n"},
          {E | 2, "Writer lifespan init failed!(-2)\n"}}},
        {"lifespan start",
         {.deadline = MS100, .lifespan = TOO_LONG},
         false,
         false,
         -1,
         -1,
         {{E | 1, logcap::format("The timer interval has reached the limit. max(%u)ticks, the "
                                 "parameters sec(%d) ns(%u)",
                                 LUMO_TIMER_MAX_TICK, (int)TOO_LONG.seconds, 0u)},
          {E | 1, "Writer lifespan init failed!(-1)\n"}}},
        {"heartbeat timer",
         {.reliable = true, .deadline = MS100, .lifespan = MS100},
         false,
         false,
         2,
         -2,
         {{E | 2, "sfwriter hbthread create error"}, {E | 2, "sfwriter init failed\n"}}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<writer_fixture>();
        // Sets everything up short of writer_init, so that the test can break one thing first and
        // then make the call itself.
        ASSERT_EQ(0, f->prepare(c.o));
        /* Other owners' timers take all but `free_timers` slots. */
        std::vector<timer_desc_t> others;
        // With -1 the first condition ends the loop at once and the pool stays untouched.
        while (c.free_timers >= 0 && mem_pool_free_blk_cnt(&f->ptcp.timers) > c.free_timers)
            others.push_back(lumo_timer_create(
                &f->ptcp, [](void*) {}, nullptr, 0));
        // A pool without memory cannot be initialised. The addresses are saved so that the same
        // writer can be started again further down.
        void* proxy_mem = f->w.proxies.mem_addr;
        void* history_mem = f->w.history.cache_change.mem_addr;
        if (c.no_proxy_pool) f->w.proxies.mem_addr = nullptr;
        if (c.no_history_pool) f->w.history.cache_change.mem_addr = nullptr;

        // Taken after the other owners' timers were created, so they count the same on both sides
        // of the comparison.
        const wf_resources before = resources_of(*f);
        logcap::clear();
        EXPECT_EQ(c.result, writer_init(&f->w));
        std::vector<logged_line> got;
        for (const logcap::entry& e : logcap::entries()) {
            EXPECT_EQ(LUMO_LOG_LEVEL_ERROR, e.level) << e.message;
            got.push_back({e.code, e.text});
        }
        // Compares the lines in order, the cause first and then the caller's line, and allows no
        // extra ones.
        EXPECT_EQ(c.lines, got);
        EXPECT_EQ(before, resources_of(*f));
        // The descriptors must be invalid again as well. A stale one could name a slot that
        // another owner has got in the meantime.
        EXPECT_EQ(TIMER_DESC_INVALID, f->w.deadline_td);
        EXPECT_EQ(TIMER_DESC_INVALID, f->w.lifespan_td);
        EXPECT_EQ(TIMER_DESC_INVALID, f->w.writer_status.heartbeat_td);

        /* Nothing was left behind: with the cause gone the same writer starts. */
        for (timer_desc_t& td : others)
            lumo_timer_delete(&f->ptcp, td);
        f->w.proxies.mem_addr = proxy_mem;
        f->w.history.cache_change.mem_addr = history_mem;
        // For this row the cause is in the attributes, not in a pool, so restoring memory and
        // timers is not enough.
        if (c.o.lifespan.seconds == TOO_LONG.seconds) f->wattr.ep_attr.lifespan.duration = MS100;
        logcap::clear();
        EXPECT_EQ(0, writer_init(&f->w));
        EXPECT_TRUE(logcap::empty()) << logcap::dump();
    }
}

/* ---- writer forms of the message factory ---- */

TEST(WriterFactoryTest, DataOfAChangeIsTheGoldenBytes)
{
    // Laid out like a pool block: header, change, and the payload directly behind the change,
    // which is where the factory takes its bytes from.
    struct {
        struct mp_blk_hdr hdr;
        writer_cache_change wcc;
        uint8_t payload[12];
    } blk = {};
    blk.wcc.cc.sn = RTPS_SEQUENCE_NUMBER(7);
    blk.wcc.real_size = 12;
    for (int i = 0; i < 12; ++i)
        blk.payload[i] = (uint8_t)(0xA0 + i);
    uint8_t buf[64];
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, buf, sizeof(buf));
    const rtps_entity_id wid = {{0x00, 0x00, 0x01}, 0x03};
    ASSERT_TRUE(rtps_msg_add_submsg_data(&cdr, &blk.wcc, false, &wid, nullptr));
    // The length 0x20 is 32: 20 bytes of DATA after the four-byte submessage header plus 12 of
    // payload. Flags 0x05 mean little-endian with data present. No reader was given, so its id is
    // zero.
    const uint8_t want[] = {0x15, 0x05, 0x20, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    ASSERT_EQ(sizeof(want) + 12, mcdr_buffer_offset(&cdr));
    EXPECT_EQ(0, memcmp(want, buf, sizeof(want)));
    EXPECT_EQ(0, memcmp(blk.payload, buf + sizeof(want), 12));

    // Back to the start of the buffer, so that the offset below measures the INFO_E2E alone.
    mcdr_reset_buffer(&cdr);
    ASSERT_TRUE(rtps_msg_init_submsg_e2e(&cdr, &blk.wcc));
    // Body length 8: the payload length 12 and a CRC field, still zero at this point.
    const uint8_t e2e[] = {0xf0, 0x01, 0x08, 0x00, 12, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(sizeof(e2e), mcdr_buffer_offset(&cdr));
    EXPECT_EQ(0, memcmp(e2e, buf, sizeof(e2e)));
    EXPECT_FALSE(rtps_msg_add_submsg_data(&cdr, nullptr, false, &wid, nullptr));
}

TEST(WriterFactoryTest, SendDataWrapSendsOneMessagePerStep)
{
    auto f = std::make_unique<writer_fixture>();
    ASSERT_EQ(0, f->setup());
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(&f->ptcp);
    mcdr_reset_buffer(cdr);
    // The wrap function adds its submessages behind an RTPS header, so the header has to be in the
    // buffer already.
    ASSERT_TRUE(rtps_msg_add_header(cdr, &f->ptcp.guid_prefix));
    int passes = 0;
    rtps_sn sn = RTPS_SEQUENCE_NUMBER(4);
    const rtps_entity_id wid = {{0, 0, 1}, 0x03};
    auto fn = [](lumo_cdr_t* c, void* arg) {
        int* n = static_cast<int*>(arg);
        uint32_t v = (uint32_t)++ * n;
        mcdr_buffer_append_data(c, &v, 4);
        // Returning true ends the run: the third call does so, and three messages go out.
        return *n == 3;
    };
    const locator_t* loc = &f->remotes[0].pair[0].dfl_uc_loc;
    ASSERT_TRUE(
        ptcp_send_submsg_data_wrap(&f->ptcp, loc, false, cdr, 0, &sn, &wid, nullptr, fn, &passes));
    // The number is passed in as the last one used and raised before each message. Starting from
    // 4, the messages carry 5, 6 and 7, and 7 is handed back.
    EXPECT_EQ(7, rtps_sn_to_int64(&sn));
    ASSERT_EQ(3u, f->sent.size());
    for (int i = 0; i < 3; ++i) {
        auto subs = wf_parse(f->sent[i].bytes);
        ASSERT_EQ(1u, subs.size());
        // 20 bytes of DATA fields after the submessage header plus the 4 bytes appended in one
        // step.
        EXPECT_EQ(24u, subs[0].len);
        EXPECT_EQ(5 + i, wf_data_sn(f->sent[i].bytes, subs[0]));
        EXPECT_EQ(7411, f->sent[i].loc.port);
    }
    EXPECT_FALSE(
        ptcp_send_submsg_data_wrap(nullptr, loc, false, cdr, 0, &sn, &wid, nullptr, fn, &passes));
}

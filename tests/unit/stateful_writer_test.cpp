// test-labels: cross
/* Reliable writer: reader-proxy bookkeeping, HEARTBEAT cycles and their
 * retry rate, ACKNACK repair with resends and GAPs, trimming of
 * acknowledged changes and per-sample status. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "lumo/core/messages/rx_fault.h"
#include "writer_fixture.h"

namespace
{

// The int64_t form keeps expected values readable in assertions, since rtps_sn is a struct with a
// separate high part; sn_of() goes the other way.
int64_t sn64(rtps_sn sn)
{
    return rtps_sn_to_int64(&sn);
}

rtps_sn sn_of(int64_t v)
{
    return rtps_sn_from_int64(v);
}

/* Final unless told otherwise: the heartbeat that answers a non-final one
 * has its own tests. */
submessage_acknack acknack(uint8_t reader, int64_t base, uint32_t num_bits,
                           std::vector<uint32_t> set_bits, int32_t count,
                           uint8_t flags = 0x01 | FLAG_FINAL)
{
    // Value-initialisation zeroes the bitmap, so numbers that are not listed in set_bits read as
    // received rather than missing.
    submessage_acknack a{};
    a.header.submessage_id = ACKNACK;
    a.header.flags = flags;
    a.reader_id = writer_fixture::reader_eid(reader);
    a.writer_id = {{0, 0, 1}, USER_DEFINED_WRITER_WITHOUT_KEY};
    a.reader_sn_state.base = sn_of(base);
    a.reader_sn_state.num_bits = num_bits;
    // Bit 0 is the most significant bit of the first word and stands for base itself. With base 4,
    // set_bits {0, 2} gives 0xA0000000 and asks for 4 and 6, while a clear bit inside num_bits
    // acknowledges its number, here 5.
    for (uint32_t b : set_bits)
        a.reader_sn_state.bitmap[b / 32] |= 0x80000000u >> (b % 32);
    a.msg_count = count;
    return a;
}

// Lists one entry per DATA submessage in sending order, not per sample: a sample sent to two
// readers shows up twice, as in {1, 1}.
std::vector<int64_t> data_sns(const std::vector<wf_sent>& sent)
{
    std::vector<int64_t> out;
    for (auto& d : wf_find(sent, DATA))
        out.push_back(wf_data_sn(d.first->bytes, d.second));
    return out;
}

std::vector<wf_gap> gaps(const std::vector<wf_sent>& sent)
{
    std::vector<wf_gap> out;
    for (auto& g : wf_find(sent, GAP))
        out.push_back(wf_read_gap(g.first->bytes, g.second));
    return out;
}

std::vector<wf_hb> heartbeats(const std::vector<wf_sent>& sent)
{
    std::vector<wf_hb> out;
    for (auto& h : wf_find(sent, HEARTBEAT))
        out.push_back(wf_read_hb(h.first->bytes, h.second));
    return out;
}

// Each test drives one writer through the fixture f: start() configures it, add_reader() attaches
// proxies, submit_n() writes samples, and on_acknack() plays the reader's side. The datagrams the
// writer sends collect in f->sent, so tests clear that list before the step they want to judge.
// Tests that run a table mostly build a fresh fixture per case; pointers taken from the old one,
// such as a reader_proxy, must not be used after that.
class SfWriterTest : public ::testing::Test
{
  protected:
    std::unique_ptr<writer_fixture> f = std::make_unique<writer_fixture>();
    void SetUp() override
    {
        // The log capture lives outside the fixture, so lines from an earlier test would otherwise
        // count in this one.
        logcap::clear();
    }
    void start(const wf_opts& o)
    {
        // A failed ASSERT in a helper returns from the helper only; the calling test carries on
        // with a writer that was not set up.
        ASSERT_EQ(0, f->setup(o));
    }
    // The payload values run from 0 but sequence numbers start at 1 on a fresh writer, so
    // submit_n(10) yields samples 1 to 10.
    void submit_n(int n)
    {
        for (int i = 0; i < n; ++i)
            f->submit((uint32_t)i);
    }
    // The sender is identified by the reader id in the message together with the participant given
    // here. Reader 1 normally sits on remote 0 and reader 2 on remote 1; a pair that does not
    // match a proxy is dropped.
    void on_acknack(const submessage_acknack& a, int remote = 0)
    {
        writer_on_new_acknack(&f->w, &a, &f->remotes[remote].pp);
    }
};

} // namespace

/* ---- reader proxy ---- */

TEST_F(SfWriterTest, ReaderProxyMapOperations)
{
    // ACKED_SET settles what lies below the number, DEL settles up to and including it, and ACK
    // clears that one bit and leaves the low mark alone. For example, low 3 with 0xD holds 3, 5
    // and 6; DEL 4 drops 3 as well and moves on to 5 with 0x3.
    enum Op { ADD, ACKED_SET, DEL, ACK };
    struct Case {
        const char* name;
        int64_t low;
        uint32_t map;
        Op op;
        int64_t sn;
        int64_t want_low;
        uint32_t want_map;
    } cases[] = {
        {"add to new proxy", 1, 0x3, ADD, 3, 1, 0x7},
        {"add below low mark", 4, 0x0, ADD, 2, 4, 0x0},
        {"add last bit", 1, 0x0, ADD, 32, 1, 0x80000000u},
        {"acked set moves up", 1, 0x7, ACKED_SET, 3, 3, 0x1},
        {"acked set never moves back", 3, 0x1, ACKED_SET, 2, 3, 0x1},
        {"acked set beyond map", 1, 0xF, ACKED_SET, 70, 70, 0x0},
        {"del to next outstanding", 3, 0x5, DEL, 3, 5, 0x1},
        {"del last outstanding", 3, 0x1, DEL, 3, 4, 0x0},
        {"del below low mark", 5, 0x3, DEL, 4, 5, 0x3},
        {"del inside map", 3, 0xD, DEL, 4, 5, 0x3},
        {"del beyond map", 1, 0xF, DEL, 70, 71, 0x0},
        {"ack clears its bit", 3, 0x7, ACK, 4, 3, 0x5},
        {"ack beyond map", 3, 0x7, ACK, 67, 3, 0x7},
    };
    start({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader_proxy* rp = reader_proxy_alloc(&f->w);
        ASSERT_NE(nullptr, rp);
        ASSERT_EQ(0,
                  reader_proxy_init(rp, &f->remotes[0].pp, writer_fixture::reader_eid(1), true, 0));
        EXPECT_EQ(1, sn64(rp->changes_lowmark));
        rp->changes_lowmark = sn_of(c.low);
        // The map spans two words and only the first is written below, so the second has to be
        // zero for the check at the end of the loop to mean that no operation spilled into it.
        reader_proxy_clear_sent_map(rp);
        reader_proxy_get_sent_map(rp)[0] = c.map;
        rtps_sn sn = sn_of(c.sn);
        switch (c.op) {
        case ADD:
            EXPECT_EQ(0, reader_proxy_add_change(rp, &sn));
            break;
        case ACKED_SET:
            reader_proxy_acked_changes_set(rp, &sn);
            break;
        case DEL:
            reader_proxy_del_change(rp, &sn);
            break;
        case ACK:
            reader_proxy_ack_change(rp, &sn);
            break;
        }
        EXPECT_EQ(c.want_low, sn64(rp->changes_lowmark));
        EXPECT_EQ(c.want_map, reader_proxy_get_sent_map(rp)[0]);
        EXPECT_EQ(0u, reader_proxy_get_sent_map(rp)[1]);
        reader_proxy_free(rp);
    }
}

TEST_F(SfWriterTest, ReaderProxyRefusals)
{
    start({});
    reader_proxy* rp = reader_proxy_alloc(&f->w);
    reader_proxy_clear_sent_map(rp);
    reader_proxy_init(rp, &f->remotes[0].pp, writer_fixture::reader_eid(1), true, 0);
    // With the low mark at 1, 64 bits cover the numbers 1 to 64, which makes 65 the first one that
    // cannot be recorded.
    EXPECT_EQ(64u, reader_proxy_get_sent_map_bits(rp));
    rtps_sn sn = sn_of(65);
    logcap::clear();
    EXPECT_EQ(-ERR_FAULT, reader_proxy_add_change(rp, &sn));
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"Reader proxy add change err"});
    EXPECT_EQ(0u, reader_proxy_get_sent_map(rp)[0]);
    EXPECT_EQ(0u, reader_proxy_get_sent_map(rp)[1]);
    /* Beyond the map counts as outstanding. */
    EXPECT_TRUE(reader_proxy_is_unacked(rp, &sn));

    // Initialised again with the flag off, the same proxy refuses tracking: neither a new change
    // nor a low mark is accepted, and the map stays empty.
    reader_proxy_init(rp, &f->remotes[0].pp, writer_fixture::reader_eid(1), false, 0);
    sn = sn_of(2);
    EXPECT_EQ(-ERR_INVALID, reader_proxy_add_change(rp, &sn));
    EXPECT_EQ(-ERR_INVALID, reader_proxy_update_lowmark(rp, &sn));
    EXPECT_EQ(0u, reader_proxy_get_sent_map(rp)[0]);
    EXPECT_EQ(-ERR_INVALID, reader_proxy_init(nullptr, nullptr, ENTITYID_UNKNOWN, true, 0));
    EXPECT_EQ(&f->w, reader_proxy_get_writer(rp));
    // The GUID is put together from the remote participant's prefix, which begins with 0xA0 for
    // remote 0, and the reader's own entity id.
    rtps_guid g = reader_proxy_get_guid(rp);
    EXPECT_EQ(0xA0, g.prefix.id[0]);
    EXPECT_EQ(USER_DEFINED_READER_WITHOUT_KEY, g.eid.entity_kind);
}

/* ---- ACKNACK ---- */

TEST_F(SfWriterTest, AcknackResendsMissingAndAcksTheRest)
{
    start({.reliable = true, .transient_local = true, .depth = 10, .hb_every = 100});
    reader_proxy* rp = f->add_reader(0, 1, true);
    submit_n(10);
    f->sent.clear();
    // Base 4 acknowledges 1 to 3, bits 0 and 2 ask for 4 and 6, and the clear bit 1 acknowledges
    // 5. The numbers 7 to 10 lie past the set, so nothing is said about them and they stay
    // outstanding.
    on_acknack(acknack(1, 4, 3, {0, 2}, 1));
    EXPECT_EQ((std::vector<int64_t>{4, 6}), data_sns(f->sent));
    EXPECT_TRUE(gaps(f->sent).empty());
    EXPECT_EQ(TRANS_CODE_PART_FAIL_HAS_BEEN_RESENT, f->change(4)->send_status);
    EXPECT_EQ(TRANS_CODE_PART_FAIL_HAS_BEEN_RESENT, f->change(6)->send_status);
    EXPECT_EQ(TRANS_CODE_ALL_SUCCESS_ALL_OUT, f->change(5)->send_status);
    EXPECT_EQ(4, sn64(rp->changes_lowmark));
    // Bit 0 stands for 4, so 0x7D has 4 and 6 to 10 set and only bit 1, number 5, cleared. A
    // resend does not clear a bit; that takes an acknowledgement.
    EXPECT_EQ(0x7Du, reader_proxy_get_sent_map(rp)[0]); /* 5 acknowledged */
    for (const wf_sent& m : f->sent)
        EXPECT_EQ(7411, m.loc.port);

    /* The same count again, or an older one, changes nothing. */
    f->sent.clear();
    on_acknack(acknack(1, 4, 3, {0, 2}, 1));
    // Base 9 would lift the low mark to 9 if this were accepted, so the unchanged mark below
    // proves that the count is checked before the content is used.
    on_acknack(acknack(1, 9, 1, {0}, 0));
    EXPECT_TRUE(f->sent.empty());
    EXPECT_EQ(4, sn64(rp->changes_lowmark));
}

/* A HEARTBEAT answers an ACKNACK only when its Final flag is clear: right
 * after repairs, otherwise once per heartbeat period for one reader. */
TEST_F(SfWriterTest, HeartbeatAnswersFollowTheAcknacksFinalFlag)
{
    const uint8_t fin = 0x01 | FLAG_FINAL, open = 0x01;
    // One ACKNACK from reader 1 and what it must trigger. With five samples written, base 6
    // acknowledges all of them, and base 3 with bit 0 asks for number 3.
    struct Step {
        int64_t base;
        std::vector<uint32_t> bits;
        uint8_t flags;
        std::vector<int64_t> resent;
        size_t heartbeats;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"final, nothing asked: no heartbeat", {{6, {}, fin, {}, 0}}},
        {"non-final, nothing asked: one heartbeat", {{6, {}, open, {}, 1}}},
        {"two non-final within a period: one heartbeat",
         {{6, {}, open, {}, 1}, {6, {}, open, {}, 0}}},
        {"final first does not use up the answer", {{6, {}, fin, {}, 0}, {6, {}, open, {}, 1}}},
        {"each repair is followed by a heartbeat",
         {{3, {0}, open, {3}, 1}, {3, {0}, open, {3}, 1}}},
        {"final with repairs: resent, no heartbeat", {{3, {0}, fin, {3}, 0}}},
        {"a repair does not wait for the period",
         {{3, {}, open, {}, 1}, {3, {0}, open, {3}, 1}, {6, {}, open, {}, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The time of the last heartbeat answer must not carry over, or the first step of the next
        // case could fall into a period that is already used up.
        f = std::make_unique<writer_fixture>();
        start({.reliable = true, .transient_local = true, .depth = 10, .hb_every = 100});
        f->add_reader(0, 1, true);
        // The second reader asks for nothing; it is there so that an answer sent to every reader
        // would show up as traffic to a port other than 7411.
        f->add_reader(1, 2, true);
        submit_n(5);
        int32_t count = 1;
        for (const Step& st : c.steps) {
            f->sent.clear();
            // The count rises with each step, so a step without an answer is due to the Final flag
            // or the period and not to the ACKNACK being dropped as a repeat.
            on_acknack(acknack(1, st.base, st.bits.empty() ? 0 : 1, st.bits, count++, st.flags));
            EXPECT_EQ(st.resent, data_sns(f->sent));
            const std::vector<wf_hb> hbs = heartbeats(f->sent);
            ASSERT_EQ(st.heartbeats, hbs.size());
            for (const wf_hb& h : hbs) {
                const rtps_entity_id r1 = writer_fixture::reader_eid(1);
                EXPECT_EQ(0, memcmp(&h.reader, &r1, 4));
                // The range stays 1 to 5 even after base 6 acknowledged everything, because a
                // transient-local writer keeps acknowledged samples.
                EXPECT_EQ(1, h.first);
                EXPECT_EQ(5, h.last);
            }
            /* Only the asking reader hears it, after the repairs. */
            for (const wf_sent& m : f->sent)
                EXPECT_EQ(7411, m.loc.port);
            if (st.heartbeats != 0) {
                EXPECT_EQ(HEARTBEAT, wf_parse(f->sent.back().bytes).back().id);
            }
        }
    }
}

TEST_F(SfWriterTest, HeartbeatAnswerAgainAfterAPeriod)
{
    start({.reliable = true, .transient_local = true, .depth = 10, .hb_every = 100});
    f->attr.discovery.hb_policy.period_sec = 0;
    // A period of 20 ms lets the 30 ms sleep below span it for certain, while the first two
    // ACKNACKs, sent back to back, fall inside one period.
    f->attr.discovery.hb_policy.period_msec = 20;
    f->add_reader(0, 1, true);
    submit_n(3);
    f->sent.clear();
    on_acknack(acknack(1, 4, 0, {}, 1, 0x01));
    on_acknack(acknack(1, 4, 0, {}, 2, 0x01));
    EXPECT_EQ(1u, heartbeats(f->sent).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    on_acknack(acknack(1, 4, 0, {}, 3, 0x01));
    // f->sent is not cleared in between, so 2 is the total: one answer from the first period and
    // one from the second.
    EXPECT_EQ(2u, heartbeats(f->sent).size());
}

/* Requests for one repair repeated within the suppression time are served
 * once, per reader. */
TEST_F(SfWriterTest, NackSuppression)
{
    // Bits count from base, so base 3 with {0, 1} asks for 3 and 4. The resent list is what must
    // go out in answer to this request alone.
    struct Req {
        uint8_t reader; /* 1: remote 0, 2: remote 1 */
        int64_t base;
        std::vector<uint32_t> bits;
        std::vector<int64_t> resent;
    };
    struct Case {
        const char* what;
        uint16_t window_ms;
        int sleep_ms; /* between the two requests */
        Req a, b;
    } cases[] = {
        {"same numbers within the window: once",
         10000,
         0,
         {1, 3, {0, 1}, {3, 4}},
         {1, 3, {0, 1}, {}}},
        {"same numbers after the window: twice",
         10,
         25,
         {1, 3, {0, 1}, {3, 4}},
         {1, 3, {0, 1}, {3, 4}}},
        {"suppression off: twice", 0, 0, {1, 3, {0, 1}, {3, 4}}, {1, 3, {0, 1}, {3, 4}}},
        {"a number not resent yet goes out", 10000, 0, {1, 3, {0}, {3}}, {1, 3, {0, 1}, {4}}},
        {"another reader is not held back",
         10000,
         0,
         {1, 3, {0, 1}, {3, 4}},
         {2, 3, {0, 1}, {3, 4}}},
        /* Never held back longer than the window: a record started again
         * forgets what it held. */
        {"a lower number starts the record again",
         10000,
         0,
         {1, 3, {1}, {4}},
         {1, 3, {0, 1}, {3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f = std::make_unique<writer_fixture>();
        start({.reliable = true,
               .transient_local = true,
               .depth = 10,
               .hb_every = 100,
               .nack_suppression_ms = c.window_ms});
        f->add_reader(0, 1, true);
        f->add_reader(1, 2, true);
        submit_n(5);
        int32_t count = 1;
        for (const Req* r : {&c.a, &c.b}) {
            if (r == &c.b && c.sleep_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.sleep_ms));
            f->sent.clear();
            // Rising counts keep the second request from being dropped as a repeat, so a missing
            // resend can only come from suppression. Reader n belongs to remote n - 1.
            on_acknack(acknack(r->reader, r->base, 2, r->bits, count++), r->reader - 1);
            EXPECT_EQ(r->resent, data_sns(f->sent));
        }
        // The counter covers resends that really went out: a suppressed request adds nothing, so
        // the first case ends at 2 and the suppression-off case at 4.
        EXPECT_EQ((uint32_t)(c.a.resent.size() + c.b.resent.size()), f->w.writer_status.resent);
    }
}

// A request for a number that can no longer be delivered is answered with a GAP, or the reader
// would go on asking for it. That covers numbers that have left the history and numbers below the
// proxy's low mark, which are settled even if still stored: in the third case 6 is in the history
// but is announced as a gap because the low mark is 7.
TEST_F(SfWriterTest, AcknackGapsForReleasedChanges)
{
    struct Case {
        const char* name;
        int64_t low; /* proxy low mark before the ACKNACK */
        int64_t base;
        uint32_t num_bits;
        std::vector<uint32_t> bits;
        std::vector<int64_t> resent;
        int64_t gap_start; /* 0: no GAP */
        int64_t gap_base;
        std::vector<int64_t> gap_listed;
    } cases[] = {
        /* history 6..10 */
        {"missing number no longer stored", 1, 4, 3, {0, 2}, {6}, 4, 4, {4}},
        {"base below low mark", 5, 2, 0, {}, {}, 2, 2, {2, 3, 4}},
        {"settled numbers are not resent", 7, 5, 3, {0, 1, 2}, {7}, 5, 5, {5, 6}},
        {"two released numbers", 1, 3, 4, {0, 2, 3}, {6}, 3, 3, {3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f = std::make_unique<writer_fixture>();
        start({.reliable = true, .transient_local = true, .hb_every = 100});
        reader_proxy* rp = f->add_reader(0, 1, true);
        submit_n(10);
        // The cases depend on this exact content: 1 to 5 have been pushed out by newer samples, 6
        // to 10 can still be resent.
        ASSERT_EQ((std::vector<int64_t>{6, 7, 8, 9, 10}), f->history_sns());
        rtps_sn low = sn_of(c.low);
        reader_proxy_update_lowmark(rp, &low);
        f->sent.clear();
        // In the last case base 3 with bits 0, 2 and 3 asks for 3, 5 and 6. 6 is resent, 3 and 5
        // go into the GAP, and 4 is left out because its clear bit acknowledges it.
        on_acknack(acknack(1, c.base, c.num_bits, c.bits, 1));
        EXPECT_EQ(c.resent, data_sns(f->sent));
        std::vector<wf_gap> g = gaps(f->sent);
        if (c.gap_start == 0) {
            EXPECT_TRUE(g.empty());
            continue;
        }
        ASSERT_EQ(1u, g.size());
        EXPECT_EQ(c.gap_start, g[0].start);
        EXPECT_EQ(c.gap_base, g[0].base);
        EXPECT_EQ(c.gap_listed, g[0].listed);
        /* The GAP goes out after the resends, addressed with INFO_DST to
         * the reader's participant: other vendors need that to find it. */
        const std::vector<uint8_t>& m = f->sent.back().bytes;
        const std::vector<wf_submsg> subs = wf_parse(m);
        ASSERT_EQ(2u, subs.size());
        EXPECT_EQ(INFO_DST, subs[0].id);
        // The 12-byte GUID prefix follows the 4-byte submessage header.
        EXPECT_EQ(0, memcmp(&m[subs[0].off + 4], f->remotes[0].pp.guid.prefix.id, 12));
        EXPECT_EQ(GAP, subs[1].id);
    }
}

TEST_F(SfWriterTest, AcknackBaseBeyondLastSentIsClamped)
{
    start({.reliable = true, .hb_every = 100});
    reader_proxy* rp = f->add_reader(0, 1, true);
    submit_n(5);
    f->sent.clear();
    // Only 1 to 5 were sent, so the highest base that makes sense is 6. Base 100 is cut down to
    // that, which acknowledges all five samples, and the bits for 100 to 102 ask for nothing.
    on_acknack(acknack(1, 100, 3, {0, 1, 2}, 1));
    EXPECT_TRUE(f->sent.empty());
    EXPECT_EQ(6, sn64(rp->changes_lowmark));
    EXPECT_TRUE(f->history_sns().empty());
    /* The next sample is tracked: it counts as outstanding, not as acknowledged. */
    f->submit(6);
    // Bit 0 is number 6. Had the low mark gone to 100, sample 6 would lie below it, count as
    // acknowledged and be trimmed before the reader had it.
    EXPECT_EQ(0x1u, reader_proxy_get_sent_map(rp)[0]);
    EXPECT_EQ((std::vector<int64_t>{6}), f->history_sns());
    TransferStatus st = 0;
    ASSERT_EQ(0, writer_get_sample_status(&f->w, sn_of(6), &st));
    EXPECT_EQ(TRANS_CODE_ALL_FAIL_NONE_ACK, st);
}

TEST_F(SfWriterTest, AcknackBitsForNumbersNeverSentAreIgnored)
{
    start({.reliable = true, .transient_local = true, .hb_every = 100});
    reader_proxy* rp = f->add_reader(0, 1, true);
    submit_n(5);
    f->sent.clear();
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 10; ++i)
        all.push_back(i);
    // Base 5 with ten bits asks for 5 to 14, of which only 5 exists so far.
    on_acknack(acknack(1, 5, 10, all, 1));
    EXPECT_EQ((std::vector<int64_t>{5}), data_sns(f->sent));
    /* A GAP over 6..14 would make the reader discard those samples later. */
    EXPECT_TRUE(gaps(f->sent).empty());
    f->submit(6);
    EXPECT_EQ(5, sn64(rp->changes_lowmark));
    // Bits 0 and 1 are numbers 5 and 6: the sample written after the request is tracked as
    // outstanding like any other.
    EXPECT_EQ(0x3u, reader_proxy_get_sent_map(rp)[0]);
}

TEST_F(SfWriterTest, AcknackFromUnknownOrMalformedIsDropped)
{
    start({.reliable = true, .transient_local = true, .hb_every = 100});
    reader_proxy* rp = f->add_reader(0, 1, true);
    submit_n(3);
    f->sent.clear();
    logcap::clear();
    on_acknack(acknack(9, 4, 0, {}, 1));
    EXPECT_EQ(1u, logcap::count(LUMO_LOG_LEVEL_INFO,
                                "Drop acknack from 00 00 09: 04with in ptcp: remote0"));
    /* Any number of them (forged, one per packet) is told once, and counted. */
    for (int i = 0; i < 50; ++i)
        on_acknack(acknack(9, 4, 0, {}, 1));
    EXPECT_EQ(1u, logcap::count(LUMO_LOG_LEVEL_INFO,
                                "Drop acknack from 00 00 09: 04with in ptcp: remote0"));
    EXPECT_EQ(51u, rx_faults_count(&f->ptcp.rx_faults, RX_FAULT_ACKNACK_UNKNOWN));
    on_acknack(acknack(1, 4, 0, {}, 1), 1); /* right id, other participant */
    // A sequence number set holds at most 256 bits in RTPS, so 300 would reach past the bitmap;
    // the negative base further down is invalid as well.
    submessage_acknack bad = acknack(1, 2, 300, {}, 1);
    on_acknack(bad);
    bad = acknack(1, 2, 0, {}, 1);
    bad.reader_sn_state.base.high = -5;
    on_acknack(bad);
    EXPECT_TRUE(f->sent.empty());
    EXPECT_EQ(1, sn64(rp->changes_lowmark));
    // A dropped ACKNACK must not store its count either, or the next genuine one with count 1
    // would look like a repeat.
    EXPECT_EQ(0, rp->acknack_count);
    EXPECT_EQ(0x7u, reader_proxy_get_sent_map(rp)[0]);

    /* A best-effort writer ignores ACKNACKs altogether. */
    auto be = std::make_unique<writer_fixture>();
    ASSERT_EQ(0, be->setup({.transient_local = true}));
    be->add_reader(0, 1, false);
    be->submit(1);
    be->sent.clear();
    submessage_acknack a = acknack(1, 1, 1, {0}, 1);
    writer_on_new_acknack(&be->w, &a, &be->remotes[0].pp);
    EXPECT_TRUE(be->sent.empty());
}

/* ---- trimming and status ---- */

TEST_F(SfWriterTest, TrimKeepsWhatSomeReliableReaderLacks)
{
    start({.reliable = true, .depth = 8, .hb_every = 100});
    // Written before any reader is attached, so only the depth of 8 decides what stays: 3 to 10.
    submit_n(10);
    ASSERT_EQ((std::vector<int64_t>{3, 4, 5, 6, 7, 8, 9, 10}), f->history_sns());
    reader_proxy* a = f->add_reader(0, 1, true);
    reader_proxy* b = f->add_reader(1, 2, true);
    f->add_reader(2, 3, false); /* best-effort readers hold nothing back */
    rtps_sn s7 = sn_of(7), s9 = sn_of(9);
    reader_proxy_update_lowmark(a, &s7);
    reader_proxy_update_lowmark(b, &s9);
    // The lowest low mark among the reliable readers sets the limit: with 7 and 9, the samples 3
    // to 6 go and 7 stays because the first reader still lacks it.
    sfwriter_check_change_ack_status(&f->w);
    EXPECT_EQ((std::vector<int64_t>{7, 8, 9, 10}), f->history_sns());

    // Removing a proxy trims by itself, without the explicit call used above. The limit rises to 9
    // once the slower reader is gone, and when no reliable reader is left nothing is held back,
    // even though the best-effort one is still there.
    writer_remove_proxy(&f->w, &f->remotes[0].pp, writer_fixture::reader_eid(1));
    EXPECT_EQ((std::vector<int64_t>{9, 10}), f->history_sns());
    writer_remove_proxy(&f->w, &f->remotes[1].pp, writer_fixture::reader_eid(2));
    EXPECT_TRUE(f->history_sns().empty());
}

TEST_F(SfWriterTest, TransientLocalWriterKeepsAcknowledgedChanges)
{
    start({.reliable = true, .transient_local = true, .hb_every = 100});
    f->add_reader(0, 1, true);
    submit_n(3);
    // Base 4 acknowledges all three samples, which would empty the history of a writer that is not
    // transient-local.
    on_acknack(acknack(1, 4, 0, {}, 1));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), f->history_sns());
}

TEST_F(SfWriterTest, SampleStatusFollowsAcknowledgements)
{
    start({.reliable = true, .transient_local = true, .hb_every = 100});
    f->add_reader(0, 1, true);
    f->add_reader(1, 2, true);
    submit_n(3);
    TransferStatus st = 0;
    ASSERT_EQ(0, writer_get_sample_status(&f->w, sn_of(2), &st));
    EXPECT_EQ(TRANS_CODE_ALL_FAIL_NONE_ACK, st);
    on_acknack(acknack(1, 4, 0, {}, 1), 0);
    ASSERT_EQ(0, writer_get_sample_status(&f->w, sn_of(2), &st));
    EXPECT_EQ(TRANS_CODE_PART_FAIL_PART_ACK, st);
    // Base 3 acknowledges 1 and 2, and bit 0 asks for 3. So one message completes sample 2 for
    // both readers and marks sample 3 as resent, although the first reader had already
    // acknowledged it.
    on_acknack(acknack(2, 3, 1, {0}, 1), 1);
    ASSERT_EQ(0, writer_get_sample_status(&f->w, sn_of(2), &st));
    EXPECT_EQ(TRANS_CODE_ALL_SUCCESS, st);
    ASSERT_EQ(0, writer_get_sample_status(&f->w, sn_of(3), &st));
    EXPECT_EQ(TRANS_CODE_PART_FAIL_HAS_BEEN_RESENT, st);
    // Number 9 was never written; a number that is not in the history gets this status and still
    // returns 0. Only the best-effort writer below makes the call itself fail.
    ASSERT_EQ(0, writer_get_sample_status(&f->w, sn_of(9), &st));
    EXPECT_EQ(TRANS_CODE_NO_STATUS_CC_DELETED, st);

    auto be = std::make_unique<writer_fixture>();
    ASSERT_EQ(0, be->setup({}));
    EXPECT_EQ(-1, writer_get_sample_status(&be->w, sn_of(1), &st));
}

/* ---- HEARTBEAT ---- */

TEST_F(SfWriterTest, HeartbeatOnEmptyHistoryAnnouncesNextNumber)
{
    start({.reliable = true, .hb_every = 100});
    f->add_reader(0, 1, true);
    f->add_reader(1, 2, false);
    submit_n(10);
    on_acknack(acknack(1, 11, 0, {}, 1));
    ASSERT_TRUE(f->history_sns().empty());
    f->sent.clear();
    sfwriter_send_heartbeat(&f->w, true);
    std::vector<wf_hb> h = heartbeats(f->sent);
    ASSERT_EQ(1u, h.size()); /* only the reliable reader */
    // An empty range is written as first = last + 1: 10 was the last number used and 11 is the
    // next one to come.
    EXPECT_EQ(11, h[0].first);
    EXPECT_EQ(10, h[0].last);
    // In RTPS, 0x01 marks little-endian and 0x04 liveliness, the latter matching the true passed
    // above. The Final bit 0x02 is clear, so the reader is expected to answer.
    EXPECT_EQ(0x05, h[0].flags);
    const rtps_entity_id r1 = writer_fixture::reader_eid(1);
    EXPECT_EQ(0, memcmp(&h[0].reader, &r1, 4));
}

TEST_F(SfWriterTest, HeartbeatTimerAndRetryRate)
{
    start({.reliable = true, .hb_every = 100, .hb_period_sec = 1});
    f->add_reader(0, 1, true);
    f->submit(1);
    f->sent.clear();
    f->w.writer_status.samples = 1;
    // A tick is 5 ms, so the period of 1 s takes 200 of them, plus the one in progress.
    f->tick(201); /* the tick in progress at the start does not count */
    std::vector<wf_hb> h = heartbeats(f->sent);
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ(1u, h[0].count);
    EXPECT_EQ(0u, f->w.writer_status.samples);
    // hb_count holds the count for the next heartbeat, so it reads 2 after the one with count 1
    // has gone out.
    EXPECT_EQ(2u, f->w.writer_status.hb_count);

    /* Failing sends: 5 ms cycles, count held. */
    f->send_result = [](const locator_t*) { return -1; };
    f->sent.clear();
    f->tick(200);
    EXPECT_EQ(1, f->w.writer_status.hb_boost);
    f->tick(3);
    // One heartbeat at the end of the normal period fails and switches to the fast rate, then each
    // of the three ticks tries again. They all carry the same count, since none has reached a
    // reader.
    EXPECT_EQ(4u, heartbeats(f->sent).size());
    EXPECT_EQ(2u, f->w.writer_status.hb_count);

    /* The first cycle that gets through restores the period. */
    f->send_result = nullptr;
    f->sent.clear();
    f->tick(1);
    h = heartbeats(f->sent);
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ(2u, h[0].count);
    EXPECT_EQ(0, f->w.writer_status.hb_boost);
    EXPECT_EQ(3u, f->w.writer_status.hb_count);
    f->sent.clear();
    // The period starts anew at the successful heartbeat, so 199 ticks stay silent and the 200th
    // sends.
    f->tick(199);
    EXPECT_TRUE(heartbeats(f->sent).empty());
    f->tick(1);
    EXPECT_EQ(1u, heartbeats(f->sent).size());
}

TEST_F(SfWriterTest, HeartbeatCountRisesWhenOneReaderFails)
{
    /* Whichever reader's send fails, the others got this count: the next
     * cycle must carry a higher one or they would ignore it. */
    for (uint16_t failing_port : {7411, 7413}) {
        SCOPED_TRACE(failing_port);
        f = std::make_unique<writer_fixture>();
        start({.reliable = true, .hb_every = 100});
        f->add_reader(0, 1, true);
        f->add_reader(1, 2, true);
        f->send_result = [failing_port](const locator_t* l) {
            return l->port == failing_port ? -1 : 0;
        };
        sfwriter_send_heartbeat(&f->w, false);
        sfwriter_send_heartbeat(&f->w, false);
        std::vector<uint32_t> to_good;
        for (auto& m : wf_find(f->sent, HEARTBEAT))
            if (m.first->loc.port != failing_port)
                to_good.push_back(wf_read_hb(m.first->bytes, m.second).count);
        // Unlike in the timer test, where every send failed and the count was held, one success is
        // enough to move it on.
        EXPECT_EQ((std::vector<uint32_t>{1, 2}), to_good);
    }
}

TEST_F(SfWriterTest, NoHeartbeatWithoutReaders)
{
    // hb_every = 1 makes a heartbeat due with every sample, and still nothing is sent or counted
    // while no reader is attached.
    start({.reliable = true, .hb_every = 1});
    f->submit(1);
    sfwriter_send_heartbeat(&f->w, false);
    EXPECT_TRUE(f->sent.empty());
    EXPECT_EQ(1u, f->w.writer_status.hb_count);
}

TEST_F(SfWriterTest, HolesInHistoryAreAnnouncedAsGap)
{
    start({.reliable = true, .transient_local = true, .depth = 10, .hb_every = 100});
    f->add_reader(0, 1, true);
    submit_n(8);
    /* Holes do not arise on their own: cut 3, 4 and 6 out by hand. */
    for (int64_t n : {3, 4, 6})
        writer_cache_free_cc(f->change(n));
    f->sent.clear();
    sfwriter_send_heartbeat(&f->w, false);
    std::vector<wf_gap> g = gaps(f->sent);
    ASSERT_EQ(1u, g.size());
    // A GAP covers start up to but not including base, plus the numbers listed from base on. So 3
    // and 4 come from the range 3 to 5, and 6 is listed; 5 is stored and is not announced as
    // missing.
    EXPECT_EQ(3, g[0].start);
    EXPECT_EQ(5, g[0].base);
    EXPECT_EQ((std::vector<int64_t>{6}), g[0].listed);
    EXPECT_EQ(1u, heartbeats(f->sent).size());
}

/* ---- flow control of keep-all writers ---- */

TEST_F(SfWriterTest, KeepAllWriterWaitsForItsReadersInsteadOfDroppingSamples)
{
    start({.reliable = true, .depth = 4, .hb_every = 100, .keep_all = true});
    f->add_reader(0, 1, true);
    submit_n(4);
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), f->history_sns());

    /* full of unacknowledged samples: blocked, and the readers are asked,
     * once per retry period rather than once per attempt */
    f->sent.clear();
    EXPECT_TRUE(writer_flow_blocked(&f->w));
    EXPECT_TRUE(writer_flow_blocked(&f->w));
    const auto hbs = heartbeats(f->sent);
    ASSERT_EQ(1u, hbs.size());
    EXPECT_EQ(1, hbs[0].first);
    EXPECT_EQ(4, hbs[0].last);
    EXPECT_EQ(1u, f->w.writer_status.hb_boost);
    // A high part of -1 marks an invalid number. The refused sample uses up no sequence number,
    // since the next accepted one below gets 5.
    EXPECT_EQ(-1, f->submit(99).high) << "a keep-all writer pushes nothing out";
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), f->history_sns());

    /* 1 and 2 acknowledged: room for two more */
    on_acknack(acknack(1, 3, 0, {}, 1));
    EXPECT_EQ((std::vector<int64_t>{3, 4}), f->history_sns());
    EXPECT_FALSE(writer_flow_blocked(&f->w));
    EXPECT_EQ(5, sn64(f->submit(5)));
    EXPECT_EQ(6, sn64(f->submit(6)));
    // Samples 3 to 6 fill the four slots again, none of them acknowledged.
    EXPECT_TRUE(writer_flow_blocked(&f->w));
}

// Blocking needs both keep-all and a reliable reader. If either is missing, the fourth sample is
// accepted at depth 3 and pushes out number 1.
TEST_F(SfWriterTest, OnlyReliableKeepAllWritersWithReadersBlock)
{
    struct Case {
        const char* name;
        bool keep_all, reliable_reader;
    } cases[] = {
        {"keep-last replaces its oldest sample", false, true},
        {"keep-all without a reliable reader has nobody to wait for", true, false},
    };
    for (const Case& c : cases) {
        f = std::make_unique<writer_fixture>();
        start({.reliable = true, .depth = 3, .hb_every = 100, .keep_all = c.keep_all});
        f->add_reader(0, 1, c.reliable_reader);
        submit_n(3);
        EXPECT_FALSE(writer_flow_blocked(&f->w)) << c.name;
        EXPECT_EQ(4, sn64(f->submit(4))) << c.name;
        EXPECT_EQ((std::vector<int64_t>{2, 3, 4}), f->history_sns()) << c.name;
    }
    // Without a writer there is nothing to wait for, so null reads as not blocked.
    EXPECT_FALSE(writer_flow_blocked(nullptr));
}

/* ---- batching ---- */

TEST_F(SfWriterTest, BatchCarriesSamplesAndHeartbeatToEveryReader)
{
    // A batch time of one second is far longer than the test needs, so the batch leaves on an
    // explicit flush or heartbeat and not on its timer.
    start({.reliable = true, .depth = 20, .hb_every = 2, .batch_us = 1000000});
    f->add_reader(0, 1, true);
    f->add_reader(1, 2, true);

    /* the first sample after a quiet spell leaves at once, alone */
    f->submit(1);
    EXPECT_EQ((std::vector<int64_t>{1, 1}), data_sns(f->sent));
    f->sent.clear();

    /* those right behind it wait in the batch: no per-sample heartbeat either */
    for (uint32_t v = 2; v <= 6; ++v)
        f->submit(v);
    EXPECT_TRUE(f->sent.empty());
    const uint32_t hb_count = f->w.writer_status.hb_count;

    EXPECT_NE(0, writer_batch_flush(&f->w));
    ASSERT_EQ(2u, f->sent.size()) << "one datagram per reader";
    for (size_t m = 0; m < 2; ++m) {
        const std::vector<uint8_t>& b = f->sent[m].bytes;
        const rtps_entity_id want = writer_fixture::reader_eid((uint8_t)(m + 1));
        std::vector<int64_t> sns;
        for (const wf_submsg& s : wf_parse(b)) {
            if (s.id == DATA) {
                sns.push_back(wf_data_sn(b, s));
                // The reader id sits at offset 8 of a DATA submessage, after the 4-byte header and
                // two 16-bit fields. Each reader therefore gets its own copy of the batch with its
                // own id in it.
                EXPECT_EQ(0, memcmp(&want, &b[s.off + 8], 4)) << "DATA addressed to its reader";
            }
        }
        EXPECT_EQ((std::vector<int64_t>{2, 3, 4, 5, 6}), sns);
        const std::vector<wf_submsg> subs = wf_parse(b);
        ASSERT_FALSE(subs.empty());
        ASSERT_EQ(HEARTBEAT, subs.back().id) << "the batch announces itself last";
        const wf_hb hb = wf_read_hb(b, subs.back());
        EXPECT_EQ(0, memcmp(&want, &hb.reader, 4));
        EXPECT_EQ(1, hb.first);
        EXPECT_EQ(6, hb.last);
        EXPECT_EQ(hb_count, hb.count);
    }
    // Both datagrams carry the same heartbeat count, and the counter moves on once per flush, not
    // once per reader.
    EXPECT_EQ(hb_count + 1, f->w.writer_status.hb_count);
    f->sent.clear();
    EXPECT_EQ(0, writer_batch_flush(&f->w)) << "nothing waits";
    EXPECT_TRUE(f->sent.empty());

    /* a heartbeat never announces what still waits in the batch */
    f->submit(7);
    f->submit(8);
    EXPECT_TRUE(f->sent.empty());
    sfwriter_send_heartbeat(&f->w, false);
    ASSERT_FALSE(f->sent.empty());
    // The heartbeat sends the waiting batch first, 7 and 8 to each of the two readers. Announcing
    // 8 before it was sent would make readers ask for samples still on their way.
    EXPECT_EQ((std::vector<int64_t>{7, 8, 7, 8}), data_sns(f->sent));
    for (const wf_hb& hb : heartbeats(f->sent))
        EXPECT_EQ(8, hb.last);
}

/* A batch leaves when the next change does not fit; that change is in the
 * history already but not sent. The batch's HEARTBEAT must end at its own
 * last DATA, or readers ask for the change at once and get it twice. A
 * history of one slot holds only that change: the range is then empty and
 * still well formed (last = first - 1). */
TEST_F(SfWriterTest, FullBatchAnnouncesNoFurtherThanItsLastChange)
{
    struct {
        const char* name;
        uint16_t depth;
    } const cases[] = {{"history of several slots", WF_DEPTH_MAX}, {"history of one slot", 1}};
    for (const auto& c : cases) {
        start({.reliable = true, .depth = c.depth, .hb_every = 100, .batch_us = 1000000});
        f->add_reader(0, 1, true);
        for (uint32_t v = 1; v <= 150; ++v)
            f->submit(v);
        (void)writer_batch_flush(&f->w);
        size_t batches = 0;
        for (const wf_sent& m : f->sent) {
            int64_t top = 0;
            for (const wf_submsg& s : wf_parse(m.bytes)) {
                // The highest DATA number seen so far in this datagram is what its HEARTBEAT must
                // end with, which works because the HEARTBEAT comes after the DATA it covers.
                if (s.id == DATA) top = std::max(top, wf_data_sn(m.bytes, s));
                if (s.id != HEARTBEAT) continue;
                const wf_hb hb = wf_read_hb(m.bytes, s);
                batches++;
                EXPECT_EQ(top, hb.last) << c.name << ": the batch announces what it carries";
                // Equality with last + 1 is the one-slot case: if the batch ends at n and the
                // history holds only n + 1, the range is first n + 1, last n.
                EXPECT_LE(hb.first, hb.last + 1) << c.name;
            }
        }
        // Without this, the checks in the loop would pass unnoticed if no datagram carried a
        // heartbeat at all.
        EXPECT_GT(batches, 2u) << c.name << ": batches filled up";
    }
}

TEST_F(SfWriterTest, FullBatchLeavesAndEverySampleArrivesOnceInOrder)
{
    start({.reliable = false, .depth = 20, .batch_us = 1000000});
    f->add_reader(0, 1, false);
    for (uint32_t v = 1; v <= 200; ++v)
        f->submit(v);
    (void)writer_batch_flush(&f->w);
    std::vector<int64_t> want;
    for (int64_t v = 1; v <= 200; ++v)
        want.push_back(v);
    // With a single reader, the list must be exactly 1 to 200, so a sample lost, repeated or
    // reordered where one batch ends and the next begins would show. The flush above brings out
    // the tail that had not filled a batch.
    EXPECT_EQ(want, data_sns(f->sent));
    EXPECT_GT(f->sent.size(), 2u) << "a batch leaves when it is full";
    EXPECT_LT(f->sent.size(), 50u) << "samples share datagrams";
    for (const wf_sent& m : f->sent)
        EXPECT_LE(m.bytes.size(), sizeof(f->batch));
    EXPECT_TRUE(heartbeats(f->sent).empty()) << "a best-effort writer announces nothing";
}

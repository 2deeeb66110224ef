// test-labels: cross
/* Receive window of a writer proxy, 64 numbers wide. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/entities/writer_proxy.h"

namespace
{

// With argument 2 the window comes out 64 numbers wide. The limits in the tests rest on that: with
// the low mark at 0, number 64 still fits and 65 does not.
typedef WRITER_PROXY_BLOCK(2) wp_blk;

// One proxy in a pool of a single block, with 64-bit integers in place of rtps_sn. Numbers up to
// low() are settled, max() is the highest one received or announced, and the bitmap covers what
// lies above the low mark.
struct window {
    wp_blk blk[1]{};
    mem_pool pool = MEM_POOL_STATIC_INIT(blk);
    writer_proxy* wp = nullptr;

    // The proxy lives in the block the pool hands out, so the order is reset, allocate,
    // initialise. It starts with hb_count 0, which matters for how the first sample is placed.
    window()
    {
        mem_pool_reset(&pool);
        wp = static_cast<writer_proxy*>(mem_pool_alloc(&pool));
        writer_proxy_init(wp, nullptr, {{0, 0, 1}, 0x03}, 0);
    }
    int64_t low() const
    {
        return rtps_sn_to_int64(&wp->missing_lowmark);
    }
    int64_t max() const
    {
        return rtps_sn_to_int64(&wp->max_sn);
    }
    // True means the number was new and fitted into the window. Duplicates, settled numbers,
    // numbers past the window and numbers below 1 give false.
    bool recv(int64_t sn)
    {
        return writer_proxy_set_received_change(wp, rtps_sn_from_int64(sn));
    }
    bool has(int64_t sn)
    {
        return writer_proxy_is_received(wp, rtps_sn_from_int64(sn));
    }
    // Bit i of the set stands for base + i: with base 2, bits 0 and 2 yield 2 and 4. The set holds
    // at most 256 bits, so a longer gap is cut off here.
    std::vector<int64_t> missing()
    {
        rtps_sn_set s = writer_proxy_get_missing(wp);
        std::vector<int64_t> v;
        for (uint32_t i = 0; i < s.num_bits; ++i)
            if (rtps_sn_set_is_valid(&s, i)) v.push_back(rtps_sn_to_int64(&s.base) + i);
        return v;
    }
    // The count is raised before the range is applied, so the proxy counts as having seen a
    // heartbeat. Returns how many numbers were newly given up as lost.
    uint16_t hb(int64_t first, int64_t last)
    {
        wp->hb_count++;
        return writer_proxy_lost_changes_update(wp, rtps_sn_from_int64(first),
                                                rtps_sn_from_int64(last));
    }
    // The end is exclusive, unlike the last number of hb(). Returns how many numbers became
    // settled by this call.
    uint64_t settle(int64_t first, int64_t end)
    {
        return writer_proxy_settle_range(wp, rtps_sn_from_int64(first), rtps_sn_from_int64(end));
    }
};

std::vector<int64_t> range(int64_t a, int64_t b)
{
    std::vector<int64_t> v;
    for (int64_t i = a; i <= b; ++i)
        v.push_back(i);
    return v;
}

} // namespace

TEST(WriterProxy, InitAndWindowSize)
{
    window w;
    EXPECT_EQ(writer_proxy_window_size(w.wp), 64u);
    EXPECT_EQ(w.wp->acknack_count, 1);
    EXPECT_EQ(w.wp->hb_count, 0);
    EXPECT_EQ(w.wp->e2e_first_rcv, 1);
    EXPECT_EQ(w.wp->liveliness_td, TIMER_DESC_INVALID);
    // Initialises the same block a second time, because the pool has no other one to give.
    writer_proxy_init(w.wp, nullptr, {{0, 0, 2}, 0x03}, -5);
    EXPECT_EQ(w.wp->owner_strength, -5); /* signed strengths survive */

    /* A block given back has no window. */
    mem_pool_free(w.wp);
    EXPECT_EQ(writer_proxy_window_size(w.wp), 0u);
}

TEST(WriterProxy, ReceiveSequences)
{
    struct row {
        const char* name;
        bool after_hb; /* a heartbeat was seen: no centring of the first sample */
        std::vector<int64_t> in;
        std::vector<bool> accepted;
        int64_t low;
        int64_t max;
        std::vector<int64_t> missing;
    };
    // A first sample without a heartbeat is centred: 100 puts the low mark at 100 - 32 = 68, so 69
    // to 99 are missing. For small numbers such as 1 or 10 the mark stays at 0 and the numbers
    // before them count as missing.
    const row rows[] = {
        {"first 100 lands mid-window", false, {100}, {true}, 68, 100, range(69, 99)},
        {"first 1", false, {1}, {true}, 1, 1, {}},
        {"run closes", false, {2, 3, 1}, {true, true, true}, 3, 3, {}},
        {"duplicate", false, {2, 2}, {true, false}, 0, 2, {1}},
        {"settled", false, {1, 1}, {true, false}, 1, 1, {}},
        {"beyond window", false, {10, 65}, {true, false}, 0, 10, range(1, 9)},
        {"last bit of window", true, {64}, {true}, 0, 64, range(1, 63)},
        {"hole kept", false, {1, 3, 5}, {true, true, true}, 1, 5, {2, 4}},
        {"in order after a filled hole",
         false,
         {1, 3, 2, 4, 5},
         {true, true, true, true, true},
         5,
         5,
         {}},
        {"in order onto a later sample",
         false,
         {1, 3, 2, 5, 4, 7, 6},
         {true, true, true, true, true, true, true},
         7,
         7,
         {}},
        {"hole behind an in-order run",
         false,
         {1, 2, 4, 3, 5, 7},
         {true, true, true, true, true, true},
         5,
         7,
         {6}},
        {"old after in order", false, {1, 2, 3, 2}, {true, true, true, false}, 3, 3, {}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        window w;
        // Setting the count directly turns centring off without announcing a range. Otherwise a
        // first sample 64 would move the low mark to 32 instead of landing on the last bit.
        if (c.after_hb) w.wp->hb_count = 1;
        for (size_t i = 0; i < c.in.size(); ++i)
            EXPECT_EQ(w.recv(c.in[i]), c.accepted[i]) << i;
        EXPECT_EQ(w.low(), c.low);
        EXPECT_EQ(w.max(), c.max);
        EXPECT_EQ(w.missing(), c.missing);
        EXPECT_FALSE(writer_proxy_bitmap(w.wp)[0] & 1u); /* bit 0 never rests set */
    }
}

TEST(WriterProxy, OutOfWindowIsLogged)
{
    window w;
    logcap::clear();
    ASSERT_TRUE(w.recv(10));
    EXPECT_FALSE(w.recv(65));
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"can not set in received bitmap\n"});
}

TEST(WriterProxy, NeedAckBeyondMiddle)
{
    struct row {
        int64_t sn;
        bool need;
    };
    // With the low mark at 0 the border runs between 33 and 34, just past half of the 64 numbers.
    for (const row& c : {row{40, true}, row{20, false}, row{33, false}, row{34, true}}) {
        window w;
        w.wp->hb_count = 1;
        ASSERT_TRUE(w.recv(c.sn));
        EXPECT_EQ(writer_proxy_need_send_ack(w.wp), c.need) << c.sn;
    }
    window empty;
    EXPECT_FALSE(writer_proxy_need_send_ack(empty.wp));
    /* the window emptied by in-order samples, then a sample far ahead */
    window w;
    w.wp->hb_count = 1;
    for (int64_t sn = 1; sn <= 5; ++sn)
        ASSERT_TRUE(w.recv(sn));
    EXPECT_FALSE(writer_proxy_need_send_ack(w.wp));
    ASSERT_TRUE(w.recv(45));
    EXPECT_TRUE(writer_proxy_need_send_ack(w.wp));
}

TEST(WriterProxy, MissingSetIsCappedAt256)
{
    window w;
    w.wp->hb_count = 1;
    // The heartbeat announces 1000 missing numbers, far more than the window tracks. The set still
    // starts at 1 and stops after 256 of them.
    w.hb(1, 1000);
    rtps_sn_set s = writer_proxy_get_missing(w.wp);
    EXPECT_EQ(rtps_sn_to_int64(&s.base), 1);
    EXPECT_EQ(s.num_bits, 256u);
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_TRUE(rtps_sn_set_is_valid(&s, i)) << i;
}

TEST(WriterProxy, HeartbeatWindowUpdate)
{
    struct row {
        const char* name;
        std::vector<int64_t> received;
        int64_t first, last;
        uint16_t lost;
        int64_t low, max;
        std::vector<int64_t> missing;
    };
    // Lost numbers are those below first that never arrived: with 3 and 5 received and first 11,
    // that is 10 - 2 = 8. The count stops at the window width, so a jump to 200 reports 64, or 62
    // with two received. A first one above last announces an empty range; it moves the low mark to
    // last but counts nothing as lost.
    const row rows[] = {
        {"lost below first", {3, 5}, 11, 20, 8, 10, 20, range(11, 20)},
        {"far ahead", {}, 200, 300, 64, 199, 300, range(200, 300)},
        {"far ahead, some received", {3, 5}, 200, 300, 62, 199, 300, range(200, 300)},
        {"empty range", {}, 5, 4, 0, 4, 4, {}},
        {"empty range keeps later samples", {3, 7}, 6, 5, 0, 5, 7, {6}},
        {"empty range below low mark", {1, 2}, 2, 1, 0, 2, 2, {}},
        {"run behind first joins", {4, 5}, 4, 9, 3, 5, 9, range(6, 9)},
        {"nothing to give up", {1}, 1, 3, 0, 1, 3, {2, 3}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        window w;
        w.wp->hb_count = 1;
        for (int64_t sn : c.received)
            ASSERT_TRUE(w.recv(sn));
        EXPECT_EQ(w.hb(c.first, c.last), c.lost);
        EXPECT_EQ(w.low(), c.low);
        EXPECT_EQ(w.max(), c.max);
        std::vector<int64_t> m = w.missing();
        // Cuts a longer result to the length of the row's list, so the leading entries are what is
        // compared. A shorter result still fails.
        if (m.size() > c.missing.size()) m.resize(c.missing.size());
        EXPECT_EQ(m, c.missing);
        // Received numbers must stay known as received even after the low mark has moved past
        // them.
        for (int64_t sn : c.received)
            EXPECT_TRUE(w.has(sn)) << sn;
    }
}

TEST(WriterProxy, SettleRange)
{
    /* From the low mark: however long, one step; numbers already received
     * are not counted again. */
    window w;
    w.wp->hb_count = 1;
    ASSERT_TRUE(w.recv(2));
    ASSERT_TRUE(w.recv(4));
    EXPECT_EQ(w.settle(1, 1000000000), 1000000000u - 1 - 2);
    EXPECT_EQ(w.low(), 999999999);
    EXPECT_EQ(w.settle(1, 1000000000), 0u);
    // The end was exclusive, so 1000000000 itself is still open and is accepted as the next
    // number.
    EXPECT_TRUE(w.recv(1000000000));

    /* Behind a hole: only what fits into the window. */
    window h;
    h.wp->hb_count = 1;
    EXPECT_EQ(h.settle(10, 20), 10u);
    EXPECT_EQ(h.low(), 0);
    EXPECT_EQ(h.missing(), range(1, 9));
    // 15 to 19 were settled by the call before and the window ends at 64, which leaves 20 to 64,
    // that is 45 numbers.
    EXPECT_EQ(h.settle(15, 100), 64u - 19);
    EXPECT_EQ(h.settle(100, 200), 0u);
    // Filling 1 to 9 closes the hole, and the low mark runs on through the settled numbers up to
    // 64.
    EXPECT_EQ(h.settle(1, 10), 9u);
    EXPECT_EQ(h.low(), 64);
    EXPECT_EQ(h.settle(5, 5), 0u);
}

TEST(WriterProxy, LargestSequenceNumbers)
{
    const int64_t top = INT64_MAX;
    window w;
    EXPECT_TRUE(w.recv(top));
    EXPECT_EQ(w.low(), top - 32);
    EXPECT_FALSE(w.recv(top));
    EXPECT_EQ(w.missing().size(), 31u);
    // Centring left top - 31 to top - 1 open, 31 numbers. Giving them up joins the low mark to the
    // received top, with no number above it to step to.
    EXPECT_EQ(w.hb(top, top), 31u);
    EXPECT_EQ(w.low(), top);
    EXPECT_TRUE(w.missing().empty());
    EXPECT_EQ(w.settle(1, top), 0u);
}

TEST(WriterProxy, NullAndNegativeInputs)
{
    EXPECT_FALSE(writer_proxy_set_received_change(nullptr, rtps_sn_from_int64(1)));
    EXPECT_FALSE(writer_proxy_need_send_ack(nullptr));
    EXPECT_EQ(
        writer_proxy_lost_changes_update(nullptr, rtps_sn_from_int64(1), rtps_sn_from_int64(2)), 0);
    writer_proxy_init(nullptr, nullptr, {}, 0);
    window w;
    EXPECT_FALSE(w.recv(-1));
    EXPECT_FALSE(w.recv(0));
    EXPECT_EQ(writer_proxy_lost_changes_update(w.wp, rtps_sn_unknown(), rtps_sn_from_int64(5)), 0);
    // A range starting below 1 is refused as a whole, not clipped to 1 and 2, and the low mark
    // does not move.
    EXPECT_EQ(w.settle(-5, 3), 0u);
    EXPECT_EQ(w.low(), 0);
}

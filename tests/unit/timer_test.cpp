// test-labels: cross
#include "lumo/utils/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"

namespace
{

// Tests a timer wheel that moves only when ticked, so expiry can be checked by exact tick number.
// The Wheel fixture holds a pool of 25 slots, each a block header followed by a timer, and the
// wheel on top of it. make() links a timer to its entry in ctxs, tick() counts now and drives the
// wheel, and on_fire() logs the tick in fired before running an optional action. Expected ticks
// come from tables or, for random operations, from a model. The last test goes through an owner
// structure instead.
struct timer_elem {
    struct mp_blk_hdr hdr;
    struct timer_handler obj;
};

constexpr uint32_t TICK_US = LUMO_TIMER_DEFAULT_RESOLUTION;

/* Interval of n ticks as (sec, ns). */
void ticks_to_time(uint64_t n, int32_t* sec, uint32_t* ns)
{
    // The pair carries whole microseconds: 7 ticks are 35000 us, giving 0 s and 35000000 ns.
    uint64_t us = n * TICK_US;
    *sec = (int32_t)(us / 1000000);
    *ns = (uint32_t)(us % 1000000) * 1000;
}

// GoogleTest builds a new fixture for each test, so now, fired and the pool start afresh. The
// wheel, the pool and the contexts refer to one another by address and share this object's
// lifetime.
struct Wheel : ::testing::Test {
    timer_elem store[25];
    mem_pool pool = MEM_POOL_STATIC_INIT(store);
    lumo_timer_wheel tw{};
    uint64_t now = 0; /* ticks run so far */
    // Expiry ticks by descriptor. Descriptors are reused after a delete, so a test that recreates
    // timers has to clear this or old expiries count for the new timer.
    std::map<timer_desc_t, std::vector<uint64_t>> fired;

    // What on_fire() receives as user_data. The test sets other after make(), once the second
    // timer exists, for actions aimed at a different timer.
    struct ctx {
        Wheel* w;
        timer_desc_t td;
        void (*action)(ctx*);
        timer_desc_t other;
    };
    ctx ctxs[25];

    void SetUp() override
    {
        logcap::clear();
        ASSERT_EQ(lumo_timer_wheel_init(&tw, &pool, TICK_US, "test"), 0);
        EXPECT_TRUE(logcap::has("Timer resolution: 5000us"));
    }

    static void on_fire(void* arg)
    {
        ctx* c = static_cast<ctx*>(arg);
        // Logged before the action runs, because the action may delete this timer or refill its
        // context through make().
        c->w->fired[c->td].push_back(c->w->now);
        if (c->action) c->action(c);
    }

    /* Each timer's context is indexed by its descriptor. */
    timer_desc_t make(bool repeat, void (*action)(ctx*) = nullptr)
    {
        // The context is chosen by descriptor, which is known only after creation, so user_data is
        // null at first and filled in below. The timer is not started yet and cannot fire in
        // between.
        timer_desc_t td = lumo_timer_wheel_create(&tw, on_fire, nullptr, repeat);
        // Must return before the descriptor is used as an index into ctxs.
        if (td == TIMER_DESC_INVALID) return td;
        ctxs[td] = ctx{this, td, action, TIMER_DESC_INVALID};
        lumo_timer_wheel_get(&tw, td)->user_data = &ctxs[td];
        return td;
    }

    int32_t start_ticks(timer_desc_t td, uint64_t n)
    {
        int32_t sec;
        uint32_t ns;
        ticks_to_time(n, &sec, &ns);
        return lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, sec, ns);
    }

    void tick(uint64_t n = 1)
    {
        for (uint64_t i = 0; i < n; ++i) {
            // Raised before the wheel runs, so a handler sees the number of the tick in progress;
            // the first tick is 1.
            ++now;
            lumo_timer_wheel_tick(&tw);
        }
    }

    uint16_t active()
    {
        // A start value no test expects, so a count that was never written fails the comparison.
        uint16_t a = 0xFFFF;
        lumo_timer_wheel_get_count(&tw, nullptr, &a);
        return a;
    }
    uint16_t total()
    {
        uint16_t t = 0xFFFF;
        lumo_timer_wheel_get_count(&tw, &t, nullptr);
        return t;
    }
};

TEST_F(Wheel, ExpiryTicksForIntervals)
{
    /* (sec, ns) -> effective interval in ticks of 5 ms. */
    struct {
        // Intervals are cut down to whole ticks, with one tick as the minimum: 12 ms gives 2,
        // 44.999999 ms gives 8, and 0 gives 1. A nanosecond part above one second counts in full:
        // 4 s are 800 ticks.
        int32_t sec;
        uint32_t ns;
        uint64_t ticks;
    } cases[] = {
        {0, 0, 1},         {0, 1000000, 1},       {0, 4999999, 1},   {0, 5000000, 1},
        {0, 12000000, 2},  {0, 35000000, 7},      {0, 40000000, 8},  {0, 44999999, 8},
        {0, 75000000, 15}, {0, 80000000, 16},     {0, 85000000, 17}, {0, 500000000, 100},
        {1, 0, 200},       {0, 4000000000u, 800},
    };
    for (auto& c : cases) {
        /* Every starting slot of the wheel. */
        for (uint64_t pre = 0; pre < LUMO_TIMER_WHEEL_NUM; ++pre) {
            tick(pre);
            timer_desc_t rep = make(true);
            timer_desc_t one = make(false);
            ASSERT_EQ(lumo_timer_wheel_start(&tw, rep, LUMO_TIMER_RELTIME, c.sec, c.ns), 0);
            ASSERT_EQ(lumo_timer_wheel_start(&tw, one, LUMO_TIMER_RELTIME, c.sec, c.ns), 0);
            const uint64_t t0 = now;
            // Long enough for the first expiry and at least three repeats. With 2 ticks that is 10
            // ticks, holding expiries at t0 + 3, 5, 7 and 9.
            tick(c.ticks * 4 + 2);

            /* Started afresh: the partial tick in progress does not count. */
            std::vector<uint64_t> want;
            for (uint64_t at = t0 + c.ticks + 1; at <= now; at += c.ticks)
                want.push_back(at);
            EXPECT_EQ(fired[rep], want) << c.sec << "s " << c.ns << "ns pre " << pre;
            EXPECT_EQ(fired[one], std::vector<uint64_t>{want[0]}) << c.ns << " pre " << pre;
            // The one-shot has left the queue; only the repeating timer is still active.
            EXPECT_EQ(active(), 1);

            lumo_timer_wheel_delete(&tw, rep);
            lumo_timer_wheel_delete(&tw, one);
            fired.clear();
            EXPECT_EQ(active(), 0);
            EXPECT_EQ(total(), 0);
        }
    }
}

TEST_F(Wheel, EnabledTimerCountsFromLastTick)
{
    // A timer that is not enabled fires n + 1 ticks after its start, because the partial tick is
    // not counted. One that is still enabled fires after exactly n. The steps below switch between
    // both states on the same descriptor.
    for (uint64_t n : {1, 2, 7, 8, 9, 16, 23}) {
        timer_desc_t td = make(false);
        ASSERT_EQ(start_ticks(td, n), 0);
        tick(n + 1);
        ASSERT_EQ(fired[td].size(), 1u);

        /* Expired one-shot started again: still enabled, exactly n ticks. */
        uint64_t t0 = now;
        ASSERT_EQ(start_ticks(td, n), 0);
        tick(n);
        EXPECT_EQ(fired[td].back(), t0 + n) << n;

        /* Restart of a running timer: n ticks from the restart. */
        ASSERT_EQ(lumo_timer_wheel_restart(&tw, td), 0);
        // Uses up half the interval before restarting. With n = 7 the timer has run 3 ticks, and
        // the expiry must still come 7 ticks after the second restart, not 4.
        tick(n / 2);
        t0 = now;
        ASSERT_EQ(lumo_timer_wheel_restart(&tw, td), 0);
        tick(n + 1);
        EXPECT_EQ(fired[td].size(), 3u) << n;
        EXPECT_EQ(fired[td].back(), t0 + n) << n;

        /* Stopped, then started: afresh again. */
        ASSERT_EQ(start_ticks(td, n), 0);
        ASSERT_EQ(lumo_timer_wheel_stop(&tw, td), 0);
        EXPECT_EQ(active(), 0);
        // Longer than the interval, so a timer left in the queue by the stop would show up as a
        // fourth expiry.
        tick(3 * n);
        EXPECT_EQ(fired[td].size(), 3u);
        t0 = now;
        // Restart takes the interval stored by the last start. The stop ended the enabled state,
        // so the extra tick is back.
        ASSERT_EQ(lumo_timer_wheel_restart(&tw, td), 0);
        tick(n + 1);
        EXPECT_EQ(fired[td].back(), t0 + n + 1) << n;

        lumo_timer_wheel_delete(&tw, td);
        fired.clear();
    }
}

TEST_F(Wheel, SettimeAppliesFromNextScheduling)
{
    timer_desc_t td = make(true);
    ASSERT_EQ(start_ticks(td, 4), 0);
    int32_t sec;
    uint32_t ns;
    ticks_to_time(2, &sec, &ns);
    // Changes only the stored interval; the place already taken in the wheel stays. Hence 4 + 1 =
    // 5 for the first expiry, then steps of 2.
    ASSERT_EQ(lumo_timer_wheel_settime(&tw, td, LUMO_TIMER_RELTIME, sec, ns), 0);
    tick(5 + 2 + 2);
    /* First expiry on the old interval, the re-arming uses the new one. */
    EXPECT_EQ(fired[td], (std::vector<uint64_t>{5, 7, 9}));
}

TEST_F(Wheel, LongestIntervalAcceptedAndNotEarly)
{
    int32_t sec;
    uint32_t ns;
    timer_desc_t td = make(false);

    logcap::clear();
    // One tick above the limit: the start is refused, the values are logged, and nothing is
    // queued.
    ticks_to_time(LUMO_TIMER_MAX_TICK + 1ull, &sec, &ns);
    EXPECT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, sec, ns), -1);
    EXPECT_TRUE(logcap::has(logcap::format(
        "The timer interval has reached the limit. max(1073741830)ticks, the parameters sec(%d) "
        "ns(%u)",
        sec, ns)))
        << logcap::dump();
    EXPECT_EQ(active(), 0);

    ticks_to_time(LUMO_TIMER_MAX_TICK, &sec, &ns);
    ASSERT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, sec, ns), 0);
    EXPECT_EQ(lumo_timer_wheel_get(&tw, td)->interval_ticks, LUMO_TIMER_MAX_TICK);
    /* A 27-bit revolution counter would wrap and fire within the first turn. */
    tick(64);
    EXPECT_TRUE(fired[td].empty());
    EXPECT_EQ(active(), 1);

    /* A stored interval above the limit is refused by restart. */
    timer_desc_t bad = make(false);
    // Written straight into the timer, because lumo_timer_wheel_start() refuses such an interval
    // and would never store it.
    lumo_timer_wheel_get(&tw, bad)->interval_ticks = LUMO_TIMER_MAX_TICK + 1;
    logcap::clear();
    EXPECT_EQ(lumo_timer_wheel_restart(&tw, bad), -3);
    EXPECT_TRUE(logcap::has("timer: restart timer failed! interval_ticks(1073741831)"));
}

/* Runs the whole interval: about a billion ticks. */
TEST_F(Wheel, LongestIntervalFiresExactlyOnItsTick)
{
    int32_t sec;
    uint32_t ns;
    ticks_to_time(LUMO_TIMER_MAX_TICK, &sec, &ns);
    timer_desc_t td = make(true);
    ASSERT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, sec, ns), 0);
    /* Plain loop: the fixture's helper would only add overhead here. */
    for (uint64_t i = 0; i < LUMO_TIMER_MAX_TICK; ++i)
        lumo_timer_wheel_tick(&tw);
    // The plain loop bypassed tick(), so now is still 0. It is set by hand to make the next tick()
    // record LUMO_TIMER_MAX_TICK + 1.
    now = LUMO_TIMER_MAX_TICK;
    EXPECT_TRUE(fired[td].empty());
    tick();
    EXPECT_EQ(fired[td], std::vector<uint64_t>{LUMO_TIMER_MAX_TICK + 1ull});
}

TEST_F(Wheel, StartArgumentErrors)
{
    timer_desc_t td = make(false);
    logcap::clear();
    // Negative seconds are refused without a log line, unlike the null handler below.
    EXPECT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, -1, 0), -1);
    EXPECT_TRUE(logcap::empty());

    // Cleared after creation, since lumo_timer_wheel_create() itself refuses a null handler.
    lumo_timer_wheel_get(&tw, td)->handler = nullptr;
    EXPECT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, 1, 0), -1);
    EXPECT_TRUE(logcap::has("The timer callback is null!"));
    EXPECT_EQ(active(), 0);

    EXPECT_EQ(lumo_timer_wheel_create(&tw, nullptr, nullptr, 0), TIMER_DESC_INVALID);
}

TEST_F(Wheel, AbsoluteTimes)
{
    int32_t s;
    uint32_t ns;
    timer_desc_t td = make(false);

    /* 50 ms ahead: 9 or 10 whole ticks remain, plus the partial one. */
    lumo_get_time(&s, &ns);
    // Added up in 64-bit nanoseconds and split again, so a carry reaches the seconds: 980000000 +
    // 50000000 becomes one more second and 30000000 ns.
    uint64_t at = (uint64_t)s * 1000000000ull + ns + 50000000ull;
    ASSERT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_ABSTIME, (int32_t)(at / 1000000000ull),
                                     (uint32_t)(at % 1000000000ull)),
              0);
    uint32_t iv = lumo_timer_wheel_get(&tw, td)->interval_ticks;
    EXPECT_TRUE(iv == 9 || iv == 10) << iv;

    /* An instant already past fires at the next opportunity. */
    EXPECT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_ABSTIME, s - 10, ns), 0);
    // Stored as 0 but run as one tick. This start also replaces the 50 ms one, so a single expiry
    // is expected.
    EXPECT_EQ(lumo_timer_wheel_get(&tw, td)->interval_ticks, 0u);
    tick(2);
    EXPECT_EQ(fired[td].size(), 1u);
}

TEST_F(Wheel, InvalidDescriptors)
{
    timer_desc_t live = make(false);
    timer_desc_t gone = make(false);
    lumo_timer_wheel_delete(&tw, gone);
    ASSERT_EQ(total(), 1);

    // The reserved value, a deleted timer, a slot not handed out, the first index past the 25
    // slots, and one far beyond.
    const timer_desc_t bad[] = {TIMER_DESC_INVALID, gone, 24 /* free slot */, 25, 200};
    for (timer_desc_t td : bad) {
        EXPECT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, 0, 0), -1) << (int)td;
        EXPECT_EQ(lumo_timer_wheel_settime(&tw, td, LUMO_TIMER_RELTIME, 0, 0), -1) << (int)td;
        EXPECT_EQ(lumo_timer_wheel_restart(&tw, td), -1) << (int)td;
        EXPECT_EQ(lumo_timer_wheel_stop(&tw, td), -1) << (int)td;
        EXPECT_EQ(lumo_timer_wheel_get(&tw, td), nullptr) << (int)td;
        // Deleting through a bad descriptor must leave the pool alone; the total stays at 1 for
        // the live timer.
        lumo_timer_wheel_delete(&tw, td);
        EXPECT_EQ(total(), 1);
    }
    EXPECT_EQ(lumo_timer_wheel_stop(&tw, live), 0);

    /* A wheel that was never initialised refuses everything. */
    lumo_timer_wheel blank{};
    // The zeroed wheel has no pool attached. Creation reports the invalid descriptor, and the
    // ticks and the deinit below must simply return.
    EXPECT_EQ(lumo_timer_wheel_create(&blank, on_fire, nullptr, 0), TIMER_DESC_INVALID);
    lumo_timer_wheel_tick(&blank);
    lumo_timer_wheel_tick(nullptr);
    lumo_timer_wheel_deinit(nullptr);
    EXPECT_EQ(lumo_timer_wheel_start(nullptr, 0, LUMO_TIMER_RELTIME, 0, 0), -1);
}

// Runs inside the tick that fired the timer. For a repeating timer the wheel must not queue it
// again afterwards.
void delete_self(Wheel::ctx* c)
{
    lumo_timer_wheel_delete(&c->w->tw, c->td);
}
void delete_other(Wheel::ctx* c)
{
    lumo_timer_wheel_delete(&c->w->tw, c->other);
}
void stop_other(Wheel::ctx* c)
{
    lumo_timer_wheel_stop(&c->w->tw, c->other);
}
// The timer is still enabled while its handler runs, so the next expiry is exactly 3 ticks on.
// Started for 3 ticks, it fires at 4, 7, 10, 13, 16 and 19: six times in 20 ticks.
void rearm_self(Wheel::ctx* c)
{
    c->w->start_ticks(c->td, 3);
}
/* Deletes the other timer and puts a fresh one into its freed slot. */
void replace_other(Wheel::ctx* c)
{
    lumo_timer_wheel_delete(&c->w->tw, c->other);
    // make() also resets the context at this index, so the new timer has no action and only logs
    // its expiry.
    timer_desc_t n = c->w->make(false);
    EXPECT_EQ(n, c->other); /* LIFO pool */
    // An interval of 0 runs as one tick, so the replacement fires well within the 20 ticks. A
    // total of one expiry for this descriptor shows that the deleted timer did not fire as well.
    c->w->start_ticks(n, 0);
}
// Includes the timer whose handler is running. Descriptors without a timer are ignored, so the
// loop need not know which ones exist.
void delete_all(Wheel::ctx* c)
{
    for (timer_desc_t td = 0; td < 25; ++td)
        lumo_timer_wheel_delete(&c->w->tw, td);
}

TEST_F(Wheel, HandlersThatChangeTheWheel)
{
    struct {
        const char* name;
        bool repeat_a;
        void (*action)(Wheel::ctx*);
        size_t a_fires, b_fires; /* over 20 ticks, both started for 3 ticks */
        uint16_t active_after, total_after;
    } cases[] = {
        {"one-shot deletes itself", false, delete_self, 1, 1, 0, 1},
        {"repeating deletes itself", true, delete_self, 1, 1, 0, 1},
        {"re-arms itself", false, rearm_self, 6, 1, 1, 2},
        {"repeating re-arms itself", true, rearm_self, 6, 1, 1, 2},
        {"deletes the one behind", false, delete_other, 1, 0, 0, 1},
        {"stops the one behind", true, stop_other, 6, 0, 1, 2},
        {"replaces the one behind", false, replace_other, 1, 1, 0, 2},
        {"deletes everything", true, delete_all, 1, 0, 0, 0},
    };
    for (auto& c : cases) {
        timer_desc_t a = make(c.repeat_a, c.action);
        timer_desc_t b = make(false);
        ctxs[a].other = b;
        ASSERT_EQ(start_ticks(a, 3), 0);
        ASSERT_EQ(start_ticks(b, 3), 0); /* same slot, queued behind a */
        // Both are due at tick 4, and a runs first, so its action meets b while b is still waiting
        // in the same slot.
        tick(20);
        /* The replacement reuses b's descriptor and counts as b. */
        EXPECT_EQ(fired[a].size(), c.a_fires) << c.name;
        EXPECT_EQ(fired[b].size(), c.b_fires) << c.name;
        EXPECT_EQ(active(), c.active_after) << c.name;
        EXPECT_EQ(total(), c.total_after) << c.name;

        for (timer_desc_t td = 0; td < 25; ++td)
            lumo_timer_wheel_delete(&tw, td);
        fired.clear();
        ASSERT_EQ(total(), 0);
        ASSERT_EQ(active(), 0);
    }
}

TEST_F(Wheel, PoolExhaustionAnd255Limit)
{
    static timer_elem big[256];
    mem_pool p255 = MEM_POOL_STATIC_INIT(big);
    // Trims the 256-slot pool to 255 by hand. The byte size and both block counts have to change
    // together.
    p255.mem_size = (uint16_t)(sizeof(timer_elem) * 255);
    p255.blk_total = p255.blk_free = 255;
    lumo_timer_wheel w{};
    ASSERT_EQ(lumo_timer_wheel_init(&w, &p255, TICK_US, "p255"), 0);
    std::set<int> seen;
    for (int i = 0; i < 255; ++i) {
        timer_desc_t td = lumo_timer_wheel_create(&w, on_fire, nullptr, 0);
        ASSERT_NE(td, TIMER_DESC_INVALID) << i;
        seen.insert(td);
    }
    EXPECT_EQ(seen.size(), 255u);
    // 255 distinct descriptors with 254 as the highest: the range is used without gaps.
    EXPECT_EQ(*seen.rbegin(), 254);
    EXPECT_EQ(lumo_timer_wheel_create(&w, on_fire, nullptr, 0), TIMER_DESC_INVALID);
    uint16_t t = 0;
    lumo_timer_wheel_get_count(&w, &t, nullptr);
    EXPECT_EQ(t, 255);

    /* 256 slots: descriptor 255 would alias "no timer". */
    mem_pool p256 = MEM_POOL_STATIC_INIT(big);
    lumo_timer_wheel w2{};
    logcap::clear();
    EXPECT_EQ(lumo_timer_wheel_init(&w2, &p256, TICK_US, "p256"), -1);
    EXPECT_TRUE(logcap::has("Timer pool of p256 holds 256 slots, descriptors name at most 255."));
    EXPECT_EQ(lumo_timer_wheel_create(&w2, on_fire, nullptr, 0), TIMER_DESC_INVALID);

    /* Slots too small for a timer, and bad arguments. */
    static struct {
        mp_blk_hdr hdr;
        uint32_t small;
    } tiny[4];
    mem_pool ptiny = MEM_POOL_STATIC_INIT(tiny);
    EXPECT_EQ(lumo_timer_wheel_init(&w2, &ptiny, TICK_US, "tiny"), -1);
    EXPECT_EQ(lumo_timer_wheel_init(&w2, &pool, 0, "zero"), -1);
    EXPECT_EQ(lumo_timer_wheel_init(&w2, &pool, -5, "neg"), -1);
    EXPECT_EQ(lumo_timer_wheel_init(&w2, nullptr, TICK_US, "null"), -1);
    EXPECT_EQ(lumo_timer_wheel_init(nullptr, &pool, TICK_US, "null"), -1);
}

TEST_F(Wheel, DeinitUnqueuesEverything)
{
    timer_desc_t a = make(true), b = make(false), c = make(true);
    start_ticks(a, 1);
    start_ticks(b, 100); /* several revolutions */
    start_ticks(c, 8);
    // a fires at ticks 2 and 3, c is due at 9 and b at 101, so all three are queued when the wheel
    // is shut down.
    tick(3);
    EXPECT_EQ(active(), 3);
    lumo_timer_wheel_deinit(&tw);
    EXPECT_EQ(active(), 0);
    // Deinit takes timers out of the queue but does not delete them: their descriptors stay valid,
    // and stop and delete still work below.
    EXPECT_EQ(total(), 3);
    size_t before = fired[a].size();
    tick(200);
    EXPECT_EQ(fired[a].size(), before);
    EXPECT_TRUE(fired[b].empty());
    EXPECT_EQ(lumo_timer_wheel_stop(&tw, b), 0);
    lumo_timer_wheel_delete(&tw, a);
    EXPECT_EQ(total(), 2);
    EXPECT_EQ(active(), 0);
}

/* Random operations against a model that knows each timer's due tick. */
TEST_F(Wheel, IdleTicksOfNullOrEmptyWheel)
{
    // UINT32_MAX stands for nothing queued, whether the wheel is null, empty, or holds only timers
    // that were not started.
    EXPECT_EQ(lumo_timer_wheel_idle_ticks(nullptr), UINT32_MAX);
    EXPECT_EQ(lumo_timer_wheel_idle_ticks(&tw), UINT32_MAX);
    timer_desc_t td = make(false);
    EXPECT_EQ(lumo_timer_wheel_idle_ticks(&tw), UINT32_MAX) << "created, not started";
    // More than three turns of the wheel, so the result has to include whole turns and not just
    // the distance between slots. The fresh start adds one tick.
    ASSERT_EQ(start_ticks(td, 3 * LUMO_TIMER_WHEEL_NUM + 2), 0);
    EXPECT_EQ(lumo_timer_wheel_idle_ticks(&tw), 3 * LUMO_TIMER_WHEEL_NUM + 3);
    tick(3 * LUMO_TIMER_WHEEL_NUM + 2);
    EXPECT_EQ(lumo_timer_wheel_idle_ticks(&tw), 1u);
    tick();
    EXPECT_EQ(fired[td].size(), 1u);
    EXPECT_EQ(lumo_timer_wheel_idle_ticks(&tw), UINT32_MAX);
}

TEST_F(Wheel, RandomOperationsAgainstModel)
{
    // enabled and queued differ after a one-shot expires: it leaves the queue but stays enabled,
    // so its next start has no extra tick. due has a meaning only while queued is set.
    struct mtimer {
        bool repeat, enabled = false, queued = false;
        uint64_t interval = 0, due = 0;
    };
    std::map<timer_desc_t, mtimer> model;
    // A fixed seed repeats the same operations in each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(5);

    auto eff = [](uint64_t i) { return i ? i : 1; };
    // At tick 10 with an interval of 4, an enabled timer is due at 14 and one that is not enabled
    // at 15.
    auto schedule = [&](mtimer& m) {
        m.due = now + eff(m.interval) + (m.enabled ? 0 : 1);
        m.enabled = true;
        m.queued = true;
    };

    for (int step = 0; step < 20000; ++step) {
        // An operation that cannot run falls through: creating with 25 timers becomes a start, and
        // operations 2 to 6 on an empty model become a tick.
        int op = rng() % 10;
        if (op <= 1 && model.size() < 25) {
            bool rep = rng() % 2;
            timer_desc_t td = make(rep);
            ASSERT_NE(td, TIMER_DESC_INVALID);
            model[td] = mtimer{rep};
        } else if (op <= 3 && !model.empty()) {
            auto it = std::next(model.begin(), rng() % model.size());
            // A quarter of the starts draw from 0 to 199 ticks to reach later turns of the wheel;
            // the rest stay below 20 so that expiries are frequent.
            uint64_t n = rng() % 4 == 0 ? rng() % 200 : rng() % 20;
            ASSERT_EQ(start_ticks(it->first, n), 0);
            it->second.interval = n;
            it->second.queued = false;
            schedule(it->second);
        } else if (op == 4 && !model.empty()) {
            auto it = std::next(model.begin(), rng() % model.size());
            ASSERT_EQ(lumo_timer_wheel_stop(&tw, it->first), 0);
            it->second.queued = it->second.enabled = false;
        } else if (op == 5 && !model.empty()) {
            auto it = std::next(model.begin(), rng() % model.size());
            lumo_timer_wheel_delete(&tw, it->first);
            model.erase(it);
        } else if (op == 6 && !model.empty()) {
            auto it = std::next(model.begin(), rng() % model.size());
            ASSERT_EQ(lumo_timer_wheel_restart(&tw, it->first), 0);
            // A timer that was never started has interval 0 in the model, so restarting it is
            // expected to work and to run as one tick.
            schedule(it->second);
        } else {
            fired.clear();
            tick();
            std::set<timer_desc_t> want, got;
            for (auto& [td, m] : model) {
                // The model handles expiry after the real tick, when now already names that tick.
                // A repeating timer is still enabled, so it is rescheduled without the extra tick.
                if (m.queued && m.due == now) {
                    want.insert(td);
                    if (m.repeat)
                        schedule(m);
                    else
                        m.queued = false;
                }
            }
            for (auto& [td, v] : fired) {
                // fired was cleared just before this one tick, so a second entry would mean a
                // timer ran twice in it.
                ASSERT_EQ(v.size(), 1u);
                got.insert(td);
            }
            ASSERT_EQ(got, want) << "tick " << now;
        }
        uint16_t queued = (uint16_t)std::count_if(model.begin(), model.end(),
                                                  [](auto& kv) { return kv.second.queued; });
        ASSERT_EQ(active(), queued) << "step " << step;
        ASSERT_EQ(total(), model.size());
        /* the ticks a loop may sleep through: up to the earliest due timer */
        uint64_t next = UINT64_MAX;
        for (auto& kv : model)
            if (kv.second.queued) next = std::min(next, kv.second.due - now);
        ASSERT_EQ(lumo_timer_wheel_idle_ticks(&tw),
                  next == UINT64_MAX ? UINT32_MAX : (uint32_t)next)
            << "step " << step;
    }
}

/* The participant forms only need the owner's members. */
struct fake_attr {
    char name[16];
};
// The lumo_timer_* calls accept this local type, so they depend on its member names and not on a
// particular class.
struct fake_owner {
    const fake_attr* attr;
    mem_pool timers;
    lumo_timer_wheel timer_wheel;
};

int g_owner_fires;
void count_fire(void*)
{
    ++g_owner_fires;
}

TEST(TimerOwner, ParticipantForms)
{
    static timer_elem store[4];
    static const fake_attr attr = {"owner_a"};
    fake_owner o{&attr, MEM_POOL_STATIC_INIT(store), {}};
    fake_owner* ptcp = &o;
    fake_owner* none = nullptr;

    logcap::clear();
    ASSERT_EQ(lumo_timer_init(ptcp, LUMO_TIMER_DEFAULT_RESOLUTION), 0);
    EXPECT_EQ(lumo_timer_get_resolution(ptcp), 5000u);
    EXPECT_EQ(lumo_timer_init(none, 5000), -1);
    lumo_timer_tick(none);
    lumo_timer_deinit(none);

    timer_desc_t td = lumo_timer_create(ptcp, count_fire, nullptr, 1);
    ASSERT_NE(td, TIMER_DESC_INVALID);
    // 12 ms are 2 whole ticks; the partial tick delays the first expiry to 3.
    ASSERT_EQ(lumo_timer_start(ptcp, td, LUMO_TIMER_RELTIME, 0, 12000000), 0);
    for (int i = 0; i < 7; ++i)
        lumo_timer_tick(ptcp);
    EXPECT_EQ(g_owner_fires, 3); /* ticks 3, 5, 7 */
    EXPECT_EQ(lumo_timer_settime(ptcp, td, LUMO_TIMER_RELTIME, 0, 0), 0);
    EXPECT_EQ(lumo_timer_restart(ptcp, td), 0);
    EXPECT_EQ(lumo_timer_stop(ptcp, td), 0);
    // Starts at values other than the expected 1 and 0, so both must have been written.
    uint16_t total = 0, active = 9;
    lumo_timer_get_count(ptcp, &total, &active);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(active, 0);

    lumo_timer_delete(ptcp, td);
    // The delete form also resets the caller's variable, which makes the start below fail instead
    // of reaching a reused slot.
    EXPECT_EQ(td, TIMER_DESC_INVALID);
    EXPECT_EQ(lumo_timer_start(ptcp, td, LUMO_TIMER_RELTIME, 0, 0), -1);

    /* A reset pool that cannot be linked reports with the owner's name. */
    fake_owner broken{&attr, {}, {}};
    fake_owner* pb = &broken;
    logcap::clear();
    EXPECT_EQ(lumo_timer_init(pb, 5000), -1);
    EXPECT_TRUE(logcap::has("Fail to init timer pool of: owner_a."));
}

} // namespace

// test-labels: threads cross
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lumo_aux/lumo_aux.h"

namespace
{

using clk = std::chrono::steady_clock;

// User and system time are summed for the whole process, so timer threads still running from an
// earlier test count too. Only the difference between two calls is useful.
double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

TEST(EventFlags, RaisesBeforeOneWaitMerge)
{
    // Raised flags are ORed together until a wait, so repeats collapse and order is lost. TIMER
    // with RECV must give 3 and adding SEND must give 7, which holds only if each flag has its own
    // bit.
    struct Case {
        std::vector<uint32_t> raises;
        uint32_t expected;
    } cases[] = {
        {{LUMO_EV_TIMER, LUMO_EV_TIMER}, LUMO_EV_TIMER},
        {{LUMO_EV_TIMER, LUMO_EV_RECV}, 3},
        {{LUMO_EV_RECV, LUMO_EV_RECV, LUMO_EV_TIMER, LUMO_EV_SEND}, 7},
        {{LUMO_EV_RECV}, LUMO_EV_RECV},
    };
    // One group serves all the cases, so a flag left behind by one would show up in the next.
    lumo_event* ev = lumo_event_create();
    ASSERT_NE(ev, nullptr);
    for (const auto& c : cases) {
        for (uint32_t r : c.raises)
            lumo_event_send(ev, r);
        EXPECT_EQ(lumo_event_wait(ev), c.expected);
        EXPECT_EQ(ev->event, 0u) << "a wait takes every pending flag";
    }
    lumo_event_destroy(ev);
}

TEST(EventFlags, NullGroupAndLoopAreNoOps)
{
    lumo_event_send(nullptr, LUMO_EV_TIMER);
    EXPECT_EQ(lumo_event_wait(nullptr), 0u);
    EXPECT_EQ(lumo_event_loop_wait(nullptr), 0u);
    lumo_event_init(nullptr);
    lumo_event_deinit(nullptr);
    lumo_event_destroy(nullptr);
    EXPECT_EQ(lumo_timer_loop_create(nullptr, nullptr, 5), nullptr);
    EXPECT_EQ(pc_cpu_load(), 0);
}

TEST(EventFlags, WaitBlocksUntilARaise)
{
    lumo_event ev;
    lumo_event_init(&ev);
    std::atomic<bool> returned{false};
    std::atomic<uint32_t> got{0};
    std::thread waiter([&] {
        got = lumo_event_wait(&ev);
        returned = true;
    });
    // If the waiter has not reached its wait within 50 ms, the check below still passes. A slow
    // machine therefore cannot fail the test; only a wait that returns early can.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    lumo_event_send(&ev, LUMO_EV_RECV);
    // Joining first keeps the stack group alive until the waiter has left it, and makes got final
    // before it is read.
    waiter.join();
    EXPECT_EQ(got.load(), LUMO_EV_RECV);
    lumo_event_deinit(&ev);
}

TEST(Usleep, WaitsAtLeastTheTimeAsked)
{
    for (uint64_t us : {0u, 50u, 300u, 2000u}) {
        const auto t0 = clk::now();
        lumo_usleep(us);
        // The cast truncates, so 299.9 us counts as 299 and fails the 300 us case. The upper bound
        // leaves 20 ms for scheduling delays.
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count();
        EXPECT_GE((uint64_t)took, us);
        EXPECT_LT((uint64_t)took, us + 20000) << "waited far too long for " << us;
    }
}

void count_call(void* param)
{
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
}

TEST(TimerLoop, CallsOncePerPeriodWithItsParameter)
{
    std::atomic<int>* calls = new std::atomic<int>(0); /* the thread outlives the test */
    const auto t0 = clk::now();
    ASSERT_NE(lumo_timer_loop_create(count_call, calls, 2), nullptr);
    // The 5 s limit turns a timer that never fires into a failed assertion instead of a hang.
    while (calls->load() < 20 && clk::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    ASSERT_GE(calls->load(), 20);
    // The first call may come at once, so 20 calls span at least 19 periods of 2 ms, which is 38
    // ms.
    EXPECT_GE(ms, 19 * 2) << "20 calls cannot happen in less than 19 periods";
}

/* One loop per process: its threads are never stopped. */
TEST(EventLoop, TimerFlagEveryPeriodWithoutBusyCores)
{
    lumo_event_loop* loop = lumo_event_loop_create(5);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->peroid_ms, 5u);

    /* no socket registered: the socket thread keeps raising the receive flag */
    uint32_t seen = 0;
    while ((seen & LUMO_EV_RECV) == 0)
        seen |= lumo_event_loop_wait(loop);

    /* skip the first partial period, then time 200 ticks */
    while ((lumo_event_loop_wait(loop) & LUMO_EV_TIMER) == 0) {
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = clk::now();
    int ticks = 0;
    while (ticks < 200) {
        uint32_t flags = lumo_event_loop_wait(loop);
        ASSERT_NE(flags, 0u);
        // A wake for the receive flag alone is not a tick. Two timer raises merged into one wait
        // count once, which raises the mean.
        if (flags & LUMO_EV_TIMER) ticks++;
    }
    const double wall = std::chrono::duration<double>(clk::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const double mean_ms = wall * 1000.0 / ticks;
    // At 5 ms, 200 ticks take about 1000 ms; the limits accept between 960 and 1200 ms.
    EXPECT_GT(mean_ms, 4.8);
    EXPECT_LT(mean_ms, 6.0);
    /* a timer thread spinning out its periods, or a socket thread spinning
     * while it has no socket, would each cost a whole core */
    EXPECT_LT(cpu / wall, 0.6) << "cpu " << cpu << " s over " << wall << " s";
}

} // namespace

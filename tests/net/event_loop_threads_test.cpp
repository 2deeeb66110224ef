// test-labels: threads
/* The three-thread loop without idle ticks: the application declares how
 * many periods it has nothing to do, the timer thread sleeps through them
 * and then raises one flag that counts every period that passed. A timer
 * wheel driven that way fires its timers at the tick numbers of a wheel
 * ticked every period, with far fewer wake-ups; a datagram that arrives
 * during such a sleep wakes the application at once. One loop per process:
 * its threads are never stopped. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lumo/core/netio/socket.h"
#include "lumo/port/net.h"
#include "lumo/utils/timer.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

using clk = std::chrono::steady_clock;
constexpr uint32_t PERIOD_MS = 2;

std::atomic<uint32_t> datagrams{0};

void on_rx(int32_t, const uint8_t*, uint32_t, uint32_t, uint16_t, void*)
{
    datagrams++;
}

const lumo_socket_ops owner_ops = {on_rx, nullptr, nullptr};

uint32_t loopback()
{
    struct in_addr a;
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

uint16_t udp_open(uint16_t port)
{
    uint16_t id = SOCKET_FD_INVALID;
    EXPECT_EQ(lumo_udp_socket_create(&id), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_udp_bind(id, loopback(), port), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_socket_setup_ops(id, &owner_ops, nullptr), 0);
    return id;
}

struct timer_elem {
    struct mp_blk_hdr hdr;
    struct timer_handler obj;
};

/* A wheel with a few timers; records the tick number of every expiry. */
struct Scenario {
    timer_elem store[8];
    mem_pool pool = MEM_POOL_STATIC_INIT(store);
    lumo_timer_wheel tw{};
    uint64_t ticks = 0;
    std::map<int, std::vector<uint64_t>> fired;
    struct ctx {
        Scenario* s;
        int name;
    } ctxs[8];

    static void on_fire(void* arg)
    {
        ctx* c = static_cast<ctx*>(arg);
        c->s->fired[c->name].push_back(c->s->ticks);
    }

    void start(int name, uint32_t interval_ticks, bool repeat)
    {
        ctxs[name] = {this, name};
        const timer_desc_t td = lumo_timer_wheel_create(&tw, on_fire, &ctxs[name], repeat);
        ASSERT_NE(td, TIMER_DESC_INVALID);
        const uint64_t us = (uint64_t)interval_ticks * PERIOD_MS * 1000u;
        ASSERT_EQ(lumo_timer_wheel_start(&tw, td, LUMO_TIMER_RELTIME, (int32_t)(us / 1000000),
                                         (uint32_t)(us % 1000000) * 1000u),
                  0);
    }

    void set_up()
    {
        ASSERT_EQ(lumo_timer_wheel_init(&tw, &pool, PERIOD_MS * 1000, "loop"), 0);
        start(0, 37, false); /* one-shot, over four revolutions away */
        start(1, 9, true);
        start(2, 60, true);
    }

    void tick()
    {
        ticks++;
        lumo_timer_wheel_tick(&tw);
    }
};

uint64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

lumo_event_loop* loop;

/* Takes every flag and period raised so far; gives the period boundary the
 * periods raised from now on are counted from (a late timer thread counts
 * periods that passed before this call into its next flag). */
uint64_t drain()
{
    for (;;) {
        while (lumo_event_loop_poll(loop) != 0) {
        }
        (void)lumo_event_loop_periods(loop);
        pthread_mutex_lock(&loop->ev->lock);
        const uint64_t base = loop->tick_ns;
        const bool raised = (loop->ev->event & LUMO_EV_TIMER) != 0;
        pthread_mutex_unlock(&loop->ev->lock);
        if (!raised) return base;
    }
}

uint16_t rx_id = SOCKET_FD_INVALID, tx_id = SOCKET_FD_INVALID;

TEST(ThreadsLoop, TimersFireOnTheirTickNumbersThroughIdleSleeps)
{
    loop = lumo_event_loop_create_mode(PERIOD_MS, LUMO_LOOP_THREADS);
    ASSERT_NE(loop, nullptr);
    /* a registered socket: the socket thread now waits for traffic */
    rx_id = udp_open(17520);
    tx_id = udp_open(17521);

    constexpr uint64_t RUN_TICKS = 130;
    Scenario every; /* the reference: one tick per period */
    every.set_up();
    while (every.ticks < RUN_TICKS)
        every.tick();

    Scenario idle;
    idle.set_up();
    const uint64_t base = drain();
    uint32_t timer_wakeups = 0;
    while (idle.ticks < RUN_TICKS) {
        lumo_event_loop_idle(loop, lumo_timer_wheel_idle_ticks(&idle.tw));
        if ((lumo_event_loop_wait(loop) & LUMO_EV_TIMER) == 0) continue;
        timer_wakeups++;
        for (uint32_t n = lumo_event_loop_periods(loop); n > 0 && idle.ticks < RUN_TICKS; n--)
            idle.tick();
        /* ticks never run ahead of the clock */
        ASSERT_LE(idle.ticks * PERIOD_MS * 1000000u, mono_ns() - base) << "tick " << idle.ticks;
    }
    EXPECT_EQ(idle.fired, every.fired);
    ASSERT_EQ(idle.fired[0].size(), 1u) << "the one-shot timer fires once";
    /* one wake-up per tick with an expiry, not one per period (130): a
     * late timer thread merges wake-ups, and an application descheduled
     * between taking a flag and declaring its next span gets at most one
     * more flag (raises merge while one is pending) */
    size_t expiry_ticks = 0;
    {
        std::vector<uint64_t> all;
        for (auto& f : idle.fired)
            all.insert(all.end(), f.second.begin(), f.second.end());
        std::sort(all.begin(), all.end());
        expiry_ticks = (size_t)(std::unique(all.begin(), all.end()) - all.begin());
    }
    EXPECT_LE(timer_wakeups, 2 * expiry_ticks + 1) << "of " << RUN_TICKS << " periods";
    lumo_timer_wheel_deinit(&idle.tw);
    lumo_timer_wheel_deinit(&every.tw);
}

TEST(ThreadsLoop, TrafficWakesASleepAtOnceAndASoonerSpanCutsItShort)
{
    ASSERT_NE(loop, nullptr);
    /* asleep for 1000 periods (2 s); a datagram comes after 50 ms */
    lumo_event_loop_idle(loop, 1000);
    (void)drain();
    const uint32_t before = datagrams.load();
    const auto t0 = clk::now();
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string s = "wake";
        ASSERT_EQ(lumo_udp_send(tx_id, (const uint8_t*)s.data(), (uint16_t)s.size(), loopback(),
                                htons(17520)),
                  LUMO_NET_E_OK);
    });
    uint32_t flags = 0;
    while (datagrams.load() == before)
        flags |= lumo_event_loop_wait(loop);
    const auto waited = clk::now() - t0;
    sender.join();
    EXPECT_NE(flags & LUMO_EV_RECV, 0u);
    EXPECT_EQ(flags & LUMO_EV_TIMER, 0u) << "the timer slept on";
    EXPECT_LT(waited, std::chrono::milliseconds(1500)) << "woken by the datagram, not the timer";

    /* the datagram brought work due in 3 periods: the timer thread, still
     * asleep towards the 1000th, is woken for it */
    lumo_event_loop_idle(loop, 3);
    flags = 0;
    while ((flags & LUMO_EV_TIMER) == 0)
        flags |= lumo_event_loop_wait(loop);
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(1500));
    const uint32_t n = lumo_event_loop_periods(loop);
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 1000u);
    EXPECT_EQ(lumo_event_loop_periods(loop), 0u) << "taken once";

    /* without a declared span the flag comes every period again */
    flags = 0;
    while ((flags & LUMO_EV_TIMER) == 0)
        flags |= lumo_event_loop_wait(loop);
    EXPECT_GE(lumo_event_loop_periods(loop), 1u);
}

} // namespace

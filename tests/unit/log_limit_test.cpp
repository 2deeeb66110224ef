// test-labels: threads cross
/* Rate-limited log records: the first event gets its own line, later ones at
 * most one summary per period, every event counted once, from any thread. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "lumo/utils/log_limit.h"

namespace
{

enum Kind { EVENT, FLUSH };

struct step {
    Kind kind;
    uint32_t ms;
    int result;
    uint32_t pending; /* checked when a line is due */
};

void run(const std::vector<step>& steps, uint32_t count)
{
    lumo_log_limit l{};
    for (size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        uint32_t pending = 0;
        const int got = s.kind == EVENT ? lumo_log_limit_event(&l, s.ms, &pending)
                                        : lumo_log_limit_due(&l, s.ms, &pending);
        EXPECT_EQ(got, s.result) << "step " << i << " at " << s.ms;
        if (s.result != LUMO_LOG_LIMIT_NONE) {
            EXPECT_EQ(pending, s.pending) << "step " << i;
        }
    }
    EXPECT_EQ(lumo_log_limit_count(&l), count);
    EXPECT_EQ(lumo_log_limit_unreported(&l), 0u);
}

TEST(LogLimit, FirstLineThenOneSummaryPerPeriod)
{
    const int L = LUMO_LOG_LIMIT_LINE, S = LUMO_LOG_LIMIT_SUMMARY, N = LUMO_LOG_LIMIT_NONE;
    run(
        {
            {FLUSH, 0, N, 0},     /* nothing happened yet */
            {EVENT, 0, L, 1},     /* the first, in its own words */
            {EVENT, 10, N, 0},    /* within the period: counted only */
            {FLUSH, 500, N, 0},   /* a summary must wait for the period too */
            {EVENT, 999, N, 0},   /* */
            {EVENT, 1000, S, 3},  /* 10, 999 and this one */
            {FLUSH, 1500, N, 0},  /* all reported */
            {EVENT, 1600, N, 0},  /* */
            {FLUSH, 2600, S, 1},  /* the end of a burst, told by the periodic caller */
            {FLUSH, 4000, N, 0},  /* */
            {EVENT, 9000, L, 1},  /* alone after a quiet spell: its own line again */
            {EVENT, 9001, N, 0},  /* */
            {EVENT, 9002, N, 0},  /* */
            {FLUSH, 9999, N, 0},  /* just short of a period after the line */
            {FLUSH, 10000, S, 2}, /* */
        },
        8);
    /* The millisecond clock wraps: differences still hold. */
    run(
        {
            {EVENT, 0xFFFFFF00u, L, 1},
            {EVENT, 0x100u, N, 0}, /* 512 ms later */
            {EVENT, 0x2E7u, N, 0}, /* 999 ms */
            {EVENT, 0x2E8u, S, 3}, /* 1000 ms */
        },
        4);
    EXPECT_EQ(lumo_log_limit_event(nullptr, 0, nullptr), LUMO_LOG_LIMIT_NONE);
    EXPECT_EQ(lumo_log_limit_due(nullptr, 0, nullptr), LUMO_LOG_LIMIT_NONE);
    EXPECT_EQ(lumo_log_limit_count(nullptr), 0u);
}

TEST(LogLimit, LineTextsAndCodes)
{
    lumo_log_limit l{};
    logcap::clear();
    for (int i = 0; i < 5; ++i)
        pr_err_limited(&l, ERR_NOBUFS, "ring full, dropped", "put returns: %d, len=%d", -10,
                       100 + i);
    pr_err_limited_flush(&l, ERR_NOBUFS, "ring full, dropped"); /* within the period */
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"put returns: -10, len=100"});

    l.last_ms -= LUMO_LOG_LIMIT_PERIOD_MS; /* as if a period had passed */
    pr_err_limited_flush(&l, ERR_NOBUFS, "ring full, dropped");
    ASSERT_EQ(logcap::entries().size(), 2u);
    const logcap::entry e = logcap::entries()[1];
    EXPECT_EQ(e.text, "ring full, dropped: 4 more (5 in all)");
    EXPECT_EQ(e.level, LUMO_LOG_LEVEL_ERROR);
    EXPECT_EQ(e.code, lumo_error_code(ERR_NOBUFS));
    EXPECT_EQ(lumo_log_limit_count(&l), 5u);
}

/* Producers on several threads, a periodic flusher on another: every event
 * is counted once and covered by exactly one line, and lines stay rare. */
TEST(LogLimit, ThreadsCountEveryEventOnce)
{
    lumo_log_limit l{};
    constexpr int THREADS = 3;
    constexpr uint32_t PER_THREAD = 200000;
    std::atomic<uint64_t> covered{0};
    std::atomic<uint32_t> lines{0};
    std::atomic<bool> done{false};
    const uint32_t start = lumo_log_limit_now_ms();

    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t)
        producers.emplace_back([&] {
            for (uint32_t i = 0; i < PER_THREAD; ++i) {
                uint32_t pending = 0;
                if (lumo_log_limit_event(&l, lumo_log_limit_now_ms(), &pending) !=
                    LUMO_LOG_LIMIT_NONE) {
                    covered += pending;
                    lines++;
                }
            }
        });
    std::thread flusher([&] {
        while (!done.load()) {
            uint32_t pending = 0;
            if (lumo_log_limit_due(&l, lumo_log_limit_now_ms(), &pending) != LUMO_LOG_LIMIT_NONE) {
                covered += pending;
                lines++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto& p : producers)
        p.join();
    done = true;
    flusher.join();
    const uint32_t elapsed = lumo_log_limit_now_ms() - start;

    uint32_t pending = 0;
    if (lumo_log_limit_due(&l, lumo_log_limit_now_ms() + LUMO_LOG_LIMIT_PERIOD_MS, &pending) !=
        LUMO_LOG_LIMIT_NONE)
        covered += pending;
    EXPECT_EQ(lumo_log_limit_count(&l), THREADS * PER_THREAD);
    EXPECT_EQ(covered.load(), (uint64_t)THREADS * PER_THREAD);
    EXPECT_LE(lines.load(), elapsed / LUMO_LOG_LIMIT_PERIOD_MS + 2);
}

} // namespace

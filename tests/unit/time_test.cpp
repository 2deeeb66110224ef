// test-labels: cross
#include "lumo/utils/time.h"

#include <gtest/gtest.h>

#include <string>
#include <time.h>
#include <vector>

#include "log_capture.h"

namespace
{

// Checks the time helpers against the realtime clock and against sums worked out by hand. Values
// near the current time are compared with wall_ns() to within half a second, since the library and
// the test read the clock at different moments; clamped and clock-free results are compared
// exactly. The measuring test shifts the start stamp between lumo_measure_start() and
// lumo_measure_end(), so it gets spans of seconds without sleeping.
constexpr int64_t NS_PER_S = 1000000000LL;
constexpr int64_t SLACK = NS_PER_S / 2; /* a loaded machine may stall the test */

int64_t wall_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

TEST(Time, GetTime)
{
    int32_t s = 0;
    uint32_t ns = 0;
    lumo_get_time(&s, &ns);
    EXPECT_LT(ns, 1000000000u);
    EXPECT_NEAR((double)((int64_t)s * NS_PER_S + ns), (double)wall_ns(), (double)SLACK);

    /* A null pointer: nothing written, one error line. */
    logcap::clear();
    int32_t keep = 77;
    lumo_get_time(&keep, nullptr);
    EXPECT_EQ(keep, 77);
    uint32_t keep_ns = 88;
    lumo_get_time(nullptr, &keep_ns);
    EXPECT_EQ(keep_ns, 88u);
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{"sec or nanosec is NULL", "sec or nanosec is NULL"}));
}

TEST(Time, IntervalTillNowPastAndFuture)
{
    int32_t s;
    uint32_t ns;
    lumo_get_time(&s, &ns);

    struct {
        int32_t dsec;
        int64_t want; /* -1: must be 0 */
    } cases[] = {
        {-2, 2 * NS_PER_S}, {-100, 100 * NS_PER_S}, {0, 0}, {5, -1}, {100000, -1},
    };
    for (auto& c : cases) {
        // s and ns were read once before the loop, so the measured interval also contains the time
        // the loop has run; SLACK absorbs that.
        uint64_t got = lumo_calculate_time_interval_till_now((int32_t)(s + c.dsec), ns);
        if (c.want < 0)
            EXPECT_EQ(got, 0u) << c.dsec;
        else
            EXPECT_NEAR((double)got, (double)c.want, (double)SLACK) << c.dsec;
    }
    /* Since the epoch: the whole clock, no wrap. */
    EXPECT_NEAR((double)lumo_calculate_time_interval_till_now(0, 0), (double)wall_ns(),
                (double)SLACK);
    EXPECT_EQ(lumo_calculate_time_interval_till_now(INT32_MAX, 999999999), 0u);
    /* A nanosecond part beyond the second still counts as future. */
    EXPECT_EQ(lumo_calculate_time_interval_till_now(s + 1, 4000000000u), 0u);
}

TEST(Time, InstantFromNow)
{
    EXPECT_NEAR((double)lumo_calculate_time_from_now(1, 500000000),
                (double)(wall_ns() + NS_PER_S * 3 / 2), (double)SLACK);
    EXPECT_NEAR((double)lumo_calculate_time_from_now(-10, 0), (double)(wall_ns() - 10 * NS_PER_S),
                (double)SLACK);
    // Going back INT32_MIN seconds lands before the epoch, which the unsigned result cannot
    // express, so 0 is expected.
    EXPECT_EQ(lumo_calculate_time_from_now(INT32_MIN, 0), 0u);
}

TEST(Time, InstantFromTimestamp)
{
    // Nanosecond parts beyond a second simply add up: 2 * 4294967295 = 8589934590. A sum below
    // zero gives 0, even by one nanosecond, as in -1 s + 999999999 ns. A negative offset that
    // stays above zero is kept: 10 s - 3 s = 7 s.
    struct {
        int32_t sec;
        uint32_t nsec;
        int32_t dsec;
        uint32_t dnsec;
        uint64_t want;
    } cases[] = {
        {1, 5, 2, 7, 3000000012ull},
        {0, 999999999, 0, 1, 1000000000ull},
        {INT32_MAX, 999999999, INT32_MAX, 999999999,
         (uint64_t)2 * INT32_MAX * 1000000000ull + 1999999998ull},
        {0, 4294967295u, 0, 4294967295u, 8589934590ull},
        {-5, 0, 2, 0, 0},
        {0, 0, -1, 999999999, 0},
        {INT32_MIN, 0, INT32_MIN, 0, 0},
        {10, 0, -3, 0, 7000000000ull},
    };
    for (auto& c : cases)
        EXPECT_EQ(lumo_calculate_time_from_ts(c.sec, c.nsec, c.dsec, c.dnsec), c.want)
            << c.sec << " " << c.nsec << " " << c.dsec << " " << c.dnsec;
}

TEST(Time, Measure)
{
    EXPECT_EQ(lumo_measure_start(nullptr), -1);
    EXPECT_EQ(lumo_measure_end(nullptr), -1);

    lumo_measure m{};
    ASSERT_EQ(lumo_measure_start(&m), 0);
    /* Move the start 1.5 s back instead of sleeping; nanoseconds borrow. */
    if (m.start.tv_nsec >= 500000000u) {
        m.start.tv_sec -= 1;
        m.start.tv_nsec -= 500000000u;
    } else {
        // With under half a second to take from, go back 2 s and add half: 10.2 s becomes 8.7 s,
        // and tv_nsec stays below one second.
        m.start.tv_sec -= 2;
        m.start.tv_nsec += 500000000u;
    }
    ASSERT_EQ(lumo_measure_end(&m), 0);
    EXPECT_NEAR((double)m.elapsed_us, 1500000.0, (double)(SLACK / 1000));
    EXPECT_EQ(m.max_elapsed_us, m.elapsed_us);
    const uint32_t longest = m.max_elapsed_us;

    /* A start in the future (clock stepped back): 0, not a huge span. */
    ASSERT_EQ(lumo_measure_start(&m), 0);
    m.start.tv_sec += 60;
    ASSERT_EQ(lumo_measure_end(&m), 0);
    EXPECT_EQ(m.elapsed_us, 0u);
    // The maximum survives both a new lumo_measure_start() and a shorter span.
    EXPECT_EQ(m.max_elapsed_us, longest);

    /* A span beyond 32-bit microseconds saturates. */
    m.start.tv_sec = m.end.tv_sec - 5000;
    // 5000 s is 5000000000 us, above the 32-bit limit of 4294967295.
    m.start.tv_nsec = m.end.tv_nsec;
    ASSERT_EQ(lumo_measure_end(&m), 0);
    EXPECT_EQ(m.elapsed_us, UINT32_MAX);
    EXPECT_EQ(m.max_elapsed_us, UINT32_MAX);
}

} // namespace

// test-labels: threads cross
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "lumo/utils/log.h"

namespace {

// With the time pinned, a printed line is the same on each run and can be compared whole. The last
// field, 7, is the milliseconds and comes out as .007.
void fixed_clock(lumo_log_time* t)
{
    *t = lumo_log_time{2024, 5, 6, 7, 8, 9, 7};
}

/* What the post hook was handed last. */
logcap::entry last()
{
    // An empty capture gives a default entry, because back() on an empty container is undefined.
    auto all = logcap::entries();
    return all.empty() ? logcap::entry{} : all.back();
}

// The clock and the capture are shared by the whole process, so each test sets them up afresh and
// drops them again afterwards.
struct LogTest : ::testing::Test {
    void SetUp() override
    {
        lumo_log_set_clock(fixed_clock);
        logcap::clear();
        logcap::on_line(nullptr);
    }
    void TearDown() override
    {
        lumo_log_set_clock(nullptr);
        logcap::on_line(nullptr);
    }
};

TEST_F(LogTest, ErrorCodeTable)
{
    // The sign does not matter and the low 16 bits of the magnitude are kept on top of 0x4000000.
    // So -65537 has magnitude 0x10001 and gives 0x4000001, INT32_MAX gives 0x400FFFF, and
    // INT32_MIN, whose magnitude does not fit an int32_t, gives 0x4000000.
    struct {
        int32_t err;
        uint32_t code;
    } cases[] = {
        {-2, 0x4000002},         {2, 0x4000002},   {-65537, 0x4000001},
        {-ERR_MCDR, 0x4000034},  {ERR_SOCK, 0x4000028},
        {INT32_MIN, 0x4000000},  {INT32_MAX, 0x400FFFF}, {0, 0x4000000},
    };
    for (auto& c : cases) EXPECT_EQ(lumo_error_code(c.err), c.code) << c.err;
}

TEST_F(LogTest, ErrorLineLayout)
{
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_ERR, LUMOLOG_TAG_E "[0x%07X] [%s:%d] %s", lumo_error_code(-ERR_INVALID),
                    "app_init", 101, "Rte_Dds_Init fail !");
    std::string out = testing::internal::GetCapturedStdout();
    // The reset comes before the line break, so the colour ends on the line it began on.
    EXPECT_EQ(out, "\x1b[31m [2024-05-06 07:08:09.007] [LUMO/E] [0x4000001] [app_init:101] "
                   "Rte_Dds_Init fail !\x1b[0m\n");
    ASSERT_EQ(logcap::size(), 1u);
    const logcap::entry e = last();
    EXPECT_EQ(e.level, LUMO_LOG_LEVEL_ERROR);
    // The hook's text has no colour, time or line break, unlike the stdout form checked above.
    EXPECT_EQ(e.message, "[LUMO/E] [0x4000001] [app_init:101] Rte_Dds_Init fail !");
    /* The capture splits the prefix off. */
    EXPECT_TRUE(e.has_code);
    EXPECT_EQ(e.code, 0x4000001u);
    EXPECT_EQ(e.func, "app_init");
    EXPECT_EQ(e.line, 101);
    EXPECT_EQ(e.text, "Rte_Dds_Init fail !");
}

TEST_F(LogTest, PrFormsCarryFunctionAndLine)
{
    testing::internal::CaptureStdout();
    // Must stay directly above the pr_err call: the expected number is this line plus one.
    int line = __LINE__ + 1;
    pr_err(ERR_MCDR, "x=%d", 5);
    pr_info("ready");
    pr_debug("never %d", 1); // below the build threshold
    std::string out = testing::internal::GetCapturedStdout();
    std::string fn = __func__;
    EXPECT_NE(out.find("[LUMO/E] [0x4000034] [" + fn + ":" + std::to_string(line) + "] x=5"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\x1b[32m [2024-05-06 07:08:09.007] [LUMO/I] [" + fn), std::string::npos);
    EXPECT_EQ(out.find("never"), std::string::npos);
    const auto all = logcap::entries();
    // The debug call leaves no entry either, so it is dropped before the hook and not just before
    // stdout.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].func, fn);
    EXPECT_EQ(all[0].line, line);
    EXPECT_EQ(all[0].text, "x=5");
    EXPECT_EQ(all[1].level, LUMO_LOG_LEVEL_INFO);
    EXPECT_FALSE(all[1].has_code);
    EXPECT_EQ(all[1].func, fn);
    EXPECT_EQ(all[1].text, "ready");
}

TEST_F(LogTest, LevelsAndColours)
{
    // Indexed by the level passed in. The captured level is one higher, so 0 arrives as 1 and 5 as
    // 6.
    const char* colours[] = {"\x1b[35m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[36m", "\x1b[94m"};
    for (int lv = 0; lv <= 5; lv++) {
        testing::internal::CaptureStdout();
        lumo_log_output(lv, "m");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string(colours[lv]) + " [2024-05-06 07:08:09.007] m\x1b[0m\n");
        EXPECT_EQ(last().level, lv + 1);
    }
    // Levels outside 0 to 5 are dropped whole: no stdout text, not even a colour code, and no hook
    // call.
    for (int lv : {6, 100, -1, INT32_MIN}) {
        logcap::clear();
        testing::internal::CaptureStdout();
        lumo_log_output(lv, "nothing");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(logcap::empty());
    }
}

TEST_F(LogTest, LongMessageIsCutAt254)
{
    std::string msg(300, 'a');
    // A repeating alphabet shows where the cut falls: the last byte kept is index 253, a 't' (253
    // % 26 = 19). The reset and line break are still added after the cut.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)('a' + i % 26);
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_INFO, "%s", msg.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\x1b[32m [2024-05-06 07:08:09.007] " + msg.substr(0, 254) + "\x1b[0m\n");
    EXPECT_EQ(last().message, msg.substr(0, 254));
}

TEST_F(LogTest, MessageEndingInNewlinePutsResetOnNextLine)
{
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_INFO, "Rte_Dds_Init OK!.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[32m [2024-05-06 07:08:09.007] Rte_Dds_Init OK!.\n\x1b[0m\n");
    /* The hook gets the line break too, so whole-text checks can see it. */
    EXPECT_EQ(last().text, "Rte_Dds_Init OK!.\n");
}

TEST_F(LogTest, HookThatLogsDoesNotDeadlockOrClobber)
{
    // The logger calls this hook from inside a log call, so a plain lock held across the hook
    // would hang here. The nested line reaches stdout but is not captured, which leaves "outer" as
    // the sole entry.
    logcap::on_line([](const logcap::entry&) { lumo_log_output(LUMOLOG_WARN, "from hook"); });
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_INFO, "outer");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"outer"});
    EXPECT_NE(out.find("outer"), std::string::npos);
    EXPECT_NE(out.find("from hook"), std::string::npos);
}

TEST_F(LogTest, LinesFromTwoThreadsDoNotInterleave)
{
    const int n = 300;
    testing::internal::CaptureStdout();
    auto work = [](char c) {
        std::string body(100, c);
        for (int i = 0; i < n; i++) lumo_log_output(LUMOLOG_INFO, "%s", body.c_str());
    };
    std::thread a(work, 'a'), b(work, 'b');
    a.join();
    b.join();
    std::string out = testing::internal::GetCapturedStdout();
    size_t pos = 0;
    int lines = 0;
    const std::string prefix = "\x1b[32m [2024-05-06 07:08:09.007] ";
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // Must stop the test: going on with npos would make pos wrap to 0 and the loop run for
        // good.
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(pos, end - pos);
        // Prefix, 100 letters and the 4 bytes of the reset code. A line broken into by the other
        // thread would differ in length or fail the single-letter check below.
        ASSERT_EQ(line.size(), prefix.size() + 100 + 4);
        EXPECT_EQ(line.substr(0, prefix.size()), prefix);
        char c = line[prefix.size()];
        EXPECT_EQ(line.substr(prefix.size(), 100), std::string(100, c));
        pos = end + 1;
        lines++;
    }
    EXPECT_EQ(lines, 2 * n);
}

} // namespace

// test-labels: threads
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <thread>

#include "lumo/utils/log.h"

namespace {

void fixed_clock(lumo_log_time* t)
{
    *t = lumo_log_time{2024, 5, 6, 7, 8, 9, 7};
}

int hook_calls;
std::string hook_text;
lumo_log_t hook_level;
bool hook_logs;

} // namespace

extern "C" void lumo_log_print_post(lumo_log_t level, const char* message)
{
    hook_calls++;
    hook_level = level;
    hook_text = message;
    if (hook_logs) lumo_log_output(LUMOLOG_WARN, "from hook");
}

namespace {

struct LogTest : ::testing::Test {
    void SetUp() override
    {
        lumo_log_set_clock(fixed_clock);
        hook_calls = 0;
        hook_text.clear();
        hook_logs = false;
    }
    void TearDown() override { lumo_log_set_clock(nullptr); }
};

TEST_F(LogTest, ErrorCodeTable)
{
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
    EXPECT_EQ(out, "\x1b[31m [2024-05-06 07:08:09.007] [LUMO/E] [0x4000001] [app_init:101] "
                   "Rte_Dds_Init fail !\x1b[0m\n");
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(hook_level, LUMO_LOG_LEVEL_ERROR);
    EXPECT_EQ(hook_text, "[LUMO/E] [0x4000001] [app_init:101] Rte_Dds_Init fail !");
}

TEST_F(LogTest, PrFormsCarryFunctionAndLine)
{
    testing::internal::CaptureStdout();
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
    EXPECT_EQ(hook_calls, 2);
}

TEST_F(LogTest, LevelsAndColours)
{
    const char* colours[] = {"\x1b[35m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[36m", "\x1b[94m"};
    for (int lv = 0; lv <= 5; lv++) {
        testing::internal::CaptureStdout();
        lumo_log_output(lv, "m");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string(colours[lv]) + " [2024-05-06 07:08:09.007] m\x1b[0m\n");
        EXPECT_EQ(hook_level, lv + 1);
    }
    for (int lv : {6, 100, -1, INT32_MIN}) {
        hook_calls = 0;
        testing::internal::CaptureStdout();
        lumo_log_output(lv, "nothing");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(hook_calls, 0);
    }
}

TEST_F(LogTest, LongMessageIsCutAt254)
{
    std::string msg(300, 'a');
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)('a' + i % 26);
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_INFO, "%s", msg.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\x1b[32m [2024-05-06 07:08:09.007] " + msg.substr(0, 254) + "\x1b[0m\n");
    EXPECT_EQ(hook_text.size(), 254u);
}

TEST_F(LogTest, MessageEndingInNewlinePutsResetOnNextLine)
{
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_INFO, "Rte_Dds_Init OK!.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[32m [2024-05-06 07:08:09.007] Rte_Dds_Init OK!.\n\x1b[0m\n");
}

TEST_F(LogTest, HookThatLogsDoesNotDeadlockOrClobber)
{
    hook_logs = true;
    testing::internal::CaptureStdout();
    lumo_log_output(LUMOLOG_INFO, "outer");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hook_text, "outer");
    EXPECT_NE(out.find("outer"), std::string::npos);
    EXPECT_NE(out.find("from hook"), std::string::npos);
    EXPECT_EQ(hook_calls, 1);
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
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(pos, end - pos);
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

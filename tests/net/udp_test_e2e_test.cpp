/* The subscriber test program (short build: a few samples, 100 ms checks)
 * against the companion publisher, as separate processes on loopback. */
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

#ifndef UDP_TEST_SUB
#define UDP_TEST_SUB ""
#define UDP_TEST_PUB ""
#define UDP_TEST_SUCCESS_CNT 5
#endif

namespace
{

constexpr int SUB_GOAL = UDP_TEST_SUCCESS_CNT;
constexpr int RUN_TIMEOUT_MS = 60000;

using childproc::child;
using childproc::count_of;
using childproc::exited_ok;
using childproc::sleep_ms;
using childproc::slurp;
using childproc::stop;
using childproc::wait_exit;

std::string g_dir;

/* Starts args[0] with the rest as arguments, output to <name>.log. */
child spawn(const std::vector<std::string>& args, const std::string& name)
{
    return childproc::spawn(args, g_dir + "/" + name + ".log");
}

struct rx_line {
    int count;
    int id; /* the publisher's id, from "HelloWorld <id>" */
};

std::vector<rx_line> rx_lines(const std::string& log)
{
    static const std::regex re(R"(rx msg\[(-?\d+)\] : sample msg = HelloWorld (\d+))");
    std::vector<rx_line> v;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        v.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
    return v;
}

/* Waits until the log holds at least n rx lines. */
bool wait_rx(const child& c, size_t n, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (rx_lines(slurp(c.out)).size() >= n) return true;
        sleep_ms(50);
    }
    return false;
}

/* Nothing a sanitizer build reports, in any program's output. */
void expect_no_sanitizer_report(const child& c)
{
    const std::string log = slurp(c.out);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

/* A finished subscriber: exit 0, exactly SUB_GOAL rx lines counting 1, 2,
 * ..., and the success line after the last of them. */
void expect_sub_passed(const child& sub)
{
    const std::string log = slurp(sub.out);
    SCOPED_TRACE("subscriber log:\n" + log);
    EXPECT_TRUE(exited_ok(sub)) << "wait status " << sub.status;
    const std::vector<rx_line> rx = rx_lines(log);
    ASSERT_EQ(rx.size(), (size_t)SUB_GOAL);
    for (size_t i = 0; i < rx.size(); ++i)
        EXPECT_EQ(rx[i].count, (int)i + 1);
    EXPECT_EQ(count_of(log, "~~~ Run successfully ~~~"), 1u);
    EXPECT_GT(log.find("~~~ Run successfully ~~~"), log.rfind("rx msg["));
    EXPECT_EQ(count_of(log, "Rte_Dds_Init OK!."), 1u);
    expect_no_sanitizer_report(sub);
}

/* Samples of one publisher run come out oldest first. */
void expect_ids_increasing(const child& sub)
{
    const std::vector<rx_line> rx = rx_lines(slurp(sub.out));
    for (size_t i = 1; i < rx.size(); ++i)
        EXPECT_GT(rx[i].id, rx[i - 1].id) << "line " << i;
}

std::vector<std::string> pub_args(bool reliable, const char* period = "50")
{
    return {UDP_TEST_PUB, "--count", "0",
            "--period",   period,    reliable ? "--reliable" : "--best-effort"};
}

class UdpTestE2e : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        g_dir = childproc::make_log_dir("udp_test_e2e");
        ASSERT_FALSE(g_dir.empty());
    }

    /* The programs' logs stay for a look only when something failed. */
    static void TearDownTestSuite()
    {
        const ::testing::TestSuite* ts = ::testing::UnitTest::GetInstance()->current_test_suite();
        childproc::drop_log_dir(g_dir, ts != nullptr && ts->Passed());
    }

    void SetUp() override
    {
        if (std::string(UDP_TEST_SUB).empty()) GTEST_SKIP() << "programs not configured";
    }
};

TEST_F(UdpTestE2e, SubscriberReachesItsCount)
{
    struct {
        const char* name;
        bool pub_first;
        bool reliable;
    } const cases[] = {
        {"pub_first_best_effort", true, false},
        {"sub_first_best_effort", false, false},
        {"pub_first_reliable", true, true},
        {"sub_first_reliable", false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        child pub, sub;
        if (tc.pub_first) {
            pub = spawn(pub_args(tc.reliable), std::string(tc.name) + "_pub");
            sleep_ms(500);
            sub = spawn({UDP_TEST_SUB}, std::string(tc.name) + "_sub");
        } else {
            sub = spawn({UDP_TEST_SUB}, std::string(tc.name) + "_sub");
            sleep_ms(500);
            pub = spawn(pub_args(tc.reliable), std::string(tc.name) + "_pub");
        }
        ASSERT_TRUE(wait_exit(sub, RUN_TIMEOUT_MS)) << slurp(sub.out) << "\npub:\n"
                                                    << slurp(pub.out);
        expect_sub_passed(sub);
        expect_ids_increasing(sub);
        EXPECT_EQ(pub.pid > 0, true) << "the publisher ended early:\n" << slurp(pub.out);
        stop(pub);
        expect_no_sanitizer_report(pub);
    }
}

TEST_F(UdpTestE2e, TwoSubscribersAtOnce)
{
    child pub, sub1, sub2;
    sub1 = spawn({UDP_TEST_SUB}, "two_sub1");
    sub2 = spawn({UDP_TEST_SUB}, "two_sub2");
    pub = spawn(pub_args(false), "two_pub");
    ASSERT_TRUE(wait_exit(sub1, RUN_TIMEOUT_MS)) << slurp(sub1.out);
    ASSERT_TRUE(wait_exit(sub2, RUN_TIMEOUT_MS)) << slurp(sub2.out);
    expect_sub_passed(sub1);
    expect_sub_passed(sub2);
    expect_ids_increasing(sub1);
    expect_ids_increasing(sub2);
    stop(pub);
    expect_no_sanitizer_report(pub);
}

/* The publisher goes away after the first sample and a new one (new
 * session, ids from 1 again) takes over; the subscriber still gets there. */
TEST_F(UdpTestE2e, PublisherRestartedMidway)
{
    child pub, pub2, sub;
    sub = spawn({UDP_TEST_SUB}, "restart_sub");
    pub = spawn(pub_args(true, "100"), "restart_pub1");
    ASSERT_TRUE(wait_rx(sub, 1, RUN_TIMEOUT_MS)) << slurp(sub.out);
    stop(pub);
    /* Let the subscriber drain what the first publisher left in its history. */
    sleep_ms(1000);
    const size_t before = rx_lines(slurp(sub.out)).size();
    ASSERT_LT(before, (size_t)SUB_GOAL) << "precondition: the second publisher must be needed";
    pub2 = spawn(pub_args(true, "100"), "restart_pub2");
    ASSERT_TRUE(wait_exit(sub, RUN_TIMEOUT_MS)) << slurp(sub.out) << "\npub2:\n" << slurp(pub2.out);
    expect_sub_passed(sub);
    stop(pub2);
    expect_no_sanitizer_report(pub);
    expect_no_sanitizer_report(pub2);
}

/* Without a usable network Rte_Dds_Init keeps failing; the subscriber retries
 * at most once per 5 ms tick instead of spinning. */
TEST_F(UdpTestE2e, FailedInitIsRetriedOncePerTick)
{
    child sub;
    /* A namespace of its own whose loopback is down: no socket can be set up. */
    sub = spawn({"/usr/bin/unshare", "--net", "--", UDP_TEST_SUB}, "noinit_sub");
    const int run_ms = 1000;
    sleep_ms(run_ms);
    ASSERT_EQ(sub.pid > 0 && waitpid(sub.pid, &sub.status, WNOHANG) == 0, true)
        << "the subscriber must keep retrying:\n"
        << slurp(sub.out);
    struct rusage ru = {};
    kill(sub.pid, SIGKILL);
    ASSERT_EQ(wait4(sub.pid, &sub.status, 0, &ru), sub.pid);
    sub.pid = -1;
    const std::string log = slurp(sub.out);
    const size_t fails = count_of(log, "Rte_Dds_Init fail !");
    EXPECT_GE(fails, 2u) << log.substr(0, 4000);
    /* 200 ticks per second, with room for a slow start. */
    EXPECT_LE(fails, (size_t)(run_ms / 5 + 20)) << log.substr(0, 4000);
    EXPECT_EQ(count_of(log, "Rte_Dds_Init OK!."), 0u);
}

TEST_F(UdpTestE2e, PublisherOptions)
{
    struct {
        std::vector<std::string> args;
        int status;
        const char* text; /* in the output */
    } const cases[] = {
        {{"--help"}, 0, "usage:"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"extra"}, 2, "unknown option 'extra'"},
        {{"--count"}, 2, "needs a value"},
        {{"--count", "-1"}, 2, "bad value '-1' for --count"},
        {{"--count", "12x"}, 2, "bad value '12x' for --count"},
        {{"--count", "99999999999"}, 2, "bad value"},
        {{"--count="}, 2, "bad value '' for --count"},
        {{"--period", "0"}, 2, "bad value '0' for --period"},
        {{"--period=3600001"}, 2, "bad value '3600001' for --period"},
        {{"--period", " 5"}, 2, "bad value"},
        {{"--reliable=1"}, 2, "unknown option"},
    };
    int i = 0;
    for (const auto& tc : cases) {
        std::vector<std::string> args = {UDP_TEST_PUB};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        child c = spawn(args, "opts" + std::to_string(i++));
        ASSERT_TRUE(wait_exit(c, 5000));
        const std::string log = slurp(c.out);
        SCOPED_TRACE(tc.args[0] + ":\n" + log);
        ASSERT_TRUE(WIFEXITED(c.status));
        EXPECT_EQ(WEXITSTATUS(c.status), tc.status);
        EXPECT_NE(log.find(tc.text), std::string::npos);
        EXPECT_EQ(log.find("Rte_Dds_Init"), std::string::npos) << "nothing is started";
    }
}

/* Waits until `what` appears at least n times in the program's log. */
bool wait_count(const child& c, const std::string& what, size_t n, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (count_of(slurp(c.out), what) >= n) return true;
        sleep_ms(50);
    }
    return false;
}

/* A program that ends tears its participant down: its peers see it leave at
 * once, well within the 20 s lease, whether the publisher is stopped by
 * SIGTERM or SIGINT, or the subscriber reaches its count or is stopped. */
TEST_F(UdpTestE2e, EndedProgramsLeaveAtOnce)
{
    constexpr int LEAVE_MS = 5000;
    const std::string pub_gone = "Remote ptcp offline: app1_127.0.0.1";
    const std::string sub_gone = "Remote ptcp offline: app2_127.0.0.1";
    const std::string torn_down = "~~~ Participant torn down ~~~";
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string tag = sig == SIGTERM ? "term" : "int";
        SCOPED_TRACE(tag);
        /* The publisher stops while the subscriber still waits for samples. */
        child sub = spawn({UDP_TEST_SUB}, "leave_" + tag + "_sub");
        child pub = spawn(pub_args(true, "500"), "leave_" + tag + "_pub");
        ASSERT_TRUE(wait_rx(sub, 1, RUN_TIMEOUT_MS)) << slurp(sub.out);
        kill(pub.pid, sig);
        ASSERT_TRUE(wait_exit(pub, LEAVE_MS)) << slurp(pub.out);
        EXPECT_TRUE(exited_ok(pub)) << "wait status " << pub.status;
        EXPECT_EQ(1u, count_of(slurp(pub.out), torn_down));
        EXPECT_TRUE(wait_count(sub, pub_gone, 1, LEAVE_MS)) << slurp(sub.out);
        EXPECT_LT(rx_lines(slurp(sub.out)).size(), (size_t)SUB_GOAL) << "precondition";

        /* The subscriber reaches its count and leaves; a second one is
         * stopped by the signal. */
        child pub2 = spawn(pub_args(true, "50"), "leave_" + tag + "_pub2");
        ASSERT_TRUE(wait_exit(sub, RUN_TIMEOUT_MS)) << slurp(sub.out);
        expect_sub_passed(sub);
        EXPECT_TRUE(wait_count(pub2, sub_gone, 1, LEAVE_MS)) << slurp(pub2.out);
        child sub2 = spawn({UDP_TEST_SUB}, "leave_" + tag + "_sub2");
        ASSERT_TRUE(wait_rx(sub2, 1, RUN_TIMEOUT_MS)) << slurp(sub2.out);
        kill(sub2.pid, sig);
        ASSERT_TRUE(wait_exit(sub2, LEAVE_MS)) << slurp(sub2.out);
        EXPECT_TRUE(WIFEXITED(sub2.status) && WEXITSTATUS(sub2.status) == 1)
            << "wait status " << sub2.status;
        EXPECT_TRUE(wait_count(pub2, sub_gone, 2, LEAVE_MS)) << slurp(pub2.out);
        stop(pub2);
        expect_no_sanitizer_report(pub);
        expect_no_sanitizer_report(sub2);
    }
}

} // namespace

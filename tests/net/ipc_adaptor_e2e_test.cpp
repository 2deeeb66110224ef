// test-labels: threads
/* The adaptor example pair as separate processes over the IPC transport:
 * ipc_pub publishes by topic name, ipc_sub receives through
 * DDS_Recv_Adaptor. Nothing of theirs goes over UDP. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

#ifndef IPC_PUB
// Runs the two example programs as child processes and judges them only by what they log and how
// they exit. The subscriber's log is parsed into samples by rx_lines(), which the counting,
// waiting and order checks build on, while udp_sockets() shows that no UDP socket is open during
// the traffic. The fixture gives the children a shared log directory, and the tests cover both
// start orders, a restarted publisher, a killed subscriber and bad command lines.
#define IPC_PUB ""
#define IPC_SUB ""
#endif

namespace
{

using namespace childproc;

// An upper bound for one wait, not a delay: the waits return as soon as their condition holds.
constexpr int RUN_TIMEOUT_MS = 60000;
std::string g_dir;

struct rx_line {
    bool reliable;
    int id;
};

// Parses a whole log into samples in the order they were written. A line "recv ipc_reliable 7
// HelloIPC 7" gives {true, 7}; text that does not match is skipped, so an empty log gives an empty
// vector.
std::vector<rx_line> rx_lines(const std::string& log)
{
    // Static, so the pattern is compiled once although wait_rx() parses the log again on each
    // pass.
    static const std::regex re(R"(recv (ipc_reliable|ipc_best_effort) (\d+) HelloIPC (\d+))");
    std::vector<rx_line> v;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
        EXPECT_EQ((*it)[2], (*it)[3]) << "id and text of one sample";
        v.push_back({(*it)[1] == "ipc_reliable", std::stoi((*it)[2])});
    }
    return v;
}

size_t count_rx(const child& c, bool reliable)
{
    size_t n = 0;
    for (const rx_line& l : rx_lines(c.log()))
        n += l.reliable == reliable;
    return n;
}

// Waits for n reliable samples; best-effort ones do not count here. Only the sleeps are added up,
// so the time spent parsing the log comes on top of timeout_ms.
bool wait_rx(const child& c, size_t n, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (count_rx(c, true) >= n) return true;
        sleep_ms(50);
    }
    return false;
}

/* Sockets open in this network namespace (the test's and its children's),
 * from the kernel's table: one line per socket after the header. */
size_t udp_sockets()
{
    size_t n = 0;
    for (const char* f : {"/proc/net/udp", "/proc/net/udp6"}) {
        const std::string t = slurp(f);
        const size_t lines = count_of(t, "\n");
        // Takes off the header line: three newlines mean two sockets. The test for zero keeps an
        // empty text from wrapping the unsigned count.
        n += lines > 0 ? lines - 1 : 0;
    }
    return n;
}

/* Within one publisher run reliable ids follow each other without a gap and
 * best-effort ids only go up; a restarted publisher starts again from 1. */
void expect_runs_in_order(const std::vector<rx_line>& rx, size_t expected_runs)
{
    size_t rel_runs = 1, be_restarts = 0;
    // 0 stands for "none seen yet", which works because ids start from 1.
    int last_rel = 0, last_be = 0;
    for (const rx_line& l : rx) {
        if (l.reliable) {
            // An id that does not go up marks a new run: 5, 6, 7, 1, 2 is two runs, while 5, 6, 8
            // fails below because 7 is missing. The first id is not checked, as a subscriber may
            // join a publisher that is already sending.
            if (last_rel != 0 && l.id <= last_rel) {
                rel_runs++;
            } else if (last_rel != 0) {
                EXPECT_EQ(l.id, last_rel + 1) << "reliable sample lost";
            }
            last_rel = l.id;
        } else {
            be_restarts += last_be != 0 && l.id <= last_be;
            last_be = l.id;
        }
    }
    EXPECT_EQ(rel_runs, expected_runs);
    // Only an upper bound, because a restart stays unseen when the first best-effort id after it
    // is higher than the last one before. expected_runs must be at least 1, or the unsigned
    // subtraction wraps.
    EXPECT_LE(be_restarts, expected_runs - 1);
}

void expect_clean(const child& c)
{
    // Read once, so the text printed on a failure is the text that was searched.
    const std::string log = c.log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed:"), std::string::npos) << log;
}

class IpcAdaptorE2e : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        g_dir = make_log_dir("ipc_adaptor_e2e");
        ASSERT_FALSE(g_dir.empty());
    }

    static void TearDownTestSuite()
    {
        const ::testing::TestSuite* ts = ::testing::UnitTest::GetInstance()->current_test_suite();
        // The directory is dropped with the suite's result; a suite that cannot be found counts as
        // not passed.
        drop_log_dir(g_dir, ts != nullptr && ts->Passed());
    }

    void SetUp() override
    {
        if (std::string(IPC_PUB).empty()) GTEST_SKIP() << "programs not configured";
        // The later checks for zero sockets only mean something from a start at zero. The count
        // covers the network namespace, so a socket of an unrelated process there fails this too.
        ASSERT_EQ(udp_sockets(), 0u) << "a socket left over";
    }

    // The tests use a different name per child, which keeps the samples of two processes apart
    // when a log is parsed.
    static std::string log(const char* name)
    {
        return g_dir + "/" + name + ".log";
    }
};

TEST_F(IpcAdaptorE2e, ReliableAndBestEffortSamplesCrossOnlyOverIpc)
{
    struct {
        const char* name;
        bool pub_first;
    } const cases[] = {{"pub_first", true}, {"sub_first", false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        child pub, sub;
        const std::string name = tc.name;
        if (tc.pub_first) pub = spawn({IPC_PUB, "--period", "20"}, log((name + "_pub").c_str()));
        sub = spawn({IPC_SUB, "--count", "20"}, log((name + "_sub").c_str()));
        if (!tc.pub_first) {
            // Gives the subscriber a head start, so that it is the one waiting for its peer.
            sleep_ms(300);
            pub = spawn({IPC_PUB, "--period", "20"}, log((name + "_pub").c_str()));
        }
        ASSERT_TRUE(wait_rx(sub, 3, RUN_TIMEOUT_MS)) << sub.log() << "\npub:\n" << pub.log();
        // Checked after samples have arrived, when the transports of both programs are in use;
        // after they exit, a zero would prove nothing.
        EXPECT_EQ(udp_sockets(), 0u) << slurp("/proc/net/udp");
        ASSERT_TRUE(wait_exit(sub, RUN_TIMEOUT_MS)) << sub.log();
        EXPECT_TRUE(exited_ok(sub)) << sub.log();
        const std::vector<rx_line> rx = rx_lines(sub.log());
        // The subscriber must reach its count on both topics before it exits. More than 20 is
        // fine, since samples go on arriving until it stops.
        EXPECT_GE(count_rx(sub, true), 20u);
        EXPECT_GE(count_rx(sub, false), 20u);
        expect_runs_in_order(rx, 1);
        EXPECT_EQ(count_of(sub.log(), "unexpected size"), 0u);
        // The publisher was given no count, so it has to outlive its subscriber.
        EXPECT_TRUE(running(pub)) << pub.log();
        stop(pub);
        expect_clean(sub);
        expect_clean(pub);
    }
}

/* The publisher is killed after a few samples and started again (a new
 * participant, ids from 1); the subscriber goes on to its count. */
TEST_F(IpcAdaptorE2e, PublisherRestarted)
{
    child sub = spawn({IPC_SUB, "--count", "40"}, log("restart_sub"));
    child pub = spawn({IPC_PUB, "--period", "20"}, log("restart_pub1"));
    ASSERT_TRUE(wait_rx(sub, 5, RUN_TIMEOUT_MS)) << sub.log() << "\npub:\n" << pub.log();
    stop(pub);
    const size_t before = count_rx(sub, true);
    // If the first publisher had already delivered all 40, the subscriber could finish without the
    // second, and the two runs expected below would not appear.
    ASSERT_LT(before, 40u) << "precondition: the second publisher must be needed";
    sleep_ms(200);
    child pub2 = spawn({IPC_PUB, "--period", "20"}, log("restart_pub2"));
    ASSERT_TRUE(wait_exit(sub, RUN_TIMEOUT_MS)) << sub.log() << "\npub2:\n" << pub2.log();
    EXPECT_TRUE(exited_ok(sub)) << sub.log();
    expect_runs_in_order(rx_lines(sub.log()), 2);
    expect_clean(sub);
    expect_clean(pub2);
}

/* The subscriber is killed mid-stream: the publisher goes on without a flood
 * of errors, says once that its peer is gone, and serves the subscriber
 * that comes next. */
TEST_F(IpcAdaptorE2e, PeerKilledMidStream)
{
    child pub = spawn({IPC_PUB, "--period", "10"}, log("kill_pub"));
    child sub = spawn({IPC_SUB, "--count", "0"}, log("kill_sub1"));
    ASSERT_TRUE(wait_rx(sub, 5, RUN_TIMEOUT_MS)) << sub.log() << "\npub:\n" << pub.log();
    const char* const absent = "IPC: peer @lumo_ipc_sub is not there: messages to it are dropped";
    const char* const back = "IPC: peer @lumo_ipc_sub reachable again";
    // The publisher starts first and may have reported the missing subscriber already, so only the
    // increase after the kill is compared.
    const size_t absent_before = count_of(pub.log(), absent);
    stop(sub);
    sleep_ms(1500); /* 150 samples per topic into the void */
    ASSERT_TRUE(running(pub)) << pub.log();
    const std::string gone = pub.log();
    // Exactly one more line, however many samples were dropped in the meantime.
    EXPECT_EQ(count_of(gone, absent), absent_before + 1) << gone;
    EXPECT_EQ(count_of(gone, "[LUMO/E]"), 0u) << gone;
    // Taken before the second subscriber starts, so that its arrival accounts for exactly one more
    // "reachable again" line.
    const size_t back_before = count_of(gone, back);

    child sub2 = spawn({IPC_SUB, "--count", "10"}, log("kill_sub2"));
    ASSERT_TRUE(wait_exit(sub2, RUN_TIMEOUT_MS)) << sub2.log() << "\npub:\n" << pub.log();
    EXPECT_TRUE(exited_ok(sub2)) << sub2.log();
    expect_runs_in_order(rx_lines(sub2.log()), 1);
    EXPECT_TRUE(running(pub)) << pub.log();
    EXPECT_EQ(count_of(pub.log(), back), back_before + 1);
    stop(pub);
    expect_clean(pub);
    expect_clean(sub2);
}

// Bad options must end either program with status 2 and a usage text: a missing value, a value out
// of range, trailing characters, a stray argument or an unknown option.
TEST_F(IpcAdaptorE2e, CommandLines)
{
    struct {
        const char* program;
        std::vector<std::string> args;
    } const cases[] = {
        {IPC_PUB, {"--count"}},      {IPC_PUB, {"--period", "0"}}, {IPC_PUB, {"--period", "12x"}},
        {IPC_PUB, {"extra"}},        {IPC_SUB, {"--count", "-1"}}, {IPC_SUB, {"--count"}},
        {IPC_SUB, {"--bogus", "1"}},
    };
    int i = 0;
    for (const auto& tc : cases) {
        std::vector<std::string> args = {tc.program};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        child c = spawn(args, log(("opts" + std::to_string(i++)).c_str()));
        ASSERT_TRUE(wait_exit(c, 5000));
        // Built after the child has ended, so the trace holds its complete log. The args[0] access
        // needs at least one argument per case.
        SCOPED_TRACE(args[0] + " " + tc.args[0] + ":\n" + c.log());
        // The exit status below is only defined for a child that exited by itself, not for one
        // ended by a signal.
        ASSERT_TRUE(WIFEXITED(c.status));
        EXPECT_EQ(WEXITSTATUS(c.status), 2);
        EXPECT_NE(c.log().find("usage:"), std::string::npos);
    }
}

} // namespace

/* Static discovery and writer liveliness between separate processes on
 * loopback: the static publisher and subscriber exchange samples while a
 * packet capture on lo sees no endpoint discovery message, a restarted
 * subscriber is matched again; a stopped dynamic publisher is reported lost
 * by a subscriber with a finite lease within lease + one tick. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

using childproc::exec_args;
using childproc::sleep_ms;
using childproc::slurp;

#ifndef WATCH_SUB
#define WATCH_SUB ""
#define WATCH_SUB_STATIC ""
#define PUB_TEST ""
#define PUB_TEST_STATIC ""
#endif

namespace
{

// With the 2000 ms lease used below, this tick and the scheduling slack allow a loss report up to
// 2000 + 5 + 150 = 2155 ms after the stop.
constexpr int TICK_MS = 5;
/* Two processes share two cores with whatever else runs (a parallel test
 * run): what a loss report may lag behind the lease beyond its tick. The
 * bound in timer ticks is checked exactly by the unit tests. */
constexpr int SCHED_SLACK_MS = 150;

// Wall-clock milliseconds, because the result is subtracted from a "t=" value that another process
// printed. The two must count from the same epoch.
long long now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Owns one child process. A pid of -1 means there is nothing left to signal or reap. Otherwise the
// destructor kills the child and waits for it, so a test that returns early on a failed ASSERT
// leaves neither a running process nor a zombie.
struct proc {
    pid_t pid = -1;
    std::string log;
    int status = -1;
    ~proc()
    {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Returns void because ASSERT_NE needs that; the child is handed back through `p`. Each call makes
// a new directory, so two runs under the same name never share a log.
void start(proc& p, const std::vector<std::string>& args, const std::string& name)
{
    char dir[] = "/tmp/wlp_e2e_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    p.log = std::string(dir) + "/" + name + ".log";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and the stdio buffers copied from the test process, which
        // would otherwise run or be flushed a second time in the child.
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        exec_args(args);
    }
    p.pid = pid;
}

// False covers both a timeout and an unsuccessful exit. The pid tells them apart: it is -1 once
// the child was reaped and unchanged after a timeout.
bool wait_exit(proc& p, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (waitpid(p.pid, &p.status, WNOHANG) == p.pid) {
            // The kernel may reuse a reaped pid, so it is forgotten here before the destructor
            // could signal an unrelated process.
            p.pid = -1;
            return WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
        }
        sleep_ms(20);
    }
    return false;
}

/* The first line of the log from byte `from` on matching `re`; its "t=" in
 * *t. */
bool wait_for(const proc& p, const std::regex& re, size_t from, int timeout_ms, long long* t,
              size_t* end = nullptr)
{
    // The bound is inclusive, so a timeout of 0 still looks at the log once. The liveliness test
    // uses that to check that a line is absent.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        const std::string log = slurp(p.log);
        if (log.size() > from) {
            std::smatch m;
            const std::string tail = log.substr(from);
            if (std::regex_search(tail, m, re)) {
                std::smatch tm;
                const std::string line = m.str(0);
                static const std::regex tre(R"(t=(\d+))");
                if (t != nullptr && std::regex_search(line, tm, tre)) *t = std::stoll(tm.str(1));
                // The match position is relative to the tail, so `from` is added back. With from
                // 100, a match at 20 and 40 characters long, *end is 160, ready to be the next
                // call's `from`.
                if (end != nullptr) *end = from + (size_t)m.position(0) + line.size();
                return true;
            }
        }
        sleep_ms(10);
    }
    return false;
}

/* RTPS traffic on lo, by kind of submessage and endpoint. */
struct capture {
    std::atomic<bool> stop{false};
    std::atomic<int> sedp{0}; /* anything to or from an endpoint-discovery entity */
    std::atomic<int> announcements{0};
    std::atomic<int> user_data{0};
    std::thread th;
    int fd = -1;

    // The two top bits of the last byte must be set as well. 00 00 03 C7 passes, while 00 00 03 03
    // is an application entity with the same key and does not.
    static bool sedp_id(const uint8_t* e)
    {
        return e[0] == 0 && e[1] == 0 && (e[2] == 3 || e[2] == 4) && (e[3] & 0xC0) == 0xC0;
    }
    // Walks the submessages behind the 20-byte RTPS header. Each starts with an id, a flags byte
    // and a 16-bit length whose byte order follows flag bit 0: bytes 10 00 mean 16 with the bit
    // set and 4096 without.
    void datagram(const uint8_t* p, size_t n)
    {
        if (n < 20 || memcmp(p, "RTPS", 4) != 0) return;
        for (size_t off = 20; off + 4 <= n;) {
            const uint8_t id = p[off];
            const bool le = (p[off + 1] & 1) != 0;
            const uint16_t len = le ? (uint16_t)(p[off + 2] | p[off + 3] << 8)
                                    : (uint16_t)(p[off + 2] << 8 | p[off + 3]);
            const uint8_t* body = p + off + 4;
            const size_t left = n - off - 4;
            const uint8_t* ids = nullptr;                 /* reader id, then writer id */
            // DATA carries four bytes of flags and an offset before its entity ids, hence the +4
            // and the 12 bytes required.
            if (id == 0x15 && left >= 12) ids = body + 4; /* DATA */
            if ((id == 0x06 || id == 0x07 || id == 0x08) && left >= 8)
                ids = body; /* ACKNACK, HB, GAP */
            if (ids != nullptr) {
                if (sedp_id(ids) || sedp_id(ids + 4)) sedp++;
                if (id == 0x15 && ids[7] == 0xC2 && ids[5] == 0x01) announcements++;
                if (id == 0x15 && ids[7] == 0x03) user_data++;
            }
            // A zero length gives no distance to the next header. Going on would read this
            // submessage's body as headers.
            if (len == 0) break;
            off += 4 + len;
        }
    }
    bool begin()
    {
        // SOCK_DGRAM on a packet socket removes the link-layer header, so the buffer starts at the
        // IP header.
        fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd < 0) return false;
        th = std::thread([this] {
            std::vector<uint8_t> buf(65536);
            while (!stop) {
                struct pollfd pfd = {fd, POLLIN, 0};
                // The 20 ms timeout makes the thread look at `stop` even without traffic, which
                // bounds the join in the destructor.
                if (poll(&pfd, 1, 20) <= 0) continue;
                const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                if (r < 28) continue;
                const uint8_t* ip = buf.data();
                // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. IP options make
                // it larger, so the length is checked again below.
                const size_t ihl = (size_t)(ip[0] & 0x0F) * 4;
                if (ip[9] != IPPROTO_UDP || (size_t)r < ihl + 8) continue;
                datagram(ip + ihl + 8, (size_t)r - ihl - 8);
            }
        });
        return true;
    }
    ~capture()
    {
        // The thread must have ended before the descriptor is closed, or it could poll a number
        // that already belongs to something else.
        stop = true;
        if (th.joinable()) th.join();
        if (fd >= 0) close(fd);
    }
};

TEST(StaticDiscovery, MatchesWithoutEndpointDiscoveryAndAgainAfterARestart)
{
    // Declared and started before the processes, so the capture covers their startup and is
    // destroyed after them.
    capture cap;
    ASSERT_TRUE(cap.begin()) << "a packet socket needs the network namespace of tools/netns-run";
    proc pub;
    start(pub, {PUB_TEST_STATIC, "--count", "0", "--period", "50"}, "pub");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first subscriber" : "restarted subscriber");
        // Local to the loop body, so the second pass has a new process and an empty log; the first
        // run's output cannot satisfy its checks.
        proc sub;
        start(sub, {WATCH_SUB_STATIC, "--count", "5", "--seconds", "20"}, "sub");
        EXPECT_TRUE(wait_exit(sub, 25000)) << slurp(sub.log);
        EXPECT_NE(std::string::npos, slurp(sub.log).find("watch_sub: received 5 samples"));
    }
    sleep_ms(200); /* the last datagrams through the capture */
    // These two checks give the zero below its meaning: a capture that saw no traffic would also
    // count no endpoint discovery.
    EXPECT_GT(cap.announcements.load(), 0) << "the capture saw the participants";
    EXPECT_GT(cap.user_data.load(), 0);
    EXPECT_EQ(0, cap.sedp.load()) << "static discovery sent endpoint discovery messages";
}

TEST(Liveliness, StoppedPublisherIsReportedLostWithinLeasePlusOneTick)
{
    const int lease_ms = 2000;
    const int sample_ms = 300; /* and automatic announcements every 1000 ms */
    proc sub;
    start(sub,
          {WATCH_SUB, "--liveliness", "automatic", "--lease", std::to_string(lease_ms), "--seconds",
           "30"},
          "sub");
    proc pub;
    start(pub,
          {PUB_TEST, "--count", "0", "--period", std::to_string(sample_ms), "--liveliness",
           "automatic", "--lease", std::to_string(lease_ms)},
          "pub");
    // "state=" must be followed directly by "alive", so a not_alive line does not match.
    static const std::regex alive(R"(liveliness state=alive .*t=\d+)");
    static const std::regex lost(R"(liveliness state=not_alive .*t=\d+)");
    size_t mark = 0;
    ASSERT_TRUE(wait_for(sub, alive, 0, 15000, nullptr, &mark)) << slurp(sub.log);
    sleep_ms(1500);
    // The later search starts at this size, so only a loss logged after this point counts.
    const size_t before = slurp(sub.log).size();
    EXPECT_FALSE(wait_for(sub, lost, mark, 0, nullptr)) << "lost while the publisher ran";
    const long long stopped = now_ms();
    // A stopped process cannot announce that it leaves, so the subscriber has only the expired
    // lease to go by.
    ASSERT_EQ(0, kill(pub.pid, SIGSTOP));
    long long t = 0;
    ASSERT_TRUE(wait_for(sub, lost, before, 5000, &t, &mark)) << slurp(sub.log);
    const long long delay = t - stopped;
    EXPECT_LE(delay, lease_ms + TICK_MS + SCHED_SLACK_MS);
    // The lease runs from the last message received, not from the stop. If that came 1000 ms
    // earlier, the report is due 1000 ms after the stop.
    EXPECT_GE(delay, lease_ms - 1000) << "the last sign of life came at most 1 s before";
    ASSERT_EQ(0, kill(pub.pid, SIGCONT));
    // `mark` now lies behind the loss line, so this needs a new alive report and not the one from
    // startup.
    EXPECT_TRUE(wait_for(sub, alive, mark, 3000, nullptr)) << slurp(sub.log);
}

} // namespace

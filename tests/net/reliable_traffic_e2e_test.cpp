/* A reliable publisher and subscriber as separate processes on loopback,
 * with a packet capture on lo counting the control submessages of the user
 * endpoints (HEARTBEAT, ACKNACK, GAP) per delivered sample. Every sample
 * arriving is not enough: a reader and a writer that answer each other's
 * every HEARTBEAT and ACKNACK deliver all samples while bouncing thousands
 * of control packets per sample. */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

#ifndef WATCH_SUB
#define WATCH_SUB ""
#define PUB_TEST ""
#endif
#ifndef LUMO_PERF
#define LUMO_PERF ""
#endif

namespace
{

using childproc::child;
using childproc::count_of;
using childproc::sleep_ms;

/* Submessages of the user endpoints seen on lo, each datagram once. */
struct capture {
    std::atomic<bool> stop{false};
    std::atomic<int> heartbeats{0}, acknacks{0}, gaps{0}, data{0};
    std::thread th;
    int fd = -1;

    static bool user_entity(const uint8_t* e)
    {
        return (e[3] & 0xC0) == 0; /* neither built-in nor vendor-specific */
    }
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
            /* reader id, then writer id */
            const uint8_t* ids = nullptr;
            if (id == 0x15 && left >= 12) ids = body + 4;
            if ((id == 0x06 || id == 0x07 || id == 0x08) && left >= 8) ids = body;
            if (ids != nullptr && user_entity(ids + 4)) {
                if (id == 0x06) acknacks++;
                if (id == 0x07) heartbeats++;
                if (id == 0x08) gaps++;
                if (id == 0x15) data++;
            }
            if (len == 0 || len > left) break;
            off += 4 + len;
        }
    }
    bool begin()
    {
        fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd < 0) return false;
        /* room for a whole run of large samples: a capture that drops
         * would undercount (checked with drops()) */
        const int big = 64 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        th = std::thread([this] {
            std::vector<uint8_t> buf(65536);
            while (!stop) {
                struct pollfd pfd = {fd, POLLIN, 0};
                if (poll(&pfd, 1, 20) <= 0) continue;
                sockaddr_ll from{};
                socklen_t flen = sizeof(from);
                const ssize_t r = recvfrom(fd, buf.data(), buf.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &flen);
                /* lo shows every datagram leaving and arriving: count it once */
                if (r < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
                const uint8_t* ip = buf.data();
                const size_t ihl = (size_t)(ip[0] & 0x0F) * 4;
                if (ip[9] != IPPROTO_UDP || (size_t)r < ihl + 8) continue;
                datagram(ip + ihl + 8, (size_t)r - ihl - 8);
            }
        });
        return true;
    }
    unsigned drops()
    {
        struct tpacket_stats st = {};
        socklen_t len = sizeof(st);
        return fd >= 0 && getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0
                   ? st.tp_drops
                   : 0;
    }
    void end()
    {
        stop = true;
        if (th.joinable()) th.join();
    }
    ~capture()
    {
        end();
        if (fd >= 0) close(fd);
    }
};

/* Measured with a 20 ms publication period: 11 HEARTBEAT, 8 ACKNACK and no
 * GAP for 40 delivered samples (0.47 per sample; the publisher heartbeats
 * every 5 samples and the reader answers). The bound leaves room for a
 * loaded machine and a few repairs; the storm it guards against costs
 * hundreds per sample (a Cyclone DDS writer and a reader answering every
 * heartbeat with a non-final ACKNACK: about 30,000 of each for 60 samples). */
constexpr double CONTROL_PER_SAMPLE_MAX = 2.0;
constexpr int SAMPLES = 40;

TEST(ReliableTraffic, LumoPairCostsAFewControlSubmessagesPerSample)
{
    if (std::string(WATCH_SUB).empty()) GTEST_SKIP() << "programs not configured";
    const std::string dir = childproc::make_log_dir("reliable_traffic");
    ASSERT_FALSE(dir.empty());
    capture cap;
    ASSERT_TRUE(cap.begin()) << "a packet socket needs the network namespace of tools/netns-run";

    child sub = childproc::spawn({WATCH_SUB, "--reliable", "--count", std::to_string(SAMPLES)},
                                 dir + "/sub.log");
    sleep_ms(200);
    child pub = childproc::spawn({PUB_TEST, "--reliable", "--count", "0", "--period", "20"},
                                 dir + "/pub.log");
    const bool ended = childproc::wait_exit(sub, 60000);
    /* What the pair costs until the last sample is in, and a moment after
     * (a storm keeps going once the samples are there). */
    sleep_ms(300);
    childproc::stop(pub);
    cap.end();
    ASSERT_TRUE(ended) << childproc::slurp(sub.out);
    ASSERT_TRUE(childproc::exited_ok(sub)) << childproc::slurp(sub.out);

    const int delivered = (int)count_of(childproc::slurp(sub.out), "rx id=");
    ASSERT_GE(delivered, SAMPLES);
    const int control = cap.heartbeats + cap.acknacks + cap.gaps;
    printf("delivered %d: DATA %d, HEARTBEAT %d, ACKNACK %d, GAP %d (%.2f per sample)\n", delivered,
           cap.data.load(), cap.heartbeats.load(), cap.acknacks.load(), cap.gaps.load(),
           (double)control / delivered);
    EXPECT_GE(cap.data.load(), delivered);
    EXPECT_LE(control, CONTROL_PER_SAMPLE_MAX * delivered);
    childproc::drop_log_dir(dir, !HasFailure());
}

/* The value of `key` in the RESULT line of a lumo_perf output, -1 if none. */
long result_of(const std::string& out, const std::string& key)
{
    const size_t line = out.find("RESULT ");
    if (line == std::string::npos) return -1;
    const size_t at = out.find(" " + key + "=", line);
    return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size() + 2);
}

/* Large samples through a small keep-all history on both sides, batching
 * on: one sample per datagram, the writer waiting for acknowledgements
 * every few samples. Each sample should cross the wire once, with its
 * batch's HEARTBEAT and about one ACKNACK. A HEARTBEAT that announces a
 * change not yet sent makes the reader ask for it, and the writer sends it
 * twice: that once cost 0.7 resends, 1.7 ACKNACK and 0.8 extra HEARTBEAT
 * per sample. */
TEST(ReliableTraffic, LargeSamplesThroughASmallHistoryCrossOnce)
{
    if (std::string(LUMO_PERF).empty()) GTEST_SKIP() << "lumo_perf not built";
    constexpr int count = 1000;
    const std::string dir = childproc::make_log_dir("reliable_traffic_large");
    ASSERT_FALSE(dir.empty());
    capture cap;
    ASSERT_TRUE(cap.begin()) << "a packet socket needs the network namespace of tools/netns-run";

    const std::string n = std::to_string(count);
    child sub = childproc::spawn({LUMO_PERF, "sub", "--size", "8192", "--reliable", "--keep-all",
                                  "--count", n, "--duration", "60", "--strict"},
                                 dir + "/sub.log");
    child pub = childproc::spawn({LUMO_PERF, "pub", "--size", "8192", "--reliable", "--keep-all",
                                  "--batch", "--count", n, "--duration", "60", "--strict"},
                                 dir + "/pub.log");
    const bool ended = childproc::wait_exit(sub, 90000) && childproc::wait_exit(pub, 30000);
    cap.end();
    const std::string sub_out = childproc::slurp(sub.out), pub_out = childproc::slurp(pub.out);
    ASSERT_TRUE(ended) << sub_out << pub_out;
    ASSERT_TRUE(childproc::exited_ok(sub)) << sub_out;
    ASSERT_TRUE(childproc::exited_ok(pub)) << pub_out;
    ASSERT_EQ(result_of(sub_out, "received"), count) << sub_out;
    ASSERT_EQ(cap.drops(), 0u) << "the capture missed datagrams";

    const int control = cap.heartbeats + cap.acknacks + cap.gaps;
    printf("delivered %d: DATA %d, HEARTBEAT %d, ACKNACK %d, GAP %d, resent %ld\n", count,
           cap.data.load(), cap.heartbeats.load(), cap.acknacks.load(), cap.gaps.load(),
           result_of(pub_out, "resent"));
    EXPECT_GE(cap.data.load(), count);
    /* a loaded machine may lose a datagram now and then; not one in ten */
    EXPECT_LE(cap.data.load(), count + count / 10);
    EXPECT_LE(result_of(pub_out, "resent"), count / 10);
    EXPECT_LE(control, 5 * count / 2);
    childproc::drop_log_dir(dir, !HasFailure());
}

} // namespace

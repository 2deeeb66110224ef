/* udp_perf: the floor under lumo_perf. The same ping/pong and pub/sub over
 * plain UDP sockets on 127.0.0.1, one datagram per sample, blocking receive
 * on the calling thread: what the kernel's loopback costs without any
 * middleware. Prints a "RESULT key=value ..." line like lumo_perf. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lumo_aux/lumo_cmdline.h"
#include "perf_clock.h"

namespace
{

// Plays one of four roles named by the first argument: ping sends a number and blocks until it
// comes back, pong echoes, pub only sends, and sub looks for gaps in the numbers. All roles share
// one socket, one buffer whose first four bytes carry the sequence number, and the counters that
// the summary is made from. Start pong or sub before its sender, because datagrams sent to a port
// that nobody has bound are gone and count as lost.
constexpr uint16_t PORT_PING = 7950; /* ping -> pong, pub -> sub */
constexpr uint16_t PORT_PONG = 7951; /* pong -> ping */
constexpr uint64_t NS = PERF_NS;

int udp_socket(uint16_t port, int rcvbuf)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // SO_RCVBUF is capped by the system's limit; SO_RCVBUFFORCE goes beyond it but needs
    // privilege. Both are tried and failure is ignored, as a smaller buffer still works and only
    // drops sooner in a burst.
    if (rcvbuf > 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct sockaddr_in to_port(uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

/* Waits for a datagram at most `ms`; its length, or -1. */
ssize_t recv_wait(int fd, uint8_t* buf, size_t cap, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout and a poll error both come back as -1, so callers treat either as silence.
    if (poll(&p, 1, ms) <= 0) return -1;
    return recv(fd, buf, cap, 0);
}

double pct(std::vector<uint32_t>& v, double q)
{
    if (v.empty()) return 0;
    // k is rounded down: of 4 values the median is the second smallest (1.5 becomes 1) and p99 the
    // third (2.97 becomes 2). nth_element reorders v, so the order of arrival is lost after the
    // first call.
    const size_t k = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k] / 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr,
                "usage: %s ping|pong|pub|sub [--size N] [--duration S] [--rate R]\n"
                "  --idle-exit S   pong/sub: end S seconds after the last datagram (default 2)\n",
                argv[0]);
        return 2;
    }
    const char* mode = argv[1];
    uint32_t size = 64, rate = 0;
    double duration = 10, idle_exit = 2;
    for (int i = 2; i < argc; i += 2) {
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok;
        // The upper bound stays below the 65507 bytes that a UDP datagram over IPv4 can carry and
        // fits buf; the lower one leaves room for the sequence number.
        if (strcmp(argv[i], "--size") == 0)
            ok = lumo_parse_u32(v, 8, 65000, &size);
        else if (strcmp(argv[i], "--duration") == 0)
            ok = lumo_parse_double(v, 0.01, 86400, &duration);
        else if (strcmp(argv[i], "--rate") == 0)
            ok = lumo_parse_u32(v, 0, 100000000, &rate);
        else if (strcmp(argv[i], "--idle-exit") == 0)
            ok = lumo_parse_double(v, 0, 86400, &idle_exit);
        else {
            fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[i]);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "%s: bad value '%s' for %s\n", argv[0], v ? v : "", argv[i]);
            return 2;
        }
    }
    std::vector<uint8_t> buf(65536, 0);
    const bool ping = strcmp(mode, "ping") == 0, pong = strcmp(mode, "pong") == 0;
    const bool pub = strcmp(mode, "pub") == 0, sub = strcmp(mode, "sub") == 0;
    if (!ping && !pong && !pub && !sub) {
        fprintf(stderr, "%s: unknown mode '%s'\n", argv[0], mode);
        return 2;
    }
    // ping listens where pong answers. pong and sub bind the same port, so they cannot run side by
    // side. pub passes 0 and gets any free port, since nothing is sent back to it.
    const int fd = udp_socket(ping ? PORT_PONG : (pong || sub ? PORT_PING : 0), 4 << 20);
    if (fd < 0) {
        fprintf(stderr, "%s: socket: %s\n", argv[0], strerror(errno));
        return 1;
    }
    const struct sockaddr_in peer = to_port(ping || pub ? PORT_PING : PORT_PONG);
    const double cpu0 = cpu_s();
    const uint64_t t0 = now_ns(), t_end = t0 + (uint64_t)(duration * 1e9);
    uint64_t sent = 0, received = 0, lost = 0, ooo = 0;
    uint64_t first = 0, last = 0;
    std::vector<uint32_t> rtt;
    // Reserved up front so that the first million or so round trips are stored without a
    // reallocation inside the measured loop.
    rtt.reserve(1u << 20);

    if (ping) {
        for (uint32_t seq = 1; now_ns() < t_end; seq++) {
            memcpy(buf.data(), &seq, 4);
            const uint64_t t = now_ns();
            sendto(fd, buf.data(), size, 0, (const struct sockaddr*)&peer, sizeof(peer));
            sent++;
            uint32_t got = 0;
            // Skips answers to pings already given up: while 8 is outstanding, a late 7 is read
            // and ignored. Each such read starts a new wait of 1000 ms.
            for (;;) {
                const ssize_t n = recv_wait(fd, buf.data(), buf.size(), 1000);
                if (n < 0) {
                    lost++;
                    break;
                }
                memcpy(&got, buf.data(), 4);
                if (got == seq) {
                    // Kept in 32 bits of nanoseconds, so anything above about 4.29 s is stored as
                    // that maximum.
                    rtt.push_back((uint32_t)std::min<uint64_t>(now_ns() - t, UINT32_MAX));
                    received++;
                    break;
                }
            }
            if (rate != 0) {
                // The schedule counts from t0, not from the last send, so after a slow round trip
                // the following pings go out without a pause until they have caught up.
                const uint64_t next = t0 + seq * NS / rate;
                while (now_ns() < next) {
                }
            }
        }
    } else if (pub) {
        const uint64_t start = now_ns();
        for (uint32_t seq = 1; now_ns() < t_end; seq++) {
            if (rate != 0) {
                // At rate 1000, number 5 is due 5/1000 of NS after start. The cast keeps the
                // product in 64 bits, and the wait spins rather than sleeps, so that no wake-up
                // delay adds to the spacing.
                const uint64_t due = start + (uint64_t)seq * NS / rate;
                while (now_ns() < due) {
                }
            }
            memcpy(buf.data(), &seq, 4);
            if (sendto(fd, buf.data(), size, 0, (const struct sockaddr*)&peer, sizeof(peer)) > 0)
                sent++;
        }
    } else {
        uint32_t next = 1;
        // An idle time of 0 turns the early end off; the wait then returns each second just to
        // look at t_end again.
        const int idle_ms = idle_exit > 0 ? (int)(idle_exit * 1000) : 1000;
        while (now_ns() < t_end) {
            const ssize_t n = recv_wait(fd, buf.data(), buf.size(), idle_ms);
            if (n < 0) {
                // Silence before the first datagram does not end the run, which lets the receiver
                // be started well ahead of the sender.
                if (received > 0 && idle_exit > 0) break;
                continue;
            }
            if (received == 0) first = now_ns();
            last = now_ns();
            received++;
            uint32_t seq = 0;
            memcpy(&seq, buf.data(), 4);
            if (pong) {
                sendto(fd, buf.data(), (size_t)n, 0, (const struct sockaddr*)&peer, sizeof(peer));
                sent++;
                continue;
            }
            // With next at 5 and seq 8, lost grows by 3 and next becomes 9. If 6 turns up later,
            // it counts as ooo and lost keeps its 3; a repeated number is counted as ooo as well.
            if (seq >= next) {
                lost += seq - next;
                next = seq + 1;
            } else {
                ooo++;
            }
        }
    }
    const double wall = (double)(now_ns() - t0) / 1e9;
    const double cpu = cpu_s() - cpu0;
    // Measured from the first to the last datagram, which leaves out the wait for the sender and
    // the idle time at the end. A single datagram spans no time and gives a rate of 0.
    const double flow = received > 1 ? (double)(last - first) / 1e9 : 0;
    const double rx_rate = flow > 0 ? received / flow : 0;
    double rmin = 0, rmax = 0;
    if (!rtt.empty()) {
        rmin = *std::min_element(rtt.begin(), rtt.end()) / 1000.0;
        rmax = *std::max_element(rtt.begin(), rtt.end()) / 1000.0;
    }
    // rtt is empty in every mode but ping, and these are then 0, so the RESULT line has the same
    // keys in all modes.
    const double med = pct(rtt, 0.5), p90 = pct(rtt, 0.9), p99 = pct(rtt, 0.99);
    if (ping)
        printf("round trip us: min %.1f  median %.1f  p90 %.1f  p99 %.1f  max %.1f (%zu)\n", rmin,
               med, p90, p99, rmax, rtt.size());
    else if (pub)
        printf("sent %llu datagrams: %.0f/s\n", (unsigned long long)sent, sent / wall);
    else
        printf("received %llu datagrams: %.0f/s, lost %llu\n", (unsigned long long)received,
               rx_rate, (unsigned long long)lost);
    printf("RESULT mode=%s size=%u wall=%.3f cpu=%.3f sent=%llu received=%llu rx_rate=%.0f "
           "tx_rate=%.0f lost=%llu ooo=%llu rtt_n=%zu rtt_min=%.1f rtt_med=%.1f rtt_p90=%.1f "
           "rtt_p99=%.1f rtt_max=%.1f\n",
           mode, (unsigned)size, wall, cpu, (unsigned long long)sent, (unsigned long long)received,
           rx_rate, wall > 0 ? sent / wall : 0, (unsigned long long)lost, (unsigned long long)ooo,
           rtt.size(), rmin, med, p90, p99, rmax);
    close(fd);
    return 0;
}

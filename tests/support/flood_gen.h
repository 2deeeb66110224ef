/* Hostile traffic for tests in the private network namespace, sent by the
 * test itself from a source address of its own (127.0.0.2 by default, so
 * that it is told apart from the participants on 127.0.0.1):
 *
 * - well-formed participant announcements with random GUID prefixes,
 *   names and sessions (announcement());
 * - copies of a captured announcement under new prefixes and sessions, so
 *   with the name of a live participant (renamed_copy());
 * - mutations of captured datagrams: bits flipped, lengths smashed,
 *   submessages spliced from two datagrams, sets of impossible size, cut
 *   short (mutate()).
 *
 *   flood::sender tx;
 *   ASSERT_TRUE(tx.open());
 *   flood::pacer(200, 3000, [&](flood::rng& r) { tx.to_group(flood::announcement(r)); });
 *
 * Datagrams of the participants are captured from lo by flood::capture (a
 * packet socket, as the namespace allows). flood::spoofer sends with any
 * source address and port (a raw socket, as the namespace allows): what a
 * participant's own address and port cannot tell from its own traffic. */
#ifndef LUMO_TESTS_SUPPORT_FLOOD_GEN_H
#define LUMO_TESTS_SUPPORT_FLOOD_GEN_H

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumo/rtps/discovery.h"
#include "lumo/rtps/message.h"

namespace flood
{

using bytes = std::vector<uint8_t>;

/* xorshift: the same seed gives the same flood. */
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed = 0x9E3779B97F4A7C15ull) : s(seed | 1) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    uint32_t below(uint32_t n)
    {
        return n == 0 ? 0 : next() % n;
    }
};

inline void put16(bytes& b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

inline void put32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back((uint8_t)(v >> (8 * i)));
}

inline uint16_t get16(const uint8_t* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

inline void param(bytes& b, uint16_t pid, const bytes& v)
{
    put16(b, pid);
    put16(b, (uint16_t)((v.size() + 3) & ~3u));
    b.insert(b.end(), v.begin(), v.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

inline bytes locator(const uint8_t addr[4], uint16_t port)
{
    bytes v;
    put32(v, LOCATOR_KIND_UDPv4);
    put32(v, port);
    v.insert(v.end(), 12, 0);
    v.insert(v.end(), addr, addr + 4);
    return v;
}

/* One participant announcement as this system sends it: RTPS header,
 * INFO_TS, DATA from the SPDP writer whose parameter list names the
 * participant, its session and its unicast locators on addr. */
inline bytes announcement(const uint8_t prefix[12], const std::string& name, uint64_t session,
                          const uint8_t addr[4], uint16_t meta_port)
{
    bytes pl = {0x00, 0x03, 0x00, 0x00};
    param(pl, PID_PROTOCOL_VERSION, {2, 3});
    param(pl, PID_VENDORID, {LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW});
    bytes guid(prefix, prefix + 12);
    guid.insert(guid.end(), {0x00, 0x00, 0x01, 0xC1});
    param(pl, PID_PARTICIPANT_GUID, guid);
    param(pl, PID_METATRAFFIC_UNICAST_LOCATOR, locator(addr, meta_port));
    param(pl, PID_DEFAULT_UNICAST_LOCATOR, locator(addr, (uint16_t)(meta_port + 1)));
    bytes lease;
    put32(lease, 20);
    put32(lease, 0);
    param(pl, PID_PARTICIPANT_LEASE_DURATION, lease);
    bytes eps;
    put32(eps, DISCOVERY_BUILTIN_ENDPOINT_SET);
    param(pl, PID_BUILTIN_ENDPOINT_SET, eps);
    bytes n;
    put32(n, (uint32_t)name.size() + 1);
    n.insert(n.end(), name.begin(), name.end());
    n.push_back(0);
    param(pl, PID_ENTITY_NAME, n);
    bytes sess;
    put32(sess, (uint32_t)(session >> 32));
    put32(sess, (uint32_t)session);
    param(pl, PID_SESSION_ID, sess);
    put16(pl, PID_SENTINEL);
    put16(pl, 0);

    bytes m = {'R', 'T', 'P', 'S', 2, 3, LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW};
    m.insert(m.end(), prefix, prefix + 12);
    m.insert(m.end(), {INFO_TS, 0x01, 8, 0});
    put32(m, (uint32_t)time(nullptr));
    put32(m, 0);
    m.insert(m.end(), {DATA, 0x05});
    put16(m, (uint16_t)(20 + pl.size()));
    put16(m, 0);
    put16(m, 16);
    m.insert(m.end(), {0x00, 0x01, 0x00, 0xC7, 0x00, 0x01, 0x00, 0xC2});
    put32(m, 0);
    put32(m, 1);
    m.insert(m.end(), pl.begin(), pl.end());
    return m;
}

/* A random participant on 127.0.0.2: random prefix, name and session. */
inline bytes announcement(rng& r)
{
    uint8_t prefix[12];
    for (uint8_t& b : prefix)
        b = (uint8_t)r.next();
    static const uint8_t addr[4] = {127, 0, 0, 2};
    char name[32];
    snprintf(name, sizeof(name), "rnd_%08x", r.next());
    const uint64_t session = (uint64_t)r.next() << 32 | r.next();
    return announcement(prefix, name, session, addr, (uint16_t)(9000 + 2 * r.below(500)));
}

/* The participant GUID prefix and the offset of the first DATA's parameter
 * list of an announcement, or false when `m` is none. */
inline bool find_announcement(const bytes& m, size_t* pl_off, size_t* pl_end)
{
    if (m.size() < 20 || memcmp(m.data(), "RTPS", 4) != 0) return false;
    for (size_t o = 20; o + 4 <= m.size();) {
        const uint16_t len = get16(&m[o + 2]);
        if (o + 4 + len > m.size()) return false;
        if (m[o] == DATA && len >= 24 && m[o + 15] == 0xC2 && m[o + 14] == 0x00 &&
            m[o + 13] == 0x01) {
            *pl_off = o + 24 + 4; /* behind the encapsulation header */
            *pl_end = o + 4 + len;
            return true;
        }
        if (len == 0) return false;
        o += 4 + len;
    }
    return false;
}

/* The participant name an announcement carries, or "". */
inline std::string announced_name(const bytes& m)
{
    size_t o, end;
    if (!find_announcement(m, &o, &end)) return "";
    while (o + 4 <= end) {
        const uint16_t pid = get16(&m[o]), len = get16(&m[o + 2]);
        if (pid == PID_SENTINEL || o + 4 + len > end) break;
        if (pid == PID_ENTITY_NAME && len > 4)
            return std::string((const char*)&m[o + 8], strnlen((const char*)&m[o + 8], len - 4));
        o += 4 + len;
    }
    return "";
}

/* A captured announcement under a new prefix and session: what copies a
 * live participant's name. Empty when `m` is no announcement. */
inline bytes renamed_copy(const bytes& m, const uint8_t prefix[12], uint64_t session)
{
    size_t o, end;
    if (!find_announcement(m, &o, &end)) return {};
    bytes c = m;
    memcpy(&c[8], prefix, 12);
    while (o + 4 <= end) {
        const uint16_t pid = get16(&c[o]), len = get16(&c[o + 2]);
        if (pid == PID_SENTINEL || o + 4 + len > end) break;
        if (pid == PID_PARTICIPANT_GUID && len >= 12) memcpy(&c[o + 4], prefix, 12);
        if (pid == PID_SESSION_ID && len >= 8) {
            for (int i = 0; i < 4; ++i) {
                c[o + 4 + i] = (uint8_t)(session >> (32 + 8 * i));
                c[o + 8 + i] = (uint8_t)(session >> (8 * i));
            }
        }
        o += 4 + len;
    }
    return c;
}

/* A captured announcement with its lease set to `sec` seconds; empty when
 * `m` is no announcement or names no lease. */
inline bytes with_lease(const bytes& m, uint32_t sec)
{
    size_t o, end;
    if (!find_announcement(m, &o, &end)) return {};
    bytes c = m;
    while (o + 4 <= end) {
        const uint16_t pid = get16(&c[o]), len = get16(&c[o + 2]);
        if (pid == PID_SENTINEL || o + 4 + len > end) break;
        if (pid == PID_PARTICIPANT_LEASE_DURATION && len >= 8) {
            for (int i = 0; i < 4; ++i) {
                c[o + 4 + i] = (uint8_t)(sec >> (8 * i));
                c[o + 8 + i] = 0;
            }
            return c;
        }
        o += 4 + len;
    }
    return {};
}

/* Offsets of the submessages of a datagram (as far as their lengths hold). */
inline std::vector<size_t> submessages(const bytes& m)
{
    std::vector<size_t> v;
    for (size_t o = 20; o + 4 <= m.size();) {
        v.push_back(o);
        const uint16_t len = get16(&m[o + 2]);
        if (len == 0) break;
        o += 4 + len;
    }
    return v;
}

/* One hostile datagram made from `base`, spliced with the others at
 * times. It keeps the RTPS header in front, so that it passes the
 * transport's first check. */
inline bytes mutate(const bytes& base, const std::vector<bytes>& seeds, rng& r)
{
    bytes m = base;
    if (m.size() < 24) return m;
    const std::vector<size_t> subs = submessages(m);
    switch (r.below(6)) {
    case 0: /* bits flipped behind the header */
        for (uint32_t i = 0, n = 1 + r.below(8); i < n; ++i)
            m[20 + r.below((uint32_t)m.size() - 20)] ^= (uint8_t)(1u << r.below(8));
        break;
    case 1: { /* a submessage length smashed */
        const size_t o = subs.empty() ? 20 : subs[r.below((uint32_t)subs.size())];
        const uint16_t lens[] = {0, 1, 3, 16, 19, 0xFFFC, 0xFFFF, (uint16_t)r.next()};
        const uint16_t v = lens[r.below(8)];
        if (o + 4 <= m.size()) m[o + 2] = (uint8_t)v, m[o + 3] = (uint8_t)(v >> 8);
        break;
    }
    case 2: { /* a parameter length smashed somewhere in a payload */
        for (size_t o = 24 + 4 * r.below(32); o + 4 <= m.size(); o += 4 * (1 + r.below(16))) {
            if (r.below(3) == 0) {
                const uint16_t v = (uint16_t)(r.below(2) ? 0xFFF0 + r.below(16) : r.below(64));
                m[o + 2] = (uint8_t)v, m[o + 3] = (uint8_t)(v >> 8);
                break;
            }
        }
        break;
    }
    case 3: { /* submessages of another datagram spliced in */
        const bytes& other = seeds[r.below((uint32_t)seeds.size())];
        const std::vector<size_t> os = submessages(other);
        if (os.empty() || subs.empty()) break;
        const size_t from = os[r.below((uint32_t)os.size())];
        const size_t at = subs[r.below((uint32_t)subs.size())];
        m.insert(m.begin() + (ptrdiff_t)at, other.begin() + (ptrdiff_t)from, other.end());
        break;
    }
    case 4: { /* a set of more than 256 bits: ACKNACK / GAP of any seed */
        bytes s = {'R', 'T', 'P', 'S', 2, 3, LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW};
        s.insert(s.end(), m.begin() + 8, m.begin() + 20);
        const bool gap = r.below(2) != 0;
        s.insert(s.end(), {(uint8_t)(gap ? GAP : ACKNACK), 0x01});
        put16(s, gap ? 32 : 28);
        for (int i = 0; i < 8; ++i)
            s.push_back((uint8_t)r.next()); /* reader and writer ids */
        if (gap) put32(s, 0), put32(s, 1);
        put32(s, 0);
        put32(s, 1);
        put32(s, 257 + r.below(1000)); /* num_bits */
        put32(s, r.next());
        if (!gap) put32(s, r.next());
        m = s;
        break;
    }
    default: /* cut short */
        m.resize(20 + r.below((uint32_t)m.size() - 19));
        break;
    }
    return m;
}

/* A datagram socket bound to a source address of the flood's own. */
struct sender {
    int fd = -1;
    ~sender()
    {
        if (fd >= 0) close(fd);
    }
    bool open(const char* src = "127.0.0.2")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, src, &a.sin_addr);
        if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) return false;
        in_addr ifa = {};
        inet_pton(AF_INET, "127.0.0.1", &ifa);
        const unsigned char ttl = 1, loop = 1;
        return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) == 0 &&
               setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
               setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
    }
    void to(const bytes& b, const char* ip, uint16_t port)
    {
        sockaddr_in d = {};
        d.sin_family = AF_INET;
        d.sin_port = htons(port);
        inet_pton(AF_INET, ip, &d.sin_addr);
        (void)!sendto(fd, b.data(), b.size(), 0, (sockaddr*)&d, sizeof(d));
    }
    /* The SPDP group of domain 0. */
    void to_group(const bytes& b)
    {
        to(b, "239.255.0.1", 7400);
    }
};

/* UDP datagrams with a source address and port of the test's choice, sent
 * through a raw socket; the UDP checksum is left out, as IPv4 allows. */
struct spoofer {
    int fd = -1;
    ~spoofer()
    {
        if (fd >= 0) close(fd);
    }
    bool open()
    {
        fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        return fd >= 0;
    }
    void send(const bytes& b, const char* src, uint16_t src_port, const char* dst,
              uint16_t dst_port)
    {
        bytes p(28 + b.size());
        p[0] = 0x45;
        p[2] = (uint8_t)(p.size() >> 8);
        p[3] = (uint8_t)p.size();
        p[8] = 1; /* TTL: never beyond the host */
        p[9] = IPPROTO_UDP;
        inet_pton(AF_INET, src, &p[12]);
        inet_pton(AF_INET, dst, &p[16]);
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += (uint32_t)(p[i] << 8 | p[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        p[10] = (uint8_t)(~sum >> 8);
        p[11] = (uint8_t)~sum;
        const size_t ulen = 8 + b.size();
        p[20] = (uint8_t)(src_port >> 8);
        p[21] = (uint8_t)src_port;
        p[22] = (uint8_t)(dst_port >> 8);
        p[23] = (uint8_t)dst_port;
        p[24] = (uint8_t)(ulen >> 8);
        p[25] = (uint8_t)ulen;
        memcpy(&p[28], b.data(), b.size());
        sockaddr_in d = {};
        d.sin_family = AF_INET;
        inet_pton(AF_INET, dst, &d.sin_addr);
        (void)!sendto(fd, p.data(), p.size(), 0, (sockaddr*)&d, sizeof(d));
    }
};

inline uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* Calls send(r) per_second times a second for ms milliseconds, in steps of
 * 5 ms; stops early when *stop turns true. Gives the number of calls. */
inline uint64_t pacer(uint32_t per_second, uint32_t ms, const std::function<void(rng&)>& send,
                      const std::atomic<bool>* stop = nullptr, uint64_t seed = 1)
{
    rng r(seed);
    const uint64_t start = now_ms();
    uint64_t sent = 0;
    for (;;) {
        const uint64_t t = now_ms() - start;
        if (t >= ms || (stop != nullptr && stop->load())) break;
        const uint64_t due = t * per_second / 1000;
        while (sent < due)
            send(r), ++sent;
        const timespec step = {0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    return sent;
}

/* Distinct RTPS datagrams of the participants (source 127.0.0.1) seen on
 * lo, with the port they went to. */
struct capture {
    struct datagram {
        bytes data;
        uint16_t port;     /* destination */
        uint16_t src_port; /* source */
    };
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<datagram> seen;
    std::set<bytes> distinct;
    size_t limit = 400;
    std::thread th;
    int fd = -1;

    bool begin()
    {
        fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd < 0) return false;
        th = std::thread([this] {
            bytes buf(65536);
            while (!stop) {
                pollfd pfd = {fd, POLLIN, 0};
                if (poll(&pfd, 1, 20) <= 0) continue;
                const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n < 28) continue;
                const uint8_t* ip = buf.data();
                const size_t ihl = (size_t)(ip[0] & 0x0F) * 4;
                if (ip[9] != IPPROTO_UDP || (size_t)n < ihl + 8 + 20) continue;
                static const uint8_t host[4] = {127, 0, 0, 1};
                if (memcmp(ip + 12, host, 4) != 0) continue;
                const uint8_t* udp = ip + ihl;
                const bytes d(udp + 8, (const uint8_t*)buf.data() + n);
                if (memcmp(d.data(), "RTPS", 4) != 0) continue;
                std::lock_guard<std::mutex> g(m);
                if (seen.size() < limit && distinct.insert(d).second)
                    seen.push_back(
                        {d, (uint16_t)(udp[2] << 8 | udp[3]), (uint16_t)(udp[0] << 8 | udp[1])});
            }
        });
        return true;
    }
    std::vector<datagram> take()
    {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    void end()
    {
        stop = true;
        if (th.joinable()) th.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~capture()
    {
        end();
    }
};

} // namespace flood

#endif

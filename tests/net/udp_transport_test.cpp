// test-labels: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter_socket.h"
#include "log_capture.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/udp.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

using namespace std::chrono_literals;

/* Index of the first line with exactly this text after line `from`, or -1. */
int log_index(const std::string& text, int from = 0)
{
    const std::vector<std::string> t = logcap::texts();
    // The line at `from` is itself examined. A caller that needs a strictly later line has to
    // compare the result, as the EXPECT_GT on the link message does.
    for (size_t i = (size_t)from; i < t.size(); i++)
        if (t[i] == text) return (int)i;
    return -1;
}

/* The socket thread delivers datagrams; one loop per process. */
void start_event_loop()
{
    // The static is initialised on the first call and kept for the rest of the process, so later
    // tests reuse the loop. A failed creation is kept too and fails each later SetUp.
    static lumo_event_loop* loop = lumo_event_loop_create(5);
    ASSERT_NE(loop, nullptr);
}

// Polls for about three seconds, with one more try after the last sleep. `f` runs repeatedly and
// may have side effects; Node::receive drains the transport inside it.
template <typename F> bool eventually(F f)
{
    for (int i = 0; i < 3000; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

// Counts over the whole adapter table, not per transport. Tests therefore compare with the number
// taken in SetUp, and a socket left open by a failed attempt shows up as a difference.
int adapter_sockets_in_use()
{
    int n = 0;
    for (int i = 0; i < ADAPTER_SOCKET_NUM; i++)
        if (!adapter_socket_is_invalid(adapter_socket_get(i))) n++;
    return n;
}

/* A plain host socket that holds a port or sends test traffic. */
struct HostSock {
    int fd = -1;
    // A failed bind leaves fd at -1 instead of failing the test, which port_is_free relies on.
    // Without an ip the socket stays unbound.
    explicit HostSock(const char* ip = nullptr, uint16_t port = 0, bool reuse = false)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Off by default, so that a held port really conflicts with the transport's own bind.
        if (reuse) {
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        if (ip != nullptr) {
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, ip, &sa.sin_addr);
            if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    ~HostSock()
    {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor a second time.
    HostSock(const HostSock&) = delete;
    HostSock& operator=(const HostSock&) = delete;

    void send(const char* ip, uint16_t port, const std::vector<uint8_t>& m) const
    {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, (sockaddr*)&sa, sizeof(sa)), (ssize_t)m.size());
    }
    /* Source port of the next datagram, 0 when none came. */
    uint16_t recv_source_port(std::vector<uint8_t>* data) const
    {
        // A datagram that never arrives ends in the result 0 after three seconds instead of
        // blocking the test.
        timeval tv = {3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        uint8_t buf[2048];
        sockaddr_in from = {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr*)&from, &len);
        if (n < 0) return 0;
        data->assign(buf, buf + n);
        return ntohs(from.sin_port);
    }
};

// The probe socket is closed on return, so a successful check leaves the port free again.
bool port_is_free(const char* ip, uint16_t port)
{
    HostSock s(ip, port);
    return s.fd >= 0;
}

// `len` must be at least 4 for the magic. rtps(20, 1) is "RTPS" followed by sixteen bytes of 1;
// tests vary length and fill so that messages can be told apart by content.
std::vector<uint8_t> rtps(size_t len, uint8_t fill)
{
    std::vector<uint8_t> m(len, fill);
    memcpy(m.data(), "RTPS", 4);
    return m;
}

udp_info iface(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    udp_info i = {
        {a, b, c, d}, {255, 255, 255, 0}, IPV4_WORD(a, b, c, d), IPV4_WORD(255, 255, 255, 0)};
    return i;
}

struct Msg {
    std::vector<uint8_t> data;
    locator_t dst;
};

struct Node;
// Guards `nodes`, the list through which the static receive callback finds the Node that belongs
// to a participant.
std::mutex nodes_m;
std::vector<Node*> nodes;

/* One participant's worth of transport configuration, in static-like storage. */
struct Node {
    char owner = 0; /* stands for the participant */
    // Only the address of `owner` has a meaning, as a key that differs for each Node. There is no
    // participant behind it, so no field may be read through this pointer.
    participant* ptcp = reinterpret_cast<participant*>(&owner);
    udp_transport t{};
    uint8_t id = 0;
    alignas(8) uint8_t ring[32768] = {};
    // This size is the longest datagram the transport accepts; the oversize test depends on 1500.
    uint8_t rx[1500] = {};
    uint8_t tx[1500] = {};
    udp_info info[3] = {iface(127, 0, 0, 1), iface(127, 0, 0, 2), iface(127, 0, 0, 3)};
    transport_info_udp udp = {};
    transport_info ti = {};
    transport* tr = nullptr;
    std::vector<Msg> got;

    Node()
    {
        std::lock_guard<std::mutex> g(nodes_m);
        nodes.push_back(this);
    }
    ~Node()
    {
        // `tr` is null when create failed or when a test destroyed the transport itself, and such
        // a test must clear it to avoid a second destroy. The transport goes before the detach,
        // while the buffers it was given still exist.
        if (tr != nullptr) tr->destroy(tr);
        udp_trans_detach(ptcp);
        // Taken only after the transport is gone: on_rx locks the same non-recursive mutex, so a
        // callback during destroy would otherwise deadlock.
        std::lock_guard<std::mutex> g(nodes_m);
        nodes.erase(std::find(nodes.begin(), nodes.end(), this));
    }

    // The callback gets no context pointer, so the Node is looked up by participant address. Bytes
    // and locator are copied, which lets tests inspect them after the receive buffer is reused.
    static void on_rx(participant* p, const uint8_t* data, size_t len, locator_t* dst)
    {
        std::lock_guard<std::mutex> g(nodes_m);
        for (Node* n : nodes)
            if (n->ptcp == p) n->got.push_back({std::vector<uint8_t>(data, data + len), *dst});
    }

    // `id` is both input and output: the port search starts at its current value and stores the
    // one it settled on. `links` may exceed what the transport accepts, since `info` has three
    // entries to back the refused case. The result is null on failure.
    transport* create(uint16_t domain = 0, uint32_t links = 1)
    {
        udp = {{sizeof(ring), ring}, {sizeof(rx), rx}, {sizeof(tx), tx}, links, info, 0};
        ti = {nullptr, &udp, nullptr};
        EXPECT_EQ(udp_trans_attach(ptcp, &t, domain, &id), 0);
        tr = transport_create(ptcp, &ti, on_rx);
        return tr;
    }

    // Gives -1 for a handle without an adapter entry, which equals no expected port.
    int port_of(int32_t sock) const
    {
        const adapter_socket* e = adapter_socket_get(sock);
        return e != nullptr ? e->port : -1;
    }

    /* Drains until n messages arrived or the wait runs out. */
    bool receive(size_t n)
    {
        // `n` is the total since the Node was made, not the number of new messages: after
        // receive(1), receive(2) waits for one more. Extra messages also satisfy it, so tests that
        // need an exact count check it separately.
        return eventually([&] {
            tr->recv(tr, 0);
            return got.size() >= n;
        });
    }
};

// Some IP options may come back as a single byte, and then only that byte is read. A failed call
// gives -1, which matches neither of the expected values 0 and 1.
int opt_int(int fd, int level, int name)
{
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
    return len == 1 ? (int)*(uint8_t*)&v : v;
}

// `sock` is an adapter handle, not a descriptor, and has to go through the table to reach the host
// socket.
sockaddr_in local_name(int32_t sock)
{
    sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    getsockname((int)adapter_socket_get_fd(adapter_socket_get(sock)), (sockaddr*)&sa, &len);
    return sa;
}

std::string ip_of(const sockaddr_in& sa)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof(buf));
    return buf;
}

locator_t loc(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    locator_t l;
    locator_init(&l, LOCATOR_KIND_UDPv4, a, b, c, d, port);
    return l;
}

// Compares only the fields that identify a UDPv4 destination, so other bytes of the locator cannot
// cause a mismatch.
bool same(const locator_t& x, const locator_t& y)
{
    return x.kind == y.kind && x.port == y.port && memcmp(x.ipv4_addr, y.ipv4_addr, 4) == 0;
}

struct UdpTransport : ::testing::Test {
    void SetUp() override
    {
        start_event_loop();
        logcap::clear();
        base_sockets = adapter_sockets_in_use();
    }
    void TearDown() override
    {
        // Runs after the test body, whose Nodes are destroyed by then, so a higher count means
        // that a transport left sockets open.
        EXPECT_EQ(adapter_sockets_in_use(), base_sockets);
    }
    int base_sockets = 0;
};

TEST_F(UdpTransport, FreePortsGiveIdZeroWithPinnedBindings)
{
    auto n = std::make_unique<Node>();
    ASSERT_NE(n->create(), nullptr);
    EXPECT_EQ(n->id, 0);
    EXPECT_EQ(n->t.ptcp_id, 0);
    const udp_rtps_link& l = n->t.links[0];
    // The RTPS default ports are 7400 + 250 * domain for the discovery group, and that base + 10 +
    // 2 * id and + 11 + 2 * id for the unicast pair. Domain 0 and id 0 give 7400, 7410 and 7411.
    EXPECT_EQ(n->port_of(l.sock_meta_mc), 7400);
    EXPECT_EQ(n->port_of(l.sock_meta_uc), 7410);
    EXPECT_EQ(n->port_of(l.sock_user_uc), 7411);
    EXPECT_EQ(l.sock_user_mc, SOCKET_FD_INVALID);
    EXPECT_EQ(n->t.links[1].sock_meta_mc, SOCKET_FD_INVALID);

    /* unicast: the configured interface only, and exclusive */
    for (int32_t s : {l.sock_meta_uc, l.sock_user_uc}) {
        const int fd = (int)adapter_socket_get_fd(adapter_socket_get(s));
        EXPECT_EQ(ip_of(local_name(s)), "127.0.0.1");
        // Without either reuse option a second bind to the port fails, and that failure is how the
        // id search notices that a pair is taken.
        EXPECT_EQ(opt_int(fd, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(opt_int(fd, SOL_SOCKET, SO_REUSEPORT), 0);
    }
    /* multicast: shared port, sends pinned to the interface, never routed */
    const int mfd = (int)adapter_socket_get_fd(adapter_socket_get(l.sock_meta_mc));
    EXPECT_EQ(ip_of(local_name(l.sock_meta_mc)), "0.0.0.0");
    EXPECT_EQ(opt_int(mfd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(opt_int(mfd, IPPROTO_IP, IP_MULTICAST_TTL), 1);
    EXPECT_EQ(opt_int(mfd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    in_addr mif = {};
    socklen_t len = sizeof(mif);
    ASSERT_EQ(getsockopt(mfd, IPPROTO_IP, IP_MULTICAST_IF, &mif, &len), 0);
    EXPECT_EQ(mif.s_addr, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(udp_trans_of(n->ptcp), &n->t);
    EXPECT_EQ(lumo_udp_rx_buffer_unuse_size(n->ptcp), sizeof(n->ring));

    n->tr->destroy(n->tr);
    // Keeps the Node destructor from destroying the transport again. The checks below run before
    // its detach, so they show what destroy alone releases.
    n->tr = nullptr;
    EXPECT_EQ(adapter_sockets_in_use(), base_sockets);
    EXPECT_TRUE(port_is_free("127.0.0.1", 7410));
    EXPECT_TRUE(port_is_free("127.0.0.1", 7411));
    EXPECT_EQ(udp_trans_of(n->ptcp), nullptr);
    EXPECT_EQ(lumo_udp_rx_buffer_unuse_size(n->ptcp), 0u);
}

TEST_F(UdpTransport, CreatingAgainReplacesTheSockets)
{
    auto n = std::make_unique<Node>();
    ASSERT_NE(n->create(), nullptr);
    ASSERT_NE(n->create(), nullptr);
    EXPECT_EQ(n->id, 0); /* its own old ports were released first */
    // One link has three sockets: group, discovery unicast and user unicast. Had the first set
    // leaked, the difference would be six.
    EXPECT_EQ(adapter_sockets_in_use(), base_sockets + 3);
    HostSock peer("127.0.0.1", 9005);
    peer.send("127.0.0.1", 7411, rtps(12, 1));
    ASSERT_TRUE(n->receive(1));
}

TEST_F(UdpTransport, TakenPortsMoveTheIdOn)
{
    // `held` lists the ports occupied beforehand, `first_id` is where the search begins and `id`
    // where it must end. With 7410 and 7413 held, id 0 loses its first port, id 1 (7412 and 7413)
    // its second, and id 2 gets 7414 and 7415. Id 119 would need 7410 + 238 = 7648.
    struct Case {
        std::vector<std::pair<const char*, uint16_t>> held;
        uint8_t first_id;
        uint8_t id;
    };
    const Case cases[] = {
        {{{"127.0.0.1", 7410}}, 0, 1},
        {{{"0.0.0.0", 7410}}, 0, 1},
        {{{"127.0.0.1", 7411}}, 0, 1}, /* second of the pair taken */
        {{{"127.0.0.1", 7410}, {"127.0.0.1", 7413}}, 0, 2},
        {{}, 5, 5},                      /* the search starts at the current id */
        {{{"127.0.0.1", 7648}}, 119, 0}, /* and wraps at 120 */
        {{{"127.0.0.1", 7411}}, 200, 1}, /* an id out of range starts over at 0 */
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<HostSock>> held;
        for (const auto& h : c.held) {
            held.push_back(std::make_unique<HostSock>(h.first, h.second));
            ASSERT_GE(held.back()->fd, 0) << h.second;
        }
        auto n = std::make_unique<Node>();
        n->id = c.first_id;
        ASSERT_NE(n->create(), nullptr);
        EXPECT_EQ(n->id, c.id);
        EXPECT_EQ(n->port_of(n->t.links[0].sock_meta_uc), 7410 + 2 * c.id);
        EXPECT_EQ(n->port_of(n->t.links[0].sock_user_uc), 7411 + 2 * c.id);
        // Destroyed before the count below. The held HostSocks are plain descriptors outside the
        // adapter table and do not affect it.
        n.reset();
        /* sockets of failed attempts were closed */
        EXPECT_EQ(adapter_sockets_in_use(), base_sockets);
    }
}

TEST_F(UdpTransport, AllPairsTakenFailsAndLeavesNoSocket)
{
    std::vector<std::unique_ptr<HostSock>> held;
    // Holding the first port of each pair is enough, because an id needs both of its ports.
    for (int i = 0; i < PARTICIPANT_ID_MAX; i++) {
        held.push_back(std::make_unique<HostSock>("127.0.0.1", (uint16_t)(7410 + 2 * i)));
        ASSERT_GE(held.back()->fd, 0);
    }
    auto n = std::make_unique<Node>();
    n->id = 7;
    EXPECT_EQ(n->create(), nullptr);
    const int a = log_index("No available ports!");
    ASSERT_GE(a, 0);
    // Searching from the first message shows the order: the port search gives up before link
    // creation reports its failure.
    EXPECT_GT(log_index("Fail to create lumo rtps link.", a), a);
    EXPECT_EQ(adapter_sockets_in_use(), base_sockets);
    for (const auto& l : n->t.links) {
        EXPECT_EQ(l.sock_meta_mc, SOCKET_FD_INVALID);
        EXPECT_EQ(l.sock_meta_uc, SOCKET_FD_INVALID);
        EXPECT_EQ(l.sock_user_uc, SOCKET_FD_INVALID);
    }
    EXPECT_EQ(n->id, 7); /* unchanged on failure */
    // This bind asks for no port sharing, so it would fail if the group socket were still open.
    EXPECT_TRUE(port_is_free("0.0.0.0", 7400));
}

TEST_F(UdpTransport, ConfigurationsRefusedBeforeAnySocket)
{
    struct Case {
        uint32_t links;
        uint16_t domain;
    };
    // No interface, one more than a transport can hold, and a domain whose ports do not fit: 7400
    // + 250 * 233 = 65650 is above 65535, while domain 232 still gives 65400.
    const Case cases[] = {{0, 0}, {3, 0}, {1, 233}};
    for (const auto& c : cases) {
        auto n = std::make_unique<Node>();
        EXPECT_EQ(n->create(c.domain, c.links), nullptr) << c.links << " " << c.domain;
        EXPECT_EQ(adapter_sockets_in_use(), base_sockets);
    }
    EXPECT_GE(log_index("Invalid locator setting..."), 0);
    EXPECT_GE(log_index(logcap::format("Invalid locator setting: 3 interfaces, at most %d.",
                                       UDP_TRANS_LINK_MAX)),
              0);
    EXPECT_GE(log_index("Invalid domain id 233."), 0);
    /* no participant attached */
    char other = 0;
    // This address was never passed to udp_trans_attach, so no transport storage belongs to it and
    // creation has to return null.
    EXPECT_EQ(transport_udp_create(reinterpret_cast<participant*>(&other), nullptr, Node::on_rx),
              nullptr);
}

TEST_F(UdpTransport, OnlyRtpsReachesTheRingTaggedWithItsSocket)
{
    auto n = std::make_unique<Node>();
    ASSERT_NE(n->create(), nullptr);
    HostSock peer("127.0.0.1", 9001);
    ASSERT_GE(peer.fd, 0);
    peer.send("127.0.0.1", 7411, {'J', 'U', 'N', 'K', 1, 2, 3, 4});
    // Shorter than the four-byte magic, so the filter has to check the length as well as the
    // content.
    peer.send("127.0.0.1", 7411, {'R', 'T', 'P'});
    peer.send("127.0.0.1", 7411, rtps(20, 1));
    // The magic is case-sensitive; lower case counts as foreign traffic.
    peer.send("127.0.0.1", 7410, {'r', 't', 'p', 's', 0});
    peer.send("127.0.0.1", 7410, rtps(21, 2));
    peer.send("239.255.0.1", 7400, {'X', 'X', 'X', 'X', 'X'});
    peer.send("239.255.0.1", 7400, rtps(22, 3));

    /* foreign traffic went first on each socket, so once the three RTPS
     * messages are queued the rest has been seen and dropped */
    ASSERT_TRUE(eventually([&] { return lumo_udp_rx_buffer_pkg_cnt(n->ptcp) == 3; }));
    EXPECT_GT(lumo_udp_rx_buffer_cur_usage_rate(n->ptcp), 0u);
    // The maximum does not follow the ring by itself. It stays 0 with three messages queued until
    // the update call samples the current rate.
    EXPECT_EQ(lumo_udp_rx_buffer_max_usage_rate(n->ptcp), 0u);
    lumo_udp_rx_buffer_max_usage_rate_update(n->ptcp);
    EXPECT_EQ(lumo_udp_rx_buffer_max_usage_rate(n->ptcp),
              lumo_udp_rx_buffer_cur_usage_rate(n->ptcp));

    ASSERT_TRUE(n->receive(3));
    const std::vector<std::pair<std::vector<uint8_t>, locator_t>> want = {
        {rtps(20, 1), loc(127, 0, 0, 1, 7411)},
        {rtps(21, 2), loc(127, 0, 0, 1, 7410)},
        {rtps(22, 3), loc(239, 255, 0, 1, 7400)},
    };
    ASSERT_EQ(n->got.size(), 3u);
    // The messages came in through three sockets, so their relative order is not fixed; each is
    // found by content and then checked for its destination tag.
    for (const auto& w : want) {
        bool found = false;
        for (const auto& m : n->got)
            if (m.data == w.first) {
                found = true;
                EXPECT_TRUE(same(m.dst, w.second)) << m.dst.port;
            }
        EXPECT_TRUE(found) << (int)w.first[4];
    }
    EXPECT_EQ(lumo_udp_rx_buffer_pkg_cnt(n->ptcp), 0u);
}

TEST_F(UdpTransport, DatagramLongerThanReceiveBufferIsDroppedAndCounted)
{
    auto n = std::make_unique<Node>();
    ASSERT_NE(n->create(), nullptr);
    HostSock peer("127.0.0.1", 9002);
    // One byte too long, followed by one that just fits. Both use the same socket, so once the
    // second is delivered the first has already been dropped and counted.
    peer.send("127.0.0.1", 7411, rtps(1501, 1));
    peer.send("127.0.0.1", 7411, rtps(1500, 2));
    ASSERT_TRUE(n->receive(1));
    EXPECT_EQ(n->got[0].data, rtps(1500, 2));
    EXPECT_EQ(udp_trans_rx_oversize_drops(&n->t), 1u);
    EXPECT_GE(log_index("UDP: message of 1501 bytes exceeds the receive buffer (1500), dropped"), 0)
        << logcap::dump();
}

TEST_F(UdpTransport, TwoTransportsReachEachOther)
{
    auto a = std::make_unique<Node>();
    auto b = std::make_unique<Node>();
    ASSERT_NE(a->create(), nullptr);
    ASSERT_NE(b->create(), nullptr);
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(b->id, 1);

    // Participant a holds 7410 and 7411, so b moved on to id 1 with 7412 and 7413.
    const locator_t b_user = loc(127, 0, 0, 1, 7413);
    const locator_t a_meta = loc(127, 0, 0, 1, 7410);
    const locator_t spdp = loc(239, 255, 0, 1, 7400);
    const auto m1 = rtps(30, 1), m2 = rtps(31, 2), m3 = rtps(32, 3);
    EXPECT_EQ(a->tr->sendto(a->tr, &b_user, m1.data(), (uint32_t)m1.size()), 0);
    EXPECT_EQ(b->tr->sendto(b->tr, &a_meta, m2.data(), (uint32_t)m2.size()), 0);
    ASSERT_TRUE(b->receive(1));
    ASSERT_TRUE(a->receive(1));
    EXPECT_EQ(b->got[0].data, m1);
    EXPECT_TRUE(same(b->got[0].dst, b_user));
    EXPECT_EQ(a->got[0].data, m2);
    EXPECT_TRUE(same(a->got[0].dst, a_meta));

    /* the group reaches both, the sender included */
    EXPECT_EQ(a->tr->sendto(a->tr, &spdp, m3.data(), (uint32_t)m3.size()), 0);
    // The second message in total for each Node; the unicast one from above is still at index 0.
    ASSERT_TRUE(a->receive(2));
    ASSERT_TRUE(b->receive(2));
    EXPECT_EQ(a->got[1].data, m3);
    EXPECT_EQ(b->got[1].data, m3);
    EXPECT_TRUE(same(b->got[1].dst, spdp));
}

TEST_F(UdpTransport, MulticastIsDecidedByAddress)
{
    auto n = std::make_unique<Node>();
    ASSERT_NE(n->create(), nullptr);
    HostSock uc("127.0.0.1", 9003);
    // Joins the group on a port other than the transport's 7400, so a choice of sending socket
    // based on the port number would show up here.
    HostSock mc("0.0.0.0", 7401, true);
    ip_mreq mreq = {};
    inet_pton(AF_INET, "239.255.0.1", &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(setsockopt(mc.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), 0);

    /* the sending socket shows in the source port */
    struct Case {
        locator_t dst;
        const HostSock* rx;
        uint16_t source_port;
    };
    const Case cases[] = {
        {loc(127, 0, 0, 1, 9003), &uc, 7411},
        {loc(239, 255, 0, 1, 7401), &mc, 7400}, /* group on a port that is not the SPDP one */
    };
    for (const auto& c : cases) {
        // The fill is the low byte of the port, 43 for 9003 and 233 for 7401, so the two payloads
        // differ.
        const auto m = rtps(25, (uint8_t)c.dst.port);
        ASSERT_EQ(n->tr->sendto(n->tr, &c.dst, m.data(), (uint32_t)m.size()), 0);
        std::vector<uint8_t> data;
        EXPECT_EQ(c.rx->recv_source_port(&data), c.source_port) << c.dst.port;
        EXPECT_EQ(data, m);
    }
}

TEST_F(UdpTransport, TwoInterfacesShareOneId)
{
    HostSock held("127.0.0.2", 7410);
    ASSERT_GE(held.fd, 0);
    auto n = std::make_unique<Node>();
    ASSERT_NE(n->create(0, 2), nullptr);
    EXPECT_EQ(n->id, 1);
    for (int i = 0; i < 2; i++) {
        const udp_rtps_link& l = n->t.links[i];
        EXPECT_EQ(n->port_of(l.sock_meta_uc), 7412) << i;
        EXPECT_EQ(n->port_of(l.sock_user_uc), 7413) << i;
        EXPECT_EQ(n->port_of(l.sock_meta_mc), 7400) << i;
        EXPECT_EQ(ip_of(local_name(l.sock_user_uc)), i == 0 ? "127.0.0.1" : "127.0.0.2");
        /* each link's group traffic goes through its own interface */
        in_addr mif = {};
        socklen_t len = sizeof(mif);
        const int mfd = (int)adapter_socket_get_fd(adapter_socket_get(l.sock_meta_mc));
        ASSERT_EQ(getsockopt(mfd, IPPROTO_IP, IP_MULTICAST_IF, &mif, &len), 0);
        // `addr_uint32_le` is compared without conversion, so it must have the same in-memory byte
        // order as s_addr.
        EXPECT_EQ(mif.s_addr, n->info[i].addr_uint32_le) << i;
    }
    /* the id search closed what it opened for id 0 on the first interface */
    EXPECT_TRUE(port_is_free("127.0.0.1", 7410));

    /* a message on the second interface is tagged with its address */
    HostSock peer("127.0.0.1", 9004);
    peer.send("127.0.0.2", 7413, rtps(18, 1));
    ASSERT_TRUE(n->receive(1));
    EXPECT_TRUE(same(n->got[0].dst, loc(127, 0, 0, 2, 7413)));
}

} // namespace

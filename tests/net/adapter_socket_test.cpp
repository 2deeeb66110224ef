// test-labels: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter_socket.h"
#include "log_capture.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/lumo_opts.h"
#include "lumo/port/net.h"
#include "lumo/utils/log.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

using namespace std::chrono_literals;

// One call of on_rx. The bytes are copied so that a test can look at them after the callback has
// returned; address and port stay in network order as delivered.
struct Rx {
    int32_t id;
    std::vector<uint8_t> data;
    uint32_t address;
    uint16_t port;
    void* priv;
};

// Meeting point of the socket callbacks and the test thread. m guards both vectors, and cv is
// notified after each addition. A predicate given to wait runs with m held, so it reads rx and
// events directly; calling rx_of or events_of from it would lock the same non-recursive mutex
// twice.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Rx> rx;
    std::vector<std::pair<int32_t, lumo_net_event_t>> events;

    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        rx.clear();
        events.clear();
    }
    // Returns the predicate's value at the end: false means that the time ran out with the
    // condition still unmet.
    template <typename Pred> bool wait(Pred pred, std::chrono::milliseconds t = 3000ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, t, pred);
    }
    // Returns copies, so the caller can go through them without the lock while callbacks keep
    // adding.
    std::vector<Rx> rx_of(int32_t id)
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<Rx> out;
        for (const auto& r : rx)
            if (r.id == id) out.push_back(r);
        return out;
    }
    size_t events_of(int32_t id, lumo_net_event_t ev)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const auto& e : events)
            n += e.first == id && e.second == ev;
        return n;
    }
};

// Shared by all sockets of these tests; entries are told apart by socket id.
Sink sink;
// Only its address matters: it is handed over as the owner's private pointer and compared with
// what on_rx gets back.
int owner_marker;

/* For state that changes without a notification. */
template <typename Pred> bool eventually(Pred pred)
{
    // Up to 3000 tries with a 1 ms sleep after each, so at least 3 s before giving up. The check
    // after the loop covers a change during the last sleep.
    for (int i = 0; i < 3000; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// The record is added under the lock and then announced, so a waiting test sees it complete.
void on_rx(int32_t id, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port,
           void* priv)
{
    std::lock_guard<std::mutex> g(sink.m);
    sink.rx.push_back(Rx{id, std::vector<uint8_t>(data, data + size), address, port, priv});
    sink.cv.notify_all();
}

void on_event(int32_t id, lumo_net_event_t ev)
{
    std::lock_guard<std::mutex> g(sink.m);
    sink.events.emplace_back(id, ev);
    sink.cv.notify_all();
}

const lumo_socket_ops owner_ops = {on_rx, on_event, nullptr};

// Gives the address in network order, as the socket calls here take it. Ports differ by call: bind
// takes host order, while send and connect take htons().
uint32_t ip(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Creates, binds and attaches the common callbacks, in that order. The checks are EXPECTs because
// a function that returns a value cannot use ASSERT; after a failure the test goes on with the id
// it has.
uint16_t udp_open(const char* addr, uint16_t port)
{
    uint16_t id = SOCKET_FD_INVALID;
    EXPECT_EQ(lumo_udp_socket_create(&id), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_udp_bind(id, ip(addr), port), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_socket_setup_ops(id, &owner_ops, &owner_marker), 0);
    return id;
}

// The owner entry goes first. A closed index can be handed out again by the next create, and an
// owner entry still keyed by it would then belong to the wrong socket.
void sock_close(uint16_t id)
{
    lumo_socket_free(id);
    lumo_socket_close(id);
}

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

std::string text(const Rx& r)
{
    return std::string(r.data.begin(), r.data.end());
}

class AdapterNet : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Created once and then shared by the tests of the suite.
        if (loop == nullptr) loop = lumo_event_loop_create(LUMO_SCHED_PERIOD_MS);
        ASSERT_NE(loop, nullptr);
    }
    void SetUp() override
    {
        // The sink and the captured log outlive a test, and several tests expect exact counts, so
        // both start empty.
        sink.clear();
        logcap::clear();
    }
    static lumo_event_loop* loop;
};
// Being static it starts as null, which the check in SetUpTestSuite relies on.
lumo_event_loop* AdapterNet::loop;

TEST_F(AdapterNet, DatagramReachesOwnerWithSourceAndRaisesReceiveFlag)
{
    const uint16_t rx = udp_open("127.0.0.1", 17410);
    const uint16_t tx = udp_open("127.0.0.1", 17411);
    // The counter runs on across tests, so only its increase is checked; the unsigned difference
    // stays right even across a wrap.
    const uint32_t before = lumo_net_rx_incoming_count();

    const std::string msg = "RTPS hello";
    ASSERT_EQ(lumo_udp_send(tx, bytes(msg), (uint16_t)msg.size(), ip("127.0.0.1"), htons(17410)),
              LUMO_NET_E_OK);
    bool got_recv_flag = false;
    // A pass may end for the timer alone. The loop goes on until one pass both has the receive
    // flag and finds the datagram in the sink, with 1000 passes as the limit.
    for (int i = 0; i < 1000 && !got_recv_flag; i++) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        got_recv_flag = (flags & LUMO_EV_RECV) && !sink.rx_of(rx).empty();
    }
    EXPECT_TRUE(got_recv_flag);
    auto got = sink.rx_of(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0]), msg);
    EXPECT_EQ(got[0].address, ip("127.0.0.1"));
    EXPECT_EQ(got[0].port, htons(17411)) << "source port in network order";
    EXPECT_EQ(got[0].priv, &owner_marker);
    EXPECT_GE(lumo_net_rx_incoming_count() - before, 1u);
    sock_close(rx);
    sock_close(tx);
}

TEST_F(AdapterNet, SocketAddedWhileMonitorWaitsIsServed)
{
    const uint16_t idle = udp_open("127.0.0.1", 17420);
    const uint16_t tx = udp_open("127.0.0.1", 17421);
    /* let the socket thread settle into a pass that waits on the two sockets */
    std::this_thread::sleep_for(100ms);
    // Opened only after the pause above. Nothing is sent to the two older sockets, so no traffic
    // on them can wake the thread on behalf of this one.
    const uint16_t late = udp_open("127.0.0.1", 17422);
    const std::string msg = "late";
    ASSERT_EQ(lumo_udp_send(tx, bytes(msg), (uint16_t)msg.size(), ip("127.0.0.1"), htons(17422)),
              LUMO_NET_E_OK);
    EXPECT_TRUE(sink.wait([&] { return !sink.rx.empty(); }, 2000ms));
    auto got = sink.rx_of(late);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0]), msg);
    sock_close(idle);
    sock_close(tx);
    sock_close(late);
}

TEST_F(AdapterNet, OversizedDatagramsAreDroppedNotCut)
{
    const uint16_t rx = udp_open("127.0.0.1", 17430);
    const uint16_t tx = udp_open("127.0.0.1", 17431);
    // 4096 bytes is the largest size delivered and 4097 the first one dropped; an empty datagram
    // counts as a delivery too. The 2-byte case comes last to show that the socket still works
    // after the drops.
    struct {
        uint16_t size;
        bool delivered;
    } cases[] = {{0, true}, {1, true}, {4096, true}, {4097, false}, {60000, false}, {2, true}};
    std::vector<uint8_t> buf(60000, 0xA5);
    size_t expect = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(lumo_udp_send(tx, buf.data(), c.size, ip("127.0.0.1"), htons(17430)),
                  LUMO_NET_E_OK)
            << c.size;
        expect += c.delivered;
    }
    ASSERT_TRUE(sink.wait([&] { return sink.rx.size() >= expect; }));
    // The wait above ends at the fourth delivery; the pause gives a datagram that should have been
    // dropped time to show up.
    std::this_thread::sleep_for(50ms);
    auto got = sink.rx_of(rx);
    std::vector<size_t> sizes;
    for (const auto& r : got)
        sizes.push_back(r.data.size());
    // Sizes are compared in order and in full: had the 4097-byte datagram been cut to fit, a
    // second 4096 would stand in the list.
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 1, 4096, 2}));
    sock_close(rx);
    sock_close(tx);
}

TEST_F(AdapterNet, UnicastBindIsExclusiveAndOnTheGivenInterface)
{
    const uint16_t a = udp_open("127.0.0.1", 17440);
    /* another interface address on the same port: fine, a is not on any */
    const uint16_t b = udp_open("127.0.0.2", 17440);
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    // Asks the kernel where the socket is really bound, besides what the adapter's own entry says;
    // that entry keeps the port in host order.
    ASSERT_EQ(getsockname((int)adapter_socket_get_fd(adapter_socket_get(a)), (sockaddr*)&sa, &len),
              0);
    EXPECT_EQ(sa.sin_addr.s_addr, ip("127.0.0.1"));
    EXPECT_EQ(adapter_socket_get(a)->port, 17440);

    for (const char* addr : {"127.0.0.1", "0.0.0.0"}) {
        uint16_t c = SOCKET_FD_INVALID;
        ASSERT_EQ(lumo_udp_socket_create(&c), LUMO_NET_E_OK);
        EXPECT_EQ(lumo_udp_bind(c, ip(addr), 17440), LUMO_NET_ERR_INVPARAM) << addr;
        lumo_socket_close(c);
    }
    /* A taken port is not an error. */
    EXPECT_EQ(logcap::count(LUMO_LOG_LEVEL_INFO, "port[17440] Address already in use"), 2u);
    EXPECT_EQ(logcap::count_level(LUMO_LOG_LEVEL_ERROR), 0u) << logcap::dump();
    sock_close(a);
    sock_close(b);
}

TEST_F(AdapterNet, BadArgumentsAreRefused)
{
    const uint16_t u = udp_open("127.0.0.1", 17450);
    uint8_t d[4] = {};
    EXPECT_EQ(lumo_udp_socket_create(nullptr), LUMO_NET_ERR_INVPARAM);
    EXPECT_EQ(lumo_tcp_socket_create(nullptr), LUMO_NET_ERR_INVPARAM);
    // 254 is the last index of the table with no socket behind it here, SOCKET_FD_INVALID is the
    // marker for no socket, and 300 lies beyond the table.
    for (uint16_t id : {(uint16_t)254, (uint16_t)SOCKET_FD_INVALID, (uint16_t)300}) {
        EXPECT_EQ(lumo_udp_bind(id, 0, 17451), LUMO_NET_ERR_INVPARAM) << id;
        EXPECT_EQ(lumo_udp_send(id, d, 4, ip("127.0.0.1"), htons(17451)), LUMO_NET_ERR_INVPARAM);
        EXPECT_EQ(lumo_tcp_send(id, d, 4), LUMO_NET_ERR_INVPARAM);
        lumo_socket_close(id); /* nothing to close: no effect */
    }
    EXPECT_EQ(lumo_udp_send(u, nullptr, 4, ip("127.0.0.1"), htons(17451)), LUMO_NET_ERR_INVPARAM);
    EXPECT_EQ(lumo_tcp_send(u, d, 4), LUMO_NET_ERR_INVPARAM) << "a UDP socket is not TCP";
    EXPECT_EQ(lumo_tcp_listen(u, TCPIP_LISTEN_MAX + 1), LUMO_NET_ERR_INVPARAM);
    EXPECT_EQ(lumo_tcp_connect(u, ip("127.0.0.1"), htons(17451)), LUMO_NET_ERR_INVPARAM);
    EXPECT_FALSE(lumo_net_rx_indication(SOCKET_FD_INVALID, d, 4, 0, 0));
    EXPECT_FALSE(lumo_net_rx_indication(-1, d, 4, 0, 0));
    EXPECT_FALSE(lumo_net_rx_indication(u, nullptr, 4, 0, 0));
    // Not every call is refused: this one accepts a UDP socket's index.
    EXPECT_EQ(lumo_tcp_received(u, 4), LUMO_NET_E_OK);
    EXPECT_TRUE(lumo_net_is_ready(0));
    EXPECT_EQ(lumo_netio_init(), 0);
    sock_close(u);
}

TEST_F(AdapterNet, TableHoldsTwoHundredFiftyFiveSockets)
{
    std::vector<uint16_t> ids;
    std::set<uint16_t> distinct;
    // Counts on an empty table, so a socket left open by an earlier test would make a create fail
    // before the last round.
    for (int i = 0; i < ADAPTER_SOCKET_NUM; i++) {
        uint16_t id = SOCKET_FD_INVALID;
        ASSERT_EQ(lumo_udp_socket_create(&id), LUMO_NET_E_OK) << i;
        ASSERT_LT(id, SOCKET_FD_INVALID) << "255 means no socket";
        ids.push_back(id);
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), (size_t)ADAPTER_SOCKET_NUM);
    // An arbitrary start value, there to show that a failed create leaves the output alone.
    uint16_t extra = 77;
    EXPECT_EQ(lumo_udp_socket_create(&extra), LUMO_NET_ERR_MEM);
    EXPECT_EQ(lumo_tcp_socket_create(&extra), LUMO_NET_ERR_MEM);
    EXPECT_EQ(extra, 77) << "no index handed out on failure";
    /* a freed entry is reused */
    lumo_socket_close(ids[10]);
    EXPECT_EQ(lumo_udp_socket_create(&extra), LUMO_NET_E_OK);
    EXPECT_EQ(extra, ids[10]);
    // The socket in extra needs no close of its own: it has the index of ids[10], which is still
    // in the list.
    for (uint16_t id : ids)
        lumo_socket_close(id);
}

TEST_F(AdapterNet, MulticastOnLoopbackReachesEveryMember)
{
    uint16_t m[2];
    // Both sockets bind the same port, which a second unicast socket on the same address may not
    // do.
    for (auto& id : m) {
        ASSERT_EQ(lumo_udp_socket_create(&id), LUMO_NET_E_OK);
        ASSERT_EQ(lumo_udp_bind_multicast(id, 0, ip("127.0.0.1"), 17460), LUMO_NET_E_OK);
        ASSERT_EQ(lumo_socket_setup_ops(id, &owner_ops, &owner_marker), 0);
        // The two log lines show that sending and receiving were both set to the loopback
        // interface.
        EXPECT_TRUE(logcap::has(
            logcap::format("Send multicast package by: ip[127.0.0.1]. socket:%d", (int)id)));
        EXPECT_TRUE(logcap::has(
            logcap::format("Recv multicast package by: ip[127.0.0.1]. socket:%d", (int)id)));
    }
    EXPECT_EQ(logcap::count_level(LUMO_LOG_LEVEL_ERROR), 0u) << logcap::dump();
    // An ordinary unicast socket sends to the group, so the members must see its address and port
    // 17461 as the source.
    const uint16_t tx = udp_open("127.0.0.1", 17461);
    const std::string msg = "spdp";
    ASSERT_EQ(
        lumo_udp_send(tx, bytes(msg), (uint16_t)msg.size(), ip(LUMO_MULTICAST_GROUP), htons(17460)),
        LUMO_NET_E_OK);
    // Two arrivals alone could be two copies at one member; the loop below asks for exactly one at
    // each.
    ASSERT_TRUE(sink.wait([&] { return sink.rx.size() >= 2; }));
    for (uint16_t id : m) {
        auto got = sink.rx_of(id);
        ASSERT_EQ(got.size(), 1u) << id;
        EXPECT_EQ(text(got[0]), msg);
        EXPECT_EQ(got[0].address, ip("127.0.0.1"));
        EXPECT_EQ(got[0].port, htons(17461));
    }
    for (uint16_t id : m)
        sock_close(id);
    sock_close(tx);
}

TEST_F(AdapterNet, MulticastRefusedWhenItsInterfaceCannotBePinned)
{
    /* No interface holds this address: the outgoing interface cannot be
     * pinned, so the socket must not be bound (it could send elsewhere). */
    uint16_t id = SOCKET_FD_INVALID;
    ASSERT_EQ(lumo_udp_socket_create(&id), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_udp_bind_multicast(id, 0, ip("10.9.9.9"), 17462), LUMO_NET_ERR_INVPARAM);
    // The number is left open in the pattern because the error code may differ; the line must
    // appear exactly once.
    EXPECT_EQ(
        logcap::count_matching(
            "err: [0-9]+, please fix your host ip\\[10\\.9\\.9\\.9\\] address in xml file\\."),
        1u)
        << logcap::dump();
    // The setup has to stop at the outgoing interface, so the line for the receiving side must not
    // appear.
    EXPECT_EQ(logcap::count_containing("Recv multicast package by: ip[10.9.9.9]"), 0u);
    sock_close(id);
}

// Creation comes first because its index is the key for both the TCP entry and the owner entry.
// tcp_close is the counterpart.
uint16_t tcp_open_linked()
{
    uint16_t id = SOCKET_FD_INVALID;
    EXPECT_EQ(lumo_tcp_socket_create(&id), LUMO_NET_E_OK);
    EXPECT_GE(lumo_tcp_socket_alloc(id), 0);
    EXPECT_EQ(lumo_socket_setup_ops(id, &owner_ops, &owner_marker), 0);
    return id;
}

// One call has to release the socket together with its TCP and owner entries; the lookups check
// that neither entry is left behind.
void tcp_close(uint16_t id)
{
    EXPECT_EQ(lumo_tcp_socket_close(id), 0);
    EXPECT_EQ(lumo_tcp_socket_get(id), nullptr);
    EXPECT_EQ(lumo_socket_get(id), nullptr);
}

TEST_F(AdapterNet, TcpConnectAcceptDataAndPeerClose)
{
    const uint16_t port = 17470;
    const uint16_t lst = tcp_open_linked();
    ASSERT_EQ(lumo_tcp_socket_set_accept_data(lst), 0);
    ASSERT_EQ(lumo_tcp_bind(lst, ip("127.0.0.1"), port), LUMO_NET_E_OK);
    ASSERT_EQ(lumo_tcp_listen(lst, 4), LUMO_NET_E_OK);
    // Accept does not block: with no connection waiting it returns -ERR_NODATA, which is why the
    // accept further down is polled.
    EXPECT_EQ(lumo_tcp_socket_accept(lst), -ERR_NODATA);

    enum class Closer { Client, Server };
    // The same exchange twice on one listener, so that either end is once the one that closes and
    // once the one that must notice.
    for (Closer closer : {Closer::Client, Closer::Server}) {
        SCOPED_TRACE(closer == Closer::Client ? "client closes" : "server closes");
        // The second round may get the same socket ids again, and events kept from the first would
        // satisfy its waits too early.
        sink.clear();
        const uint16_t cli = tcp_open_linked();
        ASSERT_EQ(lumo_tcp_connect(cli, ip("127.0.0.1"), htons(port)), LUMO_NET_E_OK);
        // LUMO_NET_E_OK from connect does not yet mean connected. The flag is polled because
        // nothing announces the change, and read atomically because another thread may set it
        // meanwhile.
        ASSERT_TRUE(eventually([&] {
            return __atomic_load_n(&lumo_tcp_socket_get(cli)->connect_flag, __ATOMIC_ACQUIRE) ==
                   TCP_CONNECTED;
        })) << "connected upwards";
        int32_t child = -ERR_NODATA;
        // The assignment inside the predicate keeps the accepted id, since a second accept would
        // find nothing more.
        ASSERT_TRUE(eventually([&] { return (child = lumo_tcp_socket_accept(lst)) >= 0; }));
        ASSERT_LT(child, SOCKET_FD_INVALID);

        const std::string up = "request", down = "reply";
        ASSERT_EQ(lumo_tcp_send(cli, bytes(up), (uint16_t)up.size()), LUMO_NET_E_OK);
        ASSERT_EQ(lumo_tcp_send((uint16_t)child, bytes(down), (uint16_t)down.size()),
                  LUMO_NET_E_OK);
        ASSERT_TRUE(sink.wait([&] { return sink.rx.size() >= 2; }));
        auto at_child = sink.rx_of(child);
        auto at_cli = sink.rx_of(cli);
        ASSERT_EQ(at_child.size(), 1u);
        ASSERT_EQ(at_cli.size(), 1u);
        EXPECT_EQ(text(at_child[0]), up);
        EXPECT_EQ(text(at_cli[0]), down);
        // Data on a TCP connection comes without a source: address and port are 0, unlike for a
        // datagram.
        EXPECT_EQ(at_child[0].address, 0u);
        EXPECT_EQ(at_child[0].port, 0u);

        const uint16_t gone = closer == Closer::Client ? cli : (uint16_t)child;
        const uint16_t left = closer == Closer::Client ? (uint16_t)child : cli;
        tcp_close(gone);
        ASSERT_TRUE(sink.wait([&] {
            for (const auto& e : sink.events)
                if (e.first == left && e.second == LUMO_NET_EV_TCP_FIN_RECEIVED) return true;
            return false;
        })) << "zero-byte read reported as FIN";
        if (closer == Closer::Client) {
            EXPECT_TRUE(logcap::has("connection closed."));
        }
        /* writing to a closed peer fails instead of raising SIGPIPE */
        lumo_net_err_t last = LUMO_NET_E_OK;
        // The first write after the peer has closed can still succeed, as the kernel just takes
        // the bytes; the peer's reset makes a later one fail. Hence up to 20 tries, 10 ms apart.
        for (int i = 0; i < 20 && last == LUMO_NET_E_OK; i++) {
            last = lumo_tcp_send(left, bytes(up), (uint16_t)up.size());
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(last, LUMO_NET_ERR_TRANSDATA);
        /* The interleaving that once reported a close twice: the peer's reset
         * arrived, the failed send above took its error, and only then does a
         * readiness callback of the socket run; its read meets end-of-stream
         * once more. Run that late callback here, so it happens every time. */
        adapter_socket* entry = adapter_socket_get(left);
        ASSERT_FALSE(adapter_socket_is_invalid(entry));
        entry->handle(adapter_socket_get_fd(entry), EV_READ, entry);
        // Leaves time for a second report to arrive before the events are counted.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sink.events_of(left, LUMO_NET_EV_TCP_FIN_RECEIVED), 1u);
        EXPECT_EQ(sink.events_of(left, LUMO_NET_EV_TCP_RESET), 0u) << "reported once, as FIN";
        tcp_close(left);
    }
    tcp_close(lst);
}

TEST_F(AdapterNet, RefusedConnectIsReportedNotLeftPending)
{
    const uint16_t cli = tcp_open_linked();
    // Nothing listens on this port. The refusal may come back from connect itself or only later as
    // a reset event, and both are accepted; in neither case may the socket count as connected.
    const lumo_net_err_t r = lumo_tcp_connect(cli, ip("127.0.0.1"), htons(17480));
    if (r == LUMO_NET_E_OK) {
        EXPECT_TRUE(sink.wait([&] {
            for (const auto& e : sink.events)
                if (e.first == cli && e.second == LUMO_NET_EV_TCP_RESET) return true;
            return false;
        }));
        EXPECT_TRUE(logcap::has("connect failed"));
    } else {
        EXPECT_EQ(r, LUMO_NET_ERR_CONN);
    }
    EXPECT_NE(lumo_tcp_socket_get(cli)->connect_flag, TCP_CONNECTED);
    tcp_close(cli);
}

TEST_F(AdapterNet, OwnerTableLooksUpByIdAndFillsUp)
{
    /* lookup starts at id mod 10: 13 lands behind 3 */
    ASSERT_NE(lumo_socket_alloc(3), nullptr);
    lumo_socket_t* s13 = lumo_socket_alloc(13);
    ASSERT_NE(s13, nullptr);
    EXPECT_EQ(lumo_socket_get(13), s13);
    EXPECT_EQ(lumo_socket_get(13)->id, 13);
    EXPECT_EQ(lumo_socket_get(3)->id, 3);
    // 23 starts at the same place as 3 and 13, so the lookup has to pass both of them and still
    // report nothing.
    EXPECT_EQ(lumo_socket_get(23), nullptr);
    EXPECT_EQ(lumo_socket_get(SOCKET_FD_INVALID), nullptr);
    EXPECT_EQ(lumo_socket_alloc(SOCKET_FD_INVALID), nullptr);
    // Refused without callbacks, so the entry of 3 stays without ops, which the indication below
    // depends on.
    EXPECT_EQ(lumo_socket_setup_ops(3, nullptr, nullptr), -1);
    uint8_t d[1] = {};
    EXPECT_FALSE(lumo_net_rx_indication(3, d, 1, 0, 0)) << "no ops yet";
    // Eight more beside 3 and 13 make ten entries, which fills the table; the next one, 200, finds
    // no room.
    for (lumo_socket_id_t id = 100; id < 108; id++)
        ASSERT_NE(lumo_socket_alloc(id), nullptr);
    EXPECT_EQ(lumo_socket_alloc(200), nullptr);
    EXPECT_TRUE(logcap::has("sock alloc fail"));
    // For an id without an entry, setting the callbacks takes a free one by itself. It fails here
    // only because the table is full, and the same call succeeds once 3 has been freed.
    EXPECT_EQ(lumo_socket_setup_ops(201, &owner_ops, nullptr), -1);
    EXPECT_TRUE(logcap::has("socket setcallbks fail"));
    lumo_socket_free(3);
    EXPECT_EQ(lumo_socket_setup_ops(201, &owner_ops, nullptr), 0) << "takes the freed entry";
    EXPECT_TRUE(lumo_net_rx_indication(201, d, 1, 0, 0));
    for (lumo_socket_id_t id : {13, 201})
        lumo_socket_free(id);
    for (lumo_socket_id_t id = 100; id < 108; id++)
        lumo_socket_free(id);
    EXPECT_EQ(lumo_socket_get(201), nullptr);
}

} // namespace

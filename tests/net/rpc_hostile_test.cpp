// test-labels: threads
/* The RPC server against peers that take its connections without using
 * them: silent ones, ones stopping inside a header, ones sending garbage, a
 * peer connecting and disconnecting in a loop, idle clients, one host taking
 * many slots. After each, a legitimate client must be served and the
 * server's records (slots, counters, socket entries, heap) be back where
 * they started. Times are short: a tick is a millisecond here. */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/utils/mm.h"
#include "rpc/rpc.h"
#include "rpc_wire.h"

using namespace rpc_wire;

namespace
{

constexpr uint32_t BUF = 4096;
constexpr uint32_t IDLE_TICKS = 200, STALL_TICKS = 100;

int32_t echo_plus_one(rpc_connection* conn, lumo_cdr_t* body, const rpc_header* hdr)
{
    uint32_t v = 0;
    if (hdr->msg_type != RPC_TYPE_NORM_REQ || !mcdr_deserialize_uint32_t(body, &v)) return 0;
    const std::vector<uint8_t> out = msg(RPC_TYPE_NORM_RES, hdr->sn, v + 1);
    (void)rpc_connection_send(conn, out.data(), (uint32_t)out.size());
    return 0;
}

struct reply {
    bool done = false;
    int32_t is_err = 0;
    uint32_t value = 0;
};

int32_t on_reply(lumo_cdr_t* s, void* arg, int32_t is_err)
{
    auto* r = (reply*)arg;
    r->done = true;
    r->is_err = is_err;
    (void)mcdr_deserialize_uint32_t(s, &r->value);
    return 0;
}

/* A blocking host connection from `source` (127.0.0.x), or -1. */
int host_connect(uint16_t port, const char* source = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = loopback(port);
    if (bind(fd, (sockaddr*)&from, sizeof(from)) != 0 ||
        connect(fd, (sockaddr*)&to, sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

uint32_t sum_of_closes(const rpc_server_stats& s)
{
    return s.closed_idle + s.closed_stall + s.displaced + s.closed_bad + s.closed_peer;
}

class RpcHostile : public fixture
{
  protected:
    void SetUp() override
    {
        fixture::SetUp();
        t0 = std::chrono::steady_clock::now();
    }
    void TearDown() override
    {
        drop_peers();
        if (srv != nullptr) rpc_server_destroy(srv);
        expect_resources_back();
    }

    uint32_t ticks() const
    {
        return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    }
    void start(uint16_t max_per_peer = 0)
    {
        rpc_server_attr attr;
        rpc_server_attr_init(&attr, 4);
        attr.idle_ticks = IDLE_TICKS;
        attr.stall_ticks = STALL_TICKS;
        attr.max_per_peer = max_per_peer;
        port = next_port++;
        srv = rpc_server_new_attr(port, &attr, echo_plus_one);
        ASSERT_NE(srv, nullptr);
        heap_at_start = lumo_mm_get_free_mem_size();
    }
    void pump()
    {
        rpc_server_recv_loop_timed(srv, ticks(), rx, BUF);
    }
    void drop_peers()
    {
        for (int fd : peers)
            close(fd);
        peers.clear();
    }
    static size_t socket_entries()
    {
        size_t n = 0;
        for (lumo_socket_id_t id = 0; id < SOCKET_FD_INVALID; id++)
            n += lumo_socket_get(id) != nullptr;
        return n;
    }

    /* A request from an RPC client, retried on a refused connection as a
     * real client would, within five seconds: the number of connections it
     * took, 0 if it was never served. */
    int legitimate_client_served()
    {
        const uint32_t end = ticks() + 5000;
        for (int attempt = 1; ticks() < end;) {
            /* client and server share this process's socket table, which
             * the hostile connections may fill for a while */
            rpc_client* cli = rpc_client_new("127.0.0.1", port);
            if (cli == nullptr) {
                pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            attempt++;
            int32_t rc = -ERR_INPROGRESS;
            while (rc == -ERR_INPROGRESS && ticks() < end) {
                pump();
                rc = rpc_client_connect(cli);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            reply r;
            if (rc == 0) {
                const uint32_t sn = rpc_client_alloc_sn(cli, 2000, on_reply, &r, 0, RPC_INVALID_SN);
                const std::vector<uint8_t> req = msg(RPC_TYPE_NORM_REQ, sn, 41);
                if (rpc_client_send(cli, req.data(), (uint32_t)req.size()) == (int32_t)req.size()) {
                    while (!r.done && ticks() < end) {
                        pump();
                        if (rpc_client_recv_loop(cli, ticks(), crx, BUF) != 0) break;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
            }
            rpc_client_destroy(cli);
            if (r.done && !r.is_err && r.value == 42) return attempt - 1;
        }
        return 0;
    }

    /* Every peer gone: the slots, socket entries and heap are as after the
     * server's creation, and every connection taken is counted as closed. */
    void expect_back_at_start()
    {
        drop_peers();
        EXPECT_TRUE(eventually([&] {
            pump();
            return srv->cur_connects == 0 && socket_entries() == 1 &&
                   lumo_mm_get_free_mem_size() == heap_at_start;
        })) << srv->cur_connects
            << " connections, " << socket_entries() << " entries";
        for (uint16_t i = 0; i < srv->max_connects; i++)
            EXPECT_EQ(srv->connection[i].sockfd, -1);
        rpc_server_stats s;
        ASSERT_EQ(rpc_server_get_stats(srv, &s), 0);
        EXPECT_EQ(s.accepted, sum_of_closes(s));
    }

    static uint16_t next_port;
    uint16_t port = 0;
    rpc_server* srv = nullptr;
    uint32_t heap_at_start = 0;
    std::vector<int> peers;
    std::chrono::steady_clock::time_point t0;
    uint8_t rx[BUF], crx[BUF];
};
uint16_t RpcHostile::next_port = 17800;

TEST_F(RpcHostile, PeersHoldingConnectionsWithoutRequestsLoseThem)
{
    const std::vector<uint8_t> request = msg(RPC_TYPE_NORM_REQ, 1, 1);
    const std::vector<uint8_t> header_part(request.begin(), request.begin() + 16);
    std::vector<uint8_t> garbage(4096);
    std::mt19937 gen(30);
    for (auto& b : garbage)
        b = (uint8_t)gen();
    const struct {
        const char* name;
        int conns;
        std::vector<uint8_t> sends;
        uint32_t rpc_server_stats::*closed_as; /* or displaced, when one was idle by then */
    } cases[] = {
        {"silent", 17, {}, &rpc_server_stats::closed_idle},
        {"magic and 12 header bytes, then nothing", 17, header_part,
         &rpc_server_stats::closed_stall},
        {"4 KB of random bytes", 16, garbage, &rpc_server_stats::closed_bad},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        start();
        for (int i = 0; i < k.conns; i++) {
            const int fd = host_connect(port);
            ASSERT_GE(fd, 0);
            peers.push_back(fd);
            if (!k.sends.empty()) (void)send(fd, k.sends.data(), k.sends.size(), MSG_NOSIGNAL);
        }
        /* the slots fill with hostile connections first */
        EXPECT_TRUE(eventually([&] {
            pump();
            return srv->stats.accepted >= 4;
        }));
        const uint32_t t_served = ticks();
        const int attempts = legitimate_client_served();
        EXPECT_GT(attempts, 0);
        rpc_server_stats s;
        ASSERT_EQ(rpc_server_get_stats(srv, &s), 0);
        EXPECT_GT(s.*k.closed_as + s.displaced, 0u);
        printf("%s: client served after %u ms, %d connection(s); accepted %u, closed: idle %u, "
               "stall %u, bad %u, by peer %u, displaced %u; refused %u\n",
               k.name, (unsigned)(ticks() - t_served), attempts, (unsigned)s.accepted,
               (unsigned)s.closed_idle, (unsigned)s.closed_stall, (unsigned)s.closed_bad,
               (unsigned)s.closed_peer, (unsigned)s.displaced, (unsigned)s.refused_full);
        expect_back_at_start();
        rpc_server_destroy(srv);
        srv = nullptr;
    }
}

TEST_F(RpcHostile, ConnectingAndDisconnectingInALoop)
{
    start();
    std::atomic<bool> done{false};
    std::atomic<int> established{0};
    /* as fast as it can: a connection the kernel's backlog has no room for
     * yet is given up after a few milliseconds instead of waiting for the
     * SYN to be sent again a second later */
    std::thread peer([&] {
        const sockaddr_in to = loopback(port);
        for (int i = 0; i < 10000; i++) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(fd, (const sockaddr*)&to, sizeof(to)) == 0 || errno == EINPROGRESS) {
                pollfd p = {fd, POLLOUT, 0};
                int err = -1;
                socklen_t len = sizeof(err);
                if (poll(&p, 1, 5) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                    err == 0)
                    established++;
            }
            close(fd);
        }
        done = true;
    });
    const uint32_t t_start = ticks();
    while (!done) {
        pump();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    peer.join();
    const uint32_t t_loop = ticks() - t_start;
    EXPECT_GT(established.load(), 0);
    EXPECT_GT(legitimate_client_served(), 0);
    rpc_server_stats s;
    ASSERT_EQ(rpc_server_get_stats(srv, &s), 0);
    printf("10000 connection attempts in %u ms, %d established: accepted %u, closed by peer %u, "
           "idle %u, refused %u\n",
           (unsigned)t_loop, established.load(), (unsigned)s.accepted, (unsigned)s.closed_peer,
           (unsigned)s.closed_idle, (unsigned)s.refused_full);
    expect_back_at_start();
}

/* Clients that made their request and stay connected keep their slots until
 * someone needs one: before the idle time a newcomer is refused, after it
 * the longest idle connection gives way. */
TEST_F(RpcHostile, IdleConnectionsGiveWayToANewcomer)
{
    start();
    for (uint32_t i = 0; i < 4; i++) {
        const int fd = host_connect(port);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        ASSERT_TRUE(raw_send(fd, msg(RPC_TYPE_NORM_REQ, i, i)));
        EXPECT_TRUE(eventually([&] {
            pump();
            uint8_t b[64];
            return recv(fd, b, sizeof(b), MSG_PEEK | MSG_DONTWAIT) == RPC_HEADER_SIZE + 4;
        }));
        EXPECT_EQ(raw_read(fd, RPC_HEADER_SIZE + 4), msg(RPC_TYPE_NORM_RES, i, i + 1));
    }
    const int early = host_connect(port);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(eventually([&] {
        pump();
        return srv->stats.refused_full == 1;
    }));
    EXPECT_TRUE(raw_closed_by_peer(early));
    close(early);
    EXPECT_EQ(srv->cur_connects, 4);

    const uint32_t idle_at = ticks() + IDLE_TICKS + 1;
    while (ticks() < idle_at) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(srv->cur_connects, 4) << "clients that made a request are not closed for idling";
    EXPECT_EQ(legitimate_client_served(), 1);
    EXPECT_EQ(srv->stats.displaced, 1u);
    /* the first one served is the one idle longest */
    EXPECT_TRUE(raw_closed_by_peer(peers[0]));
    for (size_t i = 1; i < peers.size(); i++) {
        uint8_t b;
        EXPECT_EQ(recv(peers[i], &b, 1, MSG_DONTWAIT), -1) << "peer " << i << " kept";
    }
    expect_back_at_start();
}

TEST_F(RpcHostile, OneAddressTakesNoMoreThanItsShare)
{
    start(2);
    for (int i = 0; i < 3; i++) {
        const int fd = host_connect(port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
    }
    EXPECT_TRUE(eventually([&] {
        pump();
        return srv->stats.accepted == 2 && srv->stats.refused_peer == 1;
    }));
    EXPECT_TRUE(raw_closed_by_peer(peers[2]));
    EXPECT_EQ(legitimate_client_served(), 1);
    expect_back_at_start();

    rpc_server_attr attr;
    rpc_server_attr_init(&attr, 0);
    EXPECT_EQ(rpc_server_new_attr(port + 100, &attr, echo_plus_one), nullptr);
    rpc_server_attr_init(&attr, TCP_SOCKET_NUM + 1);
    EXPECT_EQ(rpc_server_new_attr(port + 100, &attr, echo_plus_one), nullptr);
    EXPECT_EQ(rpc_server_new_attr(port + 100, nullptr, echo_plus_one), nullptr);
    rpc_server_stats s;
    EXPECT_EQ(rpc_server_get_stats(nullptr, &s), -1);
    EXPECT_EQ(rpc_server_get_stats(srv, nullptr), -1);
}

} // namespace

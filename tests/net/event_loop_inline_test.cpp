// test-labels: threads
/* The inline event loop: the waiting thread runs the socket monitor itself.
 * No thread is started; datagrams reach their owner on the waiting thread;
 * a datagram its owner has no room for waits in the socket instead of being
 * dropped; the timer flag counts the periods that passed, also across idle
 * periods the application asked to sleep through. One loop per process. */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/errno.h"
#include "lumo/port/net.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

struct Rx {
    pthread_t thread;
    std::string data;
};
std::vector<Rx> received;
uint32_t room = UINT32_MAX; /* what the owner can take */

void on_rx(int32_t, const uint8_t* data, uint32_t size, uint32_t, uint16_t, void*)
{
    received.push_back({pthread_self(), std::string((const char*)data, size)});
}

uint32_t on_room(int32_t, void*)
{
    return room;
}

const lumo_socket_ops owner_ops = {on_rx, nullptr, on_room};

int thread_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

uint32_t loopback()
{
    struct in_addr a;
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

uint16_t udp_open(uint16_t port)
{
    uint16_t id = SOCKET_FD_INVALID;
    EXPECT_EQ(lumo_udp_socket_create(&id), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_udp_bind(id, loopback(), port), LUMO_NET_E_OK);
    EXPECT_EQ(lumo_socket_setup_ops(id, &owner_ops, nullptr), 0);
    return id;
}

void send_text(uint16_t from, uint16_t to_port, const std::string& s)
{
    ASSERT_EQ(lumo_udp_send(from, (const uint8_t*)s.data(), (uint16_t)s.size(), loopback(),
                            htons(to_port)),
              LUMO_NET_E_OK);
}

/* Waits until `n` datagrams arrived; the flags seen meanwhile. */
uint32_t wait_for(lumo_event_loop* loop, size_t n)
{
    uint32_t seen = 0;
    for (int i = 0; i < 2000 && received.size() < n; i++)
        seen |= lumo_event_loop_wait(loop);
    return seen;
}

lumo_event_loop* loop;

TEST(InlineLoop, RunsOnTheWaitingThread)
{
    const int before = thread_count();
    ASSERT_GT(before, 0);
    EXPECT_EQ(lumo_event_loop_create_mode(5, 7), nullptr) << "unknown mode";
    loop = lumo_event_loop_create_mode(5, LUMO_LOOP_INLINE);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(thread_count(), before) << "an inline loop starts no thread";

    const uint16_t rx = udp_open(17510), tx = udp_open(17511);
    received.clear();
    send_text(tx, 17510, "one");
    send_text(tx, 17510, "two");
    const uint32_t flags = wait_for(loop, 2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].data, "one");
    EXPECT_EQ(received[1].data, "two");
    for (const Rx& r : received)
        EXPECT_TRUE(pthread_equal(r.thread, pthread_self()));
    EXPECT_NE(flags & LUMO_EV_RECV, 0u);
    EXPECT_EQ(lumo_event_loop_poll(loop) & LUMO_EV_RECV, 0u) << "nothing more arrived";
    EXPECT_EQ(thread_count(), before);

    /* an owner without room: the datagram stays in its socket, the owner is
     * told to drain (receive flag), and it arrives once there is room */
    room = 0;
    received.clear();
    send_text(tx, 17510, "held");
    uint32_t seen = 0;
    for (int i = 0; i < 2000 && (seen & LUMO_EV_RECV) == 0; i++)
        seen |= lumo_event_loop_wait(loop);
    EXPECT_NE(seen & LUMO_EV_RECV, 0u);
    EXPECT_TRUE(received.empty()) << "read although the owner had no room";
    room = UINT32_MAX;
    wait_for(loop, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, "held");

    /* longer than the owner ever takes: handed over (the owner drops and
     * counts it) rather than held for ever */
    ASSERT_EQ(lumo_udp_set_rx_limits(rx, 4, 0), LUMO_NET_E_OK);
    room = 0;
    received.clear();
    send_text(tx, 17510, "too long");
    wait_for(loop, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, "too long");
    room = UINT32_MAX;

    lumo_socket_free(rx);
    lumo_socket_close(rx);
    lumo_socket_free(tx);
    lumo_socket_close(tx);
}

TEST(InlineLoop, TimerFlagCountsThePeriodsThatPassed)
{
    ASSERT_NE(loop, nullptr);
    (void)lumo_event_loop_periods(loop);
    /* asked to sleep through idle periods: the flag comes with all of them */
    for (uint32_t idle : {1u, 3u, 8u}) {
        (void)lumo_event_loop_poll(loop);
        (void)lumo_event_loop_periods(loop);
        lumo_event_loop_idle(loop, idle);
        uint32_t flags = 0;
        while ((flags & LUMO_EV_TIMER) == 0)
            flags |= lumo_event_loop_wait(loop);
        EXPECT_GE(lumo_event_loop_periods(loop), idle);
        EXPECT_EQ(lumo_event_loop_periods(loop), 0u) << "taken once";
    }
    lumo_event_loop_idle(nullptr, 3);
    EXPECT_EQ(lumo_event_loop_periods(nullptr), 0u);
    EXPECT_EQ(lumo_event_loop_poll(nullptr), 0u);
}

/* Runs passes of the loop, without blocking, until `pred` holds (5 s). */
template <typename Pred> bool pumped(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        (void)lumo_event_loop_poll(loop);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

int raw_tcp(uint16_t port, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = listening ? bind(fd, (sockaddr*)&sa, sizeof(sa)) == 0 && listen(fd, 4) == 0
                              : connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Takes from a lumo socket, passing the loop while nothing is there, until
 * `want` bytes or the peer's close. */
std::string lumo_take(lumo_socket_id_t id, size_t want)
{
    std::string out;
    uint8_t buf[1500];
    int32_t n = 0;
    pumped([&] {
        while ((n = lumo_tcp_socket_recv(id, buf, sizeof(buf))) > 0)
            out.append((const char*)buf, (size_t)n);
        return n == 0 || (n != -ERR_NODATA) || out.size() >= want;
    });
    return out;
}

/* TCP through the inline pass, whose socket set follows every change of the
 * watched events: listening and accepting, a stream larger than the owner's
 * buffer (reads stop while it is full and start again as it is taken), the
 * peer's close, and a connection started from this side. */
TEST(InlineLoop, TcpThroughTheInlinePass)
{
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(lumo_mm_init(), 0);
    ASSERT_EQ(lumo_netio_init(), 0);
    const int32_t lst = lumo_tcp_socket_open();
    ASSERT_GE(lst, 0);
    ASSERT_EQ(lumo_tcp_socket_bind((lumo_socket_id_t)lst, 17512), 0);
    ASSERT_EQ(lumo_tcp_socket_listen((lumo_socket_id_t)lst, 4), 0);
    const int peer = raw_tcp(17512, false);
    ASSERT_GE(peer, 0);
    int32_t child = -1;
    ASSERT_TRUE(
        pumped([&] { return (child = lumo_tcp_socket_accept((lumo_socket_id_t)lst)) >= 0; }));

    std::string data(4 * TCP_PRIVBUFF_SIZE + 123, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 251);
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = send(peer, data.data() + off, data.size() - off, 0);
            if (n <= 0) break;
            off += (size_t)n;
        }
        shutdown(peer, SHUT_WR);
    });
    /* nothing taken yet: the owner's buffer fills and reading stops */
    EXPECT_TRUE(pumped([&] {
        uint8_t b;
        uint32_t total = 0;
        (void)lumo_tcp_socket_recv_peek((lumo_socket_id_t)child, &b, 1, &total);
        return total == TCP_PRIVBUFF_SIZE;
    }));
    /* more passes while it is full: the socket is no longer read */
    for (int i = 0; i < 20; i++) {
        (void)lumo_event_loop_poll(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string got = lumo_take((lumo_socket_id_t)child, data.size());
    writer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost, changed or out of order";
    uint8_t b;
    EXPECT_TRUE(pumped([&] { return lumo_tcp_socket_recv((lumo_socket_id_t)child, &b, 1) == 0; }))
        << "the peer's close";
    close(peer);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)child), 0);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)lst), 0);

    /* from this side: connecting (write readiness), then both ways */
    const int srv = raw_tcp(17513, true);
    ASSERT_GE(srv, 0);
    const uint8_t lo[4] = {127, 0, 0, 1};
    const int32_t cli = lumo_tcp_socket_open();
    ASSERT_GE(cli, 0);
    int32_t rc = -ERR_INPROGRESS;
    EXPECT_TRUE(pumped([&] {
        rc = lumo_tcp_socket_connect((lumo_socket_id_t)cli, lo, 17513);
        return rc != -ERR_INPROGRESS;
    }));
    EXPECT_EQ(rc, 0);
    const int far = accept(srv, nullptr, nullptr);
    ASSERT_GE(far, 0);
    EXPECT_EQ(lumo_tcp_socket_send((lumo_socket_id_t)cli, (const uint8_t*)"ping", 4), 4);
    char rx[8] = {};
    EXPECT_EQ(recv(far, rx, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(rx, 4), "ping");
    EXPECT_EQ(send(far, "pong", 4, 0), 4);
    EXPECT_EQ(lumo_take((lumo_socket_id_t)cli, 4), "pong");
    close(far);
    close(srv);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)cli), 0);
}

} // namespace

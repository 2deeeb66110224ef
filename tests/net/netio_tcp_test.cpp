// test-labels: threads cross
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_socket.h"
#include "log_capture.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/lumo_opts.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

using namespace std::chrono_literals;

// Runs TCP sockets of the library against plain host sockets on loopback, with an event loop doing
// the host side in the background. Connections, data and closes therefore show up some time after
// the call that caused them, and the tests poll for them through this helper. The raw_ functions
// play the far end and the lumo_ ones wrap the API under test. The fixture compares table entries,
// heap, descriptors and the socket count before and after, so a test has to close what it opened.
// The predicate runs once more after the deadline, so a late wake-up does not fail a condition
// that has come true.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds t = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

const uint8_t LOOPBACK[4] = {127, 0, 0, 1};

// Makes repeatable bytes from a seed, so lost, doubled or swapped parts of a stream show up. The
// unsigned arithmetic wraps by design, and bits 16 to 23 are used because the lowest bits of such
// a generator repeat quickly. With seed 1 the first state is 1103527590, which gives the byte 198.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return v;
}

/* Open descriptors of the process: host sockets come and go with them. */
int open_fds()
{
    // The count includes the entries "." and ".." and the descriptor opendir() itself uses. That
    // surplus is the same each time, so only the difference between two counts means something.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr) closedir(d);
    return n;
}

// Gives the host descriptor behind a library socket, so that a test can ask the kernel directly or
// set options the API does not offer.
int host_fd(lumo_socket_id_t id)
{
    return (int)adapter_socket_get_fd(adapter_socket_get(id));
}

/* Plain host sockets as the far side of a connection. */
int raw_connect(uint16_t port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Must come before connect(), because the receive window is settled while the connection is
    // being made.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_listen(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT, as after a
    // quick second run.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void raw_reset(int fd)
{
    // Lingering switched on with a time of zero makes close() send a reset instead of the normal
    // end of stream.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

/* Reads until EOF or error; everything read. */
std::vector<uint8_t> raw_read_all(int fd, size_t limit)
{
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    // The limit is checked before each read, so the result can run past it by part of one buffer
    // if the sender goes on.
    while (out.size() < limit) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

/* Takes from a lumo socket until `want` bytes or the peer's close (0). */
std::vector<uint8_t> lumo_read(lumo_socket_id_t id, size_t want, bool until_close = false)
{
    std::vector<uint8_t> out;
    // The changing read sizes make reads begin and end at uneven places in the private buffer.
    // None may exceed the 4096 bytes of buf.
    static const uint32_t sizes[] = {1, 7, 300, 2048, 4096, 13};
    uint8_t buf[4096];
    // Stops the loop if the stream dries up. The caller then gets what has arrived and sees the
    // shortage in its own comparison.
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; i++) {
        // With until_close the wanted size is not used and only the peer's close ends the read.
        if (!until_close && out.size() >= want) break;
        int32_t n = lumo_tcp_socket_recv(id, buf, sizes[i % 6]);
        // 0 means the peer has closed and nothing is left, while -ERR_NODATA below means only that
        // nothing has arrived yet.
        if (n == 0) break;
        if (n == -ERR_NODATA) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (n < 0) {
            ADD_FAILURE() << "recv " << n;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

/* Reads were stopped because the private buffer is full. */
bool stalled(lumo_socket_id_t id)
{
    // Held across both checks, so that the flag and the fill level belong to the same moment. An
    // id without a record counts as not stalled.
    lumo_netio_lock();
    const lumo_tcp_socket_t* rec = lumo_tcp_socket_get(id);
    const bool full = rec != nullptr && rec->rx_stalled &&
                      lumo_fifo_len(&rec->tcp_rx.buffer) == (int32_t)TCP_PRIVBUFF_SIZE;
    lumo_netio_unlock();
    return full;
}

// Opens, binds and listens in that order. The result stays signed, since a failed open is a
// negative code and not an id.
int32_t open_listener(uint16_t port, uint32_t channels = 4)
{
    const int32_t id = lumo_tcp_socket_open();
    EXPECT_GE(id, 0);
    EXPECT_EQ(lumo_tcp_socket_bind((lumo_socket_id_t)id, port), 0);
    EXPECT_EQ(lumo_tcp_socket_listen((lumo_socket_id_t)id, channels), 0);
    return id;
}

int32_t wait_accept(int32_t listener)
{
    int32_t child = -ERR_NODATA;
    // The lambda stores each result, so child ends up as the accepted id or, after the time limit,
    // as the last error.
    eventually([&] { return (child = lumo_tcp_socket_accept((lumo_socket_id_t)listener)) >= 0; });
    return child;
}

/* Connects; every result before the final 0 must be "in progress". */
int32_t lumo_client(uint16_t port)
{
    const int32_t cli = lumo_tcp_socket_open();
    EXPECT_GE(cli, 0);
    int32_t rc = -ERR_INPROGRESS;
    eventually([&] {
        // Calling connect again is how its progress is asked for: the first call starts it and
        // later ones return the state.
        rc = lumo_tcp_socket_connect((lumo_socket_id_t)cli, LOOPBACK, port);
        return rc != -ERR_INPROGRESS;
    });
    EXPECT_EQ(rc, 0);
    return cli;
}

class NetioTcp : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (loop == nullptr) loop = lumo_event_loop_create(LUMO_SCHED_PERIOD_MS);
        // Without a loop nothing would work on the host sockets, and the waits would only run into
        // their limits.
        ASSERT_NE(loop, nullptr);
    }
    void SetUp() override
    {
        ASSERT_EQ(lumo_mm_init(), 0);
        ASSERT_EQ(lumo_netio_init(), 0);
        // The starting values are taken after both init calls, so that memory those calls take
        // does not look like a leak.
        heap_free = lumo_mm_get_free_mem_size();
        host_sockets = open_fds();
        active = __atomic_load_n(&active_socket_num, __ATOMIC_RELAXED);
        logcap::clear();
    }
    void TearDown() override
    {
        // Walks the whole id range, so an entry left under an id the test never saw, such as a
        // child nobody accepted, is found too.
        for (lumo_socket_id_t id = 0; id < SOCKET_FD_INVALID; id++)
            EXPECT_EQ(lumo_socket_get(id), nullptr) << "entry " << id << " left behind";
        EXPECT_EQ(lumo_mm_get_free_mem_size(), heap_free) << "heap back to its start";
        EXPECT_EQ(lumo_mm_check_guard(), 0);
        // Polled, since host descriptors may be closed a moment after the library call returns.
        EXPECT_TRUE(eventually([&] { return open_fds() == host_sockets; }, 2000ms))
            << "host sockets closed";
        EXPECT_EQ(__atomic_load_n(&active_socket_num, __ATOMIC_RELAXED), active);
        EXPECT_EQ(logcap::count_containing("lost"), 0u) << "no byte dropped mid-stream";
    }
    static lumo_event_loop* loop;
    uint32_t heap_free = 0;
    int host_sockets = 0;
    uint32_t active = 0;
};
lumo_event_loop* NetioTcp::loop;

TEST_F(NetioTcp, ConnectConfirmsOnlyAfterTheHostAndSendWaitsForIt)
{
    const uint16_t port = 17500;
    const int32_t lst = open_listener(port);
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    // Asks the kernel for the bound address, which shows what was really set and not what the
    // library recorded.
    ASSERT_EQ(getsockname(host_fd((lumo_socket_id_t)lst), (sockaddr*)&sa, &len), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "listens on loopback by default";
    EXPECT_EQ(lumo_tcp_socket_bind((lumo_socket_id_t)lst, port), -ERR_BIND);
    EXPECT_TRUE(logcap::has(logcap::format("socket %d is already binded", (int)lst)));

    const int32_t cli = lumo_tcp_socket_open();
    ASSERT_GE(cli, 0);
    const auto c = (lumo_socket_id_t)cli;
    const uint8_t msg[] = "request";
    EXPECT_EQ(lumo_tcp_socket_send(c, msg, sizeof(msg)), -ERR_SEND) << "not connected";
    EXPECT_TRUE(logcap::has(logcap::format(
        "the connection between socket %u and its peer has not been created", (unsigned)c)));

    int32_t first = lumo_tcp_socket_connect(c, LOOPBACK, port);
    // A connection on loopback may complete at once, so both answers are valid and the unconfirmed
    // stage is tested only if there is one.
    ASSERT_TRUE(first == -ERR_INPROGRESS || first == 0) << first;
    if (first == -ERR_INPROGRESS) {
        /* connected on the host or not: unconfirmed until connect says 0 */
        EXPECT_EQ(lumo_tcp_socket_send(c, msg, sizeof(msg)), -ERR_SEND);
        // The record's flag turns to connected in the background, before the user has been told.
        // Sending must still fail at this point, and the next connect call, which returns 0, opens
        // the way.
        const auto* rec = lumo_tcp_socket_get(c);
        EXPECT_TRUE(eventually([&] {
            return __atomic_load_n(&rec->connect_flag, __ATOMIC_ACQUIRE) == TCP_CONNECTED;
        }));
        EXPECT_EQ(lumo_tcp_socket_send(c, msg, sizeof(msg)), -ERR_SEND) << "still unconfirmed";
        EXPECT_EQ(lumo_tcp_socket_connect(c, LOOPBACK, port), 0);
    }
    EXPECT_EQ(lumo_tcp_socket_connect(c, LOOPBACK, port), 0) << "stays connected";

    const int32_t child = wait_accept(lst);
    ASSERT_GE(child, 0);
    const auto ch = (lumo_socket_id_t)child;
    // sizeof counts the closing zero of the literal, so 8 bytes travel for "request".
    EXPECT_EQ(lumo_tcp_socket_send(c, msg, sizeof(msg)), (int32_t)sizeof(msg));
    EXPECT_EQ(lumo_read(ch, sizeof(msg)), std::vector<uint8_t>(msg, msg + sizeof(msg)));
    const uint8_t reply[] = "reply";
    EXPECT_EQ(lumo_tcp_socket_send(ch, reply, sizeof(reply)), (int32_t)sizeof(reply))
        << "an accepted socket needs no confirmation";
    EXPECT_EQ(lumo_read(c, sizeof(reply)), std::vector<uint8_t>(reply, reply + sizeof(reply)));
    // One connection gives one child; a second accept must not return the same one again.
    EXPECT_EQ(lumo_tcp_socket_accept((lumo_socket_id_t)lst), -ERR_NODATA);

    for (int32_t id : {cli, child, lst})
        EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)id), 0);
}

TEST_F(NetioTcp, BindAddressIsConfigurable)
{
    const uint8_t other[4] = {127, 0, 0, 2};
    // The order matters: the null case comes last and puts the default back, so later tests listen
    // on loopback again.
    struct {
        const uint8_t* set;
        uint32_t want;
    } cases[] = {{other, htonl(0x7F000002u)}, {nullptr, htonl(INADDR_LOOPBACK)}};
    for (const auto& k : cases) {
        lumo_tcp_socket_set_bind_address(k.set);
        const int32_t id = lumo_tcp_socket_open();
        ASSERT_GE(id, 0);
        ASSERT_EQ(lumo_tcp_socket_bind((lumo_socket_id_t)id, 17505), 0);
        struct sockaddr_in sa = {};
        socklen_t len = sizeof(sa);
        ASSERT_EQ(getsockname(host_fd((lumo_socket_id_t)id), (sockaddr*)&sa, &len), 0);
        EXPECT_EQ(sa.sin_addr.s_addr, k.want);
        EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)id), 0);
    }
}

TEST_F(NetioTcp, StreamLargerThanTheBufferArrivesIntactAndInOrder)
{
    const uint16_t port = 17510;
    const int32_t lst = open_listener(port);
    const auto data = pattern(64 * 1024, 1);
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    // The writer needs its own thread because send() blocks once the buffers on the way are full,
    // and the test holds back its reading on purpose.
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(fd, data.data() + off, data.size() - off, 0);
            if (n <= 0) break;
            off += (size_t)n;
        }
        // Ends the stream but leaves the descriptor open, so the reader gets a definite end after
        // the last byte.
        shutdown(fd, SHUT_WR);
    });
    const int32_t child = wait_accept(lst);
    ASSERT_GE(child, 0);
    // Waits for the full buffer before the first read. Otherwise quick reading could keep it from
    // filling, and stopping and resuming would go untested.
    EXPECT_TRUE(eventually([&] { return stalled((lumo_socket_id_t)child); }))
        << "reads stop when the private buffer is full";
    auto got = lumo_read((lumo_socket_id_t)child, data.size(), true);
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes out of order or changed";
    // The end of the stream is a lasting state: reading once more gives 0 again and not
    // -ERR_NODATA.
    EXPECT_EQ(lumo_tcp_socket_recv((lumo_socket_id_t)child, got.data(), 16), 0)
        << "peer closed after the data";
    close(fd);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)child), 0);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)lst), 0);
}

TEST_F(NetioTcp, ClientStreamThroughTheBufferAndLargeSends)
{
    const uint16_t port = 17520;
    const int srv = raw_listen(port);
    ASSERT_GE(srv, 0);
    const int32_t cli = lumo_client(port);
    // Does not block for long, as lumo_client() only returns once the connection stands and waits
    // in the backlog.
    const int peer = accept(srv, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const auto c = (lumo_socket_id_t)cli;

    /* server to client: more than the private buffer, read late */
    const auto down = pattern(40000, 2);
    std::thread writer([&] {
        size_t off = 0;
        while (off < down.size()) {
            ssize_t n = send(peer, down.data() + off, down.size() - off, 0);
            if (n <= 0) break;
            off += (size_t)n;
        }
    });
    // Shows that the client side holds back reads as well; the bytes compared afterwards have
    // passed through a stop and a restart.
    EXPECT_TRUE(eventually([&] { return stalled(c); }));
    auto got = lumo_read(c, down.size());
    writer.join();
    EXPECT_TRUE(got == down);

    /* client to server: the largest send goes out whole, one more is refused */
    const auto up = pattern(TCP_SEND_MAX, 3);
    std::vector<uint8_t> at_srv;
    // Reads alongside the send, so the largest message does not depend on the kernel's buffers
    // taking it as a whole.
    std::thread reader([&] { at_srv = raw_read_all(peer, up.size()); });
    EXPECT_EQ(lumo_tcp_socket_send(c, up.data(), TCP_SEND_MAX), (int32_t)TCP_SEND_MAX);
    reader.join();
    EXPECT_TRUE(at_srv == up);
    // One byte above the limit is refused with an error instead of being sent in part.
    std::vector<uint8_t> huge(TCP_SEND_MAX + 1);
    EXPECT_EQ(lumo_tcp_socket_send(c, huge.data(), (uint32_t)huge.size()), -ERR_MSGSIZE);

    close(peer);
    close(srv);
    EXPECT_TRUE(eventually([&] {
        uint8_t b[4];
        return lumo_tcp_socket_recv(c, b, 4) == 0;
    })) << "server's close seen as 0";
    EXPECT_EQ(lumo_tcp_socket_close(c), 0);
}

TEST_F(NetioTcp, SendIntoAFullPeerContinuesThenGivesUpBounded)
{
    const uint16_t port = 17530;
    const int32_t lst = open_listener(port);
    const int fd = raw_connect(port, 4096);
    ASSERT_GE(fd, 0);
    const int32_t child = wait_accept(lst);
    ASSERT_GE(child, 0);
    const auto ch = (lumo_socket_id_t)child;
    const int small = 4096;
    // A small send buffer here and a small receive buffer at the peer leave little room between
    // them, so a large send soon has to wait.
    ASSERT_EQ(setsockopt(host_fd(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

    /* a late reader: the send waits for room instead of stopping short */
    const auto msg = pattern(TCP_SEND_MAX, 4);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        // For these 200 ms nobody reads. The send has to wait this long and still deliver
        // everything.
        std::this_thread::sleep_for(200ms);
        got = raw_read_all(fd, msg.size());
    });
    EXPECT_EQ(lumo_tcp_socket_send(ch, msg.data(), TCP_SEND_MAX), (int32_t)TCP_SEND_MAX);
    reader.join();
    EXPECT_TRUE(got == msg);

    /* nobody reads: the send fails within its bound, never reports success */
    int32_t rc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The first sends may still fit into kernel buffers, so it is repeated until one fails. The
    // limit of 20 keeps the loop finite if none does.
    for (int i = 0; i < 20 && rc >= 0; i++)
        rc = lumo_tcp_socket_send(ch, msg.data(), TCP_SEND_MAX);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, -ERR_SEND);
    // Covers all attempts together, including the time the failing one waits for room.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(logcap::has(logcap::format("tcpip tcp transmit fail, fd = %u", (unsigned)ch)));

    close(fd);
    EXPECT_EQ(lumo_tcp_socket_close(ch), 0);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)lst), 0);
}

TEST_F(NetioTcp, PeerThatDisappears)
{
    const uint16_t port = 17540;
    const int32_t lst = open_listener(port);

    enum Kind { FIN, RESET };
    // Both ways of losing the peer run on one listener, which also shows that it goes on accepting
    // after a connection ended badly.
    for (Kind kind : {FIN, RESET}) {
        SCOPED_TRACE(kind == FIN ? "fin" : "reset");
        int fd = raw_connect(port);
        ASSERT_GE(fd, 0);
        const int32_t child = wait_accept(lst);
        ASSERT_GE(child, 0);
        const auto ch = (lumo_socket_id_t)child;
        if (kind == FIN) {
            ASSERT_EQ(send(fd, "abc", 3, 0), 3);
            close(fd);
            // Data sent before the close must still be delivered ahead of the 0 that reports it.
            auto got = lumo_read(ch, 0, true);
            EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
            EXPECT_EQ(lumo_tcp_socket_recv(ch, got.data(), 1), 0);
        } else {
            raw_reset(fd);
            uint8_t b[4];
            // A reset also ends up as 0 for the reader, like a normal close, and needs polling
            // because it arrives in the background.
            EXPECT_TRUE(eventually([&] { return lumo_tcp_socket_recv(ch, b, 4) == 0; }));
            EXPECT_TRUE(logcap::has(logcap::format("SocketId=%d, Event=0", (int)child)));
            // The broken connection is known by now, so sending fails although the id is still
            // valid.
            EXPECT_EQ(lumo_tcp_socket_send(ch, b, 4), -ERR_SEND);
            EXPECT_NE(lumo_tcp_socket_get(ch), nullptr) << "kept until the owner closes";
        }
        EXPECT_EQ(lumo_tcp_socket_close(ch), 0);
        // Only the owner's close releases the record; the loss of the peer alone does not.
        EXPECT_EQ(lumo_tcp_socket_get(ch), nullptr);
    }

    /* the far end of a client resets */
    const uint16_t port2 = 17541;
    const int srv = raw_listen(port2);
    const int32_t cli = lumo_client(port2);
    // The host's accept() result goes straight into the reset, so the client loses its peer right
    // after connecting.
    raw_reset(accept(srv, nullptr, nullptr));
    uint8_t b[4];
    EXPECT_TRUE(eventually([&] { return lumo_tcp_socket_recv((lumo_socket_id_t)cli, b, 4) == 0; }));
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)cli), 0);
    close(srv);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)lst), 0);
}

TEST_F(NetioTcp, ConnectToNobodyEndsInAnError)
{
    const int32_t cli = lumo_tcp_socket_open();
    ASSERT_GE(cli, 0);
    int32_t rc = -ERR_INPROGRESS;
    // Nothing listens on this port. The refusal may come only after some "in progress" answers, so
    // the loop waits for the first different one.
    EXPECT_TRUE(eventually([&] {
        rc = lumo_tcp_socket_connect((lumo_socket_id_t)cli, LOOPBACK, 17550);
        return rc != -ERR_INPROGRESS;
    }));
    EXPECT_EQ(rc, -ERR_CONNECT);
    EXPECT_TRUE(logcap::has(logcap::format("tcpip connect fail, fd = %u", (unsigned)cli)));
    // A failed connect does not release the socket, so it still has to be closed.
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)cli), 0);
}

TEST_F(NetioTcp, RefusedConnectionIsClosedAtOnce)
{
    const uint16_t port = 17560;
    const int32_t lst = open_listener(port);
    /* the rest of the table taken: no entry for a child */
    for (lumo_socket_id_t id = 200; id < 200 + SOCKET_MAX - 1; id++)
        ASSERT_NE(lumo_socket_alloc(id), nullptr);
    // Taken once the table is full and before the connection, so that a child's descriptor left
    // open would show as a difference.
    const int before = open_fds();
    int fd = raw_connect(port);
    // The connect succeeds even though there is no room, because the kernel completes the
    // handshake before the library sees the connection.
    ASSERT_GE(fd, 0);
    struct timeval tv = {3, 0};
    // Keeps the recv below from blocking forever if this side did not close the connection.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t b[4];
    EXPECT_LE(recv(fd, b, sizeof(b), 0), 0) << "closed by this side at once";
    EXPECT_TRUE(logcap::has("sock alloc fail"));
    EXPECT_TRUE(logcap::has(logcap::format("connection on socket %d refused", (int)lst)))
        << logcap::dump();
    EXPECT_EQ(lumo_tcp_socket_accept((lumo_socket_id_t)lst), -ERR_NODATA);
    // The test's own end has to be closed first, or it would count as one descriptor too many
    // below.
    close(fd);
    EXPECT_TRUE(eventually([&] { return open_fds() == before; }, 2000ms)) << "child closed";
    for (lumo_socket_id_t id = 200; id < 200 + SOCKET_MAX - 1; id++)
        lumo_socket_free(id);
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)lst), 0);
}

TEST_F(NetioTcp, EleventhSocketFailsAndGivesEverythingBack)
{
    std::vector<int32_t> ids;
    // Fills the table exactly; the next open is the one that must fail.
    for (int i = 0; i < SOCKET_MAX; i++) {
        ids.push_back(lumo_tcp_socket_open());
        ASSERT_GE(ids.back(), 0);
    }
    EXPECT_EQ(__atomic_load_n(&active_socket_num, __ATOMIC_RELAXED), active + SOCKET_MAX);
    // Taken with the table full, so the failing open has to give back both its descriptor and its
    // memory to match.
    const int hosts = open_fds();
    const uint32_t heap = lumo_mm_get_free_mem_size();
    EXPECT_EQ(lumo_tcp_socket_open(), -ERR_NOMEM);
    EXPECT_TRUE(logcap::has("sock alloc fail"));
    EXPECT_EQ(open_fds(), hosts) << "host socket closed";
    EXPECT_EQ(lumo_mm_get_free_mem_size(), heap);

    /* records full with a table entry free: the same, through the record */
    EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)ids.back()), 0);
    ids.pop_back();
    // Takes the last TCP record without opening a host socket. The next open therefore gets past
    // the socket table and fails one step later, when it needs a record.
    ASSERT_GE(lumo_tcp_socket_alloc(250), 0);
    logcap::clear();
    EXPECT_EQ(lumo_tcp_socket_open(), -ERR_NOMEM);
    EXPECT_EQ(logcap::count_matching("socket [0-9]+ create fail"), 1u) << logcap::dump();
    // One less than before, because one socket was closed and the record under id 250 has no host
    // socket of its own.
    EXPECT_EQ(open_fds(), hosts - 1);
    // Closing has to work for a record without a host socket too, and the id must be freed for the
    // checks in TearDown.
    EXPECT_EQ(lumo_tcp_socket_close(250), 0);
    for (int32_t id : ids)
        EXPECT_EQ(lumo_tcp_socket_close((lumo_socket_id_t)id), 0);
}

} // namespace

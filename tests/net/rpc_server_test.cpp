// test-labels: threads cross
/* The RPC server against host sockets playing clients (hostile ones too)
 * and against the RPC client itself. */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

#include "adapter_socket.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"
#include "rpc/rpc.h"
#include "rpc_wire.h"

using namespace rpc_wire;

namespace
{

// Size of both receive buffers and the default that pump gives the server. A test that wants a
// tighter limit passes a smaller size to pump while rx itself stays this large.
constexpr uint32_t BUF = 4096;

// One request as the service saw it. The socket id tells apart clients that use the same sequence
// numbers.
struct served {
    int32_t sockfd;
    uint32_t type, sn, value;
};

// Kept at namespace scope because service receives only the connection, body and header and cannot
// reach the fixture. Entries are in the order of service.
std::vector<served> calls;

/* Normal request v: response v + 1. Streamed request n: parts 1..n, stop n. */
int32_t service(rpc_connection* conn, lumo_cdr_t* body, const rpc_header* hdr)
{
    // Starts at 0 so that a body that fails to parse is still recorded with a defined value.
    uint32_t v = 0;
    EXPECT_TRUE(mcdr_deserialize_uint32_t(body, &v));
    calls.push_back({conn->sockfd, hdr->msg_type, hdr->sn, v});
    std::vector<uint8_t> out;
    if (hdr->msg_type == RPC_TYPE_NORM_REQ) {
        out = msg(RPC_TYPE_NORM_RES, hdr->sn, v + 1);
    } else if (hdr->msg_type == RPC_TYPE_STREAM_REQ) {
        // A request for 3 appends parts 1, 2 and 3 and then a stop carrying 3, so the client sees
        // the last value twice. A request for 0 yields the stop alone.
        for (uint32_t i = 1; i <= v; i++)
            append(out, msg(RPC_TYPE_STREAM_RES, hdr->sn, i));
        append(out, msg(RPC_TYPE_STREAM_STOP, hdr->sn, v));
    }
    // Other message types leave out empty: they are recorded in calls but get no answer.
    if (!out.empty()) {
        // The whole answer goes out in one send, and the return value must equal its length, so a
        // partial send fails the test.
        EXPECT_EQ(rpc_connection_send(conn, out.data(), (uint32_t)out.size()), (int32_t)out.size());
    }
    return 0;
}

size_t served_on(int32_t sockfd)
{
    size_t n = 0;
    for (const auto& c : calls)
        n += c.sockfd == sockfd;
    return n;
}

// Each test calls start and then drives the server from its own thread through pump. A client's
// progress that depends on the server needs such polling, so a plain blocking read before it could
// wait for an answer nobody is producing.
class RpcServer : public fixture
{
  protected:
    void SetUp() override
    {
        fixture::SetUp();
        // The list outlives a single test, so counts from an earlier one would otherwise be added
        // in.
        calls.clear();
    }
    void TearDown() override
    {
        // Tests put -1 in place of a descriptor they closed themselves. Closing its number again
        // could hit an unrelated descriptor that has since received the same number.
        for (int fd : fds)
            if (fd >= 0) close(fd);
        // Null when the test never started a server or destroyed it itself. The resource check
        // follows only after both sides have closed their sockets.
        if (srv != nullptr) rpc_server_destroy(srv);
        expect_resources_back();
    }

    void start(uint16_t max_connects)
    {
        // Each start takes a fresh port, 17700 first, then 17701, so a server does not depend on
        // its predecessor's port being free again.
        port = next_port++;
        srv = rpc_server_new(port, max_connects, service);
        ASSERT_NE(srv, nullptr);
    }
    /* A host client the server has taken in. */
    int client()
    {
        // Read before connecting, since a TCP connect can complete in the kernel before the server
        // accepts. The wait below is for exactly one more, so no other client may come or go
        // meanwhile.
        const uint16_t before = srv->cur_connects;
        const int fd = raw_connect(port);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        EXPECT_TRUE(pump([&] { return srv->cur_connects == before + 1; }));
        return fd;
    }
    int32_t sockfd_of(size_t i) const
    {
        return srv->connection[i].sockfd;
    }
    // Runs one server pass before each test of done, so the predicate sees the effect of that
    // pass. size is only what the server is told about rx and must not exceed BUF.
    template <typename Pred> bool pump(Pred done, uint32_t size = BUF)
    {
        return eventually([&] {
            rpc_server_recv_loop(srv, rx, size);
            return done();
        });
    }
    /* `n` bytes of answer on host socket `fd`, the server polled meanwhile. */
    std::vector<uint8_t> reply(int fd, size_t n = RPC_HEADER_SIZE + 4)
    {
        // Peeking leaves the bytes for raw_read, and not waiting returns control to the server,
        // which has yet to produce them. n may be at most BUF, because one peek cannot report more
        // than b holds.
        pump([&] {
            uint8_t b[BUF];
            return recv(fd, b, sizeof(b), MSG_PEEK | MSG_DONTWAIT) >= (ssize_t)n;
        });
        return raw_read(fd, n);
    }
    /* Bytes the socket layer holds for connection slot `i`. */
    uint32_t held(size_t i)
    {
        uint8_t b;
        uint32_t total = 0;
        // Peeks a single byte just to obtain total. The data stays queued for the server, and a
        // result of zero or less counts as nothing held.
        return lumo_tcp_socket_recv_peek((lumo_socket_id_t)sockfd_of(i), &b, 1, &total) > 0 ? total
                                                                                            : 0;
    }

    // Static because gtest builds a new fixture object for each test, and the numbering has to go
    // on across them.
    static uint16_t next_port;
    uint16_t port = 0;
    rpc_server* srv = nullptr;
    // In order of connection; tests rely on this when they overwrite an entry by index or through
    // back().
    std::vector<int> fds;
    uint8_t rx[BUF];
};
uint16_t RpcServer::next_port = 17700;

// State of one client request. cli and sn must be filled in before an answer can arrive, because
// on_answer uses both to find the handler slot.
struct answer {
    rpc_client* cli = nullptr;
    uint32_t sn = RPC_INVALID_SN;
    std::vector<std::pair<uint32_t, bool>> parts; /* value, slot kept */
    int32_t err = 0;
    bool done = false;
};

int32_t on_answer(lumo_cdr_t* s, void* arg, int32_t is_err)
{
    auto* a = (answer*)arg;
    uint32_t v = 0;
    EXPECT_TRUE(mcdr_deserialize_uint32_t(s, &v));
    // Slots are indexed by the sequence number modulo RPC_CALLBACK_MAX. If the slot no longer
    // carries this number, the client released it before the callback, which marks the final part.
    const bool kept = a->cli->handlers[a->sn % RPC_CALLBACK_MAX].sn == a->sn;
    a->parts.push_back({v, kept});
    // For an error the body carries the error code instead of a result, for example
    // RPC_ERRNO_CONNCLOSE.
    a->err = is_err ? (int32_t)v : 0;
    a->done = !kept;
    return 0;
}

TEST_F(RpcServer, AnswersTheClientNormallyAndStreamed)
{
    start(2);
    sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    // Goes from the server's socket id to the host descriptor underneath, so that the host itself
    // reports the bound address.
    ASSERT_EQ(getsockname((int)adapter_socket_get_fd(adapter_socket_get(srv->sockfd)),
                          (sockaddr*)&sa, &len),
              0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "listens on loopback by default";
    EXPECT_TRUE(logcap::has("server successfully initialized"));

    rpc_client* cli = rpc_client_new("127.0.0.1", port);
    ASSERT_NE(cli, nullptr);
    // The connect is tried again after each server pass until it reports 0.
    ASSERT_TRUE(pump([&] { return rpc_client_connect(cli) == 0; }));
    uint8_t crx[BUF];
    answer norm, stream;
    norm.cli = stream.cli = cli;
    norm.sn = rpc_client_alloc_sn(cli, RPC_TIMEOUT_NEVER, on_answer, &norm, 0, RPC_INVALID_SN);
    stream.sn = rpc_client_alloc_sn(cli, RPC_TIMEOUT_NEVER, on_answer, &stream, 1, RPC_INVALID_SN);
    // Both requests travel in one write, so the server has to cut two messages out of one run of
    // bytes. The first carries 41 and must come back as 42.
    std::vector<uint8_t> out = msg(RPC_TYPE_NORM_REQ, norm.sn, 41);
    append(out, msg(RPC_TYPE_STREAM_REQ, stream.sn, 3));
    ASSERT_EQ(rpc_client_send(cli, out.data(), (uint32_t)out.size()), (int32_t)out.size());
    EXPECT_TRUE(pump([&] {
        // The predicate polls the client while pump polls the server, so one thread keeps both
        // ends moving.
        EXPECT_EQ(rpc_client_recv_loop(cli, 0, crx, BUF), 0);
        return norm.done && stream.done;
    }));
    using parts = std::vector<std::pair<uint32_t, bool>>;
    EXPECT_EQ(norm.parts, (parts{{42, false}}));
    EXPECT_EQ(stream.parts, (parts{{1, true}, {2, true}, {3, true}, {3, false}}))
        << "the slot is kept until the stop";
    EXPECT_EQ(cli->cur_handler_num, 0);
    EXPECT_EQ(calls.size(), 2u);

    /* the server goes away: the client learns it */
    answer late;
    late.cli = cli;
    // Never sent and without a timeout, so only the loss of the connection can complete it.
    late.sn = rpc_client_alloc_sn(cli, RPC_TIMEOUT_NEVER, on_answer, &late, 0, RPC_INVALID_SN);
    rpc_server_destroy(srv);
    srv = nullptr;
    int32_t rc = 0;
    // rc is assigned inside the predicate to keep the result of the pass that ended the wait.
    EXPECT_TRUE(eventually([&] { return (rc = rpc_client_recv_loop(cli, 0, crx, BUF)) != 0; }));
    EXPECT_EQ(rc, RPC_ERRNO_CONNCLOSE);
    EXPECT_EQ(late.err, RPC_ERRNO_CONNCLOSE);
    EXPECT_EQ(late.parts.size(), 1u);
    rpc_client_destroy(cli);
}

TEST_F(RpcServer, ConnectionBeyondTheLimitIsClosed)
{
    start(2);
    const int a = client();
    const int b = client();
    // Connects directly, since client() would wait for a rise in cur_connects that a refused
    // connection does not bring.
    const int c = raw_connect(port);
    ASSERT_GE(c, 0);
    fds.push_back(c);
    EXPECT_TRUE(pump([&] { return logcap::has("rpc server connect is full!"); }));
    EXPECT_TRUE(raw_closed_by_peer(c));
    EXPECT_EQ(srv->cur_connects, 2);
    for (int fd : {a, b}) {
        // The descriptor serves as the value, so the two clients expect different answers:
        // descriptor 9 would get 10.
        ASSERT_TRUE(raw_send(fd, msg(RPC_TYPE_NORM_REQ, 7, (uint32_t)fd)));
        EXPECT_EQ(reply(fd), msg(RPC_TYPE_NORM_RES, 7, (uint32_t)fd + 1));
    }

    /* a client leaving frees its place */
    close(a);
    fds[0] = -1;
    EXPECT_TRUE(pump([&] { return srv->cur_connects == 1; }));
    EXPECT_TRUE(logcap::has("client closed"));
    // The expectation inside client() is the check here: the count must rise from 1 to 2 again.
    client();
    close(b);
    fds[1] = -1;
    EXPECT_TRUE(pump([&] { return srv->cur_connects == 1; }));
}

TEST_F(RpcServer, HostileClientLosesOnlyItsOwnConnection)
{
    enum action {
        BAD_MAGIC,
        BAD_TYPE,
        LEN_WRAPS,
        LEN_BEYOND_SOCKET,
        LEN_BEYOND_CALLER,
        HALF_THEN_FIN
    };
    struct {
        const char* name;
        action what;
        // Buffer size announced to the server while this case is pumped.
        uint32_t buffer;
        const char* log_line;
    } cases[] = {
        {"bad magic", BAD_MAGIC, BUF, "bad rpc header"},
        {"type out of range", BAD_TYPE, BUF, "bad rpc header"},
        {"body_len near 2^32", LEN_WRAPS, BUF, "buffer size is to small!"},
        {"longer than the socket buffer", LEN_BEYOND_SOCKET, BUF, "exceeds the receive buffer"},
        {"longer than the caller's buffer", LEN_BEYOND_CALLER, 512, "buffer size is to small!"},
        {"half a message, then fin", HALF_THEN_FIN, BUF, "client closed"},
    };
    start(2);
    // Stays connected through all the cases. With a limit of two, one place is left, so each bad
    // client must be gone before the next connects.
    const int good = client();
    uint32_t sn = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        logcap::clear();
        const int bad = client();
        frame f;
        f.type = RPC_TYPE_NORM_REQ;
        f.body = le32(5);
        switch (k.what) {
        case BAD_MAGIC:
            f.magic = 0;
            break;
        case BAD_TYPE:
            f.type = 0x7FFFFFFFu;
            break;
        case LEN_WRAPS:
            f.lie_len = true;
            f.body_len = 0xFFFFFFE4u; /* + 32 is 4 in 32 bits: the next message's body */
            break;
        case LEN_BEYOND_SOCKET:
            f.lie_len = true;
            // With the 32-byte header this is 2132 bytes, which fits the caller's 4096, so it is
            // the socket buffer that sets the limit.
            f.body_len = 2100;
            break;
        case LEN_BEYOND_CALLER:
            f.lie_len = true;
            // With the header this is 1032 bytes, more than the 512 announced for this case.
            f.body_len = 1000;
            break;
        case HALF_THEN_FIN:
            break;
        }
        std::vector<uint8_t> wire = f.bytes();
        // Keeps the full header and one of the four body bytes, so the server knows the length but
        // never gets the rest.
        if (k.what == HALF_THEN_FIN) wire.resize(RPC_HEADER_SIZE + 1);
        ASSERT_TRUE(raw_send(bad, wire));
        // Closes only the sending direction; the socket stays readable so the server's own close
        // can be observed below.
        if (k.what == HALF_THEN_FIN) shutdown(bad, SHUT_WR);
        EXPECT_TRUE(pump([&] { return srv->cur_connects == 1; }, k.buffer));
        EXPECT_GT(logcap::count_containing(k.log_line), 0u) << logcap::dump();
        EXPECT_TRUE(raw_closed_by_peer(bad));
        close(bad);
        fds.back() = -1;
        EXPECT_TRUE(calls.empty()) << "nothing of it was served";

        // A new sequence number for each case, so a leftover answer from an earlier round would
        // not match.
        ASSERT_TRUE(raw_send(good, msg(RPC_TYPE_NORM_REQ, ++sn, 10)));
        EXPECT_EQ(reply(good), msg(RPC_TYPE_NORM_RES, sn, 11))
            << "the other client is still served";
        calls.clear();
    }
}

TEST_F(RpcServer, ResponsesAreDroppedAndSplitRequestsWait)
{
    start(2);
    const int fd = client();
    std::vector<uint8_t> wire = msg(RPC_TYPE_NORM_RES, 1, 1);
    append(wire, msg(RPC_TYPE_STREAM_RES, 2, 2));
    ASSERT_TRUE(raw_send(fd, wire));
    const std::vector<uint8_t> req = msg(RPC_TYPE_NORM_REQ, 3, 30);
    /* one byte per write, the server polled between them */
    for (size_t i = 0; i + 1 < req.size(); i++) {
        ASSERT_TRUE(raw_send(fd, std::vector<uint8_t>(1, req[i])));
        // The count is exactly i + 1, which shows two things: the responses sent first have been
        // consumed, and the incomplete request stays in the socket layer instead of being taken
        // out piecemeal.
        EXPECT_TRUE(pump([&] { return held(0) == i + 1; }));
        EXPECT_TRUE(calls.empty()) << "served at byte " << i;
    }
    ASSERT_TRUE(raw_send(fd, std::vector<uint8_t>(1, req.back())));
    EXPECT_TRUE(pump([&] { return !calls.empty(); }));
    // One call only: neither of the two responses reached the service.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, RPC_TYPE_NORM_REQ);
    EXPECT_EQ(calls[0].value, 30u);
    EXPECT_EQ(reply(fd), msg(RPC_TYPE_NORM_RES, 3, 31));

    /* a failure or stop from the client still goes to the service */
    ASSERT_TRUE(raw_send(fd, msg(RPC_TYPE_STREAM_STOP, 4, 40)));
    EXPECT_TRUE(pump([&] { return calls.size() == 2; }));
    close(fd);
    fds[0] = -1;
    EXPECT_TRUE(pump([&] { return srv->cur_connects == 0; }));
    EXPECT_TRUE(logcap::has("All connections have been destroyed"));
}

TEST_F(RpcServer, OneFloodingClientCannotStarveAnother)
{
    start(2);
    const int flood = client();
    const int quiet = client();
    // Has to exceed RPC_SERVER_REQ_BURST, or one pass would empty the backlog and show no limit.
    const uint32_t n = 40;
    std::vector<uint8_t> wire;
    for (uint32_t i = 0; i < n; i++)
        append(wire, msg(RPC_TYPE_NORM_REQ, i, i));
    const std::vector<uint8_t> one = msg(RPC_TYPE_NORM_REQ, 99, 99);
    // The wait below needs the whole backlog held at once, which is possible only if it fits the
    // socket's buffer.
    ASSERT_LE(wire.size(), TCP_PRIVBUFF_SIZE);
    ASSERT_TRUE(raw_send(flood, wire));
    ASSERT_TRUE(raw_send(quiet, one));
    // Uses eventually and not pump, because the server must not run until both backlogs are
    // complete. The single pass after it is what gets measured.
    ASSERT_TRUE(eventually([&] { return held(0) == wire.size() && held(1) == one.size(); }));

    rpc_server_recv_loop(srv, rx, BUF);
    EXPECT_EQ(served_on(sockfd_of(0)), (size_t)RPC_SERVER_REQ_BURST);
    EXPECT_EQ(served_on(sockfd_of(1)), 1u) << "served in the same call";
    EXPECT_TRUE(pump([&] { return calls.size() == n + 1; }));
    // Answers are read in request order, so splitting the backlog over several passes must neither
    // lose nor reorder any.
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(raw_read(flood, RPC_HEADER_SIZE + 4), msg(RPC_TYPE_NORM_RES, i, i + 1));
}

TEST_F(RpcServer, CreationFailuresAndArguments)
{
    EXPECT_EQ(rpc_server_new(0, 2, service), nullptr);
    EXPECT_EQ(rpc_server_new(17790, 0, service), nullptr);
    EXPECT_EQ(rpc_server_new(17790, 2, nullptr), nullptr);
    EXPECT_EQ(rpc_server_new(17790, TCP_SOCKET_NUM + 1, service), nullptr);
    EXPECT_TRUE(logcap::has("server listen fail!"));
    // A host socket already listening on the port makes the server's bind fail.
    const int taken = raw_listen(17791);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(rpc_server_new(17791, 2, service), nullptr);
    EXPECT_TRUE(logcap::has("server bind fail!"));
    close(taken);

    start(1);
    // Room for a header alone is refused with a log line. The calls with null arguments after it
    // only have to return.
    rpc_server_recv_loop(srv, rx, RPC_HEADER_SIZE);
    EXPECT_TRUE(logcap::has("buffer size is to small!"));
    rpc_server_recv_loop(nullptr, rx, BUF);
    rpc_server_recv_loop(srv, nullptr, BUF);
    rpc_server_destroy(nullptr);
    rpc_connection none = {};
    none.sockfd = -1;
    EXPECT_EQ(rpc_connection_send(&none, rx, 4), -1);
    EXPECT_EQ(rpc_connection_send(nullptr, rx, 4), -1);
}

} // namespace

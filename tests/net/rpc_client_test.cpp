// test-labels: threads cross
/* The RPC client against a host socket playing the server: sequence numbers
 * and slots, responses of every type, time-outs and the end of a connection
 * (peer close, reset or a message that must end it). */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"
#include "rpc/rpc.h"
#include "rpc_wire.h"

using namespace rpc_wire;

namespace
{

// Tests register requests whose callback writes what it received to a log, put bytes on the
// accepted host socket, and call the receive loop by hand with made-up tick values until the log
// can be compared with the expected one. The client's time-outs therefore advance only as far as a
// test says. Slots, the counter and the next number are read straight from the client record. A
// connection has to be opened before a request is added, and a request added before its frames
// arrive, because the callback looks up its own number.
constexpr uint32_t BUF = 4096;

// One callback call as the log keeps it. Equality covers all four fields, so comparing two vectors
// checks order, payload and slot state at once.
struct event {
    char tag;
    int32_t is_err;
    int64_t value; /* int32 error value, or the uint32 at the start of the body */
    // Whether the request still held its slot while the callback ran: true for a stream part with
    // more to come, false for a last answer or an error.
    bool slot_kept;
    bool operator==(const event& o) const
    {
        return tag == o.tag && is_err == o.is_err && value == o.value && slot_kept == o.slot_kept;
    }
};

// Lets a failed comparison print readable entries, for example {b ok 2 kept}.
std::ostream& operator<<(std::ostream& os, const event& e)
{
    return os << "{" << e.tag << (e.is_err ? " err " : " ok ") << e.value
              << (e.slot_kept ? " kept}" : "}");
}

// The argument handed to the callback. The client keeps its address, so a request must not move
// while it is registered.
struct request {
    rpc_client* cli;
    std::vector<event>* log;
    char tag;
    uint32_t sn = RPC_INVALID_SN;
    bool destroy_on_error = false;
    bool released_in_callback = false;
};

// Several numbers share a slot, so the number itself must match: with 16 slots, 5 and 21 both lead
// to slot 5. Free slots hold RPC_INVALID_SN, which is why that value is excluded first.
bool in_use(const rpc_client* cli, uint32_t sn)
{
    return sn != RPC_INVALID_SN && cli->handlers[sn % RPC_CALLBACK_MAX].sn == sn;
}

// The body is read according to is_err: a signed error code for a failure, an unsigned value for
// an answer. Both fit the int64 of the event.
int32_t record(lumo_cdr_t* s, void* arg, int32_t is_err)
{
    auto* r = (request*)arg;
    event e{r->tag, is_err, 0, false};
    if (is_err) {
        int32_t v = 0;
        EXPECT_TRUE(mcdr_deserialize_int32_t(s, &v));
        e.value = v;
    } else {
        uint32_t v = 0;
        EXPECT_TRUE(mcdr_deserialize_uint32_t(s, &v));
        e.value = v;
    }
    // The event is logged before the destroy, and the early return skips in_use(), which would
    // read the client record after its owner gave it up. Equal free heap before and after the call
    // shows that the memory is not released inside the callback.
    if (r->destroy_on_error && is_err) {
        r->log->push_back(e);
        const uint32_t heap = lumo_mm_get_free_mem_size();
        rpc_client_destroy(r->cli);
        /* the loop still runs on the record: released when it returns */
        r->released_in_callback = lumo_mm_get_free_mem_size() != heap;
        return 0;
    }
    e.slot_kept = in_use(r->cli, r->sn);
    r->log->push_back(e);
    return 0;
}

// Owns the listener and every connection a test opens, so a test that stops at a failed assertion
// is still cleaned up.
class RpcClient : public fixture
{
  protected:
    // A null client or a peer of -1 means that the test has already released that side, and
    // TearDown skips it.
    struct conn {
        rpc_client* cli = nullptr;
        int peer = -1;
    };

    void SetUp() override
    {
        fixture::SetUp();
        // Each test listens on a port of its own: the first on 17600, the next on 17601.
        port = next_port++;
        listener = raw_listen(port);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override
    {
        // Clients, peers and the listener all have to be gone before the resource check at the
        // end, which would otherwise count them as lost.
        for (conn& c : conns) {
            if (c.cli != nullptr) rpc_client_destroy(c.cli);
            if (c.peer >= 0) close(c.peer);
        }
        close(listener);
        expect_resources_back();
    }

    /* A connected client and the host socket of its server side. */
    conn& open()
    {
        conns.emplace_back();
        conn& c = conns.back();
        c.cli = rpc_client_new("127.0.0.1", port);
        EXPECT_NE(c.cli, nullptr);
        int32_t rc = -ERR_INPROGRESS;
        // Connecting does not block, so it is polled until it gives a final result. The kernel
        // finishes the handshake from the listen backlog, which is why accept() can wait until
        // afterwards on the same thread.
        EXPECT_TRUE(
            eventually([&] { return (rc = rpc_client_connect(c.cli)) != -ERR_INPROGRESS; }));
        EXPECT_EQ(rc, 0);
        c.peer = accept(listener, nullptr, nullptr);
        EXPECT_GE(c.peer, 0);
        // A read on the peer gives up after five seconds instead of hanging the test.
        timeval tv = {5, 0};
        setsockopt(c.peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return c;
    }

    // Stores the client and the number in the request, since record() needs both to tell whether
    // the slot is still held.
    uint32_t add(conn& c, request& r, uint32_t timeout, bool stream)
    {
        r.cli = c.cli;
        r.sn = rpc_client_alloc_sn(c.cli, timeout, record, &r, stream ? 1 : 0, RPC_INVALID_SN);
        EXPECT_NE(r.sn, RPC_INVALID_SN);
        return r.sn;
    }

    /* Receive-loop calls at `tick` until `done` or five seconds; the last result. */
    template <typename Pred>
    int32_t pump(rpc_client* cli, uint32_t tick, Pred done, uint32_t size = BUF)
    {
        int32_t rc = 0;
        // The outcome of the wait is not reported: if the condition never comes true, the caller's
        // own check of the log fails. Each pass overwrites rc, so only the last result survives.
        eventually([&] {
            rc = rpc_client_recv_loop(cli, tick, rx, size);
            return done();
        });
        return rc;
    }

    static uint16_t next_port;
    uint16_t port = 0;
    int listener = -1;
    std::deque<conn> conns; /* references stay valid as it grows */
    uint8_t rx[BUF];
};
uint16_t RpcClient::next_port = 17600;

TEST_F(RpcClient, SequenceNumbersAndSlots)
{
    conn& c = open();
    std::vector<event> log;
    // Sized in full at the start, because growing the vector later would move requests whose
    // addresses the client holds.
    std::vector<request> reqs(RPC_CALLBACK_MAX + 1, request{c.cli, &log, 'r'});
    for (uint32_t i = 0; i < RPC_CALLBACK_MAX; i++)
        EXPECT_EQ(add(c, reqs[i], RPC_TIMEOUT_NEVER, false), i);
    // The table is full, so the refusal must also leave the counter at 16.
    EXPECT_EQ(rpc_client_alloc_sn(c.cli, 10, record, &reqs[16], 0, RPC_INVALID_SN), RPC_INVALID_SN)
        << "a 17th outstanding request";
    EXPECT_EQ(c.cli->cur_handler_num, RPC_CALLBACK_MAX);

    /* numbers not in use change nothing, whatever slot they name */
    for (uint32_t k = 0; k < 16; k++)
        if (k != 0 && k != 1 && k != 5) rpc_client_free_sn(c.cli, k);
    // Only 0, 1 and 5 are still held. 16, 17 and 21 lead to those slots under other numbers,
    // 0x80000000 and 0x80000005 do so with the top bit set, and 2 is already free. The byte
    // comparison with this copy catches a change to any field.
    const rpc_client before = *c.cli;
    for (uint32_t sn : {16u, 17u, 21u, 2u, 2u, RPC_INVALID_SN, 0x80000000u, 0x80000005u}) {
        rpc_client_free_sn(c.cli, sn);
        EXPECT_EQ(memcmp(&before, c.cli, sizeof(before)), 0) << "freeing " << sn;
    }
    EXPECT_EQ(c.cli->cur_handler_num, 3);

    /* the numbers wrap at 31 bits and skip slots still in use */
    c.cli->sn = 0x7FFFFFFEu;
    // 0x7FFFFFFE and 0x7FFFFFFF fall into slots 14 and 15, both free. The next number wraps to 0,
    // and 0 and 1 are passed over for 2.
    EXPECT_EQ(add(c, reqs[6], 10, false), 0x7FFFFFFEu);
    EXPECT_EQ(add(c, reqs[7], 10, false), 0x7FFFFFFFu);
    EXPECT_EQ(add(c, reqs[8], 10, false), 2u) << "0 and 1 are taken";
    EXPECT_EQ(c.cli->sn, 3u);
    EXPECT_EQ(add(c, reqs[9], 10, false), 3u);
    EXPECT_EQ(add(c, reqs[10], 10, false), 4u);
    EXPECT_EQ(add(c, reqs[11], 10, false), 6u) << "5 is taken";

    /* renewing needs exactly the number in use */
    request renewed{c.cli, &log, 'n', 5};
    // Passing a number as the last argument keeps that number and slot but replaces the argument
    // and the time-out.
    EXPECT_EQ(rpc_client_alloc_sn(c.cli, 77, record, &renewed, 0, 5), 5u);
    EXPECT_EQ(c.cli->handlers[5].arg, &renewed);
    EXPECT_EQ(c.cli->handlers[5].timeout, 77u);
    // 21 and 0x80000005 lead to slot 5 without being the number held there, and 7 names a free
    // slot.
    for (uint32_t sn : {21u, 7u, 0x80000005u})
        EXPECT_EQ(rpc_client_alloc_sn(c.cli, 1, record, &renewed, 0, sn), RPC_INVALID_SN) << sn;
    // Slots 7 to 13 are free here, so it is the missing callback or argument that is refused, not
    // a full table.
    EXPECT_EQ(rpc_client_alloc_sn(c.cli, 1, nullptr, &renewed, 0, RPC_INVALID_SN), RPC_INVALID_SN);
    EXPECT_EQ(rpc_client_alloc_sn(c.cli, 1, record, nullptr, 0, RPC_INVALID_SN), RPC_INVALID_SN);
    // Freeing and renewing numbers ran no callback.
    EXPECT_TRUE(log.empty());

    /* not connected yet: nothing can be registered */
    rpc_client* idle = rpc_client_new("127.0.0.1", port);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(rpc_client_alloc_sn(idle, 1, record, &renewed, 0, RPC_INVALID_SN), RPC_INVALID_SN);
    rpc_client_destroy(idle);
    EXPECT_EQ(rpc_client_new("127.0.0.256", port), nullptr);
    EXPECT_TRUE(logcap::has("server ip address is invalid"));
    EXPECT_EQ(rpc_client_new("127.0.0.1", 0), nullptr);
}

// Frames that must be ignored carry values from 100 up, while those to be delivered carry 1, 2, 3,
// 7 or the server error. A wrong delivery can thus be recognised in the log by its value.
TEST_F(RpcClient, ResponsesReachOnlyTheRequestTheyAnswer)
{
    conn& c = open();
    std::vector<event> log;
    request a{c.cli, &log, 'a'}, b{c.cli, &log, 'b'}, f{c.cli, &log, 'f'};
    const uint32_t sa = add(c, a, RPC_TIMEOUT_NEVER, false);
    const uint32_t sb = add(c, b, RPC_TIMEOUT_NEVER, true);
    const uint32_t sf = add(c, f, RPC_TIMEOUT_NEVER, false);

    // All frames go out as one block, so TCP keeps their order and the log order can be checked
    // exactly.
    std::vector<uint8_t> wire;
    struct {
        uint32_t type, sn, value;
    } frames[] = {
        {RPC_TYPE_NORM_RES, sa + RPC_CALLBACK_MAX, 100}, /* another sn of a's slot */
        {RPC_TYPE_STREAM_RES, sa, 101},                  /* stream part to a normal request */
        {RPC_TYPE_STREAM_STOP, sa, 102},
        {RPC_TYPE_NORM_RES, sb, 103}, /* normal response to a streamed request */
        {RPC_TYPE_NORM_REQ, sa, 104}, /* requests are not for a client */
        {RPC_TYPE_STREAM_REQ, sb, 105},
        {RPC_TYPE_NORM_RES, sa | 0x80000000u, 106},
        {RPC_TYPE_STREAM_RES, sb, 1},
        {RPC_TYPE_STREAM_RES, sb, 2},
        {RPC_TYPE_NORM_RES, sa, 7},
        {RPC_TYPE_NORM_RES, sa, 107}, /* a is over */
        {RPC_TYPE_STREAM_STOP, sb, 3},
        {RPC_TYPE_STREAM_RES, sb, 108}, /* b is over */
        {RPC_TYPE_FAIL, sf, (uint32_t)RPC_ERRNO_SERVERERROR},
    };
    for (const auto& fr : frames)
        append(wire, msg(fr.type, fr.sn, fr.value));
    ASSERT_TRUE(raw_send(c.peer, wire));
    // Only the two stream parts find their slot kept. The stop, the normal answer and the failure
    // each free it before the callback runs.
    const std::vector<event> want = {
        {'b', 0, 1, true},
        {'b', 0, 2, true},
        {'a', 0, 7, false},
        {'b', 0, 3, false},
        {'f', 1, RPC_ERRNO_SERVERERROR, false},
    };
    // Reaching five entries does not prove that nothing follows, so the loop runs twenty more
    // times before the log is compared.
    EXPECT_EQ(pump(c.cli, 1, [&] { return log.size() >= want.size(); }), 0);
    /* whatever is still buffered is dropped */
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 1, rx, BUF), 0);
    EXPECT_EQ(log, want);
    EXPECT_EQ(c.cli->cur_handler_num, 0);
    // Ignored frames do not cost the client its connection.
    EXPECT_TRUE(rpc_client_is_valid(c.cli));

    /* a response can follow a request sent through the client */
    const std::vector<uint8_t> req = msg(RPC_TYPE_NORM_REQ, add(c, a, 5, false), 9);
    EXPECT_EQ(rpc_client_send(c.cli, req.data(), (uint32_t)req.size()), (int32_t)req.size());
    EXPECT_EQ(raw_read(c.peer, req.size()), req);
    // A null buffer is refused even though the connection is up.
    EXPECT_EQ(rpc_client_send(c.cli, nullptr, 4), -ERR_NOBUFS);
}

TEST_F(RpcClient, TimeOutsCountTheClientsOwnTicks)
{
    conn& c = open();
    std::vector<event> log;
    request z{c.cli, &log, 'z'}, n{c.cli, &log, 'n'}, t{c.cli, &log, 't'};
    add(c, z, 0, false);
    add(c, n, RPC_TIMEOUT_NEVER, true);
    add(c, t, 10, false);
    const event tz{'z', 1, RPC_ERRNO_TIMEOUT, false}, tt{'t', 1, RPC_ERRNO_TIMEOUT, false};
    // For t with 10 ticks: 100 sets the starting point, 104 leaves 6, the first 110 leaves 0, and
    // the second 110 ends it. From 0xFFFFFFFF to 5 is a step of 6 in 32 bits, and n must survive
    // both that and the huge steps before it.
    struct {
        uint32_t tick;
        std::vector<event> want;
    } steps[] = {
        {100, {tz}},                  /* the first call counts nothing; 0 is due at once */
        {104, {}},         {110, {}}, /* exactly used up: due on the next call */
        {110, {tt}},       {110 + 0x7FFFFFFFu, {}},
        {0xFFFFFFFFu, {}}, {5, {}}, /* never, across a wrap */
    };
    // Clearing the log each time ties every expected event to one particular call.
    for (const auto& s : steps) {
        log.clear();
        EXPECT_EQ(rpc_client_recv_loop(c.cli, s.tick, rx, BUF), 0);
        EXPECT_EQ(log, s.want) << "tick " << s.tick;
    }
    // Only n is left.
    EXPECT_EQ(c.cli->cur_handler_num, 1);

    /* two clients, two clocks: neither sees the other's ticks */
    conn& d = open();
    log.clear();
    request p{c.cli, &log, 'p'}, q{d.cli, &log, 'q'};
    add(c, p, 10, false);
    add(d, q, 10, false);
    // The clock of c last stood at 5, so p has used 9 of its 10 ticks at 14 and is overdue at 18.
    // The first call for d only sets its starting point, so q has used 9 at 50009 and stays. A
    // shared clock would see jumps of almost 50000 and end both early.
    for (uint32_t i = 0; i < 9; i++) {
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 6 + i, rx, BUF), 0);
        EXPECT_EQ(rpc_client_recv_loop(d.cli, 50000 + i, rx, BUF), 0);
    }
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(rpc_client_recv_loop(c.cli, 6 + 12, rx, BUF), 0);
    EXPECT_EQ(rpc_client_recv_loop(d.cli, 50000 + 9, rx, BUF), 0);
    EXPECT_EQ(log, (std::vector<event>{{'p', 1, RPC_ERRNO_TIMEOUT, false}}));
}

/* A server that takes the requests and then never answers, or stops inside
 * an answer: the first time-out ends every outstanding request with
 * RPC_ERRNO_TIMEOUT (stream and never-timing-out ones too) and closes the
 * connection; no slot stays taken. */
TEST_F(RpcClient, StoppedServerEndsEveryRequestWithTheTimeOut)
{
    // Built for number 0 before any client exists. The assertion on the first add() in each case
    // makes sure that request a really has that number.
    const std::vector<uint8_t> answer = msg(RPC_TYPE_NORM_RES, 0, 7);
    // 10 bytes end within the header, and the header plus 2 ends halfway through the 4-byte body.
    const struct {
        const char* name;
        size_t answer_bytes; /* of the answer to request 0 sent before stopping */
    } cases[] = {{"never answers", 0},
                 {"stops inside a header", 10},
                 {"stops inside a body", RPC_HEADER_SIZE + 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        conn& c = open();
        std::vector<event> log;
        request a{c.cli, &log, 'a'}, b{c.cli, &log, 'b'}, s{c.cli, &log, 's'};
        ASSERT_EQ(add(c, a, 20, false), 0u);
        add(c, b, 1000, false);
        add(c, s, RPC_TIMEOUT_NEVER, true);
        std::vector<uint8_t> reqs = msg(RPC_TYPE_NORM_REQ, a.sn, 1);
        append(reqs, msg(RPC_TYPE_NORM_REQ, b.sn, 2));
        append(reqs, msg(RPC_TYPE_STREAM_REQ, s.sn, 3));
        ASSERT_EQ(rpc_client_send(c.cli, reqs.data(), (uint32_t)reqs.size()), (int32_t)reqs.size());
        // Reading the requests back proves that they reached the server before it falls silent.
        EXPECT_EQ(raw_read(c.peer, reqs.size()), reqs);
        if (k.answer_bytes > 0) {
            ASSERT_TRUE(raw_send(
                c.peer, std::vector<uint8_t>(answer.begin(), answer.begin() + k.answer_bytes)));
            uint8_t b1;
            uint32_t held = 0;
            // Waits until the partial answer is in the client's socket. Peeking leaves the bytes
            // there; without the wait, the loop could run before they arrive and merely repeat the
            // first case.
            ASSERT_TRUE(eventually([&] {
                return lumo_tcp_socket_recv_peek((lumo_socket_id_t)c.cli->sockfd, &b1, 1, &held) >
                           0 &&
                       held == k.answer_bytes;
            }));
        }
        // 100 sets the starting point, 110 uses 10 of a's 20 ticks, and the 11 more at 121 exceed
        // what is left. b still has most of its 1000 ticks, so it ends only because a did.
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 100, rx, BUF), 0);
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 110, rx, BUF), 0);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 121, rx, BUF), RPC_ERRNO_CONNCLOSE);
        const event ta{'a', 1, RPC_ERRNO_TIMEOUT, false}, tb{'b', 1, RPC_ERRNO_TIMEOUT, false},
            ts{'s', 1, RPC_ERRNO_TIMEOUT, false};
        // The order is that of registration, and all three report the time-out, not a closed
        // connection.
        EXPECT_EQ(log, (std::vector<event>{ta, tb, ts}));
        EXPECT_FALSE(rpc_client_is_valid(c.cli));
        EXPECT_EQ(c.cli->cur_handler_num, 0);
        for (const auto& h : c.cli->handlers)
            EXPECT_EQ(h.sn, RPC_INVALID_SN);
        // Checked before the destroy, so it is the time-out itself that closed the socket.
        EXPECT_TRUE(raw_closed_by_peer(c.peer));
        // Later calls keep reporting the closed connection but run no further callbacks.
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 200, rx, BUF), RPC_ERRNO_CONNCLOSE);
        EXPECT_EQ(log.size(), 3u);
        rpc_client_destroy(c.cli);
        c.cli = nullptr;
    }

    /* an answer that is complete but not yet taken when its request's time
     * runs out: the server still talks, the connection stays */
    conn& c = open();
    std::vector<event> log;
    request a{c.cli, &log, 'a'}, b{c.cli, &log, 'b'};
    add(c, a, 5, false);
    add(c, b, RPC_TIMEOUT_NEVER, false);
    const std::vector<uint8_t> req = msg(RPC_TYPE_NORM_REQ, a.sn, 1);
    ASSERT_EQ(rpc_client_send(c.cli, req.data(), (uint32_t)req.size()), (int32_t)req.size());
    // The server answers b only; a stays open.
    ASSERT_TRUE(raw_send(c.peer, msg(RPC_TYPE_NORM_RES, b.sn, 9)));
    uint8_t b1;
    uint32_t held = 0;
    ASSERT_TRUE(eventually([&] {
        return lumo_tcp_socket_recv_peek((lumo_socket_id_t)c.cli->sockfd, &b1, 1, &held) > 0 &&
               held == RPC_HEADER_SIZE + 4;
    }));
    // Both calls use tick 0, so no time passes while b's answer is taken.
    EXPECT_EQ(rpc_client_recv_loop(c.cli, 0, rx, BUF), 0);
    EXPECT_EQ(rpc_client_recv_loop(c.cli, 0, rx, BUF), 0);
    EXPECT_EQ(log, (std::vector<event>{{'b', 0, 9, false}}));
    // 50 ticks are more than a's 5, yet the loop returns 0 and the client stays valid, unlike in
    // the cases above.
    EXPECT_EQ(rpc_client_recv_loop(c.cli, 50, rx, BUF), 0);
    EXPECT_EQ(log.back(), (event{'a', 1, RPC_ERRNO_TIMEOUT, false}));
    EXPECT_TRUE(rpc_client_is_valid(c.cli));
}

TEST_F(RpcClient, EndOfTheConnectionEndsEveryRequestOnce)
{
    // The order matters: every action from BAD_MAGIC on sends a malformed frame, and the check
    // after the switch relies on that.
    enum action {
        FIN,
        RESET,
        HALF_THEN_FIN,
        BAD_MAGIC,
        BAD_TYPE,
        LEN_WRAPS,
        LEN_BEYOND_SOCKET,
        LEN_BEYOND_CALLER
    };
    // Each row gives the text expected in the captured log, the buffer size passed to the loop,
    // whether requests are outstanding, and whether the first callback destroys the client.
    struct {
        const char* name;
        action what;
        const char* log_line;
        uint32_t buffer;
        bool requests;
        bool destroy_in_callback;
    } cases[] = {
        {"fin", FIN, "server closed", BUF, true, false},
        {"fin, nothing outstanding", FIN, "server closed", BUF, false, false},
        {"fin, owner destroys in the callback", FIN, "server closed", BUF, true, true},
        {"reset", RESET, "server closed", BUF, true, false},
        {"half a message, then fin", HALF_THEN_FIN, "server closed", BUF, true, false},
        {"bad magic", BAD_MAGIC, "bad rpc header", BUF, true, false},
        {"type out of range", BAD_TYPE, "bad rpc header", BUF, true, false},
        {"body_len near 2^32", LEN_WRAPS, "buffer size is to small!", BUF, true, false},
        {"longer than the socket buffer", LEN_BEYOND_SOCKET, "exceeds the receive buffer", BUF,
         true, false},
        {"longer than the caller's buffer", LEN_BEYOND_CALLER, "buffer size is to small!", 512,
         true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Emptied for each case, so that a line left by an earlier one cannot satisfy the check.
        logcap::clear();
        conn& c = open();
        std::vector<event> log;
        request a{c.cli, &log, 'a'}, b{c.cli, &log, 'b'}, t{c.cli, &log, 't'};
        // All three carry the flag, so whichever callback runs first destroys the client.
        a.destroy_on_error = b.destroy_on_error = t.destroy_on_error = k.destroy_in_callback;
        if (k.requests) {
            add(c, a, RPC_TIMEOUT_NEVER, false);
            add(c, b, RPC_TIMEOUT_NEVER, true);
            add(c, t, 1000, false);
            /* a stream part first: the request is open, not new */
            ASSERT_TRUE(raw_send(c.peer, msg(RPC_TYPE_STREAM_RES, b.sn, 1)));
            pump(
                c.cli, 1, [&] { return !log.empty(); }, k.buffer);
            log.clear();
        }
        frame bad;
        bad.body = le32(1);
        switch (k.what) {
        case FIN:
            close(c.peer);
            break;
        case RESET:
            raw_reset(c.peer);
            break;
        case HALF_THEN_FIN: {
            auto half = msg(RPC_TYPE_NORM_RES, a.sn, 1);
            // Leaves the header and 2 of the 4 body bytes.
            half.resize(half.size() - 2);
            ASSERT_TRUE(raw_send(c.peer, half));
            close(c.peer);
            break;
        }
        case BAD_MAGIC:
            bad.magic = 0x949370fbu; /* the magic in the other byte order */
            break;
        case BAD_TYPE:
            bad.type = RPC_TYPE_MAX;
            break;
        case LEN_WRAPS:
            // A sum of 16 would seem to fit into the 4096-byte buffer, so this case fails if the
            // length check is done in 32 bits.
            bad.lie_len = true;
            bad.body_len = 0xFFFFFFF0u; /* + 32 is 16 in 32 bits */
            break;
        case LEN_BEYOND_SOCKET:
            bad.lie_len = true;
            // Below the 4096 bytes of the caller's buffer, so the socket's own limit has to catch
            // it.
            bad.body_len = 3000;
            break;
        case LEN_BEYOND_CALLER:
            bad.lie_len = true;
            // This would fit into 4096 bytes but not into the 512 this case passes.
            bad.body_len = 1000;
            break;
        }
        if (k.what >= BAD_MAGIC) {
            ASSERT_TRUE(raw_send(c.peer, bad.bytes()));
        }
        // The descriptor has been given up in these cases. Without the -1, TearDown would close
        // that number again, by then perhaps another socket's.
        if (k.what == FIN || k.what == RESET || k.what == HALF_THEN_FIN) c.peer = -1;

        int32_t rc = 0;
        const bool destroyed = k.destroy_in_callback;
        // The tick stays at 2, so t cannot time out and only the end of the connection can finish
        // the requests. Polling stops at the first non-zero result, because after a destroy in the
        // callback the client must not be used again.
        EXPECT_TRUE(eventually([&] {
            rc = rpc_client_recv_loop(c.cli, 2, rx, k.buffer);
            return rc != 0;
        }));
        EXPECT_EQ(rc, RPC_ERRNO_CONNCLOSE);
        EXPECT_GT(logcap::count_containing(k.log_line), 0u) << logcap::dump();
        if (destroyed) {
            /* released when the loop returned; nothing ran after the destroy */
            c.cli = nullptr;
            // The two other requests get no callback once the client is destroyed.
            EXPECT_EQ(log.size(), 1u);
            EXPECT_FALSE(a.released_in_callback || b.released_in_callback ||
                         t.released_in_callback);
            continue;
        }
        std::vector<char> ended;
        for (const event& e : log) {
            EXPECT_EQ(e.is_err, 1);
            EXPECT_EQ(e.value, RPC_ERRNO_CONNCLOSE);
            ended.push_back(e.tag);
        }
        // Sorted because the order of ending is not part of this check. A request ended twice
        // would still show up as an extra tag.
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(ended, k.requests ? std::vector<char>({'a', 'b', 't'}) : std::vector<char>());

        /* the record stays for its owner: every call is harmless */
        EXPECT_FALSE(rpc_client_is_valid(c.cli));
        EXPECT_EQ(c.cli->cur_handler_num, 0);
        log.clear();
        // 5000 is far beyond t's 1000 ticks, so a request left registered would now add to the
        // log.
        EXPECT_EQ(rpc_client_recv_loop(c.cli, 5000, rx, BUF), RPC_ERRNO_CONNCLOSE);
        EXPECT_EQ(rpc_client_alloc_sn(c.cli, 1, record, &a, 0, RPC_INVALID_SN), RPC_INVALID_SN);
        EXPECT_EQ(rpc_client_send(c.cli, rx, 4), -1);
        // A client whose connection has ended cannot be connected again.
        EXPECT_EQ(rpc_client_connect(c.cli), -1);
        rpc_client_free_sn(c.cli, a.sn);
        EXPECT_TRUE(log.empty());
        rpc_client_destroy(c.cli);
        c.cli = nullptr;
    }
}

TEST_F(RpcClient, ArgumentsAndSmallBuffers)
{
    conn& c = open();
    EXPECT_EQ(rpc_client_recv_loop(nullptr, 0, rx, BUF), -1);
    EXPECT_EQ(rpc_client_recv_loop(c.cli, 0, nullptr, BUF), -1);
    // A buffer of exactly the header size is refused, since it leaves no room for a body.
    EXPECT_EQ(rpc_client_recv_loop(c.cli, 0, rx, RPC_HEADER_SIZE), -ERR_NOBUFS);
    EXPECT_TRUE(logcap::has("buffer size is to small!"));
    EXPECT_EQ(rpc_client_connect(nullptr), -1);
    EXPECT_EQ(rpc_client_connect(c.cli), 0) << "connected stays connected";
    EXPECT_FALSE(rpc_client_is_valid(nullptr));
    EXPECT_EQ(rpc_client_send(nullptr, rx, 4), -1);
    // These two return nothing to compare; the test only requires that they come back.
    rpc_client_free_sn(nullptr, 0);
    rpc_client_destroy(nullptr);
}

} // namespace

// test-labels: cross
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/utils/mm.h"

/* No host sockets here: ids are made up, and every host call these paths
 * reach (closing an id the host does not know) does nothing. */

namespace
{

// Exercises the socket table, the routing of received data and events, and the TCP records on top
// of them, with invented ids in place of host sockets. Callbacks append what they get to two
// global vectors, which the tests compare with what they fed in. The fixture empties these vectors
// and the captured log before each test, then closes and frees every id afterwards and checks that
// the heap is back at its starting level. TCP tests build a listener by hand, push children
// through its accept queue, and feed data or events to the child as the host side would.
struct Got {
    int32_t id;
    std::vector<uint8_t> data;
    uint32_t address;
    uint16_t port;
    void* priv;
};
std::vector<Got> got_rx;
std::vector<std::pair<int32_t, lumo_net_event_t>> got_ev;

void on_rx(int32_t id, const uint8_t* d, uint32_t n, uint32_t address, uint16_t port, void* priv)
{
    // The bytes are copied during the call, so later checks do not depend on the sender's buffer
    // still being there.
    got_rx.push_back(Got{id, std::vector<uint8_t>(d, d + n), address, port, priv});
}
void on_ev(int32_t id, lumo_net_event_t ev)
{
    got_ev.emplace_back(id, ev);
}
const lumo_socket_ops full_ops = {on_rx, on_ev, nullptr};
// Differs from null ops: the entry has an ops table, but its callbacks are null. Dispatch has to
// check both pointers before it calls.
const lumo_socket_ops no_cb_ops = {nullptr, nullptr, nullptr};

// Table and records are process-wide state, so a test that left an entry behind would shift the
// entry and slot numbers the next one expects.
class NetioTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(lumo_mm_init(), 0);
        // Taken after the heap is initialised and before the test allocates, so TearDown can
        // demand the exact same figure.
        heap_free = lumo_mm_get_free_mem_size();
        logcap::clear();
        got_rx.clear();
        got_ev.clear();
    }
    void TearDown() override
    {
        // The loop ends before SOCKET_FD_INVALID, the mark of a free entry. Each pass frees at
        // most one entry per id, so a test that stores an id twice must free one of them itself,
        // as the look-up test does with 13.
        for (lumo_socket_id_t id = 0; id < SOCKET_FD_INVALID; id++) {
            // The TCP close comes first because a record owns heap memory and, for a listener,
            // waiting children. The plain free after it covers entries without a record and does
            // nothing for an id that is already gone.
            if (lumo_tcp_socket_get(id) != nullptr) lumo_tcp_socket_close(id);
            lumo_socket_free(id);
        }
        EXPECT_EQ(lumo_mm_get_free_mem_size(), heap_free) << "heap back to its start";
        EXPECT_EQ(lumo_mm_check_guard(), 0);
    }
    uint32_t heap_free = 0;
};

TEST_F(NetioTable, LookupProbesFromIdModTen)
{
    /* 13 twice: entries 0 and 5. A look-up that starts at entry 3 meets the
     * one in entry 5 first; a plain scan from 0 would give entry 0. */
    lumo_socket_t* first13 = lumo_socket_alloc(13);
    ASSERT_NE(first13, nullptr);
    // These four fill entries 1 to 4, which pushes the second 13 into entry 5.
    for (lumo_socket_id_t id : {21, 22, 3, 24})
        ASSERT_NE(lumo_socket_alloc(id), nullptr);
    lumo_socket_t* second13 = lumo_socket_alloc(13);
    ASSERT_EQ(second13, first13 + 5);
    // 13 % 10 = 3, so the probe reads entry 3 (id 3), entry 4 (id 24), then entry 5, and stops at
    // the first match.
    EXPECT_EQ(lumo_socket_get(13), second13);
    EXPECT_EQ(lumo_socket_get(3), first13 + 3);
    EXPECT_EQ(lumo_socket_get(3)->id, 3);
    /* 21 sits in entry 1: found after wrapping from entry 1 */
    EXPECT_EQ(lumo_socket_get(21), first13 + 1);
    EXPECT_EQ(lumo_socket_get(23), nullptr);
    /* free entries carry 255: never a match */
    EXPECT_EQ(lumo_socket_get(SOCKET_FD_INVALID), nullptr);
    // Free picks its entry by the same probe as the look-up, so the later 13 in entry 5 goes
    // first. The next look-up runs from entry 3 to the end, wraps, and finds entry 0.
    lumo_socket_free(13);
    EXPECT_EQ(lumo_socket_get(13), first13) << "the other 13 remains";
    // Entries live in a fixed array, so the pointer can still be read after the free. The id is
    // set back to the free mark.
    EXPECT_EQ(second13->id, SOCKET_FD_INVALID);
}

TEST_F(NetioTable, AllocFillsInTableOrderAndReportsFull)
{
    lumo_socket_t* base = lumo_socket_alloc(100);
    ASSERT_NE(base, nullptr);
    // Allocation takes the first free entry whatever the id, unlike the look-up, which starts at
    // id % 10. In an empty table consecutive calls therefore return neighbouring entries.
    for (int i = 1; i < SOCKET_MAX; i++)
        ASSERT_EQ(lumo_socket_alloc((lumo_socket_id_t)(100 + i)), base + i);
    EXPECT_EQ(logcap::count_containing("sock alloc fail"), 0u);
    EXPECT_EQ(lumo_socket_alloc(200), nullptr);
    EXPECT_TRUE(logcap::has("sock alloc fail"));
    logcap::clear();
    // Setting ops for an unknown id allocates an entry first. With a full table that step fails,
    // and both the allocation and the setup log it.
    EXPECT_EQ(lumo_socket_setup_ops(201, &full_ops, nullptr), -1);
    EXPECT_TRUE(logcap::has("sock alloc fail"));
    EXPECT_TRUE(logcap::has("socket setcallbks fail"));
    // Opens a hole at base + 4, where 104 was stored. Repeating the free must not disturb a
    // neighbour, and the free mark must not be accepted as an id to look for.
    lumo_socket_free(104);
    lumo_socket_free(104); /* not in the table any more: nothing */
    lumo_socket_free(SOCKET_FD_INVALID);
    EXPECT_EQ(lumo_socket_setup_ops(201, &full_ops, nullptr), 0);
    EXPECT_EQ(lumo_socket_get(201), base + 4) << "takes the freed entry";
    EXPECT_EQ(lumo_socket_alloc(SOCKET_FD_INVALID), nullptr);
}

TEST_F(NetioTable, ReceiveAndEventsRouteToTheOwner)
{
    int owner = 0;
    const uint8_t d[3] = {1, 2, 3};
    // The counter runs on across tests, so only the difference from this value is compared.
    const uint32_t before = lumo_net_rx_incoming_count();
    EXPECT_EQ(lumo_socket_setup_ops(7, nullptr, nullptr), -1);
    EXPECT_EQ(lumo_socket_setup_ops(7, &full_ops, &owner), 0) << "allocates the entry";
    ASSERT_NE(lumo_socket_get(7), nullptr);
    ASSERT_NE(lumo_socket_alloc(8), nullptr);
    ASSERT_EQ(lumo_socket_setup_ops(9, &no_cb_ops, nullptr), 0);

    // Each row stops at a different check on the way to the callback. The ids are wider than the
    // table's id type on purpose: -1 and 300 have to be refused as they are, before any narrowing
    // could turn them into a valid id.
    struct {
        int32_t id;
        const uint8_t* data;
        bool delivered;
    } cases[] = {
        {7, d, true},                  /* owner with callback */
        {7, nullptr, false},           /* no data */
        {8, d, false},                 /* entry without ops */
        {9, d, false},                 /* ops without callback */
        {17, d, false},                /* not in the table */
        {-1, d, false},                /* out of range */
        {SOCKET_FD_INVALID, d, false}, /* "no socket" */
        {300, d, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumo_net_rx_indication(c.id, c.data, sizeof(d), 0x0100007Fu, 0x1234), c.delivered)
            << c.id;
    // The count goes up before the checks decide on delivery: eight calls add eight, though one
    // reaches a callback.
    EXPECT_EQ(lumo_net_rx_incoming_count() - before, (uint32_t)(sizeof(cases) / sizeof(cases[0])))
        << "every call counts";
    ASSERT_EQ(got_rx.size(), 1u);
    EXPECT_EQ(got_rx[0].id, 7);
    EXPECT_EQ(got_rx[0].data, std::vector<uint8_t>(d, d + 3));
    EXPECT_EQ(got_rx[0].address, 0x0100007Fu);
    EXPECT_EQ(got_rx[0].port, 0x1234);
    // The private pointer given at setup comes back unchanged, which is how an owner finds its own
    // context.
    EXPECT_EQ(got_rx[0].priv, &owner);

    // Events pass the same filters as data: 8 has no ops, 9 has a null event callback and
    // SOCKET_FD_INVALID has no entry, so just the event for 7 is recorded.
    lumo_net_event_handler(7, LUMO_NET_EV_TCP_FIN_RECEIVED);
    lumo_net_event_handler(8, LUMO_NET_EV_TCP_RESET);
    lumo_net_event_handler(9, LUMO_NET_EV_TCP_RESET);
    lumo_net_event_handler(SOCKET_FD_INVALID, LUMO_NET_EV_SOCK_CLOSED);
    ASSERT_EQ(got_ev.size(), 1u);
    EXPECT_EQ(got_ev[0], std::make_pair(7, LUMO_NET_EV_TCP_FIN_RECEIVED));
    EXPECT_TRUE(logcap::has("SocketId=7, Event=2"));

    /* a freed entry routes nothing; a new owner of the id starts without ops */
    lumo_socket_free(7);
    EXPECT_FALSE(lumo_net_rx_indication(7, d, 3, 0, 0));
    ASSERT_NE(lumo_socket_alloc(7), nullptr);
    // Ops left from the previous owner would send the new owner's data to the wrong callback.
    EXPECT_EQ(lumo_socket_get(7)->ops, nullptr);
    EXPECT_FALSE(lumo_net_rx_indication(7, d, 3, 0, 0));
}

TEST_F(NetioTable, RxBufferSetupChecksIdAndLength)
{
    // Static because the entry keeps this pointer rather than a copy of the storage, so the memory
    // has to outlive the entry.
    static uint8_t buf[64];
    ASSERT_NE(lumo_socket_alloc(5), nullptr);
    // A length of 64 is taken; 48, which is not a power of two, is refused, as are zero, a null
    // buffer and an id without an entry.
    struct {
        lumo_socket_id_t id;
        void* buffer;
        uint32_t length;
        int32_t rc;
    } cases[] = {
        {5, buf, 64, 0}, {5, buf, 48, -1}, {5, buf, 0, -1}, {5, nullptr, 64, -1}, {6, buf, 64, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumo_socket_setup_rx_buffer(c.id, c.buffer, c.length), c.rc) << c.length;
    EXPECT_TRUE(logcap::has("invalid param: sockfd=6"));
    ASSERT_EQ(lumo_socket_setup_rx_buffer(5, buf, 64), 0);
    EXPECT_EQ(lumo_socket_get(5)->rx_buffer.buffer.data, buf);
    /* the storage stays with the leaving owner */
    lumo_socket_free(5);
    lumo_socket_t* again = lumo_socket_alloc(5);
    ASSERT_NE(again, nullptr);
    // A stale pointer here would let the new owner's data be written into memory that belongs to
    // the previous one.
    EXPECT_EQ(again->rx_buffer.buffer.data, nullptr);
}

/* A listener record with its accept queue, without a host socket. */
void fake_listener(lumo_socket_id_t id)
{
    // The order is table entry, TCP record, accept queue, since the queue is attached to a record
    // found by id. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_NE(lumo_socket_alloc(id), nullptr);
    ASSERT_GE(lumo_tcp_socket_alloc(id), 0);
    ASSERT_EQ(lumo_tcp_socket_set_accept_data(id), 0);
}

TEST_F(NetioTable, TcpRecordsTakeSlotByIdThenFirstFree)
{
    // The preferred slot is id % 10, and the return value is the slot number, not the id.
    EXPECT_EQ(lumo_tcp_socket_alloc(3), 3);
    EXPECT_EQ(lumo_tcp_socket_alloc(13), 0) << "slot 3 taken: first empty";
    EXPECT_EQ(lumo_tcp_socket_alloc(21), 1);
    EXPECT_EQ(lumo_tcp_socket_get(13)->socket_id, 13);
    EXPECT_EQ(lumo_tcp_socket_get(3)->socket_id, 3);
    // 23 also maps to slot 3, where id 3 sits, so a look-up has to compare ids and not trust the
    // slot.
    EXPECT_EQ(lumo_tcp_socket_get(23), nullptr);
    const lumo_tcp_socket_t* r = lumo_tcp_socket_get(21);
    EXPECT_EQ(r->connect_flag, TCP_NOTCONNECT);
    EXPECT_EQ(r->accept_data, nullptr);
    EXPECT_NE(r->private_buffer, nullptr);
    EXPECT_EQ(lumo_fifo_size(&r->tcp_rx.buffer), TCP_PRIVBUFF_SIZE);
    // Seven more records join the three above and fill all ten slots. Id 30 wants slot 0, held by
    // 13, and lands in slot 2, the first empty one.
    for (lumo_socket_id_t id = 30; id < 37; id++)
        ASSERT_GE(lumo_tcp_socket_alloc(id), 0);
    EXPECT_EQ(lumo_tcp_socket_alloc(40), -1);
    bool named = false;
    // Text and function must match within one log entry, so two unrelated lines cannot satisfy the
    // check. The fd of 10 is the slot index after a search that ran off the end.
    for (const logcap::entry& e : logcap::entries())
        named |= e.text == "sock alloc fail, fd = 10, socket_id = 40" &&
                 e.func == "lumo_tcp_socket_init";
    EXPECT_TRUE(named) << logcap::dump();
    // This call takes a slot index, unlike close, which takes a socket id. One past the last slot
    // and one below the first are both refused with a log line.
    lumo_tcp_socket_free(TCP_SOCKET_NUM);
    lumo_tcp_socket_free(-1);
    EXPECT_TRUE(logcap::has("sock free fail"));
}

TEST_F(NetioTable, AcceptQueueKeepsOrderAndRefusalsUndoEverything)
{
    fake_listener(1);
    // An empty queue gives -ERR_NODATA, so a caller can tell "try again later" from -1, a socket
    // that cannot accept at all.
    EXPECT_EQ(lumo_tcp_socket_accept(1), -ERR_NODATA);
    EXPECT_EQ(lumo_tcp_socket_accept(2), -1) << "no record";
    EXPECT_EQ(lumo_tcp_accepted(2, 50, 0, 0), 1) << "listener without record";
    ASSERT_NE(lumo_socket_alloc(2), nullptr);
    ASSERT_GE(lumo_tcp_socket_alloc(2), 0);
    EXPECT_EQ(lumo_tcp_socket_accept(2), -1) << "no accept queue";
    EXPECT_EQ(lumo_tcp_accepted(2, 50, 0, 0), 1) << "listener without queue";
    EXPECT_EQ(lumo_socket_get(50), nullptr);
    // Gives back the record and the table entry of 2. Without this the table would have room for
    // eight children, not nine.
    lumo_tcp_socket_close(2);

    /* the table has 10 entries: the listener and up to 9 children */
    for (lumo_socket_id_t c = 60; c < 60 + TCP_ACCEPT_QUEUE_LEN; c++)
        ASSERT_EQ(lumo_tcp_accepted(1, c, 0, 0), 0) << c;
    // Level with nine children waiting. Each refusal below must return to it, which shows that a
    // half-built child leaves nothing allocated.
    const uint32_t heap_full = lumo_mm_get_free_mem_size();
    EXPECT_EQ(lumo_tcp_accepted(1, 70, 0, 0), 1);
    EXPECT_TRUE(logcap::has("accept queue of socket 1 is full"));
    EXPECT_EQ(lumo_socket_get(70), nullptr);
    EXPECT_EQ(lumo_tcp_socket_get(70), nullptr);
    EXPECT_EQ(lumo_mm_get_free_mem_size(), heap_full);

    // Accept hands over the oldest child and frees a queue place, but the child keeps its table
    // entry and record. That is how the table can be full while the queue has two places.
    EXPECT_EQ(lumo_tcp_socket_accept(1), 60);
    EXPECT_EQ(lumo_tcp_socket_accept(1), 61);
    /* table full (listener + 9 children), queue not: refused by the table */
    logcap::clear();
    EXPECT_EQ(lumo_tcp_accepted(1, 71, 0, 0), 1);
    EXPECT_TRUE(logcap::has("sock alloc fail"));
    EXPECT_EQ(lumo_socket_get(71), nullptr);
    EXPECT_EQ(lumo_tcp_socket_get(71), nullptr);
    EXPECT_EQ(lumo_mm_get_free_mem_size(), heap_full);

    /* records full (a record without table entry), table not: the entry taken
     * for the child is given back */
    lumo_tcp_socket_close(60);
    // Closing 60 freed one entry and one record; 99 takes just the record. The child 72 thus gets
    // a table entry and fails at the next step, so the undo path runs.
    ASSERT_GE(lumo_tcp_socket_alloc(99), 0);
    logcap::clear();
    EXPECT_EQ(lumo_tcp_accepted(1, 72, 0, 0), 1);
    EXPECT_TRUE(logcap::has("alloc child socket fail"));
    EXPECT_EQ(lumo_socket_get(72), nullptr);
    EXPECT_EQ(lumo_tcp_socket_get(72), nullptr);

    /* wrap-around keeps the order */
    lumo_tcp_socket_close(61);
    lumo_tcp_socket_close(99);
    // Seven children, 62 to 68, are still queued. These two bring it back to nine, using the
    // places 60 and 61 left.
    ASSERT_EQ(lumo_tcp_accepted(1, 80, 0, 0), 0);
    ASSERT_EQ(lumo_tcp_accepted(1, 81, 0, 0), 0);
    for (int32_t want : {62, 63, 64, 65, 66, 67, 68, 80, 81})
        EXPECT_EQ(lumo_tcp_socket_accept(1), want);
    EXPECT_EQ(lumo_tcp_socket_accept(1), -ERR_NODATA);
}

TEST_F(NetioTable, ClosingAListenerClosesChildrenNobodyTook)
{
    fake_listener(1);
    ASSERT_EQ(lumo_tcp_accepted(1, 60, 0, 0), 0);
    ASSERT_EQ(lumo_tcp_accepted(1, 61, 0, 0), 0);
    EXPECT_EQ(lumo_tcp_socket_accept(1), 60);
    // 61 is still queued, so no owner knows its id and the listener has to close it. 60 was handed
    // out by accept and survives.
    EXPECT_EQ(lumo_tcp_socket_close(1), 0);
    EXPECT_EQ(lumo_tcp_socket_get(61), nullptr);
    EXPECT_EQ(lumo_socket_get(61), nullptr);
    EXPECT_NE(lumo_tcp_socket_get(60), nullptr) << "taken by the owner: the owner's";
    EXPECT_EQ(lumo_tcp_socket_close(1), -1);
}

/* A child of a listener without ops gets the TCP callbacks, so data lands in
 * its private buffer. */
lumo_socket_id_t fake_child(lumo_socket_id_t listener, lumo_socket_id_t child)
{
    // The function returns a value, so it cannot use ASSERT macros, which need a void function;
    // the checks below are EXPECTs and the test goes on after a failure.
    fake_listener(listener);
    EXPECT_EQ(lumo_tcp_accepted(listener, child, 0, 0), 0);
    EXPECT_EQ(lumo_tcp_socket_accept(listener), child);
    return child;
}

TEST_F(NetioTable, PrivateBufferTakesOnlyWhatFitsAndReportsRoom)
{
    const lumo_socket_id_t c = fake_child(1, 44);
    std::vector<uint8_t> in(TCP_PRIVBUFF_SIZE + 100);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (uint8_t)(i * 7);
    EXPECT_EQ(lumo_tcp_rx_room(c), TCP_PRIVBUFF_SIZE);
    EXPECT_EQ(lumo_tcp_rx_room(45), UINT32_MAX) << "no record: the owner takes everything";
    ASSERT_TRUE(lumo_net_rx_indication(c, in.data(), 1000, 0, 0));
    EXPECT_EQ(lumo_tcp_rx_room(c), TCP_PRIVBUFF_SIZE - 1000);
    EXPECT_FALSE(lumo_tcp_rx_resume(c)) << "never stalled";
    ASSERT_TRUE(lumo_net_rx_indication(c, in.data() + 1000, TCP_PRIVBUFF_SIZE - 1000, 0, 0));
    // Asking for the room has a side effect: an answer of 0 sets rx_stalled, which a later receive
    // uses to decide whether to re-arm the host.
    EXPECT_EQ(lumo_tcp_rx_room(c), 0u) << "full: marks the record stalled";
    EXPECT_FALSE(lumo_tcp_rx_resume(c)) << "still full";
    EXPECT_EQ(logcap::count_containing("lost"), 0u);

    uint8_t out[TCP_PRIVBUFF_SIZE];
    uint32_t total = 0;
    EXPECT_EQ(lumo_tcp_socket_recv_peek(c, out, 10, &total), 10);
    EXPECT_EQ(total, TCP_PRIVBUFF_SIZE);
    EXPECT_EQ(memcmp(out, in.data(), 10), 0);
    EXPECT_EQ(lumo_tcp_socket_get(c)->rx_stalled, 1);
    EXPECT_FALSE(lumo_tcp_rx_resume(c)) << "a peek takes nothing";
    /* the bytes count even when the host cannot re-arm (it has no socket 44) */
    EXPECT_EQ(lumo_tcp_socket_recv(c, out, 300), 300);
    EXPECT_EQ(memcmp(out, in.data(), 300), 0);
    EXPECT_TRUE(logcap::has("increase tcp recv window fail, fd = 44"));
    EXPECT_EQ(lumo_tcp_socket_get(c)->rx_stalled, 0) << "the host was asked to re-arm";
    EXPECT_FALSE(lumo_tcp_rx_resume(c)) << "once";
    EXPECT_EQ(lumo_tcp_rx_room(c), 300u);
    // Asked twice because a non-zero answer must not mark the record as stalled.
    EXPECT_EQ(lumo_tcp_rx_room(c), 300u);
    ASSERT_TRUE(lumo_net_rx_indication(c, in.data(), 300, 0, 0));
    EXPECT_EQ(lumo_tcp_rx_room(c), 0u);
    uint8_t skip[300];
    // Drops input bytes 300 to 599. What remains is the input from 600 to the end of the buffer,
    // followed by the 300 bytes written into the freed space, so the next read checks order across
    // the wrap.
    EXPECT_EQ(lumo_tcp_socket_recv(c, skip, 300), 300);
    EXPECT_EQ(lumo_tcp_socket_recv(c, out, sizeof(out)), (int32_t)TCP_PRIVBUFF_SIZE - 300);
    EXPECT_EQ(memcmp(out, in.data() + 600, TCP_PRIVBUFF_SIZE - 600), 0);
    EXPECT_EQ(memcmp(out + TCP_PRIVBUFF_SIZE - 600, in.data(), 300), 0);
    // Empty with the peer still connected is -ERR_NODATA; 0 is kept for a peer that has closed.
    EXPECT_EQ(lumo_tcp_socket_recv(c, out, sizeof(out)), -ERR_NODATA);
    EXPECT_EQ(lumo_tcp_socket_recv_peek(c, out, 4, &total), -ERR_NODATA);

    /* a host that read more than the room allowed is a fault, not silent */
    std::vector<uint8_t> big(TCP_PRIVBUFF_SIZE + 5, 1);
    // Called directly, past the dispatcher. The buffer is empty here, so all but five bytes fit
    // and the log gives the exact loss.
    lumo_tcp_recv_indication(c, big.data(), (uint32_t)big.size(), 0, 0, nullptr);
    EXPECT_TRUE(logcap::has("socket 44 lost 5 received bytes"));
}

TEST_F(NetioTable, PeerCloseAndResetEndReceiveWithZeroAfterTheData)
{
    enum { FIN, RESET } kinds[] = {FIN, RESET};
    for (auto kind : kinds) {
        SCOPED_TRACE(kind == FIN ? "fin" : "reset");
        const lumo_socket_id_t c = fake_child(1, 44);
        const uint8_t d[5] = {9, 8, 7, 6, 5};
        ASSERT_TRUE(lumo_net_rx_indication(c, d, 5, 0, 0));
        // The event arrives with five bytes unread. They must still be delivered before receive
        // starts to return 0.
        lumo_net_event_handler(c,
                               kind == FIN ? LUMO_NET_EV_TCP_FIN_RECEIVED : LUMO_NET_EV_TCP_RESET);
        ASSERT_NE(lumo_tcp_socket_get(c), nullptr) << "the record stays for its owner";
        uint8_t out[8];
        uint32_t total = 0;
        EXPECT_EQ(lumo_tcp_socket_recv_peek(c, out, 8, &total), 5);
        EXPECT_EQ(total, 5u);
        EXPECT_EQ(lumo_tcp_socket_recv(c, out, 8), 5);
        EXPECT_EQ(memcmp(out, d, 5), 0);
        EXPECT_EQ(lumo_tcp_socket_recv(c, out, 8), 0);
        logcap::clear();
        EXPECT_EQ(lumo_tcp_socket_recv_peek(c, out, 8, &total), 0);
        EXPECT_TRUE(logcap::has("peer of socket 44 is closed"));
        const int32_t send_rc = lumo_tcp_socket_send(c, d, 5);
        // Only a reset fixes the result. After a FIN, TCP still allows this side to send, so that
        // result is not compared.
        if (kind == RESET) {
            EXPECT_EQ(send_rc, -ERR_SEND) << "nothing to send on";
        }
        // The next round uses ids 1 and 44 again, so child and listener must both be gone. The
        // accepted child is closed separately because closing the listener would leave it open.
        EXPECT_EQ(lumo_tcp_socket_close(c), 0);
        EXPECT_EQ(lumo_tcp_socket_close(1), 0);
    }
    lumo_tcp_event(3, (lumo_net_event_t)3);
    EXPECT_TRUE(logcap::has("socket 3 receive non-TCP event"));
}

TEST_F(NetioTable, TcpArgumentChecks)
{
    const lumo_socket_id_t c = fake_child(1, 44);
    uint8_t b[4] = {};
    uint32_t total = 0;
    const uint8_t addr[4] = {127, 0, 0, 1};
    std::vector<uint8_t> huge(TCP_SEND_MAX + 1);
    // The calls run while the array is built, in row order, and the loop below just compares the
    // stored results. "listen twice" works on socket 1 because attaching an accept queue is enough
    // to count as listening.
    struct {
        const char* what;
        int32_t rc;
        int32_t want;
    } cases[] = {
        {"recv null", lumo_tcp_socket_recv(c, nullptr, 4), -1},
        {"recv size 0", lumo_tcp_socket_recv(c, b, 0), -1},
        {"recv no record", lumo_tcp_socket_recv(45, b, 4), -1},
        {"peek null total", lumo_tcp_socket_recv_peek(c, b, 4, nullptr), -1},
        {"peek null buffer", lumo_tcp_socket_recv_peek(c, nullptr, 4, &total), -1},
        {"peek size 0", lumo_tcp_socket_recv_peek(c, b, 0, &total), -1},
        {"peek no record", lumo_tcp_socket_recv_peek(45, b, 4, &total), -1},
        {"send null", lumo_tcp_socket_send(c, nullptr, 4), -1},
        {"send nothing", lumo_tcp_socket_send(c, b, 0), 0},
        {"send no record", lumo_tcp_socket_send(45, b, 4), -1},
        {"send above 65535", lumo_tcp_socket_send(c, huge.data(), TCP_SEND_MAX + 1), -ERR_MSGSIZE},
        {"bind port 0", lumo_tcp_socket_bind(c, 0), -1},
        {"bind no record", lumo_tcp_socket_bind(45, 7000), -1},
        {"listen 0", lumo_tcp_socket_listen(c, 0), -1},
        {"listen 11", lumo_tcp_socket_listen(c, 11), -1},
        {"listen no record", lumo_tcp_socket_listen(45, 2), -1},
        {"listen twice", lumo_tcp_socket_listen(1, 2), -ERR_LISTEN},
        {"connect null", lumo_tcp_socket_connect(c, nullptr, 7000), -1},
        {"connect port 0", lumo_tcp_socket_connect(c, addr, 0), -1},
        {"connect no record", lumo_tcp_socket_connect(45, addr, 7000), -1},
        {"close no record", lumo_tcp_socket_close(45), -1},
        {"accept on a child", lumo_tcp_socket_accept(c), -1},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.rc, k.want) << k.what;
    EXPECT_TRUE(logcap::has("max_channels should be (0,10)"));
    EXPECT_TRUE(logcap::has("socket 1 is listening"));

    struct {
        const char* text;
        int32_t rc;
        uint8_t bytes[4];
    } texts[] = {
        {"10.0.0.1", 0, {10, 0, 0, 1}},
        {"192.168.1.256", -1, {}},
        {"1.2.3", -1, {}},
        {"", -1, {}},
    };
    for (const auto& t : texts) {
        uint8_t a[4] = {};
        // Returns 0 for success and -1 for failure, the reverse sense of lumo_inet_aton, which
        // returns 1 and 0.
        EXPECT_EQ(lumo_tcp_inet_aton(t.text, a), t.rc) << t.text;
        if (t.rc == 0) {
            EXPECT_EQ(memcmp(a, t.bytes, 4), 0) << t.text;
        }
    }
    EXPECT_EQ(lumo_tcp_inet_aton(nullptr, b), -1);
    EXPECT_TRUE(logcap::has("string of ip address is invalid"));
}

} // namespace

// test-labels: cross
/* The local channel, and the parts of the UDP transport that need no socket
 * (receive indication, socket-to-locator mapping, own locators,
 * reachability), on a transport object assembled by hand. */
#include <gtest/gtest.h>

#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/transport/local_transport.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/rtps/message.h"
#include "mcdr/mcdr.h"

namespace
{

// Drives a hand-assembled transport object through its local channel and its UDP receive, send and
// locator functions, without opening a socket. Rig::build wires buffers, operation table, links
// and callback in place of creation. Messages enter through local_trans_send or Rig::indicate,
// wait in one of two rings, and reach the callback only when a receive pass runs. That callback
// stores copies in one shared list, which each Rig test starts with empty, so a test must run a
// pass before it looks at the list. Refusals are checked by return code and captured log lines.
struct Msg {
    participant* ptcp;
    std::vector<uint8_t> data;
    locator_t dst;
};
// Global because the receive callback is a plain function with no context argument of its own.
// SetUp empties it, and a test that checks several inputs in turn has to clear it between them.
std::vector<Msg> got;

// Copies the bytes and the locator rather than keeping the pointers, so results of several
// messages can be compared after the pass has ended. dst is dereferenced unchecked, so the
// transport must pass a locator with each message.
void record(participant* ptcp, const uint8_t* data, size_t len, locator_t* dst)
{
    got.push_back({ptcp, std::vector<uint8_t>(data, data + len), *dst});
}

// Fills both forms of address and mask, the four bytes and the packed word. The two forms must
// agree, which is why both are built from the same arguments.
udp_info iface(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t ma, uint8_t mb, uint8_t mc,
               uint8_t md)
{
    udp_info i = {{a, b, c, d}, {ma, mb, mc, md}, IPV4_WORD(a, b, c, d), IPV4_WORD(ma, mb, mc, md)};
    return i;
}

// The fill byte tells messages of equal length apart, and the magic overwrites the first four
// bytes. Messages of four bytes or fewer therefore differ by length alone: rtps(4, 0) is just
// "RTPS", whatever the fill.
std::vector<uint8_t> rtps(size_t len, uint8_t fill)
{
    std::vector<uint8_t> m(len, fill);
    memcpy(m.data(), "RTPS", len < 4 ? len : 4);
    return m;
}

/* Socket ids the hand-made links pretend to own. */
constexpr int32_t SOCK_MC0 = 3, SOCK_MUC0 = 4, SOCK_UUC0 = 5, SOCK_MC1 = 6, SOCK_MUC1 = 7,
                  SOCK_UUC1 = 8;

// Fixture with all the memory the transport points into, so the buffers and configuration live
// exactly as long as the transport under test. SetUp prepares the configuration, a test may then
// alter it, and build must be called before the transport is used.
struct Rig : ::testing::Test {
    char owner_object = 0; /* stands for the participant */
    participant* ptcp = reinterpret_cast<participant*>(&owner_object);
    udp_transport t{};
    // The ring sizes carry the capacity sums in the tests. A 1000-byte message takes a 1008-byte
    // record, so this ring holds eight of them and the 4096-byte local ring holds four.
    alignas(8) uint8_t ring[8192] = {};
    alignas(8) uint8_t local[4096] = {};
    // Its size is the longest message either channel accepts: 1500 bytes pass and 1501 are
    // refused.
    uint8_t rx[1500] = {};
    uint8_t tx[1500] = {};
    // The loopback entry has a 24-bit mask and the second a 16-bit one, so the reachability table
    // can tell a subnet match from a match on the first byte.
    udp_info info[2] = {iface(127, 0, 0, 1, 255, 255, 255, 0), iface(10, 1, 0, 7, 255, 255, 0, 0)};
    transport_info_udp udp = {};
    transport_info_local loc = {};
    transport_info ti = {};

    void SetUp() override
    {
        logcap::clear();
        got.clear();
        // Positional initialisers: each buffer is given as size first, then pointer. Changing the
        // member order of these configuration structs means changing these lines too.
        udp = {{sizeof(ring), ring}, {sizeof(rx), rx}, {sizeof(tx), tx}, 2, info, 0};
        loc = {{sizeof(local), local}};
        ti = {&loc, &udp, nullptr};
    }

    /* What creation does, without opening sockets. */
    void build(uint32_t links, bool local_on, uint16_t domain = 0, uint8_t id = 0)
    {
        udp.info_cnt = links;
        // A null local_comm is how the configuration says that there is no local channel. The UDP
        // part is set up the same way in both cases.
        ti.local_comm = local_on ? &loc : nullptr;
        t.ops = {udp_trans_get_tx_buffer,
                 udp_trans_sendto,
                 udp_trans_recv_handle,
                 udp_trans_serialize_locator,
                 udp_trans_detect_master_link,
                 udp_trans_detect_reachable,
                 udp_trans_destroy,
                 nullptr,
                 nullptr};
        mcdr_init_buffer(&t.cdr, tx, sizeof(tx));
        // The transport keeps a pointer to the configuration, not a copy, so a test can change
        // udp.info_cnt after build and the transport sees it.
        t.cfg_udp = &udp;
        t.recv_buff = rx;
        t.recv_size = sizeof(rx);
        t.domain_id = domain;
        t.ptcp_id = id;
        t.recv_callback = record;
        t.ptcp = ptcp;
        // The second field stays invalid in both links, so an invalid socket id does occur in the
        // table and must still not be taken for one of ours.
        t.links[0] = {SOCK_MC0, SOCKET_FD_INVALID, SOCK_MUC0, SOCK_UUC0};
        t.links[1] = {SOCK_MC1, SOCKET_FD_INVALID, SOCK_MUC1, SOCK_UUC1};
        if (links < 2)
            t.links[1] = {SOCKET_FD_INVALID, SOCKET_FD_INVALID, SOCKET_FD_INVALID,
                          SOCKET_FD_INVALID};
        // The ring must be initialised before anything is indicated. A failed ASSERT here leaves
        // only build, not the calling test, but the test is still reported as failed.
        ASSERT_EQ(udp_rx_buffer_init(&t.ringbuf_udp, ring, sizeof(ring)), 0);
        transport_local_create(&t, ptcp, &ti);
    }

    // Hands over a message at the point where a socket's receiver would. It only queues: nothing
    // reaches the callback until a receive pass runs.
    void indicate(int32_t sock, const std::vector<uint8_t>& m)
    {
        udp_trans_recv_indication(sock, m.data(), (uint32_t)m.size(), 0x0100007F, 0x1234, &t);
    }
};

locator_t make_loc(int32_t kind, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    locator_t l;
    locator_init(&l, kind, a, b, c, d, port);
    return l;
}

// Compares kind, port and the four address bytes one by one instead of the whole struct, so
// padding cannot make equal locators differ.
bool same(const locator_t& x, const locator_t& y)
{
    return x.kind == y.kind && x.port == y.port && memcmp(x.ipv4_addr, y.ipv4_addr, 4) == 0;
}

/* ---- local channel ---- */

TEST_F(Rig, LocalOffRefusesLocalDestinations)
{
    build(1, false);
    const locator_t dst = make_loc(LOCATOR_KIND_LOCAL, 0, 0, 0, 0, 0);
    const auto m = rtps(40, 1);
    // With the channel off, the general send and the direct local send give the same -2, and a
    // receive pass is harmless and delivers nothing.
    EXPECT_EQ(t.ops.sendto(&t.ops, &dst, m.data(), (uint32_t)m.size()), -2);
    EXPECT_EQ(local_trans_send(&t, m.data(), (uint32_t)m.size()), -2);
    local_trans_recv_handle(&t.ops, 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(Rig, LocalMessagesComeFirstInOrderWithLocalLocator)
{
    build(1, true);
    // Queued before the local messages on purpose: arrival order alone would deliver it first, so
    // finding it last at got[3] proves that a pass empties the local ring before the UDP ring.
    indicate(SOCK_UUC0, rtps(30, 9)); /* a UDP message already waiting */
    const locator_t dst = make_loc(LOCATOR_KIND_LOCAL, 0, 0, 0, 0, 0);
    for (uint8_t i = 1; i <= 3; i++) {
        // Length and fill both change with i, so a swapped, cut or merged message would show up in
        // the comparison below.
        const auto m = rtps(20 + i, i);
        ASSERT_EQ(t.ops.sendto(&t.ops, &dst, m.data(), (uint32_t)m.size()), 0);
    }
    t.ops.recv(&t.ops, 0);
    ASSERT_EQ(got.size(), 4u);
    const locator_t local_loc = make_loc(LOCATOR_KIND_LOCAL, 0, 0, 0, 0, 0);
    for (uint8_t i = 1; i <= 3; i++) {
        EXPECT_EQ(got[i - 1].data, rtps(20 + i, i));
        EXPECT_TRUE(same(got[i - 1].dst, local_loc));
        EXPECT_EQ(got[i - 1].ptcp, ptcp);
    }
    EXPECT_EQ(got[3].data, rtps(30, 9));
    EXPECT_EQ(got[3].dst.kind, LOCATOR_KIND_UDPv4);
}

TEST_F(Rig, LocalReceiveHonoursLimit)
{
    build(1, true);
    for (uint8_t i = 0; i < 3; i++)
        ASSERT_EQ(local_trans_send(&t, rtps(16, i).data(), 16), 0);
    // A limit of 2 takes two of the three messages and leaves the last queued. The limit 0 in the
    // next pass means no limit, not no messages.
    local_trans_recv_handle(&t.ops, 2);
    EXPECT_EQ(got.size(), 2u);
    local_trans_recv_handle(&t.ops, 0);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data, rtps(16, 2));
}

/* A receiver that answers every local message on the local channel, as a
 * reliable reader of the same participant answers its own writer. */
udp_transport* echo_to;
// Sends from inside the receive callback, so the ring is written while a pass is reading it.
// echo_to must be set before the first pass.
void record_and_echo(participant* ptcp, const uint8_t* data, size_t len, locator_t* dst)
{
    record(ptcp, data, len, dst);
    (void)local_trans_send(echo_to, data, (uint32_t)len);
}

// Without a bound fixed at the start, a pass with limit 0 would go on receiving its own answers
// and never end.
TEST_F(Rig, LocalPassTakesOnlyWhatWasQueuedAtItsStart)
{
    build(1, true);
    t.recv_callback = record_and_echo;
    echo_to = &t;
    for (uint8_t i = 0; i < 3; i++)
        ASSERT_EQ(local_trans_send(&t, rtps(16, i).data(), 16), 0);
    struct {
        uint32_t limit;
        // Three messages wait before each pass. Limit 0 takes 3 and queues 3 answers; limit 2
        // takes 2, leaving 1 old message plus 2 answers; limit 0 again takes those 3, for 3 + 2 +
        // 3 = 8 in total.
        size_t got_after;
    } const passes[] = {{0, 3}, {2, 5}, {0, 8}};
    for (const auto& p : passes) {
        local_trans_recv_handle(&t.ops, p.limit);
        EXPECT_EQ(got.size(), p.got_after) << "limit " << p.limit;
        // A 16-byte message occupies 24 bytes in the ring, so the fill level divided by 24 is the
        // number of messages waiting.
        EXPECT_EQ(lumo_fifo_len(&t.ringbuf_local.buffer) / 24, 3u) << "the answers wait";
    }
}

TEST_F(Rig, LocalSendRefusals)
{
    build(1, true);
    const auto big = rtps(sizeof(rx) + 1, 7);
    EXPECT_EQ(local_trans_send(&t, nullptr, 10), -1);
    EXPECT_EQ(local_trans_send(&t, big.data(), 0), -1);
    /* would come out of the receive pass cut short */
    EXPECT_EQ(local_trans_send(&t, big.data(), (uint32_t)big.size()), -ERR_MSGSIZE);
    EXPECT_EQ(
        logcap::count(logcap::format("Local: message of %u bytes exceeds the receive buffer (%u)",
                                     (unsigned)big.size(), (unsigned)sizeof(rx))),
        1u);
    // Exactly the receive buffer size is still accepted. This message has to be drained before the
    // fill test below, because its record would leave room for only two of the 1000-byte ones.
    EXPECT_EQ(local_trans_send(&t, big.data(), (uint32_t)sizeof(rx)), 0);

    /* 4096-byte ring: records of 1008 bytes, four fit (4032), the fifth not */
    local_trans_recv_handle(&t.ops, 0);
    const auto m = rtps(1000, 3);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(local_trans_send(&t, m.data(), 1000), 0);
    EXPECT_EQ(local_trans_send(&t, m.data(), 1000), -ERR_NOBUFS);
    EXPECT_EQ(logcap::count("Local: udp_rx_buffer_put_pkg returns: -10"), 1u);
}

TEST_F(Rig, LocalRingThatCannotBeSetUpLeavesChannelOff)
{
    loc.buf_info.buffer_size = 3000; /* not a power of two */
    build(1, true);
    // build itself does not fail here: a local ring that is refused leaves cfg_local null, and
    // sends then return the same -2 as when the channel was never configured.
    EXPECT_EQ(t.cfg_local, nullptr);
    EXPECT_EQ(logcap::count("Failed to init Local ring buffer."), 1u);
    EXPECT_EQ(local_trans_send(&t, rtps(8, 0).data(), 8), -2);
}

// A null participant and one for which no transport was built are treated alike: the buffer counts
// as empty and the sizes as zero. The two update calls return nothing to check; they only have to
// come back.
TEST(LocalStats, ParticipantWithoutTransportGivesZero)
{
    char other = 0;
    participant* p = reinterpret_cast<participant*>(&other);
    EXPECT_TRUE(lumo_local_rx_buffer_is_empty(nullptr));
    EXPECT_TRUE(lumo_local_rx_buffer_is_empty(p));
    EXPECT_EQ(lumo_local_rx_buffer_total_size(p), 0u);
    EXPECT_EQ(lumo_local_rx_buffer_pkg_count(nullptr), 0u);
    EXPECT_EQ(lumo_udp_rx_buffer_pkg_cnt(p), 0u);
    EXPECT_EQ(lumo_udp_rx_buffer_unuse_size(nullptr), 0u);
    lumo_local_rx_buffer_max_usage_rate_update(p);
    lumo_udp_rx_buffer_max_usage_rate_update(nullptr);
}

/* ---- UDP receive path without sockets ---- */

TEST_F(Rig, IndicationKeepsOnlyRtpsMessagesThatFit)
{
    build(1, false);
    struct Case {
        std::vector<uint8_t> data;
        bool kept;
    };
    // The magic must stand at offset 0, in upper case, and be complete. Four bytes are enough to
    // be kept, and the upper bound is the receive buffer size, inclusive.
    const Case cases[] = {
        {{}, false},
        {{'R', 'T', 'P'}, false},
        {{'R', 'T', 'P', 'X', 0, 0}, false},
        {{'X', 'R', 'T', 'P', 'S'}, false},
        {{'r', 't', 'p', 's', 0}, false},
        {rtps(4, 0), true},
        {rtps(100, 5), true},
        {rtps(sizeof(rx), 6), true},
        {rtps(sizeof(rx) + 1, 7), false}, /* longer than the receive buffer */
    };
    for (const auto& c : cases) {
        got.clear();
        indicate(SOCK_UUC0, c.data);
        t.ops.recv(&t.ops, 0);
        ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.data.size();
        if (c.kept) {
            EXPECT_EQ(got[0].data, c.data);
        }
    }
    // Null data with a non-zero length, and a null transport, must both be ignored without a
    // message appearing in the next pass.
    udp_trans_recv_indication(SOCK_UUC0, nullptr, 10, 0, 0, &t);
    udp_trans_recv_indication(SOCK_UUC0, rtps(8, 0).data(), 8, 0, 0, nullptr);
    t.ops.recv(&t.ops, 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(Rig, OversizeDatagramsAreCountedAndLoggedOnce)
{
    build(1, false);
    indicate(SOCK_UUC0, rtps(sizeof(rx) + 1, 1));
    indicate(SOCK_UUC0, rtps(4000, 2));
    indicate(SOCK_UUC0, rtps(sizeof(rx), 3));
    EXPECT_EQ(udp_trans_rx_oversize_drops(&t), 2u);
    // The whole captured log is compared, so the single line must name the first size, 1501. The
    // 4000-byte message adds to the counter but not to the log.
    EXPECT_EQ(logcap::texts(),
              std::vector<std::string>{logcap::format(
                  "UDP: message of %u bytes exceeds the receive buffer (%u), dropped",
                  (unsigned)sizeof(rx) + 1, (unsigned)sizeof(rx))});
    t.ops.recv(&t.ops, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, rtps(sizeof(rx), 3));
}

TEST_F(Rig, FullRingLosesTheMessageCountedWithOneLogLine)
{
    build(1, false);
    const auto m = rtps(1000, 4);
    int kept = 0;
    for (int i = 0; i < 10; i++) {
        indicate(SOCK_UUC0, m);
    }
    kept = (int)udp_rx_buffer_get_pkg_count(&t.ringbuf_udp);
    // Ten messages are offered and no pass runs in between, so the ninth and tenth find the ring
    // full. Messages already queued stay; the new ones are lost.
    EXPECT_EQ(kept, 8); /* 8192 / 1008 */
    /* Every loss counted; within a second only the first is logged. */
    EXPECT_EQ(udp_trans_rx_ring_full_drops(&t), 2u);
    EXPECT_EQ(logcap::count("UDP: udp_rx_buffer_put_pkg returns: -10, len=1000"), 1u);
    EXPECT_EQ(logcap::texts().size(), 1u) << logcap::dump();
}

TEST_F(Rig, DestinationNamesTheReceivingSocket)
{
    build(2, false, 1, 3); /* domain 1, participant id 3 */
    struct Case {
        int32_t sock;
        locator_t dst;
    };
    // Unicast ports come from domain and participant id: 7400 + 250 * 1 + 11 + 2 * 3 = 7667 for
    // user data and one less for metatraffic. Both multicast sockets report the group address with
    // port 7650, whichever interface they belong to.
    const Case cases[] = {
        {SOCK_UUC0, make_loc(LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7661 + 6)},
        {SOCK_MUC0, make_loc(LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7660 + 6)},
        {SOCK_MC0, make_loc(LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7650)},
        {SOCK_UUC1, make_loc(LOCATOR_KIND_UDPv4, 10, 1, 0, 7, 7661 + 6)},
        {SOCK_MUC1, make_loc(LOCATOR_KIND_UDPv4, 10, 1, 0, 7, 7660 + 6)},
        {SOCK_MC1, make_loc(LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7650)},
    };
    uint8_t n = 0;
    for (const auto& c : cases) {
        indicate(40, rtps(10, 0xEE)); /* a socket that is not ours: skipped */
        // The fill equals the index of the case, so the comparison below also proves that the
        // foreign messages between them left no gap and changed no order.
        indicate(c.sock, rtps(12, n++));
    }
    indicate(SOCKET_FD_INVALID, rtps(10, 0xEE));
    t.ops.recv(&t.ops, 0);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].data, rtps(12, (uint8_t)i));
        EXPECT_TRUE(same(got[i].dst, cases[i].dst))
            << i << ": " << got[i].dst.port << " " << (int)got[i].dst.ipv4_addr[0];
    }
}

TEST_F(Rig, ReceivePassHonoursLimit)
{
    build(1, false);
    for (uint8_t i = 0; i < 5; i++)
        indicate(SOCK_MUC0, rtps(9, i));
    t.ops.recv(&t.ops, 2);
    EXPECT_EQ(got.size(), 2u);
    t.ops.recv(&t.ops, 0);
    EXPECT_EQ(got.size(), 5u);
    udp_trans_recv_handle(nullptr, 0);
    EXPECT_EQ(logcap::count("The param transport is null!\n"), 1u);
}

/* ---- sending without sockets: refusals only ---- */

TEST_F(Rig, SendRefusals)
{
    build(1, false);
    // build has given the links pretended socket ids. They are wiped here so that no send can
    // reach a descriptor with such a number that the process really has open.
    for (auto& l : t.links)
        l = {SOCKET_FD_INVALID, SOCKET_FD_INVALID, SOCKET_FD_INVALID, SOCKET_FD_INVALID};
    const auto m = rtps(20, 0);
    const locator_t uc = make_loc(LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7411);
    const locator_t mc = make_loc(LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7400);
    const locator_t v6 = make_loc(LOCATOR_KIND_UDPv6, 127, 0, 0, 1, 7411);
    EXPECT_EQ(udp_trans_sendto(nullptr, &uc, m.data(), 20), -1);
    EXPECT_EQ(udp_trans_sendto(&t.ops, nullptr, m.data(), 20), -1);
    EXPECT_EQ(udp_trans_sendto(&t.ops, &uc, nullptr, 20), -1);
    EXPECT_EQ(udp_trans_sendto(&t.ops, &uc, m.data(), 0), -1);
    // Null or empty arguments give -1, while a destination that cannot be served gives -ERR_SEND,
    // whether for its kind or for lack of a socket.
    EXPECT_EQ(udp_trans_sendto(&t.ops, &v6, m.data(), 20), -ERR_SEND);
    EXPECT_EQ(udp_trans_sendto(&t.ops, &uc, m.data(), 20), -ERR_SEND); /* no socket */
    EXPECT_EQ(udp_trans_sendto(&t.ops, &mc, m.data(), 20), -ERR_SEND);
    EXPECT_EQ(udp_trans_get_tx_buffer(&t.ops), &t.cdr);
    EXPECT_EQ(udp_trans_get_tx_buffer(nullptr), nullptr);
}

/* ---- own locators ---- */

std::vector<uint8_t> wire_locator(uint16_t pid, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                                  uint16_t port)
{
    // Expected parameter, little-endian: id and length in 4 bytes, then kind, port and a 16-byte
    // address whose last four bytes are the IPv4 address. The length 24 leaves out the 4-byte
    // header, so one locator takes 28 bytes.
    std::vector<uint8_t> w = {(uint8_t)pid,  (uint8_t)(pid >> 8),  24, 0, 1, 0, 0, 0,
                              (uint8_t)port, (uint8_t)(port >> 8), 0,  0};
    w.insert(w.end(), 12, 0);
    w.insert(w.end(), {a, b, c, d});
    return w;
}

TEST_F(Rig, SerializeLocatorTable)
{
    build(2, false, 2, 1); /* domain 2 (base 7900), participant id 1 */
    // The selector is an index from zero, so 1 picks the second interface, 10.1.0.7. With
    // backup_enabled set, the locators of both interfaces are written instead.
    endpoint_attr single = {};
    single.locator_selector = 1;
    endpoint_attr backup = {};
    backup.backup_enabled = 1;
    endpoint_attr beyond = {};
    beyond.locator_selector = 2; /* only two interfaces */

    using W = std::vector<uint8_t>;
    auto cat = [](W a, const W& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        uint16_t pid;
        const endpoint_attr* attr;
        int32_t rc;
        W bytes;
    };
    // Participant-level ids need no endpoint attributes, whereas PID_UNICAST_LOCATOR without them
    // is refused. User unicast is 7900 + 11 + 2 * 1 = 7913 and metatraffic 7912. Refused cases
    // must also leave the buffer empty.
    const Case cases[] = {
        {PID_DEFAULT_MULTICAST_LOCATOR, nullptr, 0,
         wire_locator(PID_DEFAULT_MULTICAST_LOCATOR, 239, 255, 0, 1, 7900)},
        {PID_METATRAFFIC_MULTICAST_LOCATOR, nullptr, 0,
         wire_locator(PID_METATRAFFIC_MULTICAST_LOCATOR, 239, 255, 0, 1, 7900)},
        {PID_DEFAULT_UNICAST_LOCATOR, nullptr, 0,
         cat(wire_locator(PID_DEFAULT_UNICAST_LOCATOR, 127, 0, 0, 1, 7913),
             wire_locator(PID_DEFAULT_UNICAST_LOCATOR, 10, 1, 0, 7, 7913))},
        {PID_METATRAFFIC_UNICAST_LOCATOR, nullptr, 0,
         cat(wire_locator(PID_METATRAFFIC_UNICAST_LOCATOR, 127, 0, 0, 1, 7912),
             wire_locator(PID_METATRAFFIC_UNICAST_LOCATOR, 10, 1, 0, 7, 7912))},
        {PID_UNICAST_LOCATOR, &single, 0, wire_locator(PID_UNICAST_LOCATOR, 10, 1, 0, 7, 7913)},
        {PID_MULTICAST_LOCATOR, &single, 0, wire_locator(PID_MULTICAST_LOCATOR, 10, 1, 0, 7, 7913)},
        {PID_UNICAST_LOCATOR, &backup, 0,
         cat(wire_locator(PID_UNICAST_LOCATOR, 127, 0, 0, 1, 7913),
             wire_locator(PID_UNICAST_LOCATOR, 10, 1, 0, 7, 7913))},
        {PID_UNICAST_LOCATOR, nullptr, -1, {}},
        {PID_UNICAST_LOCATOR, &beyond, -1, {}},
        {PID_TOPIC_NAME, nullptr, -1, {}},
    };
    for (const auto& c : cases) {
        uint8_t buf[128] = {};
        lumo_cdr cdr;
        mcdr_init_buffer(&cdr, buf, sizeof(buf));
        EXPECT_EQ(t.ops.serialize_locator(&t.ops, &cdr, c.attr, c.pid), c.rc) << c.pid;
        EXPECT_EQ(W(buf, buf + mcdr_buffer_length(&cdr)), c.bytes) << c.pid;
    }
    EXPECT_EQ(logcap::count("locator_selector 2 is not below the interface count 2"), 1u);

    /* a cursor too short for the second locator */
    uint8_t small[40];
    lumo_cdr cdr;
    mcdr_init_buffer(&cdr, small, sizeof(small));
    EXPECT_EQ(t.ops.serialize_locator(&t.ops, &cdr, nullptr, PID_DEFAULT_UNICAST_LOCATOR), -2);
    EXPECT_EQ(udp_trans_serialize_locator(nullptr, &cdr, nullptr, PID_DEFAULT_UNICAST_LOCATOR), -1);
}

/* ---- reachability ---- */

TEST_F(Rig, ReachabilityTable)
{
    build(2, false);
    struct Case {
        locator_t loc;
        int32_t reachable;
        bool master;
    };
    const Case cases[] = {
        {make_loc(LOCATOR_KIND_UDPv4, 127, 0, 0, 5, 7411), 1, true},
        {make_loc(LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7411), 1, true},
        {make_loc(LOCATOR_KIND_UDPv4, 127, 0, 1, 5, 7411), -ERR_NOENT, false},
        {make_loc(LOCATOR_KIND_UDPv4, 10, 1, 200, 3, 7411), 2, false},
        {make_loc(LOCATOR_KIND_UDPv4, 10, 0, 0, 1, 7411), -ERR_NOENT, false},
        {make_loc(LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7400), 0, false},
        {make_loc(LOCATOR_KIND_UDPv4, 239, 255, 0, 2, 7400), -ERR_NOENT, false},
        {make_loc(LOCATOR_KIND_LOCAL, 127, 0, 0, 1, 0), 0, false},
        {make_loc(LOCATOR_KIND_IPC, 0, 0, 0, 0, 0), 0, false},
        {make_loc(LOCATOR_KIND_UDPv6, 127, 0, 0, 1, 7411), 0, false},
    };
    for (const auto& c : cases) {
        const int a = c.loc.ipv4_addr[0], d = c.loc.ipv4_addr[3];
        EXPECT_EQ(t.ops.detect_reachable(&t.ops, &c.loc), c.reachable) << a << "..." << d;
        EXPECT_EQ(t.ops.detect_master_link(&t.ops, &c.loc), c.master) << a << "..." << d;
    }
    const locator_t any = make_loc(LOCATOR_KIND_UDPv4, 127, 0, 0, 5, 1);
    EXPECT_EQ(udp_trans_detect_reachable(nullptr, &any), -1);
    EXPECT_EQ(udp_trans_detect_reachable(&t.ops, nullptr), -1);
    EXPECT_FALSE(udp_trans_detect_master_link(nullptr, &any));
    EXPECT_FALSE(udp_trans_detect_master_link(&t.ops, nullptr));

    // Takes effect on the built transport because it reads the count through cfg_udp. The address
    // that matched interface 1 a moment ago is now found nowhere.
    udp.info_cnt = 0;
    EXPECT_EQ(t.ops.detect_reachable(&t.ops, &any), -ERR_NOENT);
    EXPECT_FALSE(t.ops.detect_master_link(&t.ops, &any));
}

} // namespace

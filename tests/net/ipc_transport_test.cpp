// test-labels: threads
/* The IPC transport with the POSIX host's driver: a real Unix-domain channel
 * whose receive side runs on the event loop's socket thread, against a raw
 * socket of the test at the peer's end. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "lumo/core/transport/ipc_transport.h"
#include "lumo/port/ipc.h"
#include "lumo/rtps/discovery.h"
#include "lumo/utils/mm.h"
#include "lumo/utils/mm_stat.h"
#include "lumo_aux/lumo_aux.h"
#include "mcdr/mcdr.h"

namespace
{

// Drives one IPC transport from both sides: the transport owns LOCAL and sends to PEER, where
// RawEnd plays the other process with a plain datagram socket. Incoming datagrams are read on the
// event loop's thread and queued in the ring; a call of t->recv then hands them to record(), which
// collects them in got. Some tests skip the socket and call the driver's entry directly. The
// transport is a single object per process, so a test must destroy it before the next one can
// create its own.
const char* const LOCAL = "@lumo_ipc_test_local";
const char* const PEER = "@lumo_ipc_test_peer";

struct Msg {
    std::vector<uint8_t> data;
    locator_t dst;
};
// Global because record() gets no context pointer of the test's own; SetUp empties it for the next
// test.
std::vector<Msg> got;

// Copies the bytes and the locator, so that entries in got do not depend on the transport's
// buffers, which later messages use again.
void record(participant*, const uint8_t* data, size_t len, locator_t* dst)
{
    got.push_back({std::vector<uint8_t>(data, data + len), *dst});
}

// Builds a message that starts with "RTPS" and is filled up with one value: rtps(20, 1) is the
// four letters and 16 bytes of 1. Below four bytes only the start of the word fits. Different fill
// values let a test tell which message arrived.
std::vector<uint8_t> rtps(size_t len, uint8_t fill)
{
    std::vector<uint8_t> m(len, fill);
    memcpy(m.data(), "RTPS", len < 4 ? len : 4);
    return m;
}

void sleep_ms(int ms)
{
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Turns a name into a socket address. A leading '@' selects the abstract namespace, where the
// first path byte is zero and no file exists. One length formula serves both kinds: "@ab" is a
// zero byte plus two letters, "/x" is two letters plus the closing zero, and both take n + 1 = 3
// bytes. The length must be exact, as it is part of an abstract name. The name has to fit into
// sun_path, since nothing here checks it.
sockaddr_un addr_of(const char* name, socklen_t* len)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    const bool abstract = name[0] == '@';
    const size_t n = strlen(name + (abstract ? 1 : 0));
    memcpy(a.sun_path + (abstract ? 1 : 0), name + (abstract ? 1 : 0), n);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
    return a;
}

/* A datagram socket of the test bound to `name` (none: unbound). */
struct RawEnd {
    int fd = -1;
    explicit RawEnd(const char* name)
    {
        // A datagram socket keeps message boundaries, so one send is one receive and whole
        // messages can be compared.
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (name != nullptr) {
            socklen_t len;
            const sockaddr_un a = addr_of(name, &len);
            EXPECT_EQ(bind(fd, (const sockaddr*)&a, len), 0) << name << ": " << strerror(errno);
        }
    }
    // Closing frees an abstract name at once, but leaves the file of a path name behind.
    // SocketPathsAreClaimedSafely uses this to make a stale socket file.
    ~RawEnd()
    {
        close(fd);
    }
    ssize_t send_to(const char* name, const std::vector<uint8_t>& m) const
    {
        socklen_t len;
        const sockaddr_un a = addr_of(name, &len);
        return sendto(fd, m.data(), m.size(), 0, (const sockaddr*)&a, len);
    }
    /* The next datagram within timeout_ms, or nothing. */
    std::vector<uint8_t> recv_one(int timeout_ms) const
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return {};
        // Larger than any size the tests try to send, the longest being 65536 + 100 bytes. A
        // datagram that does not fit would be cut by the kernel and compared in part.
        std::vector<uint8_t> b(70000);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        // A failed receive gives an empty vector, the same answer as a timeout.
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
};

// Created by the first suite setup and kept from then on, as its thread serves the channels of all
// tests here.
lumo_event_loop* loop;

struct Ipc : ::testing::Test {
    char owner_object = 0; /* stands for the participant */
    participant* ptcp = reinterpret_cast<participant*>(&owner_object);
    alignas(8) uint8_t ring[4096] = {};
    // Its 512 bytes set the longest message that can be received; the tests use 512 and 513 as the
    // two sides of that limit.
    uint8_t rx[512] = {};
    uint8_t tx[LUMO_IPC_TXBUFSIZE] = {};
    transport_info_ipc_j6m ipc = {};
    transport_info ti = {};
    // Non-null means that TearDown still has to destroy it. A test that destroys the transport
    // itself must set this back to null, or it would be destroyed twice.
    transport* t = nullptr;

    static void SetUpTestSuite()
    {
        lumo_mm_init();
        /* the socket thread that runs the driver's reads */
        if (loop == nullptr) loop = lumo_event_loop_create(5);
        ASSERT_NE(loop, nullptr);
    }

    void SetUp() override
    {
        logcap::clear();
        got.clear();
        // The transport works on the fixture's own arrays, so it has to be gone before the fixture
        // is; TearDown sees to that.
        ipc = {{sizeof(ring), ring}, {sizeof(rx), rx}, {sizeof(tx), tx}, LOCAL, PEER};
        ti = {nullptr, nullptr, &ipc};
    }

    void TearDown() override
    {
        if (t != nullptr) t->destroy(t);
        // The single object must be gone, or the next test's create would get this one back with
        // pointers into a dead fixture.
        EXPECT_EQ(ipc_j6m_trans_get(), nullptr);
    }

    void create()
    {
        t = transport_ipc_j6m_create(ptcp, &ti, record);
        ASSERT_NE(t, nullptr);
    }

    /* Receive passes until n messages arrived or a second passed. */
    void drain_until(size_t n)
    {
        // At most 200 passes with 5 ms between them. Running out of time is not reported here, so
        // callers check got.size() themselves.
        for (int i = 0; i < 200 && got.size() < n; i++) {
            t->recv(t, 0);
            if (got.size() < n) sleep_ms(5);
        }
    }

    // A snapshot of counters that go on across destroy and creation. Tests therefore compare with
    // an earlier snapshot and not with fixed numbers.
    static ipc_j6m_stats stats()
    {
        ipc_j6m_stats s;
        ipc_j6m_trans_get_stats(&s);
        return s;
    }
};

TEST_F(Ipc, CreationGuardAndFreshObjectAfterDestroy)
{
    // The participant, the callback and the IPC settings are all required; without one of them
    // there is no transport.
    EXPECT_EQ(transport_ipc_j6m_create(nullptr, &ti, record), nullptr);
    EXPECT_EQ(transport_ipc_j6m_create(ptcp, &ti, nullptr), nullptr);
    transport_info no_ipc = {nullptr, nullptr, nullptr};
    EXPECT_EQ(transport_ipc_j6m_create(ptcp, &no_ipc, record), nullptr);

    /* selected over UDP whenever it is configured */
    transport_info_udp udp = {};
    transport_info both = {nullptr, &udp, &ipc};
    t = transport_create(ptcp, &both, record);
    ASSERT_NE(t, nullptr);
    // The function pointer shows which transport was chosen, as both kinds come back as the same
    // base type.
    EXPECT_EQ(t->sendto, ipc_j6m_trans_sendto);
    // A second creation returns the existing object instead of failing or opening the channel
    // twice.
    EXPECT_EQ(transport_ipc_j6m_create(ptcp, &ti, record), t) << "one per process";
    EXPECT_EQ(&ipc_j6m_trans_get()->ops, t);
    t->destroy(t);
    t = nullptr;
    EXPECT_EQ(ipc_j6m_trans_get(), nullptr);
    /* a fresh object from the heap, and the name is free again */
    const size_t allocs = dynamic_mem_info.alloc_cnt;
    create();
    // One allocation for the new transport shows that it comes from the heap anew and that
    // creation needs no further block.
    EXPECT_EQ(dynamic_mem_info.alloc_cnt, allocs + 1);
    RawEnd peer(PEER);
    // The message can only arrive if the first transport gave up the name and the second one bound
    // it.
    ASSERT_EQ(peer.send_to(LOCAL, rtps(40, 1)), 40);
    drain_until(1);
    ASSERT_EQ(got.size(), 1u);
}

TEST_F(Ipc, CreationFailuresLeaveNothingBehind)
{
    // The cases stop creation at different points, first at the ring and then at opening the
    // channel. Each must undo what was done before it.
    struct {
        const char* what;
        uint32_t ring_size;
        const char* local;
        const char* peer;
        const char* log;
    } const cases[] = {
        {"ring not a power of two", 3000, LOCAL, PEER,
         "Fail to init transport ringbuffer of IPC J6m."},
        {"no local name", 4096, nullptr, PEER, "IPC J6m: Fail to open the channel."},
        {"empty abstract name", 4096, "@", PEER, "IPC J6m: Fail to open the channel."},
        {"name beyond a socket address", 4096, LOCAL,
         "/tmp/"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaa",
         "IPC J6m: Fail to open the channel."},
        {"both ends the same", 4096, LOCAL, LOCAL, "IPC J6m: Fail to open the channel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so that the count of one below belongs to this case alone.
        logcap::clear();
        ipc.buf_info.buffer_size = c.ring_size;
        ipc.local_name = c.local;
        ipc.peer_name = c.peer;
        EXPECT_EQ(transport_ipc_j6m_create(ptcp, &ti, record), nullptr);
        EXPECT_EQ(logcap::count(c.log), 1u);
        // A half-made transport left registered would be returned by the next creation as if it
        // worked.
        EXPECT_EQ(ipc_j6m_trans_get(), nullptr);
    }
    /* and the proper names still work afterwards */
    ipc.buf_info.buffer_size = sizeof(ring);
    ipc.local_name = LOCAL;
    ipc.peer_name = PEER;
    create();
}

TEST_F(Ipc, MessagesCrossBothWaysWhole)
{
    create();
    RawEnd peer(PEER);
    // The middle message fills the receive buffer exactly, which must still count as fitting.
    const std::vector<uint8_t> in[] = {rtps(20, 1), rtps(sizeof(rx), 2), rtps(100, 3)};
    for (const auto& m : in)
        ASSERT_EQ(peer.send_to(LOCAL, m), (ssize_t)m.size());
    drain_until(3);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].data, in[i]);
        // The callback gets a plain IPC locator with port and address zero, as a channel with one
        // peer has nothing more to tell apart.
        EXPECT_EQ(got[i].dst.kind, LOCATOR_KIND_IPC);
        EXPECT_EQ(got[i].dst.port, 0);
        EXPECT_TRUE(locator_is_zero_addr(&got[i].dst));
    }

    /* the destination is not looked at: there is one peer */
    locator_t udp;
    locator_init(&udp, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7411);
    // Exactly the size of the send buffer, the longest message that may go out.
    const auto out = rtps(LUMO_IPC_TXBUFSIZE, 7);
    EXPECT_EQ(t->sendto(t, &udp, out.data(), (uint32_t)out.size()), 0);
    EXPECT_EQ(peer.recv_one(1000), out);
}

TEST_F(Ipc, SendsLongerThanTheIpcBufferAreRefusedNotCut)
{
    create();
    RawEnd peer(PEER);
    locator_t dst;
    locator_init(&dst, LOCATOR_KIND_IPC, 0, 0, 0, 0, 0);
    // Longer than the largest size in the table, so a wrong length would send real bytes and not
    // read past the end.
    const auto big = rtps(70000, 5);
    // The sizes step over the buffer limit and then over 16 bits. Were the length narrowed, 65636
    // would become 100, and a cut message would go out and be reported as sent.
    struct {
        uint32_t size;
        int32_t result;
    } const cases[] = {
        {1, 0},
        {LUMO_IPC_TXBUFSIZE, 0},
        {LUMO_IPC_TXBUFSIZE + 1, -ERR_MSGSIZE},
        {65535, -ERR_MSGSIZE},
        {65536, -ERR_MSGSIZE},       /* 0 as 16 bits */
        {65536 + 100, -ERR_MSGSIZE}, /* 100 as 16 bits */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        logcap::clear();
        const ipc_j6m_stats before = stats();
        EXPECT_EQ(t->sendto(t, &dst, big.data(), c.size), c.result);
        // An expected message ends the wait early, so it may have a full second. Silence has to be
        // waited out, so that wait is short.
        const std::vector<uint8_t> arrived = peer.recv_one(c.result == 0 ? 1000 : 100);
        if (c.result == 0) {
            EXPECT_EQ(arrived, std::vector<uint8_t>(big.begin(), big.begin() + c.size));
            EXPECT_EQ(stats().tx_sent, before.tx_sent + 1);
        } else {
            EXPECT_TRUE(arrived.empty()) << arrived.size() << " bytes arrived";
            EXPECT_EQ(stats().tx_refused, before.tx_refused + 1);
            EXPECT_EQ(logcap::count(logcap::format(
                          "IPC_J6M: message of %u bytes exceeds the IPC buffer (%u), not sent",
                          c.size, (unsigned)LUMO_IPC_TXBUFSIZE)),
                      1u);
        }
    }
    // Missing data and a zero length give -1, apart from the -ERR_MSGSIZE for messages that are
    // too long.
    EXPECT_EQ(t->sendto(t, &dst, nullptr, 10), -1);
    EXPECT_EQ(t->sendto(t, &dst, big.data(), 0), -1);
}

TEST_F(Ipc, OnlyThePeerIsHeard)
{
    create();
    // The stranger has a name other than the peer's, and the unbound socket has no name at all.
    // Both can reach the channel, so only a check of the sender keeps them out.
    RawEnd peer(PEER), stranger("@lumo_ipc_test_stranger"), unbound(nullptr);
    ASSERT_EQ(stranger.send_to(LOCAL, rtps(30, 1)), 30);
    ASSERT_EQ(unbound.send_to(LOCAL, rtps(30, 2)), 30);
    // Sent last on purpose: the channel's datagrams are read in order, so once this one is
    // delivered the other two have been dealt with.
    ASSERT_EQ(peer.send_to(LOCAL, rtps(30, 3)), 30);
    drain_until(1);
    sleep_ms(50);
    // One more pass after a pause, so that a foreign message delivered late would still show up in
    // got.
    t->recv(t, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, rtps(30, 3));
    // Two foreign messages but one line: the report is not repeated per message.
    EXPECT_EQ(
        logcap::count(logcap::format("IPC: message from a sender other than %s dropped", PEER)),
        1u);
}

TEST_F(Ipc, ReceivedMessagesLongerThanTheBufferAreDroppedAndCounted)
{
    create();
    RawEnd peer(PEER);
    const ipc_j6m_stats before = stats();
    ASSERT_EQ(peer.send_to(LOCAL, rtps(sizeof(rx) + 1, 1)), (ssize_t)sizeof(rx) + 1);
    ASSERT_EQ(peer.send_to(LOCAL, rtps(60000, 2)), 60000);
    // A message of exactly 512 bytes after two that are too long shows that a dropped datagram
    // does not disturb the next one.
    ASSERT_EQ(peer.send_to(LOCAL, rtps(sizeof(rx), 3)), (ssize_t)sizeof(rx));
    drain_until(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, rtps(sizeof(rx), 3));
    // Drops are reported by receive passes, so this pass picks up any that were counted after the
    // last report.
    t->recv(t, 0);
    EXPECT_EQ(stats().rx_oversize, before.rx_oversize + 2);
    /* reported by the receive passes, once or split over two */
    const size_t lines = logcap::count_matching(
        "IPC_J6M: [12] messages dropped, longer than the receive buffer \\(512\\), last "
        "(513|60000) bytes");
    // Depending on when the passes ran, the log has one line for both drops or two lines for one
    // each, the first naming 513 bytes and the second 60000.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);
}

/* What the driver's entry answers, case by case (non-zero: not queued). */
TEST_F(Ipc, ReceiveIndicationResults)
{
    const auto m = rtps(64, 1);
    EXPECT_EQ(j6_ipc_lumo_rx_indication(m.data(), 64), LUMO_IPC_RX_IGNORED) << "no transport";
    // The wrapper answers true when the message was not queued, the reverse of what a success flag
    // would suggest.
    EXPECT_TRUE(lumo_ipc_j6m_rx_indication(m.data(), 64));
    create();
    const auto big = rtps(sizeof(rx) + 1, 2);
    struct {
        const char* what;
        const uint8_t* data;
        uint32_t len;
        int32_t result;
    } const cases[] = {
        {"fits", m.data(), 64, LUMO_IPC_RX_QUEUED},
        {"no data", nullptr, 64, -ERR_INVALID},
        {"empty", m.data(), 0, -ERR_INVALID},
        {"longer than the receive buffer", big.data(), (uint32_t)big.size(), -ERR_MSGSIZE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(j6_ipc_lumo_rx_indication(c.data, c.len), c.result) << c.what;
    // This puts a second record into the ring after the "fits" case. Both count in the arithmetic
    // below.
    EXPECT_FALSE(lumo_ipc_j6m_rx_indication(m.data(), 64));

    /* 4096-byte ring: 64-byte records take 72, so 56 fit; the rest is
     * dropped, counted, and reported once by the next pass */
    const ipc_j6m_stats before = stats();
    int queued = 0, full = 0;
    for (int i = 0; i < 70; i++) {
        const int32_t r = j6_ipc_lumo_rx_indication(m.data(), 64);
        queued += r == 0;
        full += r == -ERR_NOBUFS;
    }
    // 56 records of 72 bytes take 4032 of the 4096 bytes, and a 57th would need 4104. Two are
    // already queued, so 54 of the 70 calls succeed and 16 find the ring full.
    EXPECT_EQ(queued, 56 - 2);
    EXPECT_EQ(full, 70 - 54);
    EXPECT_EQ(stats().rx_full, before.rx_full + 16);
    t->recv(t, 0);
    // The two early records and the 54 from the loop come out in a single pass.
    EXPECT_EQ(got.size(), 56u);
    EXPECT_EQ(logcap::count("IPC_J6M: Fail to put pkg into ringbuffer: -10"), 1u);
    t->recv(t, 0);
    // Still one line: a pass without new drops does not repeat the report.
    EXPECT_EQ(logcap::count("IPC_J6M: Fail to put pkg into ringbuffer: -10"), 1u);

    t->destroy(t);
    t = nullptr;
    const ipc_j6m_stats gone = stats();
    EXPECT_EQ(j6_ipc_lumo_rx_indication(m.data(), 64), LUMO_IPC_RX_IGNORED) << "after destroy";
    // The counter is still kept while no transport exists, so ignored messages can be seen later.
    EXPECT_EQ(stats().rx_ignored, gone.rx_ignored + 1);
}

TEST_F(Ipc, OwnLocatorAndReachability)
{
    create();
    // The parameter id is only written through, so even one that names no locator, 0x7777, gets
    // the same contents.
    const uint16_t pids[] = {PID_UNICAST_LOCATOR, PID_DEFAULT_UNICAST_LOCATOR,
                             PID_METATRAFFIC_MULTICAST_LOCATOR, 0x7777};
    for (uint16_t pid : pids) {
        SCOPED_TRACE(pid);
        uint8_t buf[64];
        lumo_cdr_t cdr;
        mcdr_init_buffer(&cdr, buf, sizeof(buf));
        ASSERT_EQ(t->serialize_locator(t, &cdr, nullptr, pid), 0);
        /* pid, length 24, kind 32, port 0, 16 address bytes 0 */
        ASSERT_EQ(mcdr_buffer_offset(&cdr), 28u);
        EXPECT_EQ(buf[0] | buf[1] << 8, pid);
        EXPECT_EQ(buf[2] | buf[3] << 8, 24);
        // Puts the little-endian bytes together by hand, which keeps the check independent of the
        // host's byte order and of the library that wrote them.
        EXPECT_EQ(buf[4] | buf[5] << 8 | buf[6] << 16 | buf[7] << 24, LOCATOR_KIND_IPC);
        for (int i = 8; i < 28; i++)
            EXPECT_EQ(buf[i], 0) << i;
    }
    uint8_t small[8];
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, small, sizeof(small));
    // 8 bytes cannot hold the 28 needed, which must come back as an error.
    EXPECT_EQ(t->serialize_locator(t, &cdr, nullptr, PID_UNICAST_LOCATOR), -2);

    struct {
        int32_t kind;
        bool master;
        int32_t reachable;
    } const kinds[] = {
        {LOCATOR_KIND_IPC, true, 0},
        {LOCATOR_KIND_UDPv4, false, -ERR_FAULT},
        {LOCATOR_KIND_LOCAL, false, -ERR_FAULT},
        {LOCATOR_KIND_UDS, false, -ERR_FAULT},
    };
    for (const auto& k : kinds) {
        locator_t l;
        // The address and port are the same in all cases, so only the kind can make the
        // difference. Only the IPC kind is accepted, even though the address is a loopback one.
        locator_init(&l, k.kind, 127, 0, 0, 1, 7400);
        EXPECT_EQ(t->detect_master_link(t, &l), k.master) << k.kind;
        EXPECT_EQ(t->detect_reachable(t, &l), k.reachable) << k.kind;
    }
    EXPECT_EQ(t->detect_reachable(t, nullptr), -1);
    EXPECT_FALSE(t->detect_master_link(t, nullptr));
}

/* Socket paths: a file left by a run that ended without closing is taken
 * over, anything else is never removed; the file goes with the channel. */
TEST_F(Ipc, SocketPathsAreClaimedSafely)
{
    // A writable array, because mkdtemp puts the generated name in place of the X characters.
    char dir[] = "/tmp/lumo_ipc_paths.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string local = std::string(dir) + "/local", peer_path = std::string(dir) + "/peer";
    ipc.local_name = local.c_str();
    ipc.peer_name = peer_path.c_str();
    struct stat st;

    { /* a stale socket file: bound, then its owner went away */
        RawEnd stale(local.c_str());
    }
    // Confirms that the stale file really exists; without it the takeover below would not be
    // tested.
    ASSERT_EQ(lstat(local.c_str(), &st), 0);
    create();
    RawEnd peer(peer_path.c_str());
    ASSERT_EQ(peer.send_to(local.c_str(), rtps(24, 1)), 24);
    drain_until(1);
    EXPECT_EQ(got.size(), 1u);
    locator_t dst;
    locator_init(&dst, LOCATOR_KIND_IPC, 0, 0, 0, 0, 0);
    EXPECT_EQ(t->sendto(t, &dst, rtps(24, 2).data(), 24), 0);
    EXPECT_EQ(peer.recv_one(1000), rtps(24, 2));
    t->destroy(t);
    t = nullptr;
    // Destroying the transport has to remove its file, in contrast to the plain close in RawEnd.
    EXPECT_NE(lstat(local.c_str(), &st), 0) << "removed with the channel";

    { /* a socket somebody receives on is not taken */
        RawEnd live(local.c_str());
        logcap::clear();
        EXPECT_EQ(transport_ipc_j6m_create(ptcp, &ti, record), nullptr);
        EXPECT_EQ(logcap::count_matching("IPC: cannot bind .*/local: Address already in use"), 1u);
    }
    // The socket above is closed, but its file is still there and would keep the open() below from
    // making a regular file.
    unlink(local.c_str());
    { /* nor is a file that is not a socket */
        const int fd = open(local.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(transport_ipc_j6m_create(ptcp, &ti, record), nullptr);
        // Creation must fail and must also leave the file in place as a regular one.
        ASSERT_EQ(lstat(local.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    unlink(local.c_str());
    // The peer's socket file has to go as well, since rmdir only removes an empty directory.
    unlink(peer_path.c_str());
    rmdir(dir);
}

/* Indications racing with destroy and re-creation never write into a
 * returned object: each sees the transport whole or not at all. The block
 * freed by destroy is taken again at once and must keep what is put in. */
TEST_F(Ipc, IndicationsDuringDestroyNeverTouchTheReturnedObject)
{
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> odd{0};
    std::thread driver([&] {
        const auto m = rtps(48, 9);
        while (!stop.load()) {
            const int32_t r = j6_ipc_lumo_rx_indication(m.data(), 48);
            // These three answers are the legal ones. A full ring is among them because only every
            // third round empties it. The thread just counts, and the test checks the number after
            // the join.
            if (r != LUMO_IPC_RX_QUEUED && r != LUMO_IPC_RX_IGNORED && r != -ERR_NOBUFS) odd++;
        }
    });
    for (int round = 0; round < 200; round++) {
        create();
        if (round % 3 == 0) t->recv(t, 0);
        t->destroy(t);
        t = nullptr;
        // Asks for a block of the size just freed, so that the heap can hand out the same memory
        // again.
        void* reuse = lumo_malloc(sizeof(ipc_j6m_transport), 0);
        ASSERT_NE(reuse, nullptr);
        // A known pattern shows a late write by the driver thread as a changed byte, except where
        // it happens to write the same value.
        memset(reuse, 0x5A, sizeof(ipc_j6m_transport));
        // Every tenth round gives the driver thread more time to hit the block; the others go on
        // almost at once to try more overlaps.
        sleep_ms(round % 10 == 0 ? 1 : 0);
        const auto* b = static_cast<const uint8_t*>(reuse);
        size_t changed = 0;
        for (size_t i = 0; i < sizeof(ipc_j6m_transport); i++)
            changed += b[i] != 0x5A;
        ASSERT_EQ(changed, 0u) << "round " << round;
        lumo_free(reuse);
    }
    stop = true;
    // Joined before the result is read, and before stop and odd, which the thread uses by
    // reference, go out of scope.
    driver.join();
    EXPECT_EQ(odd.load(), 0u);
}

} // namespace

// test-labels: threads cross
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "lumo/errno.h"
#include "lumo/utils/rx_buffer.h"

namespace
{

// Tests a receive buffer that keeps whole datagrams as records in a byte ring, and a plainer one
// that holds a stream of bytes. Putting a record writes a header and then the message and raises
// pkg_cnt; getting one removes it and advances recv_cnt, and the difference of the two is the
// number of waiting records. The fixture gives each of its tests a new, empty ring of 32768 bytes.
// A separate test runs a producer and a consumer thread on one small ring, and some tests set the
// counters or the FIFO directly to reach rare states.
struct Ring : ::testing::Test {
    alignas(8) uint8_t storage[32768];
    udp_rx_buffer rx;
    void SetUp() override
    {
        ASSERT_EQ(udp_rx_buffer_init(&rx, storage, sizeof(storage)), 0);
    }
};

TEST(RxBufferInit, RefusesBadArguments)
{
    uint8_t buf[1024];
    udp_rx_buffer rx;
    logcap::clear();
    // 1000 is not a power of two and is refused, while 1024 is accepted at the end. The log text
    // shows the refused size.
    EXPECT_EQ(udp_rx_buffer_init(&rx, buf, 1000), -1);
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"null point or size invalid: 1000\n"});
    EXPECT_EQ(udp_rx_buffer_init(&rx, buf, 0), -1);
    EXPECT_EQ(udp_rx_buffer_init(&rx, nullptr, 1024), -1);
    EXPECT_EQ(udp_rx_buffer_init(nullptr, buf, 1024), -1);
    EXPECT_EQ(udp_rx_buffer_init(&rx, buf, 1024), 0);
}

TEST_F(Ring, FillsWhileRecordFits)
{
    std::vector<uint8_t> msg(1500, 0x42);
    int put = 0;
    while (udp_rx_buffer_put_pkg(&rx, 3, msg.data(), 1500) == 0)
        put++;
    // Each record costs its 1500 bytes plus an 8-byte header. 32768 / 1508 gives 21 records, or
    // 31668 bytes, and leaves 1100 free.
    EXPECT_EQ(put, 32768 / 1508);
    EXPECT_LT(lumo_fifo_unused(&rx.buffer), 1508u);
    EXPECT_EQ(udp_rx_buffer_put_pkg(&rx, 3, msg.data(), 1500), -ERR_NOBUFS);
    EXPECT_EQ(udp_rx_buffer_get_pkg_count(&rx), put);
    /* A smaller record that still fits is accepted. */
    uint32_t room = lumo_fifo_unused(&rx.buffer);
    // With 1100 bytes free, a message of 1092 and its header fill the ring to the last byte. After
    // that even one byte of message finds no room.
    EXPECT_EQ(udp_rx_buffer_put_pkg(&rx, 3, msg.data(), room - 8), 0);
    EXPECT_EQ(udp_rx_buffer_put_pkg(&rx, 3, msg.data(), 1), -ERR_NOBUFS);
}

TEST_F(Ring, RefusesBadRecords)
{
    uint8_t b[4] = {};
    std::vector<uint8_t> big(70000);
    EXPECT_EQ(udp_rx_buffer_put_pkg(&rx, 1, b, 0), -1);
    EXPECT_EQ(udp_rx_buffer_put_pkg(&rx, 1, nullptr, 4), -1);
    // The answer is -1 and not -ERR_NOBUFS: a message of this length is refused as a bad argument,
    // so retrying it later would not help.
    EXPECT_EQ(udp_rx_buffer_put_pkg(&rx, 1, big.data(), 65536), -1);
    // With good arguments an empty ring reports -ERR_NODATA. A zero length or a missing output
    // buffer gives -1 instead, even though the ring is empty as well.
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, nullptr, b, 4), -ERR_NODATA);
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, nullptr, b, 0), -1);
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, nullptr, nullptr, 4), -1);
    EXPECT_EQ(udp_rx_buffer_get_pkg_count(nullptr), -1);
    EXPECT_EQ(udp_rx_buffer_usage_rate(nullptr), 0u);
}

TEST_F(Ring, ShortReadConsumesWholeRecord)
{
    std::vector<uint8_t> a(1000), b(10);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (uint8_t)i;
    memset(b.data(), 0x77, b.size());
    ASSERT_EQ(udp_rx_buffer_put_pkg(&rx, 5, a.data(), 1000), 0);
    ASSERT_EQ(udp_rx_buffer_put_pkg(&rx, 6, b.data(), 10), 0);

    uint8_t out[1500];
    uint8_t sock = 0;
    // Only 500 of the 1000 bytes fit, and the other 500 are dropped with the record. If they
    // stayed, the next read would take message bytes for a header.
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, &sock, out, 500), 500);
    EXPECT_EQ(sock, 5);
    EXPECT_EQ(memcmp(out, a.data(), 500), 0);
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, &sock, out, sizeof(out)), 10);
    EXPECT_EQ(sock, 6);
    EXPECT_EQ(memcmp(out, b.data(), 10), 0);
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, &sock, out, sizeof(out)), -ERR_NODATA);
}

TEST_F(Ring, PeekLeavesRecordAndCount)
{
    uint8_t m[3] = {1, 2, 3}, out[8];
    ASSERT_EQ(udp_rx_buffer_put_pkg(&rx, 9, m, 3), 0);
    // Peeking twice shows that the first peek moved neither the read position nor the count.
    for (int i = 0; i < 2; i++) {
        memset(out, 0, sizeof(out));
        EXPECT_EQ(udp_rx_buffer_peek_pkg(&rx, nullptr, out, sizeof(out)), 3);
        EXPECT_EQ(memcmp(out, m, 3), 0);
        EXPECT_EQ(udp_rx_buffer_get_pkg_count(&rx), 1);
    }
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, nullptr, out, sizeof(out)), 3);
    EXPECT_EQ(udp_rx_buffer_get_pkg_count(&rx), 0);
}

TEST_F(Ring, HeaderWithoutMessageWaits)
{
    /* The producer publishes the header before the message; the consumer
     * must wait for the rest instead of taking a short record. */
    udp_pack_info info = {UDP_PACK_GUARD, 2, 4, 0};
    lumo_fifo_in(&rx.buffer, &info, sizeof(info));
    uint8_t out[8];
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, nullptr, out, sizeof(out)), -ERR_NODATA);
    uint8_t m[4] = {9, 8, 7, 6};
    lumo_fifo_in(&rx.buffer, m, 4);
    // The bytes went into the FIFO directly, so the test also has to raise the counter that
    // udp_rx_buffer_put_pkg would normally raise.
    rx.pkg_cnt.store(1);
    uint8_t sock = 0;
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, &sock, out, sizeof(out)), 4);
    EXPECT_EQ(sock, 2);
    EXPECT_EQ(memcmp(out, m, 4), 0);
}

TEST_F(Ring, UsageRateAndCountersNearWrap)
{
    // 16376 bytes and the 8-byte header take exactly half of the ring. The rate is in thousandths,
    // hence 500.
    std::vector<uint8_t> m(16384 - 8, 1);
    ASSERT_EQ(udp_rx_buffer_put_pkg(&rx, 1, m.data(), (uint32_t)m.size()), 0);
    EXPECT_EQ(udp_rx_buffer_usage_rate(&rx), 500u);

    /* Counters run freely: the count is their modular difference. */
    rx.pkg_cnt.store(2);
    // 2 - 0xFFFFFFFF is 3 modulo 2^32, so the count stays right after the put counter has wrapped.
    rx.recv_cnt.store(0xFFFFFFFFu);
    EXPECT_EQ(udp_rx_buffer_get_pkg_count(&rx), 3);
    // Here more records were taken than put, a difference of -1, and the call answers -ERR_NODATA.
    rx.pkg_cnt.store(5);
    rx.recv_cnt.store(6);
    EXPECT_EQ(udp_rx_buffer_get_pkg_count(&rx), -ERR_NODATA);
}

TEST_F(Ring, SequenceMismatchIsLoggedAndRecordStillTaken)
{
    uint8_t m[2] = {1, 2}, out[4];
    ASSERT_EQ(udp_rx_buffer_put_pkg(&rx, 4, m, 2), 0);
    // The record carries number 0, while the reader now expects 7. The mismatch only causes a log
    // line; the message is still delivered.
    rx.recv_cnt.store(7);
    logcap::clear();
    EXPECT_EQ(udp_rx_buffer_get_pkg(&rx, nullptr, out, sizeof(out)), 2);
    EXPECT_EQ(logcap::texts(),
              std::vector<std::string>{"socket(4) packet sn(0)/recv_nr(7) isn't match.\n"});
}

/* Records that carry their source: address and port come back with the
 * message, take eight bytes of the ring, and a short read still consumes
 * the whole record. */
TEST_F(Ring, RecordsWithTheirSource)
{
    std::vector<uint8_t> m1(100, 0x11), m2(40, 0x22);
    const uint32_t before = lumo_fifo_unused(&rx.buffer);
    ASSERT_EQ(udp_rx_buffer_put_pkg_from(&rx, 5, 0x0200007Fu, 0xE81Cu, m1.data(), 100), 0);
    EXPECT_EQ(before - lumo_fifo_unused(&rx.buffer), 8u + 8u + 100u);
    ASSERT_EQ(udp_rx_buffer_put_pkg_from(&rx, 6, 0x0A0B0C0Du, 0xFFFFu, m2.data(), 40), 0);

    uint8_t out[64] = {};
    uint8_t sid = 0;
    uint32_t src = 0;
    uint16_t port = 0;
    // The returned length counts message bytes only, 60 of the 100, and leaves out the source.
    EXPECT_EQ(udp_rx_buffer_get_pkg_from(&rx, &sid, &src, &port, out, 60), 60);
    EXPECT_EQ(sid, 5);
    EXPECT_EQ(src, 0x0200007Fu);
    EXPECT_EQ(port, 0xE81Cu);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 60), std::vector<uint8_t>(60, 0x11));
    EXPECT_EQ(udp_rx_buffer_get_pkg_from(&rx, &sid, &src, &port, out, 64), 40);
    EXPECT_EQ(sid, 6);
    EXPECT_EQ(src, 0x0A0B0C0Du);
    EXPECT_EQ(port, 0xFFFFu);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 40), m2);
    EXPECT_EQ(udp_rx_buffer_get_pkg_from(&rx, &sid, &src, &port, out, 64), -ERR_NODATA);
    EXPECT_EQ(lumo_fifo_unused(&rx.buffer), before);

    /* The size field holds the source too. */
    std::vector<uint8_t> big(65528);
    // 65528 bytes plus 8 for the source are 65536, one more than a 16-bit size can express.
    EXPECT_EQ(udp_rx_buffer_put_pkg_from(&rx, 1, 1, 1, big.data(), 65528), -1);
}

TEST(RxBufferThreads, ProducerConsumerKeepSequenceAndBytes)
{
    // The ring is far smaller than the roughly 3 MB that pass through it, so it wraps many times
    // and both sides meet it full and empty.
    static uint8_t storage[4096];
    udp_rx_buffer rx;
    ASSERT_EQ(udp_rx_buffer_init(&rx, storage, sizeof(storage)), 0);
    const uint32_t total = 20000;
    std::thread producer([&] {
        uint8_t m[300];
        // The index advances only after a successful put, so a full ring means that the same
        // record is tried again and none is skipped.
        for (uint32_t i = 0; i < total;) {
            uint32_t len = 1 + i % 300;
            for (uint32_t k = 0; k < len; k++)
                m[k] = (uint8_t)(i + k);
            // The start of the message carries the record index; messages shorter than four bytes
            // hold only part of it. The consumer rebuilds the same bytes from its own count.
            memcpy(m, &i, len < 4 ? len : 4);
            if (udp_rx_buffer_put_pkg(&rx, (uint8_t)i, m, len) == 0)
                i++;
            else
                std::this_thread::yield();
        }
    });
    uint8_t out[300];
    uint32_t got = 0;
    bool ok = true;
    while (got < total && ok) {
        uint8_t sock;
        int32_t n = udp_rx_buffer_get_pkg(&rx, &sock, out, sizeof(out));
        if (n == -ERR_NODATA) {
            std::this_thread::yield();
            continue;
        }
        uint32_t len = 1 + got % 300;
        ok = n == (int32_t)len && sock == (uint8_t)got;
        uint8_t expect[300];
        for (uint32_t k = 0; k < len; k++)
            expect[k] = (uint8_t)(got + k);
        memcpy(expect, &got, len < 4 ? len : 4);
        ok = ok && memcmp(out, expect, len) == 0;
        got++;
    }
    // The producer uses the local ring by reference, so it has to end before the ring goes out of
    // scope.
    producer.join();
    EXPECT_TRUE(ok) << "record " << got;
    EXPECT_EQ(got, total);
    EXPECT_EQ(udp_rx_buffer_get_pkg_count(&rx), 0);
}

TEST(TcpipRxBuffer, StreamInOutPeek)
{
    uint8_t storage[16], out[16];
    tcpip_rx_buffer t;
    EXPECT_EQ(tcpip_rx_buffer_init(&t, storage, 0), -1);
    ASSERT_EQ(tcpip_rx_buffer_init(&t, storage, sizeof(storage)), 0);
    const char* s = "abcdefghijklmnopqrstuvwxyz";
    // This buffer knows no records: of 26 bytes offered it takes the 16 that fit and reports that
    // number. The peek leaves the position alone, so the read after it still gets all 16 from the
    // start.
    EXPECT_EQ(tcpip_rx_buffer_in(&t, s, 26), 16u);
    EXPECT_EQ(tcpip_rx_buffer_peek(&t, out, 4), 4u);
    EXPECT_EQ(tcpip_rx_buffer_out(&t, out, 16), 16u);
    EXPECT_EQ(memcmp(out, s, 16), 0);
}

} // namespace

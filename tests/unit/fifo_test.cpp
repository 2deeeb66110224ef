// test-labels: threads cross
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <thread>
#include <vector>

#include "lumo/utils/fifo.h"

namespace
{

// Places both free-running indices directly. Equal values mean an empty FIFO at any position, so a
// test can start just below 2^32. The two stores are separate, so call it only while no other
// thread uses the FIFO.
void set_indices(struct lumo_fifo* f, uint32_t in, uint32_t out)
{
    f->in.store(in);
    f->out.store(out);
}

TEST(FifoTest, InitRefusals)
{
    uint8_t buf[1024];
    struct lumo_fifo f;
    // A size must be a nonzero power of two: 1 and 0x80000000 pass, 1000 and 0 do not. The
    // 0x80000000 row claims far more than buf holds, so no data may be written through that FIFO.
    struct {
        struct lumo_fifo* fifo;
        void* buffer;
        uint32_t size;
        int32_t rc;
    } cases[] = {
        {&f, buf, 1024, 0},    {&f, buf, 1, 0},      {&f, buf, 1000, -1},       {&f, buf, 0, -1},
        {nullptr, buf, 8, -1}, {&f, nullptr, 8, -1}, {&f, buf, 0x80000000u, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(lumo_fifo_init(c.fifo, c.buffer, c.size), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(lumo_fifo_size(&f), c.size);
            EXPECT_EQ(lumo_fifo_len(&f), 0);
            EXPECT_EQ(lumo_fifo_unused(&f), c.size);
        }
    }
}

/* The write that starts 2 bytes before the end goes in two copies; the same
 * holds with the free-running indices about to wrap at 2^32. */
TEST(FifoTest, WrapAtTheBufferEndAndAtTwoToThe32)
{
    // Masked with 7, the bases give offsets 6, 6 and 1. From 0xFFFFFFFE, storing 8 bytes moves the
    // in index to 6, while the length must still come out as 8.
    for (uint32_t base : {6u, 0xFFFFFFFEu, 0xFFFFFFF9u}) {
        SCOPED_TRACE(base);
        uint8_t buf[8];
        memset(buf, 0, sizeof(buf));
        struct lumo_fifo f;
        ASSERT_EQ(lumo_fifo_init(&f, buf, sizeof(buf)), 0);
        set_indices(&f, base, base);
        const uint8_t src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        EXPECT_EQ(lumo_fifo_in(&f, src, 9), 8u) << "never more than fits";
        EXPECT_EQ(lumo_fifo_len(&f), 8);
        EXPECT_EQ(lumo_fifo_unused(&f), 0u);
        EXPECT_EQ(lumo_fifo_in(&f, src + 8, 1), 0u);
        uint32_t off = base & 7u;
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(buf[(off + i) & 7u], src[i]);

        uint8_t out[8] = {};
        // Peeking leaves the out index alone, so the read of 5 below starts again at the first
        // byte.
        EXPECT_EQ(lumo_fifo_peek(&f, out, 3), 3u);
        EXPECT_EQ(lumo_fifo_len(&f), 8);
        EXPECT_EQ(lumo_fifo_out(&f, out, 5), 5u);
        EXPECT_EQ(memcmp(out, src, 5), 0);
        // After 5 of 8 bytes are read, 3 remain; 4 more make 7. The next read asks for 8 and gets
        // those 7: the old 6, 7, 8, then the new 1 to 4.
        EXPECT_EQ(lumo_fifo_in(&f, src, 4), 4u);
        EXPECT_EQ(lumo_fifo_len(&f), 7);
        EXPECT_EQ(lumo_fifo_out(&f, out, 8), 7u);
        const uint8_t want[7] = {6, 7, 8, 1, 2, 3, 4};
        EXPECT_EQ(memcmp(out, want, 7), 0);
        EXPECT_EQ(lumo_fifo_len(&f), 0);
        EXPECT_EQ(lumo_fifo_out(&f, out, 1), 0u);
        // In total 8 + 4 bytes went in and came out. The sum wraps as the indices do: 0xFFFFFFFE +
        // 12 is 10.
        EXPECT_EQ(f.in.load(), base + 12u);
        EXPECT_EQ(f.out.load(), base + 12u);
    }
}

/* Record-style access: skip a header, copy what follows. */
TEST(FifoTest, SkipForms)
{
    uint8_t buf[16];
    struct lumo_fifo f;
    ASSERT_EQ(lumo_fifo_init(&f, buf, sizeof(buf)), 0);
    // The offset in the buffer is 10, so 6 bytes fit before its end and 4 go to the start, while
    // the in index wraps to 4.
    set_indices(&f, 0xFFFFFFFAu, 0xFFFFFFFAu);
    const uint8_t src[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    ASSERT_EQ(lumo_fifo_in(&f, src, 10), 10u);
    uint8_t out[16] = {};

    // Skip is taken off the 10 stored bytes before len is clipped. In the last row len + skip
    // would wrap to 1, yet 10 - 2 = 8 bytes must be copied, starting with 12. Where nothing is
    // copied, first is 0 because out is cleared for each row.
    struct {
        const char* name;
        uint32_t len, skip, copied;
        uint8_t first;
    } peeks[] = {
        {"inside", 3, 4, 3, 14},
        {"clipped to the stored bytes", 10, 8, 2, 18},
        {"skip equals stored", 4, 10, 0, 0},
        {"skip beyond stored", 4, 12, 0, 0},
        {"len wraps with skip", 0xFFFFFFFFu, 2, 8, 12},
    };
    for (auto& p : peeks) {
        SCOPED_TRACE(p.name);
        memset(out, 0, sizeof(out));
        EXPECT_EQ(lumo_fifo_peek_skip(&f, out, p.len, p.skip), p.copied);
        EXPECT_EQ(out[0], p.first);
        EXPECT_EQ(lumo_fifo_len(&f), 10) << "peeking consumes nothing";
    }

    // The skipped bytes are consumed along with the copied ones: 3 + 2 leaves 5 of the 10.
    EXPECT_EQ(lumo_fifo_out_skip(&f, out, 2, 3), 2u);
    EXPECT_EQ(out[0], 13);
    EXPECT_EQ(out[1], 14);
    EXPECT_EQ(lumo_fifo_len(&f), 5);
    EXPECT_EQ(lumo_fifo_skip(&f, 1), 1u);
    EXPECT_EQ(lumo_fifo_len(&f), 4);
    EXPECT_EQ(lumo_fifo_out_skip(&f, out, 8, 4), 0u) << "skip equal to stored empties";
    EXPECT_EQ(lumo_fifo_len(&f), 0);

    ASSERT_EQ(lumo_fifo_in(&f, src, 3), 3u);
    // Only 3 bytes are stored, so a skip of 100 stops at the in index. Moving out further would
    // make the unsigned length huge.
    EXPECT_EQ(lumo_fifo_out_skip(&f, out, 8, 100), 0u) << "never moves out past in";
    EXPECT_EQ(lumo_fifo_len(&f), 0);
    EXPECT_EQ(f.out.load(), f.in.load());
    EXPECT_EQ(lumo_fifo_skip(&f, 5), 0u);
    EXPECT_EQ(lumo_fifo_unused(&f), 16u);
}

/* One producer and one consumer thread move a counting byte stream through a
 * small FIFO whose indices wrap at 2^32 during the run. */
TEST(FifoTest, SingleProducerSingleConsumer)
{
    constexpr uint32_t TOTAL = 1u << 20;
    static uint8_t buf[64];
    struct lumo_fifo f;
    ASSERT_EQ(lumo_fifo_init(&f, buf, sizeof(buf)), 0);
    // The indices wrap after 256 bytes, early in the 1 MiB run.
    set_indices(&f, 0xFFFFFF00u, 0xFFFFFF00u);

    std::thread producer([&f] {
        uint8_t chunk[23];
        uint32_t sent = 0;
        // Write sizes cycle through 1 to 23 and read sizes through 1 to 19, so copies meet the end
        // of the 64-byte buffer at many different splits.
        uint32_t n = 1;
        while (sent < TOTAL) {
            uint32_t want = n < TOTAL - sent ? n : TOTAL - sent;
            // Each byte is its stream position times 7, modulo 256. As 7 is odd, the pattern
            // repeats only after 256 bytes, so a slip by up to the whole 64-byte buffer shows as a
            // mismatch.
            for (uint32_t i = 0; i < want; i++)
                chunk[i] = (uint8_t)((sent + i) * 7u);
            uint32_t put = lumo_fifo_in(&f, chunk, want);
            // A full FIFO may take only part of the chunk. Advancing by put alone makes the next
            // round rebuild the rest from the right position.
            sent += put;
            n = n % 23 + 1;
            if (put == 0) std::this_thread::yield();
        }
    });
    uint32_t got = 0;
    uint32_t bad = 0;
    uint8_t rx[19];
    uint32_t n = 1;
    while (got < TOTAL) {
        uint32_t take = lumo_fifo_out(&f, rx, n);
        // Mismatches are counted and checked once at the end, so a broken stream does not print a
        // failure for every byte.
        for (uint32_t i = 0; i < take; i++)
            if (rx[i] != (uint8_t)((got + i) * 7u)) bad++;
        got += take;
        n = n % 19 + 1;
        if (take == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(got, TOTAL);
    EXPECT_EQ(lumo_fifo_len(&f), 0);
    // The index wraps once: 0xFFFFFF00 + 0x100000 is 0x000FFF00 in 32 bits.
    EXPECT_EQ(f.in.load(), 0xFFFFFF00u + TOTAL);
}

} // namespace

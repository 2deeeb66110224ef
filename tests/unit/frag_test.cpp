// test-labels: cross
/* Reassembly buffers: hostile announcements, arrival orders, duplicates and
 * the sharing of the buffers among writers. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lumo/core/history/frag.h"

namespace
{

constexpr uint32_t CAP = 100; /* sample bytes per buffer; 32 fragments tracked */
constexpr uint16_t SLOTS = 4;
constexpr uint8_t CANARY = 0xC5;

struct pool_fixture {
    frag_pool pool{};
    /* The pool and a guard behind it that no input may touch. */
    alignas(8) uint8_t mem[FRAG_POOL_BYTES(SLOTS, CAP) + 64];
    int writer[4] = {}; /* their addresses stand for writer proxies */

    explicit pool_fixture(uint16_t slots = SLOTS)
    {
        memset(mem, CANARY, sizeof(mem));
        EXPECT_EQ(frag_pool_init(&pool, mem, FRAG_POOL_BYTES(slots, CAP), slots, CAP), slots);
    }
    bool guard_intact() const
    {
        for (size_t i = FRAG_POOL_BYTES(SLOTS, CAP); i < sizeof(mem); ++i)
            if (mem[i] != CANARY) return false;
        return true;
    }
    frag_result add(int w, int64_t sn, uint32_t first, uint32_t count, uint32_t fsize,
                    uint32_t ssize, const std::vector<uint8_t>& bytes, uint32_t now = 0,
                    frag_slot** slot = nullptr)
    {
        const frag_in in = {&writer[w],   rtps_sn_from_int64(sn), first, count, fsize, ssize,
                            bytes.data(), (uint32_t)bytes.size()};
        return frag_add(&pool, &in, now, slot);
    }
    /* Fragments first..first+count-1 of `sample` cut at fsize. */
    frag_result cut(int w, int64_t sn, const std::vector<uint8_t>& sample, uint32_t fsize,
                    uint32_t first, uint32_t count = 1, uint32_t now = 0,
                    frag_slot** slot = nullptr)
    {
        size_t off = (size_t)(first - 1) * fsize, end = off + (size_t)count * fsize;
        if (end > sample.size()) end = sample.size();
        std::vector<uint8_t> b(sample.begin() + (long)off, sample.begin() + (long)end);
        return add(w, sn, first, count, fsize, (uint32_t)sample.size(), b, now, slot);
    }
    int held_by(int w)
    {
        int n = 0;
        for (uint16_t i = 0; i < pool.count; ++i)
            if (frag_at(&pool, i)->src == &writer[w]) n++;
        return n;
    }
};

std::vector<uint8_t> sample_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

} // namespace

/* One fragment into an empty pool: announcements no sample can have are
 * refused before anything is written, and nothing lands outside the pool. */
TEST(Frag, HostileAnnouncements)
{
    struct row {
        const char* name;
        uint32_t first, count, fsize, ssize, len;
        frag_result want;
    };
    const row rows[] = {
        {"whole sample in one fragment", 1, 1, 64, 40, 40, FRAG_COMPLETE},
        {"padding behind the last fragment", 3, 1, 16, 40, 12, FRAG_STORED},
        {"last fragment shorter than the others", 3, 1, 16, 40, 8, FRAG_STORED},
        {"sample larger than a buffer", 1, 1, 16, CAP + 1, 16, FRAG_TOO_BIG},
        {"sample of 4 GB", 1, 1, 16, 0xFFFFFFFFu, 16, FRAG_TOO_BIG},
        {"more fragments than a buffer tracks", 1, 1, 1, 40, 1, FRAG_TOO_BIG},
        {"fragment number 0", 0, 1, 16, 40, 16, FRAG_BAD_NUMBER},
        {"no fragment", 1, 0, 16, 40, 0, FRAG_BAD_NUMBER},
        {"fragment size 0", 1, 1, 0, 40, 16, FRAG_BAD_NUMBER},
        {"sample size 0", 1, 1, 16, 0, 16, FRAG_BAD_NUMBER},
        {"starts behind the sample", 4, 1, 16, 40, 16, FRAG_BAD_NUMBER},
        {"runs past the sample", 2, 3, 16, 40, 40, FRAG_BAD_NUMBER},
        {"count of 65535", 1, 65535, 16, 40, 40, FRAG_BAD_NUMBER},
        {"number that wraps", 0xFFFFFFFFu, 2, 16, 40, 40, FRAG_BAD_NUMBER},
        {"fewer bytes than two fragments", 1, 2, 16, 40, 31, FRAG_BAD_LENGTH},
        {"fewer bytes than the last fragment", 3, 1, 16, 40, 7, FRAG_BAD_LENGTH},
        {"no bytes at all", 1, 1, 16, 40, 0, FRAG_BAD_LENGTH},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        pool_fixture f;
        std::vector<uint8_t> bytes(c.len, 0x42);
        EXPECT_EQ(f.add(0, 1, c.first, c.count, c.fsize, c.ssize, bytes), c.want);
        const bool kept = c.want == FRAG_STORED || c.want == FRAG_COMPLETE;
        EXPECT_EQ(f.held_by(0), kept ? 1 : 0);
        EXPECT_TRUE(f.guard_intact());
    }
}

/* Arrival orders of one sample: it completes once every fragment is in,
 * byte for byte; the same bytes again are ignored, other bytes discard it,
 * and a later fragment that announces other sizes is refused. */
TEST(Frag, OrdersDuplicatesAndConflicts)
{
    struct step {
        uint32_t first, count;
        int tamper; /* -1: as cut; else the byte to flip */
        uint32_t ssize_delta, fsize_delta;
        frag_result want;
    };
    struct row {
        const char* name;
        std::vector<step> steps;
        bool whole; /* the buffer holds the sample at the end */
    };
    const std::vector<row> rows = {
        {"in order",
         {{1, 1, -1, 0, 0, FRAG_STORED},
          {2, 1, -1, 0, 0, FRAG_STORED},
          {3, 1, -1, 0, 0, FRAG_STORED},
          {4, 1, -1, 0, 0, FRAG_COMPLETE}},
         true},
        {"last first, reversed",
         {{4, 1, -1, 0, 0, FRAG_STORED},
          {3, 1, -1, 0, 0, FRAG_STORED},
          {2, 1, -1, 0, 0, FRAG_STORED},
          {1, 1, -1, 0, 0, FRAG_COMPLETE}},
         true},
        {"several per submessage, overlapping",
         {{1, 2, -1, 0, 0, FRAG_STORED}, {2, 3, -1, 0, 0, FRAG_COMPLETE}},
         true},
        {"duplicate with the same bytes",
         {{2, 1, -1, 0, 0, FRAG_STORED},
          {2, 1, -1, 0, 0, FRAG_DUPLICATE},
          {1, 2, -1, 0, 0, FRAG_STORED},
          {3, 2, -1, 0, 0, FRAG_COMPLETE}},
         true},
        {"duplicate with other bytes discards the sample",
         {{1, 2, -1, 0, 0, FRAG_STORED},
          {2, 1, 3, 0, 0, FRAG_CONFLICT},
          {3, 2, -1, 0, 0, FRAG_STORED}},
         false},
        {"overlap with other bytes in its second fragment",
         {{2, 1, -1, 0, 0, FRAG_STORED}, {1, 2, 20, 0, 0, FRAG_CONFLICT}},
         false},
        {"later fragment announces another sample size",
         {{1, 1, -1, 0, 0, FRAG_STORED},
          {2, 1, -1, 4, 0, FRAG_BAD_LENGTH},
          {2, 3, -1, 0, 0, FRAG_COMPLETE}},
         true},
        {"later fragment announces another fragment size",
         {{1, 1, -1, 0, 0, FRAG_STORED}, {2, 1, -1, 0, 8, FRAG_BAD_LENGTH}},
         false},
    };
    const std::vector<uint8_t> sample = sample_of(60, 3); /* 4 fragments of 16, the last 12 */
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        pool_fixture f;
        frag_slot* s = nullptr;
        frag_result last = FRAG_NO_ROOM;
        for (const step& st : c.steps) {
            const uint32_t fsize = 16 + st.fsize_delta;
            const size_t off = (size_t)(st.first - 1) * fsize;
            size_t end = off + (size_t)st.count * fsize;
            if (end > sample.size()) end = sample.size();
            std::vector<uint8_t> b(sample.begin() + (long)off, sample.begin() + (long)end);
            if (st.tamper >= 0) b[(size_t)st.tamper] ^= 0xFF;
            last = f.add(0, 9, st.first, st.count, fsize, (uint32_t)sample.size() + st.ssize_delta,
                         b, 0, &s);
            EXPECT_EQ(last, st.want) << "step " << st.first << "+" << st.count;
        }
        EXPECT_EQ(last == FRAG_COMPLETE, c.whole);
        if (c.whole) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->sample_size, sample.size());
            EXPECT_EQ(memcmp(s->data, sample.data(), sample.size()), 0);
        }
        EXPECT_TRUE(f.guard_intact());
    }
}

/* A writer flooding first fragments of samples it never completes uses the
 * free buffers, but keeps only its share once others need them; their
 * samples complete. A full pool of writers within their shares gives a
 * buffer to a newcomer only once the oldest sample there is stale. */
TEST(Frag, FloodOfFirstFragmentsLeavesRoomForOthers)
{
    pool_fixture f;
    const std::vector<uint8_t> s = sample_of(48, 1);
    for (int64_t sn = 1; sn <= 200; ++sn)
        EXPECT_EQ(f.cut(0, sn, s, 16, 1, 1, (uint32_t)sn), FRAG_STORED);
    EXPECT_EQ(f.held_by(0), SLOTS);
    EXPECT_EQ(f.pool.given_up, 200u - SLOTS);
    /* The flooder's newest samples are the ones kept. */
    EXPECT_NE(frag_find(&f.pool, &f.writer[0], rtps_sn_from_int64(200)), nullptr);
    EXPECT_NE(frag_find(&f.pool, &f.writer[0], rtps_sn_from_int64(197)), nullptr);

    /* Two other writers, interleaved with more flooding. */
    for (uint32_t k = 1; k <= 3; ++k) {
        const frag_result want = k == 3 ? FRAG_COMPLETE : FRAG_STORED;
        EXPECT_EQ(f.cut(1, 7, s, 16, k, 1, 300), want);
        EXPECT_EQ(f.cut(0, 300 + k, s, 16, 1, 1, 300), FRAG_STORED);
        EXPECT_EQ(f.cut(2, 5, s, 16, 4 - k, 1, 300), want);
    }
    EXPECT_EQ(f.held_by(0), SLOTS / 2);
    EXPECT_TRUE(f.guard_intact());

    /* Writers 0 and 1 fill the pool with live samples: writer 3 waits until
     * the oldest began LUMO_FRAG_STALE_MS ago, then takes its buffer. */
    pool_fixture g;
    const uint32_t t0 = 0xFFFFFF00u; /* the clock wraps meanwhile */
    EXPECT_EQ(g.cut(0, 1, s, 16, 1, 1, t0), FRAG_STORED);
    EXPECT_EQ(g.cut(1, 1, s, 16, 1, 1, t0 + 5), FRAG_STORED);
    EXPECT_EQ(g.cut(0, 2, s, 16, 1, 1, t0 + 6), FRAG_STORED);
    EXPECT_EQ(g.cut(1, 2, s, 16, 1, 1, t0 + 7), FRAG_STORED);
    EXPECT_EQ(g.cut(3, 1, s, 16, 1, 1, t0 + LUMO_FRAG_STALE_MS - 1), FRAG_NO_ROOM);
    EXPECT_EQ(g.pool.given_up, 0u);
    EXPECT_EQ(g.cut(3, 1, s, 16, 1, 1, t0 + LUMO_FRAG_STALE_MS), FRAG_STORED);
    EXPECT_EQ(frag_find(&g.pool, &g.writer[0], rtps_sn_from_int64(1)), nullptr);
    EXPECT_EQ(g.held_by(3), 1);
    /* A single buffer is a writer's own to replace. */
    pool_fixture one(1);
    EXPECT_EQ(one.cut(0, 1, s, 16, 1), FRAG_STORED);
    EXPECT_EQ(one.cut(0, 2, s, 16, 1), FRAG_STORED);
    EXPECT_EQ(one.cut(1, 1, s, 16, 1), FRAG_NO_ROOM);
}

/* Releasing: by number, by writer, by age. */
TEST(Frag, DropAndExpire)
{
    pool_fixture f;
    const std::vector<uint8_t> s = sample_of(48, 1);
    f.cut(0, 3, s, 16, 1, 1, 10);
    f.cut(0, 5, s, 16, 1, 1, 10);
    f.cut(1, 4, s, 16, 1, 1, 500);
    frag_drop_upto(&f.pool, &f.writer[0], rtps_sn_from_int64(4));
    EXPECT_EQ(frag_find(&f.pool, &f.writer[0], rtps_sn_from_int64(3)), nullptr);
    EXPECT_NE(frag_find(&f.pool, &f.writer[0], rtps_sn_from_int64(5)), nullptr);
    EXPECT_NE(frag_find(&f.pool, &f.writer[1], rtps_sn_from_int64(4)), nullptr);
    EXPECT_EQ(frag_expire(&f.pool, 10 + LUMO_FRAG_STALE_MS), 1u);
    EXPECT_EQ(f.held_by(0), 0);
    EXPECT_EQ(f.held_by(1), 1);
    frag_drop_src(&f.pool, &f.writer[1]);
    EXPECT_EQ(f.held_by(1), 0);
    /* An empty pool keeps nothing and refuses nothing else. */
    frag_pool empty;
    EXPECT_EQ(frag_pool_init(&empty, nullptr, 0, 4, CAP), 0u);
    const frag_in in = {&f.writer[0], rtps_sn_from_int64(1), 1, 1, 16, 16, s.data(), 16};
    EXPECT_EQ(frag_add(&empty, &in, 0, nullptr), FRAG_NO_ROOM);
    /* Storage for fewer buffers than asked for. */
    frag_pool small;
    EXPECT_EQ(frag_pool_init(&small, f.mem, FRAG_SLOT_BYTES(CAP) * 2 + 5, 4, CAP), 2u);
}

/* What a NACK_FRAG asks for: the missing fragments up to the writer's last,
 * from the lowest missing one on. */
TEST(Frag, MissingSet)
{
    struct row {
        const char* name;
        uint32_t ssize, fsize;
        std::vector<uint32_t> have;
        uint32_t upto;
        uint32_t base;
        std::vector<uint32_t> missing;
    };
    const std::vector<row> rows = {
        {"holes in the middle", 80, 10, {1, 2, 4, 7}, 8, 3, {3, 5, 6, 8}},
        {"only up to the writer's last", 80, 10, {2}, 3, 1, {1, 3}},
        {"the writer's last beyond the sample", 30, 10, {1}, 99, 2, {2, 3}},
        {"nothing missing up to the writer's last", 80, 10, {1, 2, 3}, 3, 0, {}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        pool_fixture f;
        const std::vector<uint8_t> s = sample_of(c.ssize, 9);
        frag_slot* slot = nullptr;
        for (uint32_t n : c.have)
            f.cut(0, 1, s, c.fsize, n, 1, 0, &slot);
        ASSERT_NE(slot, nullptr);
        frag_number_set set;
        EXPECT_EQ(frag_missing(slot, c.upto, &set), c.missing.size());
        EXPECT_EQ(set.base, c.base);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < set.num_bits; ++i)
            if (set.bitmap[i / 32] & (0x80000000u >> (i % 32))) got.push_back(set.base + i);
        EXPECT_EQ(got, c.missing);
    }
}

// test-labels: threads cross
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "lumo/utils/mm.h"
#include "lumo/utils/mm_stat.h"

namespace
{

using mcb = struct mem_control_block;

// Both arrays are aligned so that a region starting at offset 0 needs no trimming, which lets
// tests expect the first block exactly at the array's address.
constexpr size_t REGION = 4096;
alignas(16) uint8_t region_a[REGION];
alignas(16) uint8_t region_b[REGION];

// Addresses are compared and added as integers, because ordering pointers from unrelated objects
// has no portable meaning in C++.
uintptr_t at(const void* p)
{
    return (uintptr_t)p;
}

/* Checks every invariant of the heap from outside: free-list order and
 * membership, merged neighbours, sentinels, the free-size sum, the physical
 * block walk and the statistics. */
void expect_heap_consistent()
{
    // The ASSERT macros below return from this helper only, not from the test that called it. A
    // caller that loops has to look at HasFatalFailure() itself if it wants to stop on a broken
    // heap.
    SCOPED_TRACE("heap invariants");
    const mcb* head = lumo_mm_get_free_head();
    ASSERT_EQ(head->guard, SHM_BUF_GUARD_CLR);
    ASSERT_EQ(head->size, 0u);
    uint32_t regions = lumo_mm_get_region_num();
    // One list threads through all regions: head, free blocks of region 0, its sentinel, free
    // blocks of region 1, its sentinel, then null. p is therefore carried from one region to the
    // next and not restarted.
    const mcb* p = head->p_next_mcb;
    // 64 bits wide, so that adding up corrupt 32-bit sizes cannot wrap round to a plausible total.
    uint64_t free_sum = 0;
    uint32_t free_blocks = 0;
    for (uint32_t r = 0; r < regions; r++) {
        const mcb* first = lumo_mm_get_region_first(r);
        const mcb* end = lumo_mm_get_region_end(r);
        // Starts at 0 in each region, so the first free block passes the order check whatever its
        // address.
        uintptr_t last_end = 0;
        for (; p != end; p = p->p_next_mcb) {
            ASSERT_NE(p, nullptr);
            ASSERT_GE(at(p), at(first));
            ASSERT_LT(at(p), at(end));
            ASSERT_EQ(p->guard, SHM_BUF_GUARD_CLR);
            ASSERT_GT(p->size, 0u);
            // The comparison is strict on purpose. A smaller address means the list is unsorted,
            // and an equal one means two adjacent free blocks were left unmerged.
            ASSERT_GT(at(p), last_end) << "free list out of order or touching neighbours";
            last_end = at(p) + p->size;
            ASSERT_LE(last_end, at(end));
            free_sum += p->size;
            free_blocks++;
        }
        ASSERT_EQ(end->size, 0u);
        ASSERT_EQ(end->guard, SHM_BUF_GUARD_CLR);
        // Steps over the sentinel to the first free block of the next region, or to the next
        // sentinel if that region is fully in use. After the last region this must give null.
        p = end->p_next_mcb;
    }
    ASSERT_EQ(p, nullptr);
    ASSERT_EQ(free_sum, lumo_mm_get_free_mem_size());

    uint64_t total = 0, used = 0;
    uint32_t phys_free = 0;
    for (uint32_t r = 0; r < regions; r++) {
        const mcb* end = lumo_mm_get_region_end(r);
        const mcb* b = lumo_mm_get_region_first(r);
        // The second walk ignores the list and moves from header to header by size, so it also
        // meets blocks in use and free blocks that the list has lost.
        while (b != end) {
            ASSERT_TRUE(b->guard == SHM_BUF_GUARD_SET || b->guard == SHM_BUF_GUARD_CLR);
            ASSERT_EQ(b->size % MM_ALIGN_SIZE_DEF, 0u);
            // Besides checking the smallest legal block, this guarantees progress: a size of 0
            // would keep the walk on the same header for ever.
            ASSERT_GE(b->size, MM_MCB_SIZE + MM_ALIGN_SIZE_DEF);
            total += b->size;
            if (b->guard == SHM_BUF_GUARD_SET) {
                used += b->size;
                // A block in use must be unlinked; a leftover link would point into the free list
                // from outside it.
                ASSERT_EQ(b->p_next_mcb, nullptr);
            } else {
                phys_free++;
            }
            // Block sizes include their own header, so adding the size to the header's address
            // gives the next header.
            b = (const mcb*)(at(b) + b->size);
            // Sizes must add up to land exactly on the sentinel. Overshooting it would make the
            // loop condition miss the end and read past the region.
            ASSERT_LE(at(b), at(end));
        }
    }
    ASSERT_EQ(total, lumo_mm_get_total_mem_size());
    ASSERT_EQ(phys_free, free_blocks) << "a free block is missing from the free list";
    // The statistics count whole blocks, headers included, so they can be compared directly with
    // the sum of the sizes in use.
    ASSERT_EQ(used, dynamic_mem_get_cur_used());
    ASSERT_EQ(lumo_mm_check_guard(), 0);
}

// The heap and its statistics are global to the process, so the fixture resets them, along with
// the captured log, before each test. No region is registered here; a test chooses its own, and
// some need none.
struct HeapTest : ::testing::Test {
    void SetUp() override
    {
        lumo_mm_reset();
        dynamic_mem_info_reset();
        logcap::clear();
    }
    void TearDown() override
    {
        // Drops the registered regions, so the heap does not keep pointing at memory that belonged
        // to a finished test.
        lumo_mm_reset();
    }

    void register_a()
    {
        // The table carries no length: an entry with a null start and size 0 ends it.
        mem_region t[] = {{region_a, sizeof(region_a)}, {nullptr, 0}};
        ASSERT_EQ(lumo_mm_region_register(t), 0);
    }
    // Gives the size of the whole block, header included, not the size the caller asked for. The
    // pointer must be one the heap handed out, since the header is read from just in front of it.
    uint32_t block_size(void* p)
    {
        return MM_PTR_TO_MCB(p)->size;
    }
};

// The sentinel is a bare header in the last MM_MCB_SIZE bytes. The single free block covers
// everything before it and counts its own header as free, so both totals are REGION minus one
// header.
TEST_F(HeapTest, FreshRegionIsOneBlockBeforeItsSentinel)
{
    register_a();
    const mcb* first = lumo_mm_get_region_first(0);
    const mcb* end = lumo_mm_get_region_end(0);
    EXPECT_EQ(at(first), at(region_a));
    EXPECT_EQ(at(end), at(region_a) + REGION - MM_MCB_SIZE);
    EXPECT_EQ(lumo_mm_get_free_head()->p_next_mcb, first);
    EXPECT_EQ(first->p_next_mcb, end);
    EXPECT_EQ(lumo_mm_get_total_mem_size(), REGION - MM_MCB_SIZE);
    EXPECT_EQ(lumo_mm_get_free_mem_size(), REGION - MM_MCB_SIZE);
    // The log is emptied first because the success line looked for below is written during the
    // consistency check.
    logcap::clear();
    expect_heap_consistent();
    EXPECT_TRUE(logcap::has(
        logcap::format("memory guard check success. check_size(%lu) total_size(%u)\n",
                       (unsigned long)(REGION - MM_MCB_SIZE), (unsigned)(REGION - MM_MCB_SIZE))));
}

TEST_F(HeapTest, UnalignedRegionIsTrimmedToTheGrid)
{
    mem_region t[] = {{region_a + 3, 1000}, {nullptr, 0}};
    ASSERT_EQ(lumo_mm_region_register(t), 0);
    // The start is rounded up and the remaining length down. With a grid of 8, offset 3 moves to 8
    // and costs 5 bytes, leaving 995, which is cut to 992; the sentinel's header then comes off
    // that.
    uintptr_t start =
        (at(region_a) + 3 + MM_ALIGN_SIZE_DEF - 1) & ~(uintptr_t)(MM_ALIGN_SIZE_DEF - 1);
    size_t usable = (1000 - (start - at(region_a) - 3)) & ~(size_t)(MM_ALIGN_SIZE_DEF - 1);
    EXPECT_EQ(at(lumo_mm_get_region_first(0)), start);
    EXPECT_EQ(lumo_mm_get_total_mem_size(), usable - MM_MCB_SIZE);
    expect_heap_consistent();
}

// Registration is all or nothing. Whatever entry is at fault, the call returns -1, no region is
// kept, and a later allocation still reports an uninitialised heap.
TEST_F(HeapTest, BadRegionTablesChangeNothing)
{
    static uint8_t small[64];
    mem_region empty[] = {{region_a, 0}};
    mem_region null_start[] = {{nullptr, 100}, {nullptr, 0}};
    // Nine regions of 400 bytes take 3600 of region_a's 4096, so they fit and do not overlap. Only
    // their number can be the reason for refusal.
    mem_region nine[10];
    for (int i = 0; i < 9; i++)
        nine[i] = {region_a + i * 400, 400};
    nine[9] = {nullptr, 0};
    // The first entry is valid and the second is one byte short, so this also shows that an
    // earlier good entry is not kept when a later one fails.
    mem_region tiny[] = {{region_b, 2048}, {small, MM_MCB_SIZE + MM_MIN_MB_SIZE - 1}, {nullptr, 0}};
    mem_region overlap[] = {{region_a, 2048}, {region_a + 1024, 2048}, {nullptr, 0}};
    // The start lies 15 bytes below the highest address, so adding 4096 runs past the top of the
    // address space.
    mem_region wraps[] = {{(uint8_t*)UINTPTR_MAX - 15, 4096}, {nullptr, 0}};
    struct {
        const char* name;
        const mem_region* table;
        std::string message; /* empty: refused silently */
    } cases[] = {
        {"null table", nullptr, ""},
        {"first entry empty", empty, "mem_region must have valid mr_start and mr_size!\n"},
        {"first entry without start", null_start,
         "mem_region must have valid mr_start and mr_size!\n"},
        {"nine regions", nine,
         "Memory region has reached the maximum limit, currently supports up to (8).\n"},
        {"region too small for its headers", tiny,
         logcap::format("mem_region[1] size(%lu) is too small for its headers.\n",
                        (unsigned long)tiny[1].size)},
        {"overlapping regions", overlap, "mem_region[1] overlaps mem_region[0].\n"},
        {"region wraps the address space", wraps,
         logcap::format("mem_region[0] (%p, %lu) is too small or wraps around.\n", wraps[0].start,
                        (unsigned long)wraps[0].size)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logcap::clear();
        EXPECT_EQ(lumo_mm_region_register(c.table), -1);
        // Comparing the whole log, not searching it, also proves that nothing else was printed.
        if (!c.message.empty())
            EXPECT_EQ(logcap::texts(), std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(logcap::empty());
        EXPECT_EQ(lumo_mm_get_region_num(), 0u);
        EXPECT_EQ(lumo_mm_get_total_mem_size(), 0u);
        EXPECT_EQ(lumo_mm_get_free_mem_size(), 0u);
        logcap::clear();
        EXPECT_EQ(lumo_malloc(8, 0), nullptr);
        EXPECT_TRUE(logcap::has("memory isn't initialized."));
    }
}

TEST_F(HeapTest, RegionAboveTheSizeFieldIsClipped)
{
    // Larger than one block's size field can describe, by enough that rounding alone cannot bring
    // it under the limit.
    std::vector<uint8_t> big(MALLOC_BLOCK_MEM_LIMIT + 4096 + 16);
    mem_region t[] = {{big.data(), big.size()}, {nullptr, 0}};
    ASSERT_EQ(lumo_mm_region_register(t), 0);
    EXPECT_LE(lumo_mm_get_total_mem_size(), MALLOC_BLOCK_MEM_LIMIT);
    // The lower bound makes sure clipping gives up only the rounding loss, less than two grid
    // steps, and not a larger piece of the region.
    EXPECT_GT(lumo_mm_get_total_mem_size(), MALLOC_BLOCK_MEM_LIMIT - 2 * MM_ALIGN_SIZE_DEF);
    expect_heap_consistent();
    // The 64 bytes held back leave room for the block's header and for rounding the request up to
    // the grid.
    void* p = lumo_malloc(MALLOC_BLOCK_MEM_LIMIT - 64, 0);
    ASSERT_NE(p, nullptr);
    expect_heap_consistent();
    lumo_free(p);
    expect_heap_consistent();
    // The vector is destroyed when this body ends, before TearDown runs, so the heap has to let go
    // of the memory here.
    lumo_mm_reset();
}

TEST_F(HeapTest, UninitialisedHeapRefusesEverything)
{
    EXPECT_EQ(___malloc(16), nullptr);
    EXPECT_TRUE(logcap::has("memory isn't initialized."));
    logcap::clear();
    lumo_free(region_a + 64);
    EXPECT_TRUE(logcap::has("memory isn't initialized."));
    EXPECT_FALSE(lumo_mm_ptr_is_valid(region_a + 64));
}

// A second call must succeed without doing anything: it logs nothing and leaves the total as it
// was, so callers need not know whether the heap is already up.
TEST_F(HeapTest, InitUsesTheHostRegionsOnce)
{
    EXPECT_EQ(lumo_mm_init(), 0);
    EXPECT_TRUE(logcap::has("memory initialization succeeded."));
    uint32_t total = lumo_mm_get_total_mem_size();
    EXPECT_GT(total, 0u);
    logcap::clear();
    EXPECT_EQ(lumo_mm_init(), 0);
    EXPECT_TRUE(logcap::empty());
    EXPECT_EQ(lumo_mm_get_total_mem_size(), total);
    expect_heap_consistent();
}

/* A scripted run through splitting, whole-block hand-out, first fit and
 * refusals, with every invariant checked after each step. */
TEST_F(HeapTest, ScriptedRunKeepsInvariants)
{
    register_a();
    const uint32_t total = lumo_mm_get_total_mem_size();

    void* a = lumo_malloc(5, 0); /* 5 rounds to the grid */
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(block_size(a), LUMO_MM_ALIGN(5u, MM_ALIGN_SIZE_DEF) + MM_MCB_SIZE);
    // The largest block is recorded with its header, and so far there has been only one block.
    EXPECT_EQ(dynamic_mem_info.max_block_size, block_size(a));
    EXPECT_EQ(at(a) % MM_ALIGN_SIZE_DEF, 0u);
    expect_heap_consistent();

    void* b = lumo_malloc(100, 0);
    void* c = lumo_malloc(40, 0);
    void* d = lumo_malloc(200, 0);
    ASSERT_TRUE(b && c && d);
    expect_heap_consistent();

    /* Free b (a 104 + header hole), then ask for a size that leaves a remainder
     * smaller than two headers: the whole hole is handed out. */
    uint32_t hole = block_size(b);
    lumo_free(b);
    expect_heap_consistent();
    uint32_t before = lumo_mm_get_free_mem_size();
    // With its header the new block needs hole - MM_MIN_MB_SIZE + MM_ALIGN_SIZE_DEF bytes. The
    // leftover is one grid step short of MM_MIN_MB_SIZE, too little to split off as a block of its
    // own.
    void* e = lumo_malloc(hole - MM_MCB_SIZE - MM_MIN_MB_SIZE + MM_ALIGN_SIZE_DEF, 0);
    ASSERT_EQ(e, b) << "first fit takes the first hole";
    EXPECT_EQ(block_size(e), hole);
    // The whole hole is charged, not just the rounded request, otherwise the free total would
    // drift away from the list.
    EXPECT_EQ(lumo_mm_get_free_mem_size(), before - hole);
    expect_heap_consistent();

    /* Larger than any hole but not than the free total. */
    lumo_free(c);
    expect_heap_consistent();
    uint32_t free_now = lumo_mm_get_free_mem_size();
    logcap::clear();
    // With its header added, this request equals the free total exactly, so it passes the check
    // against the total. It fails only because the space is split between c's hole and the tail,
    // with d between them.
    EXPECT_EQ(lumo_malloc(free_now - MM_MCB_SIZE, 0), nullptr);
    EXPECT_TRUE(logcap::has(logcap::format(
        "There is not enough contiguous memory(%u) for malloc. total_free_memory(%u)\n",
        LUMO_MM_ALIGN(free_now - MM_MCB_SIZE, MM_ALIGN_SIZE_DEF) + MM_MCB_SIZE, free_now)));
    logcap::clear();
    // Now the request is above the free total itself, which is refused with a different message
    // before fragmentation matters.
    EXPECT_EQ(lumo_malloc(free_now + 8, 0), nullptr);
    EXPECT_TRUE(logcap::has(
        logcap::format("memory full!  The memory free size is (%d)bytes.\n", (int)free_now)));
    expect_heap_consistent();

    lumo_free(a);
    lumo_free(e);
    lumo_free(d);
    expect_heap_consistent();
    EXPECT_EQ(lumo_mm_get_free_mem_size(), total);
    EXPECT_EQ(lumo_mm_get_free_head()->p_next_mcb, lumo_mm_get_region_first(0));
    // The five are a, b, c, d and e. The two refused requests must not be counted.
    EXPECT_EQ(dynamic_mem_info.alloc_cnt, 5u);
    EXPECT_EQ(dynamic_mem_info.free_cnt, 5u);
}

TEST_F(HeapTest, LastBlockOfARegionNeverMergesWithTheSentinel)
{
    register_a();
    const uint32_t total = lumo_mm_get_total_mem_size();
    // Asking for the total less one header takes the region in a single block that ends right at
    // the sentinel, so the free list holds nothing but the sentinel.
    void* all = lumo_malloc(total - MM_MCB_SIZE, 0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(lumo_mm_get_free_mem_size(), 0u);
    expect_heap_consistent();
    lumo_free(all);
    expect_heap_consistent();
    // On release the sentinel is the next header in memory. Had it been absorbed, the region would
    // have lost its end marker and the link to the next region.
    EXPECT_EQ(lumo_mm_get_region_first(0)->size, total);
    EXPECT_EQ(lumo_mm_get_region_end(0)->size, 0u);
}

// The six orders cover joining the block before, the block after, and both at once: in order 0, 2,
// 1 the last release closes the gap between two free blocks.
TEST_F(HeapTest, ThreeNeighboursMergeInEveryReleaseOrder)
{
    register_a();
    // Must start sorted, because next_permutation returns false after the last ordering and would
    // otherwise skip the earlier ones.
    int order[3] = {0, 1, 2};
    do {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        void* pre = lumo_malloc(24, 0); /* keeps the three off the region start */
        void* blk[3] = {lumo_malloc(32, 0), lumo_malloc(48, 0), lumo_malloc(64, 0)};
        void* post = lumo_malloc(16, 0); /* keeps them off the tail remainder */
        ASSERT_TRUE(pre && blk[0] && blk[1] && blk[2] && post);
        // Taken before the releases, since merging rewrites these headers.
        uint32_t span = block_size(blk[0]) + block_size(blk[1]) + block_size(blk[2]);
        for (int i : order) {
            lumo_free(blk[i]);
            expect_heap_consistent();
        }
        const mcb* f = lumo_mm_get_free_head()->p_next_mcb;
        // pre is still in use, so the lowest free block is the merged span, and post keeps the
        // tail from being added to its size.
        EXPECT_EQ(f, MM_PTR_TO_MCB(blk[0]));
        EXPECT_EQ(f->size, span);
        lumo_free(pre);
        lumo_free(post);
        expect_heap_consistent();
        EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
    } while (std::next_permutation(order, order + 3));
}

TEST_F(HeapTest, RandomisedRunKeepsInvariants)
{
    mem_region t[] = {{region_a, sizeof(region_a)}, {region_b, sizeof(region_b)}, {nullptr, 0}};
    ASSERT_EQ(lumo_mm_region_register(t), 0);
    // The fixed seed replays the same sequence on every run, so a failing step can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::pair<uint8_t*, size_t>> live;
    for (int step = 0; step < 3000; step++) {
        // Slightly more allocations than releases make the heap fill up over the run, so that
        // exhaustion and fragmentation are reached too. With nothing live, a release would have no
        // block to pick.
        bool alloc = live.empty() || (rng() % 100) < 55;
        if (alloc) {
            size_t n = 1 + rng() % 300;
            uint8_t* p = (uint8_t*)lumo_malloc(n, 0);
            if (p == nullptr) continue; /* exhausted or fragmented: logged, fine */
            ASSERT_EQ(at(p) % MM_ALIGN_SIZE_DEF, 0u);
            // Reused blocks still hold the 0xA5 pattern written below, so this shows that
            // lumo_malloc clears memory on each allocation and not just on a fresh region.
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(p[i], 0) << "not cleared";
            memset(p, 0xA5, n); /* user data must never reach a header */
            live.emplace_back(p, n);
        } else {
            size_t i = rng() % live.size();
            lumo_free(live[i].first);
            live.erase(live.begin() + (long)i);
        }
        expect_heap_consistent();
        // Leaves the test after a failed check in the helper; going on would work on a corrupt
        // heap and bury the first error.
        if (HasFatalFailure()) return;
    }
    for (auto& l : live)
        lumo_free(l.first);
    expect_heap_consistent();
    EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
    // Blocks never merge across regions, so an empty heap has one free block per region and the
    // two sizes make up the total.
    EXPECT_EQ(lumo_mm_get_region_first(0)->size + lumo_mm_get_region_first(1)->size,
              lumo_mm_get_total_mem_size());
}

TEST_F(HeapTest, ForeignAndRepeatedReleasesAreRefused)
{
    register_a();
    uint8_t* keep = (uint8_t*)lumo_malloc(64, 0);
    uint8_t* gone = (uint8_t*)lumo_malloc(64, 0);
    uint8_t* big = (uint8_t*)lumo_malloc(256, 0);
    ASSERT_TRUE(keep && gone && big);
    lumo_free(gone);
    uint8_t* merged = (uint8_t*)lumo_malloc(16, 0); /* reuses part of gone's space */
    // The freed hole is reused from its start, so the stale pointer gone once more has a genuine
    // block header in front of it, left marked free by the next release.
    ASSERT_EQ(merged, gone);
    lumo_free(merged);
    /* big's interior holds a fake header with a valid guard */
    mcb* fake = (mcb*)(big + 64);
    fake->guard = SHM_BUF_GUARD_SET;
    fake->size = 64;
    int on_stack;
    // Two refusals are told apart. A pointer to a real block whose guard is wrong is reported as
    // trampled; one that matches no block is reported as foreign, and that includes the sentinel.
    struct {
        const char* name;
        void* ptr;
        bool trampled; /* a block header whose guard is not the in-use one */
    } cases[] = {
        {"second release", gone, true},
        {"interior pointer", keep + 8, false},
        {"misaligned pointer", keep + 1, false},
        {"fake header inside a block", big + 64 + MM_MCB_SIZE, false},
        {"outside every region", &on_stack, false},
        {"just before the region", region_a, false},
        {"the sentinel", (uint8_t*)lumo_mm_get_region_end(0) + MM_MCB_SIZE, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t free_before = lumo_mm_get_free_mem_size();
        struct dynamic_mem stat_before = dynamic_mem_info;
        logcap::clear();
        // Built before the release, because it reads the size from the header. That read happens
        // only in the trampled case; for the other pointers there may be no readable header at
        // all.
        const std::string want =
            c.trampled ? logcap::format("the free addr(%p)'s mcb was trampled. size(%u)\n", c.ptr,
                                        (unsigned)MM_PTR_TO_MCB(c.ptr)->size)
                       : logcap::format("the free addr(%p) is not a block of the heap.\n", c.ptr);
        lumo_free(c.ptr);
        // The exact comparison has to come before lumo_mm_ptr_is_valid and the consistency check,
        // which can write to the log themselves.
        EXPECT_EQ(logcap::texts(), std::vector<std::string>{want});
        EXPECT_EQ(lumo_mm_get_free_mem_size(), free_before);
        EXPECT_EQ(dynamic_mem_info.free_cnt, stat_before.free_cnt);
        EXPECT_EQ(dynamic_mem_info.cur_used_size, stat_before.cur_used_size);
        EXPECT_FALSE(lumo_mm_ptr_is_valid(c.ptr));
        expect_heap_consistent();
    }
    EXPECT_TRUE(lumo_mm_ptr_is_valid(keep));
    // The fake header is only user data of big, so releasing big must work as usual.
    lumo_free(keep);
    lumo_free(big);
    expect_heap_consistent();
    EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
}

TEST_F(HeapTest, RequestSizeLimits)
{
    register_a();
    // The sizes sit where arithmetic goes wrong. The limit 16777215 rounds up to 16777216.
    // Rounding 4294967294 up would wrap to 0 in 32 bits, as 65536 * 65536 does. With a 64-bit
    // size_t, 2 * (SIZE_MAX / 2 + 1) wraps to 0 and 16 * (SIZE_MAX / 16 + 2) to 16, which would
    // look like a valid small request.
    struct {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and one table
        // can hold different allocators.
        void* (*call)(size_t);
        size_t n;
        std::string message; /* empty: silent */
    } cases[] = {
        {"malloc 0", [](size_t n) { return lumo_malloc(n, 0); }, 0,
         "__lumo_malloc size is zero.\n"},
        {"malloc rounds above limit", [](size_t n) { return lumo_malloc(n, 0); },
         MALLOC_BLOCK_MEM_LIMIT,
         "The requested memory(16777216) exceeds the upper limit(16777215).\n"},
        {"malloc huge", [](size_t n) { return lumo_malloc(n, 0); }, SIZE_MAX,
         logcap::format("The requested memory(%lu) exceeds the upper limit(16777215).\n",
                        (unsigned long)SIZE_MAX)},
        {"core allocator wraps when rounded", [](size_t n) { return ___malloc((uint32_t)n); },
         UINT32_MAX - 1, "The requested memory(4294967294) exceeds the upper limit(16777215).\n"},
        {"calloc 0 x n", [](size_t n) { return lumo_calloc(0, n); }, 8, ""},
        {"calloc n x 0", [](size_t) { return lumo_calloc(8, 0); }, 0, ""},
        {"calloc product wraps to 0", [](size_t) { return lumo_calloc(2, SIZE_MAX / 2 + 1); }, 0,
         logcap::format("__lumo_calloc count(2) * size(%lu) exceeds the upper limit(16777215).\n",
                        (unsigned long)(SIZE_MAX / 2 + 1))},
        {"calloc product wraps 32 bits", [](size_t) { return lumo_calloc(0x10000, 0x10000); }, 0,
         "__lumo_calloc count(65536) * size(65536) exceeds the upper limit(16777215).\n"},
        {"calloc product wraps to small", [](size_t) { return lumo_calloc(16, SIZE_MAX / 16 + 2); },
         0,
         logcap::format("__lumo_calloc count(16) * size(%lu) exceeds the upper limit(16777215).\n",
                        (unsigned long)(SIZE_MAX / 16 + 2))},
        {"non power of two alignment", [](size_t n) { return lumo_malloc(n, 12); }, 8,
         "__lumo_malloc alignment(12) is not a power of two.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logcap::clear();
        EXPECT_EQ(c.call(c.n), nullptr);
        if (!c.message.empty()) {
            EXPECT_EQ(logcap::texts(), std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(logcap::empty());
        }
        // A refused request must not cost any free memory.
        EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
    }
}

TEST_F(HeapTest, ZeroedAllocationForms)
{
    register_a();
    // Starts 64 bytes in to stay clear of the free block's header at region_a. Without these bytes
    // a zero result could simply come from the array's initial state.
    memset(region_a + 64, 0xEE, 512); /* stale bytes where the blocks will be */
    struct item {
        double d;
        void* p;
        uint8_t c;
    };
    item* one = nullptr;
    item* many = nullptr;
    char* str = nullptr;
    lumo_allocate_struct(&one, item);
    lumo_allocate_array(&many, 5, item);
    lumo_allocate_string(&str, 10);
    ASSERT_TRUE(one && many && str);
    EXPECT_EQ(at(one) % alignof(item), 0u);
    EXPECT_EQ(at(many) % alignof(item), 0u);
    // Checks every byte of the struct, so the padding after c has to be cleared as well.
    for (size_t i = 0; i < sizeof(item); i++)
        EXPECT_EQ(((uint8_t*)one)[i], 0);
    for (size_t i = 0; i < 5 * sizeof(item); i++)
        EXPECT_EQ(((uint8_t*)many)[i], 0);
    // Eleven bytes for a length of 10: the string form adds room for the terminator.
    for (size_t i = 0; i < 11; i++)
        EXPECT_EQ(str[i], 0);
    void* al = lumo_malloc(20, 16);
    ASSERT_NE(al, nullptr);
    // 20 rounds up to 32, the next multiple of 16, and the header comes on top.
    EXPECT_EQ(block_size(al), 32 + MM_MCB_SIZE) << "alignment rounds the size";
    lumo_free(al);
    lumo_free_struct(one);
    lumo_free_array(many);
    lumo_free_string(str);
    expect_heap_consistent();
    EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
}

TEST_F(HeapTest, Realloc)
{
    register_a();
    uint8_t* p = (uint8_t*)lumo_malloc(64, 0);
    for (int i = 0; i < 64; i++)
        p[i] = (uint8_t)i;

    uint8_t* small = (uint8_t*)__lumo_realloc(p, 16);
    ASSERT_NE(small, nullptr);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(small[i], i);
    // Even shrinking moves the data: the old pointer is released and must not be used after the
    // call.
    EXPECT_FALSE(lumo_mm_ptr_is_valid(p));
    expect_heap_consistent();

    uint8_t* large = (uint8_t*)__lumo_realloc(small, 200);
    ASSERT_NE(large, nullptr);
    // Only the 16 bytes that small held can be expected to survive.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(large[i], i);
    expect_heap_consistent();

    logcap::clear();
    // 1 << 20 bytes cannot fit in a 4096-byte region. On failure the caller still owns the old
    // block and has to free it.
    EXPECT_EQ(__lumo_realloc(large, 1u << 20), nullptr) << "too large: old block stays";
    EXPECT_TRUE(lumo_mm_ptr_is_valid(large));

    // Size 0 with a valid pointer acts as a release, so the null result is no failure here.
    EXPECT_EQ(__lumo_realloc(large, 0), nullptr);
    EXPECT_FALSE(lumo_mm_ptr_is_valid(large));
    expect_heap_consistent();

    logcap::clear();
    EXPECT_EQ(__lumo_realloc(nullptr, 0), nullptr);
    EXPECT_TRUE(logcap::has("__lumo_realloc ptr and size must not be zero.\n"));
    logcap::clear();
    // large was released above, so a stale pointer and one from outside the heap are refused in
    // the same way.
    EXPECT_EQ(__lumo_realloc(large, 32), nullptr);
    EXPECT_TRUE(logcap::has("memory overflow!\n"));
    int on_stack = 0;
    logcap::clear();
    EXPECT_EQ(__lumo_realloc(&on_stack, 32), nullptr);
    EXPECT_TRUE(logcap::has("memory overflow!\n"));

    // A null pointer with a size behaves like a plain allocation.
    void* fresh = __lumo_realloc(nullptr, 24);
    ASSERT_NE(fresh, nullptr);
    lumo_free(fresh);
    expect_heap_consistent();
    EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
}

TEST_F(HeapTest, TrampledHeaderIsReported)
{
    register_a();
    uint8_t* a = (uint8_t*)lumo_malloc(32, 0);
    uint8_t* b = (uint8_t*)lumo_malloc(32, 0);
    // Keeps the whole header, size and link included, so that the heap can be made whole again at
    // the end.
    mcb saved = *MM_PTR_TO_MCB(b);
    // a's 32 user bytes are followed directly by b's header, so writing MM_MCB_SIZE bytes more
    // overwrites exactly that header. The guard is then logged in hex as 11.
    memset(a, 0x11, 32 + MM_MCB_SIZE); /* overrun into b's header */
    logcap::clear();
    EXPECT_EQ(lumo_mm_check_guard(), -ERR_FAULT);
    EXPECT_TRUE(logcap::has(
        logcap::format("memory mcb(%p) was trampled. guard(11)\n", (void*)MM_PTR_TO_MCB(b))));
    EXPECT_EQ(lumo_mm_dump_block_info(), -ERR_FAULT);
    logcap::clear();
    EXPECT_FALSE(lumo_mm_ptr_is_valid(b));
    // The size printed comes from the overwritten header, so the expected text reads it from there
    // too.
    EXPECT_TRUE(logcap::has(logcap::format("the addr(%p)'s mcb was trampled. size(%u)\n", (void*)b,
                                           (unsigned)MM_PTR_TO_MCB(b)->size)));
    *MM_PTR_TO_MCB(b) = saved;
    EXPECT_EQ(lumo_mm_check_guard(), 0);
}

TEST_F(HeapTest, BlockMapGroupsEightAndThirtyTwo)
{
    register_a();
    void* p[40];
    for (auto& q : p)
        q = lumo_malloc(8, 0);
    lumo_free(p[1]);
    lumo_free(p[33]);
    logcap::clear();
    EXPECT_EQ(lumo_mm_dump_block_info(), 0);
    // Blocks appear in address order, 1 for in use and 0 for free, in groups of eight with 32 to a
    // line. p[1] and p[33] are each second in their line, and the final single 0 is the free tail
    // after p[39].
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{
                  logcap::format("mem_region[0] first_mcb(%p)", (void*)lumo_mm_get_region_first(0)),
                  "        10111111 11111111 11111111 11111111 ", "        10111111 0"}));
    for (int i = 0; i < 40; i++)
        if (i != 1 && i != 33) lumo_free(p[i]);
    expect_heap_consistent();
}

TEST_F(HeapTest, StatisticsLines)
{
    register_a();
    void* a = lumo_malloc(1000, 0);
    void* b = lumo_malloc(2000, 0);
    lumo_free(a);
    logcap::clear();
    dynamic_mem_info_show("after test");
    const uint32_t bs = block_size(b);
    const long max_used = (long)dynamic_mem_get_max_used();
    // With a released, the current use is b's block alone, and b is also the largest block so far.
    // The KB figures are shifted by 10 bits, so they drop any fraction.
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{
                  "after test\n", "alloc count 2\n", "free  count 1\n",
                  logcap::format("max_block_size %dBytes(%dKB), LIMIT 0Bytes(0KB)\n", (int)bs,
                                 (int)(bs >> 10)),
                  logcap::format("cur_used_size %ldBytes(%ldKB), max_used_size %ldBytes(%ldKB), "
                                 "LIMIT 0Bytes(0KB)\n\n",
                                 (long)bs, (long)(bs >> 10), max_used, max_used >> 10)}));
    // The peak dates from when a and b were both held, and releasing a must not lower it.
    EXPECT_EQ(dynamic_mem_get_max_used(), bs + 1000 + MM_MCB_SIZE);
    lumo_free(b);
    dynamic_mem_info_reset();
    EXPECT_EQ(dynamic_mem_get_cur_used(), 0u);
    EXPECT_EQ(dynamic_mem_get_max_used(), 0u);
}

/* The socket thread allocates beside the application thread. */
TEST_F(HeapTest, TwoThreadsShareTheHeap)
{
    mem_region t[] = {{region_a, sizeof(region_a)}, {region_b, sizeof(region_b)}, {nullptr, 0}};
    ASSERT_EQ(lumo_mm_region_register(t), 0);
    auto worker = [](unsigned seed) {
        std::mt19937 rng(seed);
        // Each thread releases only pointers from its own slots, so any damage found afterwards
        // comes from the shared heap state. A failed allocation leaves the slot null, to be tried
        // again later.
        void* held[8] = {};
        for (int i = 0; i < 4000; i++) {
            unsigned k = rng() % 8;
            if (held[k]) {
                lumo_free(held[k]);
                held[k] = nullptr;
            } else {
                held[k] = lumo_malloc(1 + rng() % 120, 0);
            }
        }
        for (auto p : held)
            lumo_free(p);
    };
    std::thread t1(worker, 1u), t2(worker, 2u);
    // Both threads must be finished before the check, which walks the headers over many separate
    // reads and would trip over a block changing meanwhile.
    t1.join();
    t2.join();
    expect_heap_consistent();
    EXPECT_EQ(lumo_mm_get_free_mem_size(), lumo_mm_get_total_mem_size());
}

} // namespace

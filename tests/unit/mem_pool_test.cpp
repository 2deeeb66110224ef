// test-labels: cross
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <utility>
#include <vector>

#include "lumo/utils/mem_pool.h"
#include "lumo/utils/mm.h"

namespace
{

// Checks a pool of equal-sized slots, each preceded by a header that is a free-list link while the
// slot is free. The cases cover heap pools made by mem_pool_init and pools laid over static arrays
// and started by mem_pool_reset. expect_pool_consistent compares the free list with the slot
// states, avail collects the slots in use, and WalkPool supplies a filled pool for the walk and
// lookup cases. The release hooks report through file-level variables, which a test sets before
// its walk. The fixture records the free heap before a case and compares it afterwards, so storage
// that is not given back fails the case.
struct PoolTest : ::testing::Test {
    uint32_t heap_free = 0;
    void SetUp() override
    {
        ASSERT_EQ(lumo_mm_init(), 0);
        heap_free = lumo_mm_get_free_mem_size();
    }
    /* Every case hands its pools back: the heap returns to where it was. */
    void TearDown() override
    {
        EXPECT_EQ(lumo_mm_get_free_mem_size(), heap_free);
    }
};

/* Walks the free list and checks its length against blk_free and that every
 * slot is either in use or on the list exactly once. */
void expect_pool_consistent(const struct mem_pool* mp)
{
    // One counter per slot index, filled by the list walk and read again by the sweep over the
    // slots below.
    std::vector<int> seen(mp->blk_total, 0);
    uint32_t listed = 0;
    // The link carries MP_FREE_TAG in its low bits, so the tag is masked off before the pointer is
    // followed. The last free slot holds the tag with a null address, which masks to null and ends
    // the loop.
    for (struct mp_blk_hdr* h = mp->blk_list; h != nullptr;
         h = (struct mp_blk_hdr*)((uintptr_t)h->next & ~MP_FREE_TAG)) {
        ASSERT_NE((uintptr_t)h->next & MP_FREE_TAG, 0u) << "free slot without a free link";
        uintptr_t off = (uintptr_t)h - (uintptr_t)mp->mem_addr;
        ASSERT_EQ(off % mp_get_blk_size(mp), 0u);
        uint32_t idx = (uint32_t)(off / mp_get_blk_size(mp));
        // Must hold before idx is used on seen. A fatal failure here leaves this helper only; the
        // calling test goes on.
        ASSERT_LT(idx, mp->blk_total);
        // The post-increment yields 0 on the first visit. A list that loops back fails here
        // instead of running forever.
        ASSERT_EQ(seen[idx]++, 0) << "slot listed twice";
        listed++;
    }
    ASSERT_EQ(listed, mp->blk_free);
    uint32_t used = 0;
    for (uint32_t i = 0; i < mp->blk_total; i++) {
        void* d = mp_get_blk_data_by_idx(mp, i);
        if (mp_blk_data_is_valid(mp, d)) {
            used++;
            EXPECT_EQ(seen[i], 0);
            EXPECT_EQ(mp_get_blk_data_idx(d), i);
            EXPECT_EQ(mp_get_mp_from_blk_data(d), mp);
        }
    }
    EXPECT_EQ(used, mem_pool_avail_blk_cnt(mp));
}

// The slots "avail" gathers are those in use, not the free ones, in the order the walk macro
// yields them.
std::vector<void*> avail(struct mem_pool* mp)
{
    std::vector<void*> out;
    void* d;
    foreach_mempool_avail_data(mp, d) out.push_back(d);
    return out;
}

TEST_F(PoolTest, InitSizes)
{
    const uint32_t H = MP_BLK_HDR_SIZE;
    /* 100 rounded to the slot alignment of this host (4 or 8) */
    const uint16_t r100 = (uint16_t)((100 + MP_BLK_ALIGN - 1) / MP_BLK_ALIGN * MP_BLK_ALIGN);
    // With 8-byte slot alignment this is 0xFFF8 (65528), with 4-byte alignment 0xFFFC (65532). One
    // byte more would round up to 0x10000, which a 16-bit size cannot hold.
    const uint32_t widest =
        0xFFFFu & ~(MP_BLK_ALIGN - 1u); /* largest data that rounds within 16 bits */
    // The want_ columns are compared for rows with rc 0 only. Data is rounded up and the header
    // added per slot: 5 bytes become 8, so three slots need 3 * (8 + H). For 100 bytes an 8-byte
    // alignment gives (100 + 7) / 8 * 8 = 104, a 4-byte one leaves 100.
    struct {
        uint32_t blk_size, cnt;
        int32_t rc;
        uint16_t want_blk_size;
        uint32_t want_mem_size;
    } cases[] = {
        {5, 3, 0, 8, 3 * (8 + H)},
        {8, 1, 0, 8, 8 + H},
        {8, 0, 0, 8, 0},       /* empty pool */
        {0, 3, -1, 0, 0},      /* size 0 */
        {0xFFFF, 1, -1, 0, 0}, /* rounded size beyond 16 bits */
        {0x10000, 1, -1, 0, 0},
        {widest, 1, 0, (uint16_t)widest, widest + H},
        /* Storage beyond 16 bits: a pool of a hundred remote participants. */
        {100, 700, 0, r100, 700 * (r100 + H)},
        {widest, 2, 0, (uint16_t)widest, 2 * (widest + H)},
        {8, 0x10000, -1, 0, 0}, /* count beyond 16 bits */
        {8, 0x10001, -1, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blk_size << " x " << c.cnt);
        struct mem_pool mp;
        // The struct is filled with a non-zero pattern first, so a field that mem_pool_init leaves
        // unset shows up as a mismatch below.
        memset(&mp, 0x5c, sizeof(mp));
        ASSERT_EQ(mem_pool_init(&mp, c.blk_size, c.cnt), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(mp.blk_size, c.want_blk_size);
        EXPECT_EQ(mp.mem_size, c.want_mem_size);
        EXPECT_EQ(mp.blk_total, c.cnt);
        EXPECT_EQ(mp.blk_free, c.cnt);
        // A count of 0 is a success without storage, which differs from the -1 of a refused size
        // or count.
        EXPECT_EQ(mp.mem_addr == nullptr, c.cnt == 0);
        // The slot taken here is not released one by one; mem_pool_deinit gives back the whole
        // storage, and the heap check in TearDown confirms it.
        EXPECT_EQ(mem_pool_alloc(&mp) == nullptr, c.cnt == 0);
        mem_pool_deinit(&mp);
        EXPECT_EQ(mp.mem_addr, nullptr);
    }
    EXPECT_EQ(mem_pool_init(nullptr, 8, 1), -1);
}

// A fresh pool hands out its slots by ascending address; after that the slot released last comes
// out first.
TEST_F(PoolTest, LifoReuseAndExhaustion)
{
    struct mem_pool mp;
    ASSERT_EQ(mem_pool_init(&mp, 5, 3), 0);
    void* s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = mem_pool_alloc(&mp);
        ASSERT_EQ(s[i], mp_get_blk_data_by_idx(&mp, (uint32_t)i)) << "slots in address order";
        EXPECT_EQ((uintptr_t)s[i] % MP_BLK_ALIGN, 0u);
    }
    EXPECT_EQ(mem_pool_alloc(&mp), nullptr);
    expect_pool_consistent(&mp);

    mem_pool_free(s[1]);
    EXPECT_EQ(mem_pool_alloc(&mp), s[1]);
    // Releasing s[0] and then s[2] puts s[2] at the head with s[0] behind it, so the two
    // allocations return them in the opposite order.
    mem_pool_free(s[0]);
    mem_pool_free(s[2]);
    EXPECT_EQ(mem_pool_alloc(&mp), s[2]) << "last released, first handed out";
    EXPECT_EQ(mem_pool_alloc(&mp), s[0]);
    expect_pool_consistent(&mp);

    /* An empty count wins over a stale list head. */
    mem_pool_free(s[0]);
    mp.blk_free = 0;
    EXPECT_EQ(mem_pool_alloc(&mp), nullptr);
    // Restores the true count: s[0] is the one free slot. Without this the total of 3 after
    // mem_pool_del_all would not come out.
    mp.blk_free = 1;

    // A null hook is accepted. s[1] and s[2] are still in use and s[0] is already free, so the
    // release ends with three free slots.
    mem_pool_del_all(&mp, nullptr);
    EXPECT_EQ(mem_pool_free_blk_cnt(&mp), 3);
    EXPECT_TRUE(mem_pool_has_not_avail_data(&mp));
    mem_pool_deinit(&mp);
}

TEST_F(PoolTest, ReleasesThatAreNotSlotsInUseAreIgnored)
{
    struct mem_pool mp;
    ASSERT_EQ(mem_pool_init(&mp, 16, 4), 0);
    void* a = mem_pool_alloc(&mp);
    void* b = mem_pool_alloc(&mp);
    mem_pool_free(b);
    mem_pool_free(nullptr);
    mem_pool_free(b); /* second release: b's header is a free-list link now */
    mem_pool_free(mp_get_blk_data_by_idx(&mp, 3)); /* never handed out */
    EXPECT_EQ(mp_get_mp_from_blk_data(b), nullptr);
    EXPECT_EQ(mp_get_blk_data_idx(b), MP_BLK_IDX_INVALID);
    // Of four slots only a is in use, so 3 are free. Had one of the ignored releases counted, the
    // number would be higher.
    EXPECT_EQ(mem_pool_free_blk_cnt(&mp), 3);
    expect_pool_consistent(&mp);

    /* The list is intact: exactly three distinct slots come out. */
    void* got[3];
    // A slot linked twice would come out twice here, or a would be handed out while its first
    // owner still holds it.
    for (auto& g : got) {
        g = mem_pool_alloc(&mp);
        ASSERT_NE(g, nullptr);
        EXPECT_NE(g, a);
    }
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_NE(got[0], got[2]);
    EXPECT_EQ(mem_pool_alloc(&mp), nullptr);
    expect_pool_consistent(&mp);
    mem_pool_deinit(&mp);
}

bool match_all(const void*, const void*)
{
    return true;
}
// Predicates get the caller's parameter first and the slot data second. Here both must point to a
// uint32_t.
bool match_value(const void* param, const void* data)
{
    return *(const uint32_t*)data == *(const uint32_t*)param;
}
bool match_even(const void*, const void* data)
{
    return *(const uint32_t*)data % 2 == 0;
}

// Shared by the hooks and never reset by them, so a test that checks the count sets it to 0 first.
int hook_calls;
void count_hook(void*)
{
    hook_calls++;
}

// Owns a pool with all n slots in use, slot i holding the value i, so that a value names its slot.
// The pointer array limits n to 6. The destructor releases the pool before the fixture compares
// the heap.
struct WalkPool {
    struct mem_pool mp;
    uint32_t* slot[6];
    explicit WalkPool(uint32_t n = 6)
    {
        // A non-fatal check, because googletest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(mem_pool_init(&mp, sizeof(uint32_t), n), 0);
        for (uint32_t i = 0; i < n; i++) {
            slot[i] = (uint32_t*)mem_pool_alloc(&mp);
            *slot[i] = i;
        }
    }
    ~WalkPool()
    {
        mem_pool_deinit(&mp);
    }
};

TEST_F(PoolTest, WalkYieldsSlotsInUseInAddressOrder)
{
    WalkPool w(3);
    mem_pool_free(w.slot[1]);
    EXPECT_EQ(avail(&w.mp), (std::vector<void*>{w.slot[0], w.slot[2]}));
    mem_pool_free(w.slot[0]);
    mem_pool_free(w.slot[2]);
    EXPECT_TRUE(avail(&w.mp).empty());

    // A pool of no slots has no storage, so it needs no mem_pool_deinit for the heap to match at
    // the end.
    struct mem_pool empty;
    ASSERT_EQ(mem_pool_init(&empty, 8, 0), 0);
    EXPECT_TRUE(avail(&empty).empty());
    EXPECT_FALSE(mem_pool_find(&empty, match_all, nullptr));
    EXPECT_FALSE(mem_pool_find(nullptr, match_all, nullptr));
    mem_pool_del_all(nullptr, count_hook);
}

TEST_F(PoolTest, ReleaseDuringWalk)
{
    {
        WalkPool w;
        uint32_t* d;
        std::vector<uint32_t> visited;
        // The body turns the current slot's header into a free-list link while the walk stands on
        // it. Finding the next slot must therefore not depend on that slot still being in use.
        foreach_mempool_avail_data(&w.mp, d)
        {
            visited.push_back(*d);
            mem_pool_free(d);
        }
        EXPECT_EQ(visited, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_TRUE(mem_pool_has_not_avail_data(&w.mp));
        expect_pool_consistent(&w.mp);
    }
    {
        WalkPool w;
        hook_calls = 0;
        mem_pool_del(&w.mp, count_hook, match_all, nullptr);
        EXPECT_EQ(hook_calls, 6);
        EXPECT_EQ(mem_pool_free_blk_cnt(&w.mp), 6);
        expect_pool_consistent(&w.mp);
    }
    {
        WalkPool w;
        hook_calls = 0;
        // Values 0, 2 and 4 match, which gives three hook calls and leaves slots 1, 3 and 5 in
        // use.
        mem_pool_del(&w.mp, count_hook, match_even, nullptr);
        EXPECT_EQ(hook_calls, 3);
        std::vector<void*> left = avail(&w.mp);
        EXPECT_EQ(left, (std::vector<void*>{w.slot[1], w.slot[3], w.slot[5]}));
        expect_pool_consistent(&w.mp);
    }
    {
        WalkPool w;
        hook_calls = 0;
        mem_pool_del_all(&w.mp, count_hook);
        EXPECT_EQ(hook_calls, 6);
        EXPECT_TRUE(mem_pool_has_not_avail_data(&w.mp));
    }
}

/* A hook that releases the whole pool ends the walk. */
struct mem_pool* deinit_target;
// The hook is handed slot data, not the pool, so the pool to release is passed in deinit_target.
void deinit_hook(void*)
{
    hook_calls++;
    mem_pool_deinit(deinit_target);
}

TEST_F(PoolTest, WalkEndsWhenTheHookReleasesThePool)
{
    WalkPool w;
    deinit_target = &w.mp;
    hook_calls = 0;
    mem_pool_del_all(&w.mp, deinit_hook);
    // Six slots were in use, yet one call is expected: after the first the storage is gone and the
    // walk may not touch another slot. The WalkPool destructor then calls mem_pool_deinit a second
    // time on the same pool, which must be harmless.
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(w.mp.mem_addr, nullptr);
    EXPECT_EQ(mem_pool_alloc(&w.mp), nullptr);
}

TEST_F(PoolTest, Lookups)
{
    WalkPool w;
    mem_pool_free(w.slot[4]);
    uint32_t three = 3, four = 4;
    EXPECT_TRUE(mem_pool_find(&w.mp, match_value, &three));
    EXPECT_FALSE(mem_pool_find(&w.mp, match_value, &four)) << "released slots are not found";
    EXPECT_EQ(mem_pool_find_blk(&w.mp, match_value, &three), w.slot[3]);
    EXPECT_EQ(mem_pool_find_blk(&w.mp, match_value, &four), nullptr);

    uint32_t copy = 0;
    EXPECT_TRUE(mem_pool_get_copy(&w.mp, match_value, &three, &copy, sizeof(copy)));
    EXPECT_EQ(copy, 3u);
    uint8_t wide[64] = {};
    // The destination has 64 bytes, so the refusal comes from the slot size and not from the
    // receiving buffer.
    EXPECT_FALSE(mem_pool_get_copy(&w.mp, match_value, &three, wide, w.mp.blk_size + 1))
        << "a copy larger than the slot would read the next header";
    EXPECT_FALSE(mem_pool_get_copy(&w.mp, match_value, &four, &copy, sizeof(copy)));

    void* ref = nullptr;
    EXPECT_TRUE(mem_pool_get_reference(&w.mp, match_value, &three, &ref));
    EXPECT_EQ(ref, w.slot[3]);
    // The output pointer is optional; with null the call just tells whether a match exists.
    EXPECT_TRUE(mem_pool_get_reference(&w.mp, match_value, &three, nullptr));
    EXPECT_FALSE(mem_pool_get_reference(&w.mp, match_value, &four, &ref));
}

/* Pools over configuration arrays of {header, object}, in both spellings of
 * blk_size: the object's size (the element may be padded) and the macro. */
struct obj12 {
    uint32_t a, b, c;
};
// The compiler may pad this element. With an 8-byte header aligned to 8, 8 + 12 = 20 bytes grow to
// 24, so the distance between slots cannot be taken from the object size alone.
struct elem {
    struct mp_blk_hdr hdr;
    struct obj12 obj;
};

TEST_F(PoolTest, ConfigurationPoolSurvivesDeinitAndReset)
{
    static struct elem arr[5];
    // Both pools describe the same array, so they are run one after the other, with the array
    // cleared in between.
    struct mem_pool literal = {arr, sizeof(arr), 5, 5, sizeof(struct obj12), nullptr, 0};
    struct mem_pool by_macro = MEM_POOL_STATIC_INIT(arr);
    for (struct mem_pool* mp : {&literal, &by_macro}) {
        SCOPED_TRACE(mp == &literal ? "literal" : "macro");
        memset(arr, 0, sizeof(arr));
        ASSERT_EQ(mem_pool_reset(mp), 0);
        EXPECT_EQ(mp_get_blk_size(mp), sizeof(struct elem)) << "stride follows the array";
        // The second round shows that a reset after mem_pool_deinit rebuilds the list from the
        // first slot, whatever the round before left in the headers.
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(mem_pool_alloc(mp), &arr[i].obj);
            EXPECT_EQ(mem_pool_alloc(mp), nullptr);
            expect_pool_consistent(mp);
            /* A failed start releases the pool; the next start resets it. */
            mem_pool_deinit(mp);
            // The address must survive the release, since mem_pool_reset has nothing else to find
            // the array by. Until that reset the pool hands out nothing.
            EXPECT_EQ(mp->mem_addr, (void*)arr) << "configuration storage is not the heap's";
            EXPECT_EQ(mem_pool_alloc(mp), nullptr);
            EXPECT_TRUE(avail(mp).empty());
            ASSERT_EQ(mem_pool_reset(mp), 0);
            EXPECT_EQ(mem_pool_free_blk_cnt(mp), 5);
        }
    }
}

/* A configuration pool beyond 64 KiB, shaped like the remote-participant
 * pool of a hundred peers: slots past the 16-bit offset are handed out,
 * walked, indexed and released like the first ones. */
struct big_elem {
    struct mp_blk_hdr hdr;
    uint8_t data[760];
};
typedef struct big_elem pool_of_120[120];
typedef struct big_elem pool_of_65536[0x10000];
// std::declval is allowed in unevaluated operands only, so the macro can be tested on array types
// without creating the arrays. The second type fails on its count: 0x10000 slots do not fit in 16
// bits.
static_assert(MEM_POOL_STATIC_FITS(std::declval<pool_of_120&>()), "120 slots of 760 bytes fit");
static_assert(!MEM_POOL_STATIC_FITS(std::declval<pool_of_65536&>()), "65536 slots do not");

TEST_F(PoolTest, ConfigurationPoolBeyond64KiB)
{
    static struct big_elem arr[120];
    static_assert(sizeof(arr) > 0xFFFF, "the case is about storage beyond 16 bits");
    struct mem_pool mp = MEM_POOL_STATIC_INIT(arr);
    EXPECT_EQ(mp.mem_size, sizeof(arr));
    ASSERT_EQ(mem_pool_reset(&mp), 0);
    for (size_t i = 0; i < 120; i++) {
        void* d = mem_pool_alloc(&mp);
        ASSERT_EQ(d, (void*)arr[i].data);
        // Fills each slot with its own index up to the last byte. If slots overlapped, or an
        // offset wrapped at 64 KiB, a later fill would overwrite an earlier one and the check of
        // data[759] would see it.
        memset(d, (int)i, sizeof(arr[i].data));
        EXPECT_EQ(mp_get_blk_data_idx(d), i);
        EXPECT_EQ(mp_get_blk_data_by_idx(&mp, (uint32_t)i), d);
    }
    EXPECT_EQ(mem_pool_alloc(&mp), nullptr);
    mem_pool_free(arr[119].data);
    mem_pool_free(arr[100].data);
    // Slots 119 and 100 are free, so 118 remain and the last one in address order is slot 118.
    std::vector<void*> in_use = avail(&mp);
    ASSERT_EQ(in_use.size(), 118u);
    EXPECT_EQ(in_use.back(), (void*)arr[118].data);
    for (size_t i = 0; i < 120; i++) {
        if (i != 100 && i != 119) {
            EXPECT_EQ(arr[i].data[759], (uint8_t)i) << "slot " << i;
        }
    }
    EXPECT_EQ(mem_pool_alloc(&mp), (void*)arr[100].data) << "release is LIFO";
    expect_pool_consistent(&mp);
    mem_pool_deinit(&mp);
}

TEST_F(PoolTest, ResetRefusals)
{
    static struct elem arr[4];
    // Each row spoils one property of an otherwise usable pool. The misaligned one starts 4 bytes
    // into the array and describes one slot fewer, so its range still lies inside the array.
    struct {
        const char* name;
        struct mem_pool mp;
    } cases[] = {
        {"no memory", {nullptr, sizeof(arr), 4, 4, 16, nullptr, 0}},
        {"no slots", {arr, sizeof(arr), 0, 0, 16, nullptr, 0}},
        {"no size", {arr, sizeof(arr), 4, 4, 0, nullptr, 0}},
        {"slots beyond memory", {arr, sizeof(arr) - 1, 4, 4, 16, nullptr, 0}},
        {"misaligned memory", {(uint8_t*)arr + 4, sizeof(arr) - 8, 3, 3, 16, nullptr, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mem_pool_reset(&c.mp), -1);
    }
    EXPECT_EQ(mem_pool_reset(nullptr), -1);
}

TEST_F(PoolTest, IndexHelpers)
{
    WalkPool w(4);
    EXPECT_EQ(mp_get_blk_data_by_idx(&w.mp, 4), nullptr);
    EXPECT_EQ(mp_get_first_blk_data(&w.mp), w.slot[0]);
    EXPECT_EQ(mp_get_next_blk_data(&w.mp, w.slot[0]), w.slot[1]);
    EXPECT_EQ(mp_get_blk_data(MP_BLK_HDR(&w.mp, 2)), w.slot[2]);
    EXPECT_EQ(mp_get_end_addr(&w.mp), (uint8_t*)w.mp.mem_addr + w.mp.mem_size);
    EXPECT_TRUE(mem_pool_is_valid(&w.mp));
    EXPECT_EQ(mem_pool_total_blk_cnt(&w.mp), 4);
    int blocks = 0, datas = 0;
    struct mp_blk_hdr* h;
    void* d;
    // The counter increment is the loop body of the walk macro, so the result is the number of
    // steps taken.
    foreach_mempool_block(&w.mp, h) blocks++;
    foreach_mempool_data(&w.mp, d) datas++;
    EXPECT_EQ(blocks, 4);
    EXPECT_EQ(datas, 4);
    mem_pool_free(w.slot[2]);
    EXPECT_FALSE(mp_blk_data_is_valid(&w.mp, w.slot[2]));
    EXPECT_EQ(mem_pool_avail_blk_cnt(&w.mp), 3);
}

} // namespace

/*
 * First-fit heap over one or more memory regions. Each region is a gapless run of blocks, each led
 * by a header whose size counts the header too, and ends in a sentinel of size 0. One free list
 * starts at mcb_free_head and passes through the regions in order of registration: a region's free
 * blocks by address, then its sentinel, then the next region. Allocated blocks leave the list but
 * are still found by stepping from header to header. Regions must be registered, directly or by
 * lumo_mm_init, before any allocation, and the internal helpers expect LUMO_MUTEX_HEAP to be held.
 */
#include "lumo/utils/mm.h"

#include <string.h>

#include "lumo/port/mutex.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm_stat.h"

namespace
{

using mcb_t = struct mem_control_block;

static_assert(MM_MCB_SIZE % MM_ALIGN_SIZE_DEF == 0, "headers keep user areas aligned");
static_assert(MM_ALIGN_SIZE_DEF >= alignof(void*), "blocks hold pointers");
static_assert(MM_ALIGN_SIZE_DEF >= alignof(double) || sizeof(void*) == 4, "blocks hold doubles");
static_assert((MM_ALIGN_SIZE_DEF & (MM_ALIGN_SIZE_DEF - 1u)) == 0, "power of two");

/* Largest block that the 24-bit size field can describe, on the grid. */
constexpr uint32_t MM_BLOCK_MAX = MALLOC_BLOCK_MEM_LIMIT & ~(MM_ALIGN_SIZE_DEF - 1u);

struct mm_state {
    int32_t inited;
    uint32_t region_num;
    // Sum of the block areas of all regions: block headers count, sentinels do not.
    uint32_t g_total_mem_size;
    // Moves by whole block sizes, headers included, so it is more than callers can actually get.
    uint32_t g_free_mem_size;
    mcb_t* mcb_first_in_region[MM_MAX_REGION_NUM];
    mcb_t* mcb_end_in_region[MM_MAX_REGION_NUM];
    // Sentinel of the last region, where the next registration links its regions on.
    mcb_t* p_mcb_end;
    // Lies outside the regions; it gives the first free block a predecessor, so unlinking needs no
    // special case.
    mcb_t mcb_free_head;
};

mm_state mm;

inline uintptr_t addr(const void* p)
{
    return (uintptr_t)p;
}

inline mcb_t* mcb_at(uintptr_t a)
{
    return (mcb_t*)a;
}

inline mcb_t* mcb_step(mcb_t* p, uint32_t size)
{
    return mcb_at(addr(p) + size);
}

inline void mcb_set(mcb_t* p, uint32_t guard, uint32_t size, mcb_t* next)
{
    p->guard = guard;
    p->size = size;
    p->p_next_mcb = next;
}

/* Index of the region whose block area [first, sentinel) holds a, or -1. */
int32_t region_of(uintptr_t a)
{
    for (uint32_t i = 0; i < mm.region_num; i++) {
        if (a >= addr(mm.mcb_first_in_region[i]) && a < addr(mm.mcb_end_in_region[i]))
            return (int32_t)i;
    }
    return -1;
}

/* The header of ptr if ptr is the user area of a block (allocated or free) of
 * some region, found by walking the region; null otherwise. Exact, so interior,
 * misaligned and foreign pointers are never taken for blocks. */
mcb_t* block_of(const void* ptr)
{
    uintptr_t a = addr(ptr);
    // Keeps the subtraction of the header size from wrapping below zero.
    if (a < MM_MCB_SIZE) return nullptr;
    int32_t r = region_of(a - MM_MCB_SIZE);
    if (r < 0 || (a % MM_ALIGN_SIZE_DEF) != 0) return nullptr;
    uintptr_t want = a - MM_MCB_SIZE;
    mcb_t* end = mm.mcb_end_in_region[r];
    for (mcb_t* p = mm.mcb_first_in_region[r]; p != end;) {
        if (addr(p) == want) return p;
        // Going past want means ptr lies inside a block. A size of 0 would loop forever, and one
        // reaching past the sentinel would leave the region, so both end the search.
        if (addr(p) > want || p->size == 0 || addr(p) + p->size > addr(end)) return nullptr;
        p = mcb_step(p, p->size);
    }
    return nullptr;
}

/* Puts a block into the free list in address order, merging with touching
 * free neighbours. Sentinels and the head have size 0 and never absorb. */
void insert_free_mcb(mcb_t* p)
{
    p->guard = SHM_BUF_GUARD_CLR;
    int32_t r = region_of(addr(p));
    if (r < 0) {
        pr_err(ERR_INVALID, "Can't find a right memory region(i=%d).", (int)MM_MAX_REGION_NUM);
        return;
    }
    mcb_t* end = mm.mcb_end_in_region[r];
    // Starting at the previous region's sentinel skips the free blocks of all earlier regions,
    // since that sentinel links to this region's first free block or to its sentinel.
    mcb_t* prev = r == 0 ? &mm.mcb_free_head : mm.mcb_end_in_region[r - 1];
    mcb_t* next = prev->p_next_mcb;
    while (next != nullptr && addr(next) < addr(p)) {
        if (prev->guard != SHM_BUF_GUARD_CLR) {
            pr_err(ERR_INVALID, "The mcb (%p) was trampled!\n", (void*)prev);
            return;
        }
        if (addr(next) > addr(end)) {
            pr_err(ERR_INVALID, "Can't find a right position(i=%d). p_mcb(%p)", (int)r,
                   (void*)prev);
            return;
        }
        prev = next;
        next = next->p_next_mcb;
    }
    if (next == nullptr || addr(next) > addr(end)) {
        pr_err(ERR_INVALID, "Can't find a right position(i=%d). p_mcb(%p)", (int)r, (void*)prev);
        return;
    }
    // With prev at 1000 of size 64, p at 1064 of size 32 and next at 1096 of size 48, prev grows
    // to 96 and then to 144. The sentinel is excluded from merging because it must stay in the
    // list as the region's end.
    if (prev->size != 0 && addr(prev) + prev->size == addr(p)) {
        prev->size = prev->size + p->size;
        if (next != end && addr(prev) + prev->size == addr(next)) {
            prev->size = prev->size + next->size;
            prev->p_next_mcb = next->p_next_mcb;
            next->guard = 0; /* no longer a header */
        }
        p->guard = 0;
        return;
    }
    // Only the following block touches: p absorbs it and takes its place in the list.
    if (next != end && addr(p) + p->size == addr(next)) {
        p->size = p->size + next->size;
        p->p_next_mcb = next->p_next_mcb;
        next->guard = 0;
        prev->p_next_mcb = p;
        return;
    }
    p->p_next_mcb = next;
    prev->p_next_mcb = p;
}

void* malloc_locked(size_t numbytes)
{
    if (!mm.inited) {
        pr_err(ERR_FAULT, "memory isn't initialized.");
        return nullptr;
    }
    // Must come before the cast to 32 bits below, which would cut a huge request down to a small
    // one.
    if (numbytes > MALLOC_BLOCK_MEM_LIMIT) {
        pr_err(ERR_FAULT, "The requested memory(%lu) exceeds the upper limit(%ld).\n",
               (unsigned long)numbytes, (long)MALLOC_BLOCK_MEM_LIMIT);
        return nullptr;
    }
    uint32_t size = LUMO_MM_ALIGN((uint32_t)numbytes, MM_ALIGN_SIZE_DEF);
    if (size == 0) {
        pr_err(ERR_FAULT, "___malloc size must be aligned %d.\n", (int)MM_ALIGN_SIZE_DEF);
        return nullptr;
    }
    // Rounding up may have carried a request just under the limit over it.
    if (size > MALLOC_BLOCK_MEM_LIMIT) {
        pr_err(ERR_FAULT, "The requested memory(%d) exceeds the upper limit(%ld).\n", (int)size,
               (long)MALLOC_BLOCK_MEM_LIMIT);
        return nullptr;
    }
    // A cheap early refusal that leaves out the header and fragmentation; the search below decides
    // finally.
    if (mm.g_free_mem_size < size) {
        pr_err(ERR_FAULT, "memory full!  The memory free size is (%d)bytes.\n",
               (int)mm.g_free_mem_size);
        return nullptr;
    }
    uint32_t need = size + MM_MCB_SIZE;
    mcb_t* prev = &mm.mcb_free_head;
    mcb_t* cur = prev->p_next_mcb;
    // Takes the first block that fits, not the best one. Sentinels on the way have size 0 and are
    // passed over; the search stops on the last node, which the next test then judges.
    while (cur != nullptr && cur->size < need && cur->p_next_mcb != nullptr) {
        prev = cur;
        cur = cur->p_next_mcb;
    }
    if (cur == nullptr || cur->size < need) {
        pr_err(ERR_FAULT,
               "There is not enough contiguous memory(%u) for malloc. total_free_memory(%u)\n",
               need, mm.g_free_mem_size);
        return nullptr;
    }
    // For need 96 and a block of 160, the first 96 bytes are handed out and a free block of 64
    // starts behind them, provided 64 is at least MM_MIN_MB_SIZE.
    if (cur->size - need >= MM_MIN_MB_SIZE) {
        /* The remainder takes the block's place in the list: it cannot touch a
         * free neighbour, or they would have been merged already. */
        mcb_t* rest = mcb_step(cur, need);
        mcb_set(rest, SHM_BUF_GUARD_CLR, cur->size - need, cur->p_next_mcb);
        prev->p_next_mcb = rest;
        cur->size = need;
    } else {
        // A remainder too small for a block of its own goes to the caller, so cur->size may exceed
        // need. The accounting below therefore uses cur->size.
        prev->p_next_mcb = cur->p_next_mcb;
    }
    cur->guard = SHM_BUF_GUARD_SET;
    cur->p_next_mcb = nullptr;
    mm.g_free_mem_size -= cur->size;
#if MEMORY_ALLOC_STAT
    dynamic_mem_info_update(true, cur->size);
#endif
    return MM_MCB_TO_PTR(cur);
}

void free_locked(void* ptr)
{
    if (!mm.inited) {
        pr_err(ERR_FAULT, "memory isn't initialized.");
        return;
    }
    if (ptr == nullptr) return;
    // The guard is read only once the walk has proved that a header is there.
    mcb_t* p = block_of(ptr);
    if (p == nullptr) {
        pr_err(ERR_FAULT, "the free addr(%p) is not a block of the heap.\n", ptr);
        return;
    }
    // A block already on the free list ends here too, so a second free does not change the list or
    // the free count.
    if (p->guard != SHM_BUF_GUARD_SET) {
        pr_err(ERR_FAULT, "the free addr(%p)'s mcb was trampled. size(%u)\n", ptr,
               (unsigned)p->size);
        return;
    }
    uint32_t size = p->size;
    mm.g_free_mem_size += size;
#if MEMORY_ALLOC_STAT
    dynamic_mem_info_update(false, size);
#endif
    insert_free_mcb(p);
}

int32_t register_locked(const mem_region* regions)
{
    if (regions == nullptr) return -1;

    /* Check the whole table before touching anything. */
    uintptr_t start[MM_MAX_REGION_NUM];
    uint32_t len[MM_MAX_REGION_NUM];
    uint32_t n = 0;
    // The table ends at the first entry with size 0 or a null start.
    for (const mem_region* e = regions; e->size != 0 && e->start != nullptr; e++) {
        if (mm.region_num + n >= MM_MAX_REGION_NUM) {
            pr_err(ERR_FAULT,
                   "Memory region has reached the maximum limit, currently supports up to "
                   "(%u).\n",
                   (unsigned)MM_MAX_REGION_NUM);
            return -1;
        }
        uintptr_t s = addr(e->start);
        uintptr_t a = LUMO_MM_ALIGN(s, (uintptr_t)MM_ALIGN_SIZE_DEF);
        // The first test catches a region running past the top of the address space, the second
        // one with nothing left after aligning its start.
        if (s + e->size < s || a - s >= e->size) {
            pr_err(ERR_FAULT, "mem_region[%u] (%p, %lu) is too small or wraps around.\n",
                   (unsigned)n, (void*)e->start, (unsigned long)e->size);
            return -1;
        }
        // With 8-byte alignment, start 1003 and size 100, a is 1008, 95 bytes remain and usable is
        // 88.
        size_t usable = (e->size - (a - s)) & ~(size_t)(MM_ALIGN_SIZE_DEF - 1u);
        // A block's size must fit its header field, so the part of a larger region beyond this is
        // left unused.
        if (usable > (size_t)MM_BLOCK_MAX + MM_MCB_SIZE)
            usable = (size_t)MM_BLOCK_MAX + MM_MCB_SIZE;
        if (usable < (size_t)MM_MCB_SIZE + MM_MIN_MB_SIZE) {
            pr_err(ERR_FAULT, "mem_region[%u] size(%lu) is too small for its headers.\n",
                   (unsigned)n, (unsigned long)e->size);
            return -1;
        }
        start[n] = a;
        len[n] = (uint32_t)usable;
        for (uint32_t j = 0; j < n; j++) {
            // Half-open ranges: regions that merely touch are accepted.
            if (a < start[j] + len[j] && start[j] < a + usable) {
                pr_err(ERR_FAULT, "mem_region[%u] overlaps mem_region[%u].\n", (unsigned)n,
                       (unsigned)j);
                return -1;
            }
        }
        for (uint32_t j = 0; j < mm.region_num; j++) {
            uintptr_t fs = addr(mm.mcb_first_in_region[j]);
            uintptr_t fe = addr(mm.mcb_end_in_region[j]) + MM_MCB_SIZE;
            if (a < fe && fs < a + usable) {
                pr_err(ERR_FAULT, "mem_region[%u] overlaps a registered region.\n", (unsigned)n);
                return -1;
            }
        }
        n++;
    }
    if (n == 0) {
        pr_err(ERR_FAULT, "mem_region must have valid mr_start and mr_size!\n");
        return -1;
    }

    mcb_t* link = mm.p_mcb_end;
    uint32_t added = 0;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t idx = mm.region_num + k;
        mcb_t* first = mcb_at(start[k]);
        mcb_t* end = mcb_at(start[k] + len[k] - MM_MCB_SIZE);
        // The head is set up for the very first region only; later ones are reached through the
        // previous sentinel.
        if (idx == 0) mcb_set(&mm.mcb_free_head, SHM_BUF_GUARD_CLR, 0, first);
        mcb_set(end, SHM_BUF_GUARD_CLR, 0, nullptr);
        // The whole region starts as one free block: with len 1024 and a 16-byte header its size
        // is 1008, and its next is the sentinel.
        mcb_set(first, SHM_BUF_GUARD_CLR, (uint32_t)(addr(end) - addr(first)), end);
        if (link != nullptr) link->p_next_mcb = first;
        link = end;
        mm.mcb_first_in_region[idx] = first;
        mm.mcb_end_in_region[idx] = end;
        added += first->size;
    }
    mm.region_num += n;
    mm.p_mcb_end = link;
    mm.g_total_mem_size += added;
    mm.g_free_mem_size += added;
    mm.inited = 1;
    return 0;
}

/* Walks the blocks of every region; calls visit(block, region, index in region). */
template <typename F> int32_t walk_blocks(F visit)
{
    for (uint32_t r = 0; r < mm.region_num; r++) {
        mcb_t* end = mm.mcb_end_in_region[r];
        uint32_t count = 0;
        for (mcb_t* p = mm.mcb_first_in_region[r];; count++) {
            bool bad_guard = p->guard != SHM_BUF_GUARD_CLR && p->guard != SHM_BUF_GUARD_SET;
            // The sentinel must have size 0 and a free guard; another block needs a nonzero size
            // on the grid that ends at or before the sentinel. The walk stops at the first bad
            // header, since its size can no longer lead to the next one.
            bool bad_size = p == end ? (p->size != 0 || p->guard != SHM_BUF_GUARD_CLR)
                                     : (p->size == 0 || p->size % MM_ALIGN_SIZE_DEF != 0 ||
                                        addr(p) + p->size > addr(end));
            if (bad_guard || bad_size) {
                pr_err(ERR_FAULT, "memory mcb(%p) was trampled. guard(%x)\n", (void*)p,
                       (unsigned)p->guard);
                return -ERR_FAULT;
            }
            if (p == end) break;
            // The sentinel is checked but never passed to visit.
            visit(p, r, count);
            p = mcb_step(p, p->size);
        }
    }
    return 0;
}

} // namespace

extern "C" int32_t lumo_mm_region_register(const mem_region* p_mem_regions)
{
    // May be called repeatedly, also after lumo_mm_init: new regions are added behind the present
    // ones.
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    return register_locked(p_mem_regions);
}

extern "C" int32_t lumo_mm_init(void)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    // Also returns here when regions were registered by hand before; the default table is then not
    // read.
    if (mm.inited) return 0;
    if (register_locked(lumo_get_heap_info()) != 0) {
        pr_err(ERR_FAULT, "memory initialization failed.");
        return -ERR_FAULT;
    }
    pr_info("memory initialization succeeded.");
    return 0;
}

extern "C" void lumo_mm_reset(void)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    // Forgets all regions without touching their memory. Pointers handed out earlier are no longer
    // blocks of the heap, and allocation fails until regions are registered again.
    mm = mm_state{};
}

extern "C" void* ___malloc(uint32_t numbytes)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    // The memory is not cleared, unlike that of __lumo_malloc.
    return malloc_locked(numbytes);
}

extern "C" void ___free(void* ptr)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    free_locked(ptr);
}

extern "C" void* __lumo_malloc(size_t size, uint32_t alignment)
{
    if (size == 0) {
        pr_err(ERR_FAULT, "__lumo_malloc size is zero.\n");
        return nullptr;
    }
    // The alignment rounds the size, so 20 bytes with 16 ask for 32. The address itself lies on
    // the MM_ALIGN_SIZE_DEF grid.
    uint32_t a = alignment == LUMO_MM_ALIGN_DEFAULT ? MM_ALIGN_SIZE_DEF : alignment;
    if ((a & (a - 1u)) != 0) {
        pr_err(ERR_FAULT, "__lumo_malloc alignment(%u) is not a power of two.\n", a);
        return nullptr;
    }
    /* Oversized requests go through unrounded so that rounding cannot wrap. */
    size_t rounded = size > MALLOC_BLOCK_MEM_LIMIT ? size : LUMO_MM_ALIGN(size, (size_t)a);
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    void* p = malloc_locked(rounded);
    // A reused block still holds its former contents. The padding added by rounding is cleared as
    // well.
    if (p != nullptr) memset(p, 0, rounded);
    return p;
}

extern "C" void* __lumo_calloc(uint32_t count, size_t size)
{
    if (count == 0 || size == 0) return nullptr;
    // Dividing the limit instead of multiplying the arguments means the test itself cannot
    // overflow.
    if (size > MALLOC_BLOCK_MEM_LIMIT / count) {
        pr_err(ERR_FAULT, "__lumo_calloc count(%u) * size(%lu) exceeds the upper limit(%ld).\n",
               count, (unsigned long)size, (long)MALLOC_BLOCK_MEM_LIMIT);
        return nullptr;
    }
    return __lumo_malloc((size_t)count * size, LUMO_MM_ALIGN_DEFAULT);
}

extern "C" void* __lumo_realloc(void* ptr, size_t size)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    if (ptr == nullptr) {
        // Acts as a plain allocation, and the new memory is not cleared.
        if (size != 0) return malloc_locked(size);
        pr_err(ERR_FAULT, "__lumo_realloc ptr and size must not be zero.\n");
        return nullptr;
    }
    if (size == 0) {
        free_locked(ptr);
        return nullptr;
    }
    mcb_t* old = mm.inited ? block_of(ptr) : nullptr;
    if (old == nullptr || old->guard != SHM_BUF_GUARD_SET) {
        pr_err(ERR_FAULT, "memory overflow!\n");
        return nullptr;
    }
    // Always moves, even to shrink, so old and new block must fit in the heap together. If this
    // fails, ptr stays allocated and still belongs to the caller.
    void* p = malloc_locked(size);
    if (p == nullptr) return nullptr;
    // The usable area of the old block, which may be more than was asked for. Growing from 48 to
    // 100 copies 48 bytes and leaves the rest unset; shrinking to 20 copies 20.
    size_t keep = old->size - MM_MCB_SIZE;
    memcpy(p, ptr, size < keep ? size : keep);
    free_locked(ptr);
    return p;
}

extern "C" void __lumo_free(void* buffer)
{
    ___free(buffer);
}

extern "C" bool lumo_mm_ptr_is_valid(const void* ptr)
{
    if (ptr == nullptr) return false;
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    // Pointers outside the heap are an ordinary no and are not logged.
    if (region_of(addr(ptr) - MM_MCB_SIZE) < 0) return false;
    mcb_t* p = block_of(ptr);
    if (p != nullptr && p->guard == SHM_BUF_GUARD_SET) return true;
    // A freed block is a quiet no as well; the error below is for addresses within a region that
    // match no intact block.
    if (p != nullptr && p->guard == SHM_BUF_GUARD_CLR) return false;
    const mcb_t* h = MM_PTR_TO_MCB(ptr);
    pr_err(ERR_FAULT, "the addr(%p)'s mcb was trampled. size(%u)\n", ptr,
           (addr(h) % alignof(mcb_t)) == 0 ? (unsigned)h->size : 0u);
    return false;
}

extern "C" int32_t lumo_mm_check_guard(void)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    unsigned long sum = 0;
    // Blocks fill a region without gaps, so in an intact heap the sum equals the total size logged
    // beside it.
    int32_t rc = walk_blocks([&](mcb_t* p, uint32_t, uint32_t) { sum += p->size; });
    if (rc != 0) return rc;
    pr_info("memory guard check success. check_size(%lu) total_size(%u)\n", sum,
            mm.g_total_mem_size);
    return 0;
}

extern "C" int32_t lumo_mm_dump_block_info(void)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    /* One log line per 32 blocks: eight blanks, then groups of eight. */
    char line[8 + 32 + 4 + 1];
    size_t pos = 0;
    int32_t cur_region = -1;
    auto flush = [&]() {
        if (pos == 0) return;
        line[pos] = '\0';
        pr_info("%s", line);
        pos = 0;
    };
    int32_t rc = walk_blocks([&](mcb_t* p, uint32_t r, uint32_t count) {
        if ((int32_t)r != cur_region) {
            flush();
            cur_region = (int32_t)r;
            pr_info("mem_region[%d] first_mcb(%p)", (int)r, (void*)mm.mcb_first_in_region[r]);
        }
        // count restarts at 0 in each region, so a region's first block always begins a new line
        // and pos is at least 8 before a digit is stored.
        if ((count & DUMP_BIT_LINE_MASK) == 0) {
            flush();
            memset(line, ' ', 8);
            pos = 8;
        }
        line[pos++] = p->guard == SHM_BUF_GUARD_SET ? '1' : '0';
        if ((count & DUMP_BIT_MASK) == DUMP_BIT_MASK) line[pos++] = ' ';
    });
    // Prints the last, partly filled line, also when a damaged header ended the walk early.
    flush();
    return rc;
}

extern "C" uint32_t lumo_mm_get_total_mem_size(void)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    return mm.g_total_mem_size;
}

extern "C" uint32_t lumo_mm_get_free_mem_size(void)
{
    lumo_mutex_guard g(LUMO_MUTEX_HEAP);
    return mm.g_free_mem_size;
}

extern "C" const struct mem_control_block* lumo_mm_get_free_head(void)
{
    // Points into the live heap state, so a caller following the list must keep other threads from
    // allocating or freeing meanwhile.
    return &mm.mcb_free_head;
}

extern "C" uint32_t lumo_mm_get_region_num(void)
{
    return mm.region_num;
}

extern "C" const struct mem_control_block* lumo_mm_get_region_first(uint32_t idx)
{
    // Null past the last region, so a caller can count idx up until it gets null.
    return idx < mm.region_num ? mm.mcb_first_in_region[idx] : nullptr;
}

extern "C" const struct mem_control_block* lumo_mm_get_region_end(uint32_t idx)
{
    return idx < mm.region_num ? mm.mcb_end_in_region[idx] : nullptr;
}

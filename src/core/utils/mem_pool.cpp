/*
 * Pool of equal slots, each a one-pointer header followed by data. The header has two uses: in a
 * free slot it is a tagged link to the next free slot, in an allocated one it is the plain address
 * of the owning pool, which is how mem_pool_free finds the pool from the data pointer alone.
 * Storage comes either from the heap through mem_pool_init or from a configuration array that
 * mem_pool_reset links. The pool takes no lock around its list and counters, so callers sharing
 * one must serialise their calls.
 */
#include "lumo/utils/mem_pool.h"

#include <string.h>

#include "lumo/utils/mm.h"

namespace
{

static_assert(MP_BLK_CNT_MAX <= UINT16_MAX, "blk_total is 16 bits");
static_assert(MP_BLK_DATA_MAX <= UINT32_MAX - 2u * 8u, "blk_size is 32 bits and rounds up");
static_assert(MP_MEM_SIZE_MAX <= UINT32_MAX, "mem_size is 32 bits");
/* 65535 slots of large data would not fit 32 bits: a pool is taken only
 * when blk_total * stride <= mem_size, so every slot offset (i * stride,
 * computed in 32 bits) lies below mem_size. */

static_assert(sizeof(struct mp_blk_hdr) == sizeof(void*), "slot header is one pointer");
static_assert(MP_BLK_HDR_SIZE % alignof(void*) == 0, "data behind a header stays aligned");

inline uint32_t align_up(uint32_t x, uint32_t a)
{
    return (x + a - 1u) & ~(a - 1u);
}

// The last free slot has a null next but still carries the tag, so it differs from a header that
// was never linked. Stripping the tag gives back the link.
inline void* free_link(struct mp_blk_hdr* next)
{
    return (void*)((uintptr_t)next | MP_FREE_TAG);
}

inline bool slot_is_free(const struct mp_blk_hdr* hdr)
{
    return ((uintptr_t)hdr->next & MP_FREE_TAG) != 0;
}

/* Links every slot in address order, marks them free. */
void link_all(struct mem_pool* mp)
{
    uint8_t* base = (uint8_t*)mp->mem_addr;
    uint32_t stride = mp_get_blk_size(mp);
    for (uint32_t i = 0; i < mp->blk_total; i++) {
        struct mp_blk_hdr* hdr = (struct mp_blk_hdr*)(base + i * stride);
        struct mp_blk_hdr* next =
            i + 1u < mp->blk_total ? (struct mp_blk_hdr*)(base + (i + 1u) * stride) : nullptr;
        hdr->next = free_link(next);
    }
    mp->blk_list = (struct mp_blk_hdr*)base;
    mp->blk_free = mp->blk_total;
}

/* Checks that a slot header belongs to the pool it names. */
bool slot_in_pool(const struct mem_pool* mp, const struct mp_blk_hdr* hdr)
{
    if (mp->mem_addr == nullptr || mp->blk_size == 0) return false;
    uintptr_t base = (uintptr_t)mp->mem_addr;
    uintptr_t h = (uintptr_t)hdr;
    if (h < base || h + mp_get_blk_size(mp) > mp_slots_end(mp)) return false;
    // Rejects addresses inside a slot: with base 1000 and stride 40, header 1080 leaves remainder
    // 0, while 1084 leaves 4.
    return (h - base) % mp_get_blk_size(mp) == 0;
}

void* find_first(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn, const void* cmp_param)
{
    if (pmp == nullptr || cmp_fn == nullptr) return nullptr;
    for (void* d = mp_get_next_avail_blk_data(pmp, nullptr); d != nullptr;
         d = mp_get_next_avail_blk_data(pmp, d)) {
        if (cmp_fn(cmp_param, d)) return d;
    }
    return nullptr;
}

} // namespace

extern "C" int32_t mem_pool_init(struct mem_pool* mp, uint32_t blk_size, uint32_t blk_cnt)
{
    // The limit is tested before rounding, so that align_up cannot wrap, and again after it, since
    // rounding may step over the limit.
    if (mp == nullptr || blk_size == 0 || blk_size > MP_HEAP_BLK_DATA_MAX ||
        blk_cnt > MP_BLK_CNT_MAX)
        return -1;
    uint32_t size = align_up(blk_size, MP_BLK_ALIGN);
    if (size > MP_HEAP_BLK_DATA_MAX) return -1;
    uint64_t total = (uint64_t)(size + MP_BLK_HDR_SIZE) * blk_cnt;
    if (total > MP_MEM_SIZE_MAX) return -1;

    memset(mp, 0, sizeof(*mp));
    mp->blk_size = size;
    // An empty pool is a success: it has no storage and mem_pool_alloc returns null.
    if (blk_cnt == 0) return 0;

    void* mem = lumo_malloc((size_t)total, LUMO_MM_ALIGN_DEFAULT);
    if (mem == nullptr) return -2;
    mp->mem_addr = mem;
    mp->mem_size = (uint32_t)total;
    mp->blk_total = (uint16_t)blk_cnt;
    mp->mem_from_heap = 1;
    link_all(mp);
    return 0;
}

extern "C" void mem_pool_deinit(struct mem_pool* pmp)
{
    if (pmp == nullptr || pmp->mem_addr == nullptr) return;
    if (pmp->mem_from_heap) {
        lumo_free(pmp->mem_addr);
        pmp->mem_addr = nullptr;
        pmp->mem_from_heap = 0;
    } else {
        /* Configuration storage lives on; only forget what was in it. */
        struct mp_blk_hdr* hdr;
        // Null headers make a later mem_pool_free of an old block do nothing. mem_pool_reset must
        // link the slots again before the next use.
        foreach_mempool_block(pmp, hdr) hdr->next = nullptr;
    }
    pmp->blk_list = nullptr;
}

extern "C" int32_t mem_pool_reset(struct mem_pool* mp)
{
    if (mp == nullptr || mp->mem_addr == nullptr || mp->blk_total == 0 || mp->blk_size == 0)
        return -1;
    if ((uintptr_t)mp->mem_addr % alignof(void*) != 0) return -1;
    uint32_t stride = mp_get_blk_size(mp);
    /* A configuration array of {header, object} elements may pad each element:
     * the padding joins the slot so that the stride matches the array. */
    uint32_t padded = align_up(stride, alignof(void*));
    // With 8-byte pointers and headers, a 12-byte object gives stride 20, padded 24. If ten slots
    // have a mem_size of 240, the array really steps by 24, and blk_size becomes 16.
    if (stride != padded && (uint64_t)mp->blk_total * padded == mp->mem_size &&
        padded - MP_BLK_HDR_SIZE <= MP_BLK_DATA_MAX) {
        mp->blk_size = padded - MP_BLK_HDR_SIZE;
        stride = padded;
    }
    if (stride % alignof(void*) != 0) return -1;
    // link_all writes a header into every slot, so all of them must fit first.
    if ((uint64_t)mp->blk_total * stride > mp->mem_size) return -1;
    link_all(mp);
    return 0;
}

extern "C" void* mem_pool_alloc(struct mem_pool* pmp)
{
    if (pmp == nullptr || pmp->blk_list == nullptr || pmp->blk_free == 0) return nullptr;
    struct mp_blk_hdr* hdr = pmp->blk_list;
    /* A head that is not a free slot of this pool means a damaged pool. */
    if (!slot_in_pool(pmp, hdr) || !slot_is_free(hdr)) return nullptr;
    pmp->blk_list = (struct mp_blk_hdr*)((uintptr_t)hdr->next & ~MP_FREE_TAG);
    pmp->blk_free--;
    // Replaces the tagged link by the owner, which also marks the slot as allocated.
    hdr->next = pmp;
    return mp_get_blk_data(hdr);
}

extern "C" void mem_pool_free(void* paddr)
{
    struct mem_pool* mp = mp_get_mp_from_blk_data(paddr);
    if (mp == nullptr) return; /* null, never linked or already free */
    struct mp_blk_hdr* hdr = mp_get_blk_hdr(paddr);
    // The count check keeps blk_free from passing blk_total, even if a header wrongly names this
    // pool.
    if (!slot_in_pool(mp, hdr) || mp->blk_free >= mp->blk_total) return;
    // The freed slot becomes the head, so the next mem_pool_alloc hands it out first.
    hdr->next = free_link(mp->blk_list);
    mp->blk_list = hdr;
    mp->blk_free++;
}

extern "C" void mem_pool_del(struct mem_pool* pmp, mem_pool_data_free_hk_pre fn,
                             mem_pool_data_cmp cmp_fn, const void* cmp_param)
{
    if (pmp == nullptr || cmp_fn == nullptr) return;
    // The walk continues from d even after d was freed; the slot's memory stays in the pool, so
    // its address still marks the position.
    for (void* d = mp_get_next_avail_blk_data(pmp, nullptr); d != nullptr;
         d = mp_get_next_avail_blk_data(pmp, d)) {
        if (!cmp_fn(cmp_param, d)) continue;
        // Runs before the free, while the block is still allocated, so fn can release what the
        // data refers to.
        if (fn != nullptr) fn(d);
        mem_pool_free(d);
    }
}

extern "C" void mem_pool_del_all(struct mem_pool* pmp, mem_pool_data_free_hk_pre fn)
{
    if (pmp == nullptr) return;
    for (void* d = mp_get_next_avail_blk_data(pmp, nullptr); d != nullptr;
         d = mp_get_next_avail_blk_data(pmp, d)) {
        if (fn != nullptr) fn(d);
        mem_pool_free(d);
    }
}

extern "C" bool mem_pool_find(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn, const void* cmp_param)
{
    return find_first(pmp, cmp_fn, cmp_param) != nullptr;
}

extern "C" void* mem_pool_find_blk(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn,
                                   const void* cmp_param)
{
    return find_first(pmp, cmp_fn, cmp_param);
}

extern "C" bool mem_pool_get_copy(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn,
                                  const void* cmp_param, void* copy_dest, uint32_t size)
{
    // A larger size would read past the slot's data; a smaller one copies just the leading bytes.
    // pmp is tested here because blk_size is read before find_first runs.
    if (pmp == nullptr || copy_dest == nullptr || size > pmp->blk_size) return false;
    void* d = find_first(pmp, cmp_fn, cmp_param);
    if (d == nullptr) return false;
    memcpy(copy_dest, d, size);
    return true;
}

extern "C" bool mem_pool_get_reference(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn,
                                       const void* cmp_param, void** reference)
{
    void* d = find_first(pmp, cmp_fn, cmp_param);
    if (d == nullptr) return false;
    // Points into the pool itself, so it holds only until the block is freed. Without a match
    // *reference is left as it was.
    if (reference != nullptr) *reference = d;
    return true;
}

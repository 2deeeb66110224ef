/* Fixed-size block pools: contiguous slots, each behind a one-pointer header
 * that links the free list while the slot is free and names the owning pool
 * while it is in use. Release is LIFO. No locking: one processing context. */
#ifndef LUMO_UTILS_MEM_POOL_H
#define LUMO_UTILS_MEM_POOL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LUMO_TYPEOF
#define LUMO_TYPEOF(x) __typeof__(x)
#endif

/* Header of a slot. In use: `next` is the owning struct mem_pool. Free: `next`
 * is the next free header with bit 0 set (MP_FREE_TAG alone ends the list), so
 * a free-list link can never be mistaken for a pool. Null: never linked. */
struct mp_blk_hdr {
    void* next;
};

#define MP_BLK_HDR_SIZE ((uint32_t)sizeof(struct mp_blk_hdr))
#define MP_FREE_TAG ((uintptr_t)1u)
/* Data sizes are rounded so that every header and every slot's data stay
 * aligned for pointers and doubles. */
#define MP_BLK_ALIGN ((uint32_t)(sizeof(void*) > 4 ? 8u : 4u))
#define MP_BLK_IDX_INVALID ((uint16_t)0xFFFFu)
/* Slot counts are 16 bits; slot data and the storage of all slots have 32,
 * so that a history of large samples and a pool of a hundred or more remote
 * participants (several hundred bytes each) still fit. */
#define MP_BLK_CNT_MAX 0xFFFFu
#define MP_BLK_DATA_MAX 0x7FFFFFFFu
/* Pools taken from the heap at run time keep slots of 16 bits of data; only
 * the static configuration gives larger ones (histories of large samples). */
#define MP_HEAP_BLK_DATA_MAX 0xFFFFu
#define MP_MEM_SIZE_MAX 0xFFFFFFFFu

struct mem_pool {
    void* mem_addr;              /* the slots, contiguous */
    uint32_t mem_size;           /* bytes of all slots */
    uint16_t blk_total;          /* number of slots */
    uint16_t blk_free;           /* number of free slots = length of the free list */
    uint32_t blk_size;           /* data bytes per slot, header excluded */
    struct mp_blk_hdr* blk_list; /* head of the free list (untagged) */
    uint8_t mem_from_heap;       /* set by mem_pool_init; configuration pools keep 0 */
};

/* Initialiser of a pool over a static array whose elements are
 * { struct mp_blk_hdr hdr; T obj; }: the stride equals the element size, so
 * padding of the element is part of the slot. Link it with mem_pool_reset. */
#define MEM_POOL_STATIC_INIT(array_)                                                               \
    {                                                                                              \
        (void*)(array_), (uint32_t)sizeof(array_),                                                 \
            (uint16_t)(sizeof(array_) / sizeof((array_)[0])),                                      \
            (uint16_t)(sizeof(array_) / sizeof((array_)[0])),                                      \
            (uint32_t)(sizeof((array_)[0]) - MP_BLK_HDR_SIZE), NULL, 0                             \
    }

/* True when a static array of such elements fits the record's fields; the
 * generated configuration asserts it for every pool it defines. */
#define MEM_POOL_STATIC_FITS(array_)                                                               \
    (sizeof(array_) / sizeof((array_)[0]) <= MP_BLK_CNT_MAX &&                                     \
     sizeof((array_)[0]) - MP_BLK_HDR_SIZE <= MP_BLK_DATA_MAX &&                                   \
     (unsigned long long)sizeof(array_) <= MP_MEM_SIZE_MAX)

/* Caller's parameter first, a slot's data second; true when the slot matches. */
typedef bool (*mem_pool_data_cmp)(const void* cmp_param, const void* data);
/* Called with a slot's data just before the slot is released. */
typedef void (*mem_pool_data_free_hk_pre)(void* data);

/* 0 success, -1 bad argument (null pool, size 0, more than MP_BLK_CNT_MAX
 * slots, data beyond MP_HEAP_BLK_DATA_MAX or storage beyond MP_MEM_SIZE_MAX),
 * -2 no memory. blk_cnt 0 gives an empty pool. */
int32_t mem_pool_init(struct mem_pool* mp, uint32_t blk_size, uint32_t blk_cnt);
/* Heap storage goes back to the heap (mem_addr cleared). Storage of the static
 * configuration is kept: its slots are only marked unused and the free list
 * emptied, so mem_pool_reset makes the pool ready again. */
void mem_pool_deinit(struct mem_pool* pmp);
/* Marks all slots free and links them in address order; 0, or -1. */
int32_t mem_pool_reset(struct mem_pool* mp);
void* mem_pool_alloc(struct mem_pool* pmp);
/* Null, never-linked and already free slots are ignored. */
void mem_pool_free(void* paddr);
void mem_pool_del(struct mem_pool* pmp, mem_pool_data_free_hk_pre fn, mem_pool_data_cmp cmp_fn,
                  const void* cmp_param);
void mem_pool_del_all(struct mem_pool* pmp, mem_pool_data_free_hk_pre fn);
bool mem_pool_find(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn, const void* cmp_param);
void* mem_pool_find_blk(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn, const void* cmp_param);
/* False when nothing matches or size exceeds blk_size. */
bool mem_pool_get_copy(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn, const void* cmp_param,
                       void* copy_dest, uint32_t size);
bool mem_pool_get_reference(struct mem_pool* pmp, mem_pool_data_cmp cmp_fn, const void* cmp_param,
                            void** reference);

static inline bool mem_pool_is_valid(const struct mem_pool* pmp)
{
    return pmp != NULL && pmp->mem_addr != NULL && pmp->mem_size != 0 && pmp->blk_total != 0 &&
           pmp->blk_size != 0;
}
static inline uint16_t mem_pool_total_blk_cnt(const struct mem_pool* pmp)
{
    return pmp ? pmp->blk_total : 0;
}
static inline uint16_t mem_pool_free_blk_cnt(const struct mem_pool* pmp)
{
    return pmp ? pmp->blk_free : 0;
}
static inline uint16_t mem_pool_avail_blk_cnt(const struct mem_pool* pmp)
{
    return pmp ? (uint16_t)(pmp->blk_total - pmp->blk_free) : 0;
}
static inline bool mem_pool_has_not_avail_data(const struct mem_pool* pmp)
{
    return pmp == NULL || pmp->blk_free == pmp->blk_total;
}
static inline uint32_t mp_get_blk_size(const struct mem_pool* mp)
{
    return (uint32_t)mp->blk_size + MP_BLK_HDR_SIZE;
}
static inline uint8_t* mp_get_end_addr(const struct mem_pool* mp)
{
    return mp->mem_addr ? (uint8_t*)mp->mem_addr + mp->mem_size : NULL;
}
/* End of the last whole slot: slots never reach past mem_size or blk_total. */
static inline uintptr_t mp_slots_end(const struct mem_pool* mp)
{
    uintptr_t span = (uintptr_t)mp->blk_total * mp_get_blk_size(mp);
    if (span > mp->mem_size) span = mp->mem_size;
    return (uintptr_t)mp->mem_addr + span;
}
static inline void* mp_get_first_blk_data(const struct mem_pool* mp)
{
    return mp->mem_addr ? (uint8_t*)mp->mem_addr + MP_BLK_HDR_SIZE : NULL;
}
static inline void* mp_get_next_blk_data(const struct mem_pool* mp, const void* pdata)
{
    return (uint8_t*)pdata + mp_get_blk_size(mp);
}
static inline struct mp_blk_hdr* mp_get_blk_hdr(const void* pdata)
{
    return (struct mp_blk_hdr*)((uint8_t*)pdata - MP_BLK_HDR_SIZE);
}
static inline void* mp_get_blk_data(const struct mp_blk_hdr* blk_hdr)
{
    return (uint8_t*)blk_hdr + MP_BLK_HDR_SIZE;
}
static inline struct mp_blk_hdr* mp_get_blk_hdr_by_idx(const struct mem_pool* mp, uint32_t idx)
{
    return (struct mp_blk_hdr*)((uint8_t*)mp->mem_addr + idx * mp_get_blk_size(mp));
}
#define MP_BLK_HDR(mp, idx) mp_get_blk_hdr_by_idx((mp), (idx))
static inline void* mp_get_blk_data_by_idx(const struct mem_pool* mp, uint32_t idx)
{
    if (mp == NULL || mp->mem_addr == NULL || idx >= mp->blk_total) return NULL;
    return mp_get_blk_data(mp_get_blk_hdr_by_idx(mp, idx));
}
/* The owning pool of a slot in use; null for a free or never-linked slot. */
static inline struct mem_pool* mp_get_mp_from_blk_data(const void* pdata)
{
    if (pdata == NULL) return NULL;
    void* owner = mp_get_blk_hdr(pdata)->next;
    if (owner == NULL || ((uintptr_t)owner & MP_FREE_TAG) != 0) return NULL;
    return (struct mem_pool*)owner;
}
static inline bool mp_blk_data_is_valid(const struct mem_pool* mp, const void* pdata)
{
    return mp != NULL && pdata != NULL && mp_get_blk_hdr(pdata)->next == (const void*)mp;
}
/* Index of a slot in use; MP_BLK_IDX_INVALID when it is not in use. */
static inline uint16_t mp_get_blk_data_idx(const void* pdata)
{
    const struct mem_pool* mp = mp_get_mp_from_blk_data(pdata);
    if (mp == NULL || mp->mem_addr == NULL) return MP_BLK_IDX_INVALID;
    uintptr_t off = (uintptr_t)mp_get_blk_hdr(pdata) - (uintptr_t)mp->mem_addr;
    return (uint16_t)(off / mp_get_blk_size(mp));
}
/* Data of the next slot in use after pdata (from slot 0 when pdata is null) in
 * address order, or null. Reads the pool's geometry anew on every call, so a
 * walk may release its current slot or end because the pool was released. */
static inline void* mp_get_next_avail_blk_data(const struct mem_pool* mp, const void* pdata)
{
    if (mp == NULL || mp->mem_addr == NULL || mp->blk_size == 0) return NULL;
    uintptr_t base = (uintptr_t)mp->mem_addr;
    uintptr_t stride = mp_get_blk_size(mp);
    uintptr_t end = mp_slots_end(mp);
    uintptr_t cand;
    if (pdata == NULL) {
        cand = base + MP_BLK_HDR_SIZE;
    } else {
        uintptr_t cur = (uintptr_t)pdata;
        if (cur < base + MP_BLK_HDR_SIZE || cur >= end) return NULL;
        cand = cur + stride;
    }
    for (; cand + mp->blk_size <= end; cand += stride) {
        if (mp_get_blk_hdr((const void*)cand)->next == (const void*)mp) return (void*)cand;
    }
    return NULL;
}

/* Every slot's header. */
#define foreach_mempool_block(pmp, pblk)                                                           \
    for ((pblk) = (struct mp_blk_hdr*)(pmp)->mem_addr;                                             \
         (pblk) != NULL && (uintptr_t)(pblk) + mp_get_blk_size(pmp) <= mp_slots_end(pmp);          \
         (pblk) = (struct mp_blk_hdr*)((uint8_t*)(pblk) + mp_get_blk_size(pmp)))
/* Every slot's data, in use or not. */
#define foreach_mempool_data(pmp, pblk)                                                            \
    for ((pblk) = (LUMO_TYPEOF(pblk))mp_get_first_blk_data(pmp);                                   \
         (pblk) != NULL && (uintptr_t)(pblk) + (pmp)->blk_size <= mp_slots_end(pmp);               \
         (pblk) = (LUMO_TYPEOF(pblk))mp_get_next_blk_data(pmp, pblk))
/* The data of the slots in use. */
#define foreach_mempool_avail_data(pmp, pdata)                                                     \
    for ((pdata) = (LUMO_TYPEOF(pdata))mp_get_next_avail_blk_data(pmp, NULL); (pdata) != NULL;     \
         (pdata) = (LUMO_TYPEOF(pdata))mp_get_next_avail_blk_data(pmp, pdata))

#ifdef __cplusplus
}
#endif

#endif

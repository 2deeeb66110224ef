/* Private first-fit heap over host-supplied regions. Every block carries a
 * header in front of its user area; free blocks form one address-ordered list
 * and neighbours merge on release. Entry points are serialised by a mutex
 * because the socket thread allocates too (TCP accept). */
#ifndef LUMO_UTILS_MM_H
#define LUMO_UTILS_MM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/port/sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Granularity of region starts, block sizes and request sizes: 8 on 64-bit
 * hosts so that pointers and doubles in blocks are aligned. */
#define MM_ALIGN_SIZE_DEF ((uint32_t)(sizeof(void*) > 4 ? 8u : 4u))
#define SHM_BUF_GUARD_SET 0x5au
#define SHM_BUF_GUARD_CLR 0x6bu
#define MALLOC_BLOCK_MEM_LIMIT 0xFFFFFFu /* largest value of the 24-bit size field */
#define DUMP_BIT 3
#define DUMP_BIT_MASK 7
#define DUMP_BIT_LINE 5
#define DUMP_BIT_LINE_MASK 31

#define LUMO_MM_ALIGN_DEFAULT 0u
#define LUMO_MM_ALIGN(x, a) (((x) + (a)-1u) & ~((a)-1u))

/* Region table entries are the host's lumo_heap_region_t {start, size}; a table
 * ends at the first entry whose size is 0 or whose start is null. */
typedef lumo_heap_region_t mem_region;

struct mem_control_block {
    uint32_t guard : 8;                   /* SHM_BUF_GUARD_SET allocated, SHM_BUF_GUARD_CLR free */
    uint32_t size : 24;                   /* whole block, header included; 0 for sentinels */
    struct mem_control_block* p_next_mcb; /* free-list link; null while allocated */
};

#define MM_MCB_SIZE ((uint32_t)LUMO_MM_ALIGN(sizeof(struct mem_control_block), MM_ALIGN_SIZE_DEF))
#define MM_MIN_MB_SIZE (2u * MM_MCB_SIZE)
#define MM_PTR_TO_MCB(ptr) ((struct mem_control_block*)((uint8_t*)(ptr)-MM_MCB_SIZE))
#define MM_MCB_TO_PTR(mcb) ((void*)((uint8_t*)(mcb) + MM_MCB_SIZE))

/* Registers the host's regions once; 0, or -ERR_FAULT. */
int32_t lumo_mm_init(void);
/* 0, or -1 with nothing changed: the whole table is checked first (count,
 * minimum size, overlaps). Regions above the 24-bit block limit are clipped.
 * A successful registration makes the heap usable. */
int32_t lumo_mm_region_register(const mem_region* p_mem_regions);
/* Forgets every region and block (tests, restart after a failed start). */
void lumo_mm_reset(void);

void* ___malloc(uint32_t numbytes);
void ___free(void* ptr);
/* Zeroed; alignment 0 rounds the size to MM_ALIGN_SIZE_DEF, otherwise to the
 * given power of two. Block addresses are always MM_ALIGN_SIZE_DEF aligned. */
void* __lumo_malloc(size_t size, uint32_t alignment);
void* __lumo_calloc(uint32_t count, size_t size);
void* __lumo_realloc(void* ptr, size_t size);
/* Refuses (with an error line, no change) anything that is not an allocated
 * block of this heap. */
void __lumo_free(void* buffer);

static inline void* lumo_malloc(size_t size, uint32_t alignment)
{
    return __lumo_malloc(size, alignment);
}
static inline void* lumo_calloc(uint32_t count, size_t size)
{
    return __lumo_calloc(count, size);
}
static inline void lumo_free(void* buffer)
{
    __lumo_free(buffer);
}

#define lumo_allocate_struct(dest_, type_) (*(dest_) = (type_*)lumo_calloc(1u, sizeof(type_)))
#define lumo_allocate_array(dest_, count_, type_)                                                  \
    (*(dest_) = (type_*)lumo_calloc((uint32_t)(count_), sizeof(type_)))
#define lumo_allocate_string(string_, size_)                                                       \
    (*(string_) = (char*)lumo_calloc((uint32_t)(size_) + 1u, 1u))
#define lumo_free_struct(ptr_) lumo_free(ptr_)
#define lumo_free_array(ptr_) lumo_free(ptr_)
#define lumo_free_string(ptr_) lumo_free(ptr_)

/* True for an allocated block of this heap. */
bool lumo_mm_ptr_is_valid(const void* ptr);
/* Walks every block of every region; 0, or -ERR_FAULT at the first bad header. */
int32_t lumo_mm_check_guard(void);
int32_t lumo_mm_dump_block_info(void);
uint32_t lumo_mm_get_total_mem_size(void);
uint32_t lumo_mm_get_free_mem_size(void);

/* Introspection for diagnostics and tests; read without the lock, so only
 * while no other thread uses the heap. */
const struct mem_control_block* lumo_mm_get_free_head(void);
uint32_t lumo_mm_get_region_num(void);
const struct mem_control_block* lumo_mm_get_region_first(uint32_t idx);
const struct mem_control_block* lumo_mm_get_region_end(uint32_t idx);

#ifdef __cplusplus
}
#endif

#endif

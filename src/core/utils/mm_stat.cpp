/*
 * Keeps running totals of dynamic memory use in one global struct. Callers report each allocation
 * and release with its size, and the getters and the log dump read the same struct back.
 */
#include "lumo/utils/mm_stat.h"

#include "lumo/utils/log.h"

struct dynamic_mem dynamic_mem_info;

extern "C" void dynamic_mem_info_update(bool alloc, size_t size)
{
    struct dynamic_mem* d = &dynamic_mem_info;
    if (alloc) {
        d->alloc_cnt++;
        d->cur_used_size += size;
        if (d->max_block_size < size) d->max_block_size = size;
        // Must follow the update of cur_used_size, or the peak would miss the block just counted.
        if (d->max_used_size < d->cur_used_size) d->max_used_size = d->cur_used_size;
    } else {
        d->free_cnt++;
        // Clamped because size_t would wrap: releasing 150 with 100 in use gives 0.
        d->cur_used_size = d->cur_used_size >= size ? d->cur_used_size - size : 0;
    }
}

extern "C" void dynamic_mem_info_reset(void)
{
    dynamic_mem_info = dynamic_mem{};
}

extern "C" size_t dynamic_mem_get_cur_used(void)
{
    return dynamic_mem_info.cur_used_size;
}

extern "C" size_t dynamic_mem_get_max_used(void)
{
    return dynamic_mem_info.max_used_size;
}

extern "C" void dynamic_mem_info_show(const char* extra_info)
{
    const struct dynamic_mem* d = &dynamic_mem_info;
    if (extra_info != nullptr) pr_info("%s\n", extra_info);
    pr_info("alloc count %d\n", (int)d->alloc_cnt);
    pr_info("free  count %d\n", (int)d->free_cnt);
    // No limit is tracked here, so the LIMIT columns are constant zeros.
    pr_info("max_block_size %dBytes(%dKB), LIMIT %dBytes(%dKB)\n", (int)d->max_block_size,
            (int)(d->max_block_size >> 10), 0, 0);
    pr_info(
        "cur_used_size %ldBytes(%ldKB), max_used_size %ldBytes(%ldKB), LIMIT %ldBytes(%ldKB)\n\n",
        (long)d->cur_used_size, (long)(d->cur_used_size >> 10), (long)d->max_used_size,
        (long)(d->max_used_size >> 10), 0L, 0L);
}

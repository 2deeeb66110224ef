/* Usage statistics of the private heap. */
#ifndef LUMO_UTILS_MM_STAT_H
#define LUMO_UTILS_MM_STAT_H

#include <stdbool.h>
#include <stddef.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynamic_mem {
    size_t alloc_cnt;      /* successful allocations */
    size_t free_cnt;       /* successful releases */
    size_t max_block_size; /* largest block handed out, header included */
    size_t cur_used_size;  /* bytes of allocated blocks now, headers included */
    size_t max_used_size;  /* highest cur_used_size seen */
};

extern struct dynamic_mem dynamic_mem_info;

/* Called by the allocator with the whole block size. */
void dynamic_mem_info_update(bool alloc, size_t size);
void dynamic_mem_info_reset(void);
size_t dynamic_mem_get_cur_used(void);
size_t dynamic_mem_get_max_used(void);
void dynamic_mem_info_show(const char* extra_info);

#ifdef __cplusplus
}
#endif

#endif

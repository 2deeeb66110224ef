/* One line of a program's resource figures, for the network laboratory's
 * checks that a peer lost and found again leaves nothing behind: slots in use
 * of the participant's pools (remote participants, timers) and of the
 * endpoint's matched-peer pool, and the private heap. A writer adds how many
 * changes it resent on request and how many HEARTBEAT rounds it sent. */
#ifndef UDP_TEST_LAB_STATS_H
#define UDP_TEST_LAB_STATS_H

#include <stdio.h>

#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/utils/mm_stat.h"

static inline unsigned lab_pool_used(const struct mem_pool* mp)
{
    return (unsigned)(mp->blk_total - mp->blk_free);
}

/* w or r may be null. */
static inline void lab_stats_print(const char* prog, long long t_ms, const struct participant* p,
                                   const struct writer* w, const struct reader* r)
{
    printf("%s: stats t=%lld remotes=%u timers=%u heap=%zu heap_blocks=%zu", prog, t_ms,
           lab_pool_used(&p->proxies), lab_pool_used(&p->timers), dynamic_mem_info.cur_used_size,
           dynamic_mem_info.alloc_cnt - dynamic_mem_info.free_cnt);
    if (w != NULL)
        printf(" matched=%u resent=%u heartbeats=%u", lab_pool_used(&w->proxies),
               (unsigned)w->writer_status.resent,
               (unsigned)(w->writer_status.hb_count > 0 ? w->writer_status.hb_count - 1 : 0));
    if (r != NULL) printf(" matched=%u", lab_pool_used(&r->proxies));
    printf("\n");
}

#endif

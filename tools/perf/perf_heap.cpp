/* lumo_perf's resource figures. */
#include "perf_heap.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumo/lumo.h"
#include "lumo/utils/mm_stat.h"
#include "lumo_perf_config.h"

namespace perf
{

// Takes memory and pool figures as plain value snapshots, so that two taken at different times can
// be printed and compared. heap_now and pools_now yield the two halves of a stat_snapshot, and
// heap_flat and stats_grew judge a pair, with the earlier one passed first. Resident memory is
// read separately, from the process's status text in /proc.
void rss_kb(long* now, long* peak)
{
    *now = *peak = -1;
    // Both results are already -1 here, so a failed open, or a status text lacking one of the two
    // lines, leaves that figure unknown.
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        // strtol skips the blanks after the colon and stops at the unit.
        if (strncmp(line, "VmRSS:", 6) == 0) *now = strtol(line + 6, nullptr, 10);
        if (strncmp(line, "VmHWM:", 6) == 0) *peak = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
}

heap_snapshot heap_now()
{
    struct mallinfo2 mi = mallinfo2();
    // Filled by position, so the order must follow the fields of heap_snapshot. uordblks leaves
    // out blocks that malloc mapped singly; hblkhd counts those.
    return {dynamic_mem_info.alloc_cnt, dynamic_mem_info.free_cnt, dynamic_mem_info.cur_used_size,
            mi.uordblks, mi.hblkhd};
}

void print_heap(const char* when, const heap_snapshot& h)
{
    printf("heap at %-5s: private %zu allocations, %zu releases, %zu B in use; "
           "system %zu B in use, %zu B mapped\n",
           when, h.lumo_allocs, h.lumo_frees, h.lumo_used, h.sys_used, h.sys_mmapped);
}

bool heap_flat(const heap_snapshot& a, const heap_snapshot& b)
{
    // Comparing the allocation count also catches a block taken and released in between: 40 then
    // 41 allocations with equal bytes in use is not flat.
    return a.lumo_allocs == b.lumo_allocs && a.lumo_used == b.lumo_used &&
           a.sys_used == b.sys_used && a.sys_mmapped == b.sys_mmapped;
}

pool_snapshot pools_now(const struct participant* p)
{
    pool_snapshot u{};
    u.remote_ptcps = mem_pool_avail_blk_cnt(&p->proxies);
    u.timers = mem_pool_avail_blk_cnt(&p->timers);
    // These pools belong to the global endpoint arrays, not to p, so the sums run over every
    // configured slot. A reader's proxies count as writer proxies, and a writer's as reader
    // proxies.
    for (uint32_t i = 0; i < LUMO_CFG_READER_NUM; i++) {
        u.writer_proxies += mem_pool_avail_blk_cnt(&lumo_readers[i].proxies);
        u.histories += mem_pool_avail_blk_cnt(&lumo_readers[i].history.cache_change);
    }
    for (uint32_t i = 0; i < LUMO_CFG_WRITER_NUM; i++) {
        u.reader_proxies += mem_pool_avail_blk_cnt(&lumo_writers[i].proxies);
        u.histories += mem_pool_avail_blk_cnt(&lumo_writers[i].history.cache_change);
    }
    return u;
}

void print_stats(const char* when, const stat_snapshot& s)
{
    printf("statistics at %-5s: private heap %zu B in use, system heap %zu B in use, %zu B "
           "mapped; pools in use: remote participants %u, timers %u, reader proxies %u, "
           "writer proxies %u, history slots %u\n",
           when, s.heap.lumo_used, s.heap.sys_used, s.heap.sys_mmapped,
           (unsigned)s.pools.remote_ptcps, (unsigned)s.pools.timers,
           (unsigned)s.pools.reader_proxies, (unsigned)s.pools.writer_proxies,
           (unsigned)s.pools.histories);
}

bool stats_grew(const stat_snapshot& a, const stat_snapshot& b)
{
    // One larger figure is enough, and a smaller one never offsets it.
    return b.heap.lumo_used > a.heap.lumo_used || b.heap.sys_used > a.heap.sys_used ||
           b.heap.sys_mmapped > a.heap.sys_mmapped || b.pools.timers > a.pools.timers ||
           b.pools.reader_proxies > a.pools.reader_proxies ||
           b.pools.writer_proxies > a.pools.writer_proxies;
}

} // namespace perf

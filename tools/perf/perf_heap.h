/* lumo_perf's resource figures: resident memory, heap snapshots (the
 * middleware's private heap and the C library's) and the slots in use of the
 * participant's pools. */
#ifndef LUMO_TOOLS_PERF_HEAP_H
#define LUMO_TOOLS_PERF_HEAP_H

#include <stddef.h>
#include <stdint.h>

struct participant;

namespace perf
{

/* VmRSS and VmHWM in kB; -1 when unknown. */
void rss_kb(long* now, long* peak);

struct heap_snapshot {
    size_t lumo_allocs, lumo_frees, lumo_used; /* the middleware's private heap */
    size_t sys_used, sys_mmapped;              /* the C library's heap */
};

heap_snapshot heap_now();
void print_heap(const char* when, const heap_snapshot& h);
/* Nothing allocated and no byte more in use between a and b. */
bool heap_flat(const heap_snapshot& a, const heap_snapshot& b);

/* Slots in use of the participant's pools. Histories follow the traffic (a
 * keep-last writer keeps its last samples): shown, never compared. */
struct pool_snapshot {
    uint32_t remote_ptcps, timers, reader_proxies, writer_proxies, histories;
};

/* Heap and pools together, for runs where peers come and go: allocations
 * made for one peer and released with it do not count, bytes in use do. */
struct stat_snapshot {
    heap_snapshot heap;
    pool_snapshot pools;
};

pool_snapshot pools_now(const struct participant* p);
void print_stats(const char* when, const stat_snapshot& s);
/* b uses more heap or more pool slots (histories aside) than a. */
bool stats_grew(const stat_snapshot& a, const stat_snapshot& b);

} // namespace perf

#endif

/* lumo_perf's receive bookkeeping: order, gaps, late arrivals, duplicates
 * and wrong samples, counted per writer when peers restart. */
#ifndef LUMO_TOOLS_PERF_RX_H
#define LUMO_TOOLS_PERF_RX_H

#include <stdint.h>

#include "lumo/rtps/guid.h"

namespace perf
{

constexpr uint32_t MISSING_BITS = 1u << 16; /* late arrivals recognised this far back */
struct rx_books {
    uint64_t received, lost, out_of_order, duplicates, wrong;
    uint32_t next; /* next sequence number expected */
    uint32_t missing[MISSING_BITS / 32];
    uint64_t first_ns, last_ns;
    /* --restarts: the writer whose samples are being counted, and how many
     * writers were followed; each one's count starts at its first sample */
    struct rtps_guid writer;
    uint32_t segments;
};
extern rx_books rx;

/* One sample of number seq received, its content ok or not. */
void rx_account(uint32_t seq, bool ok);
/* --restarts: a sample of another writer than the last one starts that
 * writer's count at its number. */
void rx_follow_writer(const struct rtps_guid& writer, uint32_t seq);

} // namespace perf

#endif

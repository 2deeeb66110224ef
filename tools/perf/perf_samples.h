/* lumo_perf's samples: every size through one layout {seq, check, fill},
 * filled and checked byte for byte. */
#ifndef LUMO_TOOLS_PERF_SAMPLES_H
#define LUMO_TOOLS_PERF_SAMPLES_H

#include <stddef.h>
#include <stdint.h>

#include "LumoPerfPlugin.h"

namespace perf
{

struct size_entry {
    uint32_t size;
    uint32_t fill_len;
    const char* ping_topic;
    const char* pong_topic;
};

extern const size_entry sizes[5];

/* Every generated sample type is {uint32 seq; uint32 check; uint8 fill[N]}. */
struct sample_view {
    uint32_t seq;
    uint32_t check;
    uint8_t fill[1];
};
static_assert(offsetof(LumoPerf_Sample64, fill) == offsetof(sample_view, fill), "common layout");
static_assert(offsetof(LumoPerf_Sample8192, fill) == offsetof(sample_view, fill), "common layout");

/* Large enough for the largest type; one for writing, one for taking. */
union sample_store {
    LumoPerf_Sample8192 big;
    sample_view v;
};
extern sample_store tx_sample, rx_sample;

/* The fill ramp; once before the first sample. */
void ramp_init();
void fill_sample(sample_view* s, uint32_t seq, const size_entry* e);
bool sample_ok(const sample_view* s, const size_entry* e);

} // namespace perf

#endif

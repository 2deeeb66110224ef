/* lumo_perf's round-trip histogram: 100 ns steps to 1 ms, 10 us steps to
 * 100 ms, beyond that only counted. */
#ifndef LUMO_TOOLS_PERF_HIST_H
#define LUMO_TOOLS_PERF_HIST_H

#include <stdint.h>

namespace perf
{

constexpr uint32_t FINE_STEPS = 10000, COARSE_STEPS = 9900;
struct latency_hist {
    uint32_t fine[FINE_STEPS];
    uint32_t coarse[COARSE_STEPS];
    uint32_t beyond;
    uint64_t n, min_ns, max_ns, sum_ns;
};
extern latency_hist hist;

void hist_add(uint64_t ns);
/* Upper edge of the step holding the q-quantile, in microseconds. */
double hist_quantile_us(double q);

} // namespace perf

#endif

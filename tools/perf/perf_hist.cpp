/* lumo_perf's round-trip histogram. */
#include "perf_hist.h"

namespace perf
{

// Counts round trips into fixed steps, so adding a sample costs the same however many came before,
// and quantiles are found later by summing the steps from the shortest upwards.
latency_hist hist;

void hist_add(uint64_t ns)
{
    // The n == 0 test lets the first sample replace the initial zero, so n must be raised
    // afterwards.
    if (hist.n == 0 || ns < hist.min_ns) hist.min_ns = ns;
    if (ns > hist.max_ns) hist.max_ns = ns;
    hist.n++;
    hist.sum_ns += ns;
    // 1234567 ns lands in coarse step 23, whose upper edge reads back as 1240 us.
    if (ns < 1000000u)
        hist.fine[ns / 100u]++;
    else if (ns < 100000000u)
        hist.coarse[(ns - 1000000u) / 10000u]++;
    else
        hist.beyond++;
}

double hist_quantile_us(double q)
{
    if (hist.n == 0) return 0.0;
    // Rank of the wanted sample, counted from 1: q 0.99 of 1000 samples gives 990.
    uint64_t want = (uint64_t)(q * (double)(hist.n - 1)) + 1, seen = 0;
    for (uint32_t i = 0; i < FINE_STEPS; i++) {
        seen += hist.fine[i];
        if (seen >= want) return (i + 1) * 0.1;
    }
    for (uint32_t i = 0; i < COARSE_STEPS; i++) {
        seen += hist.coarse[i];
        if (seen >= want) return 1000.0 + (i + 1) * 10.0;
    }
    // The rank lies among the samples of 100 ms and more, which have no steps, so the longest one
    // stands in.
    return hist.max_ns / 1000.0;
}

} // namespace perf

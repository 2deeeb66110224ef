/* lumo_perf's samples. */
#include "perf_samples.h"

#include <string.h>

namespace perf
{

namespace
{

template <typename T> constexpr uint32_t fill_len_of()
{
    return (uint32_t)sizeof(((T*)nullptr)->fill);
}

uint32_t check_of(uint32_t seq, uint32_t size)
{
    return (seq * 2654435761u) ^ (size << 16) ^ 0x5A5AA5A5u;
}

/* fill[i] = check + i (mod 256): a window of this ramp, so that filling and
 * checking are one memcpy and one memcmp, not a loop over the bytes. */
uint8_t ramp[sizeof(LumoPerf_Sample8192) + 256];

} // namespace

const size_entry sizes[5] = {
    {16, fill_len_of<LumoPerf_Sample16>(), "perf_ping_16", "perf_pong_16"},
    {64, fill_len_of<LumoPerf_Sample64>(), "perf_ping_64", "perf_pong_64"},
    {256, fill_len_of<LumoPerf_Sample256>(), "perf_ping_256", "perf_pong_256"},
    {1024, fill_len_of<LumoPerf_Sample1024>(), "perf_ping_1024", "perf_pong_1024"},
    {8192, fill_len_of<LumoPerf_Sample8192>(), "perf_ping_8192", "perf_pong_8192"},
};

sample_store tx_sample, rx_sample;

void ramp_init()
{
    for (size_t i = 0; i < sizeof(ramp); i++)
        ramp[i] = (uint8_t)i;
}

void fill_sample(sample_view* s, uint32_t seq, const size_entry* e)
{
    s->seq = seq;
    s->check = check_of(seq, e->size);
    memcpy(s->fill, ramp + (s->check & 0xFFu), e->fill_len);
}

bool sample_ok(const sample_view* s, const size_entry* e)
{
    return s->check == check_of(s->seq, e->size) &&
           memcmp(s->fill, ramp + (s->check & 0xFFu), e->fill_len) == 0;
}

} // namespace perf

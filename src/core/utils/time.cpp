/*
 * Does time arithmetic in signed 64-bit nanoseconds on top of the host clock. Results that would
 * be negative become 0 before they are returned as unsigned. A measurement needs start and then
 * end on the same struct.
 */
#include "lumo/utils/time.h"

#include "lumo/port/sys.h"
#include "lumo/utils/log.h"

namespace
{

int64_t to_ns(int64_t sec, int64_t nsec)
{
    /* |sec| < 2^33 here, so the product stays far inside 64 bits. */
    return sec * TIME_NSEC_PER_SEC + nsec;
}

uint64_t clamp_ns(int64_t ns)
{
    return ns < 0 ? 0 : (uint64_t)ns;
}

int64_t now_ns()
{
    int32_t sec = 0;
    uint32_t nsec = 0;
    lumo_get_time(&sec, &nsec);
    return to_ns(sec, nsec);
}

} // namespace

extern "C" {

void lumo_get_time(int32_t* sec, uint32_t* nanosec)
{
    if (sec == nullptr || nanosec == nullptr) {
        pr_err(ERR_INVALID, "sec or nanosec is NULL");
        return;
    }
    uint32_t s = 0, ns = 0;
    // A failed clock read yields time 0, so the outputs are still written.
    if (!lumo_get_current_time(&s, &ns)) {
        pr_err(ERR_FAULT, "host clock unavailable");
        s = 0;
        ns = 0;
    }
    *sec = (int32_t)s;
    *nanosec = ns;
}

uint64_t lumo_calculate_time_interval_till_now(int32_t sec, uint32_t nanosec)
{
    return clamp_ns(now_ns() - to_ns(sec, nanosec));
}

uint64_t lumo_calculate_time_from_now(int32_t diff_sec, uint32_t diff_nanosec)
{
    return clamp_ns(now_ns() + to_ns(diff_sec, diff_nanosec));
}

uint64_t lumo_calculate_time_from_ts(int32_t sec, uint32_t nanosec, int32_t diff_sec,
                                     uint32_t diff_nanosec)
{
    // Widened before adding, so neither sum wraps in 32 bits; 900000000 ns plus 200000000 ns
    // simply carries into the next second.
    return clamp_ns(to_ns((int64_t)sec + diff_sec, (int64_t)nanosec + diff_nanosec));
}

int32_t lumo_measure_start(struct lumo_measure* m)
{
    if (m == nullptr) return -1;
    lumo_get_time(&m->start.tv_sec, &m->start.tv_nsec);
    return 0;
}

int32_t lumo_measure_end(struct lumo_measure* m)
{
    if (m == nullptr) return -1;
    lumo_get_time(&m->end.tv_sec, &m->end.tv_nsec);

    int64_t ns = to_ns(m->end.tv_sec, m->end.tv_nsec) - to_ns(m->start.tv_sec, m->start.tv_nsec);
    // A clock set back between start and end counts as 0.
    int64_t us = ns < 0 ? 0 : ns / TIME_NSEC_PER_USEC;
    // Saturates after about 71 minutes instead of wrapping.
    m->elapsed_us = us > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)us;
    if (m->elapsed_us > m->max_elapsed_us) m->max_elapsed_us = m->elapsed_us;
    return 0;
}

} // extern "C"

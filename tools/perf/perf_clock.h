/* Clocks of the benchmark programs: monotonic nanoseconds and the CPU time
 * the process has used. */
#ifndef LUMO_TOOLS_PERF_CLOCK_H
#define LUMO_TOOLS_PERF_CLOCK_H

#include <stdint.h>
#include <sys/resource.h>
#include <time.h>

static constexpr uint64_t PERF_NS = 1000000000ull;

static inline uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * PERF_NS + (uint64_t)ts.tv_nsec;
}

static inline double cpu_s()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

#endif

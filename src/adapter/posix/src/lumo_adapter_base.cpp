/* Base services of the POSIX host: clocks, identity, heap region, printer. */
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lumo/lumo_opts.h"
#include "lumo/port/console.h"
#include "lumo/port/sys.h"

namespace {

alignas(16) uint8_t lumo_heap_5[LUMO_HEAP_SIZE_L];
// The null, zero-sized entry ends the list, so a further region has to go before it.
const lumo_heap_region_t lumo_heap_region[] = {
    {lumo_heap_5, sizeof(lumo_heap_5)},
    {nullptr, 0},
};

// Indexed by log level, so the order must follow the values of lumo_log_t; entry 0 also serves
// levels out of range.
const char* const log_colour[] = {
    "",         /* disable */
    "\x1b[35m", /* fatal */
    "\x1b[31m", /* error */
    "\x1b[33m", /* warn */
    "\x1b[32m", /* info */
    "\x1b[36m", /* debug */
    "\x1b[94m", /* verbose */
};
const char log_reset[] = "\x1b[0m";

void wall_clock(lumo_log_time* out)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm lt;
    localtime_r(&secs, &lt);
    // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    out->year = lt.tm_year + 1900;
    out->month = lt.tm_mon + 1;
    out->day = lt.tm_mday;
    out->hour = lt.tm_hour;
    out->minute = lt.tm_min;
    out->second = lt.tm_sec;
    out->millisecond = (int)(tv.tv_usec / 1000);
}

// Never null, since lumo_log_set_clock puts wall_clock in place of a null; atomic because a print
// may load it while another thread stores.
std::atomic<lumo_log_clock_fn> log_clock{wall_clock};

} // namespace

extern "C" void lumo_log_set_clock(lumo_log_clock_fn fn)
{
    log_clock.store(fn ? fn : wall_clock);
}

extern "C" void lumo_log_print(lumo_log_t level, const char* buffer)
{
    // A negative level turns into a large unsigned value, so one comparison catches both ends.
    unsigned idx = (unsigned)level;
    if (idx >= sizeof(log_colour) / sizeof(log_colour[0])) idx = 0;
    lumo_log_time t;
    log_clock.load()(&t);
    char stamp[80];
    snprintf(stamp, sizeof(stamp), "%4d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.millisecond);
    printf("%s ", log_colour[idx]);
    printf("[%s] ", stamp);
    printf("%s%s\n", buffer ? buffer : "", log_reset);
    fflush(stdout);
}

extern "C" bool lumo_get_current_time(uint32_t* sec, uint32_t* nsec)
{
    if (sec == nullptr || nsec == nullptr) return false;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = (uint32_t)tv.tv_sec;
    *nsec = (uint32_t)tv.tv_usec * 1000u;
    return true;
}

extern "C" uint64_t lumo_get_session_id(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Microseconds times 1000 stay below 1000000000, which fits the low 32 bits, so the two halves
    // cannot overlap.
    return ((uint64_t)(uint32_t)tv.tv_sec << 32) | ((uint64_t)tv.tv_usec * 1000u);
}

extern "C" uint32_t lumo_get_process_id(void)
{
    return (uint32_t)getpid();
}

extern "C" const lumo_heap_region_t* lumo_get_heap_info(void)
{
    return lumo_heap_region;
}

extern "C" uint64_t lumo_hr_counter(void)
{
    struct timespec ts;
    // The monotonic clock does not jump when the wall clock is set; 2 s and 5 ns give 2000000005,
    // in step with lumo_hr_frequency.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

extern "C" uint64_t lumo_hr_frequency(void)
{
    return 1000000000u;
}

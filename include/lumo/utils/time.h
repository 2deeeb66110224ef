/* Wall clock of the middleware and the few time computations it needs. All
 * differences are taken in signed 64-bit nanoseconds; a span that would be
 * negative (an instant in the future, a clock stepped back) gives 0. */
#ifndef LUMO_UTILS_TIME_H
#define LUMO_UTILS_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_MSEC_PER_SEC 1000LL
#define TIME_USEC_PER_MSEC 1000LL
#define TIME_NSEC_PER_USEC 1000LL
#define TIME_NSEC_PER_MSEC (TIME_NSEC_PER_USEC * TIME_USEC_PER_MSEC)
#define TIME_USEC_PER_SEC (TIME_USEC_PER_MSEC * TIME_MSEC_PER_SEC)
#define TIME_NSEC_PER_SEC (TIME_NSEC_PER_USEC * TIME_USEC_PER_SEC)

struct lumo_timespec {
    int32_t tv_sec;
    uint32_t tv_nsec;
};

struct lumo_measure {
    struct lumo_timespec start;
    struct lumo_timespec end;
    uint32_t elapsed_us;     /* the last measured span */
    uint32_t max_elapsed_us; /* the longest span so far */
};

/* Current wall-clock time; both pointers must be set. */
void lumo_get_time(int32_t* sec, uint32_t* nanosec);
/* Nanoseconds from the given instant to now; 0 for an instant in the future. */
uint64_t lumo_calculate_time_interval_till_now(int32_t sec, uint32_t nanosec);
/* The instant now + diff in nanoseconds; 0 if that lies before the epoch. */
uint64_t lumo_calculate_time_from_now(int32_t diff_sec, uint32_t diff_nanosec);
/* The instant (sec, nanosec) + diff in nanoseconds; 0 if before the epoch. */
uint64_t lumo_calculate_time_from_ts(int32_t sec, uint32_t nanosec, int32_t diff_sec,
                                     uint32_t diff_nanosec);
/* -1 for a null record, else 0. */
int32_t lumo_measure_start(struct lumo_measure* m);
/* -1 for a null record, else 0; elapsed_us saturates at UINT32_MAX and is 0
 * when the clock went back. */
int32_t lumo_measure_end(struct lumo_measure* m);

#ifdef __cplusplus
}
#endif

#endif

/* Application event loop: the application thread waits for flags, raised
 * either by a timer thread and a socket thread (LUMO_LOOP_THREADS) or by its
 * own pass over the sockets and a timer descriptor (LUMO_LOOP_INLINE). */
#ifndef LUMO_AUX_H
#define LUMO_AUX_H

#include <pthread.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMO_EV_TIMER 1u /* once per loop period */
#define LUMO_EV_RECV 2u  /* after each pass of the socket monitor */
#define LUMO_EV_SEND 4u  /* reserved for a send request */

/* One-word flag group; `event` and `waiters` only under `lock`. */
typedef struct lumo_event {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    uint32_t event;
    uint32_t waiters; /* threads asleep in lumo_event_wait */
} lumo_event;

typedef struct lumo_event_loop {
    lumo_event* ev; /* LUMO_LOOP_THREADS only */
    uint32_t peroid_ms;
    pthread_t sock_thrd;
    pthread_t timer_thrd;
    uint32_t stop; /* only to unwind a failed start */
    uint32_t mode; /* LUMO_LOOP_THREADS or LUMO_LOOP_INLINE */
    /* LUMO_LOOP_INLINE: the period's timer descriptor, its monitor event and
     * the flags the caller's own passes raised */
    int timer_fd;
    void* timer_ev;
    uint32_t pending;
    uint32_t periods;  /* periods passed since lumo_event_loop_periods last took them */
    uint64_t tick_ns;  /* the last period boundary that passed (monotonic clock) */
    uint64_t armed_ns; /* when the timer descriptor fires next */
    /* LUMO_LOOP_THREADS: the timer thread sleeps until `idle` periods after
     * `tick_ns` (both, and `raised`, under ev->lock); `raised` counts the
     * periods behind timer flags not yet taken by a wait */
    pthread_cond_t timer_cond;
    uint32_t idle;
    uint32_t raised;
} lumo_event_loop;

typedef void (*timer_loop_handler_t)(void* param);

typedef struct lumo_timer_loop {
    timer_loop_handler_t fn;
    void* param;
    uint32_t peroid_ms;
    pthread_t thd_id;
} lumo_timer_loop;

void lumo_event_init(lumo_event* event);
void lumo_event_deinit(lumo_event* event);
lumo_event* lumo_event_create(void);
void lumo_event_destroy(lumo_event* event);
void lumo_event_send(lumo_event* event, uint32_t ev);
uint32_t lumo_event_wait(lumo_event* event);
/* Takes the pending flags without waiting; 0 when none (or for null). */
uint32_t lumo_event_take(lumo_event* event);

/* A loop of the build's default mode (LUMO_EVENT_LOOP_MODE); null if
 * anything could not be set up. */
lumo_event_loop* lumo_event_loop_create(uint32_t peroid_ms);
/* LUMO_LOOP_THREADS: starts the timer thread and the socket thread; the
 * timer thread sleeps through the periods the application declared idle.
 * LUMO_LOOP_INLINE: starts no thread; the thread that waits on the loop runs
 * the socket monitor and the read callbacks itself, with a timer descriptor
 * for the period. One loop per process; an inline loop must be waited on by
 * one thread only. Null for an unknown mode or a failed set-up. */
lumo_event_loop* lumo_event_loop_create_mode(uint32_t peroid_ms, uint32_t mode);
/* Blocks until a flag is pending and takes all pending flags; 0 for null. */
uint32_t lumo_event_loop_wait(lumo_event_loop* loop);
/* Takes the pending flags without blocking (an inline loop first looks at
 * its sockets and timer); 0 when none, or for null. */
uint32_t lumo_event_loop_poll(lumo_event_loop* loop);
/* The caller has nothing to do in the next periods - 1 periods
 * (Rte_Dds_Ptcp_Timer_Idle): the timer flag comes after `periods` periods,
 * counted from the last period a timer flag stood for, unless something
 * arrives first; later calls replace earlier ones, and each timer flag
 * returns the loop to one period. Without calls the flag comes every
 * period. */
void lumo_event_loop_idle(lumo_event_loop* loop, uint32_t periods);
/* Periods that passed up to the timer flags the waits took, since the last
 * call: the number of timer ticks to run (at least 1 after a timer flag,
 * unless an earlier call took them already). */
uint32_t lumo_event_loop_periods(lumo_event_loop* loop);
/* A thread that calls fn(param) once per period; null on failure. */
lumo_timer_loop* lumo_timer_loop_create(timer_loop_handler_t fn, void* param, uint32_t peroid_ms);
/* SIGINT and SIGTERM then only record the signal (lumo_stop_requested), so
 * that a program's loop can end and tear its participant down in order
 * (lumo_participant_deinit: peers are told at once). 0, or -1 when a handler
 * could not be installed. */
int32_t lumo_stop_on_signals(void);
/* The signal that asked the program to stop; 0 while none came. */
int lumo_stop_requested(void);
int32_t pc_cpu_load(void);
/* Waits `us` microseconds on the monotonic clock, to about a microsecond. */
void lumo_usleep(uint64_t us);

#ifdef __cplusplus
}
#endif

#endif

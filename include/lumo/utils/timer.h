/* Timer wheel: 8 slots advanced one per tick, a revolution count per timer.
 * Timers live in their owner's block pool and are named by the 8-bit index of
 * their slot, so a pool holds at most 255 timers.
 *
 * The lumo_timer_wheel_* functions work on a wheel. The lumo_timer_* forms
 * take the owning participant, whose members `timer_wheel` (struct
 * lumo_timer_wheel), `timers` (struct mem_pool) and `attr->name` they use;
 * they are macros so that this header needs nothing of the participant. */
#ifndef LUMO_UTILS_TIMER_H
#define LUMO_UTILS_TIMER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/utils/lumo_list.h"
#include "lumo/utils/mem_pool.h"
#include "lumo/utils/time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Also declared by lumo/core/types.h; both forms are identical. */
typedef uint8_t timer_desc_t;

/* One tick per timer flag of the application loop. */
#define LUMO_TIMER_DEFAULT_RESOLUTION (LUMO_SCHED_PERIOD_MS * TIME_USEC_PER_MSEC)
#define LUMO_TIMER_WHEEL_NUM 8u
#define LUMO_TIMER_WHEEL_MASK (LUMO_TIMER_WHEEL_NUM - 1u)
#define LUMO_TIMER_MAX_TICK ((1u << 27) * LUMO_TIMER_WHEEL_NUM + (1u << 3) - 2u)
/* Descriptors 0..254 name slots; 255 names none. */
#define LUMO_TIMER_MAX_COUNT ((uint32_t)TIMER_DESC_INVALID)

#define LUMO_TIMER_RELTIME 0x1
#define LUMO_TIMER_ABSTIME 0x2

typedef void (*timer_handler_fn)(void* user_data);

struct lumo_timer_wheel_node;

struct timer_handler {
    timer_handler_fn handler;
    void* user_data;
    uint32_t interval_ticks;
    uint32_t repeat : 1;  /* re-armed automatically after each expiry */
    uint32_t enabled : 1; /* scheduled since creation or the last stop */
    uint32_t unused : 30;
    /* Full revolutions still to wait. A whole word: the longest interval needs
     * up to LUMO_TIMER_MAX_TICK / 8 + 1 = 2^27 + 1, more than 27 bits hold. */
    uint32_t wheel_count;
    struct lumo_list l_node;
    struct lumo_timer_wheel_node* wheel_node; /* the slot queuing it, or null */
};

enum {
    E_TWNC_GREEN = 0,
    E_TWNC_BLUE = 1,
    E_TWNC_MAX = 2,
};

struct lumo_timer_wheel_node {
    struct lumo_list l_head[E_TWNC_MAX];
    uint16_t color;     /* list that receives new timers; the other is being worked off */
    uint16_t is_update; /* a timer was added to or removed from this slot */
};

struct lumo_timer_wheel {
    struct lumo_timer_wheel_node wheel[LUMO_TIMER_WHEEL_NUM];
    uint32_t current_slot;   /* slot of the last tick */
    uint16_t active;         /* timers queued */
    uint16_t total;          /* timers created and not deleted */
    struct mem_pool* timers; /* the owner's pool of struct timer_handler, bound by init */
    uint32_t period_us;      /* tick period */
};

/* 0, or -1: null wheel or pool, us <= 0, a pool of more than 255 slots or of
 * slots too small for a timer, or a pool that cannot be reset. */
int32_t lumo_timer_wheel_init(struct lumo_timer_wheel* tw, struct mem_pool* pool, int32_t us,
                              const char* owner);
/* Unqueues every timer; the pool is left alone. */
void lumo_timer_wheel_deinit(struct lumo_timer_wheel* tw);
/* A stopped timer, or TIMER_DESC_INVALID for a null handler or a full pool. */
timer_desc_t lumo_timer_wheel_create(struct lumo_timer_wheel* tw, timer_handler_fn fn, void* arg,
                                     uint8_t repeat);
void lumo_timer_wheel_delete(struct lumo_timer_wheel* tw, timer_desc_t td);
/* Stores the interval for the next scheduling; -1 on a bad descriptor or interval. */
int32_t lumo_timer_wheel_settime(struct lumo_timer_wheel* tw, timer_desc_t td, uint32_t timer_flag,
                                 int32_t sec, uint32_t ns);
int32_t lumo_timer_wheel_start(struct lumo_timer_wheel* tw, timer_desc_t td, uint32_t timer_flag,
                               int32_t sec, uint32_t ns);
/* -1 on a bad descriptor, -3 when the stored interval is over the limit. */
int32_t lumo_timer_wheel_restart(struct lumo_timer_wheel* tw, timer_desc_t td);
int32_t lumo_timer_wheel_stop(struct lumo_timer_wheel* tw, timer_desc_t td);
void lumo_timer_wheel_tick(struct lumo_timer_wheel* tw);
uint32_t lumo_timer_wheel_get_resolution(const struct lumo_timer_wheel* tw);
/* Ticks until the next timer fires: the n - 1 ticks before that one fire
 * nothing. UINT32_MAX when no timer is queued (or for null). */
uint32_t lumo_timer_wheel_idle_ticks(const struct lumo_timer_wheel* tw);
void lumo_timer_wheel_get_count(const struct lumo_timer_wheel* tw, uint16_t* total,
                                uint16_t* active);
/* The timer behind a valid descriptor, or null. */
struct timer_handler* lumo_timer_wheel_get(const struct lumo_timer_wheel* tw, timer_desc_t td);

/* Participant forms. */
#define LUMO_TIMER_WHEEL_OF(ptcp)                                                                  \
    ((ptcp) != NULL ? &(ptcp)->timer_wheel : (struct lumo_timer_wheel*)NULL)

#define lumo_timer_init(ptcp, us)                                                                  \
    lumo_timer_wheel_init(LUMO_TIMER_WHEEL_OF(ptcp),                                               \
                          (ptcp) != NULL ? &(ptcp)->timers : (struct mem_pool*)NULL, (us),         \
                          ((ptcp) != NULL && (ptcp)->attr != NULL) ? (ptcp)->attr->name : "")
#define lumo_timer_deinit(ptcp) lumo_timer_wheel_deinit(LUMO_TIMER_WHEEL_OF(ptcp))
#define lumo_timer_create(ptcp, fn, arg, repeat)                                                   \
    lumo_timer_wheel_create(LUMO_TIMER_WHEEL_OF(ptcp), (fn), (arg), (repeat))
#define lumo_timer_delete_internal(ptcp, td)                                                       \
    lumo_timer_wheel_delete(LUMO_TIMER_WHEEL_OF(ptcp), (td))
/* Deletes and leaves the caller's descriptor at TIMER_DESC_INVALID. */
#define lumo_timer_delete(ptcp, td)                                                                \
    do {                                                                                           \
        lumo_timer_delete_internal(ptcp, td);                                                      \
        (td) = TIMER_DESC_INVALID;                                                                 \
    } while (0)
#define lumo_timer_settime(ptcp, td, timer_flag, sec, ns)                                          \
    lumo_timer_wheel_settime(LUMO_TIMER_WHEEL_OF(ptcp), (td), (timer_flag), (sec), (ns))
#define lumo_timer_start(ptcp, td, timer_flag, sec, ns)                                            \
    lumo_timer_wheel_start(LUMO_TIMER_WHEEL_OF(ptcp), (td), (timer_flag), (sec), (ns))
#define lumo_timer_restart(ptcp, td) lumo_timer_wheel_restart(LUMO_TIMER_WHEEL_OF(ptcp), (td))
#define lumo_timer_stop(ptcp, td) lumo_timer_wheel_stop(LUMO_TIMER_WHEEL_OF(ptcp), (td))
#define lumo_timer_tick(ptcp) lumo_timer_wheel_tick(LUMO_TIMER_WHEEL_OF(ptcp))
#define lumo_timer_get_resolution(ptcp) lumo_timer_wheel_get_resolution(LUMO_TIMER_WHEEL_OF(ptcp))
#define lumo_timer_get_count(ptcp, total, active)                                                  \
    lumo_timer_wheel_get_count(LUMO_TIMER_WHEEL_OF(ptcp), (total), (active))

#ifdef __cplusplus
}
#endif

#endif

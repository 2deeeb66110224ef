/*
 * Runs timers on a wheel of slots: a timer sits in the slot where it falls due, with a count of
 * revolutions still to wait, and each tick advances one slot and fires the entries whose count is
 * 0. Timer records live in a pool supplied to init and are named outside by their pool index,
 * which is looked up again on each call. Handlers run inside the tick and may call back into the
 * wheel; the two lists per slot and the is_update flag keep the walk valid when they do.
 */
#include "lumo/utils/timer.h"

#include <string.h>

#include "lumo/utils/log.h"

static_assert(LUMO_TIMER_MAX_TICK == 1073741830u, "longest interval in ticks");
// Holds for a power of two, as in 8 & 7 == 0; otherwise masking would not equal the remainder.
static_assert((LUMO_TIMER_WHEEL_NUM & LUMO_TIMER_WHEEL_MASK) == 0, "slot index uses a mask");
/* A timer scheduled afresh with the longest interval waits MAX / 8 + 1
 * revolutions; the counter must hold that. */
static_assert(sizeof(timer_handler::wheel_count) == sizeof(uint32_t) &&
                  LUMO_TIMER_MAX_TICK / LUMO_TIMER_WHEEL_NUM + 1 > (1u << 27),
              "revolution counter too narrow");

namespace
{

timer_handler* timer_of(lumo_list* node)
{
    return lumo_list_entry(node, timer_handler, l_node);
}

// A non-null wheel_node is what marks a timer as queued, so an idle timer is left alone. Setting
// is_update warns a tick walking this slot that its saved successor may be gone.
void timer_unqueue(lumo_timer_wheel* tw, timer_handler* t)
{
    lumo_timer_wheel_node* node = t->wheel_node;
    if (node == nullptr) return;
    t->wheel_node = nullptr;
    lumo_list_del(&t->l_node);
    tw->active--;
    node->is_update = 1;
}

// Splits the interval into whole revolutions and a slot offset. With 8 slots, current slot 3 and a
// fresh interval of 20, wheel_count is 2 and offset 4 + 1 = 5, so the timer lands in slot 0 and
// fires on tick 5 + 16 = 21. An already enabled timer skips the extra tick and fires on tick 20.
void timer_schedule_entry(lumo_timer_wheel* tw, timer_handler* t)
{
    const uint32_t interval = t->interval_ticks;
    uint32_t wheel_count;
    uint32_t offset;

    if (interval != 0) {
        wheel_count = interval / LUMO_TIMER_WHEEL_NUM;
        offset = interval & LUMO_TIMER_WHEEL_MASK;
        if (!t->enabled) {
            /* The tick in progress is partial: never let it count. */
            t->enabled = 1;
            offset += 1;
            // The extra tick can complete a revolution: with 8 slots, interval 7 becomes offset 0
            // and one more revolution.
            if (offset == LUMO_TIMER_WHEEL_NUM) {
                offset = 0;
                wheel_count += 1;
            }
        }
    } else {
        // Interval 0 behaves like interval 1: the next tick when already enabled, the one after it
        // on a fresh start.
        wheel_count = 0;
        if (t->enabled) {
            offset = 1;
        } else {
            t->enabled = 1;
            offset = 2;
        }
    }

    const uint32_t slot = (tw->current_slot + offset) & LUMO_TIMER_WHEEL_MASK;
    /* The current slot comes round again only after a full revolution;
     * offset 0 implies wheel_count >= 1. */
    if (slot == tw->current_slot) wheel_count -= 1;

    // Callers must unqueue first; linking a node that is still in a list would corrupt both lists.
    if (t->wheel_node != nullptr) {
        pr_err(ERR_FAULT, "timer schedule entry error!");
        return;
    }
    lumo_timer_wheel_node* node = &tw->wheel[slot];
    t->wheel_count = wheel_count;
    // The node's colour selects the list that a running tick is not walking.
    lumo_list_add_tail(&t->l_node, &node->l_head[node->color]);
    t->wheel_node = node;
    node->is_update = 1;
    tw->active++;
}

// Converts a time to whole ticks, rounding down, and stores it without queueing anything. With a
// period of 10000 us, 25 ms becomes 2 ticks. On failure the previous interval stays. The period is
// non-zero here because callers obtain the timer through lumo_timer_wheel_get.
int32_t timer_set_time(lumo_timer_wheel* tw, timer_handler* t, uint32_t timer_flag, int32_t sec,
                       uint32_t ns)
{
    if (sec < 0) return -1;
    if (t->handler == nullptr) {
        pr_err(ERR_INVALID, "The timer callback is null!");
        return -1;
    }

    int64_t span_ns = (int64_t)sec * TIME_NSEC_PER_SEC + ns;
    if (timer_flag == LUMO_TIMER_ABSTIME) {
        int32_t now_sec = 0;
        uint32_t now_ns = 0;
        lumo_get_time(&now_sec, &now_ns);
        // The stored interval is the remaining span, so a repeating timer started with an absolute
        // time repeats by that span.
        span_ns -= (int64_t)now_sec * TIME_NSEC_PER_SEC + now_ns;
        /* An instant already past fires at the next tick. */
        if (span_ns < 0) span_ns = 0;
    }

    const uint64_t ticks = (uint64_t)(span_ns / TIME_NSEC_PER_USEC) / tw->period_us;
    if (ticks > LUMO_TIMER_MAX_TICK) {
        pr_err(ERR_INVALID,
               "The timer interval has reached the limit. max(%u)ticks, the parameters sec(%d) "
               "ns(%u)",
               LUMO_TIMER_MAX_TICK, (int)(span_ns / TIME_NSEC_PER_SEC),
               (unsigned)(span_ns % TIME_NSEC_PER_SEC));
        return -1;
    }
    t->interval_ticks = (uint32_t)ticks;
    return 0;
}

// Init assigns these fields last, so a zeroed wheel whose init failed is still refused.
bool wheel_ready(const lumo_timer_wheel* tw)
{
    return tw != nullptr && tw->timers != nullptr && tw->period_us != 0;
}

} // namespace

extern "C" {

struct timer_handler* lumo_timer_wheel_get(const struct lumo_timer_wheel* tw, timer_desc_t td)
{
    if (!wheel_ready(tw) || td == TIMER_DESC_INVALID) return nullptr;
    void* data = mp_get_blk_data_by_idx(tw->timers, td);
    if (!mp_blk_data_is_valid(tw->timers, data)) return nullptr;
    return static_cast<timer_handler*>(data);
}

int32_t lumo_timer_wheel_init(struct lumo_timer_wheel* tw, struct mem_pool* pool, int32_t us,
                              const char* owner)
{
    if (owner == nullptr) owner = "";
    if (tw == nullptr || pool == nullptr || us <= 0) {
        pr_err(ERR_INVALID, "Bad timer wheel arguments of: %s.", owner);
        return -1;
    }
    /* Descriptors are 8 bits and 255 means none. */
    if (pool->blk_total > LUMO_TIMER_MAX_COUNT) {
        pr_err(ERR_INVALID, "Timer pool of %s holds %u slots, descriptors name at most %u.", owner,
               (unsigned)pool->blk_total, (unsigned)LUMO_TIMER_MAX_COUNT);
        return -1;
    }
    // A pool with too many slots is refused before this reset and keeps its contents; one with
    // slots too small has already been reset when it is refused.
    int32_t ret = mem_pool_reset(pool);
    if (ret != 0) {
        pr_err(ret, "Fail to init timer pool of: %s.", owner);
        return -1;
    }
    if (pool->blk_size < sizeof(timer_handler)) {
        pr_err(ERR_INVALID, "Timer pool of %s has slots of %u bytes, a timer needs %u.", owner,
               (unsigned)pool->blk_size, (unsigned)sizeof(timer_handler));
        return -1;
    }

    for (uint32_t i = 0; i < LUMO_TIMER_WHEEL_NUM; ++i) {
        lumo_timer_wheel_node* node = &tw->wheel[i];
        lumo_list_init(&node->l_head[E_TWNC_GREEN]);
        lumo_list_init(&node->l_head[E_TWNC_BLUE]);
        node->color = E_TWNC_GREEN;
        /* A tick walking this wheel from a handler must start over. */
        node->is_update = 1;
    }
    tw->current_slot = 0;
    tw->active = 0;
    tw->total = 0;
    tw->timers = pool;
    tw->period_us = (uint32_t)us;
    pr_info("Timer resolution: %dus", us);
    return 0;
}

// Only unqueues. The timers stay allocated and counted in total, and the wheel remains usable.
void lumo_timer_wheel_deinit(struct lumo_timer_wheel* tw)
{
    if (!wheel_ready(tw)) return;
    for (uint32_t i = 0; i < LUMO_TIMER_WHEEL_NUM; ++i) {
        for (uint32_t c = 0; c < E_TWNC_MAX; ++c) {
            lumo_list* head = &tw->wheel[i].l_head[c];
            // Ends because timer_unqueue removes the first entry on each pass.
            while (!lumo_list_empty(head))
                timer_unqueue(tw, timer_of(head->next));
        }
    }
}

// The new timer is idle until it is started.
timer_desc_t lumo_timer_wheel_create(struct lumo_timer_wheel* tw, timer_handler_fn fn, void* arg,
                                     uint8_t repeat)
{
    if (!wheel_ready(tw) || fn == nullptr) return TIMER_DESC_INVALID;

    void* data = mem_pool_alloc(tw->timers);
    if (data == nullptr) return TIMER_DESC_INVALID;
    uint16_t idx = mp_get_blk_data_idx(data);
    if (idx >= LUMO_TIMER_MAX_COUNT) {
        mem_pool_free(data);
        return TIMER_DESC_INVALID;
    }

    timer_handler* t = static_cast<timer_handler*>(data);
    // Zeroing matters beyond the fields set below: a null wheel_node means not queued, and enabled
    // 0 means the next start is a fresh one.
    memset(t, 0, sizeof(*t));
    t->handler = fn;
    t->user_data = arg;
    t->repeat = repeat != 0;
    tw->total++;
    return (timer_desc_t)idx;
}

void lumo_timer_wheel_delete(struct lumo_timer_wheel* tw, timer_desc_t td)
{
    timer_handler* t = lumo_timer_wheel_get(tw, td);
    if (t == nullptr) return;
    // Must come before the free, or the slot list would keep a link into a released block.
    timer_unqueue(tw, t);
    t->enabled = 0;
    t->handler = nullptr;
    mem_pool_free(t);
    tw->total--;
}

// Changes only the stored interval. A queued timer keeps its current expiry, and the new value
// applies at the next restart or repeat.
int32_t lumo_timer_wheel_settime(struct lumo_timer_wheel* tw, timer_desc_t td, uint32_t timer_flag,
                                 int32_t sec, uint32_t ns)
{
    timer_handler* t = lumo_timer_wheel_get(tw, td);
    if (t == nullptr) return -1;
    return timer_set_time(tw, t, timer_flag, sec, ns) == 0 ? 0 : -1;
}

int32_t lumo_timer_wheel_start(struct lumo_timer_wheel* tw, timer_desc_t td, uint32_t timer_flag,
                               int32_t sec, uint32_t ns)
{
    timer_handler* t = lumo_timer_wheel_get(tw, td);
    if (t == nullptr) return -1;
    // Done before unqueueing, so a rejected time leaves a running timer as it was.
    if (timer_set_time(tw, t, timer_flag, sec, ns) != 0) return -1;
    timer_unqueue(tw, t);
    timer_schedule_entry(tw, t);
    return 0;
}

// Counts the stored interval again from the current slot, which postpones a timer that is still
// waiting.
int32_t lumo_timer_wheel_restart(struct lumo_timer_wheel* tw, timer_desc_t td)
{
    timer_handler* t = lumo_timer_wheel_get(tw, td);
    if (t == nullptr) return -1;
    if (t->interval_ticks > LUMO_TIMER_MAX_TICK) {
        pr_err(ERR_FAULT, "timer: restart timer failed! interval_ticks(%u)",
               (unsigned)t->interval_ticks);
        return -3;
    }
    timer_unqueue(tw, t);
    timer_schedule_entry(tw, t);
    return 0;
}

int32_t lumo_timer_wheel_stop(struct lumo_timer_wheel* tw, timer_desc_t td)
{
    timer_handler* t = lumo_timer_wheel_get(tw, td);
    if (t == nullptr) return -1;
    timer_unqueue(tw, t);
    // Makes the next start fresh, with its extra tick; the interval is kept for a restart.
    t->enabled = 0;
    return 0;
}

// Expected once per period, since each call moves exactly one slot.
void lumo_timer_wheel_tick(struct lumo_timer_wheel* tw)
{
    if (!wheel_ready(tw)) return;

    tw->current_slot = (tw->current_slot + 1) & LUMO_TIMER_WHEEL_MASK;
    lumo_timer_wheel_node* node = &tw->wheel[tw->current_slot];
    // Taken before the colour flips, so this walk covers only entries queued earlier.
    lumo_list* work = &node->l_head[node->color];
    /* Whatever is scheduled here from now on waits a full revolution. */
    node->color ^= 1;
    node->is_update = 0;

    lumo_list* pos = work->next;
    while (pos != work) {
        lumo_list* next = pos->next;
        timer_handler* t = timer_of(pos);

        lumo_list_del(pos);
        tw->active--;
        if (t->wheel_count >= 1) {
            t->wheel_count--;
            // Moves to the other list of the same slot, so wheel_node stays correct.
            lumo_list_add_tail(pos, &node->l_head[node->color]);
            tw->active++;
            pos = next;
            continue;
        }

        // Cleared first because timer_schedule_entry refuses a timer that still looks queued.
        t->wheel_node = nullptr;
        timer_handler_fn fn = t->handler;
        void* arg = t->user_data;
        /* Re-armed before the call so that the handler may stop or delete it. */
        if (t->repeat) timer_schedule_entry(tw, t);
        // The timer is not read after this call, as the handler may have deleted it.
        if (fn != nullptr) fn(arg);

        /* The handler touched this slot: the remembered successor may be gone. */
        if (node->is_update) {
            node->is_update = 0;
            // Visited entries have already left this list, so starting again at its head repeats
            // none.
            pos = work->next;
        } else {
            pos = next;
        }
    }
}

// Returns how many ticks remain until the nearest expiry, or UINT32_MAX when nothing is queued. It
// scans the pool instead of the slots.
uint32_t lumo_timer_wheel_idle_ticks(const struct lumo_timer_wheel* tw)
{
    if (!wheel_ready(tw) || tw->active == 0) return UINT32_MAX;
    uint64_t next = UINT64_MAX;
    timer_handler* t;
    foreach_mempool_avail_data(tw->timers, t)
    {
        if (t->wheel_node == nullptr) continue;
        const uint32_t slot = (uint32_t)(t->wheel_node - tw->wheel);
        // The mask undoes the unsigned wrap: with 8 slots, slot 0 seen from slot 3 is 5 ticks
        // away, and a wheel_count of 2 makes it 21.
        uint64_t ticks = (slot - tw->current_slot) & LUMO_TIMER_WHEEL_MASK;
        /* its own slot comes round after a whole revolution */
        if (ticks == 0) ticks = LUMO_TIMER_WHEEL_NUM;
        ticks += (uint64_t)t->wheel_count * LUMO_TIMER_WHEEL_NUM;
        if (ticks < next) next = ticks;
    }
    return next > UINT32_MAX ? UINT32_MAX : (uint32_t)next;
}

uint32_t lumo_timer_wheel_get_resolution(const struct lumo_timer_wheel* tw)
{
    return tw != nullptr ? tw->period_us : 0;
}

// Total counts created timers and active the queued ones, so a one-shot timer leaves active when
// it fires but stays in total until deleted.
void lumo_timer_wheel_get_count(const struct lumo_timer_wheel* tw, uint16_t* total,
                                uint16_t* active)
{
    if (tw == nullptr) return;
    if (total != nullptr) *total = tw->total;
    if (active != nullptr) *active = tw->active;
}

} // extern "C"

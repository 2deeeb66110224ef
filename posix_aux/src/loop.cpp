#include <errno.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "adapter_socket.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

/* Sleeping is coarse; the last stretch before the target is spun. Only
 * lumo_usleep spins: a loop period is slept out whole. */
constexpr uint64_t SPIN_NS = 100 * 1000;
/* Pause of the socket thread while no socket is registered. */
constexpr long IDLE_PASS_NS = 1000 * 1000;

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void sleep_until_ns(uint64_t t)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(t / 1000000000ull);
    ts.tv_nsec = (long)(t % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool stopping(const uint32_t* stop)
{
    return stop != nullptr && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

/* Sleep most of the way, spin the rest: microsecond accuracy. */
void wait_until_ns(uint64_t target)
{
    const uint64_t now = now_ns();
    if (now >= target) return;
    if (target - now > SPIN_NS) sleep_until_ns(target - SPIN_NS);
    while (now_ns() < target) {
    }
}

/* One period = the work plus a sleep for the rest of the interval. Periods
 * follow a fixed schedule so that wake-up latency does not add up; a cycle
 * that falls a whole period behind starts the schedule again from now, so
 * missed periods are never caught up. The monotonic clock keeps the period
 * steady across wall-clock steps. The wake-up is as late as the scheduler
 * makes it (tens of microseconds), which a 5 ms tick does not notice;
 * spinning it out to the microsecond kept a core busy for 2 % of the time. */
template <typename Work> void run_periodic(uint32_t peroid_ms, const uint32_t* stop, Work work)
{
    const uint64_t interval_ns = (uint64_t)peroid_ms * 1000000u;
    uint64_t next = now_ns();
    while (!stopping(stop)) {
        const uint64_t begin = now_ns();
        if (begin > next + interval_ns) next = begin;
        work();
        next += interval_ns;
        if (now_ns() < next) sleep_until_ns(next);
    }
}

/* Longest sleep through idle periods, and most periods run after a stall. */
constexpr uint32_t IDLE_PERIODS_MAX = 1000;

uint64_t period_ns(const lumo_event_loop* loop)
{
    /* a zero period raises the flag on every pass, as the threaded timer does */
    return loop->peroid_ms != 0 ? (uint64_t)loop->peroid_ms * 1000000u : 1u;
}

uint32_t add_periods(uint32_t have, uint64_t n)
{
    return (uint32_t)(have + n > IDLE_PERIODS_MAX ? IDLE_PERIODS_MAX : have + n);
}

struct timespec mono_ts(uint64_t t)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(t / 1000000000ull);
    ts.tv_nsec = (long)(t % 1000000000ull);
    return ts;
}

/* The timer thread keeps the period grid but wakes only when the
 * application has something due (lumo_event_loop_idle): every period that
 * passed meanwhile is counted into the flag, so the ticks catch up and each
 * timer fires at the tick number it would have fired at. It waits on its
 * own condition variable under the flag group's lock, so that a shorter
 * idle span, or a stop, reaches it at once. */
void* timer_event_handle(void* arg)
{
    auto* loop = static_cast<lumo_event_loop*>(arg);
    lumo_event* ev = loop->ev;
    const uint64_t p = period_ns(loop);
    pthread_mutex_lock(&ev->lock);
    while (!stopping(&loop->stop)) {
        const uint64_t due = loop->tick_ns + (uint64_t)loop->idle * p;
        const uint64_t now = now_ns();
        if (now < due) {
            const struct timespec ts = mono_ts(due);
            (void)pthread_cond_timedwait(&loop->timer_cond, &ev->lock, &ts);
            continue;
        }
        const uint64_t n = loop->peroid_ms != 0 ? (now - loop->tick_ns) / p : 1;
        loop->tick_ns = loop->peroid_ms != 0 ? loop->tick_ns + n * p : now;
        loop->raised = add_periods(loop->raised, n);
        loop->idle = 1;
        const bool wake = ev->event == 0 && ev->waiters != 0;
        ev->event |= LUMO_EV_TIMER;
        if (wake) {
            /* signalled outside the lock, as lumo_event_send does */
            pthread_mutex_unlock(&ev->lock);
            pthread_cond_signal(&ev->cond);
            pthread_mutex_lock(&ev->lock);
        }
    }
    pthread_mutex_unlock(&ev->lock);
    return nullptr;
}

/* Takes the flags, and with a timer flag the periods it stands for. */
uint32_t threads_take(lumo_event_loop* loop, bool block)
{
    lumo_event* ev = loop->ev;
    pthread_mutex_lock(&ev->lock);
    while (block && ev->event == 0) {
        ev->waiters++;
        pthread_cond_wait(&ev->cond, &ev->lock);
        ev->waiters--;
    }
    const uint32_t flags = ev->event;
    ev->event = 0;
    if (flags & LUMO_EV_TIMER) {
        loop->periods = add_periods(loop->periods, loop->raised);
        loop->raised = 0;
    }
    pthread_mutex_unlock(&ev->lock);
    return flags;
}

bool timer_cond_init(pthread_cond_t* c)
{
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) return false;
    const bool ok =
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC) == 0 && pthread_cond_init(c, &a) == 0;
    pthread_condattr_destroy(&a);
    return ok;
}

void* socket_recv_loop(void* arg)
{
    auto* loop = static_cast<lumo_event_loop*>(arg);
    const struct timespec idle = {0, IDLE_PASS_NS};
    while (!stopping(&loop->stop)) {
        /* a pass without sockets (or a failed one) returns at once */
        if (adapter_socket_loop() != 0) nanosleep(&idle, nullptr);
        lumo_event_send(loop->ev, LUMO_EV_RECV);
    }
    return nullptr;
}

void* timer_loop_handle(void* arg)
{
    auto* tl = static_cast<lumo_timer_loop*>(arg);
    adapter_socket_init();
    run_periodic(tl->peroid_ms, nullptr, [tl] { tl->fn(tl->param); });
    return nullptr;
}

bool thread_attr(pthread_attr_t* attr)
{
    if (pthread_attr_init(attr) != 0) return false;
    if (pthread_attr_setstacksize(attr, THREAD_STACKSIZE_LIMIT) != 0) {
        pthread_attr_destroy(attr);
        return false;
    }
    return true;
}

/* ---- inline mode: the waiting thread runs the monitor itself ---- */

/* Fires at `at` (monotonic), then once per period. */
bool inline_arm(lumo_event_loop* loop, uint64_t at)
{
    const uint64_t p = period_ns(loop);
    struct itimerspec its = {};
    its.it_value.tv_sec = (time_t)(at / 1000000000ull);
    its.it_value.tv_nsec = (long)(at % 1000000000ull);
    its.it_interval.tv_sec = (time_t)(p / 1000000000ull);
    its.it_interval.tv_nsec = (long)(p % 1000000000ull);
    if (timerfd_settime(loop->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) != 0) return false;
    loop->armed_ns = at;
    return true;
}

void inline_timer_ready(evutil_socket_t fd, short events, void* arg)
{
    if (!(events & EV_READ)) return;
    auto* loop = static_cast<lumo_event_loop*>(arg);
    uint64_t expirations = 0;
    if (read((int)fd, &expirations, sizeof(expirations)) != (ssize_t)sizeof(expirations)) return;
    /* the periods that passed, counted on the period grid */
    const uint64_t p = period_ns(loop);
    const uint64_t now = now_ns();
    uint64_t n = now > loop->tick_ns ? (now - loop->tick_ns) / p : 0;
    if (n == 0) n = 1;
    loop->tick_ns += n * p;
    if (loop->tick_ns > now) loop->tick_ns = now;
    loop->armed_ns = loop->tick_ns + p;
    loop->periods = add_periods(loop->periods, n);
    loop->pending |= LUMO_EV_TIMER;
}

bool inline_start(lumo_event_loop* loop)
{
    if (adapter_socket_init_single_thread() != 0) return false;
    adapter_socket_set_rx_hold(true);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return false;
    loop->timer_fd = fd;
    loop->tick_ns = now_ns();
    if (!inline_arm(loop, loop->tick_ns + period_ns(loop)) ||
        (loop->timer_ev = adapter_event_watch(fd, inline_timer_ready, loop)) == nullptr) {
        close(fd);
        loop->timer_fd = -1;
        return false;
    }
    return true;
}

/* One pass of the monitor on this thread; a pass that delivered anything
 * raises the receive flag. */
void inline_pass(lumo_event_loop* loop, bool block)
{
    const uint32_t before = adapter_socket_rx_count();
    (void)adapter_socket_loop_flags(block ? EVLOOP_ONCE : EVLOOP_NONBLOCK);
    if (adapter_socket_rx_count() != before) loop->pending |= LUMO_EV_RECV;
}

uint32_t take_pending(lumo_event_loop* loop)
{
    const uint32_t flags = loop->pending;
    loop->pending = 0;
    return flags;
}

} // namespace

extern "C" void lumo_usleep(uint64_t us)
{
    if (us == 0) return;
    wait_until_ns(now_ns() + us * 1000u);
}

extern "C" lumo_event_loop* lumo_event_loop_create(uint32_t peroid_ms)
{
    return lumo_event_loop_create_mode(peroid_ms, LUMO_EVENT_LOOP_MODE);
}

extern "C" lumo_event_loop* lumo_event_loop_create_mode(uint32_t peroid_ms, uint32_t mode)
{
    if (mode != LUMO_LOOP_THREADS && mode != LUMO_LOOP_INLINE) return nullptr;
    auto* loop = static_cast<lumo_event_loop*>(calloc(1, sizeof(lumo_event_loop)));
    if (loop == nullptr) return nullptr;
    loop->peroid_ms = peroid_ms;
    loop->mode = mode;
    loop->timer_fd = -1;
    if (mode == LUMO_LOOP_INLINE) {
        if (!inline_start(loop)) {
            free(loop);
            return nullptr;
        }
        return loop;
    }
    loop->ev = lumo_event_create();
    if (loop->ev == nullptr) {
        free(loop);
        return nullptr;
    }
    if (!timer_cond_init(&loop->timer_cond)) {
        lumo_event_destroy(loop->ev);
        free(loop);
        return nullptr;
    }
    loop->idle = 1;
    loop->tick_ns = now_ns();

    pthread_attr_t attr;
    const bool attr_ok = thread_attr(&attr);
    /* the monitor must exist before the socket thread runs */
    bool ok = attr_ok && adapter_socket_init() == 0;
    bool timer_started = false;
    if (ok) {
        timer_started = pthread_create(&loop->timer_thrd, &attr, timer_event_handle, loop) == 0;
        ok = timer_started && pthread_create(&loop->sock_thrd, &attr, socket_recv_loop, loop) == 0;
    }
    if (!ok) {
        if (timer_started) {
            pthread_mutex_lock(&loop->ev->lock);
            __atomic_store_n(&loop->stop, 1u, __ATOMIC_RELEASE);
            pthread_cond_signal(&loop->timer_cond);
            pthread_mutex_unlock(&loop->ev->lock);
            pthread_join(loop->timer_thrd, nullptr);
        }
        pthread_cond_destroy(&loop->timer_cond);
        lumo_event_destroy(loop->ev);
        free(loop);
        loop = nullptr;
    } else {
        pthread_detach(loop->timer_thrd);
        pthread_detach(loop->sock_thrd);
    }
    if (attr_ok) pthread_attr_destroy(&attr);
    return loop;
}

extern "C" uint32_t lumo_event_loop_wait(lumo_event_loop* loop)
{
    if (loop == nullptr) return 0;
    if (loop->mode != LUMO_LOOP_INLINE) return threads_take(loop, true);
    /* sockets are level-triggered: a pass finds at once what arrived while
     * the caller was busy */
    while (loop->pending == 0)
        inline_pass(loop, true);
    return take_pending(loop);
}

extern "C" uint32_t lumo_event_loop_poll(lumo_event_loop* loop)
{
    if (loop == nullptr) return 0;
    if (loop->mode != LUMO_LOOP_INLINE) return threads_take(loop, false);
    inline_pass(loop, false);
    return take_pending(loop);
}

extern "C" void lumo_event_loop_idle(lumo_event_loop* loop, uint32_t periods)
{
    if (loop == nullptr) return;
    if (periods == 0) periods = 1;
    if (periods > IDLE_PERIODS_MAX) periods = IDLE_PERIODS_MAX;
    if (loop->mode != LUMO_LOOP_INLINE) {
        lumo_event* ev = loop->ev;
        pthread_mutex_lock(&ev->lock);
        /* the timer thread sleeps towards the old span: wake it only when
         * the new one ends earlier (later, it finds out when it wakes) */
        const bool sooner = periods < loop->idle;
        loop->idle = periods;
        if (sooner) pthread_cond_signal(&loop->timer_cond);
        pthread_mutex_unlock(&ev->lock);
        return;
    }
    const uint64_t at = loop->tick_ns + periods * period_ns(loop);
    /* on the data path this is the period already armed: no system call */
    if (at != loop->armed_ns) (void)inline_arm(loop, at);
}

extern "C" uint32_t lumo_event_loop_periods(lumo_event_loop* loop)
{
    if (loop == nullptr) return 0;
    const uint32_t n = loop->periods;
    loop->periods = 0;
    return n;
}

extern "C" lumo_timer_loop* lumo_timer_loop_create(timer_loop_handler_t fn, void* param,
                                                   uint32_t peroid_ms)
{
    if (fn == nullptr) return nullptr;
    auto* tl = static_cast<lumo_timer_loop*>(calloc(1, sizeof(lumo_timer_loop)));
    if (tl == nullptr) return nullptr;
    tl->fn = fn;
    tl->param = param;
    tl->peroid_ms = peroid_ms;
    pthread_attr_t attr;
    if (!thread_attr(&attr)) {
        free(tl);
        return nullptr;
    }
    const bool started = pthread_create(&tl->thd_id, &attr, timer_loop_handle, tl) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        free(tl);
        return nullptr;
    }
    pthread_detach(tl->thd_id);
    return tl;
}

extern "C" int32_t pc_cpu_load(void)
{
    return 0;
}

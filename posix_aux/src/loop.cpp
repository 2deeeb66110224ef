#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "adapter_socket.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

/* Sleeping is coarse; the last stretch before the target is spun. */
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

/* Sleep most of the way, spin the rest: microsecond accuracy without keeping
 * a core busy for the whole wait. */
void wait_until_ns(uint64_t target)
{
    const uint64_t now = now_ns();
    if (now >= target) return;
    if (target - now > SPIN_NS) sleep_until_ns(target - SPIN_NS);
    while (now_ns() < target) {
    }
}

/* One period = the work plus a wait for the rest of the interval. Periods
 * follow a fixed schedule so that wake-up latency does not add up; a cycle
 * that falls a whole period behind starts the schedule again from now, so
 * missed periods are never caught up. The monotonic clock keeps the period
 * steady across wall-clock steps. */
template <typename Work> void run_periodic(uint32_t peroid_ms, const uint32_t* stop, Work work)
{
    const uint64_t interval_ns = (uint64_t)peroid_ms * 1000000u;
    uint64_t next = now_ns();
    while (!stopping(stop)) {
        const uint64_t begin = now_ns();
        if (begin > next + interval_ns) next = begin;
        work();
        next += interval_ns;
        wait_until_ns(next);
    }
}

void* timer_event_handle(void* arg)
{
    auto* loop = static_cast<lumo_event_loop*>(arg);
    run_periodic(loop->peroid_ms, &loop->stop,
                 [loop] { lumo_event_send(loop->ev, LUMO_EV_TIMER); });
    return nullptr;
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

} // namespace

extern "C" void lumo_usleep(uint64_t us)
{
    if (us == 0) return;
    wait_until_ns(now_ns() + us * 1000u);
}

extern "C" lumo_event_loop* lumo_event_loop_create(uint32_t peroid_ms)
{
    auto* loop = static_cast<lumo_event_loop*>(calloc(1, sizeof(lumo_event_loop)));
    if (loop == nullptr) return nullptr;
    loop->ev = lumo_event_create();
    if (loop->ev == nullptr) {
        free(loop);
        return nullptr;
    }
    loop->peroid_ms = peroid_ms;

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
            __atomic_store_n(&loop->stop, 1u, __ATOMIC_RELEASE);
            pthread_join(loop->timer_thrd, nullptr);
        }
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
    return lumo_event_wait(loop->ev);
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

#include "lumo/utils/log_limit.h"

#include "lumo/port/sys.h"

namespace
{

uint32_t load(const uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

bool period_passed(uint32_t last_ms, uint32_t now_ms)
{
    /* Unsigned difference: right across a wrap of the millisecond clock. */
    return now_ms - last_ms >= LUMO_LOG_LIMIT_PERIOD_MS;
}

/* Claims the next line of the record when one may go now: the events not
 * covered yet, 0 when none or when another thread claimed it first. */
uint32_t claim(lumo_log_limit* l, uint32_t now_ms)
{
    if (load(&l->reported) == 0) return 0; /* the first line is on its way */
    const uint32_t n = load(&l->count);
    if (n == load(&l->reported)) return 0;
    uint32_t last = load(&l->last_ms);
    if (!period_passed(last, now_ms)) return 0;
    if (!__atomic_compare_exchange_n(&l->last_ms, &last, now_ms, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return 0;
    /* Only ever forward: a claim held up past the next one covers nothing. */
    uint32_t prev = load(&l->reported);
    do {
        if ((int32_t)(n - prev) <= 0) return 0;
    } while (!__atomic_compare_exchange_n(&l->reported, &prev, n, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return n - prev;
}

} // namespace

extern "C" {

int lumo_log_limit_event(struct lumo_log_limit* l, uint32_t now_ms, uint32_t* pending)
{
    if (l == nullptr) return LUMO_LOG_LIMIT_NONE;
    if (__atomic_add_fetch(&l->count, 1u, __ATOMIC_ACQ_REL) == 1u) {
        __atomic_store_n(&l->last_ms, now_ms, __ATOMIC_RELEASE);
        __atomic_store_n(&l->reported, 1u, __ATOMIC_RELEASE);
        if (pending != nullptr) *pending = 1;
        return LUMO_LOG_LIMIT_LINE;
    }
    const uint32_t n = claim(l, now_ms);
    if (n == 0) return LUMO_LOG_LIMIT_NONE;
    if (pending != nullptr) *pending = n;
    /* Alone since the last line: this very event, told in its own words. */
    return n == 1 ? LUMO_LOG_LIMIT_LINE : LUMO_LOG_LIMIT_SUMMARY;
}

int lumo_log_limit_due(struct lumo_log_limit* l, uint32_t now_ms, uint32_t* pending)
{
    if (l == nullptr) return LUMO_LOG_LIMIT_NONE;
    const uint32_t n = claim(l, now_ms);
    if (n == 0) return LUMO_LOG_LIMIT_NONE;
    if (pending != nullptr) *pending = n;
    return LUMO_LOG_LIMIT_SUMMARY;
}

uint32_t lumo_log_limit_count(const struct lumo_log_limit* l)
{
    return l != nullptr ? load(&l->count) : 0;
}

uint32_t lumo_log_limit_unreported(const struct lumo_log_limit* l)
{
    if (l == nullptr) return 0;
    const uint32_t reported = load(&l->reported);
    return reported != 0 ? load(&l->count) - reported : 0;
}

uint32_t lumo_log_limit_now_ms(void)
{
    const uint64_t hz = lumo_hr_frequency();
    const uint64_t ticks = lumo_hr_counter();
    if (hz >= 1000u) return (uint32_t)(ticks / (hz / 1000u));
    return hz != 0 ? (uint32_t)(ticks * 1000u / hz) : 0;
}

} // extern "C"

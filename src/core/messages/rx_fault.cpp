/*
 * Counts the faults found in received messages, one record per kind, and logs summaries of them. A
 * thread brackets its receive work with rx_faults_enter and rx_faults_leave, and parsers get the
 * set to charge from rx_faults_current; a null set stands for the process-wide one. In a record,
 * count is the total and reported the part already covered, and rx_faults_flush logs the
 * difference when the limiter says a summary is due. Counters are changed with atomic operations,
 * not under a lock.
 */
#include "lumo/core/messages/rx_fault.h"

namespace
{

/* Faults parsed outside any participant's receive work (tools, tests). */
rx_faults program_faults;

/* Receive work runs on the application thread; a process that drives
 * several participants from several threads keeps them apart. */
thread_local rx_faults* current_faults;

rx_faults* set_of(rx_faults* f)
{
    return f != nullptr ? f : &program_faults;
}

const rx_faults* set_of(const rx_faults* f)
{
    return f != nullptr ? f : &program_faults;
}

bool valid(rx_fault_kind kind)
{
    // The cast turns a negative value into a large one, so one comparison guards both ends of the
    // array.
    return (unsigned)kind < (unsigned)RX_FAULT_KINDS;
}

constexpr bool descs_ok()
{
    for (const rx_fault_desc& d : RX_FAULT_DESC) {
        if (d.what == nullptr || d.group >= RX_GROUPS) return false;
        if (d.level != LUMOLOG_ERR && d.level != LUMOLOG_WARN && d.level != LUMOLOG_INFO)
            return false;
        if ((d.level == LUMOLOG_ERR) != (d.err != 0)) return false;
    }
    return true;
}
static_assert(descs_ok(), "every kind has a name, a group, a level and a code for errors");

} // namespace

extern "C" {

uint32_t rx_faults_count(const struct rx_faults* f, enum rx_fault_kind kind)
{
    if (!valid(kind)) return 0;
    return lumo_log_limit_count(&set_of(f)->rec[kind]);
}

uint32_t rx_faults_group_count(const struct rx_faults* f, enum rx_fault_group group)
{
    const rx_faults* set = set_of(f);
    uint32_t n = 0;
    for (unsigned k = 0; k < RX_FAULT_KINDS; ++k) {
        if (RX_FAULT_DESC[k].group == group) n += lumo_log_limit_count(&set->rec[k]);
    }
    return n;
}

struct lumo_log_limit* rx_faults_record(struct rx_faults* f, enum rx_fault_kind kind)
{
    return valid(kind) ? &set_of(f)->rec[kind] : nullptr;
}

void rx_faults_note(struct rx_faults* f, enum rx_fault_kind kind)
{
    if (!valid(kind)) return;
    lumo_log_limit* l = &set_of(f)->rec[kind];
    const uint32_t count = __atomic_add_fetch(&l->count, 1u, __ATOMIC_ACQ_REL);
    /* Covered already, so that no summary counts it as news; before any
     * line of the kind, the next event still gets its own. */
    uint32_t reported = __atomic_load_n(&l->reported, __ATOMIC_ACQUIRE);
    // With count 5 and reported 3, a note gives 6 and 4, so the 2 events still open stay open. If
    // another thread changes reported first, the failed exchange reloads it and the new value is
    // worked out again.
    while (!__atomic_compare_exchange_n(&l->reported, &reported,
                                        reported == 0 ? count : reported + 1, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

// The atomic step from 0 to 1 is seen by one caller alone, even when threads race. After a reset
// it can be seen again.
bool rx_faults_first(struct rx_faults* f, enum rx_fault_kind kind)
{
    if (!valid(kind)) return false;
    return __atomic_add_fetch(&set_of(f)->rec[kind].count, 1u, __ATOMIC_ACQ_REL) == 1u;
}

struct rx_faults* rx_faults_current(void)
{
    return current_faults;
}

// The previous set is returned so that brackets can nest; hand it to rx_faults_leave.
struct rx_faults* rx_faults_enter(struct rx_faults* f)
{
    rx_faults* previous = current_faults;
    current_faults = f;
    return previous;
}

void rx_faults_leave(struct rx_faults* previous)
{
    current_faults = previous;
}

void rx_faults_reset(struct rx_faults* f)
{
    rx_faults* set = set_of(f);
    for (lumo_log_limit& l : set->rec) {
        __atomic_store_n(&l.count, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&l.reported, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&l.last_ms, 0u, __ATOMIC_RELEASE);
    }
}

void rx_faults_flush(struct rx_faults* f)
{
    rx_faults* set = set_of(f);
    const uint32_t now = lumo_log_limit_now_ms();
    for (unsigned k = 0; k < RX_FAULT_KINDS; ++k) {
        lumo_log_limit* l = &set->rec[k];
        uint32_t pending = 0;
        // Kinds without news are passed over before the limiter is asked.
        if (lumo_log_limit_unreported(l) == 0 ||
            lumo_log_limit_due(l, now, &pending) != LUMO_LOG_LIMIT_SUMMARY)
            continue;
        RX_FAULT_LOG_(k, LUMO_LOG_LIMIT_SUMMARY_FMT, RX_FAULT_DESC[k].what, (unsigned)pending,
                      (unsigned)lumo_log_limit_count(l));
    }
}

} // extern "C"

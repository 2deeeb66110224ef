/* Port, core to host: clocks, identity of the running program, the memory of
 * the private heap, processor hooks.
 *
 * The core calls these on the application thread; the clocks also on the
 * socket thread (time stamps of log lines). None blocks or calls back into
 * the core. The POSIX host implements them in src/adapter/posix/src
 * (lumo_adapter_base.cpp, lumo_adapter_task.cpp). */
#ifndef LUMO_PORT_SYS_H
#define LUMO_PORT_SYS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One heap region; an entry with size 0 ends a region list. */
typedef struct lumo_heap_region_s {
    uint8_t* start;
    size_t size;
} lumo_heap_region_t;

/* Wall-clock time in seconds and nanoseconds (microsecond steps suffice).
 * false only for a null pointer. */
bool lumo_get_current_time(uint32_t* sec, uint32_t* nsec);
/* Differs on every start of the program: remote peers see a restart by it. */
uint64_t lumo_get_session_id(void);
/* Identity of the running program (the process id; 0 where the host has
 * none). Mixed into GUID prefixes, so that two programs started in the same
 * clock step differ. */
uint32_t lumo_get_process_id(void);
/* Monotonic high-resolution counter, and its ticks per second. */
uint64_t lumo_hr_counter(void);
uint64_t lumo_hr_frequency(void);
/* Region list of the private heap. Read once, when the heap starts; the
 * regions then belong to the core until the program ends. */
const lumo_heap_region_t* lumo_get_heap_info(void);

/* Processor hooks. lumo_smp_mb is a full memory barrier; the interrupt pair
 * may do nothing on a host without interrupts. */
void lumo_irq_disable(void);
void lumo_irq_enable(void);
void lumo_smp_mb(void);

#ifdef __cplusplus
}
#endif

#endif

/* Host base services: wall clock, session id, heap regions, processor hooks. */
#ifndef LUMO_ADAPTER_BASE_H
#define LUMO_ADAPTER_BASE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo_adapter_task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMO_SCHED_PERIOD_MS 5
#define LUMO_HEAP_SIZE_L (256 * 1024)
#define LUMO_HEAP_SIZE_S (32 * 1024)

/* One heap region; an entry with size 0 ends a region list. */
typedef struct lumo_heap_region_s {
    uint8_t* start;
    size_t size;
} lumo_heap_region_t;

bool lumo_get_current_time(uint32_t* sec, uint32_t* nsec);
uint64_t lumo_get_session_id(void);
const lumo_heap_region_t* lumo_get_heap_info(void);
/* Monotonic high-resolution counter in nanoseconds and its frequency. */
uint64_t lumo_hr_counter(void);
uint64_t lumo_hr_frequency(void);

#ifdef __cplusplus
}
#endif

#endif

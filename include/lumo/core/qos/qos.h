/* QoS policy records of endpoints and the participant. They are filled by the
 * generated configuration and only read at run time. */
#ifndef LUMO_CORE_QOS_QOS_H
#define LUMO_CORE_QOS_QOS_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reliability kinds as held in the endpoint's packed QoS word. */
typedef enum {
    BEST_EFFORT = 1,
    RELIABLE = 2,
} reliability_kind_t;

/* The remaining kinds carry their RTPS wire values, because discovery writes
 * them unchanged. */
#define DURABILITY_KIND_VOLATILE 0
#define DURABILITY_KIND_TRANSIENT_LOCAL 1
#define OWNERSHIP_KIND_SHARED 0
#define OWNERSHIP_KIND_EXCLUSIVE 1
#define LIVELINESS_KIND_AUTOMATIC 0
#define LIVELINESS_KIND_MANUAL_BY_PARTICIPANT 1
#define LIVELINESS_KIND_MANUAL_BY_TOPIC 2
/* History kinds of the packed QoS word. */
#define HISTORY_KIND_KEEP_LAST 0
#define HISTORY_KIND_KEEP_ALL 1

struct reliability_policy {
    duration_t max_blocking_time;
};

struct history_policy {
    uint16_t depth; /* samples kept per writer and instance */
};

struct resource_limit_policy {
    uint16_t max_samples;
    uint8_t max_instances;
    uint8_t max_samples_per_instance;
};

struct lifespan_policy {
    duration_t duration; /* how long a received sample stays valid */
};

struct deadline_policy {
    duration_t duration; /* longest allowed gap between samples */
};

struct ownership_strength_policy {
    uint16_t value;
};

struct liveliness_policy {
    duration_t lease_duration;
    duration_t announcement_period;
};

/* Heartbeat period = period_sec seconds + period_msec milliseconds. */
struct heartbeat_policy {
    uint8_t heartbeats_per_max_samples;
    uint8_t period_sec;
    uint16_t period_msec;
};

struct e2e_policy {
    bool e2e_protection;
    duration_t e2e_liveliness_lease_duration;
    uint16_t e2e_liveliness_kind;
    uint16_t e2e_p04_min_data_length;
    uint16_t e2e_p04_max_data_length;
    uint16_t e2e_p04_max_delta_counter;
    uint16_t e2e_deadline_counter;
};

#ifdef __cplusplus
}
#endif

#endif

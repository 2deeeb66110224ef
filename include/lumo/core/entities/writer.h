/* Writer: publishes the samples of one topic to matched remote readers. */
#ifndef LUMO_CORE_ENTITIES_WRITER_H
#define LUMO_CORE_ENTITIES_WRITER_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/types.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/utils/mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant_proxy;
struct reader_proxy;

struct writer_status {
    uint32_t hb_count;
    uint32_t samples;
    timer_desc_t heartbeat_td;
    uint8_t hb_boost : 1;
    uint8_t running : 1;
    uint8_t record_mode : 2;
    uint8_t lstatus : 2;
};

struct writer {
    const struct writer_attr* attr;
    struct mem_pool proxies; /* reader-proxy blocks */
    struct writer_status writer_status;
    struct rtps_sn last_used_sn;
    timer_desc_t lifespan_td;
    timer_desc_t deadline_td;
    timer_desc_t liveliness_td;
    uint8_t deadline_missed_count;
    uint16_t total_matched_count;
    uint16_t matched_count;
    int16_t matched_count_change;
    uint16_t committed_sample;
    const struct writer_listener* listener;
    void* priv_data;
};
typedef struct writer writer_t;

/* Null does nothing. */
void writer_deinit(struct writer* w);
/* The reader proxy of that remote participant and reader entity id, or null. */
struct reader_proxy* writer_get_proxy(struct writer* w, const struct participant_proxy* ptcp_proxy,
                                      struct rtps_entity_id reader_eid);
void writer_remove_proxies_with_ptcp(struct writer* w, const struct participant_proxy* ptcp_proxy);

#ifdef __cplusplus
}
#endif

#endif

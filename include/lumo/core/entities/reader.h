/* Reader: receives the samples of one topic from matched remote writers. */
#ifndef LUMO_CORE_ENTITIES_READER_H
#define LUMO_CORE_ENTITIES_READER_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/types.h"
#include "lumo/rtps/guid.h"
#include "lumo/utils/mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant_proxy;
struct writer_proxy;

struct reader {
    const struct reader_attr* attr;
    struct mem_pool proxies; /* writer-proxy blocks */
    struct writer_proxy* owner;
    timer_desc_t lifespan_td;
    timer_desc_t deadline_td;
    timer_desc_t liveliness_td;
    uint8_t liveliness_status : 2;
    uint8_t auto_liveliness_status : 2;
    uint8_t record_mode : 2;
    uint16_t total_matched_count;
    uint16_t matched_count;
    int16_t matched_count_change;
    uint8_t deadline_missed_count;
    uint8_t rejected_sample;
    uint8_t committed_sample;
    uint32_t lost_sample;
    const struct reader_listener* listener;
    void* priv_data;
};
typedef struct reader reader_t;

/* Null does nothing. */
void reader_deinit(struct reader* r);
/* The writer proxy of that remote participant and writer entity id, or null. */
struct writer_proxy* reader_get_proxy(struct reader* r, const struct participant_proxy* ptcp_proxy,
                                      struct rtps_entity_id writer_eid);
void reader_remove_proxies_with_ptcp(struct reader* r, const struct participant_proxy* ptcp_proxy);

#ifdef __cplusplus
}
#endif

#endif

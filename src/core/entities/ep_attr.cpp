/*
 * Gives an endpoint's attributes their starting values and builds its entity id from the 16-bit
 * number stored in them.
 */
#include "lumo/core/entities/ep_attr.h"

#include <stddef.h>
#include <string.h>

#include "lumo/utils/log.h"

/* The packed kinds are read and written as one 16-bit word by discovery. */
static_assert(sizeof(union ep_qos) == 2, "qos word is 16 bits");

extern "C" {

// A null topic leaves the name empty. entity_id and user_defined_id are not set here, so they keep
// what the caller's memory held.
void ep_attr_init(endpoint_attr_t* ep_attr, const char* topic)
{
    if (ep_attr == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }

    memset(ep_attr->topic_name, 0, sizeof(ep_attr->topic_name));
    if (topic != NULL) {
        /* Always leave a terminator: a 64-character topic keeps 63. */
        size_t n = strnlen(topic, sizeof(ep_attr->topic_name) - 1);
        memcpy(ep_attr->topic_name, topic, n);
    }

    ep_attr->locator_selector = 0;
    ep_attr->backup_enabled = 0;
    ep_attr->crc16_enabled = 0;
    ep_attr->type = NULL;

    // Only the kind bits are cleared; the other bits of the word keep their old value.
    ep_attr->qos.value = (uint16_t)(ep_attr->qos.value & ~EP_QOS_KINDS_MASK);
    ep_attr->qos.reliability_kind = BEST_EFFORT;
    ep_attr->qos.durability_kind = DURABILITY_KIND_TRANSIENT_LOCAL;
    ep_attr->qos.ownership_kind = OWNERSHIP_KIND_SHARED;
    ep_attr->qos.liveliness_kind = LIVELINESS_KIND_AUTOMATIC;
    ep_attr->qos.history_kind = 0;

    const duration_t infinite = RTPS_TIME_INFINITE_INIT;
    // The limits agree with each other: one instance of five samples gives five samples in all,
    // the same as the history depth.
    ep_attr->history.depth = 5;
    ep_attr->ownership_strength.value = 0;
    ep_attr->reliability.max_blocking_time = RTPS_TIME_ZERO_INIT;
    ep_attr->resource_limit.max_samples = 5;
    ep_attr->resource_limit.max_instances = 1;
    ep_attr->resource_limit.max_samples_per_instance = 5;
    ep_attr->lifespan.duration = infinite;
    ep_attr->deadline.duration = infinite;
    ep_attr->liveliness.lease_duration = infinite;
    ep_attr->liveliness.announcement_period = infinite;
}

// An entity_id of 0x0102 gives key bytes 0, 1, 2, followed by the caller's kind.
void ep_attr_get_entity_id(const endpoint_attr_t* ep_attr, uint8_t kind, struct rtps_entity_id* eid)
{
    if (ep_attr == NULL || eid == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }
    eid->entity_key[0] = 0;
    eid->entity_key[1] = (uint8_t)(ep_attr->entity_id >> 8);
    eid->entity_key[2] = (uint8_t)(ep_attr->entity_id & 0xFFu);
    eid->entity_kind = kind;
}

} // extern "C"

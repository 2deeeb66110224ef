/* Constant description of an endpoint (local, or remote in static discovery)
 * and the reader and writer attribute records with their listeners. The
 * generated configuration fills them; entities only read them. */
#ifndef LUMO_CORE_ENTITIES_EP_ATTR_H
#define LUMO_CORE_ENTITIES_EP_ATTR_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/cdr/type_plugin.h"
#include "lumo/core/qos/qos.h"
#include "lumo/core/types.h"
#include "lumo/rte/Rte_Dds_Types.h" /* reader_matched_status, writer_matched_status */
#include "lumo/rtps/guid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct reader;
struct writer;

/* Packed QoS kinds, 2 bits each from bit 0 of `value` (reliability) up;
 * bits 10-15 carry nothing. A big-endian ABI allocates bit-fields from the
 * top of the word, so there they are declared in the opposite order to keep
 * the same word. EP_QOS_INIT fills the kinds on either. */
union ep_qos {
    struct {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        uint16_t reserved : 6;
        uint16_t history_kind : 2;
        uint16_t liveliness_kind : 2;
        uint16_t ownership_kind : 2;
        uint16_t durability_kind : 2;
        uint16_t reliability_kind : 2; /* BEST_EFFORT or RELIABLE */
#else
        uint16_t reliability_kind : 2; /* BEST_EFFORT or RELIABLE */
        uint16_t durability_kind : 2;
        uint16_t ownership_kind : 2;
        uint16_t liveliness_kind : 2;
        uint16_t history_kind : 2;
        uint16_t reserved : 6;
#endif
    };
    uint16_t value;
};

// clang-format off
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define EP_QOS_INIT(reliability, durability, ownership, liveliness, history) \
    {{0, (history), (liveliness), (ownership), (durability), (reliability)}}
#else
#define EP_QOS_INIT(reliability, durability, ownership, liveliness, history) \
    {{(reliability), (durability), (ownership), (liveliness), (history), 0}}
#endif
// clang-format on

#define EP_QOS_KINDS_MASK 0x03FFu

struct endpoint_attr {
    char topic_name[MAX_TOPICNAME_LENGTH];
    const struct type_plugin* type;
    uint32_t agent_flag; /* must be equal on both sides for a match */
    uint16_t period_ms;  /* nominal publication period, 0 = none */
    union ep_qos qos;
    struct history_policy history;
    struct ownership_strength_policy ownership_strength;
    struct reliability_policy reliability;
    struct liveliness_policy liveliness;
    struct resource_limit_policy resource_limit;
    struct lifespan_policy lifespan;
    struct e2e_policy e2e;
    struct deadline_policy deadline;
    uint16_t entity_id;           /* endpoint number: entity key bytes 1 and 2 */
    int16_t user_defined_id;      /* application-assigned id, key of static discovery */
    uint8_t locator_selector : 4; /* index into the UDP interface list */
    uint8_t backup_enabled : 1;   /* send on every configured link */
    uint8_t crc16_enabled : 1;
    uint8_t : 2;
    uint8_t recorder_cfg : 2;
};
typedef struct endpoint_attr endpoint_attr_t;

/* Every field zero: empty topic, kinds 0, durations {0, 0}, flags 0. */
// clang-format off
#ifdef __cplusplus
#define EP_ATTR_INIT() {}
#else
#define EP_ATTR_INIT() {0}
#endif
// clang-format on

/* Defaults: best-effort, transient-local, history depth 5, resource limits
 * {5, 1, 5}, infinite lifespan, deadline and liveliness, no type. The topic is
 * copied (empty for null). agent_flag, period_ms, e2e, entity_id,
 * user_defined_id, recorder_cfg and bits 10-15 of the qos word are kept. */
void ep_attr_init(endpoint_attr_t* ep_attr, const char* topic);

/* Entity id of the endpoint: {0, entity_id >> 8, entity_id & 0xFF, kind},
 * kind USER_DEFINED_READER_WITHOUT_KEY or USER_DEFINED_WRITER_WITHOUT_KEY. */
void ep_attr_get_entity_id(const endpoint_attr_t* ep_attr, uint8_t kind,
                           struct rtps_entity_id* eid);

/* Deadlines missed since the endpoint started: 32 bits like the other
 * counters, so that a reader of a fast topic does not wrap within seconds. */
struct reader_deadline_missed_status {
    uint32_t total_count;
};

struct writer_deadline_missed_status {
    uint32_t total_count;
};

/* Every entry may be null; null entries are not called. */
struct reader_listener {
    void (*on_matched)(struct reader* r, struct reader_matched_status* status);
    void (*on_data)(struct reader* r, instance_id inst); /* a new sample was stored */
    void (*on_irq)(struct reader* r, void* arg);
    /* An E2E check failed (status != 0), recovered (status 0) or the
     * deadline passed. */
    void (*on_e2e_exception)(struct reader* r, int64_t sn, uint32_t status);
    void (*on_deadline_missed)(struct reader* r, struct reader_deadline_missed_status* status);
    /* The liveliness of the matched writers changed (state or counts). */
    void (*on_liveliness_changed)(struct reader* r, const struct reader_liveliness_status* status);
};

struct writer_listener {
    void (*on_matched)(struct writer* w, struct writer_matched_status* status);
    void (*on_deadline_missed)(struct writer* w, struct writer_deadline_missed_status* status);
};

struct reader_attr {
    const char* key; /* short name, e.g. "r0" */
    const struct type_plugin* type;
    struct participant* ptcp;
    struct endpoint_attr ep_attr;
    uint16_t max_matched_writers; /* writer-proxy pool capacity, 0 = no pool */
    struct reader_listener listener;
    /* Reassembly buffers of fragmented samples (history/frag.h): frag_slots
     * buffers laid over frag_buf_size bytes at frag_buf. Without them the
     * reader settles every fragmented sample as not received. */
    uint16_t frag_slots;
    uint32_t frag_buf_size;
    uint8_t* frag_buf;
};

struct writer_attr {
    const char* key;
    const struct type_plugin* type;
    struct participant* ptcp;
    struct endpoint_attr ep_attr;
    struct writer_listener listener;
    uint16_t max_matched_readers; /* reader-proxy pool capacity */
    bool enforce_unicast;         /* never send data to multicast */
    /* Reliable writers: a repair one reader asks for again within this many
     * ms of its resend is not sent again; 0: every request is served. */
    uint16_t nack_suppression_ms;
    /* Batching (off while batch_max_delay_us or batch_buf_size is 0): samples
     * written while the previous datagram left less than batch_max_delay_us
     * ago share one datagram of at most batch_buf_size bytes, built in
     * batch_buf; it leaves when full, before the writer's heartbeats and at
     * the first timer tick after batch_max_delay_us. */
    uint32_t batch_max_delay_us;
    uint32_t batch_buf_size;
    uint8_t* batch_buf;
    /* A serialized sample larger than this many bytes goes out as DATA_FRAG
     * (a multiple of 4); 0: LUMO_FRAG_SIZE_DEFAULT. Never more than one
     * fragment and its heads fit the transmit buffer. */
    uint16_t frag_size;
};

#ifdef __cplusplus
}
#endif

#endif

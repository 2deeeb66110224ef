/* Reader: receives the samples of one topic from matched remote writers,
 * decides per sample whether to keep it, stores kept samples serialized in
 * its history and hands them to the application oldest first, deserialized
 * by the topic's type plug-in. Reliable readers keep a receive window per
 * remote writer (writer_proxy.h), answer HEARTBEATs with ACKNACKs and honour
 * GAPs. */
#ifndef LUMO_CORE_ENTITIES_READER_H
#define LUMO_CORE_ENTITIES_READER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/history/frag.h"
#include "lumo/core/history/history_cache.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo/core/qos/e2e.h"
#include "lumo/core/transport/locator.h"
#include "lumo/core/types.h"
#include "lumo/rte/Rte_Dds_Types.h" /* sample_info and the records it holds */
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"
#include "lumo/utils/mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct writer_proxy;
struct reader_cache_change;

struct reader {
    const struct reader_attr* attr;
    struct mem_pool proxies; /* writer-proxy blocks, window behind each record */
    struct history_cache history;
    struct writer_proxy* owner; /* exclusive ownership: the writer accepted */
    timer_desc_t lifespan_td;
    timer_desc_t deadline_td;
    timer_desc_t liveliness_td;
    uint8_t liveliness_status : 2;
    uint8_t auto_liveliness_status : 2;
    uint8_t record_mode : 2;
    uint16_t total_matched_count;
    uint16_t matched_count;
    int16_t matched_count_change;
    /* Statistics: 32 bits, so that a busy reader does not wrap within seconds. */
    uint32_t deadline_missed_count;
    uint32_t rejected_sample;
    uint32_t committed_sample;
    uint32_t lost_sample;
    const struct reader_listener* listener;
    void* priv_data;
    struct frag_pool frags; /* samples arriving in fragments */
};
typedef struct reader reader_t;

/* The allocated writer proxies of a reader, in storage order. */
#define foreach_reader_proxy(reader, proxy) foreach_mempool_avail_data(&(reader)->proxies, proxy)

/* Life cycle: 0, -1 for a null reader, or the failing step's negative error. */
int32_t reader_init(struct reader* r);
/* Null does nothing. */
void reader_deinit(struct reader* r);

/* Receive path (message receiver). */
void reader_on_new_data(struct reader* r, struct reader_data* data);
/* The stored change, or null when the sample was not kept. */
struct reader_cache_change* reader_append_new_change(struct reader* r, struct reader_data* data,
                                                     instance_id* inst_id);
bool reader_on_new_heartbeat(struct reader* r, const struct submessage_heartbeat* hb,
                             struct participant_proxy* ptcp_proxy);
bool reader_on_new_gap(struct reader* r, const struct submessage_gap* gap,
                       struct participant_proxy* ptcp_proxy);
/* A DATA_FRAG: its fragments go into the reassembly buffer of their sample;
 * a sample made whole enters the reader exactly as a DATA would. Fragments
 * that cannot belong to a sample the reader can hold are refused and
 * counted; a sample larger than the reader's slots is settled as lost (a
 * reliable reader would ask for it for ever). A reader without buffers
 * settles every fragmented sample so ("fragmented samples not received"). */
void reader_on_new_data_frag(struct reader* r, const struct reader_frag* frag);
/* HEARTBEAT_FRAG: a reliable reader asks for the fragments of that sample it
 * misses, at most once per LUMO_NACK_REPEAT_MS. */
bool reader_on_new_heartbeat_frag(struct reader* r, const struct submessage_heartbeat_frag* hbf,
                                  struct participant_proxy* ptcp_proxy);
/* Copies length and CRC of an INFO_E2E; true. */
bool reader_on_new_e2e(const struct submessage_e2e* e2e, struct e2e_header* header);
void reader_record_hook(struct reader* r, struct message_processing_info* info,
                        const uint8_t* payload, uint16_t size);
/* Sends a non-final ACKNACK with the proxy's missing set; the send result, or
 * -1 when the message could not be built. */
int32_t reader_send_ack(struct reader* r, struct writer_proxy* wproxy, bool preemptive);

/* Application side: the oldest sample that may be handed over. A reliable
 * reader keeps a sample back while a lower number of its writer is neither
 * stored nor known lost, so each writer's samples come in sequence order.
 * dest_size bounds nothing the plug-in reads: the stored bytes are always
 * deserialized as stored. With take false the sample stays. */
bool reader_get_sample(struct reader* r, void* buffer, uint32_t dest_size, struct sample_info* info,
                       bool take);
bool reader_get_instance_sample(struct reader* r, instance_id id, void* buffer, uint32_t dest_size,
                                struct sample_info* info, bool take);

/* Matching. */
bool reader_add_proxy(struct reader* r, struct writer_proxy* wproxy);
/* The writer proxy of that remote participant and writer entity id, or null. */
struct writer_proxy* reader_get_proxy(struct reader* r, const struct participant_proxy* ptcp_proxy,
                                      struct rtps_entity_id writer_eid);
bool reader_remove_proxy(struct reader* r, const struct participant_proxy* ptcp_proxy,
                         struct rtps_entity_id writer_eid);
void reader_remove_proxies_with_ptcp(struct reader* r, const struct participant_proxy* ptcp_proxy);
/* Exclusive ownership: on_line offers wproxy as owner; off line elects the
 * strongest other writer (strength 0 included, ties to the lower GUID). */
void reader_ownership_update(struct reader* r, struct writer_proxy* wproxy, bool on_line);

/* Timer handlers (argument: the reader). */
void reader_deadline_expired(void* arg);
void reader_lifespan_expired(void* arg);

/* Queries and settings. */
int32_t reader_get_status(struct reader* r, struct lumo_endpoint_stat* stats);
size_t reader_get_onlinepeers(struct reader* r, struct lumo_entity_info* peers, size_t n);
/* Installs a run-time listener and gives the previous one. Of its entries
 * only on_data is called: after the attribute listener's, for every stored
 * sample. */
const struct reader_listener* reader_listener_setup(struct reader* r,
                                                    const struct reader_listener* l);
void reader_set_private(struct reader* r, void* p);
void* reader_get_private(const struct reader* r);
const char* reader_get_topicname(const struct reader* r);
const char* reader_get_typename(const struct reader* r);
bool reader_is_reliable(const struct reader* r);
/* {0, entity_id >> 8, entity_id & 0xFF, USER_DEFINED_READER_WITHOUT_KEY}. */
struct rtps_entity_id reader_get_eid(const struct reader* r);
/* The participant of the reader's configuration, null without one. */
struct participant* reader_get_ptcp(const struct reader* r);

#ifdef __cplusplus
}
#endif

#endif

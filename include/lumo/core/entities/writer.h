/* Writer: publishes the samples of one topic to matched remote readers. A
 * sample is serialized once into a history slot; one message per change is
 * built in the participant's transmit buffer and only the reader id (and the
 * E2E CRC) is rewritten per destination. Reliable writers keep per-reader
 * acknowledgement state (stateful_writer.h). */
#ifndef LUMO_CORE_ENTITIES_WRITER_H
#define LUMO_CORE_ENTITIES_WRITER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/history/history_cache.h"
#include "lumo/core/history/writer_cache.h"
#include "lumo/core/types.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/mem_pool.h"
#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant_proxy;
struct reader_proxy;
struct lumo_endpoint_stat;
struct lumo_entity_info;

/* Transfer status of a change (writer_cache_change.send_status). */
#define TRANS_CODE_INVALID 0                         /* not sent yet */
#define TRANS_CODE_ALL_SUCCESS 1                     /* acknowledged by every reliable reader */
#define TRANS_CODE_ALL_SUCCESS_ALL_OUT 2             /* sent to every reader without error */
#define TRANS_CODE_PART_FAIL 100                     /* not produced */
#define TRANS_CODE_PART_FAIL_PART_OUT 101            /* some sends failed */
#define TRANS_CODE_PART_FAIL_HAS_BEEN_RESENT 102     /* resent on request */
#define TRANS_CODE_PART_FAIL_PART_ACK 103            /* acknowledged by some readers only */
#define TRANS_CODE_ALL_FAIL 200                      /* the message could not be built */
#define TRANS_CODE_ALL_FAIL_NO_PROXY_HAS_MATCHED 201 /* no reader now, one matched before */
#define TRANS_CODE_ALL_FAIL_NO_PROXY_NO_MATCHED 202  /* no reader, never matched */
#define TRANS_CODE_ALL_FAIL_PROXY_INVALID 203        /* no destination was tried */
#define TRANS_CODE_ALL_FAIL_OTHERS 204               /* every send failed */
#define TRANS_CODE_ALL_FAIL_NONE_ACK 205             /* no reliable reader acknowledged it */
#define TRANS_CODE_NO_STATUS_CC_DELETED 300          /* no longer in the history */
#define TRANS_CODE_UPPER_LIMIT 301

/* Room a single change needs in a fresh message (header, INFO_TS, DATA head)
 * and in a message under construction, without and with INFO_E2E. */
#define WRITER_MSG_OVERHEAD 56u
#define WRITER_MSG_OVERHEAD_E2E 80u
#define WRITER_APPEND_OVERHEAD 36u
#define WRITER_APPEND_OVERHEAD_E2E 60u

struct writer_status {
    uint32_t hb_count; /* count of the next HEARTBEAT */
    uint32_t samples;  /* samples sent since the last HEARTBEAT */
    uint32_t resent;   /* changes sent again on a reader's negative ACKNACK; wraps */
    timer_desc_t heartbeat_td;
    uint8_t hb_boost : 1; /* heartbeat timer at the 5 ms retry rate */
    uint8_t running : 1;
    uint8_t record_mode : 2; /* 0 off, 1 entrance, 2 export */
    uint8_t lstatus : 2;     /* liveliness state */
};

struct writer {
    const struct writer_attr* attr;
    struct mem_pool proxies; /* one slot per matched reader: reader_proxy + sent map */
    struct history_cache history;
    struct writer_status writer_status;
    struct rtps_sn last_used_sn; /* 0 after init: the first sample gets 1 */
    timer_desc_t lifespan_td;
    timer_desc_t deadline_td;
    timer_desc_t liveliness_td;
    uint32_t deadline_missed_count; /* 32 bits like the other counters */
    uint16_t total_matched_count;
    uint16_t matched_count;
    int16_t matched_count_change;
    uint32_t committed_sample; /* 32 bits: a busy writer must not wrap within seconds */
    const struct writer_listener* listener; /* run-time listener */
    void* priv_data;
    /* Batching (writer_attr.batch_*): the datagram being filled over
     * batch_buf with batch_samples changes in it; when its first change went
     * in and when the previous datagram left, in lumo_hr_counter ticks. */
    lumo_cdr_t batch;
    uint64_t batch_delay_ticks; /* 0: batching off */
    uint64_t batch_since;
    uint64_t batch_last_out;
    uint16_t batch_samples;
    /* The highest number in the batch: its HEARTBEAT announces no further,
     * since the change that did not fit is already in the history but not
     * yet sent, and readers would ask for it at once. */
    struct rtps_sn batch_last_sn;
    /* Failed sends of samples: logged once, then summed up (a dead route
     * fails every send to it). */
    struct lumo_log_limit send_failed;
    /* Fragmented sample still going out (frag_next != 0): sequence number
     * frag_sn, fragments from frag_next on not sent yet. One burst of
     * LUMO_FRAG_BURST_BYTES leaves per scheduler tick. */
    struct rtps_sn frag_sn;
    uint32_t frag_next;
};
typedef struct writer writer_t;

/* The reader proxies of a writer, in storage order. */
#define foreach_writer_proxy(w, rproxy) foreach_mempool_avail_data(&(w)->proxies, rproxy)

/* Life cycle: 0 or a negative error (-1 for a null writer). */
int32_t writer_init(struct writer* w);
/* Null does nothing. */
void writer_deinit(struct writer* w);

/* Small accessors; all tolerate null. */
bool writer_is_reliable(const struct writer* w);
bool writer_is_volatile(const struct writer* w);
bool writer_e2e_enabled(const struct writer* w);
/* {0, entity_id >> 8, entity_id & 0xFF, USER_DEFINED_WRITER_WITHOUT_KEY}. */
struct rtps_entity_id writer_get_eid(const struct writer* w);
struct participant* writer_get_ptcp(const struct writer* w);

/* Publishing: the sample's sequence number, RTPS_SN_UNKNOWN on failure.
 * `size` is not used: the type plug-in decides the serialized length. */
struct rtps_sn writer_submit_sample(struct writer* w, const void* data, uint32_t size);
struct rtps_sn writer_submit_instance_sample(struct writer* w, instance_id id, const void* data,
                                             uint32_t size);
/* Stores and sends; the new change, or null. A best-effort volatile writer
 * has released the change once it is out: then the result only tells success. */
struct writer_cache_change* writer_new_change(struct writer* w, instance_id id, const void* data,
                                              uint32_t size);
/* Stores, does not send; the new change, or null. */
struct writer_cache_change* writer_submit_change(struct writer* w, instance_id id, const void* data,
                                                 uint32_t size);
/* Sends a stored change to every matched reader and applies the after-send
 * policy; the transfer status, -1 for null arguments. */
int32_t writer_send_data(struct writer* w, struct writer_cache_change* wcc);
/* One message, patched and sent per reader; the transfer status. */
int32_t writer_send_wcc(struct writer* w, struct writer_cache_change* wcc);
/* Resend to one reader; true only when the send gave 0 (or nothing was due). */
bool writer_send_data_to(struct writer* w, struct writer_cache_change* wcc,
                         struct reader_proxy* rproxy);
/* Appends INFO_TS, INFO_E2E (if protected) and DATA of a change; 0, or -2
 * when the stream failed or has no room. */
int32_t writer_append_cc_to_cdr(struct writer* w, struct rtps_entity_id reader_eid,
                                struct writer_cache_change* wcc, lumo_cdr_t* cdr);

/* Flow control of a reliable keep-all writer: true while its history is full
 * and a reliable reader has not acknowledged the oldest sample, so that a new
 * sample would push out one that reader still needs. Asks the readers for
 * their acknowledgements then (a heartbeat, and heartbeats every 5 ms until
 * the writer is free again). False for every other writer. */
bool writer_flow_blocked(struct writer* w);
/* Batching: sends the datagram being filled, if any (with a heartbeat when
 * the writer is reliable); 0, or the transfer status of the send. */
int32_t writer_batch_flush(struct writer* w);
/* Sends the batch whose first change has waited batch_max_delay_us or more;
 * the participant's timer tick calls it for every writer. */
void writer_batch_flush_due(struct writer* w);

/* Fragmented samples. The fragment size a change is cut into, and whether it
 * goes out in fragments (larger than the fragment size, or than one datagram
 * holds). */
uint16_t writer_frag_size(const struct writer* w);
bool writer_change_is_fragmented(const struct writer* w, const struct writer_cache_change* wcc);
/* Sends the next burst of a fragmented sample still going out (the timer
 * tick, through writer_batch_flush_due); with `all` the rest of it at once. */
void writer_frag_continue(struct writer* w, bool all);
/* A parsed NACK_FRAG from the receiver; only reliable writers act on it. */
void writer_on_new_nack_frag(struct writer* w, const struct submessage_nack_frag* nf,
                             struct participant_proxy* ptcp_proxy);
/* Sends the fragments of a stored change that `next` gives (fragment
 * numbers, 0 ends) to one reader, as many per datagram as fit; the number of
 * fragments sent, 0 when a send failed. */
typedef uint32_t (*writer_frag_iter_fn)(void* arg);
uint32_t writer_send_frags_to(struct writer* w, struct writer_cache_change* wcc,
                              struct reader_proxy* rproxy, writer_frag_iter_fn next, void* arg);

/* NACK_FRAG repair: resends to one reader the fragments of `set` that exist
 * and have left already, except those resent to it within the writer's NACK
 * suppression time before now_ms; the number of fragments sent. */
uint32_t writer_resend_frags(struct writer* w, struct writer_cache_change* wcc,
                             struct reader_proxy* rproxy, const struct frag_number_set* set,
                             uint32_t now_ms);

/* Matching. */
void writer_add_proxy(struct writer* w, struct reader_proxy* rproxy);
/* The reader proxy of that remote participant and reader entity id, or null. */
struct reader_proxy* writer_get_proxy(struct writer* w, const struct participant_proxy* ptcp_proxy,
                                      struct rtps_entity_id reader_eid);
bool writer_remove_proxy(struct writer* w, const struct participant_proxy* ptcp_proxy,
                         struct rtps_entity_id reader_eid);
void writer_remove_proxies_with_ptcp(struct writer* w, const struct participant_proxy* ptcp_proxy);
/* A parsed ACKNACK from the receiver; only reliable writers act on it. */
void writer_on_new_acknack(struct writer* w, const struct submessage_acknack* acknack,
                           struct participant_proxy* ptcp_proxy);

/* Timer handlers (argument: the writer). */
void writer_lifespan_expired(void* arg);
void writer_deadline_expired(void* arg);

/* Queries and settings. */
int32_t writer_get_sample_status(struct writer* w, struct rtps_sn sn, TransferStatus* status);
const struct writer_listener* writer_listener_setup(struct writer* w,
                                                    const struct writer_listener* l);
void writer_set_private(struct writer* w, void* priv);
void* writer_get_private(const struct writer* w);
/* The application shows that a by-participant or by-topic writer is alive. */
void writer_assert_liveliness(struct writer* w);
const char* writer_get_topicname(const struct writer* w);
const char* writer_get_typename(const struct writer* w);
/* 0, or -1 for null arguments. */
int32_t writer_get_status(struct writer* w, struct lumo_endpoint_stat* stats);
/* Up to n matched readers in proxy storage order; the number filled, or
 * without an array (or n 0) the number of reader proxies. */
size_t writer_get_onlinepeers(struct writer* w, struct lumo_entity_info* peers, size_t n);

/* Message forms of a stored change, beside the raw builders of the message
 * factory. */

/* DATA of a stored change: its sequence number and its real_size payload
 * bytes. */
bool rtps_msg_add_submsg_data(lumo_cdr_t* cdr, struct writer_cache_change* wcc,
                              bool contains_inline_qos, const struct rtps_entity_id* writer_id,
                              const struct rtps_entity_id* reader_id);

/* INFO_E2E for a stored change with the CRC left 0, patched per destination
 * with rtps_msg_update_submsg_e2e. */
bool rtps_msg_init_submsg_e2e(lumo_cdr_t* cdr, struct writer_cache_change* wcc);

/* Writes at the cursor the CRC of the change's payload addressed from the
 * writer to `reader_id`; false without writing on a failed stream. */
bool rtps_msg_update_submsg_e2e(lumo_cdr_t* cdr, const struct writer* w,
                                const struct rtps_entity_id* reader_id,
                                struct writer_cache_change* wcc);

#ifdef __cplusplus
}
#endif

#endif

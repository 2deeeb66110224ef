/* Reliable half of a writer: HEARTBEATs announcing the history, ACKNACK
 * handling with resends and GAPs, and trimming of changes every reliable
 * reader has acknowledged. Only writers whose reliability kind is RELIABLE
 * take part, and only reader proxies flagged reliable keep acknowledgement
 * state. */
#ifndef LUMO_CORE_ENTITIES_STATEFUL_WRITER_H
#define LUMO_CORE_ENTITIES_STATEFUL_WRITER_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant_proxy;

/* Heartbeat retry period after a failed send. */
#define SFWRITER_HB_BOOST_NSEC 5000000u

/* 0; -1 for a null writer or participant, -2 when the timer cannot be made,
 * or the timer's start result. Best-effort writers: 0, nothing else. */
int32_t sfwriter_init(struct writer* w);
void sfwriter_deinit(struct writer* w);
/* Heartbeat timer handler (argument: the writer). */
void sfwriter_heartbeat_jumppad(void* arg);
void sfwriter_send_heartbeat(struct writer* w, bool liveliness);
/* A parsed ACKNACK addressed to this writer from ptcp_proxy. */
void sfwriter_on_new_acknack(struct writer* w, const struct submessage_acknack* msg,
                             struct participant_proxy* ptcp_proxy);
/* 0, or the negative send result. */
int32_t sfwriter_send_gap(struct writer* w, struct reader_proxy* rproxy,
                          const struct rtps_sn* gap_start, const struct rtps_sn_set* gap_list);
void sfwriter_check_change_ack_status(struct writer* w);
void sfwriter_change_removed_by_history(struct writer* w, const struct rtps_sn* sn);
/* The GAP for holes in the stored numbers, sent to every proxy. */
void sfwriter_add_gaps_for_holes_in_history(struct writer* w);
/* Smallest low mark of the reliable proxies; last_used_sn + 1 without any.
 * `count` (may be null) receives the number of reliable proxies. */
struct rtps_sn sfwriter_min_lowmark(struct writer* w, uint32_t* count);

/* NACK_FRAG from a reader: the fragments it misses of one sample are resent
 * to it (NACK suppression as for ACKNACK repairs); a sample no longer held is
 * answered with a GAP. Repeated or old counts are ignored. */
void sfwriter_on_new_nack_frag(struct writer* w, const struct submessage_nack_frag* msg,
                               struct participant_proxy* ptcp_proxy);

#ifdef __cplusplus
}
#endif

#endif

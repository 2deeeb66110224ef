/* Reader proxy: what a writer knows of one matched remote reader. It lives in
 * a slot of the writer's `proxies` pool; the rest of the slot behind the
 * record is the outstanding map: bit i (word i / 32, mask 1 << (i % 32)) set
 * means changes_lowmark + i was sent and is not yet acknowledged. */
#ifndef LUMO_CORE_ENTITIES_READER_PROXY_H
#define LUMO_CORE_ENTITIES_READER_PROXY_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "lumo/core/entities/writer.h"
#include "lumo/lumo_opts.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/utils/bitmap.h"
#include "lumo/utils/mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant_proxy;

struct reader_proxy {
    struct participant_proxy* ptcp_proxy; /* null once released */
    struct rtps_entity_id eid;
    struct rtps_sn changes_lowmark; /* everything below counts as acknowledged */
    struct rtps_sn start_sn;        /* reserved, 0 */
    int32_t acknack_count;          /* count of the last accepted ACKNACK */
    uint8_t durability_kind;        /* 0 volatile, 1 transient local */
    uint8_t use_multicast : 1;
    uint8_t suppress_unicast : 1;
    uint8_t unknown_eid : 1;
    uint8_t reliable : 1;
    uint8_t hb_answered : 1; /* hb_answer_ms holds the time of an answer */
    /* Monotonic ms of the last HEARTBEAT that answered this reader's
     * ACKNACK: one such answer per heartbeat period. */
    uint32_t hb_answer_ms;
    /* NACK suppression: nack_base + i with bit i (word i / 32, mask
     * 1 << (i % 32)) set was resent at or after nack_ms (monotonic ms). */
    struct rtps_sn nack_base;
    uint32_t nack_ms;
    uint32_t nack_map[LUMO_NACK_SUPPRESSION_BITS / 32];
    /* Fragmented samples: count of the last NACK_FRAG accepted; whether the
     * reader has ever asked for fragments (then a repair of a whole sample
     * starts with its first datagram and the reader asks for the rest); and
     * the suppression record of fragment resends, like the one above for
     * one sample: frag_rep_base + i (bit i, word i / 32, mask 1 << (i % 32))
     * resent at or after frag_rep_ms. */
    int32_t nack_frag_count;
    uint8_t nack_frag_seen;
    struct rtps_sn frag_rep_sn;
    uint32_t frag_rep_base;
    uint32_t frag_rep_ms;
    uint32_t frag_rep_map[FNS_NITEMS];
};
typedef struct reader_proxy reader_proxy_t;

/* Slot size of a proxy whose map holds `bits` numbers (a multiple of 32). */
#define READER_PROXY_ELEM_SIZE(bits) (sizeof(struct reader_proxy) + ((bits) + 31) / 32 * 4)

static inline ulong_t* reader_proxy_get_sent_map(struct reader_proxy* rproxy)
{
    return (ulong_t*)(void*)(rproxy + 1);
}

/* Bytes of the map: the slot behind the record; 0 for a slot not in use. */
static inline uint32_t reader_proxy_get_sent_map_size(const struct reader_proxy* rproxy)
{
    const struct mem_pool* mp = mp_get_mp_from_blk_data(rproxy);
    if (mp == NULL || mp->blk_size <= sizeof(struct reader_proxy)) return 0;
    /* Whole words only: the map is handled 32 bits at a time. */
    return (uint32_t)((mp->blk_size - sizeof(struct reader_proxy)) / 4 * 4);
}

static inline uint32_t reader_proxy_get_sent_map_bits(const struct reader_proxy* rproxy)
{
    return reader_proxy_get_sent_map_size(rproxy) * BITS_PER_BYTE;
}

static inline void reader_proxy_clear_sent_map(struct reader_proxy* rproxy)
{
    uint32_t n = reader_proxy_get_sent_map_size(rproxy);
    if (n != 0) memset(reader_proxy_get_sent_map(rproxy), 0, n);
}

static inline struct rtps_entity_id reader_proxy_get_eid(const struct reader_proxy* rproxy)
{
    return rproxy->eid;
}

/* The writer that owns the proxy's pool, or null for a slot not in use. */
static inline struct writer* reader_proxy_get_writer(const struct reader_proxy* rproxy)
{
    struct mem_pool* mp = mp_get_mp_from_blk_data(rproxy);
    if (mp == NULL) return NULL;
    return (struct writer*)(void*)((uint8_t*)mp - offsetof(struct writer, proxies));
}

static inline struct reader_proxy* reader_proxy_alloc(struct writer* w)
{
    return w != NULL ? (struct reader_proxy*)mem_pool_alloc(&w->proxies) : NULL;
}

static inline void reader_proxy_free(struct reader_proxy* rproxy)
{
    if (rproxy != NULL) mem_pool_free(rproxy);
}

/* Remote participant's GUID prefix with the proxy's entity id; all zero
 * without a participant. */
struct rtps_guid reader_proxy_get_guid(const struct reader_proxy* rproxy);

/* Clears the record (not the map); low mark 1. 0, or -ERR_INVALID. */
int32_t reader_proxy_init(struct reader_proxy* rproxy, struct participant_proxy* ptcp_proxy,
                          struct rtps_entity_id eid, bool reliable, uint8_t durability_kind);
/* Sets the low mark without touching the map (reliable proxies only). */
int32_t reader_proxy_update_lowmark(struct reader_proxy* rproxy, const struct rtps_sn* sn);
/* Marks sn outstanding; 0, or -ERR_INVALID / -ERR_FAULT (beyond the map). */
int32_t reader_proxy_add_change(struct reader_proxy* rproxy, const struct rtps_sn* sn);
/* The writer's history dropped sn. */
void reader_proxy_del_change(struct reader_proxy* rproxy, const struct rtps_sn* sn);
/* Everything below sn is acknowledged; the low mark never moves back. */
void reader_proxy_acked_changes_set(struct reader_proxy* rproxy, const struct rtps_sn* sn);
/* The reader has sn. */
void reader_proxy_ack_change(struct reader_proxy* rproxy, const struct rtps_sn* sn);
/* NACK suppression over `window_ms`: whether sn was resent to this reader
 * less than window_ms before now_ms (false with window_ms 0), and the record
 * of a resend of sn at now_ms. Numbers the record cannot hold are never
 * suppressed. */
bool reader_proxy_repair_suppressed(const struct reader_proxy* rproxy, const struct rtps_sn* sn,
                                    uint32_t now_ms, uint32_t window_ms);
void reader_proxy_repair_sent(struct reader_proxy* rproxy, const struct rtps_sn* sn,
                              uint32_t now_ms, uint32_t window_ms);
/* NACK suppression of single fragments of sn, as for whole samples above;
 * fragments more than FNS_NUM_BITS above the record's first are never
 * suppressed. */
bool reader_proxy_frag_suppressed(const struct reader_proxy* rproxy, const struct rtps_sn* sn,
                                  uint32_t frag, uint32_t now_ms, uint32_t window_ms);
void reader_proxy_frag_sent(struct reader_proxy* rproxy, const struct rtps_sn* sn, uint32_t frag,
                            uint32_t now_ms, uint32_t window_ms);
/* sn is sent and not acknowledged: at or above the low mark and either
 * beyond the map or marked in it. */
bool reader_proxy_is_unacked(struct reader_proxy* rproxy, const struct rtps_sn* sn);

#ifdef __cplusplus
}
#endif

#endif

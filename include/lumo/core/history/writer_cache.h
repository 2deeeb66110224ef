/* Writer side of the history cache: sequence numbers are given out here, and
 * acknowledged or surplus changes are trimmed from the front. */
#ifndef LUMO_CORE_HISTORY_WRITER_CACHE_H
#define LUMO_CORE_HISTORY_WRITER_CACHE_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/history/history_cache.h"
#include "lumo/rte/Rte_Dds_Types.h" /* TransferStatus */

#ifdef __cplusplus
extern "C" {
#endif

struct writer;

struct writer_cache_change {
    struct cache_change cc;
    TransferStatus send_status;
    uint32_t real_size; /* bytes of serialized sample behind the record */
};

#define to_writer_cache_change(cache) lumo_list_entry((cache), struct writer_cache_change, cc)

static inline uint8_t* writer_cache_get_cc_payload(struct writer_cache_change* wcc)
{
    return (uint8_t*)(wcc + 1);
}

/* sample_size is not used: the pool comes sized from the configuration. */
int32_t writer_cache_init(struct writer* w, uint32_t sample_size);
/* Releases every change; the count of slots still in use afterwards (leaks). */
uint16_t writer_cache_deinit(struct writer* w);
void writer_cache_clean(struct writer* w);
bool writer_cache_is_full(const struct writer* w);
/* A slot, not linked, payload not cleared; null when full. */
struct writer_cache_change* writer_cache_alloc_cc(struct writer* w);
/* Releases the slot; a change still linked is unlinked first. */
void writer_cache_free_cc(struct writer_cache_change* wcc);
void writer_cache_release_cc(struct cache_change* cc);
/* Appends, gives the next sequence number and stamps the time. */
void writer_cache_add_cc(struct writer* w, struct writer_cache_change* wcc);
struct cache_change* writer_cache_get_oldest_cc(const struct writer* w);
struct cache_change* writer_cache_get_cc(const struct writer* w, struct rtps_sn sn);
struct rtps_sn writer_cache_get_min_sn(const struct writer* w);
struct rtps_sn writer_cache_get_next_sn(const struct writer* w, struct rtps_sn sn);
/* A reliable writer reports the number to its reader proxies first. */
void writer_cache_del_oldest_cc(struct writer* w);
void writer_cache_del_cc_upto(struct writer* w, struct rtps_sn sn);
void cache_change_update_trans_status(struct writer_cache_change* wcc, TransferStatus status);

#ifdef __cplusplus
}
#endif

#endif

/* Reader side of the history cache: received samples of several remote
 * writers kept in delivery order (per writer by sequence number, across
 * writers by source time). */
#ifndef LUMO_CORE_HISTORY_READER_CACHE_H
#define LUMO_CORE_HISTORY_READER_CACHE_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/history/history_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

struct reader;
struct writer_proxy;

struct reader_cache_change {
    struct cache_change cc;
    struct writer_proxy* source; /* null once that writer has gone */
    struct rtps_time ts_sent;    /* source time stamp */
    uint16_t counter;            /* E2E counter */
    uint16_t e2e_status;         /* E2E check result */
    uint32_t recv_size;          /* bytes of serialized sample behind the record */
};

#define to_reader_cache_change(cache) lumo_list_entry((cache), struct reader_cache_change, cc)

static inline uint8_t* reader_cache_change_payload(struct reader_cache_change* rcc)
{
    return (uint8_t*)(rcc + 1);
}

/* sample_size is not used: the pool comes sized from the configuration. */
int32_t reader_cache_init(struct reader* r, uint32_t sample_size);
/* Releases every change; the count of slots still in use afterwards (leaks). */
uint16_t reader_cache_deinit(struct reader* r);
void reader_cache_clean(struct reader* r);
bool reader_cache_is_full(const struct reader* r);
/* A slot, not linked, payload not cleared; null when full. */
struct reader_cache_change* reader_cache_change_alloc(struct reader* r);
/* Releases the slot; a change still linked is unlinked first. */
void reader_cache_change_free(struct reader_cache_change* rcc);
void reader_cache_change_destroy(struct reader_cache_change* rcc);
/* Ordered insert; stamps the local time. */
void reader_cache_add_cc(struct reader* r, struct reader_cache_change* rcc);
struct reader_cache_change* reader_cache_get_oldest_cc(const struct reader* r);
/* The change behind rcc in delivery order; null after the newest. */
struct reader_cache_change* reader_cache_get_next_cc(const struct reader* r,
                                                     const struct reader_cache_change* rcc);
void reader_cache_del_oldest_cc(struct reader* r);
/* The newest stored change from wproxy (its highest number); null when none. */
struct reader_cache_change*
reader_cache_get_newest_cc_with_wproxy(const struct reader* r, const struct writer_proxy* wproxy);
/* sn of the newest stored change from wproxy; unknown when there is none. */
struct rtps_sn reader_cache_get_max_sn_with_wproxy(const struct reader* r,
                                                   const struct writer_proxy* wproxy);
void reader_cache_remove_cc_with_wproxy(struct reader* r, const struct writer_proxy* wproxy);
/* The changes stay, detached from the writer. */
void reader_cache_update_on_wproxy_offline(struct reader* r, const struct writer_proxy* wproxy);

#ifdef __cplusplus
}
#endif

#endif

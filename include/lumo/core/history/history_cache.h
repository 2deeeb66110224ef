/* History cache: the ordered changes of one endpoint. Each change lives in one
 * slot of the endpoint's block pool, record first, serialized sample right
 * behind it, so a change and its payload are taken and released together. */
#ifndef LUMO_CORE_HISTORY_HISTORY_CACHE_H
#define LUMO_CORE_HISTORY_HISTORY_CACHE_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"
#include "lumo/utils/lumo_list.h"
#include "lumo/utils/mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Common head of every writer and reader change. */
struct cache_change {
    struct rtps_sn sn;
    struct lumo_list history_node; /* both links null while not in a cache */
    struct rtps_time ts;           /* local time the change entered the cache */
};

struct history_cache {
    struct lumo_list caches;      /* oldest at the front, newest at the back */
    struct mem_pool cache_change; /* set up by the owning endpoint */
};

typedef void (*hc_release_fn)(struct cache_change* cc);

#define hc_entry(node) lumo_list_entry((node), struct cache_change, history_node)

/* Every operation tolerates a null cache. */
void history_cache_init(struct history_cache* hc);
bool hc_is_empty(const struct history_cache* hc);
bool hc_is_full(const struct history_cache* hc);
uint16_t hc_get_cur_count(const struct history_cache* hc);
uint16_t hc_get_max_count(const struct history_cache* hc);
struct cache_change* hc_get_first_cc(const struct history_cache* hc);
struct cache_change* hc_get_last_cc(const struct history_cache* hc);
/* Unlinks the oldest change; its slot stays allocated. */
struct cache_change* hc_pop_first_cc(struct history_cache* hc);
struct rtps_sn hc_get_min_seq(const struct history_cache* hc);
struct rtps_sn hc_get_max_seq(const struct history_cache* hc);
/* Null at once when sn lies outside [min, max]. */
struct cache_change* hc_get_cc_by_sn(const struct history_cache* hc, struct rtps_sn sn);
/* sn of the change behind the one holding sn; unknown when there is none. */
struct rtps_sn hc_get_next_seq(const struct history_cache* hc, struct rtps_sn sn);
/* Unlinks every change below sn, oldest first, and hands each to release. */
void hc_del_changes_upto(struct history_cache* hc, struct rtps_sn sn, hc_release_fn release);

/* Link state of a change; a change is linked in at most one cache. */
static inline bool cache_change_is_linked(const struct cache_change* cc)
{
    return cc->history_node.next != NULL;
}

/* Inserts cc right behind pos (pos may be the list head: insert at the front). */
void hc_link_after(struct lumo_list* pos, struct cache_change* cc);
/* Unlinks cc when it is linked. */
void hc_unlink(struct cache_change* cc);

#ifdef __cplusplus
}
#endif

#endif

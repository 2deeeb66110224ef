/* Generic history cache: ordering and lookup by sequence number. */
#include "lumo/core/history/history_cache.h"

#include <stddef.h>

// Keeps changes in a linked list over a memory pool and finds them by sequence number. Counts and
// the full and empty tests ask the pool, while first, last and lookups ask the list, so a slot
// allocated but not linked shows only in the former. Lookup and bulk deletion judge by the end
// numbers, so they need a list that ascends by number; the code that links must see to that, as
// nothing here checks it.
static_assert(offsetof(struct cache_change, sn) == 0, "a change starts with its number");

extern "C" void history_cache_init(struct history_cache* hc)
{
    if (hc == nullptr) return;
    lumo_list_init(&hc->caches);
}

extern "C" bool hc_is_empty(const struct history_cache* hc)
{
    return hc == nullptr || mem_pool_has_not_avail_data(&hc->cache_change);
}

extern "C" bool hc_is_full(const struct history_cache* hc)
{
    return hc != nullptr && hc->cache_change.blk_free == 0;
}

extern "C" uint16_t hc_get_cur_count(const struct history_cache* hc)
{
    return hc ? mem_pool_avail_blk_cnt(&hc->cache_change) : 0;
}

extern "C" uint16_t hc_get_max_count(const struct history_cache* hc)
{
    return hc ? mem_pool_total_blk_cnt(&hc->cache_change) : 0;
}

/* The list, not the pool, decides: a slot may be allocated and not yet added. */
static bool hc_list_empty(const struct history_cache* hc)
{
    return hc == nullptr || hc->caches.next == nullptr || lumo_list_empty(&hc->caches);
}

extern "C" struct cache_change* hc_get_first_cc(const struct history_cache* hc)
{
    if (hc_list_empty(hc)) return nullptr;
    return hc_entry(hc->caches.next);
}

extern "C" struct cache_change* hc_get_last_cc(const struct history_cache* hc)
{
    if (hc_list_empty(hc)) return nullptr;
    return hc_entry(hc->caches.prev);
}

extern "C" void hc_link_after(struct lumo_list* pos, struct cache_change* cc)
{
    /* lumo_list_add puts the node right behind its second argument. */
    lumo_list_add(&cc->history_node, pos);
}

// Skipping an unlinked change lets release paths use this for slots that were allocated but never
// added.
extern "C" void hc_unlink(struct cache_change* cc)
{
    if (cc != nullptr && cache_change_is_linked(cc)) lumo_list_del(&cc->history_node);
}

// The change leaves the list but not the pool; the caller has to free it.
extern "C" struct cache_change* hc_pop_first_cc(struct history_cache* hc)
{
    struct cache_change* cc = hc_get_first_cc(hc);
    hc_unlink(cc);
    return cc;
}

extern "C" struct rtps_sn hc_get_min_seq(const struct history_cache* hc)
{
    const struct cache_change* cc = hc_get_first_cc(hc);
    return cc ? cc->sn : RTPS_SN_UNKNOWN;
}

extern "C" struct rtps_sn hc_get_max_seq(const struct history_cache* hc)
{
    const struct cache_change* cc = hc_get_last_cc(hc);
    return cc ? cc->sn : RTPS_SN_UNKNOWN;
}

// Both ends count as inside. An empty list has no range.
static bool hc_in_range(const struct history_cache* hc, const struct rtps_sn* sn)
{
    const struct cache_change* first = hc_get_first_cc(hc);
    if (first == nullptr) return false;
    const struct cache_change* last = hc_get_last_cc(hc);
    return !rtps_sn_less(sn, &first->sn) && !rtps_sn_less(&last->sn, sn);
}

// Being in range is not enough: with 5, 7 and 9 listed, 6 walks the list and yields null, while 4
// and 10 are refused without a walk.
extern "C" struct cache_change* hc_get_cc_by_sn(const struct history_cache* hc, struct rtps_sn sn)
{
    if (!hc_in_range(hc, &sn)) return nullptr;
    struct cache_change* cc;
    lumo_list_for_each_entry(cc, &hc->caches, history_node)
    {
        if (rtps_sn_equal(&cc->sn, &sn)) return cc;
    }
    return nullptr;
}

// With 5, 7 and 9 listed, 7 gives 9; the last number 9 and the absent 6 both give unknown.
extern "C" struct rtps_sn hc_get_next_seq(const struct history_cache* hc, struct rtps_sn sn)
{
    const struct cache_change* cc = hc_get_cc_by_sn(hc, sn);
    if (cc == nullptr || cc->history_node.next == &hc->caches) return RTPS_SN_UNKNOWN;
    return hc_entry(cc->history_node.next)->sn;
}

// A given callback replaces mem_pool_free, so it must return the slot to the pool itself.
static void hc_release(struct cache_change* cc, hc_release_fn release)
{
    hc_unlink(cc);
    if (release != nullptr)
        release(cc);
    else
        mem_pool_free(cc);
}

// The limit itself is kept: from 3, 4 and 5, a limit of 5 removes 3 and 4.
extern "C" void hc_del_changes_upto(struct history_cache* hc, struct rtps_sn sn,
                                    hc_release_fn release)
{
    if (hc_list_empty(hc)) return;
    struct cache_change* last = hc_get_last_cc(hc);
    if (rtps_sn_less(&last->sn, &sn)) {
        struct cache_change *cc, *n;
        // The safe walk fetches the next change before the current one is released.
        lumo_list_for_each_entry_safe(cc, n, &hc->caches, history_node)
        {
            hc_release(cc, release);
        }
        return;
    }
    struct cache_change* first;
    while ((first = hc_get_first_cc(hc)) != nullptr && rtps_sn_less(&first->sn, &sn))
        hc_release(first, release);
}

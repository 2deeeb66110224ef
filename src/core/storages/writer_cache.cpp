/* Writer side of the history cache. */
#include "lumo/core/history/writer_cache.h"

#include "lumo/core/entities/stateful_writer.h"
#include "lumo/core/entities/writer.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"

// Stores a writer's changes in the order they are added, in slots from the writer's pool. A slot
// is allocated, filled by the caller and added, and gets its sequence number only then, so the
// list ascends by number as the shared history lookups need. Old changes leave from the front,
// singly or up to a number, and a reliable writer is told when the history drops its oldest.
static_assert(offsetof(struct writer_cache_change, cc) == 0, "the slot starts with the change");

static const char* wc_topic(const struct writer* w)
{
    return w->attr ? w->attr->ep_attr.topic_name : "null";
}

// A writer without attributes counts as not reliable, so no removal is reported for it.
static bool wc_is_reliable(const struct writer* w)
{
    return w->attr != nullptr && w->attr->ep_attr.qos.reliability_kind == RELIABLE;
}

extern "C" int32_t writer_cache_init(struct writer* w, uint32_t sample_size)
{
    (void)sample_size;
    if (w == nullptr) {
        pr_err(ERR_INVALID, "Invalid writer.");
        return -ERR_INVALID;
    }
    struct mem_pool* mp = &w->history.cache_change;
    // Resetting the pool ends the life of all earlier slots, so no change may still be in use by a
    // sender.
    int32_t ret = mem_pool_reset(mp);
    /* A slot must hold at least the change record. */
    if (ret == 0 && mp->blk_size < sizeof(struct writer_cache_change)) ret = -ERR_INVALID;
    if (ret < 0) {
        pr_err(ret, "Fail to init writer cache change pool of [%s].", wc_topic(w));
        return ret;
    }
    history_cache_init(&w->history);
    return 0;
}

// Frees only linked changes. A slot allocated but not yet added stays out, and writer_cache_deinit
// counts it as a leak.
static void wc_release_all(struct writer* w)
{
    if (w->history.caches.next == nullptr) return; /* never initialised */
    struct cache_change* cc;
    while ((cc = hc_pop_first_cc(&w->history)) != nullptr)
        mem_pool_free(cc);
}

extern "C" uint16_t writer_cache_deinit(struct writer* w)
{
    if (w == nullptr) return 0;
    wc_release_all(w);
    uint16_t left = hc_get_cur_count(&w->history);
    if (left != 0) pr_err(ERR_FAULT, "Writer [%s] history cache leak %d.", wc_topic(w), left);
    return left;
}

extern "C" void writer_cache_clean(struct writer* w)
{
    if (w != nullptr) wc_release_all(w);
}

extern "C" bool writer_cache_is_full(const struct writer* w)
{
    return w != nullptr && hc_is_full(&w->history);
}

// Returns null when the pool has no slot to give; nothing is evicted here, so the caller must make
// room first.
extern "C" struct writer_cache_change* writer_cache_alloc_cc(struct writer* w)
{
    if (w == nullptr) return nullptr;
    struct writer_cache_change* wcc =
        (struct writer_cache_change*)mem_pool_alloc(&w->history.cache_change);
    if (wcc == nullptr) return nullptr;
    /* A reused slot may hold the links of its last life. */
    wcc->cc.history_node.next = nullptr;
    wcc->cc.history_node.prev = nullptr;
    return wcc;
}

// Also serves as the release callback of hc_del_changes_upto, which has then already unlinked the
// change.
extern "C" void writer_cache_release_cc(struct cache_change* cc)
{
    if (cc == nullptr) return;
    hc_unlink(cc);
    mem_pool_free(cc);
}

extern "C" void writer_cache_free_cc(struct writer_cache_change* wcc)
{
    if (wcc != nullptr) writer_cache_release_cc(&wcc->cc);
}

// A refused change uses up no number and stays with the caller.
extern "C" void writer_cache_add_cc(struct writer* w, struct writer_cache_change* wcc)
{
    if (w == nullptr || wcc == nullptr) return;
    /* Linking a foreign or already linked slot would corrupt the list. */
    if (!mp_blk_data_is_valid(&w->history.cache_change, wcc) || cache_change_is_linked(&wcc->cc)) {
        pr_err(ERR_INVALID, "Writer [%s] change is not a free slot of its history.", wc_topic(w));
        return;
    }
    lumo_list_add_tail(&wcc->cc.history_node, &w->history.caches);
    // Advanced first and then copied, so last_used_sn is the number of the change just added. Any
    // number the caller put in the slot is overwritten.
    rtps_sn_increase(&w->last_used_sn);
    wcc->cc.sn = w->last_used_sn;
    lumo_get_time(&wcc->cc.ts.seconds, &wcc->cc.ts.nanosec);
}

extern "C" struct cache_change* writer_cache_get_oldest_cc(const struct writer* w)
{
    return w ? hc_get_first_cc(&w->history) : nullptr;
}

extern "C" struct cache_change* writer_cache_get_cc(const struct writer* w, struct rtps_sn sn)
{
    return w ? hc_get_cc_by_sn(&w->history, sn) : nullptr;
}

extern "C" struct rtps_sn writer_cache_get_min_sn(const struct writer* w)
{
    return w ? hc_get_min_seq(&w->history) : RTPS_SN_UNKNOWN;
}

extern "C" struct rtps_sn writer_cache_get_next_sn(const struct writer* w, struct rtps_sn sn)
{
    return w ? hc_get_next_seq(&w->history, sn) : RTPS_SN_UNKNOWN;
}

// Makes room by dropping the front change, whether or not it has been sent; send_status is not
// looked at.
extern "C" void writer_cache_del_oldest_cc(struct writer* w)
{
    if (w == nullptr) return;
    struct cache_change* oldest = hc_get_first_cc(&w->history);
    if (oldest == nullptr) return;
    if (wc_is_reliable(w)) {
        // The number is copied and reported while the change is still listed; only after the call
        // is the front taken off and freed.
        struct rtps_sn sn = oldest->sn;
        sfwriter_change_removed_by_history(w, &sn);
    }
    writer_cache_release_cc(hc_pop_first_cc(&w->history));
}

// The change numbered sn itself stays. Unlike writer_cache_del_oldest_cc, this does not call
// sfwriter_change_removed_by_history.
extern "C" void writer_cache_del_cc_upto(struct writer* w, struct rtps_sn sn)
{
    if (w != nullptr) hc_del_changes_upto(&w->history, sn, writer_cache_release_cc);
}

// Only records the status; the slot stays linked and taken until it is released separately.
extern "C" void cache_change_update_trans_status(struct writer_cache_change* wcc,
                                                 TransferStatus status)
{
    if (wcc != nullptr) wcc->send_status = status;
}

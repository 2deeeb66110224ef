/* Reader side of the history cache: delivery order across remote writers. */
#include "lumo/core/history/reader_cache.h"

#include "lumo/core/entities/reader.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"

// Holds the changes a reader has received in one list, in delivery order, with slots from the
// reader's own pool. A slot is allocated, filled by the caller and linked by reader_cache_add_cc;
// the consumer then reads from the front and deletes there. Within one writer the sequence number
// decides the order, between writers the source time. When a writer goes, its changes are either
// removed or detached by a null source, which leaves them deliverable.
static_assert(offsetof(struct reader_cache_change, cc) == 0, "the slot starts with the change");

static const char* rc_topic(const struct reader* r)
{
    return r->attr ? r->attr->ep_attr.topic_name : "null";
}

extern "C" int32_t reader_cache_init(struct reader* r, uint32_t sample_size)
{
    (void)sample_size;
    if (r == nullptr) {
        pr_err(ERR_INVALID, "Invalid reader.");
        return -ERR_INVALID;
    }
    struct mem_pool* mp = &r->history.cache_change;
    // The pool and the list start over together, so changes obtained before this call no longer
    // belong to the history.
    int32_t ret = mem_pool_reset(mp);
    /* A slot must hold at least the change record. */
    if (ret == 0 && mp->blk_size < sizeof(struct reader_cache_change)) ret = -ERR_INVALID;
    if (ret < 0) {
        pr_err(ret, "Fail to init reader cache change pool of [%s].", rc_topic(r));
        return ret;
    }
    history_cache_init(&r->history);
    return 0;
}

// A null next means the list head was never set up, and walking it would follow a null pointer.
static bool rc_has_list(const struct reader* r)
{
    return r != nullptr && r->history.caches.next != nullptr;
}

static void rc_release(struct cache_change* cc)
{
    hc_unlink(cc);
    mem_pool_free(cc);
}

extern "C" void reader_cache_clean(struct reader* r)
{
    if (!rc_has_list(r)) return;
    struct cache_change* cc;
    while ((cc = hc_pop_first_cc(&r->history)) != nullptr)
        mem_pool_free(cc);
}

// Only linked changes can be cleaned up. With 3 slots allocated and 2 of them added, 1 is reported
// as a leak and returned.
extern "C" uint16_t reader_cache_deinit(struct reader* r)
{
    if (r == nullptr) return 0;
    reader_cache_clean(r);
    uint16_t left = hc_get_cur_count(&r->history);
    if (left != 0) pr_err(ERR_FAULT, "Reader [%s] history cache leak %d.", rc_topic(r), left);
    return left;
}

extern "C" bool reader_cache_is_full(const struct reader* r)
{
    return r != nullptr && hc_is_full(&r->history);
}

// The null links let reader_cache_add_cc accept the slot. Before that call the caller must set
// source, number and sent time, which decide its place.
extern "C" struct reader_cache_change* reader_cache_change_alloc(struct reader* r)
{
    if (r == nullptr) return nullptr;
    struct reader_cache_change* rcc =
        (struct reader_cache_change*)mem_pool_alloc(&r->history.cache_change);
    if (rcc == nullptr) return nullptr;
    /* A reused slot may hold the links of its last life. */
    rcc->cc.history_node.next = nullptr;
    rcc->cc.history_node.prev = nullptr;
    return rcc;
}

// Works for a slot never added as well as for a linked one, which is taken out of the list first.
extern "C" void reader_cache_change_free(struct reader_cache_change* rcc)
{
    if (rcc != nullptr) rc_release(&rcc->cc);
}

extern "C" void reader_cache_change_destroy(struct reader_cache_change* rcc)
{
    if (rcc != nullptr) rc_release(&rcc->cc);
}

// A refused change is neither linked nor freed, and nothing is returned to say so; the slot
// remains the caller's.
extern "C" void reader_cache_add_cc(struct reader* r, struct reader_cache_change* rcc)
{
    if (r == nullptr || rcc == nullptr || !rc_has_list(r)) return;
    /* Linking a foreign or already linked slot would corrupt the list. */
    if (!mp_blk_data_is_valid(&r->history.cache_change, rcc) || cache_change_is_linked(&rcc->cc)) {
        pr_err(ERR_INVALID, "Reader [%s] change is not a free slot of its history.", rc_topic(r));
        return;
    }
    struct lumo_list* head = &r->history.caches;
    struct lumo_list* pos = head; /* passing the oldest change: link at the front */
    struct reader_cache_change* c;
    // Walks from the newest change to the oldest, so a sample arriving in order stops at the first
    // step.
    lumo_list_for_each_pre_entry(c, head, cc.history_node)
    {
        bool behind;
        // Equal numbers of one writer keep arrival order. Between writers the new change must be
        // strictly later to go behind, so at equal times it passes in front. A detached change has
        // a null source and is compared by time with a writer's new one.
        if (c->source == rcc->source)
            behind = rtps_sn_lessequal(&c->cc.sn, &rcc->cc.sn);
        else
            behind = duration_greater(&rcc->ts_sent, &c->ts_sent);
        if (behind) {
            pos = &c->cc.history_node;
            break;
        }
    }
    /* A stop by source time may leave an older change of the same writer with a
     * higher number in front; the new one goes before the oldest such change,
     * so each writer's samples stay in number order (and the newest one of a
     * writer stays its highest number). */
    if (pos != head && to_reader_cache_change(hc_entry(pos))->source != rcc->source) {
        // Say the list is A6 (time 10), B1 (time 20) and A5 arrives with time 30. The walk above
        // stops at B1; this one finds A6 with a higher number and moves pos to the head, giving
        // A5, A6, B1.
        for (struct lumo_list* p = pos->prev; p != head; p = p->prev) {
            const struct reader_cache_change* older = to_reader_cache_change(hc_entry(p));
            if (older->source != rcc->source) continue;
            // The writer's changes further ahead have lower numbers still, so the search can end
            // here.
            if (rtps_sn_lessequal(&older->cc.sn, &rcc->cc.sn)) break;
            pos = p->prev;
        }
    }
    hc_link_after(pos, &rcc->cc);
    // This is the local time of insertion; the order above uses ts_sent.
    lumo_get_time(&rcc->cc.ts.seconds, &rcc->cc.ts.nanosec);
}

// The change stays linked and in its slot; the pointer holds only until the change is freed.
extern "C" struct reader_cache_change* reader_cache_get_oldest_cc(const struct reader* r)
{
    if (!rc_has_list(r)) return nullptr;
    struct cache_change* cc = hc_get_first_cc(&r->history);
    return cc ? to_reader_cache_change(cc) : nullptr;
}

extern "C" void reader_cache_del_oldest_cc(struct reader* r)
{
    if (!rc_has_list(r)) return;
    struct cache_change* cc = hc_pop_first_cc(&r->history);
    if (cc != nullptr) mem_pool_free(cc);
}

// Read the next change before freeing this one. The end of the list and an unlinked change both
// give null.
extern "C" struct reader_cache_change*
reader_cache_get_next_cc(const struct reader* r, const struct reader_cache_change* rcc)
{
    if (rcc == nullptr || !rc_has_list(r)) return nullptr;
    const struct lumo_list* next = rcc->cc.history_node.next;
    if (next == nullptr || next == &r->history.caches) return nullptr;
    return to_reader_cache_change(hc_entry(next));
}

// The first match from the back is also the writer's highest number, because reader_cache_add_cc
// keeps each writer's changes in number order.
extern "C" struct reader_cache_change*
reader_cache_get_newest_cc_with_wproxy(const struct reader* r, const struct writer_proxy* wproxy)
{
    if (wproxy == nullptr || !rc_has_list(r)) return nullptr;
    struct reader_cache_change* c;
    lumo_list_for_each_pre_entry(c, &r->history.caches, cc.history_node)
    {
        if (c->source == wproxy) return c;
    }
    return nullptr;
}

extern "C" struct rtps_sn reader_cache_get_max_sn_with_wproxy(const struct reader* r,
                                                              const struct writer_proxy* wproxy)
{
    const struct reader_cache_change* c = reader_cache_get_newest_cc_with_wproxy(r, wproxy);
    return c != nullptr ? c->cc.sn : RTPS_SN_UNKNOWN;
}

extern "C" void reader_cache_remove_cc_with_wproxy(struct reader* r,
                                                   const struct writer_proxy* wproxy)
{
    /* Null would match every detached change, which stays deliverable. */
    if (wproxy == nullptr || !rc_has_list(r)) return;
    struct reader_cache_change *c, *n;
    lumo_list_for_each_entry_safe(c, n, &r->history.caches, cc.history_node)
    {
        if (c->source != wproxy) continue;
        c->source = nullptr;
        rc_release(&c->cc);
    }
}

// Clears the pointers to the proxy but keeps the samples, unlike
// reader_cache_remove_cc_with_wproxy. Afterwards the lookups by proxy no longer find them.
extern "C" void reader_cache_update_on_wproxy_offline(struct reader* r,
                                                      const struct writer_proxy* wproxy)
{
    if (wproxy == nullptr || !rc_has_list(r)) return;
    struct reader_cache_change* c;
    lumo_list_for_each_entry(c, &r->history.caches, cc.history_node)
    {
        if (c->source == wproxy) c->source = nullptr;
    }
}

#include "lumo/core/entities/reader.h"

#include <string.h>

#include "lumo/core/diag/recorder.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/core/qos/wlp.h"
#include "lumo/rtps/discovery.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/time.h"
#include "mcdr/mcdr.h"

namespace
{

/* Mirrors that failed: the received traffic decides how often. */
lumo_log_limit record_failed;

/* Where faults of the reader's received data are counted. */
rx_faults* faults_of(const reader* r)
{
    participant* ptcp = reader_get_ptcp(r);
    return ptcp != nullptr ? &ptcp->rx_faults : nullptr;
}

const char* topic_of(const reader* r)
{
    return r->attr != nullptr ? r->attr->ep_attr.topic_name : "";
}

const type_plugin* type_of(const reader* r)
{
    if (r->attr == nullptr) return nullptr;
    return r->attr->type != nullptr ? r->attr->type : r->attr->ep_attr.type;
}

const char* type_name_of(const reader* r)
{
    const type_plugin* t = type_of(r);
    return t != nullptr && t->name != nullptr ? t->name : "";
}

bool is_exclusive(const reader* r)
{
    return r->attr != nullptr && r->attr->ep_attr.qos.ownership_kind != OWNERSHIP_KIND_SHARED;
}

bool e2e_protected(const reader* r)
{
    return r->attr != nullptr && r->attr->ep_attr.e2e.e2e_protection;
}

const reader_listener* attr_listener(const reader* r)
{
    return r->attr != nullptr ? &r->attr->listener : nullptr;
}

void add_lost(reader* r, uint64_t n)
{
    const uint64_t sum = (uint64_t)r->lost_sample + n;
    r->lost_sample = sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
}

uint32_t payload_capacity(const reader* r)
{
    const uint32_t blk = r->history.cache_change.blk_size;
    return blk > sizeof(reader_cache_change) ? blk - (uint32_t)sizeof(reader_cache_change) : 0;
}

const locator_t* first_default_unicast(const reader* r, participant_proxy* proxy)
{
    ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(reader_get_ptcp(r), proxy, 0);
    return pair != nullptr ? &pair->dfl_uc_loc : nullptr;
}

/* a is preferred over b as owner: stronger, or as strong with the lower GUID,
 * so every reader elects the same writer whatever order they matched in. */
bool owner_beats(const writer_proxy* a, const writer_proxy* b)
{
    if (a->owner_strength != b->owner_strength) return a->owner_strength > b->owner_strength;
    static const rtps_guid_prefix none = {};
    const rtps_guid_prefix* pa = a->ptcp_proxy != nullptr ? &a->ptcp_proxy->guid.prefix : &none;
    const rtps_guid_prefix* pb = b->ptcp_proxy != nullptr ? &b->ptcp_proxy->guid.prefix : &none;
    const int c = memcmp(pa, pb, sizeof(*pa));
    if (c != 0) return c < 0;
    return memcmp(&a->eid, &b->eid, sizeof(a->eid)) < 0;
}

/* Reception time stands in for a source time that is missing, invalid or
 * ahead of this clock, so a sender's clock cannot make a sample expire at
 * once or live for ever. */
uint64_t sample_age_ns(const reader_cache_change* rcc)
{
    const rtps_time& src = rcc->ts_sent;
    rtps_time base = rcc->cc.ts;
    const bool missing = (src.seconds == 0 && src.nanosec == 0) || src.seconds < 0 ||
                         rtps_time_is_infinite(&src) || src.nanosec >= RTPS_TIME_NS_PER_SEC;
    if (!missing) {
        int32_t now_s = 0;
        uint32_t now_ns = 0;
        lumo_get_time(&now_s, &now_ns);
        const bool future = src.seconds > now_s || (src.seconds == now_s && src.nanosec > now_ns);
        if (!future) base = src;
    }
    return lumo_calculate_time_interval_till_now(base.seconds, base.nanosec);
}

void start_timer_ns(participant* ptcp, timer_desc_t td, uint64_t ns)
{
    const uint64_t sec = ns / RTPS_TIME_NS_PER_SEC;
    lumo_timer_start(ptcp, td, LUMO_TIMER_RELTIME, sec > INT32_MAX ? INT32_MAX : (int32_t)sec,
                     (uint32_t)(ns % RTPS_TIME_NS_PER_SEC));
}

/* A reliable reader hands each writer's samples over in sequence order: a
 * sample waits while a lower number of its writer has neither arrived nor
 * been given up as lost (by a GAP, or a HEARTBEAT whose first number moved
 * past it), that is while it lies above the writer's low mark. A sample
 * whose writer has gone waits for nothing. Best effort delivers as stored. */
bool waits(const reader* r, const reader_cache_change* rcc)
{
    return rcc->source != nullptr && reader_is_reliable(r) &&
           rtps_sn_less(&rcc->source->missing_lowmark, &rcc->cc.sn);
}

/* The oldest sample that may be handed over now. */
reader_cache_change* first_ready(const reader* r)
{
    reader_cache_change* rcc = reader_cache_get_oldest_cc(r);
    while (rcc != nullptr && waits(r, rcc))
        rcc = reader_cache_get_next_cc(r, rcc);
    return rcc;
}

/* Stored samples of wp numbered in (lo, hi]. */
uint32_t stored_between(const reader* r, const writer_proxy* wp, const rtps_sn& lo,
                        const rtps_sn& hi)
{
    uint32_t n = 0;
    for (const reader_cache_change* rcc = reader_cache_get_oldest_cc(r); rcc != nullptr;
         rcc = reader_cache_get_next_cc(r, rcc)) {
        if (rcc->source == wp && rtps_sn_less(&lo, &rcc->cc.sn) &&
            rtps_sn_lessequal(&rcc->cc.sn, &hi))
            n++;
    }
    return n;
}

/* Samples of wp that became deliverable since its low mark was `before`. */
uint32_t released(const reader* r, const writer_proxy* wp, const rtps_sn& before)
{
    if (!rtps_sn_less(&before, &wp->missing_lowmark)) return 0;
    return stored_between(r, wp, before, wp->missing_lowmark);
}

/* One on_data per sample the application can now take. */
void notify_data(reader* r, uint32_t n)
{
    const reader_listener* l = attr_listener(r);
    /* A listener installed at run time hears of new data too (the adaptor
     * interface takes every sample this way). */
    const reader_listener* rt = r->listener != l ? r->listener : nullptr;
    for (; n > 0; --n) {
        if (l != nullptr && l->on_data != nullptr) l->on_data(r, INSTANCE_INVALID);
        if (rt != nullptr && rt->on_data != nullptr) rt->on_data(r, INSTANCE_INVALID);
    }
}

/* History depth against in-order delivery: a reliable reader never drops a
 * sample it could hand over to make room, yet a history filled with samples
 * that wait for a lower number would refuse that number for ever. So a
 * newcomer below the highest waiting number of its writer takes the slot of
 * that sample, which is forgotten by the window (counted as refused) and
 * asked for again. The stored numbers only ever get lower, and the lowest
 * missing one always finds room, so delivery moves on; what does not fit
 * stays with the writer, as for any reliable reader with a full history. */
bool make_room_below(reader* r, writer_proxy* wp, const rtps_sn& sn)
{
    reader_cache_change* top = reader_cache_get_newest_cc_with_wproxy(r, wp);
    if (top == nullptr || !rtps_sn_less(&sn, &top->cc.sn) || writer_proxy_is_received(wp, sn))
        return false;
    (void)writer_proxy_unset_received_change(wp, top->cc.sn);
    reader_cache_change_destroy(top);
    r->rejected_sample++;
    return true;
}

bool sn_set_has_bits(const rtps_sn_set* set)
{
    const uint32_t bits = set->num_bits < SNS_NUM_BITS ? set->num_bits : SNS_NUM_BITS;
    for (uint32_t i = 0; i < bits; ++i)
        if (rtps_sn_set_is_valid(set, i)) return true;
    return false;
}

/* The proxy leaves the reader: its samples stay, detached from it. */
void release_proxy(reader* r, writer_proxy* wp)
{
    frag_drop_src(&r->frags, wp);
    writer_proxy_reset_window(wp);
    wlp_delete_local_reader(r, wp);
    reader_cache_update_on_wproxy_offline(r, wp);
    wp->ptcp_proxy = nullptr;
    mem_pool_free(wp);
    wlp_reader_detach_writer(r);
}

void detach_proxy(reader* r, writer_proxy* wp)
{
    const bool was_owner = r->owner == wp;
    if (was_owner) r->owner = nullptr;
    /* What waited for this writer's lower numbers is deliverable now. */
    const uint32_t freed =
        reader_is_reliable(r)
            ? stored_between(r, wp, wp->missing_lowmark, rtps_sn_from_int64(RTPS_SN_MAX_VALUE))
            : 0;
    release_proxy(r, wp);
    notify_data(r, freed);
    if (was_owner) reader_ownership_update(r, nullptr, false);

    if (r->matched_count > 0) r->matched_count--;
    r->matched_count_change--;
    const reader_listener* l = attr_listener(r);
    if (l != nullptr && l->on_matched != nullptr) {
        reader_matched_status st = {r->matched_count, r->matched_count_change};
        l->on_matched(r, &st);
    }
    r->matched_count_change = 0;
}

/* Reports a failed E2E verdict and drops the sample. */
/* Whether numbers up to nack_hi were asked for less than LUMO_NACK_REPEAT_MS
 * ago: their repairs may still be on their way, and a writer resends
 * whatever it is asked for. One that puts a HEARTBEAT into every repair
 * datagram (Fast DDS) would otherwise be asked for the whole set once per
 * datagram. */
bool asking_held(const writer_proxy* wp, uint32_t now)
{
    return !rtps_sn_equal_zero(&wp->nack_hi) && (uint32_t)(now - wp->nack_ms) < LUMO_NACK_REPEAT_MS;
}

/* Clears the held-back numbers from `missing`; false when something is
 * missing and nothing is left to ask for. */
bool drop_held(const writer_proxy* wp, rtps_sn_set* missing)
{
    if (!sn_set_has_bits(missing)) return true;
    bool left = false;
    for (uint32_t i = 0; i < missing->num_bits; ++i) {
        if (!rtps_sn_set_is_valid(missing, i)) continue;
        const rtps_sn n = rtps_sn_add_value(&missing->base, i);
        if (rtps_sn_lessequal(&n, &wp->nack_hi))
            missing->bitmap[i / 32] &= ~(0x80000000u >> (i % 32));
        else
            left = true;
    }
    return left;
}

/* Keeps the lowest `room` numbers of `missing`: a writer resends all it is
 * asked for, and what the history cannot hold is refused and asked for once
 * more (a writer with a long backlog would resend all of it every round). */
void keep_lowest(rtps_sn_set* missing, uint32_t room)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < missing->num_bits; ++i) {
        if (!rtps_sn_set_is_valid(missing, i)) continue;
        if (kept == room) {
            missing->bitmap[i / 32] &= ~(0x80000000u >> (i % 32));
            continue;
        }
        if (++kept == room) missing->num_bits = i + 1;
    }
}

/* A request made while another is held back only adds numbers found missing
 * since: it keeps that one's time, so that what it asked for is asked again
 * in time even while new gaps keep coming. */
void note_asked(writer_proxy* wp, const rtps_sn_set* asked, bool held, uint32_t now)
{
    uint32_t hi = asked->num_bits;
    while (hi > 0 && !rtps_sn_set_is_valid(asked, hi - 1))
        --hi;
    if (hi == 0) return;
    if (!held) wp->nack_ms = now;
    wp->nack_hi = rtps_sn_add_value(&asked->base, hi - 1);
}

/* ---- fragmented samples ---- */

/* Bytes a reassembled sample may have: what a history slot holds. */
uint32_t frag_capacity(const reader* r)
{
    return payload_capacity(r);
}

/* The configuration's buffers; without them fragmented samples are settled
 * as not received. */
void frag_setup(reader* r)
{
    frag_pool_init(&r->frags, r->attr->frag_buf, r->attr->frag_buf_size, r->attr->frag_slots,
                   frag_capacity(r));
}

/* A sample the reader will never take from fragments: a reliable reader
 * settles the number as a GAP would (asking again would bring the same
 * fragments back for ever), a best-effort one moves past it. Counted once
 * per sample. */
void frag_give_up(reader* r, writer_proxy* wp, const rtps_sn& sn, rx_fault_kind kind)
{
    const bool reliable = reader_is_reliable(r);
    const rtps_sn before = wp->missing_lowmark;
    uint64_t lost = 0;
    if (reliable) {
        lost = writer_proxy_settle_range(wp, sn, rtps_sn_add_value(&sn, 1));
    } else if (rtps_sn_less(&wp->max_sn, &sn)) {
        wp->max_sn = sn;
        lost = 1;
    }
    if (lost == 0) return;
    add_lost(r, lost);
    frag_drop_upto(&r->frags, wp, reliable ? wp->missing_lowmark : wp->max_sn);
    if (kind == RX_FAULT_FRAGMENTED)
        pr_rx(faults_of(r), kind, "Reader '%s': sample %lld came in fragments, not received",
              topic_of(r), (long long)rtps_sn_to_int64(&sn));
    else
        pr_rx(faults_of(r), kind, "Reader '%s': fragmented sample %lld larger than %u bytes",
              topic_of(r), (long long)rtps_sn_to_int64(&sn), (unsigned)r->frags.capacity);
    if (reliable) notify_data(r, released(r, wp, before));
}

/* A number the reader has no use for any more: settled (reliable), or at or
 * below the last taken (best effort); also one beyond a reliable window,
 * which could not be stored when complete. */
bool frag_unwanted(reader* r, writer_proxy* wp, const rtps_sn& sn)
{
    if (!reader_is_reliable(r)) return rtps_sn_lessequal(&sn, &wp->max_sn);
    if (writer_proxy_is_received(wp, sn)) return true;
    const rtps_sn top = rtps_sn_add_value(&wp->missing_lowmark, writer_proxy_window_size(wp));
    return rtps_sn_less(&top, &sn);
}

/* The whole sample enters the reader as a DATA with its bytes would. */
void frag_deliver(reader* r, const reader_frag* f, frag_slot* s)
{
    reader_data rd;
    memset(&rd, 0, sizeof(rd));
    rd.ptcp_proxy = f->ptcp_proxy;
    rd.reader_id = f->df->reader_id;
    rd.writer_id = f->df->writer_id;
    rd.sn = s->sn;
    rd.src_time = s->src_time;
    rd.e2e_new = &s->e2e;
    /* DATA_FRAG's 0x04 flag: the fragments are a serialized key only. */
    const bool key_only = (s->flags & 0x04u) != 0;
    rd.data = s->data;
    rd.size = key_only ? 0 : s->sample_size;
    rd.data_flags = key_only ? 0 : (uint8_t)(FLAG_DATA_PAYLOAD | (s->flags & FLAG_ENDIANESS));
    rd.body.payload = s->data;
    rd.body.payload_size = rd.size;
    reader_on_new_data(r, &rd);
}

/* Asks the writer for the fragments of s missing among 1..upto, unless they
 * were asked for less than LUMO_NACK_REPEAT_MS ago. */
void frag_ask(reader* r, writer_proxy* wp, frag_slot* s, uint32_t upto, uint32_t now)
{
    frag_number_set missing;
    if (frag_missing(s, upto, &missing) == 0) return;
    if (s->nacked && (uint32_t)(now - s->nack_ms) < LUMO_NACK_REPEAT_MS) return;
    participant* ptcp = reader_get_ptcp(r);
    lumo_cdr* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr || wp->ptcp_proxy == nullptr) return;
    mcdr_reset_buffer(cdr);
    const rtps_entity_id reid = reader_get_eid(r);
    const uint32_t count = (uint32_t)wp->nack_frag_count + 1u;
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_info_dst(cdr, &wp->ptcp_proxy->guid.prefix) ||
        !rtps_msg_add_submsg_nack_frag(cdr, &wp->eid, &reid, &s->sn, &missing, count)) {
        pr_err(ERR_NOBUFS, "Fail to build nack_frag of [%s]", topic_of(r));
        return;
    }
    wp->nack_frag_count = (int32_t)count;
    s->nacked = 1;
    s->nack_ms = now;
    const locator_t* loc = first_default_unicast(r, wp->ptcp_proxy);
    const int32_t ret =
        ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr), loc,
                            r->attr->ep_attr.backup_enabled != 0);
    if (ret < 0) pr_err(ret, "transport send nack_frag failed(%d)", (int)ret);
}

/* Numbers being reassembled are asked for by fragment, not whole, until
 * their sample grows stale: a writer resends a whole sample for an ACKNACK. */
void skip_assembling(reader* r, writer_proxy* wp, rtps_sn_set* missing, uint32_t now)
{
    for (uint16_t i = 0; i < r->frags.count; ++i) {
        const frag_slot* s = frag_at(&r->frags, i);
        if (s->src != wp || (uint32_t)(now - s->born_ms) >= LUMO_FRAG_STALE_MS ||
            rtps_sn_less(&s->sn, &missing->base))
            continue;
        const uint64_t d = (uint64_t)(rtps_sn_to_int64(&s->sn) - rtps_sn_to_int64(&missing->base));
        if (d < missing->num_bits) missing->bitmap[d / 32] &= ~(0x80000000u >> (d % 32));
    }
}

/* While a sample of the writer is being reassembled, an answer that would
 * ask for nothing and acknowledge what the last one did, less than
 * LUMO_NACK_REPEAT_MS after it, tells the writer nothing: a writer that puts
 * a HEARTBEAT into every datagram of a fragmented sample would otherwise get
 * an ACKNACK per datagram. */
bool answer_repeats(reader* r, writer_proxy* wp, uint32_t now)
{
    if (!wp->ack_sent || (uint32_t)(now - wp->ack_ms) >= LUMO_NACK_REPEAT_MS) return false;
    bool assembling = false;
    for (uint16_t i = 0; i < r->frags.count && !assembling; ++i)
        assembling = frag_at(&r->frags, i)->src == wp;
    if (!assembling) return false;
    rtps_sn_set missing = writer_proxy_get_missing(wp);
    keep_lowest(&missing, r->history.cache_change.blk_total);
    skip_assembling(r, wp, &missing, now);
    return !sn_set_has_bits(&missing) && rtps_sn_equal(&missing.base, &wp->ack_base);
}

void e2e_reject(reader* r, reader_cache_change* rcc)
{
    const uint16_t status = rcc->e2e_status;
    const reader_listener* l = attr_listener(r);
    if (l != nullptr && l->on_e2e_exception != nullptr)
        l->on_e2e_exception(r, rtps_sn_to_int64(&rcc->cc.sn), status);
    if (rcc->source != nullptr) rcc->source->last_e2e_err_flag = 1;
    reader_cache_change_destroy(rcc);
    if (status != E2E_P04STATUS_OKSOMELOST) r->rejected_sample++;
}

} // namespace

extern "C" {

/* ---- life cycle ---- */

int32_t reader_init(struct reader* r)
{
    if (r == nullptr || r->attr == nullptr) return -1;
    participant* ptcp = reader_get_ptcp(r);
    const type_plugin* type = type_of(r);
    const uint32_t size = type != nullptr && type->type_size != nullptr ? type->type_size() : 0;
    r->liveliness_td = TIMER_DESC_INVALID;
    r->liveliness_status = 0;
    r->auto_liveliness_status = 0;

    if (r->attr->max_matched_writers != 0) {
        const int32_t ret = mem_pool_reset(&r->proxies);
        if (ret < 0) {
            pr_err(ret, "Fail to init writer proxy pool of [%s].", topic_of(r));
            return ret;
        }
    }
    int32_t ret = reader_cache_init(r, size);
    if (ret < 0) {
        pr_err(ret, "Reader history init failed(ret)");
        mem_pool_deinit(&r->proxies);
        return ret;
    }

    const duration_t* deadline = &r->attr->ep_attr.deadline.duration;
    r->deadline_td = TIMER_DESC_INVALID;
    if (!duration_is_infinite(deadline)) {
        r->deadline_td = lumo_timer_create(ptcp, reader_deadline_expired, r, 0);
        if (r->deadline_td == TIMER_DESC_INVALID) {
            pr_err(ERR_NOMEM, "Fail to init deadline timer: %s", topic_of(r));
            pr_err(ERR_NOMEM, "Reader deadline init failed(ret %d)", -2);
            reader_cache_deinit(r);
            mem_pool_deinit(&r->proxies);
            return -2;
        }
    }

    const duration_t* lifespan = &r->attr->ep_attr.lifespan.duration;
    r->lifespan_td = TIMER_DESC_INVALID;
    if (!duration_is_infinite(lifespan)) {
        r->lifespan_td = lumo_timer_create(ptcp, reader_lifespan_expired, r, 1);
        ret = -2;
        if (r->lifespan_td != TIMER_DESC_INVALID)
            ret = lumo_timer_start(ptcp, r->lifespan_td, LUMO_TIMER_RELTIME, lifespan->seconds,
                                   lifespan->nanosec);
        if (ret < 0) {
            if (r->lifespan_td == TIMER_DESC_INVALID)
                pr_err(ERR_NOMEM, "Fail to init lifespan timer: %s", topic_of(r));
            pr_err(ret, "Reader lifespan init failed(ret)");
            lumo_timer_delete(ptcp, r->lifespan_td);
            lumo_timer_delete(ptcp, r->deadline_td);
            reader_cache_deinit(r);
            mem_pool_deinit(&r->proxies);
            return ret;
        }
    }

    r->record_mode = 0;
    r->owner = nullptr;
    r->listener = nullptr;
    frag_setup(r);
    return 0;
}

void reader_deinit(struct reader* r)
{
    if (r == nullptr) return;
    participant* ptcp = reader_get_ptcp(r);
    if (ptcp != nullptr) {
        lumo_timer_delete(ptcp, r->deadline_td);
        lumo_timer_delete(ptcp, r->lifespan_td);
    }
    reader_cache_deinit(r);
    writer_proxy* wp;
    foreach_reader_proxy(r, wp) release_proxy(r, wp);
    if (ptcp != nullptr && r->liveliness_td != TIMER_DESC_INVALID)
        lumo_timer_delete(ptcp, r->liveliness_td);
    r->owner = nullptr;
    mem_pool_deinit(&r->proxies);
    frag_pool_init(&r->frags, nullptr, 0, 0, 0);
}

/* ---- receive path ---- */

void reader_on_new_data(struct reader* r, struct reader_data* data)
{
    instance_id inst = INSTANCE_INVALID;
    /* A reliable reader tells of samples as they become deliverable: the new
     * one, and those that waited for it. */
    writer_proxy* wp = r != nullptr && data != nullptr && reader_is_reliable(r)
                           ? reader_get_proxy(r, data->ptcp_proxy, data->writer_id)
                           : nullptr;
    const rtps_sn before = wp != nullptr ? wp->missing_lowmark : rtps_sn{0, 0};
    const reader_cache_change* rcc = reader_append_new_change(r, data, &inst);
    if (wp == nullptr) {
        if (rcc != nullptr) notify_data(r, 1);
        return;
    }
    /* The common case without a walk: the next number arrived and nothing
     * waited behind it. */
    const rtps_sn next = rtps_sn_add_value(&before, 1);
    if (rcc != nullptr && rtps_sn_equal(&rcc->cc.sn, &next) &&
        rtps_sn_equal(&wp->missing_lowmark, &next))
        notify_data(r, 1);
    else
        notify_data(r, released(r, wp, before));
}

struct reader_cache_change* reader_append_new_change(struct reader* r, struct reader_data* data,
                                                     instance_id* inst_id)
{
    if (r == nullptr || r->attr == nullptr || data == nullptr) return nullptr;
    writer_proxy* wp = reader_get_proxy(r, data->ptcp_proxy, data->writer_id);
    if (wp == nullptr) return nullptr;
    data->wproxy = wp;

    const rtps_sn sn = data->sn;
    if (!rtps_sn_is_nonnegative(&sn) || rtps_sn_equal_zero(&sn)) {
        r->rejected_sample++;
        return nullptr;
    }

    /* Malformed inline QoS must not settle the number: the writer is asked
     * for it again. */
    if ((data->data_flags & FLAG_INLINE_QOS) != 0 && data->body.inline_qos_bad) {
        pr_rx(faults_of(r), RX_FAULT_INLINE_QOS, "inline qos process error");
        return nullptr;
    }
    const uint8_t* payload = data->body.payload;
    uint32_t size = data->body.payload_size;

    const bool reliable = reader_is_reliable(r);
    if (is_exclusive(r)) {
        if (r->owner == nullptr) reader_ownership_update(r, nullptr, false);
        if (wp != r->owner) {
            /* Settled, or a reliable reader would ask for it for ever. */
            if (reliable) writer_proxy_set_received_change(wp, sn);
            r->rejected_sample++;
            return nullptr;
        }
    }

    if (reliable) {
        const bool empty = payload == nullptr || size == 0;
        if (reader_cache_is_full(r) && (empty || !make_room_below(r, wp, sn))) {
            /* Held behind a gap: the gap is asked for now, not at the
             * writer's next heartbeat, or the writer's samples are refused
             * until then. */
            if (rtps_sn_less(&wp->missing_lowmark, &sn)) reader_send_ack(r, wp, false);
            r->rejected_sample++;
            return nullptr;
        }
        if (!writer_proxy_set_received_change(wp, sn)) {
            r->rejected_sample++;
            return nullptr;
        }
        /* A sample that leaves lower numbers open asks for them at once
         * rather than at the writer's next heartbeat (which may be seconds
         * away); what was asked for already is held back (asking_held), and
         * made once its repairs had their time. */
        if (rtps_sn_less(&wp->missing_lowmark, &sn) || writer_proxy_need_send_ack(wp) ||
            (wp->nack_pending && !asking_held(wp, lumo_log_limit_now_ms())))
            reader_send_ack(r, wp, false);
    } else {
        /* Remembered in the proxy, not looked up in the history: a duplicate
         * arriving after the original was taken is still old. */
        if (rtps_sn_lessequal(&sn, &wp->max_sn)) {
            r->rejected_sample++;
            return nullptr;
        }
        wp->max_sn = sn;
    }

    if (payload == nullptr || size == 0) return nullptr;

    uint16_t e2e_status = 0;
    if (e2e_protected(r)) {
        if (data->e2e_new != nullptr && data->e2e_new->enable) {
            e2e_p04_cfg cfg;
            e2e_p04_cfg_from_policy(&cfg, &r->attr->ep_attr.e2e);
            e2e_status = (uint16_t)e2e_do_checkP04(data->e2e_new, payload, &data->reader_id,
                                                   &data->writer_id, &sn, cfg, size);
        } else {
            e2e_status = E2E_P04STATTUS_NODATAAVAILABLE;
        }
    }
    data->e2e_status = e2e_status;
    data->e2e_counter = e2e_counter_of_sn(&sn);

    if (reader_cache_is_full(r)) {
        add_lost(r, 1);
        reader_cache_del_oldest_cc(r);
    }
    reader_cache_change* rcc = reader_cache_change_alloc(r);
    if (rcc == nullptr) {
        pr_err(ERR_NOMEM, "Fail to alloc cache change: %s", type_name_of(r));
        add_lost(r, 1);
        pr_err(ERR_NOMEM, "reader add cache failed");
        return nullptr;
    }

    const uint32_t cap = payload_capacity(r);
    if (size > cap) {
        pr_rx(faults_of(r), RX_FAULT_SAMPLE_SIZE, "Reader '%s' recv data size %d > payload size %d",
              topic_of(r), (int)size, (int)cap);
        size = cap;
    }
    if (size != 0) memcpy(reader_cache_change_payload(rcc), payload, size);
    rcc->recv_size = size;
    rcc->ts_sent = data->src_time;
    rcc->counter = data->e2e_counter;
    rcc->e2e_status = e2e_status;
    rcc->source = wp;
    rcc->cc.sn = sn;
    reader_cache_add_cc(r, rcc);

    if (r->deadline_td != TIMER_DESC_INVALID) {
        const duration_t* d = &r->attr->ep_attr.deadline.duration;
        lumo_timer_start(reader_get_ptcp(r), r->deadline_td, LUMO_TIMER_RELTIME, d->seconds,
                         d->nanosec);
    }
    r->committed_sample++;
    wlp_reader_assert_liveliness(r, wp);
    if (inst_id != nullptr) *inst_id = INSTANCE_INVALID;
    return rcc;
}

bool reader_on_new_heartbeat(struct reader* r, const struct submessage_heartbeat* hb,
                             struct participant_proxy* ptcp_proxy)
{
    if (r == nullptr) return false;
    if (!reader_is_reliable(r)) return true;
    if (hb == nullptr || ptcp_proxy == nullptr) return false;
    writer_proxy* wp = reader_get_proxy(r, ptcp_proxy, hb->writer_id);
    if (wp == nullptr) return false;
    /* A liveliness assertion only: nothing to answer. */
    if ((hb->header.flags & FLAG_HB_LIVELINESS) != 0) {
        wlp_reader_assert_liveliness(r, wp);
        return true;
    }
    if (msg_submsg_heartbeat_is_invalid(hb)) {
        pr_rx(faults_of(r), RX_FAULT_HEARTBEAT, "heartbeat is invalid");
        return false;
    }
    /* Counts or numbers forged under the writer's name, contradicted by the
     * writer's own heartbeats since: the proxy follows the writer. */
    const bool followed = writer_proxy_follow_writer(wp, hb->msg_count, hb->first_sn, hb->last_sn);
    if (followed)
        pr_rx(faults_of(r), RX_FAULT_HB_FOLLOWED,
              "Reader '%s' follows its writer back after contradicting heartbeats.", topic_of(r));
    else if (hb->msg_count <= wp->hb_count)
        return false;

    /* Answered like a first one: the writer learns where the reader stands. */
    const bool first = followed || wp->hb_count == 0;
    const rtps_sn before = wp->missing_lowmark;
    add_lost(r, writer_proxy_lost_changes_update(wp, hb->first_sn, hb->last_sn));
    wp->hb_count = hb->msg_count;
    /* A Final heartbeat is answered only when something it offers is missing
     * (the lowest open number is at or below its last), or when it is the
     * writer's first, which tells the writer where this reader stands.
     * Answering every one would bounce between a writer that answers each
     * ACKNACK and this reader for as long as anything is unacknowledged. */
    if (((hb->header.flags & FLAG_FINAL) == 0 || first ||
         rtps_sn_less(&wp->missing_lowmark, &hb->last_sn)) &&
        (first || !answer_repeats(r, wp, lumo_log_limit_now_ms())))
        reader_send_ack(r, wp, false);
    /* Samples the writer gave up cannot be completed; the fragments missing
     * of those it still has are asked for. */
    frag_drop_upto(&r->frags, wp, wp->missing_lowmark);
    const uint32_t now = lumo_log_limit_now_ms();
    for (uint16_t i = 0; i < r->frags.count; ++i) {
        frag_slot* s = frag_at(&r->frags, i);
        if (s->src == wp && rtps_sn_lessequal(&s->sn, &hb->last_sn))
            frag_ask(r, wp, s, s->frag_total, now);
    }
    notify_data(r, released(r, wp, before));
    return true;
}

bool reader_on_new_gap(struct reader* r, const struct submessage_gap* gap,
                       struct participant_proxy* ptcp_proxy)
{
    if (r == nullptr) return false;
    if (!reader_is_reliable(r)) return true;
    if (gap == nullptr || ptcp_proxy == nullptr) return false;
    writer_proxy* wp = reader_get_proxy(r, ptcp_proxy, gap->writer_id);
    if (wp == nullptr) return false;

    const rtps_sn& start = gap->gap_start;
    const rtps_sn& base = gap->gap_list.base;
    if (!rtps_sn_is_nonnegative(&start) || rtps_sn_equal_zero(&start) ||
        !rtps_sn_is_nonnegative(&base) || rtps_sn_less(&base, &start))
        return false;

    /* Applied as ranges against the window: a GAP over a billion numbers
     * costs what one over ten does. */
    const rtps_sn before = wp->missing_lowmark;
    uint64_t lost = writer_proxy_settle_range(wp, start, base);
    const uint32_t bits =
        gap->gap_list.num_bits < SNS_NUM_BITS ? gap->gap_list.num_bits : SNS_NUM_BITS;
    uint32_t i = 0;
    while (i < bits) {
        if (!rtps_sn_set_is_valid(&gap->gap_list, i)) {
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < bits && rtps_sn_set_is_valid(&gap->gap_list, j))
            ++j;
        lost +=
            writer_proxy_settle_range(wp, rtps_sn_add_value(&base, i), rtps_sn_add_value(&base, j));
        i = j;
    }
    add_lost(r, lost);
    notify_data(r, released(r, wp, before));
    return true;
}

void reader_on_new_data_frag(struct reader* r, const struct reader_frag* frag)
{
    if (r == nullptr || r->attr == nullptr || frag == nullptr || frag->df == nullptr ||
        frag->ptcp_proxy == nullptr)
        return;
    const submessage_data_frag* df = frag->df;
    writer_proxy* wp = reader_get_proxy(r, frag->ptcp_proxy, df->writer_id);
    if (wp == nullptr) return;
    const rtps_sn sn = df->writer_sn;
    if (!rtps_sn_is_nonnegative(&sn) || rtps_sn_equal_zero(&sn)) return;
    if (r->frags.count == 0) {
        frag_give_up(r, wp, sn, RX_FAULT_FRAGMENTED);
        return;
    }
    if (frag_unwanted(r, wp, sn)) return;
    const bool reliable = reader_is_reliable(r);
    const uint32_t now = lumo_log_limit_now_ms();
    /* Best effort gives a sample up after a bounded time; a reliable one is
     * repaired and only loses its buffer to a sample in need of one. */
    if (!reliable) frag_expire(&r->frags, now);
    if (frag->inline_qos_bad) {
        pr_rx(faults_of(r), RX_FAULT_INLINE_QOS, "inline qos process error");
        return;
    }
    const frag_in in = {wp,
                        sn,
                        df->fragment_starting_num,
                        df->fragments_in_submessage,
                        df->fragment_size,
                        df->sample_size,
                        frag->data,
                        frag->size};
    frag_slot* s = nullptr;
    const frag_result res = frag_add(&r->frags, &in, now, &s);
    const long long n = (long long)rtps_sn_to_int64(&sn);
    switch (res) {
    case FRAG_TOO_BIG:
        frag_give_up(r, wp, sn, RX_FAULT_FRAG_SIZE);
        return;
    case FRAG_BAD_NUMBER:
        pr_rx(faults_of(r), RX_FAULT_FRAG_NUMBER,
              "Reader '%s': fragments %u+%u past sample %lld of %u bytes", topic_of(r),
              (unsigned)in.first, (unsigned)in.count, n, (unsigned)in.sample_size);
        return;
    case FRAG_BAD_LENGTH:
        pr_rx(faults_of(r), RX_FAULT_FRAG_LENGTH,
              "Reader '%s': fragments of sample %lld do not add up to %u bytes", topic_of(r), n,
              (unsigned)in.sample_size);
        return;
    case FRAG_CONFLICT:
        pr_rx(faults_of(r), RX_FAULT_FRAG_CONFLICT,
              "Reader '%s': fragment of sample %lld resent with other bytes, sample discarded",
              topic_of(r), n);
        return;
    case FRAG_NO_ROOM:
        pr_rx(faults_of(r), RX_FAULT_FRAG_NO_ROOM,
              "Reader '%s': no reassembly buffer for sample %lld", topic_of(r), n);
        return;
    case FRAG_DUPLICATE:
        return;
    case FRAG_STORED:
    case FRAG_COMPLETE:
        break;
    }
    if (in.first == 1 && s != nullptr) {
        s->flags = df->header.flags;
        s->src_time = frag->src_time;
        if (frag->e2e_new != nullptr) s->e2e = *frag->e2e_new;
    }
    if (res != FRAG_COMPLETE || s == nullptr) return;
    frag_deliver(r, frag, s);
    frag_release(s);
    /* Older samples of this writer: a reliable reader keeps them for their
     * repairs, a best-effort one will not take them any more. */
    if (!reliable) frag_drop_upto(&r->frags, wp, sn);
}

bool reader_on_new_heartbeat_frag(struct reader* r, const struct submessage_heartbeat_frag* hbf,
                                  struct participant_proxy* ptcp_proxy)
{
    if (r == nullptr) return false;
    if (!reader_is_reliable(r)) return true;
    if (hbf == nullptr || ptcp_proxy == nullptr) return false;
    writer_proxy* wp = reader_get_proxy(r, ptcp_proxy, hbf->writer_id);
    if (wp == nullptr) return false;
    if (hbf->count <= wp->hb_frag_count) return false;
    wp->hb_frag_count = hbf->count;
    frag_slot* s = frag_find(&r->frags, wp, hbf->writer_sn);
    if (s != nullptr) frag_ask(r, wp, s, hbf->last_fragment_num, lumo_log_limit_now_ms());
    return true;
}

bool reader_on_new_e2e(const struct submessage_e2e* e2e, struct e2e_header* header)
{
    if (e2e == nullptr || header == nullptr) return false;
    header->crc = e2e->crc;
    header->length = e2e->length;
    return true;
}

void reader_record_hook(struct reader* r, struct message_processing_info* info,
                        const uint8_t* payload, uint16_t size)
{
    if (r == nullptr || r->record_mode == 0) return;
    participant* ptcp = reader_get_ptcp(r);
    if (ptcp == nullptr || ptcp->recorder_proxy == nullptr) return;
    if (recorder_send_reader_record(ptcp, info, payload, size, r) != 0)
        pr_err_limited(&record_failed, ERR_INVALID, "Samples not mirrored to the recorder",
                       "Send soa log by reader error.");
}

int32_t reader_send_ack(struct reader* r, struct writer_proxy* wproxy, bool preemptive)
{
    if (r == nullptr || r->attr == nullptr || wproxy == nullptr || wproxy->ptcp_proxy == nullptr)
        return -1;
    participant* ptcp = reader_get_ptcp(r);
    lumo_cdr* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) {
        pr_err(ERR_INVALID, "No transmit buffer for acknack of [%s]", topic_of(r));
        return -1;
    }
    rtps_sn_set missing = writer_proxy_get_missing(wproxy);
    keep_lowest(&missing, r->history.cache_change.blk_total);
    const uint32_t now = lumo_log_limit_now_ms();
    skip_assembling(r, wproxy, &missing, now);
    const bool held = !preemptive && asking_held(wproxy, now);
    if (held && !drop_held(wproxy, &missing)) {
        wproxy->nack_pending = 1;
        return 0;
    }
    mcdr_reset_buffer(cdr);
    const rtps_entity_id reid = reader_get_eid(r);
    const uint32_t count = (uint32_t)wproxy->acknack_count;
    /* One that asks for nothing wants no answer: Final, unless it is a
     * newcomer's request for the writer's range. So does one from a full
     * history: a repair it cannot store would be refused, asked for again
     * at the writer's answering heartbeat, resent, and so on for as long as
     * the application does not take; the writer's next periodic heartbeat
     * asks again. */
    const bool final_flag = !preemptive && (!sn_set_has_bits(&missing) || reader_cache_is_full(r));
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_info_dst(cdr, &wproxy->ptcp_proxy->guid.prefix) ||
        !rtps_msg_add_submsg_acknack(cdr, &wproxy->eid, &reid, &missing, count, final_flag)) {
        pr_err(ERR_NOBUFS, "Fail to build acknack of [%s]", topic_of(r));
        return -1;
    }
    wproxy->acknack_count = (int32_t)(count + 1u);
    wproxy->ack_sent = 1;
    wproxy->ack_base = missing.base;
    wproxy->ack_ms = now;
    note_asked(wproxy, &missing, held, now);
    if (!held) wproxy->nack_pending = 0;

    const locator_t* loc = first_default_unicast(r, wproxy->ptcp_proxy);
    const int32_t ret =
        ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr), loc,
                            r->attr->ep_attr.backup_enabled != 0);
    if (ret < 0) pr_err(ret, "transport send acknack failed(%d)", (int)ret);
    return ret;
}

/* ---- application side ---- */

bool reader_get_sample(struct reader* r, void* buffer, uint32_t dest_size, struct sample_info* info,
                       bool take)
{
    return reader_get_instance_sample(r, INSTANCE_INVALID, buffer, dest_size, info, take);
}

bool reader_get_instance_sample(struct reader* r, instance_id id, void* buffer, uint32_t dest_size,
                                struct sample_info* info, bool take)
{
    (void)id;
    /* The plug-in reads exactly the stored bytes; a caller's size cannot make
     * it read past them. */
    (void)dest_size;
    if (r == nullptr || r->attr == nullptr || buffer == nullptr) return false;
    reader_cache_change* rcc = first_ready(r);
    if (rcc == nullptr) return false;
    writer_proxy* src = rcc->source;

    if (info != nullptr && src != nullptr) {
        info->sn_info = rcc->cc.sn;
        const locator_t* loc = first_default_unicast(r, src->ptcp_proxy);
        info->locator_kind =
            loc != nullptr ? (LocatorKind_t)(int16_t)loc->kind : LOCATOR_KIND_INVALID;
    }

    if (e2e_protected(r)) {
        /* A sample consumed here, delivered or dropped, moves the counter, so
         * the one after a dropped sample is judged against it. */
        if (src != nullptr && (take || rcc->e2e_status != E2E_P04STATUS_OK)) {
            rx_faults* outer = rx_faults_enter(faults_of(r));
            e2e_check_counter(r, rcc, src);
            rx_faults_leave(outer);
        }
        if (info != nullptr) info->info_e2e = {rcc->e2e_status, rcc->counter};
        /* The stored verdict holds for read and take alike, with or without
         * the writer still matched: a failed sample is never delivered. */
        if (rcc->e2e_status != E2E_P04STATUS_OK) {
            e2e_reject(r, rcc);
            return false;
        }
        if (take && src != nullptr && src->last_e2e_err_flag) {
            const reader_listener* l = attr_listener(r);
            if (l != nullptr && l->on_e2e_exception != nullptr)
                l->on_e2e_exception(r, rtps_sn_to_int64(&rcc->cc.sn), E2E_P04STATUS_OK);
            src->last_e2e_err_flag = 0;
        }
    }

    const type_plugin* type = type_of(r);
    serialized_payload payload = {rcc->recv_size, rcc->recv_size, reader_cache_change_payload(rcc)};
    if (type == nullptr || type->deserialize == nullptr || !type->deserialize(buffer, &payload)) {
        reader_cache_change_destroy(rcc);
        r->rejected_sample++;
        pr_rx(faults_of(r), RX_FAULT_DESERIALIZE, "%s deserialize data failed", type_name_of(r));
        return false;
    }

    if (info != nullptr) {
        if (src != nullptr && src->ptcp_proxy != nullptr) {
            info->info_src.guid.prefix = src->ptcp_proxy->guid.prefix;
            info->info_src.guid.eid = src->eid;
            info->info_src.remote_name = src->ptcp_proxy->ptcp_name;
        } else {
            info->info_src.guid = GUID_UNKNOWN;
            info->info_src.remote_name = nullptr;
        }
    }
    if (take) reader_cache_change_destroy(rcc);
    return true;
}

/* ---- matching ---- */

bool reader_add_proxy(struct reader* r, struct writer_proxy* wproxy)
{
    if (r == nullptr || wproxy == nullptr || wproxy->ptcp_proxy == nullptr) return false;
    const int32_t ret = wlp_add_local_reader(r, wproxy);
    if (ret < 0 && ret != WLP_NOT_SUPERVISED) {
        pr_err(ERR_FAULT, "Add wlp local reader failed");
        return false;
    }
    wproxy->ptcp_proxy->has_endpoints = 1;
    return true;
}

struct writer_proxy* reader_get_proxy(struct reader* r, const struct participant_proxy* ptcp_proxy,
                                      struct rtps_entity_id writer_eid)
{
    if (r == nullptr || ptcp_proxy == nullptr) return nullptr;
    writer_proxy* wp;
    foreach_reader_proxy(r, wp)
    {
        if (wp->ptcp_proxy == ptcp_proxy && memcmp(&wp->eid, &writer_eid, sizeof(writer_eid)) == 0)
            return wp;
    }
    return nullptr;
}

bool reader_remove_proxy(struct reader* r, const struct participant_proxy* ptcp_proxy,
                         struct rtps_entity_id writer_eid)
{
    if (r == nullptr || ptcp_proxy == nullptr) return false;
    writer_proxy* wp = reader_get_proxy(r, ptcp_proxy, writer_eid);
    if (wp == nullptr) return false;
    detach_proxy(r, wp);
    return true;
}

void reader_remove_proxies_with_ptcp(struct reader* r, const struct participant_proxy* ptcp_proxy)
{
    if (r == nullptr || ptcp_proxy == nullptr) return;
    writer_proxy* wp;
    foreach_reader_proxy(r, wp)
    {
        if (wp->ptcp_proxy == ptcp_proxy) detach_proxy(r, wp);
    }
}

void reader_ownership_update(struct reader* r, struct writer_proxy* wproxy, bool on_line)
{
    if (r == nullptr || !is_exclusive(r)) return;
    if (on_line) {
        if (wproxy == nullptr) return;
        if (r->owner == nullptr || owner_beats(wproxy, r->owner)) r->owner = wproxy;
        return;
    }
    /* The writer that lost ownership sits out this election; strength 0 is a
     * strength like any other. */
    writer_proxy* prev = r->owner;
    writer_proxy* best = nullptr;
    writer_proxy* wp;
    foreach_reader_proxy(r, wp)
    {
        if (wp == prev || wp->ptcp_proxy == nullptr) continue;
        if (best == nullptr || owner_beats(wp, best)) best = wp;
    }
    r->owner = best;
}

/* ---- timers ---- */

void reader_deadline_expired(void* arg)
{
    reader* r = (reader*)arg;
    if (r == nullptr || r->attr == nullptr) return;
    pr_warn("Reader deadline missed!");
    reader_ownership_update(r, nullptr, false);
    r->deadline_missed_count++;
    const reader_listener* l = attr_listener(r);
    if (l->on_deadline_missed != nullptr) {
        reader_deadline_missed_status st = {r->deadline_missed_count};
        l->on_deadline_missed(r, &st);
    }
    if (e2e_protected(r) && r->attr->ep_attr.period_ms != 0 && l->on_e2e_exception != nullptr)
        l->on_e2e_exception(r, -1, 1);
}

void reader_lifespan_expired(void* arg)
{
    reader* r = (reader*)arg;
    if (r == nullptr || r->attr == nullptr) return;
    participant* ptcp = reader_get_ptcp(r);
    const uint64_t span = duration_to_ns(&r->attr->ep_attr.lifespan.duration);
    reader_cache_change* rcc;
    while ((rcc = reader_cache_get_oldest_cc(r)) != nullptr) {
        const uint64_t age = sample_age_ns(rcc);
        if (age < span) {
            start_timer_ns(ptcp, r->lifespan_td, span - age);
            return;
        }
        reader_cache_del_oldest_cc(r);
    }
    start_timer_ns(ptcp, r->lifespan_td, span);
}

/* ---- queries and settings ---- */

int32_t reader_get_status(struct reader* r, struct lumo_endpoint_stat* stats)
{
    if (r == nullptr || stats == nullptr) return -1;
    stats->instances = 0;
    stats->remotes_online = r->matched_count;
    stats->total_remotes_online = r->total_matched_count;
    stats->total_remotes_offline = r->total_matched_count >= r->matched_count
                                       ? (size_t)(r->total_matched_count - r->matched_count)
                                       : 0;
    stats->deadline_timeout = r->deadline_missed_count;
    stats->sample_committed = r->committed_sample;
    stats->sample_lost = r->lost_sample;
    stats->sample_rejected = r->rejected_sample;
    return 0;
}

size_t reader_get_onlinepeers(struct reader* r, struct lumo_entity_info* peers, size_t n)
{
    if (r == nullptr) return 0;
    if (peers == nullptr || n == 0) return mem_pool_avail_blk_cnt(&r->proxies);
    size_t filled = 0;
    writer_proxy* wp;
    foreach_reader_proxy(r, wp)
    {
        if (filled == n) break;
        lumo_entity_info* e = &peers[filled++];
        if (wp->ptcp_proxy != nullptr) {
            e->guid.prefix = wp->ptcp_proxy->guid.prefix;
            e->guid.eid = wp->eid;
            e->remote_name = wp->ptcp_proxy->ptcp_name;
        } else {
            e->guid = GUID_UNKNOWN;
            e->remote_name = nullptr;
        }
    }
    return filled;
}

const struct reader_listener* reader_listener_setup(struct reader* r,
                                                    const struct reader_listener* l)
{
    if (r == nullptr) return nullptr;
    const reader_listener* prev = r->listener;
    r->listener = l;
    return prev;
}

void reader_set_private(struct reader* r, void* p)
{
    if (r == nullptr) {
        pr_err(ERR_INVALID, "reader is NULL.");
        return;
    }
    r->priv_data = p;
}

void* reader_get_private(const struct reader* r)
{
    return r != nullptr ? r->priv_data : nullptr;
}

const char* reader_get_topicname(const struct reader* r)
{
    if (r == nullptr || r->attr == nullptr) {
        pr_err(ERR_INVALID, "Reader or reader_attr is NULL.");
        return nullptr;
    }
    return r->attr->ep_attr.topic_name;
}

const char* reader_get_typename(const struct reader* r)
{
    const type_plugin* t = r != nullptr ? type_of(r) : nullptr;
    if (t == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return nullptr;
    }
    return t->name;
}

bool reader_is_reliable(const struct reader* r)
{
    return r != nullptr && r->attr != nullptr && r->attr->ep_attr.qos.reliability_kind == RELIABLE;
}

struct participant* reader_get_ptcp(const struct reader* r)
{
    return r != nullptr && r->attr != nullptr ? r->attr->ptcp : nullptr;
}

struct rtps_entity_id reader_get_eid(const struct reader* r)
{
    rtps_entity_id eid = {};
    if (r != nullptr && r->attr != nullptr)
        ep_attr_get_entity_id(&r->attr->ep_attr, USER_DEFINED_READER_WITHOUT_KEY, &eid);
    return eid;
}

} // extern "C"

/* Reliable writer protocol: HEARTBEAT cycles, ACKNACK repair, GAPs and the
 * trimming of acknowledged changes. */
#include "lumo/core/entities/stateful_writer.h"

#include <string.h>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/timer.h"
#include "mcdr/mcdr.h"

namespace
{

const locator_t* user_uc_loc(participant* ptcp, participant_proxy* pp)
{
    if (pp == nullptr) return nullptr;
    ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(ptcp, pp, pp->dfl_uc_selector);
    return pair != nullptr ? &pair->dfl_uc_loc : nullptr;
}

const struct heartbeat_policy* hb_policy(const writer* w)
{
    participant* ptcp = writer_get_ptcp(w);
    return ptcp != nullptr && ptcp->attr != nullptr ? &ptcp->attr->discovery.hb_policy : nullptr;
}

int32_t hb_timer_start_period(writer* w)
{
    const struct heartbeat_policy* p = hb_policy(w);
    if (p == nullptr) return -1;
    return lumo_timer_start(writer_get_ptcp(w), w->writer_status.heartbeat_td, LUMO_TIMER_RELTIME,
                            (int32_t)p->period_sec, (uint32_t)p->period_msec * 1000000u);
}

uint32_t hb_period_ms(const writer* w)
{
    const struct heartbeat_policy* p = hb_policy(w);
    const uint32_t ms = p != nullptr ? (uint32_t)p->period_sec * 1000u + p->period_msec : 0;
    return ms > 0 ? ms : 1;
}

/* The range a HEARTBEAT announces. */
void hb_range(const writer* w, struct rtps_sn* first, struct rtps_sn* last)
{
    if (hc_is_empty(&w->history)) {
        *first = rtps_sn_add_value(&w->last_used_sn, 1);
        *last = w->last_used_sn;
    } else {
        *first = hc_get_min_seq(&w->history);
        *last = hc_get_max_seq(&w->history);
    }
    /* A sample still going out in fragments is announced by HEARTBEAT_FRAG
     * until its last burst: asked for now, it would only be sent twice. */
    if (w->frag_next != 0 && !rtps_sn_less(last, &w->frag_sn))
        *last = rtps_sn_sub_value(&w->frag_sn, 1);
}

/* Header, INFO_DST and one submessage built by `add`, sent to the proxy's
 * unicast locator; the send result, negative when nothing could be sent.
 * Other vendors find the reader a GAP is for only through INFO_DST. */
template <typename Add> int32_t send_one(writer* w, reader_proxy* rp, Add add)
{
    participant* ptcp = writer_get_ptcp(w);
    if (rp->ptcp_proxy == nullptr) return -ERR_INVALID;
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return -ERR_NOMEM;
    mcdr_reset_buffer(cdr);
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_info_dst(cdr, &rp->ptcp_proxy->guid.prefix) || !add(cdr))
        return -ERR_NOMEM;
    const locator_t* loc = user_uc_loc(ptcp, rp->ptcp_proxy);
    if (loc == nullptr) return -ERR_INVALID;
    return ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr), loc,
                               w->attr->ep_attr.backup_enabled != 0);
}

/* One HEARTBEAT to one reader: the answer to its ACKNACK. */
void answer_heartbeat(writer* w, reader_proxy* rp, uint32_t now_ms)
{
    /* what waits in a batch must not be announced */
    (void)writer_batch_flush(w);
    struct rtps_sn first, last;
    hb_range(w, &first, &last);
    const struct rtps_entity_id weid = writer_get_eid(w);
    struct writer_status* st = &w->writer_status;
    const int32_t r = send_one(w, rp, [&](lumo_cdr_t* cdr) {
        return rtps_msg_add_submsg_heartbeat(cdr, &rp->eid, &weid, &first, &last, st->hb_count,
                                             false);
    });
    if (r < 0) return;
    st->hb_count++;
    rp->hb_answered = 1;
    rp->hb_answer_ms = now_ms;
}

} // namespace

extern "C" {

int32_t sfwriter_init(struct writer* w)
{
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Writer is NULL.");
        return -1;
    }
    participant* ptcp = writer_get_ptcp(w);
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Fail to get ptcp by writer of [%s].", w->attr->ep_attr.topic_name);
        return -1;
    }
    if (!writer_is_reliable(w)) return 0;
    struct writer_status* st = &w->writer_status;
    st->heartbeat_td = lumo_timer_create(ptcp, sfwriter_heartbeat_jumppad, w, 1);
    if (st->heartbeat_td == TIMER_DESC_INVALID) {
        pr_err(ERR_NOMEM, "sfwriter hbthread create error");
        return -2;
    }
    const int32_t ret = hb_timer_start_period(w);
    if (ret != 0) {
        pr_err(ret, "timer start err");
        lumo_timer_delete(ptcp, st->heartbeat_td);
        return ret;
    }
    st->hb_count = 1;
    st->resent = 0;
    st->hb_boost = 0;
    st->running = 1;
    return 0;
}

void sfwriter_deinit(struct writer* w)
{
    if (w == nullptr) {
        pr_err(ERR_INVALID, "Writer is NULL.");
        return;
    }
    if (w->writer_status.heartbeat_td != TIMER_DESC_INVALID)
        lumo_timer_delete(writer_get_ptcp(w), w->writer_status.heartbeat_td);
    w->writer_status.running = 0;
}

void sfwriter_heartbeat_jumppad(void* arg)
{
    writer* w = static_cast<writer*>(arg);
    sfwriter_send_heartbeat(w, false);
    if (w != nullptr) w->writer_status.samples = 0;
}

struct rtps_sn sfwriter_min_lowmark(struct writer* w, uint32_t* count)
{
    uint32_t n = 0;
    struct rtps_sn low = rtps_sn_add_value(&w->last_used_sn, 1);
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (!rp->reliable) continue;
        if (n == 0 || rtps_sn_less(&rp->changes_lowmark, &low)) low = rp->changes_lowmark;
        n++;
    }
    if (count != nullptr) *count = n;
    return low;
}

void sfwriter_add_gaps_for_holes_in_history(struct writer* w)
{
    if (w == nullptr || hc_is_empty(&w->history)) return;
    const struct rtps_sn min = hc_get_min_seq(&w->history);
    const struct rtps_sn max = hc_get_max_seq(&w->history);
    if (rtps_sn_distance(&max, &min) + 1 == hc_get_cur_count(&w->history)) return;

    struct rtps_sn gap_start = RTPS_SN_UNKNOWN;
    struct rtps_sn_set set;
    memset(&set, 0, sizeof(set));
    struct rtps_sn expected = min;
    lumo_list* pos;
    for (pos = w->history.caches.next; pos != &w->history.caches; pos = pos->next) {
        const cache_change* cc = hc_entry(pos);
        if (rtps_sn_less(&expected, &cc->sn)) {
            if (rtps_sn_is_invalid(&gap_start)) {
                /* The first run of missing numbers is the range before the set. */
                gap_start = expected;
                rtps_sn_set_init(&set, &cc->sn);
            } else {
                rtps_sn_set_add_range(&set, &expected, &cc->sn);
            }
        }
        if (!rtps_sn_less(&cc->sn, &expected)) expected = rtps_sn_add_value(&cc->sn, 1);
    }
    if (rtps_sn_is_invalid(&gap_start)) return;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)(void) sfwriter_send_gap(w, rp, &gap_start, &set);
}

void sfwriter_send_heartbeat(struct writer* w, bool liveliness)
{
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Writer is NULL.");
        return;
    }
    if (mem_pool_has_not_avail_data(&w->proxies)) return;
    /* a heartbeat must not announce changes still waiting in a batch: the
     * readers would ask for them */
    (void)writer_batch_flush(w);
    sfwriter_add_gaps_for_holes_in_history(w);

    struct rtps_sn first, last;
    hb_range(w, &first, &last);
    const struct rtps_entity_id weid = writer_get_eid(w);
    struct writer_status* st = &w->writer_status;
    const bool boost_at_start = st->hb_boost != 0;
    bool reliable_seen = false, any_sent = false;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (!rp->reliable) continue;
        reliable_seen = true;
        const int32_t r = send_one(w, rp, [&](lumo_cdr_t* cdr) {
            return rtps_msg_add_submsg_heartbeat(cdr, &rp->eid, &weid, &first, &last, st->hb_count,
                                                 liveliness);
        });
        if (r >= 0) any_sent = true;
        if (!boost_at_start && r < 0 && !st->hb_boost) {
            (void)lumo_timer_start(writer_get_ptcp(w), st->heartbeat_td, LUMO_TIMER_RELTIME, 0,
                                   SFWRITER_HB_BOOST_NSEC);
            st->hb_boost = 1;
        } else if (boost_at_start && r >= 0 && st->hb_boost) {
            (void)hb_timer_start_period(w);
            st->hb_boost = 0;
        }
    }
    /* Readers drop a HEARTBEAT whose count is not above the last one they
     * saw: a count that stays put because some other reader's send failed
     * would silence every reader that did get it. */
    if (any_sent || !reliable_seen) st->hb_count++;
}

int32_t sfwriter_send_gap(struct writer* w, struct reader_proxy* rproxy,
                          const struct rtps_sn* gap_start, const struct rtps_sn_set* gap_list)
{
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Writer is NULL.");
        return -ERR_INVALID;
    }
    if (rproxy == nullptr || gap_start == nullptr || gap_list == nullptr) return -ERR_INVALID;
    const struct rtps_entity_id weid = writer_get_eid(w);
    const int32_t r = send_one(w, rproxy, [&](lumo_cdr_t* cdr) {
        return rtps_msg_add_submsg_gap(cdr, &weid, &rproxy->eid, gap_start, gap_list);
    });
    if (r != 0) pr_err(r, "Fail to send submessage gap.");
    return r;
}

void sfwriter_on_new_acknack(struct writer* w, const struct submessage_acknack* msg,
                             struct participant_proxy* ptcp_proxy)
{
    if (w == nullptr || w->attr == nullptr || msg == nullptr || ptcp_proxy == nullptr) {
        pr_err(ERR_INVALID, "Writer or msg or ptcp_proxy is NULL");
        return;
    }
    reader_proxy* rp = writer_get_proxy(w, ptcp_proxy, msg->reader_id);
    if (rp == nullptr) {
        const uint8_t* k = msg->reader_id.entity_key;
        participant* ptcp = writer_get_ptcp(w);
        /* An ACKNACK may come before its reader's announcement: told once,
         * then summed up, as one per received packet may be forged. */
        pr_rx(ptcp != nullptr ? &ptcp->rx_faults : rx_faults_current(), RX_FAULT_ACKNACK_UNKNOWN,
              "Drop acknack from %02X %02X %02X: %02Xwith in ptcp: %s", k[0], k[1], k[2],
              msg->reader_id.entity_kind, ptcp_proxy->ptcp_name);
        return;
    }
    const struct rtps_sn_set* state = &msg->reader_sn_state;
    if (!rtps_sn_set_is_wellformed(state)) {
        pr_info("Drop malformed acknack for writer [%s]", w->attr->ep_attr.topic_name);
        return;
    }
    if (msg->msg_count <= rp->acknack_count) return;
    rp->acknack_count = msg->msg_count;

    /* Numbers above the last one given out were never sent: a base beyond
     * them must not acknowledge the future, and their bits mean nothing. */
    const struct rtps_sn next = rtps_sn_add_value(&w->last_used_sn, 1);
    struct rtps_sn base = state->base;
    uint32_t nbits = state->num_bits;
    if (rtps_sn_less(&next, &base)) {
        base = next;
        nbits = 0;
    } else if (rtps_sn_distance(&next, &base) < nbits) {
        nbits = (uint32_t)rtps_sn_distance(&next, &base);
    }

    struct rtps_sn gap_start = RTPS_SN_UNKNOWN;
    struct rtps_sn_set gap;
    memset(&gap, 0, sizeof(gap));
    const struct rtps_sn low0 = rp->changes_lowmark;
    if (rtps_sn_less(&base, &low0)) {
        /* Already settled for this writer: the reader is told to skip them. */
        gap_start = base;
        rtps_sn_set_init(&gap, &base);
        rtps_sn_set_add_range(&gap, &base, &low0);
    }

    reader_proxy_acked_changes_set(rp, &base);
    sfwriter_check_change_ack_status(w);

    const uint32_t now = lumo_log_limit_now_ms();
    const uint32_t suppress_ms = w->attr->nack_suppression_ms;
    bool repaired = false;
    for (uint32_t i = 0; i < nbits; ++i) {
        const struct rtps_sn n = rtps_sn_add_value(&base, i);
        if (!rtps_sn_set_is_valid(state, i)) {
            reader_proxy_ack_change(rp, &n);
            continue;
        }
        /* Covered by the GAP above; resending would contradict it. */
        if (rtps_sn_less(&n, &low0)) continue;
        cache_change* cc = writer_cache_get_cc(w, n);
        if (cc != nullptr) {
            /* Asked again while the first resend may still be on its way
             * (two ACKNACKs answered together): sent once. */
            if (reader_proxy_repair_suppressed(rp, &n, now, suppress_ms)) continue;
            writer_cache_change* wcc = to_writer_cache_change(cc);
            if (writer_send_data_to(w, wcc, rp)) {
                wcc->send_status = TRANS_CODE_PART_FAIL_HAS_BEEN_RESENT;
                w->writer_status.resent++;
                reader_proxy_repair_sent(rp, &n, now, suppress_ms);
                repaired = true;
            }
        } else if (gap.num_bits == 0) {
            gap_start = n;
            rtps_sn_set_init(&gap, &n);
            rtps_sn_set_add(&gap, &n);
        } else {
            rtps_sn_set_add(&gap, &n);
        }
    }
    if (gap.num_bits != 0) (void)sfwriter_send_gap(w, rp, &gap_start, &gap);

    /* A Final ACKNACK wants no answer. Otherwise the reader hears where the
     * history stands: right after repairs, so that it learns what else to
     * expect, and else at most once per heartbeat period, so that a reader
     * answering every heartbeat cannot start a ping-pong. A newcomer's
     * first request is answered at once. */
    if ((msg->header.flags & FLAG_FINAL) == 0 &&
        (repaired || !rp->hb_answered || now - rp->hb_answer_ms >= hb_period_ms(w)))
        answer_heartbeat(w, rp, now);
}

void sfwriter_on_new_nack_frag(struct writer* w, const struct submessage_nack_frag* msg,
                               struct participant_proxy* ptcp_proxy)
{
    if (w == nullptr || w->attr == nullptr || msg == nullptr || ptcp_proxy == nullptr) {
        pr_err(ERR_INVALID, "Writer or msg or ptcp_proxy is NULL");
        return;
    }
    participant* ptcp = writer_get_ptcp(w);
    rx_faults* faults = ptcp != nullptr ? &ptcp->rx_faults : rx_faults_current();
    reader_proxy* rp = writer_get_proxy(w, ptcp_proxy, msg->reader_id);
    if (rp == nullptr) {
        const uint8_t* k = msg->reader_id.entity_key;
        pr_rx(faults, RX_FAULT_ACKNACK_UNKNOWN,
              "Drop nack_frag from %02X %02X %02X: %02X in ptcp: %s", k[0], k[1], k[2],
              msg->reader_id.entity_kind, ptcp_proxy->ptcp_name);
        return;
    }
    if (msg->count <= rp->nack_frag_count) return;
    rp->nack_frag_count = msg->count;
    rp->nack_frag_seen = 1;
    const struct rtps_sn sn = msg->writer_sn;
    /* never given out: nothing to repair, nothing to settle */
    if (!rtps_sn_is_nonnegative(&sn) || rtps_sn_equal_zero(&sn) ||
        rtps_sn_less(&w->last_used_sn, &sn))
        return;
    cache_change* cc = writer_cache_get_cc(w, sn);
    if (cc == nullptr) {
        /* gone from the history: the reader stops waiting for it */
        struct rtps_sn_set set;
        const struct rtps_sn after = rtps_sn_add_value(&sn, 1);
        rtps_sn_set_init(&set, &after);
        (void)sfwriter_send_gap(w, rp, &sn, &set);
        return;
    }
    const uint32_t n = writer_resend_frags(w, to_writer_cache_change(cc), rp,
                                           &msg->fragment_number_state, lumo_log_limit_now_ms());
    if (n != 0) w->writer_status.resent++;
}

void sfwriter_check_change_ack_status(struct writer* w)
{
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Writer is NULL");
        return;
    }
    if (!writer_is_volatile(w)) return;
    const struct rtps_sn low = sfwriter_min_lowmark(w, nullptr);
    const struct rtps_sn oldest = writer_cache_get_min_sn(w);
    if (!rtps_sn_is_invalid(&oldest) && rtps_sn_less(&oldest, &low))
        writer_cache_del_cc_upto(w, low);
}

void sfwriter_change_removed_by_history(struct writer* w, const struct rtps_sn* sn)
{
    if (w == nullptr || sn == nullptr) {
        pr_err(ERR_INVALID, "writer or seq_num is NULL");
        return;
    }
    reader_proxy* rp;
    foreach_writer_proxy(w, rp) reader_proxy_del_change(rp, sn);
}

} // extern "C"

/*
 * Runs RTPS endpoint discovery: it offers the local writers and readers to remote participants and
 * matches or unmatches the endpoints those participants announce. Publications and subscriptions
 * share the same functions, which an edp_kind descriptor, PUB or SUB, points at the right
 * counters, timers and table entries. Outgoing announcements are not queued: a heartbeat offers
 * numbers 1 to N, and an ACKNACK makes on_acknack rebuild the requested ones from the
 * participant's endpoints. Incoming heartbeats move a reception window per remote participant, and
 * DATA or reassembled DATA_FRAG ends in on_edp_data, which marks a number once it is settled.
 * Messages are built in the participant's transmit buffer, so one must be sent before the next is
 * started. The online hooks set up the per-participant state that the other handlers rely on.
 */
#include "lumo/core/discovery/sedp.h"

#include <stddef.h>
#include <string.h>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/utils/bitmap.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/time.h"
#include "mcdr/mcdr.h"

namespace
{

// Also the mark by which on_acknack tells a message that holds nothing but the header, and is not
// worth sending, from one with submessages in it.
constexpr uint32_t RTPS_HEADER_BYTES = 20;
// A 4-byte submessage header and an 8-byte timestamp.
constexpr uint32_t INFO_TS_BYTES = 12;
// 4 bytes of submessage header, 4 of extra flags and inline QoS offset, two 4-byte entity ids and
// the 8-byte sequence number.
constexpr uint32_t DATA_HEAD_BYTES = 24; /* submessage header to the payload */

/* What differs between the publication and the subscription exchange. */
struct edp_kind {
    int writer_entry; /* in dpde_writers */
    int reader_entry; /* in dpde_readers */
    // Bit the remote participant must have set in avail_builtin_eps before it is sent our
    // heartbeats.
    uint32_t detector;
    // Bit the remote participant must have set before it is sent our ACKNACKs.
    uint32_t announcer;
    buildin_reader_proxy buildin_proxies::*wrec; /* our writer's view of their reader */
    buildin_writer_proxy buildin_proxies::*rrec; /* our reader's view of their writer */
    // The pointers to members from here on let one function body work on either kind's own counter
    // and timer in the participant.
    uint32_t participant::*hb_count;
    timer_desc_t participant::*hb_td;
    // Time gathered towards the next full heartbeat round while the timer runs at the catch-up
    // period.
    uint32_t participant::*hb_elapsed_ms;
    // True while the timer runs at the catch-up period; hb_timer_mode alone changes it in this
    // code.
    bool participant::*hb_fast;
    // Selects local writers and remote writers when true, local readers and remote readers when
    // false.
    bool publication;
    uint8_t eid_kind;
    const char* ep_word; /* for "Fail to get %s of %d" */
};

// Our publication writer announces the local writers and our publication reader learns the remote
// ones. The members pub_writer and pub_reader are named after our end of the exchange, although
// their types describe the remote end.
const edp_kind PUB = {PUB_WRITER,
                      PUB_READER,
                      DISC_BIE_PUBLICATION_DETECTOR,
                      DISC_BIE_PUBLICATION_ANNOUNCER,
                      &buildin_proxies::pub_writer,
                      &buildin_proxies::pub_reader,
                      &participant::pub_writer_hb_count,
                      &participant::pub_writer_hb_td,
                      &participant::pub_writer_hb_elapsed_ms,
                      &participant::pub_writer_hb_fast,
                      true,
                      USER_DEFINED_WRITER_WITHOUT_KEY,
                      "writer"};

// The mirror of PUB: local readers are announced, and remote readers are learned and matched with
// local writers.
const edp_kind SUB = {SUB_WRITER,
                      SUB_READER,
                      DISC_BIE_SUBSCRIPTION_DETECTOR,
                      DISC_BIE_SUBSCRIPTION_ANNOUNCER,
                      &buildin_proxies::sub_writer,
                      &buildin_proxies::sub_reader,
                      &participant::sub_writer_hb_count,
                      &participant::sub_writer_hb_td,
                      &participant::sub_writer_hb_elapsed_ms,
                      &participant::sub_writer_hb_fast,
                      false,
                      USER_DEFINED_READER_WITHOUT_KEY,
                      "reader"};

/* A newcomer that has not acknowledged every announcement is sent a
 * heartbeat this often, at most this many times: a lost heartbeat, request
 * or announcement costs a fraction of a second, not a heartbeat period. */
constexpr uint32_t CATCHUP_PERIOD_MS = 100;
// 30 rounds of 100 ms give a newcomer about three seconds before it falls back to the configured
// heartbeat period.
constexpr uint16_t CATCHUP_ROUNDS = 30;

/* Offline announcements are numbered above the configured endpoints, one
 * counter per kind for the life of the process. */
rtps_sn pub_offline_sn = RTPS_SN_UNKNOWN_INIT;
// A negative value means that no withdrawal has been numbered yet; next_offline_sn tests for that.
// The counters belong to the process, so participants in one process share them.
rtps_sn sub_offline_sn = RTPS_SN_UNKNOWN_INIT;

const char* ptcp_name_of(const participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr ? ptcp->attr->name : "";
}

// The result doubles as the last sequence number offered, because endpoint index i is announced as
// number i + 1. Missing attributes give 0, which makes the offered range empty.
int64_t endpoint_count(const edp_kind& k, const participant* ptcp)
{
    if (ptcp == nullptr || ptcp->attr == nullptr) return 0;
    return k.publication ? ptcp->attr->writer_num : ptcp->attr->reader_num;
}

/* Attributes and announced id of endpoint `idx`, null when there is none. */
const endpoint_attr* endpoint_at(const edp_kind& k, const participant* ptcp, uint32_t idx,
                                 rtps_entity_id* eid)
{
    // eid is written only when an endpoint with attributes was found, so a caller must check the
    // returned pointer before using it.
    const endpoint_attr* attr = nullptr;
    if (k.publication) {
        writer* w = ptcp_get_writer_by_index(ptcp, idx);
        if (w != nullptr && w->attr != nullptr) attr = &w->attr->ep_attr;
    } else {
        reader* r = ptcp_get_reader_by_index(ptcp, idx);
        if (r != nullptr && r->attr != nullptr) attr = &r->attr->ep_attr;
    }
    if (attr != nullptr) ep_attr_get_entity_id(attr, k.eid_kind, eid);
    return attr;
}

// Reads ptcp->attr without a check. on_acknack gets this far only for a number from 1 to
// endpoint_count, and that count is 0 when the attributes are missing.
discovery_local local_of(participant* ptcp)
{
    discovery_local l;
    memset(&l, 0, sizeof(l));
    l.name = ptcp->attr->name;
    l.guid_prefix = ptcp->guid_prefix;
    l.lease_duration = ptcp->attr->discovery.lease_duration;
    l.session_id = ptcp->session_id;
    l.edp_type = ptcp->attr->discovery.edp_type;
    l.link_count = (uint8_t)ptcp_local_locator_count(ptcp);
    l.pdp_template = ptcp->pdp_template;
    l.edp_template = ptcp->edp_template;
    l.trans = ptcp->ptransport;
    return l;
}

/* The transmit buffer, reset, with the RTPS header written. */
lumo_cdr_t* start_message(participant* ptcp)
{
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) {
        pr_err(ERR_NOBUFS, "ptcp [%s] has no transmit buffer.", ptcp_name_of(ptcp));
        return nullptr;
    }
    // Whatever the buffer held is discarded here, so a message under construction has to be sent
    // before any function that starts another one is called.
    mcdr_reset_buffer(cdr);
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix)) {
        pr_err(ERR_MCDR, "Fail to serialize RTPS header.");
        return nullptr;
    }
    return cdr;
}

const locator_t* meta_uc_of(participant_proxy* proxy)
{
    return &ptcp_proxy_pairs(proxy)->meta_uc_loc;
}

// Sends the bytes written so far to the participant's metatraffic unicast address. A negative
// result is an error code with its sign turned, which is why callers log -ret.
int32_t send_to_proxy(participant* ptcp, participant_proxy* proxy, const lumo_cdr_t* cdr,
                      bool backup)
{
    return ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr),
                               meta_uc_of(proxy), backup);
}

// Offers the whole range of local endpoints to one participant. With three writers the range is
// 1..3; with none it is 1..0, which on_heartbeat at the other end reads as nothing available.
// Returns true only if the message was handed to the transport without an error.
bool send_heartbeat(const edp_kind& k, participant_proxy* proxy, bool liveliness)
{
    if (proxy == nullptr || proxy->ptcp == nullptr) return false;
    if ((proxy->avail_builtin_eps & k.detector) == 0) return false;
    participant* ptcp = proxy->ptcp;
    const buildin_writer& e = dpde_writers[k.writer_entry];
    lumo_cdr_t* cdr = start_message(ptcp);
    if (cdr == nullptr) return false;
    const rtps_sn first = rtps_sn_from_int64(1);
    const rtps_sn last = rtps_sn_from_int64(endpoint_count(k, ptcp));
    if (!rtps_msg_add_submsg_heartbeat(cdr, &e.remote_eid, &e.eid, &first, &last, ptcp->*k.hb_count,
                                       liveliness)) {
        pr_err(ERR_MCDR, "%s: Fail to serialize heartbeat.", e.name);
        return false;
    }
    const int32_t ret = send_to_proxy(ptcp, proxy, cdr, e.backup_link_enabled);
    if (ret < 0) {
        pr_err(-ret, "%s: Fail to send heartbeat to %s.", e.name, proxy->ptcp_name);
        return false;
    }
    // Advanced after a successful send. It has to grow from one heartbeat to the next, because
    // on_heartbeat drops one whose count is not above the last it saw.
    ++(ptcp->*k.hb_count);
    return true;
}

/* With max != 0: a request for what the window misses, sent only when
 * something is missing, or, with `answer`, a Final acknowledgement of the
 * whole window. With max = 0: the empty pre-emptive request. */
/* Numbers of r being reassembled are asked for by fragment, not whole,
 * until their announcement grows stale: a writer answers an ACKNACK of a
 * fragmented announcement with its first fragment only. */
void skip_assembling(const participant* ptcp, const buildin_writer_proxy* r, rtps_sn_set* set,
                     uint32_t now)
{
    // Clears the bits of numbers that already have a slot for this writer. The slots of all remote
    // participants and of both kinds share one pool, hence the comparison of src.
    for (uint16_t i = 0; i < ptcp->dpde_frags.count; ++i) {
        const frag_slot* s = frag_at(const_cast<frag_pool*>(&ptcp->dpde_frags), i);
        // The unsigned subtraction keeps the age right when the millisecond clock wraps: born at
        // 0xFFFFFFFB and looked at when now is 5, a slot is 10 ms old. Numbers below the base are
        // skipped because they have no bit in the set.
        if (s->src != r || (uint32_t)(now - s->born_ms) >= LUMO_FRAG_STALE_MS ||
            rtps_sn_less(&s->sn, &set->base))
            continue;
        const uint64_t d = (uint64_t)(rtps_sn_to_int64(&s->sn) - rtps_sn_to_int64(&set->base));
        // Bit 0 is the most significant bit of the first word. For a number 33 above the base, d /
        // 32 is 1 and the mask is 0x40000000, the second bit of the second word.
        if (d < set->num_bits) set->bitmap[d / 32] &= ~(0x80000000u >> (d % 32));
    }
}

// Turns the reception window of one remote writer into a request. on_heartbeat calls it with
// `answer` set when the writer expects a reply; without it the function stays silent if nothing is
// missing. The pre-emptive form leaves the set zeroed, so base 0 with no bits goes out, which
// on_acknack accepts as a newcomer's request.
void send_acknack(const edp_kind& k, participant_proxy* proxy, uint16_t max, bool answer = false)
{
    if (proxy == nullptr || proxy->ptcp == nullptr) return;
    if ((proxy->avail_builtin_eps & k.announcer) == 0) return;
    participant* ptcp = proxy->ptcp;
    buildin_writer_proxy& r = proxy->sddp_proxies.*k.rrec;
    rtps_sn_set set;
    memset(&set, 0, sizeof(set));
    // A Final ACKNACK asks for no reply: heartbeat_answer_due refuses a heartbeat for it, which
    // keeps two satisfied ends from answering each other without end.
    bool final_flag = false;
    if (max != 0) {
        bool missing = false;
        // With no number on offer there is nothing to miss, and the set stays empty.
        if (r.avail_bits != 0) {
            buildin_writer_proxy_to_sn_set(&r, &set, max);
            skip_assembling(ptcp, &r, &set, lumo_log_limit_now_ms());
            for (uint32_t i = 0; i < set.num_bits && !missing; ++i)
                missing = bitmap_test_bit_be(i, set.bitmap);
        }
        if (!missing) {
            if (!answer) return;
            /* Everything in the window is here: acknowledged up to its end. */
            const uint32_t bits = r.avail_bits < BUILDIN_WRITER_PROXY_WINDOW_BITS
                                      ? r.avail_bits
                                      : BUILDIN_WRITER_PROXY_WINDOW_BITS;
            // The set may have been filled above. It has to be empty again, since an
            // acknowledgement carries its meaning in the base alone.
            memset(&set, 0, sizeof(set));
            // The base is one past the end of the window: with start_sn 1 and 5 numbers available
            // it becomes 6, and an empty set with base 6 acknowledges 1 to 5.
            set.base = rtps_sn_from_int64((int64_t)r.start_sn + bits);
            final_flag = true;
        }
    }
    const buildin_reader& e = dpde_readers[k.reader_entry];
    lumo_cdr_t* cdr = start_message(ptcp);
    if (cdr == nullptr) return;
    // INFO_DST limits the ACKNACK behind it to the participant with this GUID prefix.
    if (!rtps_msg_add_submsg_info_dst(cdr, &proxy->guid.prefix) ||
        !rtps_msg_add_submsg_acknack(cdr, &e.remote_eid, &e.eid, &set, (uint32_t)r.acknack_count,
                                     final_flag)) {
        pr_err(ERR_MCDR, "%s: Fail to serialize acknack.", e.name);
        return;
    }
    const int32_t ret = send_to_proxy(ptcp, proxy, cdr, e.backup_link_enabled);
    if (ret < 0) {
        pr_err(-ret, "transport send acknack failed(%d)", ret);
        return;
    }
    // Counted only once sent. The receiving writer ignores an ACKNACK whose count is not above the
    // previous one, so the number must differ for the next request.
    ++r.acknack_count;
}

/* Asks the writer for the fragments of s it has not sent, unless they were
 * asked for less than LUMO_NACK_REPEAT_MS ago. */
void ask_fragments(const edp_kind& k, participant_proxy* proxy, frag_slot* s, uint32_t now)
{
    frag_number_set missing;
    // A slot that lacks no fragment needs no request, and the transmit buffer is left untouched.
    if (frag_missing(s, s->frag_total, &missing) == 0) return;
    // nacked tells whether nack_ms holds a real time yet; without it the first request could be
    // held back by a meaningless time stamp.
    if (s->nacked && (uint32_t)(now - s->nack_ms) < LUMO_NACK_REPEAT_MS) return;
    participant* ptcp = proxy->ptcp;
    buildin_writer_proxy& r = proxy->sddp_proxies.*k.rrec;
    const buildin_reader& e = dpde_readers[k.reader_entry];
    lumo_cdr_t* cdr = start_message(ptcp);
    if (cdr == nullptr) return;
    if (!rtps_msg_add_submsg_info_dst(cdr, &proxy->guid.prefix) ||
        !rtps_msg_add_submsg_nack_frag(cdr, &e.remote_eid, &e.eid, &s->sn, &missing,
                                       (uint32_t)r.acknack_count)) {
        pr_err(ERR_MCDR, "%s: Fail to serialize nack_frag.", e.name);
        return;
    }
    const int32_t ret = send_to_proxy(ptcp, proxy, cdr, e.backup_link_enabled);
    if (ret < 0) {
        pr_err(-ret, "transport send nack_frag failed(%d)", ret);
        return;
    }
    /* One count for both: it only has to grow. */
    ++r.acknack_count;
    // Recorded after the send succeeded, so a request that failed is tried again at the next
    // heartbeat instead of waiting out the repeat interval.
    s->nacked = 1;
    s->nack_ms = now;
}

// Brings our view of the remote writer up to date and asks for what is missing. The window is
// moved first, because the ACKNACK at the end is built from it. Fragments of announcements in
// progress are requested by NACK_FRAG, which is why send_acknack leaves those numbers out of its
// own request.
void on_heartbeat(const edp_kind& k, participant_proxy* proxy, const submessage_heartbeat* hb)
{
    if (proxy == nullptr || hb == nullptr || msg_submsg_heartbeat_is_invalid(hb)) return;
    buildin_writer_proxy& r = proxy->sddp_proxies.*k.rrec;
    // Drops a repeated or late heartbeat, which would otherwise move the window back to an older
    // range.
    if (hb->msg_count <= r.heartbeat_count) return;
    /* The writer's first heartbeat is answered whatever its flags: the
     * writer learns where this reader stands. Later Final ones only when
     * something is missing (below). */
    const bool answer = r.heartbeat_count < 0 || (hb->header.flags & FLAG_FINAL) == 0;
    // Stored only after `answer` was worked out, since a negative old count is what identifies the
    // first heartbeat.
    r.heartbeat_count = hb->msg_count;

    const int64_t first = rtps_sn_to_int64(&hb->first_sn);
    const int64_t last = rtps_sn_to_int64(&hb->last_sn);
    /* The window follows the writer's first number; numbers before it are
     * gone and count as received. */
    buildin_writer_proxy_shift_window(&r, (uint16_t)first);
    // A writer without endpoints sends 1..0. The window is then emptied at `first`, and numbers
    // received earlier are forgotten.
    if (last < first) {
        /* Nothing available. */
        buildin_writer_proxy_reset_window(&r, (uint16_t)first);
    } else {
        // The range includes both ends, so 1..5 offers 5 - 1 + 1 = 5 numbers.
        buildin_writer_proxy_grow_window(&r, (uint64_t)(last - first) + 1u);
    }
    participant* ptcp = proxy->ptcp;
    const uint32_t now = lumo_log_limit_now_ms();
    for (uint16_t i = 0; ptcp != nullptr && i < ptcp->dpde_frags.count; ++i) {
        frag_slot* s = frag_at(&ptcp->dpde_frags, i);
        // Stale slots are passed over here and are no longer hidden by skip_assembling, so from
        // that age on the announcement is requested whole by the ACKNACK.
        if (s->src == &r && (uint32_t)(now - s->born_ms) < LUMO_FRAG_STALE_MS)
            ask_fragments(k, proxy, s, now);
    }
    send_acknack(k, proxy, EDP_REQUEST_MAX_NUMBER, answer);
}

uint32_t hb_period_ms(const participant* ptcp);

/* Whether an ACKNACK of this reader that asks for nothing gets a heartbeat:
 * not when Final; a newcomer still catching up at once; otherwise once per
 * heartbeat period. */
bool heartbeat_answer_due(participant* ptcp, buildin_reader_proxy& w, const submessage_acknack* an,
                          uint32_t now)
{
    if ((an->header.flags & FLAG_FINAL) != 0) return false;
    // hb_answered guards the first answer, when hb_answer_ms holds no time yet. With a period of
    // 1000 ms and an answer at 5000, an ACKNACK at 5400 gets nothing and one at 6000 is answered.
    // The unsigned difference also holds across a wrap of the clock.
    return w.catchup > 0 || !w.hb_answered || now - w.hb_answer_ms >= hb_period_ms(ptcp);
}

/* Adds INFO_TS and the EDP of endpoint s - 1 to the stream, or nothing. */
bool add_edp(const edp_kind& k, participant* ptcp, lumo_cdr_t* cdr, int64_t s,
             const endpoint_attr* attr, rtps_entity_id eid)
{
    const buildin_writer& e = dpde_writers[k.writer_entry];
    const discovery_local local = local_of(ptcp);
    const rtps_sn sn = rtps_sn_from_int64(s);
    /* A full datagram is the normal end of a batch, not a failure worth a
     * log line: check the room before the builders do. */
    const uint32_t need =
        INFO_TS_BYTES + DATA_HEAD_BYTES + cdr_serialize_sedp_edp_length(&local, attr);
    // False makes on_acknack send the batch and retry in an empty message. An EDP of 200 bytes
    // needs 12 + 24 + 200 = 236 bytes of room.
    if (mcdr_buffer_remaining(cdr) < need) return false;
    // Both submessages are built through a copy of the stream state, which replaces the original
    // only when both fit. After a failure the stream still ends behind the last complete EDP and
    // can be sent as it is.
    lumo_cdr_t copy = *cdr;
    // The time stamp is the participant's start time, so an announcement carries the same source
    // time however often it is repeated.
    if (!rtps_msg_add_submsg_timestamp(&copy, &ptcp->start_time) ||
        !rtps_msg_add_submsg_data_sedp_edp(&copy, &e.eid, &e.remote_eid, &sn, &local, attr, eid))
        return false;
    *cdr = copy;
    return true;
}

// Only the upper end is clamped: on_acknack passes values built from a base that is not negative,
// so they are at least -1.
int32_t saturate_int32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// The writer's side of the exchange. An empty set is an acknowledgement or a newcomer's greeting
// and is answered by a heartbeat at most. A set with bits is answered with the requested
// announcements, packed into as few messages as they fit in order, followed by one heartbeat. With
// three endpoints, base 2 and bits for 2 and 4, number 2 is sent from index 1, number 4 ends the
// loop, and the heartbeat offers 1..3.
void on_acknack(const edp_kind& k, participant_proxy* proxy, const submessage_acknack* an)
{
    if (proxy == nullptr || proxy->ptcp == nullptr || an == nullptr) return;
    participant* ptcp = proxy->ptcp;
    buildin_reader_proxy& w = proxy->sddp_proxies.*k.wrec;
    // Counts must grow, so a duplicate or overtaken ACKNACK does not cause the same announcements
    // to be sent twice.
    if (an->msg_count <= w.acknack_count) return;
    w.acknack_count = an->msg_count;

    const rtps_sn_set& set = an->reader_sn_state;
    if (set.num_bits == 0) {
        /* An empty set: a newcomer's pre-emptive request (base 0 from this
         * system, base 1 from others) or a reader that acknowledges up to
         * base - 1. One still short of what we offer learns the range at
         * once instead of at the next heartbeat round; a reader that has
         * everything gets nothing, so the exchange ends. */
        const int64_t base = rtps_sn_to_int64(&set.base);
        if (base == 0 || (base > 0 && base <= endpoint_count(k, ptcp))) {
            const uint32_t now = lumo_log_limit_now_ms();
            if (!heartbeat_answer_due(ptcp, w, an, now)) return;
            if (send_heartbeat(k, proxy, false)) {
                // The time is noted only for a heartbeat that went out; after a failed send the
                // next ACKNACK may be answered at once.
                w.hb_answered = 1;
                w.hb_answer_ms = now;
            }
        } else if (base > endpoint_count(k, ptcp)) {
            // A base above the last number acknowledges everything: with three endpoints, base 4
            // ends the quick heartbeats to this reader.
            w.catchup = 0;
        }
        return;
    }
    // A negative base is not a sequence number, and the arithmetic below relies on the base being
    // at least 0.
    if (!rtps_sn_is_nonnegative(&set.base)) return;
    lumo_cdr_t* cdr = start_message(ptcp);
    if (cdr == nullptr) return;

    // num_bits comes from the network, so it is limited to the bits the set can hold before it
    // bounds the loop.
    const uint32_t nbits = set.num_bits < SNS_NUM_BITS ? set.num_bits : SNS_NUM_BITS;
    const int64_t base = rtps_sn_to_int64(&set.base);
    const int64_t count = endpoint_count(k, ptcp);
    const buildin_writer& e = dpde_writers[k.writer_entry];
    bool pending = false; /* the stream holds EDPs not sent yet */
    for (uint32_t i = 0; i < nbits; ++i) {
        if (!bitmap_test_bit_be(i, set.bitmap)) continue;
        /* Compared without adding: base may be as large as 2^63 - 1. */
        if (base > count - (int64_t)i) {
            pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_REQUEST, "Fail to get %s of %d", k.ep_word,
                  base >= INT32_MAX ? INT32_MAX : saturate_int32(base + (int64_t)i - 1));
            // Later bits stand for still higher numbers, so none of them can exist either. What
            // has been collected so far is still sent below.
            break;
        }
        // The range check above keeps this sum at or below count, so it cannot overflow.
        const int64_t s = base + (int64_t)i;
        // With base 0, bit 0 stands for number 0, which is skipped; bit 1 is the first real
        // endpoint.
        if (s < 1) continue; /* not an endpoint number */
        rtps_entity_id eid;
        // Numbers start at 1 and indices at 0, so number 1 is endpoint 0.
        const endpoint_attr* attr = endpoint_at(k, ptcp, (uint32_t)(s - 1), &eid);
        if (attr == nullptr) {
            pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_REQUEST, "Fail to get %s of %d", k.ep_word,
                  saturate_int32(s - 1));
            break;
        }
        if (add_edp(k, ptcp, cdr, s, attr, eid)) {
            pending = true;
            continue;
        }
        /* Full: send what is there and try again in a fresh message. */
        if (mcdr_buffer_offset(cdr) > RTPS_HEADER_BYTES)
            (void)send_to_proxy(ptcp, proxy, cdr, e.backup_link_enabled);
        // Started only after the full message was sent, as this resets the buffer.
        cdr = start_message(ptcp);
        if (cdr == nullptr) return;
        // If the EDP does not fit even into an empty message, pending becomes false and the loop
        // goes on with the next requested number.
        pending = add_edp(k, ptcp, cdr, s, attr, eid);
    }
    if (!pending) return;
    (void)send_to_proxy(ptcp, proxy, cdr, e.backup_link_enabled);
    // Sent after the announcements so that the reader can compare what arrived with the offered
    // range and ask again for a lost one. It reuses the transmit buffer, hence the send before it.
    send_heartbeat(k, proxy, false);
}

void remove_remote(const edp_kind& k, participant* ptcp, participant_proxy* proxy,
                   rtps_entity_id eid)
{
    if (k.publication)
        sedp_remove_remote_writer(ptcp, proxy, eid);
    else
        sedp_remove_remote_reader(ptcp, proxy, eid);
}

/* A withdrawal of endpoint `key`, announced by `sender`. Only the endpoint's
 * own participant or a discovery server may withdraw it. */
void apply_offline(const edp_kind& k, participant* ptcp, participant_proxy* sender,
                   const rtps_guid& key, bool log_unknown)
{
    // The caller marks the announcement as received whatever happens here, so a refused withdrawal
    // is not requested again.
    if (!ptcp_spdp_removal_allowed(sender, &key.prefix)) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_FOREIGN_OFFLINE,
              "Ignored offline EDP of another participant from %s.", sender->ptcp_name);
        return;
    }
    // Looked up by the key's prefix and not taken from the sender, because a discovery server
    // withdraws endpoints of other participants.
    participant_proxy* owner = ptcp_get_proxy_with_guid_prefix(ptcp, &key.prefix);
    ptcp_remote_guid_on_offline(owner, &key);
    if (owner != nullptr)
        remove_remote(k, ptcp, owner, key.eid);
    else if (log_unknown)
        pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_UNKNOWN_OFFLINE,
              "Fail to find ptcp_proxy with this id.");
}

void match_remote_writer(participant* ptcp, participant_proxy* owner, const endpoint_info& info)
{
    reader* r = ptcp_get_matching_reader(ptcp, &info);
    if (r == nullptr) return;
    const rtps_entity_id eid = info.ep_guid.eid;
    // An announcement may arrive again under another number. An endpoint that is already matched
    // is left alone, so the matched counts and the listener see it once.
    if (reader_get_proxy(r, owner, eid) != nullptr) return;
    writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r->proxies));
    if (wp == nullptr) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_EP_NO_ROOM, "[%s] Fail to alloc writer proxy.",
              reader_get_topicname(r));
        return;
    }
    writer_proxy_init(wp, owner, eid, (int32_t)info.ownership_strength);
    if (!reader_add_proxy(r, wp)) {
        // The block goes back to the pool without a participant in it; a non-null one is what
        // has_matched takes for a match.
        wp->ptcp_proxy = nullptr;
        mem_pool_free(wp);
        pr_rx(&ptcp->rx_faults, RX_FAULT_EP_ADD, "[%s] Failed to add new match writer.",
              reader_get_topicname(r));
        return;
    }
    // Ownership is settled before the matched status is updated, because that update may call the
    // user's listener.
    reader_ownership_update(r, wp, true);
    sedp_update_sub_matched_status(r, true);
}

void match_remote_reader(participant* ptcp, participant_proxy* owner, const endpoint_info& info)
{
    writer* w = ptcp_get_matching_writer(ptcp, &info);
    if (w == nullptr) return;
    const rtps_entity_id eid = info.ep_guid.eid;
    if (writer_get_proxy(w, owner, eid) != nullptr) return;
    reader_proxy* rp = reader_proxy_alloc(w);
    if (rp == nullptr) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_EP_NO_ROOM, "[%s] Fail to alloc reader proxy.",
              writer_get_topicname(w));
        return;
    }
    // The proxy is fully set up before it is added to the writer, and added before the listener
    // hears of the match.
    reader_proxy_clear_sent_map(rp);
    (void)reader_proxy_init(rp, owner, eid, info.qos.reliability_kind == RELIABLE,
                            (uint8_t)info.qos.durability_kind);
    writer_add_proxy(w, rp);
    sedp_update_pub_matched_status(w, true);
}

discovery_rx_ctx rx_ctx_of(const participant* ptcp, const submessage_data_extra* extra)
{
    discovery_rx_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.trans = ptcp->ptransport;
    ctx.locator_kind = transport_is_ipc(ptcp) ? LOCATOR_KIND_IPC : LOCATOR_KIND_UDPv4;
    ctx.vendor = extra->vendor;
    return ctx;
}

/* The endpoint a withdrawal without a key hash names: other vendors leave
 * the hash out and send the endpoint GUID as (key) payload instead. */
rtps_guid withdrawn_key(const edp_kind& k, const participant* ptcp,
                        const submessage_data_extra* extra, const uint8_t* body, uint16_t left)
{
    // GUID_UNKNOWN is the answer for a missing or unreadable payload; the caller passes it on to
    // apply_offline like any other key.
    if (body == nullptr || left == 0) return GUID_UNKNOWN;
    lumo_cdr_t cdr;
    // The cast is there because the stream takes a non-const buffer; the payload is read through
    // it, not written.
    mcdr_init_buffer(&cdr, const_cast<uint8_t*>(body), left);
    if (!msg_deser_config_opts(&cdr)) return GUID_UNKNOWN;
    endpoint_info info;
    const discovery_rx_ctx ctx = rx_ctx_of(ptcp, extra);
    if (!sedp_edp_deserialize(&cdr, &ctx, &info, k.publication)) return GUID_UNKNOWN;
    // The endpoint GUID wins here and the key hash is the fallback, the reverse of the order
    // on_edp_data uses for a withdrawal inside a full announcement.
    return rtps_guid_equal(&info.ep_guid, &GUID_UNKNOWN) ? info.guid_from_key_hash : info.ep_guid;
}

// Handles one announcement, direct or reassembled. A return that does not mark the number leaves
// it missing in the window, so a later heartbeat leads to a new request. The number is marked once
// nothing more can be gained from a repeat: after a withdrawal, after a message without content,
// or after matching was attempted.
void on_edp_data(const edp_kind& k, participant_proxy* sender, const submessage_data* data,
                 const submessage_data_extra* extra)
{
    if (sender == nullptr || data == nullptr || extra == nullptr || extra->ptcp == nullptr ||
        extra->ptcp->attr == nullptr)
        return;
    participant* ptcp = extra->ptcp;
    buildin_writer_proxy& r = sender->sddp_proxies.*k.rrec;
    const rtps_sn sn = data->writer_sn;
    // Endpoint numbers start at 1; zero and negative values have no place in the window.
    if (!rtps_sn_is_nonnegative(&sn) || rtps_sn_equal_zero(&sn)) return;
    // Already received, so a repeated announcement has no second effect.
    if (buildin_writer_proxy_test_sn(&r, &sn)) return;

    const uint8_t flags = data->header.flags;
    const uint8_t* body = extra->data;
    uint16_t left = body != nullptr ? extra->size : 0;
    if ((flags & FLAG_INLINE_QOS) != 0) {
        if (body == nullptr || extra->body.inline_qos_bad) return;
        // Inline QoS follows the byte order given by the submessage flag, which is needed before
        // its parameters can be read.
        const bool le = (flags & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
        lumo_cdr_t q;
        mcdr_init_buffer_offset_endian(&q, const_cast<uint8_t*>(extra->body.inline_qos),
                                       extra->body.inline_qos_size, 0, le);
        rtps_guid key;
        const uint32_t status = cdr_deserialize_inlineqos(&q, &key);
        body = extra->body.payload;
        left = extra->body.payload_size;
        // A nonzero status makes this a withdrawal and not an announcement. It is settled from the
        // key alone, and the payload is consulted only when the inline QoS named no endpoint.
        if (status != 0) {
            if (rtps_guid_equal(&key, &GUID_UNKNOWN) &&
                (flags & (FLAG_DATA_PAYLOAD | FLAG_KEY_PAYLOAD)) != 0)
                key = withdrawn_key(k, ptcp, extra, body, left);
            // A withdrawal for a participant that is not known is not logged on this path, unlike
            // the one further down.
            apply_offline(k, ptcp, sender, key, false);
            buildin_writer_proxy_set_sn(&r, &sn);
            return;
        }
        // Inline QoS without status and without payload says nothing about an endpoint. The number
        // is settled so that it is not requested for ever.
        if ((flags & FLAG_DATA_PAYLOAD) == 0 || left == 0) {
            buildin_writer_proxy_set_sn(&r, &sn);
            return;
        }
    }
    if ((flags & FLAG_DATA_PAYLOAD) == 0 || left == 0) return;

    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, const_cast<uint8_t*>(body), left);
    if (!msg_deser_config_opts(&cdr)) return;
    endpoint_info info;
    memset(&info, 0, sizeof(info));
    const discovery_rx_ctx ctx = rx_ctx_of(ptcp, extra);
    if (!sedp_edp_deserialize(&cdr, &ctx, &info, k.publication)) return;

    /* A withdrawal names its endpoint by the key hash, or failing that by
     * the endpoint GUID. */
    if (info.status_info != 0) {
        const rtps_guid key = rtps_guid_equal(&info.guid_from_key_hash, &GUID_UNKNOWN)
                                  ? info.ep_guid
                                  : info.guid_from_key_hash;
        apply_offline(k, ptcp, sender, key, true);
        buildin_writer_proxy_set_sn(&r, &sn);
        return;
    }
    // The announced endpoint can belong to someone other than the sender, since a discovery server
    // passes on the announcements of others.
    participant_proxy* owner = ptcp_get_proxy_with_guid_prefix(ptcp, &info.ep_guid.prefix);
    if (owner == nullptr) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_OWNER, "Fail to find ptcp proxy of EDP.");
        // The number stays open, so the announcement is requested again and can be matched once
        // its participant is known.
        return;
    }
    if (k.publication)
        ptcp_remote_writer_on_change(owner, &info);
    else
        ptcp_remote_reader_on_change(owner, &info);

    if (!locator_has_valid_kind(&info.uc)) {
        /* Peers announce no locator for endpoints that use the
         * participant's defaults. */
        const ptcp_locator_pair* pair =
            ptcp_proxy_get_locator_pair(ptcp, owner, owner->dfl_uc_selector);
        if (pair == nullptr || !locator_has_valid_kind(&pair->dfl_uc_loc)) return;
        info.uc = pair->dfl_uc_loc;
    }
    // For an announcement relayed by a discovery server, the endpoint's address also becomes the
    // default unicast address in the owner's first locator pair.
    if (sender->dserver_flag) {
        ptcp_locator_pair* pair0 = ptcp_proxy_get_locator_pair(ptcp, owner, 0);
        if (pair0 != nullptr) pair0->dfl_uc_loc = info.uc;
    }
    if (k.publication)
        match_remote_writer(ptcp, owner, info);
    else
        match_remote_reader(ptcp, owner, info);
    // Last on purpose: the returns above for a missing owner or a missing address must leave the
    // number open for another request.
    buildin_writer_proxy_set_sn(&r, &sn);
}

/* An announcement that cannot be reassembled is settled: asking for it
 * again would bring the same fragments back for ever. */
void edp_frag_give_up(const edp_kind& k, participant_proxy* sender, const rtps_sn& sn)
{
    // Used when the fragments are too big or find no room. The stored fragments are dropped first,
    // then the number is marked as received so that neither an ACKNACK nor a NACK_FRAG asks for
    // it.
    buildin_writer_proxy& r = sender->sddp_proxies.*k.rrec;
    frag_drop_upto(&sender->ptcp->dpde_frags, &r, sn);
    buildin_writer_proxy_set_sn(&r, &sn);
    if (!buildin_writer_proxy_test_sn(&r, &sn)) return; /* beyond the window: not settled */
    pr_rx(&sender->ptcp->rx_faults, RX_FAULT_FRAGMENTED,
          "%s: announcement %lld came in fragments, not received",
          dpde_readers[k.reader_entry].name, (long long)rtps_sn_to_int64(&sn));
}

/* Fragments of an announcement are kept in the participant's buffers until
 * the announcement is whole, which then goes the way of a DATA. The missing
 * ones are asked for with NACK_FRAG at the writer's HEARTBEAT. */
void on_edp_data_frag(const edp_kind& k, participant_proxy* sender, const submessage_data_frag* df,
                      const submessage_data_extra* extra)
{
    // Collects fragments with frag_add and, when the last one is in, feeds the result to
    // on_edp_data as if it had come in one DATA. Until then the number remains missing in the
    // window.
    if (sender == nullptr || df == nullptr || sender->ptcp == nullptr) return;
    participant* ptcp = sender->ptcp;
    buildin_writer_proxy& r = sender->sddp_proxies.*k.rrec;
    const rtps_sn& sn = df->writer_sn;
    if (!rtps_sn_is_nonnegative(&sn) || rtps_sn_equal_zero(&sn)) return;
    // A late fragment of an announcement that is already settled must not open a new slot.
    if (buildin_writer_proxy_test_sn(&r, &sn)) return;
    if (extra == nullptr || extra->body.inline_qos_bad) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_INLINE_QOS, "inline qos process error");
        return;
    }
    frag_in in;
    memset(&in, 0, sizeof(in));
    // The address of the reception state identifies both the remote participant and the kind, so
    // equal sequence numbers of different writers do not mix.
    in.src = &r;
    in.sn = sn;
    in.first = df->fragment_starting_num;
    in.count = df->fragments_in_submessage;
    in.frag_size = df->fragment_size;
    in.sample_size = df->sample_size;
    in.data = extra->body.payload;
    in.len = extra->body.payload_size;
    frag_slot* s = nullptr;
    const frag_result res = frag_add(&ptcp->dpde_frags, &in, lumo_log_limit_now_ms(), &s);
    const long long n = (long long)rtps_sn_to_int64(&sn);
    const char* who = dpde_readers[k.reader_entry].name;
    switch (res) {
    case FRAG_STORED:
    case FRAG_DUPLICATE:
        return;
    case FRAG_TOO_BIG:
    case FRAG_NO_ROOM:
        edp_frag_give_up(k, sender, sn);
        return;
    // This and the next two results discard the submessage but leave the number open, so the
    // announcement can still be completed or requested again.
    case FRAG_BAD_NUMBER:
        pr_rx(&ptcp->rx_faults, RX_FAULT_FRAG_NUMBER,
              "%s: fragments %u+%u past announcement %lld of %u bytes", who, (unsigned)in.first,
              (unsigned)in.count, n, (unsigned)in.sample_size);
        return;
    case FRAG_BAD_LENGTH:
        pr_rx(&ptcp->rx_faults, RX_FAULT_FRAG_LENGTH,
              "%s: fragments of announcement %lld do not add up to %u bytes", who, n,
              (unsigned)in.sample_size);
        return;
    case FRAG_CONFLICT:
        pr_rx(&ptcp->rx_faults, RX_FAULT_FRAG_CONFLICT,
              "%s: fragment of announcement %lld came again with other bytes", who, n);
        return;
    case FRAG_COMPLETE:
        break;
    }
    /* The whole announcement as a DATA without inline QoS; a key-only one
     * (DATA_FRAG's 0x04 flag) as a DATA with a serialized key. */
    submessage_data data;
    memset(&data, 0, sizeof(data));
    data.header.submessage_id = DATA;
    data.header.flags = (uint8_t)((s->flags & FLAG_ENDIANESS) |
                                  ((s->flags & 0x04u) != 0 ? FLAG_KEY_PAYLOAD : FLAG_DATA_PAYLOAD));
    data.reader_id = df->reader_id;
    data.writer_id = df->writer_id;
    data.writer_sn = sn;
    // The copy keeps what describes the sender's message, such as ptcp and vendor; the data, size
    // and body are replaced by those of the reassembled announcement.
    submessage_data_extra whole = *extra;
    whole.data = s->data;
    whole.size = (uint16_t)s->sample_size; /* at most LUMO_DPDE_FRAG_MAX */
    // The body still describes the last fragment. It is cleared so that none of its inline QoS or
    // payload pointers are taken for the whole announcement.
    memset(&whole.body, 0, sizeof(whole.body));
    whole.body.payload = s->data;
    whole.body.payload_size = s->sample_size;
    on_edp_data(k, sender, &data, &whole);
    // Released only now, because `whole` points into the slot while on_edp_data reads it. If the
    // number was left open, the announcement has to arrive again in full.
    frag_release(s);
}

uint32_t hb_period_ms(const participant* ptcp)
{
    const heartbeat_policy& hb = ptcp->attr->discovery.hb_policy;
    // 2 s and 500 ms give 2500.
    const uint32_t ms = (uint32_t)hb.period_sec * 1000u + hb.period_msec;
    // At least 1, so that a period configured as zero does not start the timer with a zero
    // interval.
    return ms > 0 ? ms : 1;
}

/* Runs the kind's heartbeat timer at the catch-up period or the configured
 * one. */
void hb_timer_mode(const edp_kind& k, participant* ptcp, bool fast)
{
    // Nothing to do when the timer already runs in this mode or does not exist. Restarting a
    // running timer on each call would push its next expiry back.
    if (ptcp->*k.hb_fast == fast || ptcp->*k.hb_td == TIMER_DESC_INVALID) return;
    const uint32_t normal = hb_period_ms(ptcp);
    // With a configured period of 100 ms or less the normal timer is already as quick, so hb_fast
    // stays false and each expiry counts as a full round.
    if (fast && normal <= CATCHUP_PERIOD_MS) return;
    ptcp->*k.hb_fast = fast;
    if (fast) ptcp->*k.hb_elapsed_ms = 0;
    // The timer takes seconds and nanoseconds: 2500 ms becomes 2 s and 500000000 ns.
    const uint32_t ms = fast ? CATCHUP_PERIOD_MS : normal;
    (void)lumo_timer_start(ptcp, ptcp->*k.hb_td, LUMO_TIMER_RELTIME, (int32_t)(ms / 1000u),
                           (ms % 1000u) * 1000000u);
}

/* Heartbeat to a newcomer now, and quickly again until it has everything. */
void start_catchup(const edp_kind& k, participant* ptcp, participant_proxy* proxy)
{
    buildin_reader_proxy& w = proxy->sddp_proxies.*k.wrec;
    // Sent even without local endpoints, so the newcomer learns that the range is empty; the
    // repeats below are for participants that have something to fetch.
    send_heartbeat(k, proxy, false);
    if (ptcp == nullptr || ptcp->attr == nullptr || endpoint_count(k, ptcp) == 0) return;
    // Counted down by timer_heartbeats and set to 0 by on_acknack when the newcomer has
    // acknowledged everything.
    w.catchup = CATCHUP_ROUNDS;
    hb_timer_mode(k, ptcp, true);
}

void timer_heartbeats(const edp_kind& k, void* arg)
{
    participant* ptcp = static_cast<participant*>(arg);
    if (ptcp == nullptr || ptcp->attr == nullptr) return;
    /* Every remote participant once per configured period; in between,
     * only those still catching up. */
    bool round = true;
    // In fast mode the timer expires every 100 ms, so expiries are added up until a configured
    // period has passed. With 1000 ms each tenth expiry is a full round; with 250 ms it is the
    // third, at 300 ms.
    if (ptcp->*k.hb_fast) {
        ptcp->*k.hb_elapsed_ms += CATCHUP_PERIOD_MS;
        round = ptcp->*k.hb_elapsed_ms >= hb_period_ms(ptcp);
        if (round) ptcp->*k.hb_elapsed_ms = 0;
    }
    bool lagging = false;
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        buildin_reader_proxy& w = proxy->sddp_proxies.*k.wrec;
        /* Not a word from its endpoint discovery yet: our announcement to
         * it may have been lost, and without it our heartbeats are noise. */
        const bool announce = w.catchup > 0 && w.acknack_count < 0 &&
                              (k.publication || (proxy->avail_builtin_eps & PUB.detector) == 0);
        // Both kinds run their own timer. The subscription timer repeats the participant
        // announcement only for a peer without a publication detector, so that a peer with both
        // does not get it twice per period.
        if (announce) (void)ptcp_spdp_writer_send_pdp(ptcp, proxy, nullptr, nullptr);
        if (round || w.catchup > 0) send_heartbeat(k, proxy, false);
        // Lowered after the heartbeat, so a count of 30 yields 30 of them.
        if (w.catchup > 0) w.catchup--;
        lagging = lagging || w.catchup > 0;
    }
    // The timer returns to the configured period once no participant is left catching up, and
    // stays quick while at least one is.
    hb_timer_mode(k, ptcp, lagging);
}

rtps_sn next_offline_sn(rtps_sn* counter, int64_t endpoints)
{
    // `endpoints` matters for the first withdrawal only. With 4 writers that one gets number 5 and
    // the next one 6, clear of the numbers 1 to 4 that stand for the endpoints.
    if (rtps_sn_to_int64(counter) < 0)
        *counter = rtps_sn_from_int64(endpoints + 1);
    else
        rtps_sn_increase(counter);
    return *counter;
}

/* Builds the withdrawal of `eid` into the transmit buffer; null on failure. */
lumo_cdr_t* build_offline(const edp_kind& k, participant* ptcp, rtps_sn* counter,
                          rtps_entity_id eid)
{
    // The number is used up even if building fails, so a later withdrawal never carries the same
    // one.
    const rtps_sn sn = next_offline_sn(counter, endpoint_count(k, ptcp));
    lumo_cdr_t* cdr = start_message(ptcp);
    if (cdr == nullptr) return nullptr;
    rtps_time_t now;
    lumo_get_time(&now.seconds, &now.nanosec);
    const buildin_writer& e = dpde_writers[k.writer_entry];
    // As in add_edp, the buffer's state changes only when both submessages are complete.
    lumo_cdr_t copy = *cdr;
    if (!rtps_msg_add_submsg_timestamp(&copy, &now) ||
        !rtps_msg_add_submsg_data_sedp_offline_edp(&copy, &e.eid, &e.remote_eid, &sn,
                                                   &ptcp->guid_prefix, eid)) {
        pr_err(ERR_MCDR, "Fail to serialize offline EDP.");
        return nullptr;
    }
    *cdr = copy;
    return cdr;
}

/* One copy per remote participant, however many of its endpoints matched. */
template <typename Proxy, typename Pool> bool first_of_participant(Pool* pool, const Proxy* p)
{
    // Walks the pool up to p and looks for an earlier proxy of the same participant. For proxies
    // of participants A, B, A the first two calls give true and the third gives false.
    Proxy* q;
    foreach_mempool_avail_data(pool, q)
    {
        if (q == p) return true;
        if (q->ptcp_proxy == p->ptcp_proxy) return false;
    }
    return true;
}

/* Whether a pool of proxies (reader_proxy or writer_proxy blocks, both
 * starting with the remote participant) holds a matched remote endpoint. */
bool has_matched(mem_pool* pool)
{
    // An endpoint whose pool is not valid cannot have matches, and the pool must not be walked.
    if (!mem_pool_is_valid(pool)) return false;
    // Lets the loop read any block as a pointer to its participant without knowing which proxy
    // type the pool holds.
    static_assert(offsetof(reader_proxy, ptcp_proxy) == 0 &&
                      offsetof(writer_proxy, ptcp_proxy) == 0,
                  "both proxies start with their participant");
    participant_proxy** p;
    foreach_mempool_avail_data(pool, p)
    {
        if (*p != nullptr) return true;
    }
    return false;
}

} // namespace

extern "C" {

/* ---- table hooks ---- */

void pub_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                               struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || (proxy->avail_builtin_eps & DISC_BIE_PUBLICATION_DETECTOR) == 0) return;
    // The state is initialised before start_catchup, which sends a heartbeat and then stores the
    // number of catch-up rounds in it.
    buildin_reader_proxy_init(&proxy->sddp_proxies.pub_writer, true, 1);
    start_catchup(PUB, ptcp, proxy);
}

void sub_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                               struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || (proxy->avail_builtin_eps & DISC_BIE_SUBSCRIPTION_DETECTOR) == 0)
        return;
    // Same order as for publications: fresh state first, then the rounds that are stored in it.
    buildin_reader_proxy_init(&proxy->sddp_proxies.sub_writer, true, 1);
    start_catchup(SUB, ptcp, proxy);
}

void pub_reader_on_ptcp_online(const struct buildin_reader* entry, struct participant* ptcp,
                               struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || (proxy->avail_builtin_eps & DISC_BIE_PUBLICATION_ANNOUNCER) == 0)
        return;
    // Must happen before this participant's heartbeats and announcements are handled: on_heartbeat
    // compares counts with this state and takes a negative one as none heard yet.
    buildin_writer_proxy_init(&proxy->sddp_proxies.pub_reader);
}

void sub_reader_on_ptcp_online(const struct buildin_reader* entry, struct participant* ptcp,
                               struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || (proxy->avail_builtin_eps & DISC_BIE_SUBSCRIPTION_ANNOUNCER) == 0)
        return;
    buildin_writer_proxy_init(&proxy->sddp_proxies.sub_reader);
}

// The table entry is not needed in these hooks, because PUB and SUB already name their entries in
// dpde_writers and dpde_readers.
void pub_writer_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack)
{
    (void)entry;
    on_acknack(PUB, proxy, acknack);
}

void sub_writer_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack)
{
    (void)entry;
    on_acknack(SUB, proxy, acknack);
}

void pub_reader_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_heartbeat* hb)
{
    (void)entry;
    on_heartbeat(PUB, proxy, hb);
}

void sub_reader_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_heartbeat* hb)
{
    (void)entry;
    on_heartbeat(SUB, proxy, hb);
}

void pub_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_data* data,
                        const struct submessage_data_extra* extra)
{
    (void)entry;
    on_edp_data(PUB, proxy, data, extra);
}

void sub_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_data* data,
                        const struct submessage_data_extra* extra)
{
    (void)entry;
    on_edp_data(SUB, proxy, data, extra);
}

/* ---- heartbeats and requests ---- */

void pub_reader_on_data_frag(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_data_frag* df,
                             const struct submessage_data_extra* extra)
{
    (void)entry;
    on_edp_data_frag(PUB, proxy, df, extra);
}

void sub_reader_on_data_frag(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_data_frag* df,
                             const struct submessage_data_extra* extra)
{
    (void)entry;
    on_edp_data_frag(SUB, proxy, df, extra);
}

// Expects the participant as its argument; a null one is ignored.
void ptcp_dpde_pub_writer_hb_timer(void* ptcp)
{
    timer_heartbeats(PUB, ptcp);
}

void ptcp_dpde_sub_writer_hb_timer(void* ptcp)
{
    timer_heartbeats(SUB, ptcp);
}

// `liveliness` ends up in the heartbeat submessage; the heartbeats this code sends on its own pass
// false.
void pub_writer_send_hearbeat(struct participant_proxy* proxy, bool liveliness)
{
    send_heartbeat(PUB, proxy, liveliness);
}

void sub_writer_send_hearbeat(struct participant_proxy* proxy, bool liveliness)
{
    send_heartbeat(SUB, proxy, liveliness);
}

// A `max` of 0 sends the pre-emptive request. Any other value sends a request only if something is
// missing, since `answer` keeps its default of false.
void pub_reader_send_acknack(struct participant_proxy* proxy, uint16_t max)
{
    send_acknack(PUB, proxy, max);
}

void sub_reader_send_acknack(struct participant_proxy* proxy, uint16_t max)
{
    send_acknack(SUB, proxy, max);
}

void buildin_writer_proxy_shift_window(struct buildin_writer_proxy* wp, uint16_t start_sn)
{
    if (wp == nullptr || start_sn == wp->start_sn) return;
    const uint32_t window = BUILDIN_WRITER_PROXY_WINDOW_BITS;
    // When the writer went back, or jumped a whole window or more ahead, no bit of the old map
    // applies to the new range, so the window starts afresh.
    if (start_sn < wp->start_sn || (uint32_t)(start_sn - wp->start_sn) >= window) {
        buildin_writer_proxy_reset_window(wp, start_sn);
        return;
    }
    const uint32_t move = (uint32_t)(start_sn - wp->start_sn);
    ulong_t shifted[BUILDIN_WRITER_PROXY_BITMAP_SIZE];
    memset(shifted, 0, sizeof(shifted));
    // Bit i stands for number start_sn + i. When the start moves from 1 to 3, number 4 goes from
    // bit 3 to bit 1, and bits 0 and 1 fall out.
    for (uint32_t i = move; i < window; ++i) {
        if (bitmap_test_bit_be(i, wp->recv_map)) bitmap_set_bit_be(i - move, shifted);
    }
    memcpy(wp->recv_map, shifted, sizeof(shifted));
    wp->start_sn = start_sn;
    // The end of the offered range stays where it was: 5 numbers from 1 become 3 numbers from 3.
    // If the move passes that end, none are left.
    wp->avail_bits = wp->avail_bits > move ? (uint16_t)(wp->avail_bits - move) : 0;
}

/* ---- local endpoints ---- */

int32_t sedp_add_writer(struct participant* ptcp, struct writer* w, int16_t index)
{
    (void)index;
    if (ptcp == nullptr || w == nullptr) {
        pr_err(ERR_INVALID, "Invalid parameter.\n");
        return -1;
    }
    // Nothing is registered or sent: heartbeats take their range from the participant's
    // attributes, and on_acknack looks the endpoint up when it is requested.
    return 0;
}

int32_t sedp_add_reader(struct participant* ptcp, struct reader* r, int16_t index)
{
    (void)index;
    if (ptcp == nullptr || r == nullptr) {
        pr_err(ERR_INVALID, "Invalid parameter.\n");
        return -1;
    }
    // As with writers, the reader is looked up when a remote participant asks for it.
    return 0;
}

struct rtps_entity_id sedp_writer_eid(const struct writer* w)
{
    // Remains the result when there is no writer or it has no attributes.
    rtps_entity_id eid = ENTITYID_UNKNOWN;
    if (w != nullptr && w->attr != nullptr)
        ep_attr_get_entity_id(&w->attr->ep_attr, USER_DEFINED_WRITER_WITHOUT_KEY, &eid);
    return eid;
}

struct rtps_entity_id sedp_reader_eid(const struct reader* r)
{
    rtps_entity_id eid = ENTITYID_UNKNOWN;
    if (r != nullptr && r->attr != nullptr)
        ep_attr_get_entity_id(&r->attr->ep_attr, USER_DEFINED_READER_WITHOUT_KEY, &eid);
    return eid;
}

// Tells the matched participants that the writer is gone. It does not remove the proxies, which
// must still be in the pool because they name the recipients.
bool sedp_delete_writer(struct participant* ptcp, struct writer* w)
{
    if (ptcp == nullptr || w == nullptr || w->attr == nullptr || ptcp->attr == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    /* Nobody matched it: nobody to tell. */
    if (!has_matched(&w->proxies)) return true;
    // Built once and sent unchanged to each recipient, so nothing in the loop may start another
    // message in the transmit buffer.
    lumo_cdr_t* cdr = build_offline(PUB, ptcp, &pub_offline_sn, sedp_writer_eid(w));
    if (cdr == nullptr) return false;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        // A participant with three readers matched to this writer gets a single withdrawal. Send
        // errors are not reported, and the remaining participants are still told.
        if (rp->ptcp_proxy == nullptr || !first_of_participant(&w->proxies, rp)) continue;
        (void)send_to_proxy(ptcp, rp->ptcp_proxy, cdr, false);
    }
    return true;
}

bool sedp_delete_reader(struct participant* ptcp, struct reader* r)
{
    if (ptcp == nullptr || r == nullptr || r->attr == nullptr || ptcp->attr == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    // An unmatched reader has nobody to inform, and that counts as success.
    if (!has_matched(&r->proxies)) return true;
    lumo_cdr_t* cdr = build_offline(SUB, ptcp, &sub_offline_sn, sedp_reader_eid(r));
    if (cdr == nullptr) return false;
    writer_proxy* wp;
    foreach_reader_proxy(r, wp)
    {
        if (wp->ptcp_proxy == nullptr || !first_of_participant(&r->proxies, wp)) continue;
        (void)send_to_proxy(ptcp, wp->ptcp_proxy, cdr, false);
    }
    return true;
}

/* ---- remote endpoints ---- */

void sedp_remove_remote_writer(struct participant* ptcp, struct participant_proxy* proxy,
                               struct rtps_entity_id eid)
{
    if (ptcp == nullptr || proxy == nullptr) return;
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        // The search ends at the first reader that held the writer; match_remote_writer likewise
        // attaches a remote writer to a single reader.
        if (reader_remove_proxy(r, proxy, eid)) return;
    }
    // Reached only if no local reader had a proxy for this writer.
    pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_UNKNOWN_OFFLINE,
          "Fail to find the writer_proxy with this id.\n");
}

void sedp_remove_remote_reader(struct participant* ptcp, struct participant_proxy* proxy,
                               struct rtps_entity_id eid)
{
    if (ptcp == nullptr || proxy == nullptr) return;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        // Ends at the first writer that held the reader, in line with match_remote_reader, which
        // picks one writer.
        if (writer_remove_proxy(w, proxy, eid)) return;
    }
    pr_rx(&ptcp->rx_faults, RX_FAULT_EDP_UNKNOWN_OFFLINE,
          "Fail to find the reader_proxy with this id.\n");
}

// Matches two endpoints of the same process without any message. Unlike the remote matching, it
// does not look for an existing proxy, so it should be called once per pair. Both proxies are
// allocated before either is linked, so running out of memory does not leave one side matched
// alone.
void sedp_do_local_match(struct participant_proxy* local_proxy, struct writer* w, struct reader* r)
{
    if (w == nullptr || r == nullptr || w->attr == nullptr || r->attr == nullptr) return;
    const rtps_entity_id weid = sedp_writer_eid(w);
    const rtps_entity_id reid = sedp_reader_eid(r);

    writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r->proxies));
    if (wp == nullptr) {
        pr_err(ERR_NOMEM, "Fail to alloc writer proxy.\n");
        return;
    }
    reader_proxy* rp = reader_proxy_alloc(w);
    if (rp == nullptr) {
        pr_err(ERR_NOMEM, "Fail to alloc reader proxy.\n");
        mem_pool_free(wp);
        return;
    }
    writer_proxy_init(wp, local_proxy, weid, (int32_t)w->attr->ep_attr.ownership_strength.value);
    if (!reader_add_proxy(r, wp)) {
        pr_warn("Failed to add new match writer.\n");
        wp->ptcp_proxy = nullptr;
        mem_pool_free(wp);
        // The writer's half was allocated but not added yet, so it is given back along with the
        // reader's half.
        reader_proxy_free(rp);
        return;
    }
    reader_ownership_update(r, wp, true);
    sedp_update_sub_matched_status(r, true);
    reader_proxy_clear_sent_map(rp);
    (void)reader_proxy_init(rp, local_proxy, reid,
                            r->attr->ep_attr.qos.reliability_kind == RELIABLE,
                            (uint8_t)r->attr->ep_attr.qos.durability_kind);
    // The writer's side comes second, when the reader already knows the writer.
    writer_add_proxy(w, rp);
    sedp_update_pub_matched_status(w, true);
}

void sedp_update_sub_matched_status(struct reader* r, bool matched)
{
    if (r == nullptr) return;
    if (matched) {
        // The total only grows, matched_count follows the current state, and matched_count_change
        // holds the difference since the last report.
        r->total_matched_count++;
        r->matched_count++;
        r->matched_count_change++;
    } else {
        // Held at 0, so an unmatch without a counted match does not turn it negative.
        if (r->matched_count > 0) r->matched_count--;
        r->matched_count_change--;
    }
    if (r->attr != nullptr && r->attr->listener.on_matched != nullptr) {
        // A first match reports {1, 1}, and losing it again reports {0, -1}. The status lives on
        // the stack, so the pointer is valid only during the callback.
        reader_matched_status st = {r->matched_count, r->matched_count_change};
        r->attr->listener.on_matched(r, &st);
    }
    // Reset after the report, and also without a listener, so that changes do not pile up from one
    // update to the next.
    r->matched_count_change = 0;
}

void sedp_update_pub_matched_status(struct writer* w, bool matched)
{
    if (w == nullptr) return;
    if (matched) {
        w->total_matched_count++;
        w->matched_count++;
        w->matched_count_change++;
    } else {
        // The same floor as on the reader's side.
        if (w->matched_count > 0) w->matched_count--;
        w->matched_count_change--;
    }
    if (w->attr != nullptr && w->attr->listener.on_matched != nullptr) {
        writer_matched_status st = {w->matched_count, w->matched_count_change};
        w->attr->listener.on_matched(w, &st);
    }
    // Cleared after the callback, which still needs the value.
    w->matched_count_change = 0;
}

} /* extern "C" */

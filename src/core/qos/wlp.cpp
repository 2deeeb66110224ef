/* Writer liveliness protocol: announcement timers of the participant, the
 * writers' and readers' lease timers, the participant-message exchange of
 * the P2P built-in endpoints. */
#include "lumo/core/qos/wlp.h"

#include <string.h>

#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/stateful_writer.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"
#include "mcdr/mcdr.h"

// The serializer takes one whole instance handle as the participant message key, and
// p2p_reader_on_data takes the last of the four bytes after the prefix as the kind. These checks
// tie both ends to the same layout, so a change of a constant fails at build time.
static_assert(PAYLOAD_SIZE == INSTANCE_HANDLE_SIZE, "a handle is one participant message key");
static_assert(ACTIVE_OFFSET == INSTANCE_HANDLE_SIZE - 1, "the kind ends the handle");
static_assert(MAX_ANNOUNCE_SIZE >= WLP_MESSAGE_MIN_SIZE, "our message is a complete one");

namespace
{

constexpr const char* P2P_WRITER_NAME = "LUMO::WLP::p2p_writer";

/* Schemes of the participant message that share the plain layout; bit 0 of
 * the second byte is little-endian. XCDR2 final structs lay it out the same
 * way. */
bool plain_scheme(const uint8_t* s)
{
    // Reads two bytes without a length check, so the caller must already know they exist;
    // p2p_reader_on_data tests the size first in the same condition. Second bytes 0x04 and 0x05
    // are refused, as is a first byte other than 0.
    return s[0] == 0x00 && (s[1] <= 0x03 || s[1] == 0x06 || s[1] == 0x07);
}

uint32_t read_u32(const uint8_t* p, bool le)
{
    // Builds the value byte by byte, so p needs no alignment and the host's own byte order does
    // not matter. The bytes 01 00 00 00 give 1 when le is set and 0x01000000 when it is not.
    return le ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
              : (uint32_t)p[3] | (uint32_t)p[2] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[0] << 24;
}

uint16_t writer_kind(const writer* w)
{
    return w->attr->ep_attr.qos.liveliness_kind;
}

uint16_t reader_kind(const reader* r)
{
    return r->attr->ep_attr.qos.liveliness_kind;
}

const char* topic_of(const reader* r)
{
    return r->attr != nullptr ? r->attr->ep_attr.topic_name : "";
}

const char* writer_topic(const writer* w)
{
    return w->attr != nullptr ? w->attr->ep_attr.topic_name : "";
}

// Splits the period into whole seconds and nanoseconds: 2500 ms becomes 2 s and 500000000 ns.
// Callers pass values from wlp_duration_ms, which stay within UINT32_MAX, so the seconds fit the
// signed argument.
int32_t timer_start_ms(participant* ptcp, timer_desc_t td, uint64_t ms)
{
    return lumo_timer_start(ptcp, td, LUMO_TIMER_RELTIME, (int32_t)(ms / 1000u),
                            (uint32_t)(ms % 1000u) * 1000000u);
}

// Needs a writer with attributes. The result is already limited to what the timer wheel can hold,
// so it can go straight to timer_start_ms.
uint64_t writer_lease_ms(const writer* w)
{
    return wlp_duration_ms(writer_get_ptcp(w), &w->attr->ep_attr.liveliness.lease_duration);
}

uint64_t reader_lease_ms(const reader* r)
{
    return wlp_duration_ms(reader_get_ptcp(r), &r->attr->ep_attr.liveliness.lease_duration);
}

/* A period that can keep the lease: finite, not 0 and not longer. */
bool period_serves_lease(const writer* w)
{
    // Compares the durations as configured, before any limiting to milliseconds. A period equal to
    // the lease still passes; 3 s against a lease of 2 s does not.
    const liveliness_policy& l = w->attr->ep_attr.liveliness;
    if (duration_is_infinite(&l.announcement_period)) return false;
    if (duration_to_ns(&l.announcement_period) == 0) return false;
    return duration_compare(&l.announcement_period, &l.lease_duration) <= 0;
}

/* The reader proxy pool's owner of a writer proxy block. */
reader* reader_of(const writer_proxy* wp)
{
    // Steps back from the address of the embedded pool to the reader that contains it. This holds
    // only for blocks taken from the proxies pool of a reader; a block of another pool would yield
    // a meaningless pointer.
    mem_pool* mp = mp_get_mp_from_blk_data(wp);
    if (mp == nullptr) return nullptr;
    return (reader*)(void*)((uint8_t*)mp - offsetof(reader, proxies));
}

/* The reader's own state for kinds 0 and 1. */
uint8_t reader_status(const reader* r)
{
    return reader_kind(r) == LIVELINESS_KIND_AUTOMATIC ? r->auto_liveliness_status
                                                       : r->liveliness_status;
}

// Calls the listener synchronously with a snapshot taken at that moment. The new state must
// therefore be stored before this call, or the application would be told the old one.
void notify(reader* r)
{
    if (r->attr == nullptr || r->attr->listener.on_liveliness_changed == nullptr) return;
    // Left uninitialized because wlp_reader_get_status clears it; that call cannot refuse here, as
    // the reader and its attributes were checked above.
    reader_liveliness_status st;
    (void)wlp_reader_get_status(r, &st);
    r->attr->listener.on_liveliness_changed(r, &st);
}

/* Sets the reader's own state; tells the application when it changed. */
void set_reader_status(reader* r, uint8_t status)
{
    // Every sign of life comes through here, so without this test the listener would be called for
    // each message instead of once per change.
    if (reader_status(r) == status) return;
    if (reader_kind(r) == LIVELINESS_KIND_AUTOMATIC)
        r->auto_liveliness_status = status & 0x3u;
    else
        r->liveliness_status = status & 0x3u;
    notify(r);
}

// The counterpart of set_reader_status for readers that follow each writer separately. The state
// is stored even when the reader is unknown; only the notification is left out.
void set_proxy_status(reader* r, writer_proxy* wp, uint8_t status)
{
    if (wp->liveliness_status == status) return;
    wp->liveliness_status = status & 0x3u;
    if (r != nullptr) notify(r);
}

/* The automatic and by-participant announcers share their life cycle. */
struct announcer {
    // Pointers to members select the descriptor, count and shortest period inside a participant's
    // wlp_handler. One add and one drop function can so serve both timers without copying their
    // logic.
    timer_desc_t wlp::*td;
    int16_t wlp::*refcnt;
    uint32_t wlp::*min_ms;
    timer_handler_fn fn;
    const char* create_fail;
};

// Ties the automatic fields to auto_announce. The four handler-related entries must belong to the
// same timer, otherwise one kind would count or shorten the timer of the other.
const announcer AUTO = {&wlp::auto_td, &wlp::auto_timer_refcnt, &wlp::min_auto_ms, auto_announce,
                        "Create automatic timer failed.\n"};
const announcer BY_PTCP = {&wlp::ptcp_td, &wlp::ptcp_timer_refcnt, &wlp::min_ptcp_ms,
                           ptcp_liveliness_announce, "Create participant timer failed.\n"};

/* Creates or shortens the announcer's timer for period p; -2 on failure. */
int32_t announcer_add(const announcer& a, participant* ptcp, uint64_t p)
{
    // One timer serves all writers of a kind and runs at the shortest period asked for. With 500
    // ms running, a writer wanting 200 ms restarts it at 200, and one wanting 800 ms changes
    // nothing. The reference count is left to the caller, which raises it once its own steps have
    // succeeded.
    wlp& h = ptcp->wlp_handler;
    timer_desc_t& td = h.*a.td;
    // The reference makes the creation result land directly in wlp_handler, so after a failure the
    // field still reads TIMER_DESC_INVALID and a later writer can try again.
    if (td == TIMER_DESC_INVALID) {
        td = lumo_timer_create(ptcp, a.fn, ptcp, 1);
        if (td == TIMER_DESC_INVALID) {
            pr_err(ERR_NOMEM, "%s", a.create_fail);
            return -2;
        }
        // The narrowing loses nothing, since wlp_duration_ms never returns more than UINT32_MAX.
        h.*a.min_ms = (uint32_t)p;
        (void)timer_start_ms(ptcp, td, p);
    } else if (p < h.*a.min_ms) {
        h.*a.min_ms = (uint32_t)p;
        (void)timer_start_ms(ptcp, td, p);
    }
    return 0;
}

void announcer_drop(const announcer& a, participant* ptcp)
{
    wlp& h = ptcp->wlp_handler;
    // Stops an unmatched drop from taking the count below zero, which would make the next writer's
    // increment end at zero and silence the announcer.
    if (h.*a.refcnt <= 0) return;
    // Only the last writer deletes the timer: with two counted, the first drop leaves one and the
    // announcements go on.
    if (--(h.*a.refcnt) == 0 && h.*a.td != TIMER_DESC_INVALID) lumo_timer_delete(ptcp, h.*a.td);
}

// Starts the lease at once, so a writer that is not asserted within one lease of its creation is
// marked expired. The writer itself is the handler's argument and must outlive the timer.
int32_t writer_timer_create(participant* ptcp, writer* w)
{
    w->liveliness_td = lumo_timer_create(ptcp, writer_liveliness_expired, w, 0);
    if (w->liveliness_td == TIMER_DESC_INVALID) return -2;
    (void)timer_start_ms(ptcp, w->liveliness_td, writer_lease_ms(w));
    return 0;
}

// Tests what the peer announced during discovery. Every send path of the built-in writer goes
// through this test, so a peer without the matching reader gets neither data nor heartbeats.
bool has_p2p_reader(const participant_proxy* p)
{
    return (p->avail_builtin_eps & BIE_PARTICIPANT_MESSAGE_DATA_READER) != 0;
}

// The same test for the opposite direction: heartbeats and data from a peer that announced no such
// writer are ignored.
bool has_p2p_writer(const participant_proxy* p)
{
    return (p->avail_builtin_eps & BIE_PARTICIPANT_MESSAGE_DATA_WRITER) != 0;
}

const locator_t* meta_uc_of(participant_proxy* p)
{
    return &ptcp_proxy_pairs(p)->meta_uc_loc;
}

/* A Final ACKNACK of the participant-message reader acknowledging every
 * number up to `last`. */
void p2p_reader_send_ack(participant_proxy* proxy, const rtps_sn& last)
{
    participant* ptcp = proxy->ptcp;
    if (ptcp == nullptr) return;
    buildin_writer_proxy& rec = proxy->sddp_proxies.p2p_reader;
    const buildin_reader& e = dpde_readers[P2P_READER];
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return;
    mcdr_reset_buffer(cdr);
    // An empty set with its base one past the last number acknowledges all before it and requests
    // nothing. For last = 7 the base is 8, so 1 to 7 count as received.
    rtps_sn_set set;
    memset(&set, 0, sizeof(set));
    set.base = rtps_sn_add_value(&last, 1);
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_info_dst(cdr, &proxy->guid.prefix) ||
        !rtps_msg_add_submsg_acknack(cdr, &e.remote_eid, &e.eid, &set, (uint32_t)rec.acknack_count,
                                     true))
        return;
    const int32_t ret =
        ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr),
                            meta_uc_of(proxy), e.backup_link_enabled);
    if (ret < 0) {
        pr_err(-ret, "transport send acknack failed(%d)", ret);
        return;
    }
    // Raised only after a successful send. Receivers drop an ACKNACK whose count is not above the
    // last one seen, as p2p_writer_on_acknack does, so each one sent needs a higher number.
    ++rec.acknack_count;
}

} // namespace

extern "C" {

// Turns a duration into milliseconds the timer wheel can run, cutting longer ones down to its
// limit. A null duration gives 0.
uint64_t wlp_duration_ms(const struct participant* ptcp, const duration_t* d)
{
    if (d == nullptr) return 0;
    // A period below 1000 us divides to 0, and so does a missing participant. Both fall back to
    // the default scheduler period, as a tick of 0 would cut every duration to 0.
    uint64_t tick_ms = ptcp != nullptr ? ptcp->timer_wheel.period_us / 1000u : 0;
    if (tick_ms == 0) tick_ms = LUMO_SCHED_PERIOD_MS;
    uint64_t max_ms = (uint64_t)LUMO_TIMER_MAX_TICK * tick_ms;
    // The second limit lets callers keep the result in 32 bits, as announcer_add does with its
    // shortest period.
    if (max_ms > UINT32_MAX) max_ms = UINT32_MAX;
    // An infinite duration becomes the longest possible timer. The add functions turn infinite
    // leases away earlier, so they normally start no timer with this value.
    if (duration_is_infinite(d)) return max_ms;
    const uint64_t ms = duration_to_ms(d);
    return ms > max_ms ? max_ms : ms;
}

/* ---- participant ---- */

int32_t ptcp_wlp_init(struct participant* ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid ptcp or endpoint pointer.\n");
        return -1;
    }
    // Has to run before the first writer is added: announcer_add decides between creating and
    // reusing a timer by comparing the descriptor with TIMER_DESC_INVALID.
    wlp& h = ptcp->wlp_handler;
    h.auto_td = TIMER_DESC_INVALID;
    h.ptcp_td = TIMER_DESC_INVALID;
    h.auto_timer_refcnt = 0;
    h.ptcp_timer_refcnt = 0;
    h.min_auto_ms = 0;
    h.min_ptcp_ms = 0;
    // The number is raised before each use, so the first message goes out with 1.
    rtps_sn_set_zero(&h.writer_sn);
    // Both handles are the participant's prefix, then zeros, then a kind in the last byte. The
    // copy is made before either kind is written, which leaves the two handles different in that
    // byte alone.
    memset(h.auto_instance_handle, 0, sizeof(h.auto_instance_handle));
    memcpy(h.auto_instance_handle, ptcp->guid_prefix.id, GUID_PREFIX_SIZE);
    memcpy(h.ptcp_instance_handle, h.auto_instance_handle, sizeof(h.ptcp_instance_handle));
    h.auto_instance_handle[ACTIVE_OFFSET] = AUTOMAITC_ANNOUNCE_ACTIVE;
    h.ptcp_instance_handle[ACTIVE_OFFSET] = MANUAL_ANNOUNCE_ACTIVE;
    return 0;
}

// Builds one RTPS message and sends the same bytes to each peer that has the matching reader. It
// returns silently when a step fails; the next timer tick is then the next attempt.
void send_liveliness_message(struct participant* ptcp,
                             const uint8_t instance_handle[INSTANCE_HANDLE_SIZE])
{
    if (ptcp == nullptr || instance_handle == nullptr) return;
    uint8_t payload[MAX_ANNOUNCE_SIZE];
    lumo_cdr_t pl;
    // The payload is serialized into its own stack buffer first, because the transmit buffer is
    // reset below and must hold the RTPS header in front of it.
    mcdr_init_buffer(&pl, payload, sizeof(payload));
    if (cdr_serialize_liveliness_msg(&pl, instance_handle) != 0) return;

    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return;
    mcdr_reset_buffer(cdr);
    rtps_time_t now;
    lumo_get_time(&now.seconds, &now.nanosec);
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) || !rtps_msg_add_submsg_timestamp(cdr, &now))
        return;
    // Raised once per message, not once per peer, so all peers see the same number for the same
    // announcement.
    rtps_sn_increase(&ptcp->wlp_handler.writer_sn);
    const buildin_writer& e = dpde_writers[P2P_WRITER];
    if (!rtps_msg_add_submsg_data_raw(cdr, &ptcp->wlp_handler.writer_sn, payload, MAX_ANNOUNCE_SIZE,
                                      false, &e.eid, &e.remote_eid))
        return;
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        if (!has_p2p_reader(proxy)) continue;
        (void)ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr),
                                  meta_uc_of(proxy), false);
    }
}

// Timer handler of the AUTO announcer. Automatic writers need no action by the application: as
// long as one is counted, each tick speaks for the participant.
void auto_announce(void* arg)
{
    participant* ptcp = static_cast<participant*>(arg);
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid participant pointer.\n");
        return;
    }
    // announcer_add starts the timer before wlp_add_local_writer raises the count, so a tick can
    // find no writer counted; it then sends nothing.
    if (ptcp->wlp_handler.auto_timer_refcnt > 0)
        send_liveliness_message(ptcp, ptcp->wlp_handler.auto_instance_handle);
}

// Timer handler of the BY_PTCP announcer. Unlike auto_announce it needs proof of life: at least
// one by-participant writer must still be within its lease.
void ptcp_liveliness_announce(void* arg)
{
    participant* ptcp = static_cast<participant*>(arg);
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid participant pointer.\n");
        return;
    }
    if (ptcp->wlp_handler.ptcp_timer_refcnt <= 0) return;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (w->attr == nullptr || writer_kind(w) != LIVELINESS_KIND_MANUAL_BY_PARTICIPANT) continue;
        // One live writer is enough, because the message carries the participant's handle and not
        // a writer's. Returning here keeps it to one message per tick; when all such writers have
        // expired, none is sent and the remote leases run out.
        if (w->writer_status.lstatus == WLP_STATUS_ALIVE) {
            send_liveliness_message(ptcp, ptcp->wlp_handler.ptcp_instance_handle);
            return;
        }
    }
}

/* ---- writers ---- */

int32_t wlp_add_local_writer(struct writer* w)
{
    // Returns 0 when the writer is supervised, WLP_NOT_SUPERVISED for an infinite lease and a
    // negative value on failure. Only a return of 0 means that the writer was counted or given its
    // timer here.
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Invalid pwriter pointer.\n");
        return -1;
    }
    participant* ptcp = writer_get_ptcp(w);
    const liveliness_policy& l = w->attr->ep_attr.liveliness;
    // Tested before the participant pointer, so a writer without a lease is accepted whether or
    // not it has a participant.
    if (duration_is_infinite(&l.lease_duration)) return WLP_NOT_SUPERVISED;
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid pwriter pointer.\n");
        return -1;
    }
    /* An announcement period that cannot keep the lease would either never
     * keep the writer alive or flood the network: refused here, not at the
     * first silence. Only the kinds the participant announces use it. */
    const uint16_t kind = writer_kind(w);
    const bool announced =
        kind == LIVELINESS_KIND_AUTOMATIC || kind == LIVELINESS_KIND_MANUAL_BY_PARTICIPANT;
    if (announced && !period_serves_lease(w)) {
        pr_err(ERR_INVALID,
               "Writer [%s] liveliness announcement period must be finite, above 0 and within "
               "the lease (%llu ms).",
               writer_topic(w), (unsigned long long)writer_lease_ms(w));
        return -1;
    }
    // Writers asserted by topic get 0, which their branch below never reads; their announcement
    // period is not checked either.
    const uint64_t p = announced ? wlp_duration_ms(ptcp, &l.announcement_period) : 0;
    wlp& h = ptcp->wlp_handler;
    switch (kind) {
    case LIVELINESS_KIND_AUTOMATIC: {
        const int32_t ret = announcer_add(AUTO, ptcp, p);
        if (ret != 0) return ret;
        // Counted only after the timer exists, so a failed add leaves nothing for a later drop to
        // undo.
        h.auto_timer_refcnt++;
        return 0;
    }
    case LIVELINESS_KIND_MANUAL_BY_PARTICIPANT: {
        const bool existed = h.ptcp_td != TIMER_DESC_INVALID;
        if (existed && p >= h.min_ptcp_ms && w->liveliness_td != TIMER_DESC_INVALID) {
            pr_err(ERR_FAULT, "The writer livelinsss timer has been initialized\n");
            if (h.ptcp_timer_refcnt <= 0) lumo_timer_delete(ptcp, h.ptcp_td);
            return -8;
        }
        const int32_t ret = announcer_add(BY_PTCP, ptcp, p);
        if (ret != 0) return ret;
        if (writer_timer_create(ptcp, w) != 0) {
            // Undoes the announcer when no counted writer uses it, which is the case if it was
            // created just above. With other writers counted it has to stay, or their
            // announcements would stop.
            if (h.ptcp_timer_refcnt <= 0) lumo_timer_delete(ptcp, h.ptcp_td);
            pr_err(ERR_NOMEM, "Create pwriter timer failed.\n");
            return -2;
        }
        // The count rises only when both the announcer and the writer's own lease timer exist,
        // matching the two things wlp_delete_local_writer takes down.
        h.ptcp_timer_refcnt++;
        return 0;
    }
    case LIVELINESS_KIND_MANUAL_BY_TOPIC:
        // No announcer is involved for this kind: only the writer's own activity renews its lease,
        // through wlp_writer_assert_liveliness.
        if (writer_timer_create(ptcp, w) != 0) {
            pr_err(ERR_NOMEM, "Create pwriter timer failed.\n");
            return -2;
        }
        return 0;
    default:
        pr_err(ERR_INVALID, "Unknown liveliness kind\n");
        return -1;
    }
}

// Mirrors wlp_add_local_writer, so the kind and lease must still be those the writer was added
// with. Otherwise the wrong count is lowered or a timer is left behind.
void wlp_delete_local_writer(struct writer* w)
{
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Invalid pwriter pointer.\n");
        return;
    }
    participant* ptcp = writer_get_ptcp(w);
    // A writer with an infinite lease was never counted; going on would take away the count of
    // another writer.
    if (ptcp == nullptr || duration_is_infinite(&w->attr->ep_attr.liveliness.lease_duration))
        return;
    switch (writer_kind(w)) {
    case LIVELINESS_KIND_AUTOMATIC:
        announcer_drop(AUTO, ptcp);
        break;
    case LIVELINESS_KIND_MANUAL_BY_PARTICIPANT:
        announcer_drop(BY_PTCP, ptcp);
        lumo_timer_delete(ptcp, w->liveliness_td);
        break;
    case LIVELINESS_KIND_MANUAL_BY_TOPIC:
        lumo_timer_delete(ptcp, w->liveliness_td);
        break;
    default:
        pr_err(ERR_NOENT, "Unknown liveliness kind\n");
        break;
    }
}

// Called for a sign of life from a local writer: it marks the writer alive and restarts the leases
// that this sign renews.
void wlp_writer_assert_liveliness(struct writer* w, bool heartbeat)
{
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Invalid pwriter pointer.\n");
        return;
    }
    /* Automatic writers and writers without a lease keep no timer. */
    if (w->liveliness_td == TIMER_DESC_INVALID) return;
    participant* ptcp = writer_get_ptcp(w);
    w->writer_status.lstatus = WLP_STATUS_ALIVE;
    switch (writer_kind(w)) {
    case LIVELINESS_KIND_MANUAL_BY_PARTICIPANT: {
        // Asserting one by-participant writer renews all of them, each with its own lease. If A
        // has 1000 ms and B 3000 ms, a write on A restarts A at 1000 and B at 3000.
        writer* o;
        foreach_ptcp_writer(ptcp, o)
        {
            if (o->attr == nullptr || o->liveliness_td == TIMER_DESC_INVALID ||
                writer_kind(o) != LIVELINESS_KIND_MANUAL_BY_PARTICIPANT)
                continue;
            (void)timer_start_ms(ptcp, o->liveliness_td, writer_lease_ms(o));
        }
        break;
    }
    case LIVELINESS_KIND_MANUAL_BY_TOPIC:
        (void)timer_start_ms(ptcp, w->liveliness_td, writer_lease_ms(w));
        // The heartbeat carries the assertion to remote readers without data. Only reliable
        // writers send heartbeats, so for a best-effort writer the request is ignored.
        if (heartbeat && writer_is_reliable(w)) sfwriter_send_heartbeat(w, true);
        break;
    default:
        pr_err(ERR_FAULT, "Assert liveliness do not support!\n");
        break;
    }
}

// Only records the state and sends nothing itself. ptcp_liveliness_announce reads it on its next
// tick, and the next assertion of the writer sets it back to alive.
void writer_liveliness_expired(void* arg)
{
    writer* w = static_cast<writer*>(arg);
    if (w == nullptr) {
        pr_err(ERR_INVALID, "Invalid pwriter pointer.\n");
        return;
    }
    w->writer_status.lstatus = WLP_STATUS_EXPIRED;
    pr_info("writer liveliness expired\n");
}

/* ---- readers ---- */

int32_t wlp_add_local_reader(struct reader* r, struct writer_proxy* wproxy)
{
    if (r == nullptr || r->attr == nullptr) {
        pr_err(ERR_INVALID, "Invalid reader pointer.\n");
        return -1;
    }
    /* A recycled block may carry the state of an earlier writer. */
    if (wproxy != nullptr) wproxy->liveliness_status = WLP_STATUS_NONE;
    // Placed after the reset above, so a recycled proxy block is cleared even for a reader without
    // a lease.
    if (duration_is_infinite(&r->attr->ep_attr.liveliness.lease_duration))
        return WLP_NOT_SUPERVISED;
    participant* ptcp = reader_get_ptcp(r);
    switch (reader_kind(r)) {
    case LIVELINESS_KIND_AUTOMATIC:
    case LIVELINESS_KIND_MANUAL_BY_PARTICIPANT:
        // Readers of these two kinds share one timer among all their writers, so a second matched
        // writer finds it already there. It is only created here; wlp_reader_match_writer or a
        // sign of life starts it.
        if (r->liveliness_td == TIMER_DESC_INVALID) {
            r->liveliness_td = lumo_timer_create(ptcp, reader_liveliness_expired, r, 0);
            if (r->liveliness_td == TIMER_DESC_INVALID) {
                pr_err(ERR_NOMEM, "Create reader liveliness timer failed.\n");
                return -2;
            }
        }
        return 0;
    case LIVELINESS_KIND_MANUAL_BY_TOPIC:
        if (wproxy == nullptr) {
            pr_err(ERR_INVALID, "Invalid wproxy for reader [%s] liveliness.\n", topic_of(r));
            return -1;
        }
        // Each writer of a by-topic reader has its own lease, so the timer hangs on the proxy. It
        // stays idle until wlp_reader_assert_liveliness starts it with the first sign of life.
        wproxy->liveliness_td = lumo_timer_create(ptcp, writer_proxy_liveliness_expired, wproxy, 0);
        if (wproxy->liveliness_td == TIMER_DESC_INVALID) {
            pr_err(ERR_NOMEM, "Create write proxy liveliness timer failed.\n");
            return -2;
        }
        return 0;
    default:
        pr_err(ERR_INVALID, "Unknown liveliness kind\n");
        return -1;
    }
}

// Removes only the timer of this one writer. The reader's shared timer is left alone, since other
// matched writers may still depend on it.
void wlp_delete_local_reader(struct reader* r, struct writer_proxy* wproxy)
{
    if (r == nullptr || wproxy == nullptr) {
        pr_err(ERR_INVALID, "Invalid reader or wproxy pointer.\n");
        return;
    }
    if (wproxy->liveliness_td != TIMER_DESC_INVALID)
        lumo_timer_delete(reader_get_ptcp(r), wproxy->liveliness_td);
}

// Stops the shared timer instead of deleting it, so the descriptor remains and
// wlp_reader_match_writer can start it again for a later writer.
void wlp_reader_detach_writer(struct reader* r)
{
    if (r == nullptr || r->liveliness_td == TIMER_DESC_INVALID) return;
    if (mem_pool_avail_blk_cnt(&r->proxies) == 0)
        lumo_timer_stop(reader_get_ptcp(r), r->liveliness_td);
}

// The common path for received participant messages and for signs of life from a single writer. It
// renews each supervised reader whose own kind equals the given one, with that reader's own lease.
void wlp_assert_all_reader_liveliness_by_kind(struct participant* ptcp, uint16_t kind)
{
    if (ptcp == nullptr) return;
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        if (r->attr == nullptr || r->liveliness_td == TIMER_DESC_INVALID || reader_kind(r) != kind)
            continue;
        (void)timer_start_ms(ptcp, r->liveliness_td, reader_lease_ms(r));
        /* A running timer is a live reader: one that had expired is alive
         * again with the first sign of life, whoever carried it. */
        set_reader_status(r, WLP_STATUS_ALIVE);
    }
}

void wlp_reader_assert_liveliness(struct reader* r, struct writer_proxy* wproxy)
{
    if (r == nullptr || r->attr == nullptr) {
        pr_err(ERR_INVALID, "Invalid reader pointer.\n");
        return;
    }
    // Nothing is supervised when neither timer exists, as with an infinite lease, so this returns
    // without logging an error.
    if (r->liveliness_td == TIMER_DESC_INVALID &&
        (wproxy == nullptr || wproxy->liveliness_td == TIMER_DESC_INVALID))
        return;
    participant* ptcp = reader_get_ptcp(r);
    switch (reader_kind(r)) {
    case LIVELINESS_KIND_AUTOMATIC:
    case LIVELINESS_KIND_MANUAL_BY_PARTICIPANT:
        // A sign of life of these kinds speaks for more than one writer, so all readers of the
        // same kind are renewed and not just this one.
        wlp_assert_all_reader_liveliness_by_kind(ptcp, reader_kind(r));
        break;
    case LIVELINESS_KIND_MANUAL_BY_TOPIC:
        if (wproxy == nullptr) {
            pr_err(ERR_INVALID, "Invalid pwriter proxy pointer.\n");
            return;
        }
        // The test at the top also lets the call through when only the reader has a timer, so the
        // proxy's own descriptor needs this second look.
        if (wproxy->liveliness_td == TIMER_DESC_INVALID) return;
        (void)timer_start_ms(ptcp, wproxy->liveliness_td, reader_lease_ms(r));
        set_proxy_status(r, wproxy, WLP_STATUS_ALIVE);
        break;
    default:
        pr_err(ERR_FAULT, "Assert liveliness do not support!\n");
        break;
    }
}

// Starts the lease from the moment of the match, so a writer that stays silent from the start is
// noticed too. The state itself does not change here, and the timer must already have been created
// by wlp_add_local_reader.
void wlp_reader_match_writer(struct reader* r)
{
    if (r == nullptr || r->attr == nullptr || r->liveliness_td == TIMER_DESC_INVALID) {
        pr_err(ERR_INVALID, "Invalid parameters.\n");
        return;
    }
    (void)timer_start_ms(reader_get_ptcp(r), r->liveliness_td, reader_lease_ms(r));
}

void reader_liveliness_expired(void* arg)
{
    reader* r = static_cast<reader*>(arg);
    if (r == nullptr || r->attr == nullptr) {
        pr_err(ERR_INVALID, "Invalid reader pointer.\n");
        return;
    }
    // Ownership is updated before the state changes, so it is already done when the listener is
    // called.
    reader_ownership_update(r, nullptr, false);
    pr_info("reader [%s] liveliness expired\n", topic_of(r));
    set_reader_status(r, WLP_STATUS_EXPIRED);
}

void writer_proxy_liveliness_expired(void* arg)
{
    writer_proxy* wp = static_cast<writer_proxy*>(arg);
    if (wp == nullptr) {
        pr_err(ERR_INVALID, "Invalid pointer.\n");
        return;
    }
    reader* r = reader_of(wp);
    // Only the expiry of the current owner touches ownership; another writer going silent leaves
    // the owner in place.
    if (r != nullptr && r->owner == wp) reader_ownership_update(r, nullptr, false);
    const rtps_entity_id& e = wp->eid;
    const char* type = r != nullptr ? reader_get_typename(r) : nullptr;
    pr_info("Wproxy [%s:%02X %02X %02X: %02X] in reader [%s] liveliness expired.",
            wp->ptcp_proxy != nullptr ? wp->ptcp_proxy->ptcp_name : "NULL", e.entity_key[0],
            e.entity_key[1], e.entity_key[2], e.entity_kind, type != nullptr ? type : "");
    set_proxy_status(r, wp, WLP_STATUS_EXPIRED);
}

// Readers of the automatic and by-participant kinds report one state; by-topic readers report
// counts over their writers and a state derived from them.
int32_t wlp_reader_get_status(const struct reader* r, struct reader_liveliness_status* status)
{
    if (r == nullptr || r->attr == nullptr || status == nullptr) return -1;
    memset(status, 0, sizeof(*status));
    if (reader_kind(r) != LIVELINESS_KIND_MANUAL_BY_TOPIC) {
        // The stored WLP_STATUS value is passed on as it is, while the by-topic branch uses
        // READER_LIVELINESS names. The two sets of values therefore have to stay equal.
        status->state = reader_status(r);
        return 0;
    }
    status->per_writer = 1;
    writer_proxy* wp;
    foreach_reader_proxy(const_cast<reader*>(r), wp)
    {
        // Blocks without a participant proxy are not counted, whatever state they hold.
        if (wp->ptcp_proxy == nullptr) continue;
        if (wp->liveliness_status == WLP_STATUS_ALIVE) status->alive_count++;
        if (wp->liveliness_status == WLP_STATUS_EXPIRED) status->not_alive_count++;
    }
    // One live writer is enough for an alive reader: one alive and two expired give ALIVE, two
    // expired alone give NOT_ALIVE. Writers not heard from yet appear in neither count, and with
    // only those the state is UNKNOWN.
    status->state = status->alive_count > 0       ? READER_LIVELINESS_ALIVE
                    : status->not_alive_count > 0 ? READER_LIVELINESS_NOT_ALIVE
                                                  : READER_LIVELINESS_UNKNOWN;
    return 0;
}

/* ---- P2P built-in endpoints ---- */

void p2p_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                               struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || !has_p2p_reader(proxy)) return;
    buildin_reader_proxy_init(&proxy->sddp_proxies.p2p_writer, true, 1);
}

// Sends this peer a heartbeat with an empty range; with liveliness set, the flag marks it as an
// assertion.
void p2p_writer_send_hearbeat(struct participant_proxy* proxy, bool liveliness)
{
    if (proxy == nullptr || proxy->ptcp == nullptr || !has_p2p_reader(proxy)) return;
    participant* ptcp = proxy->ptcp;
    const buildin_writer& e = dpde_writers[P2P_WRITER];
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return;
    mcdr_reset_buffer(cdr);
    /* Best effort: nothing is kept for repair, so no answer is wanted. */
    const rtps_sn first = rtps_sn_from_int64(1);
    // A last number one below the first denotes an empty range, which p2p_reader_on_heartbeat
    // recognizes as first == last + 1.
    const rtps_sn last = rtps_sn_from_int64(0);
    const uint8_t flags = (uint8_t)(FLAG_FINAL | (liveliness ? FLAG_HB_LIVELINESS : 0));
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_heartbeat_flags(cdr, &e.remote_eid, &e.eid, &first, &last,
                                             ptcp->p2p_writer_hb_count, flags))
        return;
    const int32_t ret =
        ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr),
                            meta_uc_of(proxy), e.backup_link_enabled);
    if (ret < 0) {
        pr_err(-ret, "%s: Fail to send heartbeat to %s.", P2P_WRITER_NAME, proxy->ptcp_name);
        return;
    }
    // The count belongs to the participant and is shared by all peers, so a single peer may see
    // gaps, but its numbers keep rising.
    ptcp->p2p_writer_hb_count++;
}

void p2p_writer_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack)
{
    (void)entry;
    if (proxy == nullptr || acknack == nullptr || !has_p2p_reader(proxy)) return;
    buildin_reader_proxy& rec = proxy->sddp_proxies.p2p_writer;
    // Drops repeated and late messages: after count 5, another 5 or a 4 is ignored and 6 is
    // accepted.
    if (acknack->msg_count <= rec.acknack_count) return;
    rec.acknack_count = acknack->msg_count;
    /* A newcomer's pre-emptive request learns the range at once; a Final
     * one wants no answer. */
    if ((acknack->header.flags & FLAG_FINAL) == 0 &&
        rtps_sn_equal_zero(&acknack->reader_sn_state.base) &&
        acknack->reader_sn_state.num_bits == 0)
        p2p_writer_send_hearbeat(proxy, false);
}

void p2p_reader_on_ptcp_online(const struct buildin_reader* entry, struct participant* ptcp,
                               struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    if (proxy == nullptr || !has_p2p_writer(proxy)) return;
    buildin_writer_proxy_init(&proxy->sddp_proxies.p2p_reader);
}

void p2p_reader_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_heartbeat* hb)
{
    (void)entry;
    if (proxy == nullptr || hb == nullptr || !has_p2p_writer(proxy)) return;
    buildin_writer_proxy& rec = proxy->sddp_proxies.p2p_reader;
    if (hb->msg_count <= rec.heartbeat_count) return;
    // Must be worked out before the count is stored on the next line, because a negative old count
    // is what marks the first heartbeat from this peer.
    const bool answer = rec.heartbeat_count < 0 || (hb->header.flags & FLAG_FINAL) == 0;
    rec.heartbeat_count = hb->msg_count;
    const int64_t first = rtps_sn_to_int64(&hb->first_sn);
    const int64_t last = rtps_sn_to_int64(&hb->last_sn);
    /* Liveliness messages are state, not history: nothing old is asked for,
     * everything offered is acknowledged, with the Final flag. Answered
     * when the writer wants an answer, and the first time. */
    if (answer && !msg_submsg_heartbeat_is_invalid(hb)) p2p_reader_send_ack(proxy, hb->last_sn);
    // The writer offers nothing: first 1 and last 0 set the start to 0 with no numbers available.
    if (first == last + 1) {
        rec.start_sn = (uint16_t)(first - 1);
        rec.avail_bits = 0;
    } else if (last >= (int64_t)rec.start_sn + rec.avail_bits) {
        // The offer reaches past the recorded window, so the window is rebuilt from it: a
        // heartbeat for 3 to 5 resets the start to 3 and grows the window by 5 - 3 + 1 = 3
        // numbers.
        buildin_writer_proxy_reset_window(&rec, (uint16_t)first);
        buildin_writer_proxy_grow_window(&rec, (uint64_t)(last - first) + 1u);
    }
}

void p2p_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_data* data,
                        const struct submessage_data_extra* extra)
{
    (void)entry;
    if (proxy == nullptr || data == nullptr || extra == nullptr || extra->ptcp == nullptr ||
        !has_p2p_writer(proxy))
        return;
    const uint8_t flags = data->header.flags;
    const uint8_t* body = extra->data;
    // A missing body counts as size 0 and so fails the size test below, before its bytes are
    // looked at.
    uint32_t left = body != nullptr ? extra->size : 0;
    if ((flags & FLAG_INLINE_QOS) != 0) {
        if (body == nullptr || extra->body.inline_qos_bad) return;
        // With inline QoS the payload does not begin at the start of the data, so the position and
        // size found by the earlier parsing are used instead.
        body = extra->body.payload;
        left = extra->body.payload_size;
    }
    /* Received data is checked whole before any reader is touched. */
    if ((flags & FLAG_DATA_PAYLOAD) == 0 || left < WLP_MESSAGE_MIN_SIZE || !plain_scheme(body))
        return;
    const bool le = (body[1] & 0x01u) != 0;
    // The four bytes before the prefix are the encapsulation header, and the four after it are the
    // kind; the data length follows the kind directly.
    const uint8_t* kind = body + 4 + GUID_PREFIX_SIZE;
    const uint32_t data_len = read_u32(kind + 4, le);
    // Cannot wrap, since left is known to be at least the minimum. With four bytes beyond it, a
    // length of 4 passes and 5 is dropped; adding the minimum to data_len instead could overflow.
    if (data_len > left - WLP_MESSAGE_MIN_SIZE) return;
    /* Kinds with the high bit set are the vendors' own business. */
    if (kind[0] != 0 || kind[1] != 0 || kind[2] != 0) return;
    if (kind[3] != AUTOMAITC_ANNOUNCE_ACTIVE && kind[3] != MANUAL_ANNOUNCE_ACTIVE) return;
    // Both accepted kinds prove that the participant is running, so both renew automatic readers.
    // Only the manual kind goes on to renew by-participant readers, as an automatic message says
    // nothing about the application.
    wlp_assert_all_reader_liveliness_by_kind(extra->ptcp, LIVELINESS_KIND_AUTOMATIC);
    if (kind[3] == MANUAL_ANNOUNCE_ACTIVE)
        wlp_assert_all_reader_liveliness_by_kind(extra->ptcp,
                                                 LIVELINESS_KIND_MANUAL_BY_PARTICIPANT);
}

} /* extern "C" */

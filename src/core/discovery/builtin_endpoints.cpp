/*
 * Routes discovery, liveliness and diagnostic submessages to the callbacks of the dpde_readers and
 * dpde_writers tables, and tells the entries when a remote participant comes or goes. Each
 * submessage handler first decides whether the submessage concerns a built-in endpoint, then
 * whether the sender is known and the mode allows it, and only then looks up the entry. A false
 * result means the submessage was not taken here; true means it was handled or deliberately
 * dropped. Diagnostic entries are served only for peers with this system's vendor id.
 */
#include "lumo/core/discovery/builtin_endpoints.h"

#include <string.h>

#include "lumo/core/discovery/sedp.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/messages/message_receiver.h"

namespace
{

constexpr uint8_t KIND_BUILTIN_WRITER_WITH_KEY = 0xC2;
constexpr uint8_t KIND_BUILTIN_WRITER_WITHOUT_KEY = 0xC3;
constexpr uint8_t KIND_BUILTIN_READER_WITH_KEY = 0xC7;
constexpr uint8_t KIND_BUILTIN_READER_WITHOUT_KEY = 0xC4;

bool is_builtin_writer(const rtps_entity_id& eid)
{
    return eid.entity_kind == KIND_BUILTIN_WRITER_WITH_KEY ||
           eid.entity_kind == KIND_BUILTIN_WRITER_WITHOUT_KEY;
}

bool is_builtin_reader(const rtps_entity_id& eid)
{
    return eid.entity_kind == KIND_BUILTIN_READER_WITH_KEY ||
           eid.entity_kind == KIND_BUILTIN_READER_WITHOUT_KEY;
}

bool eid_equal(const rtps_entity_id& a, const rtps_entity_id& b)
{
    return rtps_entity_id_equal(&a, &b);
}

bool is_unknown(const rtps_entity_id& eid)
{
    return eid_equal(eid, ENTITYID_UNKNOWN);
}

/* A submessage towards a built-in reader: addressed to one, or addressed to
 * nobody in particular from a built-in writer (how other vendors send their
 * periodic heartbeats and first transmissions). */
bool to_builtin_reader(const rtps_entity_id& reader_id, const rtps_entity_id& writer_id)
{
    return is_builtin_reader(reader_id) || (is_unknown(reader_id) && is_builtin_writer(writer_id));
}

// A participant without attributes counts as not dynamic, so ptcp_dpde_on_data treats it like one
// in static mode.
bool is_dynamic(const participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr &&
           ptcp->attr->discovery.edp_type == DYNAMIC_EDP;
}

bool vendor_is_lumo(const rtps_vendor_id& v)
{
    return v.id[0] == LUMO_VENDOR_ID_HIGH && v.id[1] == LUMO_VENDOR_ID_LOW;
}

/* Other vendors use the diagnostic entity ids for their type lookup
 * service: only this system's peers talk diagnostics. */
bool is_diag_reader(const buildin_reader* e)
{
    return e == &dpde_readers[DIAG_REQUEST_READER];
}

bool is_diag_writer(const buildin_writer* e)
{
    return e == &dpde_writers[DIAG_REPLY_WRITER];
}

// An entry without a name is passed over, whatever its entity id holds.
const buildin_writer* find_writer(const rtps_entity_id& writer_id)
{
    for (const buildin_writer& e : dpde_writers) {
        if (e.name != nullptr && eid_equal(e.eid, writer_id)) return &e;
    }
    return nullptr;
}

// Zero when the message carried no timestamp before this submessage.
rtps_time_t message_time(const message_receiver* mr)
{
    if (mr->have_timestamp) return mr->info_ts;
    rtps_time_t zero;
    memset(&zero, 0, sizeof(zero));
    return zero;
}

} // namespace

extern "C" {

// An unknown reader id selects the first entry whose remote side is the writer. A named reader id
// is decided by its own entry alone, with no search beyond it.
const struct buildin_reader* ptcp_dpde_find_reader(struct rtps_entity_id reader_id,
                                                   struct rtps_entity_id writer_id)
{
    for (const buildin_reader& e : dpde_readers) {
        if (is_unknown(reader_id)) {
            if (eid_equal(e.remote_eid, writer_id)) return &e;
            continue;
        }
        /* A named reader also has to be the pair of the writer: a DATA of
         * the subscription writer must not be read as a publication. */
        if (eid_equal(e.eid, reader_id)) return eid_equal(e.remote_eid, writer_id) ? &e : nullptr;
    }
    return nullptr;
}

// The order of the tests matters: static mode first, then participant announcements, which may
// come from strangers, and only then the traffic that needs a participant record. Either a
// built-in reader id or a built-in writer id is enough to enter.
bool ptcp_dpde_on_data(struct message_receiver* mr, const struct submessage_data* data,
                       const uint8_t* payload, uint16_t size)
{
    if (mr == nullptr || mr->ptcp == nullptr || data == nullptr) return false;
    if (!is_builtin_reader(data->reader_id) && !is_builtin_writer(data->writer_id)) return false;

    struct submessage_data_extra extra;
    memset(&extra, 0, sizeof(extra));
    extra.ptcp = mr->ptcp;
    extra.info_ts = message_time(mr);
    extra.data = payload;
    // A null payload forces the size to 0, so the callbacks see a consistent pair.
    extra.size = payload != nullptr ? size : 0;
    extra.vendor = mr->rtps_hdr.vendor_id;
    extra.body = mr->data_body;

    const buildin_reader* pdp = &dpde_readers[PDP_READER];
    // The announcement reader is meant if it is named, or if no reader is named and the writer is
    // its counterpart.
    const bool to_pdp =
        eid_equal(data->reader_id, pdp->eid) ||
        (is_unknown(data->reader_id) && eid_equal(data->writer_id, pdp->remote_eid));
    if (!is_dynamic(mr->ptcp)) {
        /* Static mode runs no endpoint discovery, but writer liveliness
         * still travels between the participants. */
        const buildin_reader* p2p = &dpde_readers[P2P_READER];
        // The record may be null for announcements, while liveliness is delivered only with one.
        // Neither on_data is tested for null here, so both table entries have to provide it.
        if (to_pdp)
            pdp->on_data(pdp, mr->ptcp_proxy, data, &extra);
        else if (mr->ptcp_proxy != nullptr &&
                 ptcp_dpde_find_reader(data->reader_id, data->writer_id) == p2p)
            p2p->on_data(p2p, mr->ptcp_proxy, data, &extra);
        return true;
    }
    /* Announcements are accepted from participants not known yet. */
    if (eid_equal(data->writer_id, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER)) {
        pdp->on_data(pdp, mr->ptcp_proxy, data, &extra);
        return true;
    }
    // Without a record, only a DATA that names the announcement reader goes on; the rest is
    // reported as not taken.
    if (!eid_equal(data->reader_id, pdp->eid) && mr->ptcp_proxy == nullptr) return false;

    const buildin_reader* e = ptcp_dpde_find_reader(data->reader_id, data->writer_id);
    if (e == nullptr || e->on_data == nullptr) return true;
    // Another vendor's type lookup traffic is swallowed here: returning true keeps it from being
    // offered elsewhere as unclaimed.
    if (is_diag_reader(e) && !vendor_is_lumo(mr->rtps_hdr.vendor_id)) return true;
    e->on_data(e, mr->ptcp_proxy, data, &extra);
    return true;
}

// Stricter than ptcp_dpde_on_data about what it claims: a heartbeat from a built-in writer to a
// named reader that is not built-in returns false. Once claimed, a heartbeat from an unknown
// sender or in static mode is dropped with true.
bool ptcp_dpde_on_heartbeat(struct message_receiver* mr, const struct submessage_heartbeat* hb)
{
    if (mr == nullptr || mr->ptcp == nullptr || hb == nullptr) return false;
    if (!to_builtin_reader(hb->reader_id, hb->writer_id)) return false;
    if (mr->ptcp_proxy == nullptr || !is_dynamic(mr->ptcp)) return true;
    // Tested after the claim, so a malformed heartbeat for a built-in reader ends here instead of
    // being reported as not taken.
    if (msg_submsg_heartbeat_is_invalid(hb)) return true;
    const buildin_reader* e = ptcp_dpde_find_reader(hb->reader_id, hb->writer_id);
    if (e == nullptr || e->on_hearbeat == nullptr) return true;
    if (is_diag_reader(e) && !vendor_is_lumo(mr->rtps_hdr.vendor_id)) return true;
    e->on_hearbeat(e, mr->ptcp_proxy, hb);
    return true;
}

// Claims and drops by the same rules as heartbeats, except that there is no validity test before
// the callback.
bool ptcp_dpde_on_gap(struct message_receiver* mr, const struct submessage_gap* gap)
{
    if (mr == nullptr || mr->ptcp == nullptr || gap == nullptr) return false;
    if (!to_builtin_reader(gap->reader_id, gap->writer_id)) return false;
    if (mr->ptcp_proxy == nullptr || !is_dynamic(mr->ptcp)) return true;
    const buildin_reader* e = ptcp_dpde_find_reader(gap->reader_id, gap->writer_id);
    if (e == nullptr || e->on_gap == nullptr) return true;
    if (is_diag_reader(e) && !vendor_is_lumo(mr->rtps_hdr.vendor_id)) return true;
    e->on_gap(e, mr->ptcp_proxy, gap);
    return true;
}

// The direction is reversed here: the local side is the writer, so the writer id alone decides the
// claim.
bool ptcp_dpde_on_acknack(struct message_receiver* mr, const struct submessage_acknack* an)
{
    if (mr == nullptr || mr->ptcp == nullptr || an == nullptr) return false;
    if (!is_builtin_writer(an->writer_id)) return false;
    if (mr->ptcp_proxy == nullptr || !is_dynamic(mr->ptcp)) return true;
    const buildin_writer* e = find_writer(an->writer_id);
    if (e == nullptr || e->on_acknack == nullptr) return true;
    // A reader may stay unnamed, but a named one has to be the counterpart of the writer;
    // otherwise its acknowledgement would be booked on the wrong pair.
    if (!is_unknown(an->reader_id) && !eid_equal(an->reader_id, e->remote_eid)) return true;
    if (is_diag_writer(e) && !vendor_is_lumo(mr->rtps_hdr.vendor_id)) return true;
    e->on_acknack(e, mr->ptcp_proxy, an);
    return true;
}

// Unlike whole DATA, fragments get no exception for announcements or static mode: without a record
// or dynamic discovery they are dropped as handled.
bool ptcp_dpde_on_data_frag(struct message_receiver* mr, const struct submessage_data_frag* df,
                            const struct data_body* body)
{
    if (mr == nullptr || mr->ptcp == nullptr || df == nullptr) return false;
    if (!is_builtin_reader(df->reader_id) && !is_builtin_writer(df->writer_id)) return false;
    if (mr->ptcp_proxy == nullptr || !is_dynamic(mr->ptcp)) return true;
    const buildin_reader* e = ptcp_dpde_find_reader(df->reader_id, df->writer_id);
    if (e == nullptr || e->on_data_frag == nullptr) return true;
    struct submessage_data_extra extra;
    memset(&extra, 0, sizeof(extra));
    extra.ptcp = mr->ptcp;
    extra.info_ts = message_time(mr);
    extra.vendor = mr->rtps_hdr.vendor_id;
    // Without a body the callback still runs, with null data and size 0.
    if (body != nullptr) {
        extra.body = *body;
        extra.data = body->payload;
        extra.size = (uint16_t)body->payload_size; /* a submessage's bytes */
    }
    e->on_data_frag(e, mr->ptcp_proxy, df, &extra);
    return true;
}

// Runs the writers' callbacks before the readers'. The vendor is taken from the record, so the
// record has to be filled in before this call.
void ptcp_dpde_on_remote_online(struct participant* ptcp, struct participant_proxy* proxy)
{
    if (proxy == nullptr || !is_dynamic(ptcp)) return;
    const bool lumo_peer = vendor_is_lumo(proxy->vendor_id);
    for (const buildin_writer& e : dpde_writers) {
        if (e.on_ptcp_online == nullptr || (is_diag_writer(&e) && !lumo_peer)) continue;
        e.on_ptcp_online(&e, ptcp, proxy);
    }
    for (const buildin_reader& e : dpde_readers) {
        if (e.on_ptcp_online == nullptr || (is_diag_reader(&e) && !lumo_peer)) continue;
        e.on_ptcp_online(&e, ptcp, proxy);
    }
}

// Goes the other way round from coming online: readers first, then writers. The vendor test is
// repeated so that diagnostic entries skipped then are skipped now too, so call this before
// ptcp_proxy_reset clears the vendor id.
void ptcp_dpde_on_remote_offline(struct participant* ptcp, struct participant_proxy* proxy)
{
    if (proxy == nullptr || !is_dynamic(ptcp)) return;
    const bool lumo_peer = vendor_is_lumo(proxy->vendor_id);
    for (const buildin_reader& e : dpde_readers) {
        if (e.on_ptcp_offline == nullptr || (is_diag_reader(&e) && !lumo_peer)) continue;
        e.on_ptcp_offline(&e, ptcp, proxy);
    }
    for (const buildin_writer& e : dpde_writers) {
        if (e.on_ptcp_offline == nullptr || (is_diag_writer(&e) && !lumo_peer)) continue;
        e.on_ptcp_offline(&e, ptcp, proxy);
    }
}

// Leaves the record untouched: a gap handled here marks no sequence number as received.
void ptcp_dpde_reader_on_gap(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_gap* gap)
{
    (void)entry;
    (void)proxy;
    (void)gap;
}

// The argument is the participant that ptcp_dpde_discovery_init gave the timer, so the participant
// must outlive the timer. Each run sends one heartbeat for each participant record.
void ptcp_dpde_p2p_writer_hb_timer(void* arg)
{
    participant* ptcp = static_cast<participant*>(arg);
    if (ptcp == nullptr) return;
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        p2p_writer_send_hearbeat(proxy, false);
    }
}

} /* extern "C" */

/*
 * Walks one received RTPS message from its header to its last submessage and hands the contents to
 * the callbacks and lookups its owner wired in. msg_recv_run checks the header, resolves the
 * sender and steps through the submessages, and process_submsg picks the handler for each by id.
 * All handlers share one walk: the INFO_* kinds change the source time, sender, destination or e2e
 * state under which later submessages of the same message are handled, so order matters. Where the
 * owner supplies a built-in hook for a kind, it sees the submessage first, and user readers or
 * writers get only what it did not take. A callback can make the sender go away, so the proxy is
 * read from the walk again for each reader.
 */
#include "lumo/core/messages/message_receiver.h"

#include <string.h>

#include "lumo/core/messages/rx_fault.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"

namespace
{

/* Fewest octets_to_inlineqos: the ids and the sequence number come first. */
constexpr uint32_t DATA_MIN_OCTETS_TO_INLINEQOS = 16;
/* DATA_FRAG: the fragment fields follow the sequence number. */
constexpr uint32_t DATA_FRAG_MIN_OCTETS_TO_INLINEQOS = 28;

// The top two bits of the kind tell the classes apart, and only 00 passes: 0x02 is a user entity,
// while 0xC2 & 0xC0 gives 0xC0 and is not.
bool is_user_entity(const struct rtps_entity_id* eid)
{
    return (eid->entity_kind & 0xC0) == 0;
}

/* The receiver's state of one message and what its owner wired in. */
struct walk {
    struct message_receiver mr;
    const struct msg_recv_owner* owner;
    const struct msg_recv_ops* ops;
};

// Reads the header now in force, so after an INFO_SRC the answer concerns the source that
// submessage named.
bool is_from_lumo(const struct message_receiver* mr)
{
    return mr->rtps_hdr.vendor_id.id[0] == LUMO_VENDOR_ID_HIGH &&
           mr->rtps_hdr.vendor_id.id[1] == LUMO_VENDOR_ID_LOW;
}

// Sets the proxy anew from the prefix in the current header. It has to run after whatever may
// change that prefix or the set of known participants, or later handlers would work with a stale
// pointer. An unknown prefix or a missing lookup leaves the sender null.
void lookup_sender(struct walk* w)
{
    struct message_receiver* mr = &w->mr;
    const struct rtps_guid_prefix* prefix = &mr->rtps_hdr.ptcp_guid_prefix;
    mr->ptcp_proxy =
        rtps_guid_prefix_equal(prefix, &GUIDPREFIX_UNKNOWN) || w->owner->lookups->sender == nullptr
            ? nullptr
            : w->owner->lookups->sender(mr->ptcp, prefix);
}

/* Calls fn for every local reader a submessage from `writer_id` addresses:
 * the reader with that number, or, for ENTITYID_UNKNOWN, every reader that
 * has the writer matched. */
template <typename Fn>
void for_each_target_reader(struct walk* w, const struct rtps_entity_id* reader_id,
                            const struct rtps_entity_id* writer_id, Fn fn)
{
    struct message_receiver* mr = &w->mr;
    const struct msg_recv_lookups* lk = w->owner->lookups;
    // Built-in traffic that no hook took ends here and never reaches a user reader.
    if (!is_user_entity(writer_id)) return;
    if (rtps_entity_id_equal(reader_id, &ENTITYID_UNKNOWN)) {
        if (lk->next_matched_reader == nullptr) return;
        // The reader just served is the cursor for the next lookup, and nullptr starts the search.
        // The null check in the body comes before that step, so the lookup never runs on with a
        // sender cleared by fn.
        for (struct reader* r =
                 lk->next_matched_reader(mr->ptcp, nullptr, mr->ptcp_proxy, *writer_id);
             r != nullptr; r = lk->next_matched_reader(mr->ptcp, r, mr->ptcp_proxy, *writer_id)) {
            fn(r);
            if (mr->ptcp_proxy == nullptr) return; /* the sender went away meanwhile */
        }
        return;
    }
    // A named reader is fetched by its id alone, and fn runs at most once.
    if (!is_user_entity(reader_id) || lk->reader == nullptr) return;
    struct reader* r = lk->reader(mr->ptcp, *reader_id);
    if (r != nullptr) fn(r);
}

void process_data(struct walk* w, struct message_processing_info* info,
                  const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_data d;
    if (!msg_des_submsg_data(info, sh, &d)) return;
    // Counted from the start of the submessage, so the 4 octets of its header are added.
    const uint32_t sub_len = 4u + sh->octets_to_next_header;
    // The offset counts from behind its own field, which ends 8 octets into the submessage. With
    // the minimum of 16 the body starts at 24; if octets_to_next_header is 40, sub_len is 44 and
    // 20 octets of body remain.
    const uint32_t body_off = 8u + d.octets_to_inlineqos;
    // Must come before the subtraction below, which would wrap if the body began behind the
    // submessage's end.
    if (d.octets_to_inlineqos < DATA_MIN_OCTETS_TO_INLINEQOS || body_off > sub_len) return;
    const uint8_t* payload = msg_get_cur_pos(info) + body_off;
    const uint16_t size = (uint16_t)(sub_len - body_off);
    // The split is kept in the receiver state because the built-in hook gets no other view of it
    // than through mr.
    msg_des_data_body(payload, size, sh->flags, &mr->data_body);

    // Asked even when the sender is unknown, since discovery has to hear participants that have no
    // proxy yet. True means the hook took the sample and no user reader sees it.
    if (ops->builtin_data != nullptr && ops->builtin_data(mr, &d, payload, size)) {
        /* Discovery may have made, replaced or destroyed the sender. */
        lookup_sender(w);
        return;
    }
    if (mr->ptcp_proxy == nullptr || ops->reader_data == nullptr) return;

    /* Without a serialized sample (dispose, unregister, key only) the number
     * is settled but nothing is stored: the reader gets no bytes and no
     * inline QoS to walk. */
    const bool has_sample =
        (sh->flags & FLAG_DATA_PAYLOAD) != 0 && (sh->flags & FLAG_KEY_PAYLOAD) == 0;
    for_each_target_reader(w, &d.reader_id, &d.writer_id, [&](struct reader* r) {
        // Built afresh for each reader, so that one callback's changes to it don't reach the next
        // and the sender is the current one.
        struct reader_data rd;
        memset(&rd, 0, sizeof(rd));
        rd.ptcp_proxy = mr->ptcp_proxy;
        rd.reader_id = d.reader_id;
        rd.writer_id = d.writer_id;
        rd.wproxy = nullptr;
        rd.sn = d.writer_sn;
        // Without a valid INFO_TS the time stays at the zeros from memset.
        if (mr->have_timestamp) rd.src_time = mr->info_ts;
        rd.data = payload;
        rd.size = has_sample ? size : 0;
        // Points into the walk, so it holds only while the message is being processed.
        rd.e2e_new = &mr->info_e2e;
        rd.data_flags = has_sample ? sh->flags : (uint8_t)(sh->flags & ~FLAG_INLINE_QOS);
        if (has_sample)
            rd.body = mr->data_body;
        else
            rd.body.payload = payload;
        ops->reader_data(r, &rd);
        // Recording follows delivery and is skipped for samples without bytes.
        if (ops->record != nullptr && rd.size != 0) ops->record(r, info, payload, size);
    });
}

/* A fragment that cannot be part of any sample: numbered from 0, empty, or
 * starting behind the sample's end. */
bool data_frag_is_invalid(const struct submessage_data_frag* df)
{
    if (df->fragment_starting_num == 0 || df->fragments_in_submessage == 0 ||
        df->fragment_size == 0 || df->sample_size == 0)
        return true;
    // Fragments count from 1, so the zero test above keeps the subtraction from wrapping. With
    // fragment_size 1000 and sample_size 2500, fragment 3 starts at 2000 and passes, while
    // fragment 4 starts at 3000 and is rejected. The product is taken in 64 bits because it can
    // exceed 32.
    const uint64_t offset = (uint64_t)(df->fragment_starting_num - 1u) * df->fragment_size;
    return offset >= df->sample_size;
}

/* The fragments go to the addressed readers with their bytes; the
 * built-in endpoints take theirs first. */
void process_data_frag(struct walk* w, struct message_processing_info* info,
                       const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_data_frag df;
    if (!msg_des_submsg_data_frag(info, sh, &df)) return;
    const uint32_t sub_len = 4u + sh->octets_to_next_header;
    // Same layout as in DATA: the body starts at 36 or later, as the offset is at least 28.
    const uint32_t body_off = 8u + df.octets_to_inlineqos;
    if (df.octets_to_inlineqos < DATA_FRAG_MIN_OCTETS_TO_INLINEQOS || body_off > sub_len ||
        data_frag_is_invalid(&df))
        return;
    struct data_body body;
    /* Only the inline QoS flag and the byte order decide the split here. */
    msg_des_data_body(msg_get_cur_pos(info) + body_off, (uint16_t)(sub_len - body_off),
                      (uint8_t)(sh->flags & (FLAG_ENDIANESS | FLAG_INLINE_QOS)), &body);
    if (ops->builtin_data_frag != nullptr && ops->builtin_data_frag(mr, &df, &body)) {
        lookup_sender(w);
        return;
    }
    if (mr->ptcp_proxy == nullptr || ops->reader_data_frag == nullptr) return;
    // One record serves all readers here. It points at df and at the message's bytes, so a reader
    // that needs them after the callback has to copy them.
    struct reader_frag f;
    memset(&f, 0, sizeof(f));
    f.ptcp_proxy = mr->ptcp_proxy;
    f.df = &df;
    f.data = body.payload;
    f.size = body.payload_size;
    f.inline_qos_bad = body.inline_qos_bad;
    if (mr->have_timestamp) f.src_time = mr->info_ts;
    f.e2e_new = &mr->info_e2e;
    for_each_target_reader(w, &df.reader_id, &df.writer_id, [&](struct reader* r) {
        // An earlier reader's callback may have changed the sender since the record was filled.
        f.ptcp_proxy = mr->ptcp_proxy;
        ops->reader_data_frag(r, &f);
    });
}

void process_heartbeat_frag(struct walk* w, struct message_processing_info* info,
                            const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_heartbeat_frag hbf;
    if (!msg_des_submsg_heartbeat_frag(info, sh, &hbf)) return;
    if (mr->ptcp_proxy == nullptr || ops->reader_heartbeat_frag == nullptr) return;
    // Sequence numbers and fragment numbers both start at 1, so a zero or negative value announces
    // nothing.
    if (!rtps_sn_is_nonnegative(&hbf.writer_sn) || rtps_sn_equal_zero(&hbf.writer_sn) ||
        hbf.last_fragment_num == 0)
        return;
    for_each_target_reader(w, &hbf.reader_id, &hbf.writer_id, [&](struct reader* r) {
        ops->reader_heartbeat_frag(r, &hbf, mr->ptcp_proxy);
    });
}

void process_heartbeat(struct walk* w, struct message_processing_info* info,
                       const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_heartbeat hb;
    if (!msg_des_submsg_heartbeat_payload(info, sh, &hb)) return;
    // Unlike DATA, a heartbeat from an unknown sender is dropped before the built-in hook is
    // asked.
    if (mr->ptcp_proxy == nullptr) return;
    if (ops->builtin_heartbeat != nullptr && ops->builtin_heartbeat(mr, &hb)) {
        // The hook may have changed the known participants, and later submessages need the current
        // proxy.
        lookup_sender(w);
        return;
    }
    if (ops->reader_heartbeat == nullptr) return;
    for_each_target_reader(w, &hb.reader_id, &hb.writer_id, [&](struct reader* r) {
        ops->reader_heartbeat(r, &hb, mr->ptcp_proxy);
    });
}

void process_gap(struct walk* w, struct message_processing_info* info,
                 const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_gap gap;
    if (!msg_des_submsg_gap_payload(info, sh, &gap)) return;
    // Tested ahead of both the built-in hook and the readers, so neither is handed a malformed
    // set.
    if (!rtps_sn_set_is_wellformed(&gap.gap_list)) return;
    if (mr->ptcp_proxy == nullptr) return;
    if (ops->builtin_gap != nullptr && ops->builtin_gap(mr, &gap)) {
        lookup_sender(w);
        return;
    }
    if (ops->reader_gap == nullptr) return;
    for_each_target_reader(w, &gap.reader_id, &gap.writer_id, [&](struct reader* r) {
        // A refusal is only reported; the remaining readers still get the gap.
        if (!ops->reader_gap(r, &gap, mr->ptcp_proxy))
            pr_rx(w->owner->faults, RX_FAULT_GAP, "reader on new gap fail!");
    });
}

void process_acknack(struct walk* w, struct message_processing_info* info,
                     const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_acknack an;
    if (!msg_des_submsg_acknack_payload(info, sh, &an)) return;
    if (!rtps_sn_set_is_wellformed(&an.reader_sn_state)) return;
    if (mr->ptcp_proxy == nullptr) return;
    if (ops->builtin_acknack != nullptr && ops->builtin_acknack(mr, &an)) {
        lookup_sender(w);
        return;
    }
    // Acknowledgements travel from reader to writer, so the target is the single local writer with
    // that id. There is no spreading over matched endpoints as for_each_target_reader does.
    if (ops->writer_acknack == nullptr || !is_user_entity(&an.writer_id) ||
        !is_user_entity(&an.reader_id) || w->owner->lookups->writer == nullptr)
        return;
    struct writer* wr = w->owner->lookups->writer(mr->ptcp, an.writer_id);
    if (wr != nullptr) ops->writer_acknack(wr, &an, mr->ptcp_proxy);
}

/* Only user writers send fragments: a NACK_FRAG for any other is dropped. */
void process_nack_frag(struct walk* w, struct message_processing_info* info,
                       const struct submessage_header* sh)
{
    const struct msg_recv_ops* ops = w->ops;
    struct message_receiver* mr = &w->mr;
    struct submessage_nack_frag nf;
    if (!msg_des_submsg_nack_frag(info, sh, &nf)) return;
    if (mr->ptcp_proxy == nullptr || ops->writer_nack_frag == nullptr ||
        !is_user_entity(&nf.writer_id) || !is_user_entity(&nf.reader_id) ||
        w->owner->lookups->writer == nullptr)
        return;
    struct writer* wr = w->owner->lookups->writer(mr->ptcp, nf.writer_id);
    if (wr != nullptr) ops->writer_nack_frag(wr, &nf, mr->ptcp_proxy);
}

void process_time(struct message_receiver* mr, struct message_processing_info* info,
                  const struct submessage_header* sh)
{
    // Tested before parsing, because an invalidating INFO_TS carries no timestamp to read.
    if ((sh->flags & FLAG_INVALIDATE) != 0) {
        /* The samples that follow carry no source time. */
        mr->info_ts = RTPS_TIME_ZERO;
        mr->have_timestamp = false;
        return;
    }
    struct rtps_time ts;
    if (!msg_des_submsg_time_payload(info, sh, &ts)) return;
    // Timestamps from other vendors have their fraction converted to nanoseconds; ours are taken
    // as they come. The vendor is that of the current header, so a preceding INFO_SRC counts.
    if (!is_from_lumo(mr)) rtps_time_fraction_to_ns(&ts);
    mr->info_ts = ts;
    mr->have_timestamp = true;
}

void process_e2e(struct walk* w, struct message_processing_info* info,
                 const struct submessage_header* sh)
{
    struct message_receiver* mr = &w->mr;
    struct submessage_e2e e2e;
    if (!msg_des_submsg_e2e_payload(info, sh, &e2e)) return;
    // A refusal drops just this submessage, and the walk goes on with the next.
    if (w->ops->e2e != nullptr && !w->ops->e2e(&e2e, &mr->info_e2e)) {
        pr_rx(w->owner->faults, RX_FAULT_E2E_SUBMSG, "Fail to parse e2e submessage!");
        return;
    }
    /* The full 32-bit length: an oversized announcement must not pass the
     * range check after truncation. */
    mr->info_e2e.length = e2e.length;
    mr->info_e2e.crc = e2e.crc;
    // The values stay in the walk for the DATA and DATA_FRAG submessages that follow, whose
    // readers get them through e2e_new.
    mr->info_e2e.enable = true;
}

void process_info_dst(struct walk* w, struct message_processing_info* info,
                      const struct submessage_header* sh)
{
    struct rtps_guid_prefix dst;
    if (!msg_des_submsg_info_dst(info, sh, &dst)) return;
    // The unknown prefix addresses everyone. If parsing fails, the previous destination stays in
    // force.
    w->mr.dst_other = !rtps_guid_prefix_equal(&dst, &GUIDPREFIX_UNKNOWN) &&
                      !rtps_guid_prefix_equal(&dst, w->owner->own_prefix);
}

void process_info_src(struct walk* w, struct message_processing_info* info,
                      const struct submessage_header* sh)
{
    // Parsed into a copy, so a submessage that fails to parse leaves the current header and sender
    // untouched.
    struct message_header src = w->mr.rtps_hdr;
    if (!msg_des_submsg_info_src(info, sh, &src)) return;
    w->mr.rtps_hdr = src;
    lookup_sender(w);
}

void process_submsg(struct walk* w, struct message_processing_info* info,
                    const struct submessage_header* sh)
{
    // Handled ahead of the dst_other test: otherwise, once a message had turned to another
    // participant, no later INFO_DST could turn it back to this one.
    if (sh->submessage_id == INFO_DST) {
        process_info_dst(w, info, sh);
        return;
    }
    if (w->mr.dst_other) return; /* addressed to another participant */
    switch (sh->submessage_id) {
    case ACKNACK:
        process_acknack(w, info, sh);
        break;
    case HEARTBEAT:
        process_heartbeat(w, info, sh);
        break;
    case GAP:
        process_gap(w, info, sh);
        break;
    case INFO_TS:
        process_time(&w->mr, info, sh);
        break;
    case INFO_SRC:
        process_info_src(w, info, sh);
        break;
    case DATA:
        process_data(w, info, sh);
        break;
    case DATA_FRAG:
        process_data_frag(w, info, sh);
        break;
    case HEARTBEAT_FRAG:
        process_heartbeat_frag(w, info, sh);
        break;
    case NACK_FRAG:
        process_nack_frag(w, info, sh);
        break;
    case INFO_E2E:
        /* A vendor-range id: only ours means INFO_E2E. */
        if (is_from_lumo(&w->mr)) process_e2e(w, info, sh);
        break;
    // Unknown ids are passed over; the caller's loop steps to the next submessage by length.
    default:
        break;
    }
}

// Only the major version has to match, so messages with another minor version are accepted.
bool header_accepted(const struct message_header* hdr)
{
    return memcmp(hdr->protocol_name, RTPS_PROTOCOL_NAME, RTPS_PROTOCOL_NAME_SIZE) == 0 &&
           hdr->protocol_version.major == PROTOCOL_VERSION_MAJOR;
}

} // namespace

extern "C" {

// Returns false if the message is refused before the walk or a submessage header can't be read. In
// the latter case the submessages before it have already been delivered. A handler that drops its
// submessage doesn't affect the result.
bool msg_recv_run(const struct msg_recv_owner* owner, const uint8_t* data, uint16_t size,
                  bool discard_own)
{
    if (owner == nullptr || owner->ops == nullptr || owner->lookups == nullptr ||
        owner->own_prefix == nullptr || data == nullptr)
        return false;

    /* Payload pointers handed on point into the caller's bytes. */
    struct message_processing_info info = {const_cast<uint8_t*>(data), size, 0};
    struct walk w;
    // Each message starts from zeros: no source time, no e2e data, and addressed to this
    // participant until an INFO_DST says otherwise.
    memset(&w, 0, sizeof(w));
    w.owner = owner;
    w.ops = owner->ops;
    w.mr.ptcp = owner->ptcp;

    if (!msg_des_header(&info, &w.mr.rtps_hdr) || !header_accepted(&w.mr.rtps_hdr)) return false;
    if (discard_own && rtps_guid_prefix_equal(&w.mr.rtps_hdr.ptcp_guid_prefix, owner->own_prefix))
        return false;
    lookup_sender(&w);
    /* A known prefix from a source not its own is not that participant. */
    if (w.mr.ptcp_proxy != nullptr && owner->lookups->source_ok != nullptr &&
        !owner->lookups->source_ok(owner->ptcp, &w.mr.ptcp_proxy))
        return false;
    /* Any message counts as a sign of its sender (ptcp_proxy_stopped). */
    if (w.mr.ptcp_proxy != nullptr && owner->lookups->heard != nullptr)
        owner->lookups->heard(w.mr.ptcp_proxy);
    info.next_pos = (uint16_t)sizeof(struct message_header);

    /* The owner clears the sender here if it destroys that proxy while the
     * message is in progress. */
    struct participant_proxy** outer = nullptr;
    if (owner->sender_slot != nullptr) {
        // The previous slot is saved and put back at the end, so a run nested inside a callback of
        // the same owner doesn't leave the outer one without its slot.
        outer = *owner->sender_slot;
        *owner->sender_slot = &w.mr.ptcp_proxy;
    }
    /* Faults the parsers find are the owner's. */
    struct rx_faults* outer_faults = rx_faults_enter(owner->faults);

    bool ok = true;
    while (info.next_pos < size) {
        struct submessage_header sh;
        if (!msg_des_submsg_header(&info, &sh)) {
            ok = false;
            break;
        }
        uint32_t len = sh.octets_to_next_header;
        /* 0 stretches the submessage to the end of the message, except for
         * the two kinds that may be empty. */
        if (len == 0 && sh.submessage_id != PAD && sh.submessage_id != INFO_TS) {
            // The 4 octets are the submessage header. With size 100 and next_pos 60 the length
            // becomes 36, and the next position is exactly 100, which ends the loop.
            len = (uint32_t)size - info.next_pos - 4u;
            // Written back because the handlers compute the end of their body from this field.
            sh.octets_to_next_header = (uint16_t)len;
        }
        process_submsg(&w, &info, &sh);
        // Kept in 32 bits and compared with size before narrowing. From 60000, a length of 10000
        // gives 70004; cut to 16 bits that would be 4468, and the walk would jump backwards.
        const uint32_t next = (uint32_t)info.next_pos + 4u + len;
        if (next >= size) break;
        info.next_pos = (uint16_t)next;
    }

    // The loop leaves by break, not return, so the fault sink and the sender slot are restored
    // after a bad submessage header too. The slot must not outlive w, which it points into.
    rx_faults_leave(outer_faults);
    if (owner->sender_slot != nullptr) *owner->sender_slot = outer;
    return ok;
}

} /* extern "C" */

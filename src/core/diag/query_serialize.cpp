/* Reply payloads of the diagnostic queries: the 60-byte header that echoes
 * the request, then the command's records. Each builder is one pass of a
 * reply run (rtps_msg_payload_fn): true when the reply is complete. */
#include <stdio.h>
#include <string.h>

#include "lumo/core/diag/diag.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/utils/log.h"
#include "mcdr/mcdr.h"
#include "mcdr/mcdr_serialize.h"

namespace
{

// Every builder writes the header first and then reads participant state to fill in its records.
// Only the endpoint list can span several messages: it keeps its position in the
// query_reply_data_info, which must therefore be the same object on each pass of a run. The other
// builders finish in one pass, and if they cannot find their endpoint they leave a header-only
// reply or an empty list. List entries are tried on a copy of the stream, and their number is
// patched in afterwards through count_slot. Field order has to match the readers in
// query_interface.cpp.
constexpr uint8_t KIND_WRITER = 0x03;
constexpr uint8_t KIND_READER = 0x04;

bool put_bytes(lumo_cdr_t* cdr, const void* p, uint32_t n)
{
    return mcdr_serialize_array_uint8_t(cdr, static_cast<const uint8_t*>(p), n);
}

bool put_guid(lumo_cdr_t* cdr, const rtps_guid_prefix& prefix, const rtps_entity_id& eid)
{
    return put_bytes(cdr, prefix.id, GUID_PREFIX_SIZE) && put_bytes(cdr, &eid, sizeof(eid));
}

/* A text of at most `max` - 1 characters, cut there if longer. */
bool put_text(lumo_cdr_t* cdr, const char* text, size_t max)
{
    char buf[QUERY_TYPE_NAME_MAX];
    // The local buffer bounds the text even when the caller's limit is larger.
    if (max > sizeof(buf)) max = sizeof(buf);
    // snprintf terminates the text within max bytes: with max 8, "temperature" becomes "tempera".
    // A null text is sent as an empty string.
    snprintf(buf, max, "%s", text != nullptr ? text : "");
    return mcdr_serialize_string(cdr, buf);
}

/* Holds the offset of a uint32 count and patches it at the end. */
struct count_slot {
    size_t off = 0;
    bool open(lumo_cdr_t* cdr)
    {
        // Aligning before taking the offset matters: otherwise the padding would be inserted after
        // off was recorded, and close would patch the wrong bytes.
        if (!mcdr_serialize_align_to(cdr, 4)) return false;
        off = mcdr_buffer_offset(cdr);
        return mcdr_serialize_uint32_t(cdr, 0);
    }
    void close(lumo_cdr_t* cdr, uint32_t n) const
    {
        // The patch is raw bytes, so little-endian order is spelled out to match the encapsulation
        // in the header. For n = 258 the bytes are 02 01 00 00.
        const uint8_t le[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16),
                               (uint8_t)(n >> 24)};
        (void)mcdr_fill_buffer_with_offset(cdr, off, le, sizeof(le));
    }
};

// Checks the pointers the builders dereference. On null they return true, since returning false
// would ask for another pass with the same unusable argument.
query_reply_data_info* info_of(lumo_cdr_t* cdr, void* arg)
{
    auto* info = static_cast<query_reply_data_info*>(arg);
    if (cdr == nullptr || info == nullptr || info->ptcp == nullptr || info->ptcp->attr == nullptr)
        return nullptr;
    return info;
}

bool put_endpoint(lumo_cdr_t* cdr, const participant* ptcp, uint8_t type, uint16_t matched,
                  rtps_entity_id eid, const char* topic, const char* type_name)
{
    // The matched count is widened to the 32-bit field that the parser reads.
    return mcdr_serialize_uint8_t(cdr, type) && mcdr_serialize_int32_t(cdr, matched) &&
           put_guid(cdr, ptcp->guid_prefix, eid) && put_text(cdr, topic, QUERY_TOPIC_NAME_MAX) &&
           put_text(cdr, type_name, QUERY_TYPE_NAME_MAX);
}

/* Adds one endpoint list entry when the message stays within
 * MAX_DIAG_LENGTH; the stream is untouched otherwise. */
template <typename Put> bool add_entry(lumo_cdr_t* cdr, Put put)
{
    lumo_cdr_t work;
    mcdr_copy_buffer(&work, cdr);
    // The offset counts everything in the stream so far, header included, not just this entry. An
    // entry that ends exactly at MAX_DIAG_LENGTH is still accepted.
    if (!put(&work) || mcdr_buffer_has_error(&work) || mcdr_buffer_offset(&work) > MAX_DIAG_LENGTH)
        return false;
    *cdr = work;
    return true;
}

/* Matched GUIDs of one endpoint, as many as the message holds. */
template <typename Proxy, typename Ep> uint32_t put_matches(lumo_cdr_t* cdr, Ep* ep)
{
    uint32_t n = 0;
    Proxy* p;
    foreach_mempool_avail_data(&ep->proxies, p)
    {
        // A proxy without a participant proxy has no GUID prefix to report. It is skipped and not
        // counted, so the count equals the entries actually written.
        if (p->ptcp_proxy == nullptr) continue;
        const rtps_guid_prefix prefix = p->ptcp_proxy->guid.prefix;
        const rtps_entity_id eid = p->eid;
        // When the message is full the remaining matches are left out, because this reply has no
        // continuation.
        if (!add_entry(cdr, [&](lumo_cdr_t* c) { return put_guid(c, prefix, eid); })) break;
        n++;
    }
    return n;
}

} // namespace

extern "C" {

// Echoes the sequence number and command, which lets the requester pair the reply with its query.
// The GUID prefixes are taken from the requester's proxy.
bool query_serialize_header(lumo_cdr_t* cdr, const struct query_reply_data_info* info)
{
    if (cdr == nullptr || info == nullptr || info->ptcp_proxy == nullptr) return false;
    static const uint8_t head[8] = {0, 0, 0, 0, 0x00, 0x01, 0, 0};
    // An empty CDR string is length 1 and a terminator. The three padding bytes are included here,
    // so the command that follows is aligned.
    static const uint8_t empty_string[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const rtps_guid_prefix& requester = info->ptcp_proxy->guid.prefix;
    uint8_t reader_head[4] = {0, 0, 0, 0};
    if (info->receiver != nullptr) memcpy(reader_head, info->receiver, sizeof(reader_head));
    return put_bytes(cdr, head, sizeof(head)) &&
           put_guid(cdr, requester, ENTITYID_DIAG_REQUEST_WRITER) &&
           mcdr_serialize_int32_t(cdr, info->query_sn.high) &&
           mcdr_serialize_uint32_t(cdr, info->query_sn.low) &&
           put_bytes(cdr, requester.id, GUID_PREFIX_SIZE) &&
           put_bytes(cdr, reader_head, sizeof(reader_head)) &&
           put_bytes(cdr, empty_string, sizeof(empty_string)) &&
           mcdr_serialize_int32_t(cdr, info->cmd_kind);
}

// Lists the writers and then the readers, over as many messages as needed. With 10 writers and
// room for 6, the first pass sends indexes 0 to 5, leaves w_index at 6 and returns false. The next
// pass writes a new header and count and continues at index 6.
bool query_serialize_ptcp_wr_info_reply(lumo_cdr_t* cdr, void* arg)
{
    query_reply_data_info* info = info_of(cdr, arg);
    if (info == nullptr) return true;
    participant* ptcp = info->ptcp;
    // Remembered because the "more" byte is known only after the entries are written, and the
    // payload need not start at offset 0 of the stream.
    const size_t head = mcdr_buffer_offset(cdr);
    count_slot count;
    if (!query_serialize_header(cdr, info) || !count.open(cdr)) return true;

    uint32_t n = 0;
    bool full = false;
    for (; info->w_index < ptcp->attr->writer_num; info->w_index++) {
        const writer* w = ptcp_get_writer_by_index(ptcp, info->w_index);
        if (!add_entry(cdr, [&](lumo_cdr_t* c) {
                return put_endpoint(c, ptcp, STATICTIC_ENTITY_WRITER,
                                    mem_pool_avail_blk_cnt(&w->proxies), writer_get_eid(w),
                                    writer_get_topicname(w), writer_get_typename(w));
            })) {
            full = true;
            // Leaving by break skips the increment, so the writer that did not fit is the first
            // one tried on the next pass.
            break;
        }
        n++;
    }
    // Readers wait until all writers are out. On a pass that resumes among the readers, the writer
    // loop ends at once because w_index has already reached writer_num.
    for (; !full && info->r_index < ptcp->attr->reader_num; info->r_index++) {
        const reader* r = ptcp_get_reader_by_index(ptcp, info->r_index);
        if (!add_entry(cdr, [&](lumo_cdr_t* c) {
                return put_endpoint(c, ptcp, STATICTIC_ENTITY_READER,
                                    mem_pool_avail_blk_cnt(&r->proxies), reader_get_eid(r),
                                    reader_get_topicname(r), reader_get_typename(r));
            })) {
            full = true;
            break;
        }
        n++;
    }
    // The count covers this message only, not the whole list.
    count.close(cdr, n);
    if (!full) return true;
    // Without this exit the run would repeat forever, since the same entry would fail again on
    // each pass.
    if (n == 0) {
        /* The entry does not fit an empty message either: another message
         * would not get further. */
        pr_warn("Endpoint list reply ends early: an entry exceeds %u bytes.",
                (unsigned)MAX_DIAG_LENGTH);
        return true;
    }
    // Sets the first header byte, which read_header turns into the "more" flag.
    const uint8_t more = 1;
    (void)mcdr_fill_buffer_with_offset(cdr, head, &more, 1);
    return false;
}

// Resolves the target entity by its kind. An unknown kind or a missing endpoint still produces a
// count of 0, so the requester gets an empty list rather than a reply without a body.
bool query_serialize_wr_match_guids_reply(lumo_cdr_t* cdr, void* arg)
{
    query_reply_data_info* info = info_of(cdr, arg);
    if (info == nullptr) return true;
    count_slot count;
    if (!query_serialize_header(cdr, info) || !count.open(cdr)) return true;
    const rtps_entity_id target = info->cmd_arg.eid;
    uint32_t n = 0;
    if (target.entity_kind == KIND_WRITER) {
        // Only the entity id is used for the lookup. The prefix of the requested GUID is not
        // compared with this participant.
        writer* w = ptcp_get_writer_with_eid(info->ptcp, target);
        if (w == nullptr)
            pr_warn("find local_writer failed");
        else
            n = put_matches<reader_proxy>(cdr, w);
    } else if (target.entity_kind == KIND_READER) {
        reader* r = ptcp_get_reader_with_eid(info->ptcp, target);
        if (r == nullptr)
            pr_warn("find local_reader failed");
        else
            n = put_matches<writer_proxy>(cdr, r);
    } else {
        pr_warn("get WR_MatchGuids_reply failed!");
    }
    count.close(cdr, n);
    return true;
}

bool query_serialize_w_send_info_reply(lumo_cdr_t* cdr, void* arg)
{
    query_reply_data_info* info = info_of(cdr, arg);
    if (info == nullptr || !query_serialize_header(cdr, info)) return true;
    const writer* w = ptcp_get_writer_with_eid(info->ptcp, info->cmd_arg.eid);
    // The header is already in the stream, so the reply goes out without a body and the parser
    // reports has_body as false.
    if (w == nullptr) {
        pr_err(ERR_INVALID, "find local_writer failed");
        return true;
    }
    (void)(mcdr_serialize_uint32_t(cdr, 0) && mcdr_serialize_uint32_t(cdr, w->committed_sample) &&
           mcdr_serialize_uint32_t(cdr, 0) && mcdr_serialize_int64_t(cdr, 0) &&
           mcdr_serialize_int64_t(cdr, 0));
    // committed_sample lands in the parser's send_count. The average length, throughput and both
    // timestamps are sent as 0 to keep the record's full layout.
    return true;
}

bool query_serialize_r_recv_info_reply(lumo_cdr_t* cdr, void* arg)
{
    query_reply_data_info* info = info_of(cdr, arg);
    if (info == nullptr || !query_serialize_header(cdr, info)) return true;
    const reader* r = ptcp_get_reader_with_eid(info->ptcp, info->cmd_arg.eid);
    if (r == nullptr) {
        pr_warn("find reader failed by guid");
        return true;
    }
    // Stands in for both per-writer GUIDs, since the totals are not split by remote writer. The
    // sizes before the received and lost counters are 1, for a single total each. The six zeros
    // after them keep rejected_sample in its position.
    const rtps_guid zero = {};
    (void)(mcdr_serialize_uint32_t(cdr, 1) && put_guid(cdr, zero.prefix, zero.eid) &&
           mcdr_serialize_uint64_t(cdr, r->committed_sample) && mcdr_serialize_uint32_t(cdr, 1) &&
           put_guid(cdr, zero.prefix, zero.eid) && mcdr_serialize_uint64_t(cdr, r->lost_sample) &&
           mcdr_serialize_uint32_t(cdr, 0) && mcdr_serialize_uint32_t(cdr, 0) &&
           mcdr_serialize_uint32_t(cdr, 0) && mcdr_serialize_uint32_t(cdr, 0) &&
           mcdr_serialize_uint32_t(cdr, 0) && mcdr_serialize_uint32_t(cdr, 0) &&
           mcdr_serialize_uint32_t(cdr, r->rejected_sample));
    return true;
}

bool query_serialize_topic_info_reply(lumo_cdr_t* cdr, void* arg)
{
    query_reply_data_info* info = info_of(cdr, arg);
    if (info == nullptr || !query_serialize_header(cdr, info)) return true;
    participant* ptcp = info->ptcp;
    const writer* w = ptcp_get_writer_with_topic(ptcp, info->topic_name);
    const reader* r = ptcp_get_reader_with_topic(ptcp, info->topic_name);
    // The record describes one endpoint, so exactly one of the two must exist. If the topic has
    // neither, or has both a local writer and a local reader, the reply stays header-only.
    if ((w == nullptr) == (r == nullptr)) {
        pr_warn("find writer/reader failed by topic");
        return true;
    }
    // From here one pointer is null, and each conditional below reads only the other one. A writer
    // fills send_count and a reader fills the received, lost and rejected counts, with 0 in the
    // fields that do not apply.
    const bool is_writer = w != nullptr;
    (void)(mcdr_serialize_uint8_t(cdr,
                                  is_writer ? STATICTIC_ENTITY_WRITER : STATICTIC_ENTITY_READER) &&
           put_guid(cdr, ptcp->guid_prefix, is_writer ? writer_get_eid(w) : reader_get_eid(r)) &&
           mcdr_serialize_uint32_t(cdr, is_writer ? w->committed_sample : 0) &&
           mcdr_serialize_uint32_t(cdr, is_writer ? 0 : r->committed_sample) &&
           mcdr_serialize_uint32_t(cdr, is_writer ? 0 : r->lost_sample) &&
           mcdr_serialize_uint32_t(cdr, is_writer ? 0 : r->rejected_sample) &&
           put_text(cdr, ptcp->attr->name, QUERY_PTCP_NAME_MAX));
    return true;
}

} /* extern "C" */

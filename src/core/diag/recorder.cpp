/* Recorder: commands that switch local endpoints' mirror modes, their echo,
 * and the mirrored copies of sent and received messages. */
#include "lumo/core/diag/recorder.h"

#include <string.h>

#include "lumo/core/diag/diag.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/errno.h"
#include "lumo/rtps/wire.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"
#include "mcdr/mcdr.h"

namespace
{

// Only these two kind octets can be switched; entity_set_mode answers false for every other one.
constexpr uint8_t KIND_WRITER = 0x03;
constexpr uint8_t KIND_READER = 0x04;

/* Copies that a received message is too long for: the sender decides the
 * length, so the line is limited. */
lumo_log_limit too_long;

// Borrowed view of the request bytes, passed as the untyped argument of recorder_reply_request. It
// lives on the stack of recorder_reply_data, so it must not be kept after that call returns.
struct echo_view {
    const uint8_t* data;
    uint16_t size;
};

// Built byte by byte, so p needs no alignment. The bytes 0x12 0x34 give 0x3412 when le is set and
// 0x1234 otherwise.
uint16_t load16(const uint8_t* p, bool le)
{
    return le ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
}

void store16(uint8_t* p, uint16_t v, bool le)
{
    p[le ? 0 : 1] = (uint8_t)v;
    p[le ? 1 : 0] = (uint8_t)(v >> 8);
}

// Takes the id from the participant's locator at index 0; 0 stands for "no such locator".
uint16_t own_app_id(const participant* ptcp)
{
    const udp_info* own = ptcp_locator_udp_ipaddr(ptcp, 0);
    return own != nullptr ? get_app_id_from_ip(own->addr) : 0;
}

// The trailer is little-endian whatever the byte order of the message around it: `from` at offset
// 0, `to` at 2, the entity id as raw bytes from 4 on.
void put_trailer(uint8_t* t, uint16_t from, uint16_t to, rtps_entity_id eid)
{
    store16(t, from, true);
    store16(t + 2, to, true);
    memcpy(t + 4, &eid, sizeof(eid));
}

/* The mode of the local endpoint `eid` names; false for a kind that is
 * neither a user writer nor a user reader. A number without an endpoint is
 * skipped. */
bool entity_set_mode(participant* ptcp, rtps_entity_id eid, uint8_t mode)
{
    if (eid.entity_kind == KIND_WRITER) {
        writer* w = ptcp_get_writer_with_eid(ptcp, eid);
        if (w != nullptr) w->writer_status.record_mode = mode & 3u;
        return true;
    }
    if (eid.entity_kind == KIND_READER) {
        reader* r = ptcp_get_reader_with_eid(ptcp, eid);
        if (r != nullptr) r->record_mode = mode & 3u;
        return true;
    }
    return false;
}

void entity_recorder_entrance_enable(participant* ptcp, rtps_entity_id eid)
{
    if (!entity_set_mode(ptcp, eid, SOA_CMD_ENTRANCE))
        pr_err(ERR_INVALID, "Unknown entity_kind: %d.", eid.entity_kind);
}

void entity_recorder_export_enable(participant* ptcp, rtps_entity_id eid)
{
    if (!entity_set_mode(ptcp, eid, SOA_CMD_EXPORT))
        pr_err(ERR_INVALID, "Unknown entity_kind: %d.", eid.entity_kind);
}

void entity_recorder_disable(participant* ptcp, rtps_entity_id eid)
{
    if (!entity_set_mode(ptcp, eid, SOA_CMD_DISABLE))
        pr_err(ERR_INVALID, "Unknown entity_kind: %d.", eid.entity_kind);
}

} // namespace

extern "C" {

const uint16_t recorder_extra_flag = EXTRA_FLAGS_RECORDER_DATA;

// The id is the last two octets of the address in network order: a third octet of 1 and a fourth
// of 5 give 0x0105, that is 261. A null address gives 0.
uint16_t get_app_id_from_ip(const uint8_t addr[4])
{
    return addr != nullptr ? (uint16_t)(addr[2] << 8 | addr[3]) : 0;
}

// Merges the mode set by command with the configured one. EXPORT on either side wins, so a disable
// command cannot switch off a writer whose configuration says EXPORT. ENTRANCE needs the other
// side to be no higher than ENTRANCE; what is left counts as disabled.
uint8_t recorder_writer_mode(const struct writer* w)
{
    if (w == nullptr || w->attr == nullptr) return SOA_CMD_DISABLE;
    const uint8_t m = w->writer_status.record_mode;
    const uint8_t c = w->attr->ep_attr.recorder_cfg;
    if (m == SOA_CMD_EXPORT || c == SOA_CMD_EXPORT) return SOA_CMD_EXPORT;
    if ((m == SOA_CMD_ENTRANCE && c <= SOA_CMD_ENTRANCE) ||
        (c == SOA_CMD_ENTRANCE && m <= SOA_CMD_ENTRANCE))
        return SOA_CMD_ENTRANCE;
    return SOA_CMD_DISABLE;
}

// Walks a sequence of commands, each a head with a command and a count, followed by that many
// entity ids. With 4-byte ids, a count of 2 needs 8 more bytes after the head. A tail shorter than
// a head ends the walk.
void recorder_request_on_data(struct participant* ptcp, const uint8_t* data, uint16_t size,
                              bool little_endian)
{
    if (ptcp == nullptr || data == nullptr) return;
    size_t off = 0;
    // off never exceeds size, which keeps this unsigned subtraction from wrapping; the length
    // check on the ids below preserves that.
    while (size - off >= RECORDER_CMD_HEAD_SIZE) {
        const uint16_t cmd = load16(data + off, little_endian);
        const uint16_t count = load16(data + off + 2, little_endian);
        off += RECORDER_CMD_HEAD_SIZE;
        // A command whose ids are cut short is dropped before any of them is applied. Commands
        // handled earlier in the same data stay in effect.
        if ((size_t)count * sizeof(rtps_entity_id) > size - off) return;
        for (uint16_t i = 0; i < count; ++i, off += sizeof(rtps_entity_id)) {
            rtps_entity_id eid;
            // Copied out because the id can start at any byte of the payload.
            memcpy(&eid, data + off, sizeof(eid));
            switch (cmd) {
            case SOA_CMD_DISABLE:
                entity_recorder_disable(ptcp, eid);
                break;
            case SOA_CMD_ENTRANCE:
                entity_recorder_entrance_enable(ptcp, eid);
                break;
            case SOA_CMD_EXPORT:
                entity_recorder_export_enable(ptcp, eid);
                break;
            // The ids of an unknown command are still stepped over, so the next command is found
            // at the right offset.
            default:
                break;
            }
        }
    }
}

// Callback that fills the body of the reply. A size of 0 appends nothing and still returns true,
// so an empty echo is not treated as a failure.
bool recorder_reply_request(lumo_cdr_t* cdr, void* arg)
{
    const echo_view* v = static_cast<const echo_view*>(arg);
    if (cdr != nullptr && v != nullptr && v->size != 0)
        mcdr_buffer_append_data(cdr, v->data, v->size);
    return true;
}

int32_t recorder_reply_data(struct participant* ptcp, const uint8_t* data, uint16_t size)
{
    if (ptcp == nullptr) {
        pr_info("Invalid parameters.");
        return -1;
    }
    if (ptcp->recorder_proxy == nullptr) {
        pr_info("Has no recorder_proxy.");
        return -1;
    }
    // Null data becomes size 0, which keeps the callback from reading through the pointer.
    echo_view v = {data, data != nullptr ? size : (uint16_t)0};
    return diag_reply_send_data(ptcp, ptcp->recorder_proxy, EXTRA_FLAGS_RECORDER_CMD,
                                recorder_reply_request, &v);
}

// Mirrors an outgoing message without copying it: the DATA is patched in the writer's own buffer,
// a trailer is appended, the result is sent to the recorder, and then the buffer is put back. The
// buffer must not be used by anyone else meanwhile.
int32_t recorder_send_writer_record(struct participant* ptcp, lumo_cdr_t* cdr,
                                    struct writer_cache_change* wcc, const locator_t* loc,
                                    struct writer* w, uint32_t submessage_header_offset)
{
    if (ptcp == nullptr || cdr == nullptr || wcc == nullptr || loc == nullptr || w == nullptr) {
        pr_info("Invalid parameters.");
        return -1;
    }
    if (ptcp->recorder_proxy == nullptr) return -1;
    const locator_t* to = diag_reply_locator(ptcp, ptcp->recorder_proxy);
    const size_t len = mcdr_buffer_offset(cdr);
    uint8_t* msg = mcdr_get_buffer(cdr);
    const size_t sub = submessage_header_offset;
    if (to == nullptr || msg == nullptr || sub + DATA_FIXED_SIZE > len || msg[sub] != DATA)
        return -1;
    // Checked before the first byte is changed, so this failure needs no restoring.
    if (mcdr_buffer_remaining(cdr) < RECORDER_TRAILER_SIZE) {
        pr_err(ERR_INVALID, "Writer send soa log has error,\t\t\t\tbuffer size is %u",
               (unsigned)mcdr_buffer_size(cdr));
        return -ERR_NOBUFS;
    }

    // One span covers both patched fields and the bytes between them. With extra flags at 4 and
    // the reader id at 8, as RTPS lays out a DATA, that is 8 + 4 - 4 = 8 bytes.
    uint8_t saved[DATA_READER_ID_OFFSET + sizeof(rtps_entity_id) - DATA_EXTRA_FLAGS_OFFSET];
    memcpy(saved, msg + sub + DATA_EXTRA_FLAGS_OFFSET, sizeof(saved));
    uint8_t trailer[RECORDER_TRAILER_SIZE];
    put_trailer(trailer, own_app_id(ptcp), get_app_id_from_ip(loc->ipv4_addr), writer_get_eid(w));
    (void)mcdr_buffer_append_data(cdr, trailer, sizeof(trailer));
    store16(msg + sub + DATA_EXTRA_FLAGS_OFFSET, recorder_extra_flag, true);
    memcpy(msg + sub + DATA_READER_ID_OFFSET, &ENTITYID_DIAG_REPLY_READER, sizeof(rtps_entity_id));

    const int32_t ret =
        ptcp_send_buffer_to(ptcp, msg, (uint32_t)(len + sizeof(trailer)), to, false);
    /* The next destinations get the message as the writer built it. */
    mcdr_reset_buffer_offset(cdr, len);
    memcpy(msg + sub + DATA_EXTRA_FLAGS_OFFSET, saved, sizeof(saved));
    // Looked at only after the buffer is restored, so a failed send also leaves the writer's
    // message intact.
    if (ret != 0) {
        pr_err(ERR_INVALID, "Writer send soa log has error,\t\t\t\tbuffer size is %u",
               (unsigned)mcdr_buffer_size(cdr));
        return ret;
    }
    return 0;
}

// Mirrors a received message. The input is const, so the copy is built in the participant's
// transmit buffer. For a 200-byte message whose payload starts at 60 and is 100 long, `end` is
// 160: 160 bytes are copied, then the trailer, then the last 40.
int32_t recorder_send_reader_record(struct participant* ptcp, struct message_processing_info* info,
                                    const uint8_t* data, uint16_t size, struct reader* r)
{
    if (ptcp == nullptr || info == nullptr || info->data == nullptr || data == nullptr ||
        r == nullptr) {
        pr_info("Invalid parameters.");
        return -1;
    }
    const locator_t* to = diag_reply_locator(ptcp, ptcp->recorder_proxy);
    if (to == nullptr) {
        pr_info("Soa log no remote recorder proxy or loc is NULL.");
        return -1;
    }
    const uint8_t* msg = info->data;
    const size_t sub = info->next_pos;
    // The payload must lie behind the fixed part of this DATA and end inside the message; the
    // split point and the length of the rest are computed from it.
    if (sub + DATA_FIXED_SIZE > info->size || msg[sub] != DATA ||
        data < msg + sub + DATA_FIXED_SIZE || data + size > msg + info->size)
        return -1;
    lumo_cdr_t* tx = ptcp_get_tx_buffer(ptcp);
    if (tx == nullptr || (size_t)info->size + RECORDER_TRAILER_SIZE > mcdr_buffer_size(tx)) {
        pr_err_limited(&too_long, ERR_INVALID, "Received messages too long to mirror",
                       "Reader send soa log error, need more buffer space!");
        return -1;
    }

    /* The copy: the message up to the end of the DATA, the trailer, the rest. */
    const size_t end = (size_t)(data - msg) + size;
    // The flag is stored in the byte order the submessage announces, because the copy keeps that
    // announcement.
    const bool le = (msg[sub + 1] & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
    uint8_t trailer[RECORDER_TRAILER_SIZE];
    const ptcp_locator_pair* rec = ptcp_proxy_pairs(ptcp->recorder_proxy);
    put_trailer(trailer, get_app_id_from_ip(rec->meta_uc_loc.ipv4_addr), own_app_id(ptcp),
                reader_get_eid(r));
    // This discards whatever the transmit buffer held, so the caller must not have a half-built
    // message there.
    mcdr_reset_buffer(tx);
    uint8_t* copy = mcdr_get_buffer(tx);
    if (!mcdr_buffer_append_data(tx, msg, end) ||
        !mcdr_buffer_append_data(tx, trailer, sizeof(trailer)) ||
        !mcdr_buffer_append_data(tx, msg + end, info->size - end))
        return -1;
    store16(copy + sub + DATA_EXTRA_FLAGS_OFFSET, recorder_extra_flag, le);
    memcpy(copy + sub + DATA_READER_ID_OFFSET, &ENTITYID_DIAG_REPLY_READER, sizeof(rtps_entity_id));
    return ptcp_send_buffer_to(ptcp, copy, (uint32_t)mcdr_buffer_offset(tx), to, false);
}

} /* extern "C" */

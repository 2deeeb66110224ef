/* Encapsulation header of serialized payloads, and the readers of received
 * submessages. Identifiers are read strictly: a sample is plain CDR (00 00 /
 * 00 01), a parameter list is PL_CDR (00 02 / 00 03); XCDR2 and anything else
 * is refused rather than misread. */
#include "lumo/rtps/message.h"

#include <string.h>

#include "lumo/core/cdr/helpers.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/errno.h"
#include "lumo/rtps/discovery.h"
#include "lumo/utils/log.h"
#include "mcdr/mcdr.h"

namespace
{

// The kind the caller expects, not one found in the data: a PL_CDR identifier is refused where
// ENCAP_CDR is asked for, and the other way round.
enum encapsulation_kind { ENCAP_CDR, ENCAP_PL_CDR };

/* Identifier bytes -> byte order; false for any identifier of the other
 * kind or unknown. */
bool encapsulation_order(const uint8_t id[2], encapsulation_kind kind, bool* is_le)
{
    if (id[0] != 0x00) return false;
    // The big endian value comes first and the little endian one is the next number. With
    // ENCAP_PL_CDR, id 00 03 equals be + 1 and sets *is_le to true, while 00 01 matches neither
    // value and is refused.
    uint8_t be = kind == ENCAP_CDR ? 0x00 : 0x02;
    if (id[1] != be && id[1] != be + 1) return false;
    *is_le = id[1] == be + 1;
    return true;
}

} // namespace

// Reads the header through the stream itself, so on success the stream stands on the first
// parameter with its byte order set. The header bytes behind the identifier are consumed without
// being looked at, so no padding count is taken off here.
bool msg_deser_config_opts(lumo_cdr_t* cdr)
{
    if (!cdr || cdr->error) return false;
    uint8_t header[ENCAPSULATION_HEADER_SIZE];
    if (!mcdr_deserialize_array_byte_1(cdr, header, sizeof(header))) return false;
    bool is_le;
    if (!encapsulation_order(header, ENCAP_PL_CDR, &is_le)) {
        // The stream is marked as well as false returned, so a second call on it is refused at the
        // entry check.
        cdr->error = true;
        return false;
    }
    mcdr_buffer_set_little_endian(cdr, is_le);
    return true;
}

// Opens a received sample for reading. The stream gets a pointer into payload->data rather than a
// copy made here, so the payload has to stay alive while the stream is in use.
int32_t mcdr_init_from_serialized_payload(lumo_cdr_t* cdr, const struct serialized_payload* payload)
{
    if (!cdr) return -1;
    /* Until proven good the stream is empty and refuses everything. */
    mcdr_init_buffer(cdr, nullptr, 0);
    // A payload of just the header is refused too, which keeps body above zero in the subtraction
    // below.
    if (!payload || !payload->data || payload->recv_size <= ENCAPSULATION_HEADER_SIZE) return -1;
    const uint8_t* d = payload->data;
    bool is_le;
    if (!encapsulation_order(d, ENCAP_CDR, &is_le)) return -1;
    uint32_t body = payload->recv_size - ENCAPSULATION_HEADER_SIZE;
    // The low two bits of the last header byte count the padding behind the sample. With an 8-byte
    // body and d[3] = 3 the stream ends after 5 bytes, so padding is not read as data.
    uint32_t padding = d[3] & 0x03u;
    // A 1-byte body that claims 3 bytes of padding would otherwise wrap the unsigned length below
    // to a huge value.
    if (padding > body) return -1;
    mcdr_init_buffer_offset_endian(cdr, payload->data + ENCAPSULATION_HEADER_SIZE, body - padding,
                                   0, is_le);
    return 0;
}

// Finishes a sample whose fields are already serialized: pads the body, then fills the header room
// in front of it. The header is written last because it carries the padding count, which is known
// only once the body is complete.
bool mcdr_serialized_payload_header(lumo_cdr_t* cdr, struct serialized_payload* payload)
{
    if (!cdr || !payload || !payload->data || cdr->error) return false;
    /* The body stream must be the one opened just behind the header. */
    if (cdr->start != payload->data + ENCAPSULATION_HEADER_SIZE ||
        payload->length < ENCAPSULATION_HEADER_SIZE) {
        cdr->error = true;
        return false;
    }
    // The growth between the two lengths is the padding. A 13-byte body becomes 16, so 3 goes into
    // the last header byte and mcdr_init_from_serialized_payload takes those 3 off again.
    size_t before = mcdr_buffer_length(cdr);
    if (!mcdr_serialize_align_to(cdr, 4)) return false;
    size_t after = mcdr_buffer_length(cdr);
    // Keeps the sum stored in recv_size below from wrapping 32 bits.
    if (after > UINT32_MAX - ENCAPSULATION_HEADER_SIZE) {
        cdr->error = true;
        return false;
    }
    lumo_cdr_t head;
    // A second stream over the header room alone, so the position of the body stream is left as it
    // is.
    mcdr_init_buffer(&head, payload->data, ENCAPSULATION_HEADER_SIZE);
    // The identifier is fixed to little endian whatever the stream is set to, so the body has to
    // be serialized in that order beforehand.
    const uint8_t header[ENCAPSULATION_HEADER_SIZE] = {SCHEME_CDR_LE[0], SCHEME_CDR_LE[1], 0x00,
                                                       (uint8_t)(after - before)};
    if (!mcdr_buffer_append_data(&head, header, sizeof(header))) return false;
    // recv_size covers header, body and padding, the same total that
    // mcdr_init_from_serialized_payload expects.
    payload->recv_size = (uint32_t)(after + ENCAPSULATION_HEADER_SIZE);
    return true;
}

/* Submessage readers. Fields are assembled byte by byte, so the result does
 * not depend on the machine's order or on alignment. */
namespace
{

// A cursor without an end: the rd functions advance p unchecked, so the bytes must be proven
// present first, by submsg_body or by the word count of a set. The order flag matters to the
// number readers and is ignored by rd_bytes.
struct wire_in {
    const uint8_t* p;
    bool le;
};

// Bytes 01 02 give 0x0201 when le is set and 0x0102 when it is not.
uint16_t rd16(wire_in& w)
{
    uint16_t v = w.le ? (uint16_t)(w.p[0] | (w.p[1] << 8)) : (uint16_t)((w.p[0] << 8) | w.p[1]);
    w.p += 2;
    return v;
}

uint32_t rd32(wire_in& w)
{
    const uint8_t* p = w.p;
    // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    uint32_t v =
        w.le ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
             : (uint32_t)p[3] | (uint32_t)p[2] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[0] << 24;
    w.p += 4;
    return v;
}

void rd_bytes(wire_in& w, void* dst, size_t n)
{
    memcpy(dst, w.p, n);
    w.p += n;
}

// The high half comes first in either byte order; le affects just the bytes inside each 32-bit
// half.
void rd_sn(wire_in& w, struct rtps_sn* sn)
{
    sn->high = (int32_t)rd32(w);
    sn->low = rd32(w);
}

void rd_eid(wire_in& w, struct rtps_entity_id* eid)
{
    rd_bytes(w, eid, sizeof(*eid));
}

/* The whole submessage lies in the message and its body is at least `min`
 * bytes; gives a reader standing on the body. */
bool submsg_body(const struct message_processing_info* info, const struct submessage_header* hdr,
                 uint32_t min, wire_in* w)
{
    if (!info || !hdr || !info->data) return false;
    // The 4 below is the submessage header in front of the body: a length of 24 needs 28 bytes
    // from the current position. A length of 0 has no special meaning here and fails a nonzero
    // minimum.
    uint32_t len = hdr->octets_to_next_header;
    if (len < min || (uint32_t)msg_get_remaining_size(info) < 4u + len) return false;
    // The position in info stays on the submessage header, so stepping to the next submessage is
    // left to the caller.
    w->p = msg_get_cur_pos(info) + 4;
    w->le = (hdr->flags & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
    return true;
}

/* A set: base, num_bits, then ceil(num_bits / 32) words that must lie in the
 * body (`left` bytes from the set on, `tail` more needed behind the words). */
bool rd_sn_set(wire_in& w, uint32_t left, uint32_t tail, struct rtps_sn_set* set)
{
    // These 12 bytes, 8 of base and 4 of num_bits, are read before left is looked at, so the
    // caller's body minimum has to cover them.
    rd_sn(w, &set->base);
    set->num_bits = rd32(w);
    // Must come before the word count: it bounds the writes into bitmap and keeps num_bits + 31
    // from wrapping.
    if (set->num_bits > SNS_NUM_BITS) {
        pr_rx(rx_faults_current(), RX_FAULT_BITMAP, "bitmap info error!");
        return false;
    }
    // Rounds up, so 33 bits need 2 words. An ACKNACK, with 4 bytes of tail, then needs left to be
    // at least 12 + 8 + 4 = 24.
    uint32_t words = (set->num_bits + 31) / 32;
    if (left < 12 + 4 * words + tail) return false;
    memset(set->bitmap, 0, sizeof(set->bitmap));
    for (uint32_t i = 0; i < words; ++i)
        set->bitmap[i] = rd32(w);
    // Bit 0 of the set is the top bit of the first word, so unused bits sit at the low end. With
    // 33 bits the mask for the second word is ~0x7FFFFFFF, which keeps 0x80000000. A remainder of
    // 0 is skipped: the last word is full, or there are no words and words - 1 would be no valid
    // index.
    if (set->num_bits % 32 != 0) set->bitmap[words - 1] &= ~(0xFFFFFFFFu >> (set->num_bits % 32));
    return true;
}

/* The part DATA and DATA_FRAG share: flags, ids and the writer's number. */
template <typename Msg> void rd_data_head(wire_in& w, const struct submessage_header* hdr, Msg* msg)
{
    msg->header = *hdr;
    msg->extra_flags = rd16(w);
    // Stored as received and not compared with the body length; code that finds the payload by it
    // has to bound it first.
    msg->octets_to_inlineqos = rd16(w);
    rd_eid(w, &msg->reader_id);
    rd_eid(w, &msg->writer_id);
    rd_sn(w, &msg->writer_sn);
}

} // namespace

// Copies the bytes without judging them or moving the position: true says that enough bytes were
// there, not that they form a proper header.
bool msg_des_header(const struct message_processing_info* info, struct message_header* hdr)
{
    if (!info || !info->data || !hdr || msg_get_remaining_size(info) < sizeof(*hdr)) return false;
    memcpy(hdr, msg_get_cur_pos(info), sizeof(*hdr));
    return true;
}

// Proves just the 4 header bytes. Whether the announced body is present is checked later by
// submsg_body, when a body reader is called.
bool msg_des_submsg_header(const struct message_processing_info* info,
                           struct submessage_header* hdr)
{
    if (!info || !info->data || !hdr || msg_get_remaining_size(info) < 4) return false;
    wire_in w{msg_get_cur_pos(info), false};
    hdr->submessage_id = w.p[0];
    hdr->flags = w.p[1];
    w.p += 2;
    // Has to come before the length is read: bytes 18 00 mean 24 in little endian but 6144 in big
    // endian.
    w.le = (hdr->flags & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
    hdr->octets_to_next_header = rd16(w);
    return true;
}

bool msg_des_submsg_data(const struct message_processing_info* info,
                         const struct submessage_header* hdr, struct submessage_data* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_DATA_BODY_MIN, &w)) return false;
    rd_data_head(w, hdr, msg);
    return true;
}

bool msg_des_submsg_data_frag(const struct message_processing_info* info,
                              const struct submessage_header* hdr, struct submessage_data_frag* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_DATA_FRAG_BODY_MIN, &w)) return false;
    // Leaves w right behind the writer's number, where the fragment fields begin. The reads below
    // follow the wire order and cannot be swapped.
    rd_data_head(w, hdr, msg);
    msg->fragment_starting_num = rd32(w);
    msg->fragments_in_submessage = rd16(w);
    msg->fragment_size = rd16(w);
    msg->sample_size = rd32(w);
    return true;
}

bool msg_des_submsg_time_payload(const struct message_processing_info* info,
                                 const struct submessage_header* hdr, struct rtps_time* ts)
{
    wire_in w;
    if (!ts || !submsg_body(info, hdr, MSG_TIME_BODY_MIN, &w)) return false;
    // Both words are kept as sent, with no conversion of units.
    ts->seconds = (int32_t)rd32(w);
    ts->nanosec = rd32(w);
    return true;
}

// Writes straight into msg, because nothing can fail after the length check. Whether first_sn and
// last_sn form a sensible range is left to the caller.
bool msg_des_submsg_heartbeat_payload(const struct message_processing_info* info,
                                      const struct submessage_header* hdr,
                                      struct submessage_heartbeat* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_HEARTBEAT_BODY_MIN, &w)) return false;
    msg->header = *hdr;
    rd_eid(w, &msg->reader_id);
    rd_eid(w, &msg->writer_id);
    rd_sn(w, &msg->first_sn);
    rd_sn(w, &msg->last_sn);
    msg->msg_count = (int32_t)rd32(w);
    return true;
}

bool msg_des_submsg_heartbeat_frag(const struct message_processing_info* info,
                                   const struct submessage_header* hdr,
                                   struct submessage_heartbeat_frag* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_HEARTBEAT_FRAG_BODY_MIN, &w)) return false;
    msg->header = *hdr;
    rd_eid(w, &msg->reader_id);
    rd_eid(w, &msg->writer_id);
    rd_sn(w, &msg->writer_sn);
    msg->last_fragment_num = rd32(w);
    msg->count = (int32_t)rd32(w);
    return true;
}

bool msg_des_submsg_acknack_payload(const struct message_processing_info* info,
                                    const struct submessage_header* hdr,
                                    struct submessage_acknack* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_ACKNACK_BODY_MIN, &w)) return false;
    // Filled as a local copy because the set can still be refused after the ids are read; *msg
    // changes only on full success.
    struct submessage_acknack m;
    m.header = *hdr;
    rd_eid(w, &m.reader_id);
    rd_eid(w, &m.writer_id);
    // The 8 bytes taken off are the two entity ids already read, and the tail of 4 is the count
    // behind the bitmap. A 28-byte body leaves 20, exactly enough for 12 + 4 + 4 with one bitmap
    // word.
    if (!rd_sn_set(w, hdr->octets_to_next_header - 8u, 4, &m.reader_sn_state)) return false;
    m.msg_count = (int32_t)rd32(w);
    *msg = m;
    return true;
}

bool msg_des_submsg_gap_payload(const struct message_processing_info* info,
                                const struct submessage_header* hdr, struct submessage_gap* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_GAP_BODY_MIN, &w)) return false;
    struct submessage_gap m;
    m.header = *hdr;
    rd_eid(w, &m.reader_id);
    rd_eid(w, &m.writer_id);
    rd_sn(w, &m.gap_start);
    // Ids and gap_start have used 16 bytes. The tail is 0 because nothing is read behind the
    // bitmap.
    if (!rd_sn_set(w, hdr->octets_to_next_header - 16u, 0, &m.gap_list)) return false;
    *msg = m;
    return true;
}

bool msg_des_submsg_nack_frag(const struct message_processing_info* info,
                              const struct submessage_header* hdr, struct submessage_nack_frag* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_NACK_FRAG_BODY_MIN, &w)) return false;
    struct submessage_nack_frag m;
    m.header = *hdr;
    rd_eid(w, &m.reader_id);
    rd_eid(w, &m.writer_id);
    rd_sn(w, &m.writer_sn);
    // Read here rather than by rd_sn_set because the base is a 32-bit fragment number, not a
    // two-word sequence number.
    struct frag_number_set* set = &m.fragment_number_state;
    set->base = rd32(w);
    set->num_bits = rd32(w);
    if (set->num_bits > FNS_NUM_BITS) {
        pr_rx(rx_faults_current(), RX_FAULT_BITMAP, "bitmap info error!");
        return false;
    }
    /* fragment numbers start at 1 */
    if (set->base == 0) return false;
    const uint32_t words = (set->num_bits + 31) / 32;
    // The minimum has to stand for a body with an empty bitmap, count included, so that adding the
    // words covers the read of count below.
    if (hdr->octets_to_next_header < MSG_NACK_FRAG_BODY_MIN + 4u * words) return false;
    memset(set->bitmap, 0, sizeof(set->bitmap));
    for (uint32_t i = 0; i < words; ++i)
        set->bitmap[i] = rd32(w);
    // Same masking as in rd_sn_set: with 40 bits the second word keeps its top 8, mask 0xFF000000.
    if (set->num_bits % 32 != 0) set->bitmap[words - 1] &= ~(0xFFFFFFFFu >> (set->num_bits % 32));
    m.count = (int32_t)rd32(w);
    *msg = m;
    return true;
}

bool msg_des_submsg_e2e_payload(const struct message_processing_info* info,
                                const struct submessage_header* hdr, struct submessage_e2e* msg)
{
    wire_in w;
    if (!msg || !submsg_body(info, hdr, MSG_E2E_BODY_MIN, &w)) return false;
    msg->header = *hdr;
    // Length and crc are merely handed over; comparing them with the message is up to the caller.
    msg->length = rd32(w);
    msg->crc = rd32(w);
    return true;
}

bool msg_des_submsg_info_dst(const struct message_processing_info* info,
                             const struct submessage_header* hdr, struct rtps_guid_prefix* prefix)
{
    wire_in w;
    if (!prefix || !submsg_body(info, hdr, MSG_INFO_DST_BODY_MIN, &w)) return false;
    rd_bytes(w, prefix, sizeof(*prefix));
    return true;
}

// Fills version, vendor and prefix; other fields of *src keep what the caller had in them.
bool msg_des_submsg_info_src(const struct message_processing_info* info,
                             const struct submessage_header* hdr, struct message_header* src)
{
    wire_in w;
    if (!src || !submsg_body(info, hdr, MSG_INFO_SRC_BODY_MIN, &w)) return false;
    w.p += 4; /* unused */
    rd_bytes(w, &src->protocol_version, sizeof(src->protocol_version));
    rd_bytes(w, &src->vendor_id, sizeof(src->vendor_id));
    rd_bytes(w, &src->ptcp_guid_prefix, sizeof(src->ptcp_guid_prefix));
    return true;
}

// Splits the bytes into inline QoS and payload, both as pointers into data, which must outlive
// body. A bad list is reported through inline_qos_bad, as there is no return value.
void msg_des_data_body(const uint8_t* data, uint16_t size, uint8_t flags, struct data_body* body)
{
    if (body == nullptr) return;
    memset(body, 0, sizeof(*body));
    if ((flags & FLAG_INLINE_QOS) == 0) {
        body->payload = data;
        // A null pointer gets size 0 whatever the caller passed, so pointer and size agree.
        body->payload_size = data != nullptr ? size : 0;
        return;
    }
    /* Ids and lengths in the DATA's byte order, the sentinel's own length
     * included: the rule every other parameter list of a DATA is read by. */
    const bool le = (flags & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
    const int32_t end = cdr_parameter_list_end(data, size, le);
    if (end < 0) {
        // Without the end of the list the start of the payload is unknown, so both pointers stay
        // null from the memset.
        body->inline_qos_bad = true;
        return;
    }
    body->inline_qos = data;
    body->inline_qos_size = (uint16_t)end;
    // end is the length of the list, sentinel included: with size 40 and end 24, the QoS takes 24
    // bytes and the payload the other 16.
    body->payload = data + end;
    body->payload_size = (uint16_t)(size - end);
}

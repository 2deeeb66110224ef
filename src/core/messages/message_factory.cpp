/* Message factory: builders of the RTPS header and submessages. */
#include "lumo/core/messages/message_factory.h"

#include <string.h>

#include "lumo/core/qos/e2e.h"
#include "lumo/utils/log.h"
#include "mcdr/mcdr.h"

namespace
{

// Used where the payload is announced before it is written. rtps_msg_add_submsg_data_raw() builds
// its own flags instead, because its payload may be empty.
constexpr uint8_t DATA_FLAGS = FLAG_LUMO_ENDIANESS | FLAG_DATA_PAYLOAD;
// The length field of a submessage is 16 bits wide. Lengths are summed in wider types and held
// against this limit before they are narrowed, since a cast alone would silently drop the high
// bits.
constexpr uint32_t SUBMSG_LENGTH_MAX = 0xFFFFu;
constexpr uint8_t ZERO_PAD[4] = {0, 0, 0, 0};

// The body size leaves out the 4-byte submessage header but includes the sequence number: 2 + 2 +
// 4 + 4 + 8 = 20. The fixed offsets in rtps_msg_add_submsg_data_raw() and the announced lengths
// both rest on this.
static_assert(RTPS_MSG_DATA_BODY_SIZE + 4 == sizeof(struct submessage_data), "DATA head");
// 4 header bytes, a 4-byte length and a 4-byte CRC.
static_assert(sizeof(struct submessage_e2e) == 12, "INFO_E2E size");

/* Wire values are little-endian whatever order the stream was set to. */
bool put_u16(lumo_cdr_t* cdr, uint16_t v)
{
    return mcdr_serialize_byte_2(cdr, true, &v);
}

bool put_u32(lumo_cdr_t* cdr, uint32_t v)
{
    return mcdr_serialize_byte_4(cdr, true, &v);
}

bool put_i32(lumo_cdr_t* cdr, int32_t v)
{
    return mcdr_serialize_byte_4(cdr, true, &v);
}

const struct rtps_entity_id* eid_or_unknown(const struct rtps_entity_id* eid)
{
    // Lets callers pass a null id for "no particular entity". The CRC functions at the end go
    // through the same mapping, so checksum and wire agree on what null means.
    return eid ? eid : &ENTITYID_UNKNOWN;
}

/* Zero bytes up to the next 4-byte boundary; part of the submessage so that
 * the next one starts aligned. */
bool pad_to_word(lumo_cdr_t* cdr)
{
    // The outer mask turns a full word of padding into none. Offset 13 gives (4 - 1) & 3 = 3
    // bytes, offset 16 gives (4 - 0) & 3 = 0.
    size_t pad = (4 - (mcdr_buffer_offset(cdr) & 3)) & 3;
    return pad == 0 || mcdr_buffer_append_data(cdr, ZERO_PAD, pad);
}

// Stores byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of `p`.
void le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xffu);
    p[1] = (uint8_t)(v >> 8);
}

void le32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v & 0xffu);
    p[1] = (uint8_t)((v >> 8) & 0xffu);
    p[2] = (uint8_t)((v >> 16) & 0xffu);
    p[3] = (uint8_t)(v >> 24);
}

// Block counterpart of rtps_msg_ser_submsg_header(). It checks nothing: `p` must come from
// block_at() with at least these 4 bytes counted in.
void submsg_head(uint8_t* p, uint8_t id, uint8_t flags, uint16_t octets)
{
    p[0] = id;
    p[1] = flags;
    le16(p + 2, octets);
}

/* Room for `n` bytes at a word-aligned end of a sound stream: the fixed
 * parts of a message are then written in one go, and the field-by-field
 * writers below only run to name the field that does not fit. */
uint8_t* block_at(lumo_cdr_t* cdr, size_t n)
{
    // The pointer order is tested before the subtractions, because a negative distance cast to
    // size_t would look like plenty of room. A null result is not yet a failure: callers fall
    // through to the per-field writers, which either succeed or log the field that failed.
    if (cdr == nullptr || cdr->error || cdr->cur_pos == nullptr || cdr->start == nullptr ||
        cdr->cur_pos < cdr->start || cdr->end < cdr->cur_pos ||
        ((size_t)(cdr->cur_pos - cdr->start) & 3u) != 0 || (size_t)(cdr->end - cdr->cur_pos) < n)
        return nullptr;
    // The stream has not moved yet. The caller must fill all `n` bytes and then call block_done()
    // with the same `n`.
    return cdr->cur_pos;
}

/* Moves the stream past a block, leaving it as the per-field writes would:
 * `last` is the size of the block's last value, which decides padding. */
void block_done(lumo_cdr_t* cdr, size_t n, uint8_t last)
{
    // No bounds check here; block_at() has already proved that `n` bytes fit.
    cdr->cur_pos += n;
    cdr->last_data_size = last;
}

} // namespace

/* Field writers; their names appear in the failure lines. */

static bool rtps_msg_ser_header(lumo_cdr_t* cdr, const struct rtps_guid_prefix* prefix)
{
    // The 4 stands for two version bytes and two vendor bytes, matching p[4] to p[7] below.
    static_assert(RTPS_HEADER_SIZE == RTPS_PROTOCOL_NAME_SIZE + 4 + GUID_PREFIX_SIZE, "header");
    // `prefix` is dereferenced on both paths without a test; rtps_msg_add_header() rejects null
    // before calling.
    if (uint8_t* p = block_at(cdr, RTPS_HEADER_SIZE)) {
        memcpy(p, RTPS_PROTOCOL_NAME, RTPS_PROTOCOL_NAME_SIZE);
        p[4] = PROTOCOLVERSION.major;
        p[5] = PROTOCOLVERSION.minor;
        p[6] = VENDOR_ID.id[0];
        p[7] = VENDOR_ID.id[1];
        memcpy(p + 8, prefix->id, GUID_PREFIX_SIZE);
        // The header ends in single bytes, hence a last value size of 1. The blocks that end in
        // 32-bit values pass 4.
        block_done(cdr, RTPS_HEADER_SIZE, 1);
        return true;
    }
    // Reached when block_at() declined. Fields go out in the same order as in the block, so both
    // paths give the same bytes. A failure part way leaves the earlier fields in the stream.
    if (!mcdr_serialize_array_char(cdr, RTPS_PROTOCOL_NAME, RTPS_PROTOCOL_NAME_SIZE)) {
        pr_err(ERR_MCDR, "Fail to serialize (protocol_name) in RTPS header.");
        return false;
    }
    if (!mcdr_serialize_uint8_t(cdr, PROTOCOLVERSION.major) ||
        !mcdr_serialize_uint8_t(cdr, PROTOCOLVERSION.minor)) {
        pr_err(ERR_MCDR, "Fail to serialize (protocol_version) in RTPS header.");
        return false;
    }
    if (!mcdr_serialize_array_uint8_t(cdr, VENDOR_ID.id, sizeof(VENDOR_ID.id))) {
        pr_err(ERR_MCDR, "Fail to serialize (vendor_id) in RTPS header.");
        return false;
    }
    if (!mcdr_serialize_array_uint8_t(cdr, prefix->id, GUID_PREFIX_SIZE)) {
        pr_err(ERR_MCDR, "Fail to serialize (guid_prefix) in RTPS header.");
        return false;
    }
    return true;
}

/* Gives the stream offset of the length field through `len_off` so that
 * builders of variable-length submessages can patch it. */
static bool rtps_msg_ser_submsg_header(lumo_cdr_t* cdr, uint8_t id, uint8_t flags, uint16_t octets,
                                       size_t* len_off)
{
    // Tested before the offset is used, so that a stream already in error is reported as such and
    // not as a misaligned one.
    if (mcdr_buffer_has_error(cdr)) {
        pr_err(ERR_MCDR, "Fail to serialize (submsg_id) in submsg header.");
        return false;
    }
    /* The stream aligns values from its start: an unaligned submessage would
     * get padding inside its own header. */
    if (mcdr_buffer_offset(cdr) & 3) {
        pr_err(ERR_MCDR, "Submessage 0x%02x at unaligned offset %zu.", id, mcdr_buffer_offset(cdr));
        return false;
    }
    if (!mcdr_serialize_uint8_t(cdr, id)) {
        pr_err(ERR_MCDR, "Fail to serialize (submsg_id) in submsg header.");
        return false;
    }
    if (!mcdr_serialize_uint8_t(cdr, flags)) {
        pr_err(ERR_MCDR, "Fail to serialize (flags) in submsg header.");
        return false;
    }
    // Id and flags take two bytes from a word-aligned start, so the 16-bit length follows without
    // padding and lands exactly at this offset. Callers that know the start of the submessage can
    // use start + 2 instead.
    if (len_off) *len_off = mcdr_buffer_offset(cdr);
    if (!put_u16(cdr, octets)) {
        pr_err(ERR_MCDR, "Fail to serialize (octets_to_next_header) in submsg header.");
        return false;
    }
    return true;
}

static bool rtps_msg_ser_entity_id(lumo_cdr_t* cdr, const struct rtps_entity_id* eid)
{
    // Three key bytes and one kind byte, written as single bytes, so an entity id adds 4 bytes and
    // no alignment padding.
    eid = eid_or_unknown(eid);
    if (!mcdr_serialize_array_uint8_t(cdr, eid->entity_key, sizeof(eid->entity_key))) {
        pr_err(ERR_MCDR, "Fail to serialize eid->entity_key.");
        return false;
    }
    if (!mcdr_serialize_uint8_t(cdr, eid->entity_kind)) {
        pr_err(ERR_MCDR, "Fail to serialize eid->entity_kind.");
        return false;
    }
    return true;
}

static bool rtps_msg_ser_sn(lumo_cdr_t* cdr, const struct rtps_sn* sn)
{
    // The high half goes first and each half is little-endian by itself, so this is not one 64-bit
    // little-endian number: high = 1, low = 2 becomes 01 00 00 00 02 00 00 00. A null `sn` is
    // reported as a failure of the first field.
    if (!sn || !put_i32(cdr, sn->high)) {
        pr_err(ERR_MCDR, "Fail to serialize sn->high.");
        return false;
    }
    if (!put_u32(cdr, sn->low)) {
        pr_err(ERR_MCDR, "Fail to serialize sn->low.");
        return false;
    }
    return true;
}

static bool rtps_msg_ser_sn_set(lumo_cdr_t* cdr, const struct rtps_sn_set* set)
{
    // Layout is base, bit count, then just the bitmap words in use, so the size varies with
    // num_bits. The length in the submessage header has to be worked out from the same set.
    if (!set || !rtps_msg_ser_sn(cdr, &set->base)) {
        pr_err(ERR_MCDR, "Fail to serialize sn_set->base.");
        return false;
    }
    /* More words than the bitmap holds would be read past it. */
    if (set->num_bits > SNS_NUM_BITS || !put_u32(cdr, set->num_bits)) {
        pr_err(ERR_MCDR, "Fail to serialize sn_set->num_bits.");
        return false;
    }
    // Rounds up to whole words: 0 bits give 0 words, 1 to 32 give 1, and 33 gives (33 + 31) / 32 =
    // 2. The limit checked above keeps the index inside the bitmap.
    uint32_t words = (set->num_bits + 31) / 32;
    for (uint32_t i = 0; i < words; i++) {
        if (!put_u32(cdr, set->bitmap[i])) {
            pr_err(ERR_MCDR, "Fail to serialize sn_set->bitmap.");
            return false;
        }
    }
    return true;
}

static bool rtps_msg_ser_timestamp(lumo_cdr_t* cdr, const struct rtps_time* ts)
{
    // A null `ts` counts as a failure of the first field, after the caller has already written the
    // submessage header.
    if (!ts || !put_i32(cdr, ts->seconds)) {
        pr_err(ERR_MCDR, "Fail to serialize timestamp->seconds.");
        return false;
    }
    if (!put_u32(cdr, ts->nanosec)) {
        pr_err(ERR_MCDR, "Fail to serialize timestamp->nanosec.");
        return false;
    }
    return true;
}

/* Writes extra_flags .. sequence number of a DATA whose submessage header is
 * already in the stream. A null `sn` stops after the writer id. */
static bool rtps_msg_ser_data_body(lumo_cdr_t* cdr, uint16_t extra_flags,
                                   const struct rtps_entity_id* reader_id,
                                   const struct rtps_entity_id* writer_id, const struct rtps_sn* sn)
{
    // The submessage header is 4 bytes long and starts on a word, so the two 16-bit fields, the
    // ids and the sequence number all fall on their natural alignment with no padding between
    // them.
    if (!put_u16(cdr, extra_flags)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (extra_flags).");
        return false;
    }
    // In RTPS this field gives the distance from its own end to the inline QoS, or to the payload
    // if there is none. Here that spans two ids and the sequence number: 4 + 4 + 8 = 16 bytes.
    if (!put_u16(cdr, RTPS_MSG_OCTETS_TO_INLINEQOS)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (octets_to_inlineqos).");
        return false;
    }
    // On the wire the reader comes before the writer, while several public builders take the
    // writer first. Both have the same type, so the compiler will not catch a swap.
    if (!rtps_msg_ser_entity_id(cdr, reader_id)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (reader_id).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, writer_id)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (writer_id).");
        return false;
    }
    // rtps_msg_send_submsg_data_wrap() relies on the null case: it writes this head once and then
    // adds a fresh number for each message.
    if (sn && !rtps_msg_ser_sn(cdr, sn)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (sequence_number).");
        return false;
    }
    return true;
}

/* Closes a DATA whose payload has been appended: pads it to a word and
 * patches the length field at `len_off` with the bytes behind it. */
static bool rtps_msg_finish_data(lumo_cdr_t* cdr, size_t len_off)
{
    // The error flag is what reveals a payload that ran out of room, since the callers with a
    // payload callback do not act on its return value for that.
    if (mcdr_buffer_has_error(cdr) || !pad_to_word(cdr)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (data).");
        return false;
    }
    // Subtracts the position of the length field and its own two bytes. A DATA starting at offset
    // 20 has len_off = 22; with a 5-byte payload it ends at 49, is padded to 52, and 52 - 22 - 2 =
    // 28, which is the 20-byte body plus 8.
    size_t octets = mcdr_buffer_offset(cdr) - len_off - 2;
    // Checked after padding, because the padding counts towards the length.
    if (octets > SUBMSG_LENGTH_MAX) {
        pr_err(ERR_MSGSIZE, "DATA of %zu bytes does not fit a submessage.", octets);
        return false;
    }
    // The fill function takes raw bytes, so the little-endian order is made by hand here.
    uint8_t le[2] = {(uint8_t)(octets & 0xff), (uint8_t)(octets >> 8)};
    return mcdr_fill_buffer_with_offset(cdr, len_off, le, sizeof(le));
}

extern "C" {

bool rtps_msg_add_header(lumo_cdr_t* cdr, const struct rtps_guid_prefix* pprefix)
{
    // The null tests come first in the chain because rtps_msg_ser_header() dereferences the
    // prefix.
    if (!cdr || !pprefix || !rtps_msg_ser_header(cdr, pprefix)) {
        pr_warn("Message serialize RTPS header fail.");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_data_raw(lumo_cdr_t* cdr, const struct rtps_sn* sn, const void* data,
                                  uint16_t length, bool contains_inline_qos,
                                  const struct rtps_entity_id* writer_id,
                                  const struct rtps_entity_id* reader_id)
{
    // Padding can add up to 3 bytes to the payload; holding those back keeps the rounded length
    // within the payload limit.
    if (length > RTPS_MSG_DATA_MAX_PAYLOAD - 3) {
        pr_err(ERR_MSGSIZE, "DATA of %u payload bytes does not fit a submessage.", length);
        return false;
    }
    // Null data is fine with length 0: the result is a DATA without the payload flag.
    if (length && !data) {
        pr_err(ERR_INVALID, "Fail to serialize DATA (data).");
        return false;
    }
    uint8_t flags = FLAG_LUMO_ENDIANESS;
    // The QoS has no argument of its own. A caller that sets this must already have placed the QoS
    // list at the front of `data`, where DATA puts it, ahead of the payload.
    if (contains_inline_qos) flags |= FLAG_INLINE_QOS;
    if (length) flags |= FLAG_DATA_PAYLOAD;
    // The size is known up front, so the length field is final and needs no patching. A length of
    // 5 rounds to 8 and gives 20 + 8 = 28. The real payload size is not on the wire; a receiver
    // sees the padded one.
    uint16_t octets = (uint16_t)(RTPS_MSG_DATA_BODY_SIZE + ((length + 3u) & ~3u));
    if (sn != nullptr) {
        // Asks for header, body and padded payload together, so either the whole submessage fits
        // or nothing is written on this path.
        if (uint8_t* p = block_at(cdr, 4u + octets)) {
            const struct rtps_entity_id* rid = eid_or_unknown(reader_id);
            const struct rtps_entity_id* wid = eid_or_unknown(writer_id);
            submsg_head(p, DATA, flags, octets);
            // Offsets from `p`: 4 extra flags, 6 octets to inline QoS, 8 reader id, 12 writer id,
            // 16 sequence number, 24 payload. They must stay in step with
            // rtps_msg_ser_data_body().
            le16(p + 4, EXTRA_FLAGS_NORMAL);
            le16(p + 6, RTPS_MSG_OCTETS_TO_INLINEQOS);
            memcpy(p + 8, rid->entity_key, sizeof(rid->entity_key));
            p[11] = rid->entity_kind;
            memcpy(p + 12, wid->entity_key, sizeof(wid->entity_key));
            p[15] = wid->entity_kind;
            le32(p + 16, (uint32_t)sn->high);
            le32(p + 20, sn->low);
            if (length != 0) {
                memcpy(p + 24, data, length);
                // The tail is zeroed so that old buffer contents do not go out as padding. A
                // length of 5 clears 3 bytes, a length of 8 clears none; `octets` already includes
                // them.
                memset(p + 24 + length, 0, (4u - (length & 3u)) & 3u);
            }
            block_done(cdr, 4u + octets, 4);
            return true;
        }
    }
    // Slower route for streams that block_at() declined; it mirrors the layout above and names the
    // field that does not fit.
    if (!rtps_msg_ser_submsg_header(cdr, DATA, flags, octets, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_data_body(cdr, EXTRA_FLAGS_NORMAL, reader_id, writer_id, sn)) return false;
    if (length && (!mcdr_buffer_append_data(cdr, data, length) || !pad_to_word(cdr))) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (data).");
        return false;
    }
    return true;
}

/* ---- fragmented samples ---- */

bool rtps_msg_add_submsg_data_frag(lumo_cdr_t* cdr, const struct rtps_sn* sn,
                                   const struct rtps_entity_id* writer_id,
                                   const struct rtps_entity_id* reader_id, uint32_t frag_num,
                                   uint16_t frag_size, uint32_t sample_size, const void* data,
                                   uint16_t length, const void* inline_qos, uint16_t qos_length)
{
    // Kept in 32 bits on purpose. A length of 65535 rounds up to 65536, which the limit test below
    // can still see; in 16 bits it would wrap to a small, plausible value. The head size includes
    // the 4-byte submessage header, which the length field leaves out.
    const uint32_t octets = MSG_DATA_FRAG_HEAD_SIZE - 4u + qos_length + ((length + 3u) & ~3u);
    // Fragment numbers start at 1 in RTPS, so 0 is invalid. The QoS must be whole words so that
    // the fragment data behind it starts aligned. `length` is not compared with `frag_size`, which
    // lets a shorter last fragment through. All of this is settled before the stream is touched.
    if (frag_num == 0 || frag_size == 0 || length == 0 || !data || (qos_length && !inline_qos) ||
        (qos_length & 3u) != 0 || octets > SUBMSG_LENGTH_MAX) {
        pr_err(ERR_INVALID, "Fail to serialize DATA_FRAG (fragment).");
        return false;
    }
    // A DATA_FRAG carries data by definition, so no payload flag is set, unlike in DATA.
    uint8_t flags = FLAG_LUMO_ENDIANESS;
    if (qos_length) flags |= FLAG_INLINE_QOS;
    if (!rtps_msg_ser_submsg_header(cdr, DATA_FRAG, flags, (uint16_t)octets, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA_FRAG (submsg_header).");
        return false;
    }
    // The constant 1 is the number of fragments in this submessage: each call sends a single
    // fragment, numbered `frag_num`. `sample_size` is the size of the whole sample, not of this
    // piece. A null `sn` fails inside this chain, with the header already written.
    if (!put_u16(cdr, EXTRA_FLAGS_NORMAL) || !put_u16(cdr, MSG_DATA_FRAG_OCTETS_TO_INLINEQOS) ||
        !rtps_msg_ser_entity_id(cdr, reader_id) || !rtps_msg_ser_entity_id(cdr, writer_id) ||
        !rtps_msg_ser_sn(cdr, sn) || !put_u32(cdr, frag_num) || !put_u16(cdr, 1) ||
        !put_u16(cdr, frag_size) || !put_u32(cdr, sample_size)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA_FRAG (head).");
        return false;
    }
    // The QoS goes ahead of the data, and padding is added once at the end, since the QoS is
    // already a multiple of 4.
    if ((qos_length && !mcdr_buffer_append_data(cdr, inline_qos, qos_length)) ||
        !mcdr_buffer_append_data(cdr, data, length) || !pad_to_word(cdr)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA_FRAG (data).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_heartbeat_frag(lumo_cdr_t* cdr, const struct rtps_entity_id* reader_id,
                                        const struct rtps_entity_id* writer_id,
                                        const struct rtps_sn* sn, uint32_t last_frag_num,
                                        uint32_t count)
{
    // The body has a fixed size: two ids, the sequence number, the last fragment number and the
    // count, 4 + 4 + 8 + 4 + 4 = 24 bytes.
    if (!rtps_msg_ser_submsg_header(cdr, HEARTBEAT_FRAG, FLAG_LUMO_ENDIANESS,
                                    MSG_HEARTBEAT_FRAG_SIZE - 4, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT_FRAG (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, reader_id) || !rtps_msg_ser_entity_id(cdr, writer_id) ||
        !rtps_msg_ser_sn(cdr, sn) || !put_u32(cdr, last_frag_num) || !put_u32(cdr, count)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT_FRAG (body).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_data_wrap(lumo_cdr_t* cdr, uint16_t extra_flags, const struct rtps_sn* sn,
                                   const struct rtps_entity_id* writer_id,
                                   const struct rtps_entity_id* reader_id, rtps_msg_payload_fn fn,
                                   void* arg)
{
    size_t len_off = 0;
    // Checked before anything is written, so a missing callback leaves the stream as it was.
    if (!fn) {
        pr_err(ERR_INVALID, "Fail to serialize DATA (data).");
        return false;
    }
    // The payload size is unknown until `fn` has run, so 0 is a placeholder that
    // rtps_msg_finish_data() overwrites through `len_off`. The return value of `fn` matters to the
    // multi-message variant below and is dropped here, where there is a single pass.
    if (!rtps_msg_ser_submsg_header(cdr, DATA, DATA_FLAGS, 0, &len_off)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_data_body(cdr, extra_flags, reader_id, writer_id, sn)) return false;
    (void)fn(cdr, arg);
    /* A payload cut short by a full stream is not a built submessage. */
    return rtps_msg_finish_data(cdr, len_off);
}

bool rtps_msg_send_submsg_data_wrap(lumo_cdr_t* cdr, uint16_t extra_flags, struct rtps_sn* sn,
                                    const struct rtps_entity_id* writer_id,
                                    const struct rtps_entity_id* reader_id, rtps_msg_payload_fn fn,
                                    void* arg, rtps_msg_send_fn send, void* send_ctx)
{
    size_t len_off = 0;
    // Sends one sample stream as a run of messages. `fn` is called once per message and returns
    // true on the last one; `*sn` enters as the last number used and leaves as the last number
    // sent.
    if (!sn || !fn || !send) {
        pr_err(ERR_INVALID, "Invalid DATA run arguments.");
        return false;
    }
    if (!rtps_msg_ser_submsg_header(cdr, DATA, DATA_FLAGS, 0, &len_off)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (submsg_header).");
        return false;
    }
    // This common head is written once. Each pass adds its own sequence number and payload behind
    // it, so ids and extra flags are the same throughout the run.
    if (!rtps_msg_ser_data_body(cdr, extra_flags, reader_id, writer_id, nullptr)) return false;

    for (;;) {
        // Each pass works on a copy of the stream state, so `cdr` stays parked right behind the
        // writer id and the next pass starts there again.
        lumo_cdr_t work;
        mcdr_copy_buffer(&work, cdr);
        // Counts up on a copy, so a pass that fails before sending does not use up a number. With
        // *sn = 7 the first message carries 8 and the second 9.
        struct rtps_sn next = *sn;
        rtps_sn_increase(&next);
        if (!rtps_msg_ser_sn(&work, &next)) {
            pr_err(ERR_MCDR, "Fail to serialize DATA (sequence_number).");
            return false;
        }
        // Remembered to detect a pass without progress. A full stream is excluded from that test
        // and left to rtps_msg_finish_data(), and an empty last pass is allowed.
        size_t payload_start = mcdr_buffer_offset(&work);
        bool done = fn(&work, arg);
        /* A pass that adds nothing and is not the last would repeat forever. */
        if (!done && !mcdr_buffer_has_error(&work) && mcdr_buffer_offset(&work) == payload_start) {
            pr_err(ERR_FAULT, "DATA run stopped: a pass appended no payload.");
            return false;
        }
        // Patches the length anew for every pass, as payload sizes may differ. Failing here does
        // not recall the messages already handed to `send`; `*sn` tells how far the run got.
        if (!rtps_msg_finish_data(&work, len_off)) return false;
        /* A failed send does not stop the run; the number is used either way. */
        (void)send(send_ctx, mcdr_get_buffer(&work), (uint32_t)mcdr_buffer_offset(&work));
        *sn = next;
        // Only now does the caller's stream move, to the end of the last message. That message has
        // already been given to `send`, so the caller must not send it again.
        if (done) {
            *cdr = work;
            return true;
        }
    }
}

bool cdr_serialize_data_submessage_header(lumo_cdr_t* cdr, uint16_t data_length,
                                          const struct rtps_entity_id* sender,
                                          const struct rtps_entity_id* receiver,
                                          const struct rtps_sn* sn)
{
    // No 3 bytes are held back as in the raw builder, because this function neither rounds the
    // length nor adds padding.
    if (data_length > RTPS_MSG_DATA_MAX_PAYLOAD) {
        pr_err(ERR_MSGSIZE, "DATA of %u payload bytes does not fit a submessage.", data_length);
        return false;
    }
    // Writes the head alone. The caller must append exactly `data_length` bytes afterwards, or
    // patch the length as the discovery builders do.
    if (!rtps_msg_ser_submsg_header(cdr, DATA, DATA_FLAGS,
                                    (uint16_t)(data_length + RTPS_MSG_DATA_BODY_SIZE), nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (submsg_header).");
        return false;
    }
    // `sender` is the writer and `receiver` the reader; the body takes the reader first, hence the
    // changed order.
    return rtps_msg_ser_data_body(cdr, EXTRA_FLAGS_NORMAL, receiver, sender, sn);
}

/* Discovery DATA: header with the announced length, then the payload; the
 * length field is rewritten from the bytes actually appended so that the two
 * can never disagree. */
static bool rtps_msg_add_discovery_data(lumo_cdr_t* cdr, uint32_t announced,
                                        const struct rtps_entity_id* sender,
                                        const struct rtps_entity_id* receiver,
                                        const struct rtps_sn* sn, const char* what,
                                        int32_t (*payload)(lumo_cdr_t*, const void*),
                                        const void* ctx, bool log_payload)
{
    // `announced` is 32 bits wide and is narrowed to 16 in the call below, so the limit has to be
    // tested first.
    if (announced > RTPS_MSG_DATA_MAX_PAYLOAD) {
        pr_err(ERR_MSGSIZE, "%s payload of %u bytes does not fit a submessage.", what, announced);
        return false;
    }
    // Start of the submessage, kept so that its length field can be found again at head + 2. This
    // holds because the header writer refuses an unaligned start and so adds no padding.
    size_t head = mcdr_buffer_offset(cdr);
    if (!cdr_serialize_data_submessage_header(cdr, (uint16_t)announced, sender, receiver, sn)) {
        pr_err(ERR_MCDR, "Fail to serialize %s (header).", what);
        return false;
    }
    // The payload writers return 0 for success, the reverse of the bool builders here. The
    // stream's error flag is tested as well, in case a write failed without being reported.
    if (payload(cdr, ctx) != 0 || mcdr_buffer_has_error(cdr)) {
        // Off for payload writers that log by themselves, to avoid two lines for one failure.
        if (log_payload) pr_err(ERR_MCDR, "Fail to serialize %s (data).", what);
        return false;
    }
    return rtps_msg_finish_data(cdr, head + 2);
}

namespace
{

// Carries the arguments of a payload writer through the single `ctx` pointer. The pointers are
// borrowed; the struct lives on the builder's stack, which is enough because the writer runs
// before the builder returns.
struct pdp_args {
    const struct discovery_local* local;
    const struct rtps_property* property;
    int32_t count;
};

// Same role for an endpoint announcement; the entity id is held by value.
struct edp_args {
    const struct discovery_local* local;
    const struct endpoint_attr* attr;
    struct rtps_entity_id eid;
};

// Same role for announcing that an endpoint has gone, which takes just the GUID prefix and entity
// id and no attributes.
struct offline_args {
    const struct rtps_guid_prefix* prefix;
    struct rtps_entity_id eid;
};

int32_t write_pdp(lumo_cdr_t* cdr, const void* ctx)
{
    // The cast is unchecked: this writer must be paired with a pdp_args, and the two below with
    // their own structs.
    auto a = static_cast<const pdp_args*>(ctx);
    return cdr_serialize_spdp_pdp(cdr, a->local, a->property, a->count);
}

int32_t write_edp(lumo_cdr_t* cdr, const void* ctx)
{
    auto a = static_cast<const edp_args*>(ctx);
    return cdr_serialize_sedp_edp(cdr, a->local, a->attr, a->eid);
}

int32_t write_offline_edp(lumo_cdr_t* cdr, const void* ctx)
{
    auto a = static_cast<const offline_args*>(ctx);
    return cdr_serialize_sedp_edp_offline(cdr, a->prefix, a->eid);
}

} // namespace

bool rtps_msg_add_submsg_data_spdp_pdp(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                                       const struct rtps_entity_id* receiver,
                                       const struct rtps_sn* sn, const struct discovery_local* ptcp,
                                       const struct rtps_property* property, int32_t pktnum)
{
    if (!cdr || !ptcp) return false;
    uint32_t len = cdr_serialize_spdp_pdp_length(ptcp, property, pktnum);
    // A length of 0 means there is nothing valid to announce. `len` covers the payload without the
    // 24 bytes of header and body, so a stream too short for those is caught later by the field
    // writers. These early returns log nothing.
    if (len == 0 || mcdr_buffer_remaining(cdr) < len) return false;
    pdp_args a = {ptcp, property, pktnum};
    return rtps_msg_add_discovery_data(cdr, len, writer_id, receiver, sn, "spdp_pdp", write_pdp, &a,
                                       true);
}

bool rtps_msg_add_submsg_data_sedp_edp(lumo_cdr_t* cdr, const struct rtps_entity_id* sender,
                                       const struct rtps_entity_id* receiver,
                                       const struct rtps_sn* sn, const struct discovery_local* ptcp,
                                       const struct endpoint_attr* attr, struct rtps_entity_id eid)
{
    if (!cdr || !ptcp || !attr) return false;
    uint32_t len = cdr_serialize_sedp_edp_length(ptcp, attr);
    // As for the participant announcement: an early, silent way out before anything is written.
    if (len == 0 || mcdr_buffer_remaining(cdr) < len) return false;
    edp_args a = {ptcp, attr, eid};
    /* The endpoint payload writer logs its own failures. */
    return rtps_msg_add_discovery_data(cdr, len, sender, receiver, sn, "spdp_pdp", write_edp, &a,
                                       false);
}

bool rtps_msg_add_submsg_data_sedp_offline_edp(lumo_cdr_t* cdr, const struct rtps_entity_id* sender,
                                               const struct rtps_entity_id* receiver,
                                               const struct rtps_sn* sn,
                                               const struct rtps_guid_prefix* guid,
                                               struct rtps_entity_id offline_eid)
{
    if (!cdr || !guid) return false;
    // The length function takes no arguments, so the size does not depend on which endpoint is
    // announced. The value is provisional anyway: rtps_msg_finish_data() replaces it with the size
    // really written.
    uint32_t len = cdr_serialize_sedp_offline_edp_length();
    size_t head = mcdr_buffer_offset(cdr);
    if (!cdr_serialize_data_submessage_header(cdr, (uint16_t)len, sender, receiver, sn)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (submsg_header).");
        return false;
    }
    offline_args a = {guid, offline_eid};
    if (write_offline_edp(cdr, &a) != 0 || mcdr_buffer_has_error(cdr)) {
        pr_err(ERR_MCDR, "Fail to serialize DATA (data).");
        return false;
    }
    return rtps_msg_finish_data(cdr, head + 2);
}

bool rtps_msg_add_submsg_heartbeat(lumo_cdr_t* cdr, const struct rtps_entity_id* reader_id,
                                   const struct rtps_entity_id* writer_id,
                                   const struct rtps_sn* first_sn, const struct rtps_sn* last_sn,
                                   uint32_t acknack_count, bool liveliness)
{
    // The short form can express liveliness but not the final flag; callers that need FLAG_FINAL
    // use the flags variant directly.
    return rtps_msg_add_submsg_heartbeat_flags(cdr, reader_id, writer_id, first_sn, last_sn,
                                               acknack_count, liveliness ? FLAG_HB_LIVELINESS : 0);
}

bool rtps_msg_add_submsg_heartbeat_flags(lumo_cdr_t* cdr, const struct rtps_entity_id* reader_id,
                                         const struct rtps_entity_id* writer_id,
                                         const struct rtps_sn* first_sn,
                                         const struct rtps_sn* last_sn, uint32_t acknack_count,
                                         uint8_t hb_flags)
{
    // Masks the caller's bits so that nothing but these two flags gets through, whatever else is
    // set in `hb_flags`.
    uint8_t flags = (uint8_t)(FLAG_LUMO_ENDIANESS | (hb_flags & (FLAG_FINAL | FLAG_HB_LIVELINESS)));
    // The body is two ids, two sequence numbers and the count: 8 + 16 + 4 = 28 bytes.
    if (!rtps_msg_ser_submsg_header(cdr, HEARTBEAT, flags, msg_get_submsg_heartbeat_raw_size() - 4,
                                    nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, reader_id)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT (reader_id).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, writer_id)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT (writer_id).");
        return false;
    }
    // The two numbers are not compared. In RTPS a writer with no samples announces a first number
    // one above the last, and such a pair passes through unchanged.
    if (!rtps_msg_ser_sn(cdr, first_sn)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT (first_sn).");
        return false;
    }
    if (!rtps_msg_ser_sn(cdr, last_sn)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT (last_sn).");
        return false;
    }
    if (!put_u32(cdr, acknack_count)) {
        pr_err(ERR_MCDR, "Fail to serialize HEARTBEAT (count).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_acknack(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                                 const struct rtps_entity_id* reader_id,
                                 const struct rtps_sn_set* sn_state, uint32_t acknack_count,
                                 bool final_flag)
{
    uint8_t flags = FLAG_LUMO_ENDIANESS | (final_flag ? FLAG_FINAL : 0);
    // A null set gives 0 just to avoid reading through it; rtps_msg_ser_sn_set() then fails the
    // call, with header and ids left in the stream. For num_bits = 40 the fields below add up to 8
    // + 8 + 4 + 2 * 4 + 4 = 32 bytes, and this length has to match them.
    uint16_t octets = sn_state ? (uint16_t)(msg_get_submsg_acknack_raw_size(sn_state) - 4) : 0;
    if (!rtps_msg_ser_submsg_header(cdr, ACKNACK, flags, octets, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize ACKNACK (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, reader_id)) {
        pr_err(ERR_MCDR, "Fail to serialize ACKNACK (reader_id).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, writer_id)) {
        pr_err(ERR_MCDR, "Fail to serialize ACKNACK (writer_id).");
        return false;
    }
    // In RTPS the base acknowledges everything below it, and set bits ask for samples to be sent
    // again. A set with num_bits = 0 is accepted and is a plain acknowledgement.
    if (!rtps_msg_ser_sn_set(cdr, sn_state)) {
        pr_err(ERR_MCDR, "Fail to serialize ACKNACK (gap_list).");
        return false;
    }
    if (!put_u32(cdr, acknack_count)) {
        pr_err(ERR_MCDR, "Fail to serialize ACKNACK (count).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_nack_frag(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                                   const struct rtps_entity_id* reader_id, const struct rtps_sn* sn,
                                   const struct frag_number_set* missing, uint32_t count)
{
    // An empty set is refused, unlike in ACKNACK, since there would be no fragment to ask for. The
    // upper limit keeps the loop below inside the bitmap. This return logs nothing and leaves the
    // stream untouched.
    if (sn == nullptr || missing == nullptr || missing->num_bits == 0 ||
        missing->num_bits > FRAG_NUMBER_SET_BITS)
        return false;
    const uint32_t words = (missing->num_bits + 31u) / 32u;
    // Ids, sequence number, base with bit count, bitmap words, then the count. For num_bits = 40
    // there are 2 words: 8 + 8 + 8 + 8 + 4 = 36.
    const uint16_t octets = (uint16_t)(8u + 8u + 8u + 4u * words + 4u);
    if (!rtps_msg_ser_submsg_header(cdr, NACK_FRAG, FLAG_LUMO_ENDIANESS, octets, nullptr) ||
        !rtps_msg_ser_entity_id(cdr, reader_id) || !rtps_msg_ser_entity_id(cdr, writer_id) ||
        !rtps_msg_ser_sn(cdr, sn) || !put_u32(cdr, missing->base) ||
        !put_u32(cdr, missing->num_bits)) {
        pr_err(ERR_MCDR, "Fail to serialize NACK_FRAG.");
        return false;
    }
    for (uint32_t i = 0; i < words; ++i) {
        if (!put_u32(cdr, missing->bitmap[i])) {
            pr_err(ERR_MCDR, "Fail to serialize NACK_FRAG.");
            return false;
        }
    }
    if (!put_u32(cdr, count)) {
        pr_err(ERR_MCDR, "Fail to serialize NACK_FRAG.");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_gap(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                             const struct rtps_entity_id* reader_id,
                             const struct rtps_sn* gap_start, const struct rtps_sn_set* gap_list)
{
    // As in ACKNACK, 0 stands in for a null set, which rtps_msg_ser_sn_set() rejects later. A GAP
    // has no trailing count; with an empty bitmap the body is 8 + 8 + 8 + 4 = 28 bytes.
    uint16_t octets = gap_list ? (uint16_t)(msg_get_submsg_gap_raw_size(gap_list) - 4) : 0;
    if (!rtps_msg_ser_submsg_header(cdr, GAP, FLAG_LUMO_ENDIANESS, octets, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize GAP (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, reader_id)) {
        pr_err(ERR_MCDR, "Fail to serialize GAP (reader_id).");
        return false;
    }
    if (!rtps_msg_ser_entity_id(cdr, writer_id)) {
        pr_err(ERR_MCDR, "Fail to serialize GAP (writer_id).");
        return false;
    }
    // In RTPS the gap covers the numbers from gap_start up to just below the base of gap_list,
    // plus each number whose bit is set in that list.
    if (!rtps_msg_ser_sn(cdr, gap_start)) {
        pr_err(ERR_MCDR, "Fail to serialize GAP (gap_start).");
        return false;
    }
    if (!rtps_msg_ser_sn_set(cdr, gap_list)) {
        pr_err(ERR_MCDR, "Fail to serialize GAP (gap_list).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_info_dst(lumo_cdr_t* cdr, const struct rtps_guid_prefix* prefix)
{
    // The null test must stay first: the chain stops there before the prefix is read. The body is
    // the bare prefix, written as bytes, so nothing is padded.
    if (prefix == nullptr ||
        !rtps_msg_ser_submsg_header(cdr, INFO_DST, FLAG_LUMO_ENDIANESS, GUID_PREFIX_SIZE,
                                    nullptr) ||
        !mcdr_serialize_array_uint8_t(cdr, prefix->id, GUID_PREFIX_SIZE)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_DST.");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_timestamp(lumo_cdr_t* cdr, const struct rtps_time* ts)
{
    // A full stream is turned down quietly and before any write, so the caller can still use what
    // was built so far.
    if (mcdr_buffer_remaining(cdr) < msg_get_submsg_time_raw_size()) return false;
    if (ts != nullptr) {
        // 12 bytes are the 4-byte header and two 32-bit values; the length field therefore says 8.
        if (uint8_t* p = block_at(cdr, 12)) {
            submsg_head(p, INFO_TS, FLAG_LUMO_ENDIANESS, 8);
            le32(p + 4, (uint32_t)ts->seconds);
            le32(p + 8, ts->nanosec);
            block_done(cdr, 12, 4);
            return true;
        }
    }
    // Reached with a null `ts` too, which rtps_msg_ser_timestamp() then reports as a failure.
    if (!rtps_msg_ser_submsg_header(cdr, INFO_TS, FLAG_LUMO_ENDIANESS,
                                    msg_get_submsg_time_raw_size() - 4, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_TS (submsg_header).");
        return false;
    }
    if (!rtps_msg_ser_timestamp(cdr, ts)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_TS (timestamp).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_e2e_raw(lumo_cdr_t* cdr, uint32_t length, uint32_t crc)
{
    if (!rtps_msg_ser_submsg_header(cdr, INFO_E2E, FLAG_LUMO_ENDIANESS,
                                    msg_get_submsg_e2e_raw_size() - 4, nullptr)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_E2E (submsg_header).");
        return false;
    }
    // Length sits at offset 4 of the submessage and the CRC at offset 8.
    // rtps_msg_update_submsg_e2e_crc() depends on that position when a CRC is filled in later.
    if (!put_u32(cdr, length)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_E2E (length).");
        return false;
    }
    if (!put_u32(cdr, crc)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_E2E (CRC).");
        return false;
    }
    return true;
}

bool rtps_msg_add_submsg_e2e(lumo_cdr_t* cdr, const struct serialized_payload* payload,
                             const struct rtps_entity_id* reader_id,
                             const struct rtps_entity_id* writer_id, const struct rtps_sn* sn)
{
    // An empty payload may come with null data; a size without data is refused before the CRC code
    // would read it.
    if (!payload || !sn || (payload->recv_size && !payload->data)) {
        pr_err(ERR_INVALID, "Fail to serialize INFO_E2E (length).");
        return false;
    }
    /* Same ids as the DATA carries, so a null one counts as ENTITYID_UNKNOWN. */
    uint32_t crc = e2e_calculate_crc32P4(payload->data, payload->recv_size,
                                         eid_or_unknown(reader_id), eid_or_unknown(writer_id), sn);
    // The CRC was computed over ids and sequence number as well as the data, so the DATA that goes
    // with it has to carry the same ones.
    return rtps_msg_add_submsg_e2e_raw(cdr, payload->recv_size, crc);
}

bool rtps_msg_update_submsg_e2e_crc(lumo_cdr_t* cdr, const uint8_t* data, uint32_t length,
                                    const struct rtps_entity_id* reader_id,
                                    const struct rtps_entity_id* writer_id,
                                    const struct rtps_sn* sn)
{
    // The caller must have placed `cdr` on the CRC field, 8 bytes past the start of the INFO_E2E;
    // nothing here seeks to it. Bad arguments return false without a log line.
    if (mcdr_buffer_has_error(cdr) || !sn || (length && !data)) return false;
    uint32_t crc = e2e_calculate_crc32P4(data, length, eid_or_unknown(reader_id),
                                         eid_or_unknown(writer_id), sn);
    // Writes the 4 CRC bytes at the current position and moves the stream past them. The length
    // field is not touched, so `length` should equal the value already written there.
    if (!put_u32(cdr, crc)) {
        pr_err(ERR_MCDR, "Fail to serialize INFO_E2E (CRC).");
        return false;
    }
    return true;
}

} // extern "C"

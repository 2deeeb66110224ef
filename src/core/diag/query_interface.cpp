/* The monitoring side of the diagnostic queries: the request payload a tool
 * sends, the parser of the replies it gets back, and a walk over the DATA
 * submessages of a received message. Replies come from the network: every
 * read stays within the payload and every string within its bound. */
#include <string.h>

#include "lumo/diag/query.h"
#include "lumo/rtps/message.h"
#include "mcdr/mcdr.h"
#include "mcdr/mcdr_deserialize.h"
#include "mcdr/mcdr_serialize.h"

namespace
{

// Requests are written, replies are decoded, and DATA submessages are located in a raw message.
// query_interface_next_data yields views whose payload can be passed to
// query_interface_parse_reply, which reads the header and then picks a body reader by command. The
// body readers consume fields in the order in which the reply builders write them, so a change on
// one side needs the same change on the other. No state is kept between calls: the walk's position
// lives in the caller's offset.
constexpr size_t RTPS_HEADER = 20;
constexpr size_t SUBMSG_HEADER = 4;
/* extra_flags, octets_to_inlineqos, reader id, writer id, sequence number */
constexpr size_t DATA_BODY = 20;

bool read_guid(lumo_cdr_t* cdr, struct rtps_guid* g)
{
    return mcdr_deserialize_array_uint8_t(cdr, reinterpret_cast<uint8_t*>(g), sizeof(*g));
}

bool write_guid(lumo_cdr_t* cdr, const struct rtps_guid* g)
{
    return mcdr_serialize_array_uint8_t(cdr, reinterpret_cast<const uint8_t*>(g), sizeof(*g));
}

// Reads the fixed part in order: 8 leading bytes, a 16-byte GUID, 8 bytes of sequence number,
// another GUID, a string and the command. With an empty string this is 8 + 16 + 8 + 16 + 8 + 4 =
// 60 bytes, where the string takes a 4-byte length, its terminator and 3 bytes of padding.
bool read_header(lumo_cdr_t* cdr, struct query_reply_header* h)
{
    uint8_t head[8];
    uint8_t skip[20];
    char empty[QUERY_REQUEST_STRING_MAX];
    if (!mcdr_deserialize_array_uint8_t(cdr, head, sizeof(head)) ||
        !mcdr_deserialize_array_uint8_t(cdr, skip, 16) ||
        !mcdr_deserialize_int32_t(cdr, &h->sn_high) ||
        !mcdr_deserialize_uint32_t(cdr, &h->sn_low) ||
        !mcdr_deserialize_array_uint8_t(cdr, skip, 16) ||
        !mcdr_deserialize_string(cdr, empty, sizeof(empty)) ||
        !mcdr_deserialize_int32_t(cdr, &h->command))
        return false;
    // The builder sets the first byte to 1 when further messages of the same reply follow.
    h->more = head[0] != 0;
    return true;
}

bool read_endpoint(lumo_cdr_t* cdr, struct writer_reader_info* e)
{
    return mcdr_deserialize_uint8_t(cdr, &e->type) && mcdr_deserialize_int32_t(cdr, &e->matched) &&
           read_guid(cdr, &e->guid) &&
           mcdr_deserialize_string(cdr, e->topic_name, sizeof(e->topic_name)) &&
           mcdr_deserialize_string(cdr, e->type_name, sizeof(e->type_name));
}

bool read_send(lumo_cdr_t* cdr, struct send_info* s)
{
    return mcdr_deserialize_uint32_t(cdr, &s->send_payload_length_avg) &&
           mcdr_deserialize_uint32_t(cdr, &s->send_count) &&
           mcdr_deserialize_uint32_t(cdr, &s->send_throughput) &&
           mcdr_deserialize_int64_t(cdr, &s->last_pkt_timestamp) &&
           mcdr_deserialize_int64_t(cdr, &s->first_pkt_timestamp);
}

// The GUIDs and 64-bit counters sit between the size fields, so skipping a field the tool does not
// need would shift everything after it.
bool read_recv(lumo_cdr_t* cdr, struct recv_info* r)
{
    return mcdr_deserialize_uint32_t(cdr, &r->recv_count_size) &&
           read_guid(cdr, &r->recv_count_guid) && mcdr_deserialize_uint64_t(cdr, &r->recv_count) &&
           mcdr_deserialize_uint32_t(cdr, &r->lost_count_size) &&
           read_guid(cdr, &r->lost_count_guid) && mcdr_deserialize_uint64_t(cdr, &r->lost_count) &&
           mcdr_deserialize_uint32_t(cdr, &r->avg_latancy_size) &&
           mcdr_deserialize_uint32_t(cdr, &r->avg_throughput_size) &&
           mcdr_deserialize_uint32_t(cdr, &r->last_pkt_timestamp_size) &&
           mcdr_deserialize_uint32_t(cdr, &r->first_pkt_timestamp_size) &&
           mcdr_deserialize_uint32_t(cdr, &r->take_count_total) &&
           mcdr_deserialize_uint32_t(cdr, &r->untake_count) &&
           mcdr_deserialize_uint32_t(cdr, &r->rejected_count);
}

bool read_topic(lumo_cdr_t* cdr, struct topic_info* t)
{
    return mcdr_deserialize_uint8_t(cdr, &t->type) && read_guid(cdr, &t->guid) &&
           mcdr_deserialize_uint32_t(cdr, &t->send_count) &&
           mcdr_deserialize_uint32_t(cdr, &t->recv_count) &&
           mcdr_deserialize_uint32_t(cdr, &t->lost_count) &&
           mcdr_deserialize_uint32_t(cdr, &t->rejected_count) &&
           mcdr_deserialize_string(cdr, t->ptcp_name, sizeof(t->ptcp_name));
}

/* A counted list: entries beyond `keep` are read and dropped. */
template <typename T, typename Read>
bool read_list(lumo_cdr_t* cdr, struct query_reply* out, T* items, uint32_t keep, Read read)
{
    // The count comes from the payload and is not limited here. A count larger than the data ends
    // in a failed read, which stops the loop.
    if (!mcdr_deserialize_uint32_t(cdr, &out->count)) return false;
    for (uint32_t i = 0; i < out->count; ++i) {
        T scratch;
        // Surplus entries still go through the reader, so a truncated one is detected. With count
        // 5 and keep 3, items 0 to 2 are stored, the last two go to scratch, and kept ends at 3
        // while count stays 5.
        if (!read(cdr, i < keep ? &items[i] : &scratch)) return false;
        if (i < keep) out->kept = i + 1;
    }
    return true;
}

// Assembles the value byte by byte, so p needs no alignment and the host byte order does not
// matter. Bytes 34 12 give 0x1234 when le is true and 0x3412 otherwise.
uint16_t load16(const uint8_t* p, bool le)
{
    return le ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t load32(const uint8_t* p, bool le)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not
    // fit a signed int.
    return le ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
              : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Bytes of the parameter list at `p` up to and including its sentinel, or 0
 * when it has none within `size`. */
size_t parameter_list_size(const uint8_t* p, size_t size, bool le)
{
    size_t off = 0;
    // off never exceeds size, so the subtraction cannot wrap. Four bytes are needed for a
    // parameter's id and length.
    while (size - off >= 4) {
        const uint16_t pid = load16(p + off, le);
        const uint16_t len = load16(p + off + 2, le);
        off += 4;
        // The sentinel's own length field is ignored. A parameter with 8 bytes of value followed
        // by a sentinel gives 4 + 8 + 4 = 16.
        if (pid == PID_SENTINEL) return off;
        // Comparing with what is left, rather than adding first, keeps off within size.
        if (len > size - off) return 0;
        off += len;
    }
    return 0;
}

} // namespace

extern "C" {

// Writes through a working copy and assigns it back only on success, so a failed call leaves the
// caller's stream position where it was. The bytes of the underlying buffer may still have been
// written.
bool query_interface_serialize_request(struct lumo_cdr* cdr, const struct query_request* req)
{
    if (cdr == nullptr || req == nullptr) return false;
    // Bytes 4 to 7 are the CDR encapsulation header. 00 01 announces little-endian CDR, which is
    // why the stream is switched to little-endian below.
    static const uint8_t head[8] = {0, 0, 0, 0, 0x00, 0x01, 0, 0};
    lumo_cdr_t work;
    mcdr_copy_buffer(&work, cdr);
    mcdr_buffer_set_little_endian(&work, true);
    bool ok = mcdr_serialize_array_uint8_t(&work, head, sizeof(head)) &&
              write_guid(&work, &req->writer_guid) && mcdr_serialize_int32_t(&work, req->sn_high) &&
              mcdr_serialize_uint32_t(&work, req->sn_low) && write_guid(&work, &req->reader_guid) &&
              mcdr_serialize_string(&work, "") && mcdr_serialize_int32_t(&work, req->command);
    // The argument must follow the same command split that query_deserialize_request uses,
    // otherwise the receiver would look for a field that was not sent.
    if (ok && req->command >= GET_PTCP_WR_INFO && req->command <= GET_R_RECV_INFO)
        ok = write_guid(&work, &req->target);
    else if (ok && req->command == GET_TOPIC_INFO)
        ok = mcdr_serialize_bounded_string(&work, req->topic_name, sizeof(req->topic_name));
    if (!ok || mcdr_buffer_has_error(&work)) return false;
    *cdr = work;
    return true;
}

// Returns false when a read fails, and out may then be partly filled. On success, has_body tells
// whether the body union holds anything, and header.command tells which member to use.
bool query_interface_parse_reply(const uint8_t* payload, size_t size, struct query_reply* out)
{
    if (payload == nullptr || out == nullptr) return false;
    memset(out, 0, sizeof(*out));
    lumo_cdr_t cdr;
    mcdr_init_buffer_offset_endian(&cdr, const_cast<uint8_t*>(payload), size, 0, true);
    if (!read_header(&cdr, &out->header)) return false;
    // A header with nothing after it is a valid reply. The builders send one, for example, when
    // the requested writer or reader does not exist.
    if (mcdr_buffer_remaining(&cdr) == 0) return true;
    out->has_body = true;
    switch (out->header.command) {
    case GET_PTCP_WR_INFO:
        // The limit is the capacity of the destination array, so a longer list is parsed to its
        // end but stored only in part.
        return read_list(&cdr, out, out->body.endpoints, MAX_WR_NUM, read_endpoint);
    case GET_WR_MATCH_GUIDS:
        return read_list(&cdr, out, out->body.matches, MAX_MATCH_NUM, read_guid);
    case GET_W_SEND_INFO:
        return read_send(&cdr, &out->body.send);
    case GET_R_RECV_INFO:
        return read_recv(&cdr, &out->body.recv);
    case GET_TOPIC_INFO:
        return read_topic(&cdr, &out->body.topic);
    default:
        /* The echo of a recorder command or an unknown command: the header
         * is what there is to read. */
        out->has_body = false;
        return true;
    }
}

// Start with *offset at 0 and pass the same variable back for each further call. Each true result
// describes one DATA submessage. False means either that no more were found or that the message is
// malformed, and the two cases are not told apart.
bool query_interface_next_data(const uint8_t* msg, size_t len, size_t* offset,
                               struct query_data_view* out)
{
    if (msg == nullptr || offset == nullptr || out == nullptr) return false;
    size_t off = *offset;
    // The RTPS header is checked on the first call only. Later calls resume at a submessage
    // boundary.
    if (off == 0) {
        if (len < RTPS_HEADER || memcmp(msg, "RTPS", 4) != 0) return false;
        off = RTPS_HEADER;
    }
    // Testing off < len first keeps len - off from wrapping when the caller's offset lies beyond
    // the message.
    while (off < len && len - off >= SUBMSG_HEADER) {
        const uint8_t id = msg[off];
        const bool le = (msg[off + 1] & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
        size_t body = load16(msg + off + 2, le);
        /* 0 stretches to the end of the message, as for the receiver. */
        if (body == 0 && id != PAD && id != INFO_TS) body = len - off - SUBMSG_HEADER;
        // A body that claims more than the remaining bytes ends the walk. With len 100 and off 60,
        // at most 36 bytes can follow the 4-byte submessage header.
        if (body > len - off - SUBMSG_HEADER) return false;
        const size_t start = off;
        off += SUBMSG_HEADER + body;
        *offset = off;
        // The offset was already advanced, so other submessages are stepped over and not visited
        // again by the next call.
        if (id != DATA) continue;
        if (body < DATA_BODY) return false;
        const uint8_t* b = msg + start + SUBMSG_HEADER;
        memset(out, 0, sizeof(*out));
        out->submsg_offset = start;
        out->submsg_end = off;
        out->little_endian = le;
        out->extra_flags = load16(b, le);
        const uint16_t to_qos = load16(b + 2, le);
        // Entity ids are byte arrays on the wire and are copied as they are. Only the numeric
        // fields depend on the submessage's endianness flag.
        memcpy(&out->reader_id, b + 4, 4);
        memcpy(&out->writer_id, b + 8, 4);
        out->sn_high = (int32_t)load32(b + 12, le);
        out->sn_low = load32(b + 16, le);
        // The octets count starts right after its own field, hence the 4 bytes for flags and
        // count. The usual value 16 covers two entity ids and the sequence number, giving 4 + 16 =
        // 20. A smaller value would place the parameters inside those fields, while a larger one
        // skips header bytes unknown to this reader.
        const size_t after_ids = 4u + (size_t)to_qos;
        if (to_qos < 16 || after_ids > body) return false;
        size_t p = after_ids;
        if ((msg[start + 1] & FLAG_INLINE_QOS) != 0) {
            const size_t q = parameter_list_size(b + p, body - p, le);
            // Without a sentinel the start of the payload cannot be determined, so the submessage
            // is rejected.
            if (q == 0) return false;
            p += q;
        }
        // When the flag is clear or no bytes are left, payload stays null and its size 0 from the
        // memset.
        if ((msg[start + 1] & FLAG_DATA_PAYLOAD) != 0 && p < body) {
            // The view points into msg, so it is valid only as long as the message buffer.
            out->payload = b + p;
            out->payload_size = body - p;
        }
        return true;
    }
    return false;
}

} /* extern "C" */

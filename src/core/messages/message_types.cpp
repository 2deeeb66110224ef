/* Encapsulation header of serialized payloads. Identifiers are read
 * strictly: a sample is plain CDR (00 00 / 00 01), a parameter list is
 * PL_CDR (00 02 / 00 03); XCDR2 and anything else is refused rather than
 * misread. */
#include "lumo/rtps/message.h"

#include "lumo/core/cdr/helpers.h"
#include "mcdr/mcdr.h"

namespace
{

enum encapsulation_kind { ENCAP_CDR, ENCAP_PL_CDR };

/* Identifier bytes -> byte order; false for any identifier of the other
 * kind or unknown. */
bool encapsulation_order(const uint8_t id[2], encapsulation_kind kind, bool* is_le)
{
    if (id[0] != 0x00) return false;
    uint8_t be = kind == ENCAP_CDR ? 0x00 : 0x02;
    if (id[1] != be && id[1] != be + 1) return false;
    *is_le = id[1] == be + 1;
    return true;
}

} // namespace

bool msg_deser_config_opts(lumo_cdr_t* cdr)
{
    if (!cdr || cdr->error) return false;
    uint8_t header[ENCAPSULATION_HEADER_SIZE];
    if (!mcdr_deserialize_array_byte_1(cdr, header, sizeof(header))) return false;
    bool is_le;
    if (!encapsulation_order(header, ENCAP_PL_CDR, &is_le)) {
        cdr->error = true;
        return false;
    }
    mcdr_buffer_set_little_endian(cdr, is_le);
    return true;
}

int32_t mcdr_init_from_serialized_payload(lumo_cdr_t* cdr, const struct serialized_payload* payload)
{
    if (!cdr) return -1;
    /* Until proven good the stream is empty and refuses everything. */
    mcdr_init_buffer(cdr, nullptr, 0);
    if (!payload || !payload->data || payload->recv_size <= ENCAPSULATION_HEADER_SIZE) return -1;
    const uint8_t* d = payload->data;
    bool is_le;
    if (!encapsulation_order(d, ENCAP_CDR, &is_le)) return -1;
    uint32_t body = payload->recv_size - ENCAPSULATION_HEADER_SIZE;
    uint32_t padding = d[3] & 0x03u;
    if (padding > body) return -1;
    mcdr_init_buffer_offset_endian(cdr, payload->data + ENCAPSULATION_HEADER_SIZE, body - padding,
                                   0, is_le);
    return 0;
}

bool mcdr_serialized_payload_header(lumo_cdr_t* cdr, struct serialized_payload* payload)
{
    if (!cdr || !payload || !payload->data || cdr->error) return false;
    /* The body stream must be the one opened just behind the header. */
    if (cdr->start != payload->data + ENCAPSULATION_HEADER_SIZE ||
        payload->length < ENCAPSULATION_HEADER_SIZE) {
        cdr->error = true;
        return false;
    }
    size_t before = mcdr_buffer_length(cdr);
    if (!mcdr_serialize_align_to(cdr, 4)) return false;
    size_t after = mcdr_buffer_length(cdr);
    if (after > UINT32_MAX - ENCAPSULATION_HEADER_SIZE) {
        cdr->error = true;
        return false;
    }
    lumo_cdr_t head;
    mcdr_init_buffer(&head, payload->data, ENCAPSULATION_HEADER_SIZE);
    const uint8_t header[ENCAPSULATION_HEADER_SIZE] = {SCHEME_CDR_LE[0], SCHEME_CDR_LE[1], 0x00,
                                                       (uint8_t)(after - before)};
    if (!mcdr_buffer_append_data(&head, header, sizeof(header))) return false;
    payload->recv_size = (uint32_t)(after + ENCAPSULATION_HEADER_SIZE);
    return true;
}

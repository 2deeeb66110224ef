/* Reading a diagnostic request. The payload comes from the network: every
 * field is read within the payload, strings within their bound. */
#include <string.h>

#include "lumo/core/diag/diag.h"
#include "mcdr/mcdr.h"
#include "mcdr/mcdr_deserialize.h"

namespace
{

// A request is decoded in wire order: two leading words, writer GUID, sequence number, reader
// GUID, a string, the command, then an argument that depends on the command. The order must match
// query_interface_serialize_request, because the stream carries no field tags. GUIDs are copied as
// raw bytes, without byte swapping.
bool read_guid(lumo_cdr_t* cdr, struct rtps_guid* g)
{
    static_assert(sizeof(struct rtps_guid) == 16, "a GUID is 16 bytes on the wire");
    return mcdr_deserialize_array_uint8_t(cdr, reinterpret_cast<uint8_t*>(g), sizeof(*g));
}

bool targets_guid(int32_t command)
{
    // This is a numeric range, so a new command value placed between the two bounds would also be
    // read with a target GUID.
    return command >= GET_PTCP_WR_INFO && command <= GET_R_RECV_INFO;
}

} // namespace

extern "C" {

bool query_deserialize_request(const uint8_t* data, uint16_t size, struct query_request* out)
{
    if (data == nullptr || out == nullptr) return false;
    memset(out, 0, sizeof(*out));
    lumo_cdr_t cdr;
    mcdr_init_buffer_offset_endian(&cdr, const_cast<uint8_t*>(data), size, 0, true);
    uint32_t reserved = 0, encapsulation = 0;
    char ignored[QUERY_REQUEST_STRING_MAX];
    // The chain stops at the first failed read. The two leading words and the string are read only
    // to advance the stream.
    bool ok = mcdr_deserialize_uint32_t(&cdr, &reserved) &&
              mcdr_deserialize_uint32_t(&cdr, &encapsulation) &&
              read_guid(&cdr, &out->writer_guid) && mcdr_deserialize_int32_t(&cdr, &out->sn_high) &&
              mcdr_deserialize_uint32_t(&cdr, &out->sn_low) && read_guid(&cdr, &out->reader_guid) &&
              mcdr_deserialize_string(&cdr, ignored, sizeof(ignored)) &&
              mcdr_deserialize_int32_t(&cdr, &out->command);
    if (!ok) return false;
    if (targets_guid(out->command)) return read_guid(&cdr, &out->target);
    if (out->command == GET_TOPIC_INFO)
        return mcdr_deserialize_string(&cdr, out->topic_name, sizeof(out->topic_name));
    // Other commands are accepted without an argument, and the caller decides what to do with
    // them.
    return true;
}

} /* extern "C" */

/* Encapsulation header of serialized samples: the first and last step of
 * every generated serializer and deserializer. */
#ifndef LUMO_CORE_CDR_HELPERS_H
#define LUMO_CORE_CDR_HELPERS_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/cdr/type_plugin.h"
#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `cdr` over the body of a received sample. Identifier {00 01} is
 * little-endian, {00 00} big-endian, anything else is refused; the padding
 * count is the low two bits of the last option byte and is not part of the
 * body. 0, or -1 (and, for a non-null cdr, an empty cursor with the error
 * flag set). */
int32_t mcdr_init_from_serialized_payload(lumo_cdr_t* cdr,
                                          const struct serialized_payload* payload);

/* Ends a sample written through a cursor opened 4 bytes into
 * payload->data: pads the body with zeros to a multiple of 4, writes the
 * CDR little-endian header with the padding count and sets recv_size. */
bool mcdr_serialized_payload_header(lumo_cdr_t* cdr, struct serialized_payload* payload);

#ifdef __cplusplus
}
#endif

#endif

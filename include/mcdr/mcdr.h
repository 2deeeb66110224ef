/* CDR stream: cursor management. Including this header gives the whole
 * stream API (serializers and deserializers too). */
#ifndef MCDR_MCDR_H
#define MCDR_MCDR_H

#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Little-endian cursor over [pdata, pdata + size). A null `pdata` gives an
 * empty cursor with the error flag set. Nothing for a null `cdr`. */
void mcdr_init_buffer(lumo_cdr_t* cdr, uint8_t* pdata, size_t size);
/* As above with the cursor `offset` bytes in (error flag set if offset > size). */
void mcdr_init_buffer_offset(lumo_cdr_t* cdr, uint8_t* pdata, size_t size, size_t offset);
void mcdr_init_buffer_offset_endian(lumo_cdr_t* cdr, uint8_t* pdata, size_t size, size_t offset,
                                    bool is_little_endian);

/* Back to the start, error cleared, byte order kept. */
void mcdr_reset_buffer(lumo_cdr_t* cdr);
/* Only when offset < buffer size; otherwise nothing. */
void mcdr_reset_buffer_offset(lumo_cdr_t* cdr, size_t offset);
void mcdr_copy_buffer(lumo_cdr_t* cdr_dest, const lumo_cdr_t* cdr_source);

/* Patch `size` bytes at `start + offset` without moving the cursor. False
 * and the error flag set when they do not fit or an argument is null/zero. */
bool mcdr_fill_buffer_with_offset(lumo_cdr_t* cdr, size_t offset, const void* data, size_t size);
/* Raw bytes at the cursor, no alignment, `last_data_size` unchanged. False
 * and the error flag set when they do not fit. */
bool mcdr_buffer_append_data(lumo_cdr_t* cdr, const void* data, size_t size);

/* Padding that brings `buffer_position` to a multiple of `size`; 0 when
 * `size` is not a power of two. */
uint32_t mcdr_get_alignment(uint32_t buffer_position, uint32_t size);

size_t mcdr_buffer_size(const lumo_cdr_t* cdr);
size_t mcdr_buffer_length(const lumo_cdr_t* cdr);

bool mcdr_sequence_init(struct mcdr_sequence* self, uint32_t element_size, uint32_t maximum);
uint32_t mcdr_sequence_get_max_length(const struct mcdr_sequence* self);
uint32_t mcdr_sequence_get_length(const struct mcdr_sequence* self);
bool mcdr_sequence_set_length(struct mcdr_sequence* self, uint32_t new_length);
void* mcdr_sequence_get_reference(const struct mcdr_sequence* self, uint32_t i);
/* `buffer_size` in elements; refused (with a warning) below the current length. */
bool mcdr_sequence_set_buffer(struct mcdr_sequence* self, void* buffer, uint32_t buffer_size);

#ifdef __cplusplus
}
#endif

#include "mcdr/mcdr_deserialize.h"
#include "mcdr/mcdr_serialize.h"

#endif

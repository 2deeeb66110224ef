/* CDR stream: readers. Same conventions as the writers: null cursor or a
 * set error flag gives false; a value that is not there sets the error flag
 * and leaves the cursor; a null out pointer skips the value's space. Read
 * booleans are normalised to 0/1. */
#ifndef MCDR_MCDR_DESERIALIZE_H
#define MCDR_MCDR_DESERIALIZE_H

#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Explicit byte order. */
bool mcdr_deserialize_byte_1(lumo_cdr_t* cdr, void* value);
bool mcdr_deserialize_byte_2(lumo_cdr_t* cdr, bool is_little_endian, void* value);
bool mcdr_deserialize_byte_4(lumo_cdr_t* cdr, bool is_little_endian, void* value);
bool mcdr_deserialize_byte_8(lumo_cdr_t* cdr, bool is_little_endian, void* value);

/* Stream order. */
bool mcdr_deserialize_bool(lumo_cdr_t* cdr, bool* value);
bool mcdr_deserialize_char(lumo_cdr_t* cdr, char* value);
bool mcdr_deserialize_unsigned_char(lumo_cdr_t* cdr, unsigned char* value);
bool mcdr_deserialize_int8_t(lumo_cdr_t* cdr, int8_t* value);
bool mcdr_deserialize_uint8_t(lumo_cdr_t* cdr, uint8_t* value);
bool mcdr_deserialize_int16_t(lumo_cdr_t* cdr, int16_t* value);
bool mcdr_deserialize_uint16_t(lumo_cdr_t* cdr, uint16_t* value);
bool mcdr_deserialize_int32_t(lumo_cdr_t* cdr, int32_t* value);
bool mcdr_deserialize_uint32_t(lumo_cdr_t* cdr, uint32_t* value);
bool mcdr_deserialize_float(lumo_cdr_t* cdr, float* value);
bool mcdr_deserialize_int64_t(lumo_cdr_t* cdr, int64_t* value);
bool mcdr_deserialize_uint64_t(lumo_cdr_t* cdr, uint64_t* value);
bool mcdr_deserialize_double(lumo_cdr_t* cdr, double* value);

/* Arrays: read whole or not at all. */
bool mcdr_deserialize_array_byte_1(lumo_cdr_t* cdr, void* array, uint32_t count);
bool mcdr_deserialize_array_byte_2(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                   uint32_t count);
bool mcdr_deserialize_array_byte_4(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                   uint32_t count);
bool mcdr_deserialize_array_byte_8(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                   uint32_t count);
bool mcdr_deserialize_array_bool(lumo_cdr_t* cdr, bool* array, uint32_t count);
bool mcdr_deserialize_array_char(lumo_cdr_t* cdr, char* array, uint32_t count);
bool mcdr_deserialize_array_unsigned_char(lumo_cdr_t* cdr, unsigned char* array, uint32_t count);
bool mcdr_deserialize_array_int8_t(lumo_cdr_t* cdr, int8_t* array, uint32_t count);
bool mcdr_deserialize_array_uint8_t(lumo_cdr_t* cdr, uint8_t* array, uint32_t count);
bool mcdr_deserialize_array_int16_t(lumo_cdr_t* cdr, int16_t* array, uint32_t count);
bool mcdr_deserialize_array_uint16_t(lumo_cdr_t* cdr, uint16_t* array, uint32_t count);
bool mcdr_deserialize_array_int32_t(lumo_cdr_t* cdr, int32_t* array, uint32_t count);
bool mcdr_deserialize_array_uint32_t(lumo_cdr_t* cdr, uint32_t* array, uint32_t count);
bool mcdr_deserialize_array_float(lumo_cdr_t* cdr, float* array, uint32_t count);
bool mcdr_deserialize_array_int64_t(lumo_cdr_t* cdr, int64_t* array, uint32_t count);
bool mcdr_deserialize_array_uint64_t(lumo_cdr_t* cdr, uint64_t* array, uint32_t count);
bool mcdr_deserialize_array_double(lumo_cdr_t* cdr, double* array, uint32_t count);

/* Sequences: the received count goes to *count; a count above `capacity`
 * (in elements) sets the error flag and copies nothing. Array and count
 * pointers must not be null. */
bool mcdr_deserialize_sequence_byte_1(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count);
bool mcdr_deserialize_sequence_byte_2(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count);
bool mcdr_deserialize_sequence_byte_4(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count);
bool mcdr_deserialize_sequence_byte_8(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count);
bool mcdr_deserialize_sequence_bool(lumo_cdr_t* cdr, bool* array, uint32_t capacity,
                                    uint32_t* count);
bool mcdr_deserialize_sequence_char(lumo_cdr_t* cdr, char* array, uint32_t capacity,
                                    uint32_t* count);
bool mcdr_deserialize_sequence_unsigned_char(lumo_cdr_t* cdr, unsigned char* array,
                                             uint32_t capacity, uint32_t* count);
bool mcdr_deserialize_sequence_int8_t(lumo_cdr_t* cdr, int8_t* array, uint32_t capacity,
                                      uint32_t* count);
bool mcdr_deserialize_sequence_uint8_t(lumo_cdr_t* cdr, uint8_t* array, uint32_t capacity,
                                       uint32_t* count);
bool mcdr_deserialize_sequence_int16_t(lumo_cdr_t* cdr, int16_t* array, uint32_t capacity,
                                       uint32_t* count);
bool mcdr_deserialize_sequence_uint16_t(lumo_cdr_t* cdr, uint16_t* array, uint32_t capacity,
                                        uint32_t* count);
bool mcdr_deserialize_sequence_int32_t(lumo_cdr_t* cdr, int32_t* array, uint32_t capacity,
                                       uint32_t* count);
bool mcdr_deserialize_sequence_uint32_t(lumo_cdr_t* cdr, uint32_t* array, uint32_t capacity,
                                        uint32_t* count);
bool mcdr_deserialize_sequence_float(lumo_cdr_t* cdr, float* array, uint32_t capacity,
                                     uint32_t* count);
bool mcdr_deserialize_sequence_int64_t(lumo_cdr_t* cdr, int64_t* array, uint32_t capacity,
                                       uint32_t* count);
bool mcdr_deserialize_sequence_uint64_t(lumo_cdr_t* cdr, uint64_t* array, uint32_t capacity,
                                        uint32_t* count);
bool mcdr_deserialize_sequence_double(lumo_cdr_t* cdr, double* array, uint32_t capacity,
                                      uint32_t* count);

/* A string of at most `capacity` bytes, NUL included. A count of 0, above
 * `capacity` or beyond the data, or text whose last byte is not NUL, fails
 * with the error flag set; success always leaves a terminated string. */
bool mcdr_deserialize_string(lumo_cdr_t* cdr, char* str, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif

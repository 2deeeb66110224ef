/* CDR stream: writers. Every function takes the cursor first and returns
 * false at once for a null cursor or when the error flag is already set. A
 * value or array that does not fit sets the error flag and leaves the cursor
 * where it was; padding written before a value is zero. A null value or
 * array pointer reserves the (zeroed) space and succeeds. */
#ifndef MCDR_MCDR_SERIALIZE_H
#define MCDR_MCDR_SERIALIZE_H

#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Explicit byte order. */
bool mcdr_serialize_byte_1(lumo_cdr_t* cdr, const void* value);
bool mcdr_serialize_byte_2(lumo_cdr_t* cdr, bool is_little_endian, const void* value);
bool mcdr_serialize_byte_4(lumo_cdr_t* cdr, bool is_little_endian, const void* value);
bool mcdr_serialize_byte_8(lumo_cdr_t* cdr, bool is_little_endian, const void* value);

/* Aligns like mcdr_align_to but writes zeros over the padding; fails (error
 * flag) when the padding does not fit. Writers use this one. */
bool mcdr_serialize_align_to(lumo_cdr_t* cdr, uint8_t alignment);

/* Stream order. */
bool mcdr_serialize_bool(lumo_cdr_t* cdr, bool value);
bool mcdr_serialize_char(lumo_cdr_t* cdr, char value);
bool mcdr_serialize_unsigned_char(lumo_cdr_t* cdr, unsigned char value);
bool mcdr_serialize_int8_t(lumo_cdr_t* cdr, int8_t value);
bool mcdr_serialize_uint8_t(lumo_cdr_t* cdr, uint8_t value);
bool mcdr_serialize_int16_t(lumo_cdr_t* cdr, int16_t value);
bool mcdr_serialize_uint16_t(lumo_cdr_t* cdr, uint16_t value);
bool mcdr_serialize_int32_t(lumo_cdr_t* cdr, int32_t value);
bool mcdr_serialize_uint32_t(lumo_cdr_t* cdr, uint32_t value);
bool mcdr_serialize_float(lumo_cdr_t* cdr, float value);
bool mcdr_serialize_int64_t(lumo_cdr_t* cdr, int64_t value);
bool mcdr_serialize_uint64_t(lumo_cdr_t* cdr, uint64_t value);
bool mcdr_serialize_double(lumo_cdr_t* cdr, double value);

/* Arrays: aligned once to the element size, written whole or not at all. */
bool mcdr_serialize_array_byte_1(lumo_cdr_t* cdr, const void* array, uint32_t count);
bool mcdr_serialize_array_byte_2(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                 uint32_t count);
bool mcdr_serialize_array_byte_4(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                 uint32_t count);
bool mcdr_serialize_array_byte_8(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                 uint32_t count);
bool mcdr_serialize_array_bool(lumo_cdr_t* cdr, const bool* array, uint32_t count);
bool mcdr_serialize_array_char(lumo_cdr_t* cdr, const char* array, uint32_t count);
bool mcdr_serialize_array_unsigned_char(lumo_cdr_t* cdr, const unsigned char* array,
                                        uint32_t count);
bool mcdr_serialize_array_int8_t(lumo_cdr_t* cdr, const int8_t* array, uint32_t count);
bool mcdr_serialize_array_uint8_t(lumo_cdr_t* cdr, const uint8_t* array, uint32_t count);
bool mcdr_serialize_array_int16_t(lumo_cdr_t* cdr, const int16_t* array, uint32_t count);
bool mcdr_serialize_array_uint16_t(lumo_cdr_t* cdr, const uint16_t* array, uint32_t count);
bool mcdr_serialize_array_int32_t(lumo_cdr_t* cdr, const int32_t* array, uint32_t count);
bool mcdr_serialize_array_uint32_t(lumo_cdr_t* cdr, const uint32_t* array, uint32_t count);
bool mcdr_serialize_array_float(lumo_cdr_t* cdr, const float* array, uint32_t count);
bool mcdr_serialize_array_int64_t(lumo_cdr_t* cdr, const int64_t* array, uint32_t count);
bool mcdr_serialize_array_uint64_t(lumo_cdr_t* cdr, const uint64_t* array, uint32_t count);
bool mcdr_serialize_array_double(lumo_cdr_t* cdr, const double* array, uint32_t count);

/* Sequences: uint32 count in the stream's order, then the array. The array
 * pointer must not be null. `is_little_endian` orders the elements only. */
bool mcdr_serialize_sequence_byte_1(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count);
bool mcdr_serialize_sequence_byte_2(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count);
bool mcdr_serialize_sequence_byte_4(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count);
bool mcdr_serialize_sequence_byte_8(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count);
bool mcdr_serialize_sequence_bool(lumo_cdr_t* cdr, const bool* array, uint32_t count);
bool mcdr_serialize_sequence_char(lumo_cdr_t* cdr, const char* array, uint32_t count);
bool mcdr_serialize_sequence_unsigned_char(lumo_cdr_t* cdr, const unsigned char* array,
                                           uint32_t count);
bool mcdr_serialize_sequence_int8_t(lumo_cdr_t* cdr, const int8_t* array, uint32_t count);
bool mcdr_serialize_sequence_uint8_t(lumo_cdr_t* cdr, const uint8_t* array, uint32_t count);
bool mcdr_serialize_sequence_int16_t(lumo_cdr_t* cdr, const int16_t* array, uint32_t count);
bool mcdr_serialize_sequence_uint16_t(lumo_cdr_t* cdr, const uint16_t* array, uint32_t count);
bool mcdr_serialize_sequence_int32_t(lumo_cdr_t* cdr, const int32_t* array, uint32_t count);
bool mcdr_serialize_sequence_uint32_t(lumo_cdr_t* cdr, const uint32_t* array, uint32_t count);
bool mcdr_serialize_sequence_float(lumo_cdr_t* cdr, const float* array, uint32_t count);
bool mcdr_serialize_sequence_int64_t(lumo_cdr_t* cdr, const int64_t* array, uint32_t count);
bool mcdr_serialize_sequence_uint64_t(lumo_cdr_t* cdr, const uint64_t* array, uint32_t count);
bool mcdr_serialize_sequence_double(lumo_cdr_t* cdr, const double* array, uint32_t count);

/* Strings: uint32 count = length + 1, the characters and the NUL. */
bool mcdr_serialize_string(lumo_cdr_t* cdr, const char* str);
/* The same for a text held in `capacity` bytes: fails (error flag) when no
 * NUL lies within them. Use it for fixed-size string members. */
bool mcdr_serialize_bounded_string(lumo_cdr_t* cdr, const char* str, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif

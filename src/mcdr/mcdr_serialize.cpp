/* CDR stream: writers. */
#include "mcdr/mcdr_serialize.h"

#include <string.h>

#include "mcdr_private.h"

using namespace mcdr_detail;

namespace
{

// Base of the scalar writers and of the count prefixes: zeroed padding, then the value in the
// requested order. It mirrors get_value, so both sides compute the same offsets.
template <size_t N> bool put_value(lumo_cdr_t* cdr, bool le, const void* value)
{
    size_t pad;
    // Padding and value are checked together before the first write, so a full buffer is left
    // untouched and only the error flag changes.
    if (!reserve(cdr, N, 1, &pad)) return false;
    // Padding is cleared so that the output does not depend on what the buffer held before.
    memset(cdr->cur_pos, 0, pad);
    cdr->cur_pos += pad;
    // A null value writes N zero bytes, where the reader would skip. The field keeps its place and
    // can be filled later with mcdr_fill_buffer_with_offset.
    if (value)
        move_value<N>(cdr->cur_pos, value, le != mcdr_host_is_little_endian());
    else
        memset(cdr->cur_pos, 0, N);
    cdr->cur_pos += N;
    cdr->last_data_size = N;
    return true;
}

/* Whole or nothing: the size check covers padding and every element. */
template <size_t N> bool put_array(lumo_cdr_t* cdr, bool le, const void* array, uint32_t count)
{
    size_t pad;
    // A count of 0 still writes the padding and records N, just as get_array consumes it, so
    // writer and reader stay in step on empty arrays.
    if (!reserve(cdr, N, count, &pad)) return false;
    memset(cdr->cur_pos, 0, pad);
    cdr->cur_pos += pad;
    size_t bytes = (size_t)count * N;
    const bool reverse = N > 1 && le != mcdr_host_is_little_endian();
    // As with single values, a missing array becomes zeros of the full length.
    if (!array) {
        memset(cdr->cur_pos, 0, bytes);
    } else if (!reverse) {
        memcpy(cdr->cur_pos, array, bytes);
    } else {
        // Elements are swapped one at a time through move_value, whose memcpy calls allow source
        // and target to be unaligned in memory.
        const uint8_t* src = static_cast<const uint8_t*>(array);
        for (uint32_t i = 0; i < count; i++)
            move_value<N>(cdr->cur_pos + (size_t)i * N, src + (size_t)i * N, true);
    }
    cdr->cur_pos += bytes;
    cdr->last_data_size = N;
    return true;
}

// Writes the element count in the stream's order, then the elements in the order given by le.
template <size_t N> bool put_sequence(lumo_cdr_t* cdr, bool le, const void* array, uint32_t count)
{
    // A null array is refused even when count is 0, without raising the error flag; put_array
    // alone would have written zeros.
    if (!cdr || !array) return false;
    if (cdr->error) return false;
    saved_pos s = save(cdr);
    if (!put_value<4>(cdr, cdr->is_le, &count)) return fail_back(cdr, s);
    // The count is already in the buffer at this point. Moving the cursor back drops it from the
    // stream, though its bytes stay in memory beyond the cursor.
    if (!put_array<N>(cdr, le, array, count)) return fail_back(cdr, s);
    return true;
}

// Both callers have checked cdr and str, and this relies on it: cdr is used at once. str[len] must
// be the terminator, since it is copied too.
bool put_string(lumo_cdr_t* cdr, const char* str, size_t len)
{
    // The stored count is len + 1, so a len of UINT32_MAX would wrap to 0; the largest length
    // accepted is 4294967294.
    if (len >= UINT32_MAX) {
        cdr->error = true;
        return false;
    }
    uint32_t count = (uint32_t)len + 1;
    saved_pos s = save(cdr);
    if (!put_value<4>(cdr, cdr->is_le, &count)) return fail_back(cdr, s);
    // In a little-endian stream "abc" becomes 04 00 00 00 61 62 63 00. The cursor ends on a
    // multiple of 4 here, but last_data_size is 1, so the next larger value works out its padding
    // afresh.
    if (!put_array<1>(cdr, true, str, count)) return fail_back(cdr, s);
    return true;
}

} // namespace

bool mcdr_serialize_byte_1(lumo_cdr_t* cdr, const void* value)
{
    // A null value writes one zero byte; a null cdr is refused in reserve.
    return put_value<1>(cdr, true, value);
}

bool mcdr_serialize_byte_2(lumo_cdr_t* cdr, bool is_little_endian, const void* value)
{
    // The order argument replaces the stream's is_le for this one value.
    return put_value<2>(cdr, is_little_endian, value);
}

bool mcdr_serialize_byte_4(lumo_cdr_t* cdr, bool is_little_endian, const void* value)
{
    return put_value<4>(cdr, is_little_endian, value);
}

bool mcdr_serialize_byte_8(lumo_cdr_t* cdr, bool is_little_endian, const void* value)
{
    return put_value<8>(cdr, is_little_endian, value);
}

bool mcdr_serialize_align_to(lumo_cdr_t* cdr, uint8_t alignment)
{
    if (!cdr || cdr->error) return false;
    // A bad alignment raises the error flag here, while mcdr_align_to ignores it and returns.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || !cdr->cur_pos || !cdr->start) {
        cdr->error = true;
        return false;
    }
    // After a value at least this large the cursor is already on a suitable multiple, so nothing
    // is added.
    if (cdr->last_data_size < alignment) {
        // With alignment 4, offset 6 gives (4 - 2) & 3 = 2 and offset 8 gives 4 & 3 = 0.
        size_t pad = (alignment - (mcdr_buffer_offset(cdr) & (alignment - 1u))) & (alignment - 1u);
        if (pad > mcdr_buffer_remaining(cdr)) {
            cdr->error = true;
            return false;
        }
        memset(cdr->cur_pos, 0, pad);
        cdr->cur_pos += pad;
    }
    // Recorded even when no padding was needed, so a following value of this size or smaller adds
    // none. It may also lower the mark: after an 8-byte value, aligning to 4 makes the next 8-byte
    // value compute its padding again.
    cdr->last_data_size = alignment;
    return true;
}

bool mcdr_serialize_bool(lumo_cdr_t* cdr, bool value)
{
    // Exactly 0 or 1 goes out, whatever the host uses to represent a bool.
    uint8_t b = value ? 1 : 0;
    return put_value<1>(cdr, true, &b);
}

bool mcdr_serialize_char(lumo_cdr_t* cdr, char value)
{
    // value is a local copy, so its address is not null and the zero fill of put_value does not
    // apply to the typed scalar writers. The test of cdr guards the read of cdr->is_le.
    return cdr && put_value<1>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_unsigned_char(lumo_cdr_t* cdr, unsigned char value)
{
    return cdr && put_value<1>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_int8_t(lumo_cdr_t* cdr, int8_t value)
{
    return cdr && put_value<1>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_uint8_t(lumo_cdr_t* cdr, uint8_t value)
{
    return cdr && put_value<1>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_int16_t(lumo_cdr_t* cdr, int16_t value)
{
    // After one byte at offset 0, a zero byte is written at 1 and the value goes to 2 and 3.
    return cdr && put_value<2>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_uint16_t(lumo_cdr_t* cdr, uint16_t value)
{
    return cdr && put_value<2>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_int32_t(lumo_cdr_t* cdr, int32_t value)
{
    return cdr && put_value<4>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_uint32_t(lumo_cdr_t* cdr, uint32_t value)
{
    return cdr && put_value<4>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_float(lumo_cdr_t* cdr, float value)
{
    // The float is moved as a 4-byte pattern, so its bits arrive unchanged apart from the byte
    // order.
    return cdr && put_value<4>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_int64_t(lumo_cdr_t* cdr, int64_t value)
{
    // After a 4-byte value at offset 0 this writes 4 zero bytes and then the value at 8 to 15, so
    // 12 bytes must be free.
    return cdr && put_value<8>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_uint64_t(lumo_cdr_t* cdr, uint64_t value)
{
    return cdr && put_value<8>(cdr, cdr->is_le, &value);
}

bool mcdr_serialize_double(lumo_cdr_t* cdr, double value)
{
    return cdr && put_value<8>(cdr, cdr->is_le, &value);
}

// The array writers store no length, so the reader has to be given the same count.
bool mcdr_serialize_array_byte_1(lumo_cdr_t* cdr, const void* array, uint32_t count)
{
    return put_array<1>(cdr, true, array, count);
}

bool mcdr_serialize_array_byte_2(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                 uint32_t count)
{
    return put_array<2>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_array_byte_4(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                 uint32_t count)
{
    return put_array<4>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_array_byte_8(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                 uint32_t count)
{
    return put_array<8>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_array_bool(lumo_cdr_t* cdr, const bool* array, uint32_t count)
{
    // Copies the bools as single bytes, which depends on the sizeof(bool) check in mcdr_private.h.
    return cdr && put_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_char(lumo_cdr_t* cdr, const char* array, uint32_t count)
{
    // Writes count characters exactly, including any zero bytes among them, and adds no
    // terminator.
    return cdr && put_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_unsigned_char(lumo_cdr_t* cdr, const unsigned char* array, uint32_t count)
{
    return cdr && put_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_int8_t(lumo_cdr_t* cdr, const int8_t* array, uint32_t count)
{
    return cdr && put_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_uint8_t(lumo_cdr_t* cdr, const uint8_t* array, uint32_t count)
{
    return cdr && put_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_int16_t(lumo_cdr_t* cdr, const int16_t* array, uint32_t count)
{
    // Padding comes once, before the first element: 3 elements at offset 1 after a single byte
    // take 1 + 6 = 7 bytes.
    return cdr && put_array<2>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_uint16_t(lumo_cdr_t* cdr, const uint16_t* array, uint32_t count)
{
    return cdr && put_array<2>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_int32_t(lumo_cdr_t* cdr, const int32_t* array, uint32_t count)
{
    return cdr && put_array<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_uint32_t(lumo_cdr_t* cdr, const uint32_t* array, uint32_t count)
{
    return cdr && put_array<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_float(lumo_cdr_t* cdr, const float* array, uint32_t count)
{
    return cdr && put_array<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_int64_t(lumo_cdr_t* cdr, const int64_t* array, uint32_t count)
{
    // Two elements at offset 4 after a 4-byte value need 4 + 16 = 20 bytes; with 19 free nothing
    // is written and the cursor stays at 4.
    return cdr && put_array<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_uint64_t(lumo_cdr_t* cdr, const uint64_t* array, uint32_t count)
{
    return cdr && put_array<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_array_double(lumo_cdr_t* cdr, const double* array, uint32_t count)
{
    return cdr && put_array<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_byte_1(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count)
{
    // The flag has no effect on one-byte elements, and the count still goes out in the stream's
    // order.
    return put_sequence<1>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_sequence_byte_2(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count)
{
    // Passing an order that differs from cdr->is_le gives a count in one order and elements in the
    // other; mcdr_deserialize_sequence_byte_2 with the same flag reads it back.
    return put_sequence<2>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_sequence_byte_4(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count)
{
    return put_sequence<4>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_sequence_byte_8(lumo_cdr_t* cdr, bool is_little_endian, const void* array,
                                    uint32_t count)
{
    return put_sequence<8>(cdr, is_little_endian, array, count);
}

bool mcdr_serialize_sequence_bool(lumo_cdr_t* cdr, const bool* array, uint32_t count)
{
    // Each element takes one byte, so 3 bools at offset 0 fill 4 + 3 = 7 bytes.
    return cdr && put_sequence<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_char(lumo_cdr_t* cdr, const char* array, uint32_t count)
{
    // The count covers just the characters given, while mcdr_serialize_string counts and writes a
    // terminator as well.
    return cdr && put_sequence<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_unsigned_char(lumo_cdr_t* cdr, const unsigned char* array,
                                           uint32_t count)
{
    return cdr && put_sequence<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_int8_t(lumo_cdr_t* cdr, const int8_t* array, uint32_t count)
{
    return cdr && put_sequence<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_uint8_t(lumo_cdr_t* cdr, const uint8_t* array, uint32_t count)
{
    return cdr && put_sequence<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_int16_t(lumo_cdr_t* cdr, const int16_t* array, uint32_t count)
{
    return cdr && put_sequence<2>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_uint16_t(lumo_cdr_t* cdr, const uint16_t* array, uint32_t count)
{
    return cdr && put_sequence<2>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_int32_t(lumo_cdr_t* cdr, const int32_t* array, uint32_t count)
{
    // The elements follow the count directly, as both are 4 bytes wide.
    return cdr && put_sequence<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_uint32_t(lumo_cdr_t* cdr, const uint32_t* array, uint32_t count)
{
    return cdr && put_sequence<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_float(lumo_cdr_t* cdr, const float* array, uint32_t count)
{
    return cdr && put_sequence<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_int64_t(lumo_cdr_t* cdr, const int64_t* array, uint32_t count)
{
    // With the count at offset 0, 4 zero bytes separate it from the elements, and they are written
    // even for an empty sequence, which then takes 8 bytes.
    return cdr && put_sequence<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_uint64_t(lumo_cdr_t* cdr, const uint64_t* array, uint32_t count)
{
    return cdr && put_sequence<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_sequence_double(lumo_cdr_t* cdr, const double* array, uint32_t count)
{
    return cdr && put_sequence<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_serialize_string(lumo_cdr_t* cdr, const char* str)
{
    // A null str returns false without raising the error flag, so the stream can still be used.
    if (!cdr || !str || cdr->error) return false;
    return put_string(cdr, str, strlen(str));
}

// capacity includes the terminator, as in mcdr_deserialize_string: "abc" needs at least 4. A
// capacity of 0 always fails, since strnlen then returns 0, which equals it.
bool mcdr_serialize_bounded_string(lumo_cdr_t* cdr, const char* str, uint32_t capacity)
{
    if (!cdr || !str || cdr->error) return false;
    // strnlen looks at no more than capacity bytes, so a fixed-size field without a terminator is
    // not read past its end.
    size_t len = strnlen(str, capacity);
    if (len == capacity) {
        cdr->error = true; /* no terminator within the field */
        return false;
    }
    // len is below capacity here, so the count with its terminator fits in 32 bits and str[len] is
    // the terminator that strnlen found.
    return put_string(cdr, str, len);
}

/* CDR stream: readers. Received data is hostile: every size is checked
 * against the bytes left before anything is copied. */
#include "mcdr/mcdr_deserialize.h"

#include <string.h>

#include "mcdr_private.h"

using namespace mcdr_detail;

namespace
{

// Base of the scalar readers and of the count prefixes. A null value skips the bytes: padding and
// size are still checked and the cursor still moves.
template <size_t N> bool get_value(lumo_cdr_t* cdr, bool le, void* value)
{
    size_t pad;
    // On failure the cursor stays put and the error flag is set. The flag is sticky, so later
    // reads fail too and a caller may check only the last result of a run.
    if (!reserve(cdr, N, 1, &pad)) return false;
    cdr->cur_pos += pad;
    // The bytes are reversed only when the requested order differs from the host's, so big-endian
    // data on a little-endian host is swapped and little-endian data is not.
    if (value) move_value<N>(value, cdr->cur_pos, le != mcdr_host_is_little_endian());
    cdr->cur_pos += N;
    // The cursor now stands just past an aligned N-byte value, so a following value of N bytes or
    // fewer needs no padding; padding_for relies on this.
    cdr->last_data_size = N;
    return true;
}

// Reads count elements that follow each other without gaps. Padding is needed only before the
// first, because each element ends on a multiple of N.
template <size_t N> bool get_array(lumo_cdr_t* cdr, bool le, void* array, uint32_t count)
{
    size_t pad;
    // One check covers the whole array, so a short buffer fails before anything is copied. A count
    // of 0 still takes the padding: an empty 8-byte array at offset 4 after a 4-byte value moves
    // the cursor to 8, and fails if those 4 bytes are not there.
    if (!reserve(cdr, N, count, &pad)) return false;
    cdr->cur_pos += pad;
    size_t bytes = (size_t)count * N;
    // Single bytes have no order, so they take the plain memcpy path whatever le says.
    const bool reverse = N > 1 && le != mcdr_host_is_little_endian();
    if (array) {
        if (!reverse) {
            memcpy(array, cdr->cur_pos, bytes);
        } else {
            uint8_t* dst = static_cast<uint8_t*>(array);
            for (uint32_t i = 0; i < count; i++)
                move_value<N>(dst + (size_t)i * N, cdr->cur_pos + (size_t)i * N, true);
        }
    }
    cdr->cur_pos += bytes;
    cdr->last_data_size = N;
    return true;
}

/* Any byte other than 0 reads as true: a bool never holds another value. */
bool get_bools(lumo_cdr_t* cdr, bool* array, uint32_t count)
{
    // Checked here because cur_pos is read on the next line, before reserve gets to test the
    // pointer.
    if (!cdr) return false;
    // One-byte values get no padding, so the position before the call is also where the data
    // begins.
    uint8_t* from = cdr->cur_pos;
    // The null target makes get_array only check the size and advance. The loop below then stores
    // normalised values, so raw bytes such as 2 do not land in a bool.
    if (!get_array<1>(cdr, true, nullptr, count)) return false;
    if (array)
        for (uint32_t i = 0; i < count; i++)
            array[i] = from[i] != 0;
    return true;
}

template <size_t N>
bool get_sequence(lumo_cdr_t* cdr, bool le, void* array, uint32_t capacity, uint32_t* count)
{
    if (!cdr || !array || !count || cdr->error) return false;
    // Saved before the count is read, so a failure in the elements also gives back the count and
    // the cursor ends where the sequence began.
    saved_pos s = save(cdr);
    uint32_t n;
    if (!get_value<4>(cdr, cdr->is_le, &n)) return fail_back(cdr, s);
    *count = n;
    // The count has already been stored for the caller, who can see how many elements were
    // announced even though this fails. The error flag must be cleared, for example with
    // mcdr_reset_buffer_offset, before another attempt.
    if (n > capacity) return fail_back(cdr, s);
    if (!get_array<N>(cdr, le, array, n)) return fail_back(cdr, s);
    return true;
}

// Same steps as get_sequence, kept separate so that the elements pass through get_bools instead of
// being copied raw.
bool get_bool_sequence(lumo_cdr_t* cdr, bool* array, uint32_t capacity, uint32_t* count)
{
    if (!cdr || !array || !count || cdr->error) return false;
    saved_pos s = save(cdr);
    uint32_t n;
    if (!get_value<4>(cdr, cdr->is_le, &n)) return fail_back(cdr, s);
    *count = n;
    // The capacity test must come first, since get_bools writes n entries and knows nothing of the
    // array's size.
    if (n > capacity || !get_bools(cdr, array, n)) return fail_back(cdr, s);
    return true;
}

} // namespace

// The order argument has no effect on one byte. A null cdr is refused inside reserve, so no test
// is needed here.
bool mcdr_deserialize_byte_1(lumo_cdr_t* cdr, void* value)
{
    return get_value<1>(cdr, true, value);
}

// The order comes from the caller and the stream's is_le is ignored, so one field can differ from
// the rest of the message.
bool mcdr_deserialize_byte_2(lumo_cdr_t* cdr, bool is_little_endian, void* value)
{
    return get_value<2>(cdr, is_little_endian, value);
}

bool mcdr_deserialize_byte_4(lumo_cdr_t* cdr, bool is_little_endian, void* value)
{
    return get_value<4>(cdr, is_little_endian, value);
}

bool mcdr_deserialize_byte_8(lumo_cdr_t* cdr, bool is_little_endian, void* value)
{
    return get_value<8>(cdr, is_little_endian, value);
}

bool mcdr_deserialize_bool(lumo_cdr_t* cdr, bool* value)
{
    // Going through get_bools turns a byte such as 0x02 into true instead of copying it into the
    // bool.
    return get_bools(cdr, value, 1);
}

bool mcdr_deserialize_char(lumo_cdr_t* cdr, char* value)
{
    // The test of cdr guards the read of cdr->is_le, which happens before reserve could refuse a
    // null pointer. The typed readers below repeat it for the same reason.
    return cdr && get_value<1>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_unsigned_char(lumo_cdr_t* cdr, unsigned char* value)
{
    return cdr && get_value<1>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_int8_t(lumo_cdr_t* cdr, int8_t* value)
{
    return cdr && get_value<1>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_uint8_t(lumo_cdr_t* cdr, uint8_t* value)
{
    return cdr && get_value<1>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_int16_t(lumo_cdr_t* cdr, int16_t* value)
{
    // After a single byte at offset 0 the cursor is at 1, so one padding byte is skipped and the
    // value is read from offset 2.
    return cdr && get_value<2>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_uint16_t(lumo_cdr_t* cdr, uint16_t* value)
{
    return cdr && get_value<2>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_int32_t(lumo_cdr_t* cdr, int32_t* value)
{
    return cdr && get_value<4>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_uint32_t(lumo_cdr_t* cdr, uint32_t* value)
{
    return cdr && get_value<4>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_float(lumo_cdr_t* cdr, float* value)
{
    // The swap works on the bits as a uint32_t, so a reversed pattern is never held as a float on
    // the way.
    return cdr && get_value<4>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_int64_t(lumo_cdr_t* cdr, int64_t* value)
{
    // An 8-byte value after a 4-byte one at offset 0 skips 4 bytes and is read from offset 8;
    // after another 8-byte value there is nothing to skip.
    return cdr && get_value<8>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_uint64_t(lumo_cdr_t* cdr, uint64_t* value)
{
    return cdr && get_value<8>(cdr, cdr->is_le, value);
}

bool mcdr_deserialize_double(lumo_cdr_t* cdr, double* value)
{
    return cdr && get_value<8>(cdr, cdr->is_le, value);
}

// The array readers take count from the caller, as no length is stored in the stream. The target
// must have room for count elements; only the stream side is checked.
bool mcdr_deserialize_array_byte_1(lumo_cdr_t* cdr, void* array, uint32_t count)
{
    return get_array<1>(cdr, true, array, count);
}

bool mcdr_deserialize_array_byte_2(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                   uint32_t count)
{
    return get_array<2>(cdr, is_little_endian, array, count);
}

bool mcdr_deserialize_array_byte_4(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                   uint32_t count)
{
    return get_array<4>(cdr, is_little_endian, array, count);
}

bool mcdr_deserialize_array_byte_8(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                   uint32_t count)
{
    return get_array<8>(cdr, is_little_endian, array, count);
}

bool mcdr_deserialize_array_bool(lumo_cdr_t* cdr, bool* array, uint32_t count)
{
    // A null array skips count bytes, as in the other array readers.
    return get_bools(cdr, array, count);
}

bool mcdr_deserialize_array_char(lumo_cdr_t* cdr, char* array, uint32_t count)
{
    // Copies exactly count characters and neither expects nor adds a terminator.
    return cdr && get_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_unsigned_char(lumo_cdr_t* cdr, unsigned char* array, uint32_t count)
{
    return cdr && get_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_int8_t(lumo_cdr_t* cdr, int8_t* array, uint32_t count)
{
    return cdr && get_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_uint8_t(lumo_cdr_t* cdr, uint8_t* array, uint32_t count)
{
    return cdr && get_array<1>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_int16_t(lumo_cdr_t* cdr, int16_t* array, uint32_t count)
{
    // For 3 elements at offset 1 after a single byte, padding is 1, the elements start at 2, 4 and
    // 6, and the cursor ends at 8.
    return cdr && get_array<2>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_uint16_t(lumo_cdr_t* cdr, uint16_t* array, uint32_t count)
{
    return cdr && get_array<2>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_int32_t(lumo_cdr_t* cdr, int32_t* array, uint32_t count)
{
    return cdr && get_array<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_uint32_t(lumo_cdr_t* cdr, uint32_t* array, uint32_t count)
{
    return cdr && get_array<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_float(lumo_cdr_t* cdr, float* array, uint32_t count)
{
    return cdr && get_array<4>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_int64_t(lumo_cdr_t* cdr, int64_t* array, uint32_t count)
{
    // The size check divides the bytes left by 8 instead of multiplying count, so a huge count
    // cannot overflow its way past it.
    return cdr && get_array<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_uint64_t(lumo_cdr_t* cdr, uint64_t* array, uint32_t count)
{
    return cdr && get_array<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_array_double(lumo_cdr_t* cdr, double* array, uint32_t count)
{
    return cdr && get_array<8>(cdr, cdr->is_le, array, count);
}

bool mcdr_deserialize_sequence_byte_1(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count)
{
    // The flag changes nothing for one-byte elements, and the count prefix is read in the stream's
    // order in any case.
    return get_sequence<1>(cdr, is_little_endian, array, capacity, count);
}

bool mcdr_deserialize_sequence_byte_2(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count)
{
    // Only the elements use is_little_endian; the count in front of them still follows cdr->is_le.
    return get_sequence<2>(cdr, is_little_endian, array, capacity, count);
}

bool mcdr_deserialize_sequence_byte_4(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count)
{
    return get_sequence<4>(cdr, is_little_endian, array, capacity, count);
}

bool mcdr_deserialize_sequence_byte_8(lumo_cdr_t* cdr, bool is_little_endian, void* array,
                                      uint32_t capacity, uint32_t* count)
{
    return get_sequence<8>(cdr, is_little_endian, array, capacity, count);
}

bool mcdr_deserialize_sequence_bool(lumo_cdr_t* cdr, bool* array, uint32_t capacity,
                                    uint32_t* count)
{
    return get_bool_sequence(cdr, array, capacity, count);
}

bool mcdr_deserialize_sequence_char(lumo_cdr_t* cdr, char* array, uint32_t capacity,
                                    uint32_t* count)
{
    // The count is the number of characters alone, with no terminator expected, so this does not
    // read the format of mcdr_deserialize_string.
    return cdr && get_sequence<1>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_unsigned_char(lumo_cdr_t* cdr, unsigned char* array,
                                             uint32_t capacity, uint32_t* count)
{
    return cdr && get_sequence<1>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_int8_t(lumo_cdr_t* cdr, int8_t* array, uint32_t capacity,
                                      uint32_t* count)
{
    return cdr && get_sequence<1>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_uint8_t(lumo_cdr_t* cdr, uint8_t* array, uint32_t capacity,
                                       uint32_t* count)
{
    return cdr && get_sequence<1>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_int16_t(lumo_cdr_t* cdr, int16_t* array, uint32_t capacity,
                                       uint32_t* count)
{
    // No padding follows the count, because its 4 bytes already satisfy 2-byte alignment: 3
    // elements at offset 0 take 4 + 6 = 10 bytes.
    return cdr && get_sequence<2>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_uint16_t(lumo_cdr_t* cdr, uint16_t* array, uint32_t capacity,
                                        uint32_t* count)
{
    return cdr && get_sequence<2>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_int32_t(lumo_cdr_t* cdr, int32_t* array, uint32_t capacity,
                                       uint32_t* count)
{
    return cdr && get_sequence<4>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_uint32_t(lumo_cdr_t* cdr, uint32_t* array, uint32_t capacity,
                                        uint32_t* count)
{
    return cdr && get_sequence<4>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_float(lumo_cdr_t* cdr, float* array, uint32_t capacity,
                                     uint32_t* count)
{
    return cdr && get_sequence<4>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_int64_t(lumo_cdr_t* cdr, int64_t* array, uint32_t capacity,
                                       uint32_t* count)
{
    // Padding after the count depends on where it sits: a count at offset 0 leaves a gap of 4
    // bytes, a count at offset 4 leaves none.
    return cdr && get_sequence<8>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_uint64_t(lumo_cdr_t* cdr, uint64_t* array, uint32_t capacity,
                                        uint32_t* count)
{
    return cdr && get_sequence<8>(cdr, cdr->is_le, array, capacity, count);
}

bool mcdr_deserialize_sequence_double(lumo_cdr_t* cdr, double* array, uint32_t capacity,
                                      uint32_t* count)
{
    // capacity is in elements, so an array of 10 doubles passes 10, not 80.
    return cdr && get_sequence<8>(cdr, cdr->is_le, array, capacity, count);
}

// Reads a count that includes the terminator, then the characters. "abc" is stored with count 4,
// so capacity must be at least 4. A count of 0 is refused before str[count - 1] is evaluated,
// since the index would wrap.
bool mcdr_deserialize_string(lumo_cdr_t* cdr, char* str, uint32_t capacity)
{
    if (!cdr || !str || cdr->error) return false;
    saved_pos s = save(cdr);
    uint32_t count;
    if (!get_value<4>(cdr, cdr->is_le, &count)) return fail_back(cdr, s);
    /* The size check of get_array also refuses counts beyond the data. */
    if (count == 0 || count > capacity || !get_array<1>(cdr, true, str, count) ||
        str[count - 1] != '\0') {
        // The characters may already have been copied when the last one proves not to be a
        // terminator, so the target is emptied. With a capacity of 0 there is no byte to write.
        if (capacity > 0) str[0] = '\0';
        return fail_back(cdr, s);
    }
    return true;
}

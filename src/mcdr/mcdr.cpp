/* CDR stream: cursor management and the bounded sequence descriptor. */
#include "mcdr/mcdr.h"

#include <string.h>

#include "lumo/utils/log.h"

void mcdr_init_buffer_offset_endian(lumo_cdr_t* cdr, uint8_t* pdata, size_t size, size_t offset,
                                    bool is_little_endian)
{
    if (!cdr) return;
    // Zero means no value has set an alignment yet, so the next multi-byte value works out its own
    // padding.
    cdr->last_data_size = 0;
    cdr->is_le = is_little_endian;
    cdr->error = false;
    if (!pdata) {
        /* An empty cursor that refuses every operation. */
        cdr->start = cdr->end = nullptr;
        cdr->cur_pos = nullptr;
        cdr->error = true;
        return;
    }
    cdr->start = pdata;
    cdr->end = pdata + size;
    // An offset equal to size is accepted and leaves a cursor with no room; only a larger one is
    // an error, and the cursor is then parked at the end.
    if (offset > size) {
        cdr->cur_pos = pdata + size;
        cdr->error = true;
        return;
    }
    cdr->cur_pos = pdata + offset;
}

void mcdr_init_buffer(lumo_cdr_t* cdr, uint8_t* pdata, size_t size)
{
    mcdr_init_buffer_offset_endian(cdr, pdata, size, 0, true);
}

void mcdr_init_buffer_offset(lumo_cdr_t* cdr, uint8_t* pdata, size_t size, size_t offset)
{
    mcdr_init_buffer_offset_endian(cdr, pdata, size, offset, true);
}

void mcdr_reset_buffer(lumo_cdr_t* cdr)
{
    if (!cdr) return;
    cdr->last_data_size = 0;
    if (!cdr->start) {
        cdr->error = true; /* nothing to reset onto */
        return;
    }
    cdr->cur_pos = const_cast<uint8_t*>(cdr->start);
    cdr->error = false;
}

void mcdr_reset_buffer_offset(lumo_cdr_t* cdr, size_t offset)
{
    // Unlike the init functions, an offset equal to the size is refused here, and a refusal leaves
    // the cursor and the error flag as they were.
    if (!cdr || !cdr->start || offset >= mcdr_buffer_size(cdr)) return;
    cdr->cur_pos = const_cast<uint8_t*>(cdr->start) + offset;
    cdr->last_data_size = 0;
    cdr->error = false;
}

void mcdr_copy_buffer(lumo_cdr_t* cdr_dest, const lumo_cdr_t* cdr_source)
{
    // Only the descriptor is copied: both cursors then move independently over the same bytes.
    if (cdr_dest && cdr_source) *cdr_dest = *cdr_source;
}

// Writes at an absolute offset and leaves cur_pos alone, so a field that was passed earlier can be
// filled in later.
bool mcdr_fill_buffer_with_offset(lumo_cdr_t* cdr, size_t offset, const void* data, size_t size)
{
    if (!cdr || cdr->error) return false;
    if (size == 0) return true;
    size_t total = mcdr_buffer_size(cdr);
    // Testing offset first keeps total - offset from wrapping below zero.
    if (!data || !cdr->start || offset > total || size > total - offset) {
        cdr->error = true;
        return false;
    }
    memcpy(const_cast<uint8_t*>(cdr->start) + offset, data, size);
    return true;
}

// Adds raw bytes at the cursor with no padding or byte swap, and leaves last_data_size unchanged.
bool mcdr_buffer_append_data(lumo_cdr_t* cdr, const void* data, size_t size)
{
    if (!cdr || cdr->error) return false;
    if (size == 0) return true;
    if (!data || !cdr->cur_pos || size > mcdr_buffer_remaining(cdr)) {
        cdr->error = true;
        return false;
    }
    memcpy(cdr->cur_pos, data, size);
    cdr->cur_pos += size;
    return true;
}

void mcdr_align_to(lumo_cdr_t* cdr, uint8_t alignment)
{
    if (!cdr || !cdr->start || !cdr->cur_pos || alignment == 0 ||
        (alignment & (alignment - 1)) != 0)
        return;
    if (cdr->last_data_size < alignment) {
        // With alignment 8, offset 5 gives (8 - 5) & 7 = 3, and offset 16 gives 8 & 7 = 0; the
        // outer mask turns a full step into none.
        size_t pad = (alignment - (mcdr_buffer_offset(cdr) & (alignment - 1u))) & (alignment - 1u);
        size_t rem = mcdr_buffer_remaining(cdr);
        // Too little room moves the cursor to the end without raising the error flag, while
        // mcdr_serialize_align_to fails in that case.
        cdr->cur_pos += pad < rem ? pad : rem;
    }
    cdr->last_data_size = alignment;
}

uint32_t mcdr_get_alignment(uint32_t buffer_position, uint32_t size)
{
    if (size == 0 || (size & (size - 1)) != 0) return 0;
    // Position 6 with size 4 gives 3 & (4 - 2) = 2. A size that is not a power of two returned 0
    // above, because the masks would not work for it.
    return (size - 1) & (size - (buffer_position & (size - 1)));
}

size_t mcdr_buffer_size(const lumo_cdr_t* cdr)
{
    if (!cdr || !cdr->start || cdr->end < cdr->start) return 0;
    return (size_t)(cdr->end - cdr->start);
}

size_t mcdr_buffer_length(const lumo_cdr_t* cdr)
{
    return mcdr_buffer_offset(cdr);
}

// Allocates nothing: buffer stays null until mcdr_sequence_set_buffer supplies it.
bool mcdr_sequence_init(struct mcdr_sequence* self, uint32_t element_size, uint32_t maximum)
{
    if (!self) return false;
    self->buffer = nullptr;
    self->flags = 0;
    self->max_cnt = maximum;
    self->cur_cnt = 0;
    self->elem_size = element_size;
    return true;
}

uint32_t mcdr_sequence_get_max_length(const struct mcdr_sequence* self)
{
    return self ? self->max_cnt : 0;
}

uint32_t mcdr_sequence_get_length(const struct mcdr_sequence* self)
{
    return self ? self->cur_cnt : 0;
}

bool mcdr_sequence_set_length(struct mcdr_sequence* self, uint32_t new_length)
{
    if (!self || new_length > self->max_cnt) return false;
    self->cur_cnt = new_length;
    return true;
}

void* mcdr_sequence_get_reference(const struct mcdr_sequence* self, uint32_t i)
{
    if (!self || !self->buffer) return nullptr;
    // The index must lie within the attached buffer, as only a missing buffer is caught here.
    // Widening to size_t comes before the multiplication, so the product is not limited to 32 bits
    // where size_t is wider.
    return static_cast<uint8_t*>(self->buffer) + (size_t)i * self->elem_size;
}

bool mcdr_sequence_set_buffer(struct mcdr_sequence* self, void* buffer, uint32_t buffer_size)
{
    if (!self || !buffer) return false;
    // buffer_size is in elements, not bytes, since it is compared with cur_cnt.
    if (buffer_size < self->cur_cnt) {
        pr_warn("buffer_size:%d < self->_length, maximun set failed:%d\n", (int)buffer_size,
                (int)self->cur_cnt);
        return false;
    }
    // Only the pointer is kept, so the memory stays the caller's and must outlive its use through
    // the sequence.
    self->buffer = buffer;
    return true;
}

/* CDR cursor record and its small inline helpers. */
#ifndef MCDR_MCDR_COMMON_H
#define MCDR_MCDR_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A cursor over a caller-owned buffer. Alignment is counted from `start`.
 * Invariant after every successful operation: start <= cur_pos <= end. A
 * cursor whose buffer is null is empty and has `error` set. */
typedef struct lumo_cdr {
    const uint8_t* start;
    const uint8_t* end;
    uint8_t* cur_pos;
    uint8_t last_data_size; /* size of the last value moved: 0, 1, 2, 4 or 8 */
    bool is_le;
    bool error; /* sticky until reset or re-initialisation */
} lumo_cdr_t;

/* Bounded sequence descriptor, kept for generated code. */
struct mcdr_sequence {
    void* buffer;
    uint32_t max_cnt;
    uint32_t cur_cnt;
    uint32_t elem_size;
    uint8_t flags;
};

static inline bool mcdr_host_is_little_endian(void)
{
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

static inline uint16_t mcdr_reverse_2bytes(uint16_t v)
{
    return __builtin_bswap16(v);
}

static inline uint32_t mcdr_reverse_4bytes(uint32_t v)
{
    return __builtin_bswap32(v);
}

static inline uint64_t mcdr_reverse_8bytes(uint64_t v)
{
    return __builtin_bswap64(v);
}

static inline uint8_t* mcdr_get_buffer(const lumo_cdr_t* cdr)
{
    return cdr ? (uint8_t*)cdr->start : NULL;
}

static inline bool mcdr_buffer_has_error(const lumo_cdr_t* cdr)
{
    return !cdr || cdr->error;
}

static inline bool mcdr_buffer_is_little_endian(const lumo_cdr_t* cdr)
{
    return cdr && cdr->is_le;
}

static inline void mcdr_buffer_set_little_endian(lumo_cdr_t* cdr, bool is_little_endian)
{
    if (cdr) cdr->is_le = is_little_endian;
}

/* Offset of the cursor from the start of its buffer. */
static inline size_t mcdr_buffer_offset(const lumo_cdr_t* cdr)
{
    if (!cdr || !cdr->cur_pos || !cdr->start || cdr->cur_pos < cdr->start) return 0;
    return (size_t)(cdr->cur_pos - cdr->start);
}

/* Padding needed before a value of `pow_two` bytes (a power of two). */
static inline uint32_t mcdr_buffer_alignment(const lumo_cdr_t* cdr, uint32_t pow_two)
{
    if (!cdr || pow_two <= 1 || (pow_two & (pow_two - 1)) != 0) return 0;
    if (cdr->last_data_size >= pow_two) return 0;
    return (uint32_t)((pow_two - (mcdr_buffer_offset(cdr) & (pow_two - 1))) & (pow_two - 1));
}

/* The same for any size, by remainder. */
static inline uint32_t mcdr_buffer_alignment_common(const lumo_cdr_t* cdr, uint32_t any_size)
{
    if (!cdr || any_size <= 1) return 0;
    if (cdr->last_data_size >= any_size) return 0;
    uint32_t rem = (uint32_t)(mcdr_buffer_offset(cdr) % any_size);
    return rem ? any_size - rem : 0;
}

/* Bytes left between the cursor and the end. */
static inline size_t mcdr_buffer_remaining(const lumo_cdr_t* cdr)
{
    if (!cdr || !cdr->cur_pos || !cdr->end || (const uint8_t*)cdr->cur_pos > cdr->end) return 0;
    return (size_t)(cdr->end - cdr->cur_pos);
}

/* False if the error flag is set; sets it and gives false if fewer than
 * `bytes` remain. */
static inline bool mcdr_check_buffer(lumo_cdr_t* cdr, size_t bytes)
{
    if (!cdr || cdr->error) return false;
    if (!cdr->cur_pos || mcdr_buffer_remaining(cdr) < bytes) {
        cdr->error = true;
        return false;
    }
    return true;
}

void mcdr_align_to(lumo_cdr_t* cdr, uint8_t alignment);

static inline void mcdr_align_to_uint32(lumo_cdr_t* cdr)
{
    mcdr_align_to(cdr, 4);
}

#ifdef __cplusplus
}
#endif

#endif

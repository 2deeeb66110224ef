/* Byte FIFO over a caller-owned power-of-two buffer, lock-free for one
 * producer and one consumer thread. The indices run freely and wrap at 2^32;
 * each side publishes its index with a release store after copying, and reads
 * the other side's index with an acquire load. C++ only (std::atomic). */
#ifndef LUMO_UTILS_FIFO_H
#define LUMO_UTILS_FIFO_H

#ifndef __cplusplus
#error "lumo/utils/fifo.h is a C++ header"
#endif

#include <stdint.h>

#include <atomic>

struct lumo_fifo {
    std::atomic<uint32_t> in;  /* bytes ever written; written by the producer only */
    std::atomic<uint32_t> out; /* bytes ever read; written by the consumer only */
    uint32_t mask;             /* buffer size - 1 */
    uint8_t* data;
};

/* -1 for a null FIFO or buffer, a size of 0 or not a power of two; else 0. */
int32_t lumo_fifo_init(struct lumo_fifo* fifo, void* buffer, uint32_t size);

static inline uint32_t lumo_fifo_size(const struct lumo_fifo* fifo)
{
    return fifo->mask + 1u;
}
/* Stored bytes. */
static inline int32_t lumo_fifo_len(const struct lumo_fifo* fifo)
{
    uint32_t out = fifo->out.load(std::memory_order_acquire);
    return (int32_t)(fifo->in.load(std::memory_order_acquire) - out);
}
/* Free bytes. */
static inline uint32_t lumo_fifo_unused(const struct lumo_fifo* fifo)
{
    return lumo_fifo_size(fifo) - (uint32_t)lumo_fifo_len(fifo);
}

/* Producer: writes min(len, free) bytes, possibly fewer than offered. */
uint32_t lumo_fifo_in(struct lumo_fifo* fifo, const void* buf, uint32_t len);
/* Consumer: reads min(len, stored) bytes. */
uint32_t lumo_fifo_out(struct lumo_fifo* fifo, void* buf, uint32_t len);
/* Consumer: as lumo_fifo_out without consuming. */
uint32_t lumo_fifo_peek(struct lumo_fifo* fifo, void* buf, uint32_t len);
/* Consumer: drops min(len, stored) bytes. */
uint32_t lumo_fifo_skip(struct lumo_fifo* fifo, uint32_t len);
/* Consumer: copies up to len bytes that follow the first fifo_skip stored
 * bytes, without consuming; 0 when fifo_skip reaches the stored count. */
uint32_t lumo_fifo_peek_skip(struct lumo_fifo* fifo, void* buf, uint32_t len, uint32_t fifo_skip);
/* Consumer: as lumo_fifo_peek_skip, then consumes the skipped and the copied
 * bytes. A skip beyond the stored count empties the FIFO, never more. */
uint32_t lumo_fifo_out_skip(struct lumo_fifo* fifo, void* buf, uint32_t len, uint32_t fifo_skip);

#endif

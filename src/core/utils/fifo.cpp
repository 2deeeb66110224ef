/*
 * Lock-free byte ring for one producer and one consumer. in and out are free-running counts: their
 * unsigned difference is the number of stored bytes, and masking a count gives its offset in data.
 * lumo_fifo_in is the producer side and stores only in; the out, peek and skip functions belong to
 * the consumer and store out at most. Each side publishes its count with a release store after its
 * copying, which the other side reads with acquire.
 */
#include "lumo/utils/fifo.h"

#include <string.h>

namespace
{

/* Copies n bytes starting at free-running count pos out of the ring. */
void ring_read(const struct lumo_fifo* fifo, uint32_t pos, void* buf, uint32_t n)
{
    uint32_t off = pos & fifo->mask;
    // With an 8-byte ring, pos 14 and n 5, off is 6: 2 bytes come from the end and 3 from the
    // start.
    uint32_t first = lumo_fifo_size(fifo) - off;
    if (first > n) first = n;
    memcpy(buf, fifo->data + off, first);
    memcpy((uint8_t*)buf + first, fifo->data, n - first);
}

/* Stored bytes as seen by the consumer: out is its own index. */
inline uint32_t consumer_stored(const struct lumo_fifo* fifo, uint32_t* out)
{
    *out = fifo->out.load(std::memory_order_relaxed);
    // Acquire makes the producer's bytes visible before they are counted. The subtraction stays
    // right after in wraps past 2^32.
    return fifo->in.load(std::memory_order_acquire) - *out;
}

uint32_t copy_after_skip(struct lumo_fifo* fifo, void* buf, uint32_t len, uint32_t skip,
                         uint32_t* out, uint32_t* stored)
{
    *stored = consumer_stored(fifo, out);
    // Also keeps the subtraction below from wrapping.
    if (skip >= *stored) return 0;
    uint32_t n = *stored - skip;
    if (n > len) n = len;
    if (n != 0) ring_read(fifo, *out + skip, buf, n);
    return n;
}

} // namespace

int32_t lumo_fifo_init(struct lumo_fifo* fifo, void* buffer, uint32_t size)
{
    // Only a power of two has no bit in common with itself minus one, and mask works only for such
    // sizes.
    if (fifo == nullptr || buffer == nullptr || size == 0 || (size & (size - 1u)) != 0) return -1;
    fifo->in.store(0, std::memory_order_relaxed);
    fifo->out.store(0, std::memory_order_relaxed);
    fifo->mask = size - 1u;
    fifo->data = (uint8_t*)buffer;
    return 0;
}

uint32_t lumo_fifo_in(struct lumo_fifo* fifo, const void* buf, uint32_t len)
{
    uint32_t in = fifo->in.load(std::memory_order_relaxed);
    /* Acquire: the consumer has finished reading what we may now overwrite. */
    uint32_t free = lumo_fifo_size(fifo) - (in - fifo->out.load(std::memory_order_acquire));
    uint32_t n = len < free ? len : free;
    if (n == 0) return 0;
    uint32_t off = in & fifo->mask;
    uint32_t first = lumo_fifo_size(fifo) - off;
    if (first > n) first = n;
    memcpy(fifo->data + off, buf, first);
    memcpy(fifo->data, (const uint8_t*)buf + first, n - first);
    fifo->in.store(in + n, std::memory_order_release);
    return n;
}

uint32_t lumo_fifo_out(struct lumo_fifo* fifo, void* buf, uint32_t len)
{
    uint32_t out, stored;
    uint32_t n = copy_after_skip(fifo, buf, len, 0, &out, &stored);
    if (n != 0) fifo->out.store(out + n, std::memory_order_release);
    return n;
}

uint32_t lumo_fifo_peek(struct lumo_fifo* fifo, void* buf, uint32_t len)
{
    uint32_t out, stored;
    return copy_after_skip(fifo, buf, len, 0, &out, &stored);
}

uint32_t lumo_fifo_skip(struct lumo_fifo* fifo, uint32_t len)
{
    uint32_t out;
    uint32_t stored = consumer_stored(fifo, &out);
    uint32_t n = len < stored ? len : stored;
    if (n != 0) fifo->out.store(out + n, std::memory_order_release);
    return n;
}

uint32_t lumo_fifo_peek_skip(struct lumo_fifo* fifo, void* buf, uint32_t len, uint32_t fifo_skip)
{
    uint32_t out, stored;
    return copy_after_skip(fifo, buf, len, fifo_skip, &out, &stored);
}

uint32_t lumo_fifo_out_skip(struct lumo_fifo* fifo, void* buf, uint32_t len, uint32_t fifo_skip)
{
    uint32_t out, stored;
    uint32_t n = copy_after_skip(fifo, buf, len, fifo_skip, &out, &stored);
    // A skip beyond the contents drops them all: with 10 bytes stored and fifo_skip 12, skip is
    // 10, n is 0 and out moves by 10.
    uint32_t skip = fifo_skip < stored ? fifo_skip : stored;
    if (skip + n != 0) fifo->out.store(out + skip + n, std::memory_order_release);
    return n;
}

/* Reassembly of samples that arrive in fragments (DATA_FRAG).
 *
 * A pool holds a fixed number of buffers, each large enough for one sample of
 * its reader's largest size, with a bitmap of the fragments received. A
 * buffer belongs to one sample of one writer (`src`, the reader's writer
 * proxy, and the sequence number) from its first fragment until the reader
 * releases it. Fragments come in any order; a fragment received twice is
 * compared with the first copy: the same bytes are ignored, different bytes
 * discard the sample. Nothing is written outside a buffer whatever the
 * announced sizes and numbers say.
 *
 * A writer takes any free buffer. When none is free: a writer that holds
 * its share (half the buffers, at least one) gives up its own oldest sample;
 * one below its share takes the oldest buffer of a writer above its share;
 * failing both, the oldest sample of all is given up once it began
 * LUMO_FRAG_STALE_MS ago; else the new sample is refused. A writer flooding
 * first fragments of samples it never completes thus keeps every other
 * writer's samples in buffers, as long as the writers that send fragments at
 * once are no more than the buffers' shares.
 *
 * The pool is plain storage: it sends nothing and knows no reader. */
#ifndef LUMO_CORE_HISTORY_FRAG_H
#define LUMO_CORE_HISTORY_FRAG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct frag_slot {
    const void* src; /* null while the buffer is free */
    struct rtps_sn sn;
    uint32_t sample_size;
    uint32_t frag_size;
    uint32_t frag_total;
    uint32_t frag_have;
    uint32_t born_ms;          /* first fragment */
    uint32_t nack_ms;          /* missing fragments last asked for */
    uint8_t nacked;            /* nack_ms is valid */
    uint8_t flags;             /* submessage flags of the first fragment */
    struct rtps_time src_time; /* INFO_TS of the first fragment's message */
    struct e2e_header e2e;     /* INFO_E2E of the first fragment's message */
    uint32_t* bits;            /* frag_total bits, fragment n at bit n - 1 */
    uint8_t* data;             /* sample_size bytes once complete */
};

struct frag_pool {
    uint8_t* mem;
    uint32_t stride;    /* bytes per buffer, record and bitmap included */
    uint32_t capacity;  /* sample bytes per buffer */
    uint32_t max_frags; /* bitmap bits per buffer */
    uint16_t count;
    uint16_t per_src;  /* buffers one writer may hold */
    uint32_t given_up; /* samples given up to make room */
};

/* Bytes of one buffer for samples of up to `cap` bytes, and of a pool of n. */
#define FRAG_ROUND8(x) ((((size_t)(x)) + 7u) & ~(size_t)7u)
/* At least one bitmap word: small samples may come in small fragments. */
#define FRAG_MAX_FRAGS_(cap) ((((size_t)(cap)) + LUMO_FRAG_MIN_SIZE - 1u) / LUMO_FRAG_MIN_SIZE)
#define FRAG_MAX_FRAGS(cap) (FRAG_MAX_FRAGS_(cap) > 32u ? FRAG_MAX_FRAGS_(cap) : (size_t)32u)
#define FRAG_SLOT_BYTES(cap)                                                                       \
    (FRAG_ROUND8(sizeof(struct frag_slot)) +                                                       \
     FRAG_ROUND8(4u * ((FRAG_MAX_FRAGS(cap) + 31u) / 32u)) + FRAG_ROUND8(cap))
#define FRAG_POOL_BYTES(n, cap) ((size_t)(n)*FRAG_SLOT_BYTES(cap))

/* One DATA_FRAG's fragments, as announced, and the bytes behind its header
 * (inline QoS removed). */
struct frag_in {
    const void* src;
    struct rtps_sn sn;
    uint32_t first; /* from 1 */
    uint32_t count;
    uint32_t frag_size;
    uint32_t sample_size;
    const uint8_t* data;
    uint32_t len;
};

enum frag_result {
    FRAG_STORED,     /* kept, the sample is not complete */
    FRAG_COMPLETE,   /* the sample is whole in *slot; the caller releases it */
    FRAG_DUPLICATE,  /* every fragment was there already, with the same bytes */
    FRAG_TOO_BIG,    /* sample larger than a buffer, or more fragments than it tracks */
    FRAG_BAD_NUMBER, /* fragments past the announced sample */
    FRAG_BAD_LENGTH, /* fewer bytes than announced, or sizes that differ from earlier fragments */
    FRAG_CONFLICT,   /* a fragment came again with other bytes: the sample is discarded */
    FRAG_NO_ROOM     /* no buffer could be had */
};

/* Lays n buffers for samples of up to cap bytes over mem (8-byte aligned,
 * FRAG_POOL_BYTES(n, cap) bytes, or fewer buffers fit). n 0 or mem null
 * gives an empty pool. Returns the number of buffers. */
uint16_t frag_pool_init(struct frag_pool* pool, void* mem, size_t mem_size, uint16_t n,
                        uint32_t cap);

enum frag_result frag_add(struct frag_pool* pool, const struct frag_in* in, uint32_t now_ms,
                          struct frag_slot** slot);

struct frag_slot* frag_find(struct frag_pool* pool, const void* src, struct rtps_sn sn);
/* The buffer at index i (i < count); its src is null while free. */
struct frag_slot* frag_at(struct frag_pool* pool, uint16_t i);
void frag_release(struct frag_slot* slot);
/* Releases the samples of src numbered up to and including `upto`. */
void frag_drop_upto(struct frag_pool* pool, const void* src, struct rtps_sn upto);
/* Releases the samples that began LUMO_FRAG_STALE_MS ago or earlier; their
 * number. */
uint16_t frag_expire(struct frag_pool* pool, uint32_t now_ms);
/* Releases every sample of src (its writer has gone). */
void frag_drop_src(struct frag_pool* pool, const void* src);

/* The fragments of slot missing among 1..upto (and the sample's last): the
 * lowest missing one as base and at most FRAG_NUMBER_SET_BITS behind it.
 * Returns how many are set; 0 leaves nothing to ask for. */
uint32_t frag_missing(const struct frag_slot* slot, uint32_t upto, struct frag_number_set* set);

#ifdef __cplusplus
}
#endif

#endif

/* Writer proxy: a local reader's record of one matched remote writer, with
 * the receive window of a reliable reader.
 *
 * The window is a low mark L (every sequence number <= L is settled:
 * received, or given up as lost), the highest number known to exist and a
 * bitmap of what arrived above L: bit i stands for L + 1 + i, bits numbered
 * from the least significant bit of each 32-bit word. The bitmap lives in the
 * proxy's pool block right behind the record, so its size N follows from the
 * block size of the reader's proxy pool (a multiple of 32 bits). Bit 0 is
 * always clear between calls: when L + 1 arrives the low mark moves over it.
 *
 * Sequence numbers handled here are non-negative: callers check received
 * values first. */
#ifndef LUMO_CORE_ENTITIES_WRITER_PROXY_H
#define LUMO_CORE_ENTITIES_WRITER_PROXY_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/types.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/utils/bitmap.h"
#include "lumo/utils/mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant_proxy;

struct writer_proxy {
    struct participant_proxy* ptcp_proxy; /* null while the block holds no writer */
    struct rtps_entity_id eid;
    struct rtps_sn max_sn;          /* highest sn known to exist; best effort: last accepted */
    struct rtps_sn missing_lowmark; /* L */
    int32_t acknack_count;          /* count of the next ACKNACK */
    int32_t hb_count;               /* count of the last accepted HEARTBEAT */
    struct rtps_sn nack_hi;         /* highest number the last repair request asked for */
    uint32_t nack_ms;               /* when numbers up to nack_hi were asked for */
    int32_t owner_strength;
    timer_desc_t liveliness_td;
    uint8_t liveliness_status : 2;
    uint8_t e2e_first_rcv : 1;     /* no E2E counter seen yet */
    uint8_t last_e2e_err_flag : 1; /* the last sample read failed its E2E check */
    uint8_t nack_pending : 1;      /* a request was held back: made once nack_ms is old */
    uint8_t ack_sent : 1;          /* ack_base and ack_ms are valid */
    uint16_t last_e2e_count;
    uint8_t hb_contra;       /* heartbeats in a row that contradicted the proxy */
    struct rtps_sn taken_hi; /* highest number taken as a sample */
    struct rtps_sn ack_base; /* base of the last ACKNACK sent */
    uint32_t ack_ms;         /* when it was sent */
    int32_t nack_frag_count; /* count of the last NACK_FRAG */
    int32_t hb_frag_count;   /* count of the last accepted HEARTBEAT_FRAG */
};
typedef struct writer_proxy writer_proxy_t;

/* Bits of a window for `words` 32-bit bitmap words. */
#define WRITER_PROXY_WINDOW_BITS(words) ((uint32_t)(words)*BITS_PER_ULONG)
/* Window of the standard configuration. */
#define WRITER_PROXY_DEFAULT_WINDOW 64u

/* A block of a reader's proxy pool with a window of `words` words; use as the
 * element type of the static pool array. */
#define WRITER_PROXY_BLOCK(words)                                                                  \
    struct {                                                                                       \
        struct mp_blk_hdr hdr;                                                                     \
        struct writer_proxy proxy;                                                                 \
        ulong_t bitmap[words];                                                                     \
    }

static inline ulong_t* writer_proxy_bitmap(struct writer_proxy* wproxy)
{
    return (ulong_t*)(void*)(wproxy + 1);
}

/* N, the window size in bits, for a proxy that is a block of a pool: from the
 * owning pool's block size, rounded down to whole words; 0 for a block that
 * is not in use. */
uint32_t writer_proxy_window_size(const struct writer_proxy* wproxy);

/* Null does nothing. liveliness_status is left as it was. */
void writer_proxy_init(struct writer_proxy* wproxy, struct participant_proxy* ptcp_proxy,
                       struct rtps_entity_id eid, int32_t strength);

/* True when sn is new and was recorded; false when it is settled already, a
 * duplicate, or beyond the window (logged). */
bool writer_proxy_set_received_change(struct writer_proxy* wproxy, struct rtps_sn sn);

/* Forgets a received sn above L again (the reader gave its sample up before
 * delivering it): it counts as missing until it arrives once more. False
 * when sn is at or below L or was not recorded. */
bool writer_proxy_unset_received_change(struct writer_proxy* wproxy, struct rtps_sn sn);

/* Whether sn is settled (at or below L, or its bit is set). */
bool writer_proxy_is_received(struct writer_proxy* wproxy, struct rtps_sn sn);

/* Settles every number of [first, end) that is not settled yet, as far as the
 * window can hold it: a range that starts at L + 1 moves the low mark however
 * long it is; numbers beyond the window behind a hole are left for later.
 * Constant time in the range length. Gives how many numbers were newly
 * settled (saturating). */
uint64_t writer_proxy_settle_range(struct writer_proxy* wproxy, struct rtps_sn first,
                                   struct rtps_sn end);

/* A sample beyond the middle of the window has arrived while L + 1 is still
 * missing. */
bool writer_proxy_need_send_ack(struct writer_proxy* wproxy);

/* The numbers from L + 1 up to max_sn (at most 256) whose samples are
 * missing, in sequence-number-set order. Empty with base L + 1 when nothing
 * is missing. */
struct rtps_sn_set writer_proxy_get_missing(struct writer_proxy* wproxy);

/* Moves the window to a HEARTBEAT's range [first_sn, last_sn]; gives the
 * numbers counted as lost (saturating at 0xFFFF). */
uint16_t writer_proxy_lost_changes_update(struct writer_proxy* wproxy, struct rtps_sn first_sn,
                                          struct rtps_sn last_sn);

/* A HEARTBEAT of count `count` and range [first_sn, last_sn], before it is
 * taken: true when it is the LUMO_WRITER_PROXY_RESYNC_HBS-th in a row whose
 * count lies below the last one taken or whose last number lies below L.
 * The proxy then follows the writer: it takes the heartbeat's count, and L
 * becomes the higher of first_sn - 1 and the highest number taken as a
 * sample (never lower: what was delivered is not delivered again), the
 * window cleared. A heartbeat that contradicts nothing ends the row; one
 * with the last count taken (a copy) leaves it as it is. */
bool writer_proxy_follow_writer(struct writer_proxy* wproxy, int32_t count, struct rtps_sn first_sn,
                                struct rtps_sn last_sn);

/* Clear bits among bits 0 .. k - 1 of the window (k is clipped to N). */
uint16_t writer_get_lost_count(struct writer_proxy* wproxy, uint32_t k);

/* Clears the window and the sequence state (the proxy leaves the reader). */
void writer_proxy_reset_window(struct writer_proxy* wproxy);

#ifdef __cplusplus
static_assert(sizeof(struct writer_proxy) % sizeof(ulong_t) == 0,
              "the window bitmap starts on a word boundary right behind the record");
}
#endif

#endif

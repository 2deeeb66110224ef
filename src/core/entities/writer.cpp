/* Writer: sample submission, fan-out to matched readers, resends, history
 * replay for late joiners, deadline and lifespan supervision. */
#include "lumo/core/entities/writer.h"

#include <string.h>

#include "lumo/core/diag/recorder.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/stateful_writer.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/qos/wlp.h"
#include "lumo/errno.h"
#include "lumo/port/sys.h"
#include "lumo/rte/Rte_Dds_Types.h"
#include "lumo/rtps/wire.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"
#include "lumo/utils/timer.h"
#include "mcdr/mcdr.h"

namespace
{

// Both frag_address and batch_address check for 4 free bytes and then copy sizeof of an entity id
// into a finished message. If the struct grew, the copy would run past the checked range and
// overwrite the field behind the reader id.
static_assert(sizeof(struct rtps_entity_id) == 4, "entity id patched as 4 bytes");

// Falls back to an empty string instead of null because the result is passed straight to %s in log
// lines. writer_get_topicname is the public form and does return null.
const char* wtopic(const writer* w)
{
    return w != nullptr && w->attr != nullptr ? w->attr->ep_attr.topic_name : "";
}

bool wbackup(const writer* w)
{
    return w->attr->ep_attr.backup_enabled != 0;
}

// A type set directly on the writer attributes takes priority over the one in the endpoint
// attributes. The result can still be null when neither is set, so callers test it before they use
// a plug-in function.
const struct type_plugin* wtype(const writer* w)
{
    if (w == nullptr || w->attr == nullptr) return nullptr;
    return w->attr->type != nullptr ? w->attr->type : w->attr->ep_attr.type;
}

// Rounds up to the next multiple of 4: 10 becomes 12, while 12 stays 12. The size checks use it so
// that they count the alignment bytes behind a payload and not just the payload.
uint32_t pad4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

/* Default unicast locator of a remote participant, or null. */
const locator_t* user_uc_loc(participant* ptcp, participant_proxy* pp)
{
    if (pp == nullptr) return nullptr;
    ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(ptcp, pp, pp->dfl_uc_selector);
    return pair != nullptr ? &pair->dfl_uc_loc : nullptr;
}

/* Where a resend or a replay to one reader goes. */
struct resend_dest {
    const locator_t* loc;
    struct rtps_entity_id eid;
    bool link_bakup;
};

/* False when the proxy allows neither multicast nor unicast. */
bool writer_resend_dest(writer* w, reader_proxy* rp, resend_dest* d)
{
    participant* ptcp = writer_get_ptcp(w);
    d->eid = rp->eid;
    d->link_bakup = wbackup(w);
    // Enforced unicast is tested first and so overrides the multicast and suppression flags of the
    // proxy. The locator may come out null here and in the branches below although the result is
    // true; send_cdr then turns it into an error.
    if (w->attr->enforce_unicast) {
        d->loc = user_uc_loc(ptcp, rp->ptcp_proxy);
        return true;
    }
    if (rp->use_multicast) {
        d->loc = rp->ptcp_proxy != nullptr ? &rp->ptcp_proxy->dfl_mc_loc : nullptr;
        // A multicast datagram reaches more than one reader, so with unicast suppressed it is
        // addressed to the unknown entity id rather than to this one reader. Otherwise the id of
        // the reader stays in place even on the multicast locator.
        if (rp->suppress_unicast) d->eid = ENTITYID_UNKNOWN;
        d->link_bakup = false;
        return true;
    }
    if (rp->suppress_unicast) return false;
    d->loc = user_uc_loc(ptcp, rp->ptcp_proxy);
    return true;
}

// Sends the bytes from the start of the buffer up to the current write offset. Code that patches a
// finished message therefore has to leave that offset alone, or the datagram is cut short. A
// missing locator is reported as -ERR_INVALID without a send.
int32_t send_cdr(participant* ptcp, lumo_cdr_t* cdr, const locator_t* loc, bool link_bakup)
{
    if (loc == nullptr) return -ERR_INVALID;
    return ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr), (uint32_t)mcdr_buffer_offset(cdr), loc,
                               link_bakup);
}

/* A failed send of samples: the first logged with its line, a burst summed up
 * in at most one line per period. */
#define WRITER_SEND_FAILED_FMT "Fail to transport send for writer [%s]"

// Counts one failed send and lets the limiter choose between a full line, a summary and silence.
// With a reader unreachable, each sample would otherwise write a line per failed send. The summary
// gives the failures since the last report and the total so far.
void writer_send_failed(writer* w, int32_t r)
{
    uint32_t pending = 0;
    switch (lumo_log_limit_event(&w->send_failed, lumo_log_limit_now_ms(), &pending)) {
    case LUMO_LOG_LIMIT_LINE:
        pr_err(r, WRITER_SEND_FAILED_FMT, wtopic(w));
        break;
    case LUMO_LOG_LIMIT_SUMMARY:
        pr_err(r, WRITER_SEND_FAILED_FMT ": %u more (%u in all)", wtopic(w), (unsigned)pending,
               (unsigned)lumo_log_limit_count(&w->send_failed));
        break;
    default:
        break;
    }
}

/* The end of a burst of failed sends, once a period has passed. */
void writer_send_failed_flush(writer* w)
{
    // writer_send_wcc calls this before each message, so the common case of nothing unreported
    // leaves before the clock is read.
    if (lumo_log_limit_unreported(&w->send_failed) == 0) return;
    uint32_t pending = 0;
    if (lumo_log_limit_due(&w->send_failed, lumo_log_limit_now_ms(), &pending) ==
        LUMO_LOG_LIMIT_SUMMARY)
        pr_err(ERR_FAULT, WRITER_SEND_FAILED_FMT ": %u more (%u in all)", wtopic(w),
               (unsigned)pending, (unsigned)lumo_log_limit_count(&w->send_failed));
}

/* Mirrors a sent message to the recorder, when one is attached. */
void writer_record_hook(writer* w, lumo_cdr_t* cdr, writer_cache_change* wcc, const locator_t* loc,
                        size_t data_off)
{
    participant* ptcp = writer_get_ptcp(w);
    // Recording needs a locator, so a send that had no destination is not mirrored. A failure of
    // the recorder is logged and goes no further; it does not change the status of the sample.
    if (ptcp == nullptr || ptcp->recorder_proxy == nullptr || loc == nullptr) return;
    if (recorder_send_writer_record(ptcp, cdr, wcc, loc, w, (uint32_t)data_off) != 0)
        pr_err(ERR_INVALID, "Fail to send writer[%s] reord (len: %lu) to monitor.", wtopic(w),
               (unsigned long)mcdr_buffer_offset(cdr));
}

// Hands out the transmit buffer of the participant, emptied and holding just the RTPS header.
// Whatever was packed in that buffer before is gone, so a caller must send the earlier message
// before it asks for a new one. Null means no buffer or no room for the header.
lumo_cdr_t* fresh_message(participant* ptcp)
{
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return nullptr;
    mcdr_reset_buffer(cdr);
    if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix)) return nullptr;
    return cdr;
}

// Splits a nanosecond count into the seconds and remainder the timer takes: 1500000000 ns becomes
// 1 s and 500000000 ns.
void timer_start_ns(participant* ptcp, timer_desc_t td, uint64_t ns)
{
    (void)lumo_timer_start(ptcp, td, LUMO_TIMER_RELTIME, (int32_t)(ns / TIME_NSEC_PER_SEC),
                           (uint32_t)(ns % TIME_NSEC_PER_SEC));
}

// Deletes just the timers that were created, which it tells by the descriptor. writer_init sets
// the descriptors to invalid before its first step that can fail, so its failure path can call
// this at any stage.
void writer_delete_timers(writer* w)
{
    participant* ptcp = writer_get_ptcp(w);
    if (w->deadline_td != TIMER_DESC_INVALID) lumo_timer_delete(ptcp, w->deadline_td);
    if (w->lifespan_td != TIMER_DESC_INVALID) lumo_timer_delete(ptcp, w->lifespan_td);
}

/* Unmatches one proxy: counts, listener, slot. */
void writer_drop_proxy(writer* w, reader_proxy* rp)
{
    // Acknowledgement state exists for reliable readers alone: writer_add_cache records changes
    // just for those. It is cleared before the slot goes back to the pool, so that the next reader
    // in the slot does not inherit it.
    if (rp->reliable) {
        reader_proxy_clear_sent_map(rp);
        rtps_sn_set_zero(&rp->changes_lowmark);
    }
    if (w->matched_count > 0) w->matched_count--;
    w->matched_count_change--;
    // The listener runs while the proxy still occupies its slot, but with the counts already
    // lowered. With 3 readers matched and no unreported change it sees 2 and -1. The change is
    // reset afterwards, with or without a listener, so it holds the difference since the last
    // report.
    if (w->attr->listener.on_matched != nullptr) {
        writer_matched_status st = {w->matched_count, w->matched_count_change};
        w->attr->listener.on_matched(w, &st);
    }
    w->matched_count_change = 0;
    rp->ptcp_proxy = nullptr;
    reader_proxy_free(rp);
}

/* Reliable keep-all: samples are only removed once acknowledged. */
bool keeps_all(const writer* w)
{
    return writer_is_reliable(w) && w->attr->ep_attr.qos.history_kind == HISTORY_KIND_KEEP_ALL;
}

/* Some reliable reader has not acknowledged the oldest stored change. */
bool oldest_unacked(writer* w)
{
    // The oldest change is acknowledged once it lies below the lowest mark of the reliable
    // readers. With the oldest at 5, a lowest mark of 6 means acknowledged and 5 means not yet. An
    // empty history or no reliable reader gives false, so nothing waits.
    const cache_change* cc = writer_cache_get_oldest_cc(w);
    if (cc == nullptr) return false;
    uint32_t readers = 0;
    const struct rtps_sn low = sfwriter_min_lowmark(w, &readers);
    return readers > 0 && !rtps_sn_less(&cc->sn, &low);
}

/* Serializes the sample into a fresh history slot and links it. */
writer_cache_change* writer_add_cache(writer* w, const void* data)
{
    /* Samples leave in order: what is left of a fragmented one goes first.
     * The application sees writer_flow_blocked until it is out and so
     * normally never gets here with one still pending. */
    writer_frag_continue(w, true);
    if (writer_cache_is_full(w)) {
        /* a keep-all writer never pushes out what a reader still needs;
         * without reliable readers there is nobody to wait for */
        if (keeps_all(w) && oldest_unacked(w)) return nullptr;
        // Reached by keep-last and best-effort writers, and by a keep-all writer whose oldest
        // change is acknowledged or has no reliable reader. The slot has to be freed before the
        // allocation below.
        writer_cache_del_oldest_cc(w);
    }
    writer_cache_change* wcc = writer_cache_alloc_cc(w);
    if (wcc == nullptr) {
        pr_err(ERR_NOMEM, "has no space in writer mempool of cachechange\n");
        return nullptr;
    }
    const struct type_plugin* type = wtype(w);
    const uint32_t blk = w->history.cache_change.blk_size;
    struct serialized_payload payload;
    payload.data = writer_cache_get_cc_payload(wcc);
    // The change header and the payload share one pool block, so the room for the payload is the
    // block size less the header. A 1024-byte block with a 64-byte header would leave 960. A block
    // no larger than the header gives 0 instead of wrapping to a huge length.
    payload.length = blk > sizeof(*wcc) ? blk - (uint32_t)sizeof(*wcc) : 0;
    payload.recv_size = 0;
    /* A plug-in that claims more than the slot holds (or than a change can
     * record) has written out of bounds or lies: either way not a sample. */
    if (type == nullptr || type->serialize == nullptr ||
        !type->serialize(const_cast<void*>(data), &payload) || payload.recv_size > payload.length) {
        writer_cache_free_cc(wcc);
        pr_err(ERR_MCDR, "Failed to serialize writer [%s] data",
               type != nullptr && type->name != nullptr ? type->name : "");
        return nullptr;
    }
    // From here on the serialized size stands for the sample: fragmenting, capacity checks and the
    // CRC work from it, not from the size the application passed in.
    wcc->real_size = payload.recv_size;
    writer_cache_add_cc(w, wcc);

    participant* ptcp = writer_get_ptcp(w);
    // The deadline runs from one sample to the next, so each stored sample starts the timer
    // afresh. It is not started in writer_init, hence no deadline can be missed before the first
    // sample.
    if (w->deadline_td != TIMER_DESC_INVALID) {
        const duration_t* d = &w->attr->ep_attr.deadline.duration;
        (void)lumo_timer_start(ptcp, w->deadline_td, LUMO_TIMER_RELTIME, d->seconds, d->nanosec);
    }
    w->committed_sample++;
    wlp_writer_assert_liveliness(w, false);
    // Marks the change as not sent yet. writer_send_wcc or frag_send_wcc replaces the value; for a
    // batched change it stays until a status query computes one.
    wcc->send_status = TRANS_CODE_INVALID;
    if (writer_is_reliable(w)) {
        /* Best-effort readers of a reliable writer keep no acknowledgement state. */
        reader_proxy* rp;
        foreach_writer_proxy(w, rp)
        {
            if (rp->reliable) (void)reader_proxy_add_change(rp, &wcc->cc.sn);
        }
    }
    return wcc;
}

// Turns the send counters into one status. With 3 sends tried, 0 failures give full success, 3
// give total failure, and 1 or 2 give the partial code. Zero tries are checked first, since failed
// == tried would hold there as well.
TransferStatus send_status_of(uint32_t tried, uint32_t failed)
{
    if (tried == 0) return TRANS_CODE_ALL_FAIL_PROXY_INVALID;
    if (failed == 0) return TRANS_CODE_ALL_SUCCESS_ALL_OUT;
    if (failed == tried) return TRANS_CODE_ALL_FAIL_OTHERS;
    return TRANS_CODE_PART_FAIL_PART_OUT;
}

// Reads the length field of a submessage byte by byte, so neither host byte order nor alignment
// matters: the bytes 0x34 0x12 give 0x1234.
uint16_t le16_at(const uint8_t* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

/* ---- fragmented samples ---- */

/* Heads that share a datagram with fragments: RTPS header, INFO_TS, and the
 * INFO_E2E in front of the first fragment. */
constexpr uint32_t FRAG_DGRAM_HEADS = RTPS_HEADER_SIZE + 12u + 12u;

// Rounds up, so a short tail gets a fragment of its own: 10 bytes in fragments of 4 make (10 + 3)
// / 4 = 3. The fragment size must not be 0, which writer_frag_size guarantees. An empty sample has
// 0 fragments.
uint32_t frag_count(uint32_t size, uint32_t f)
{
    return (size + f - 1u) / f;
}

// Fragments are numbered from 1, so fragment k starts at (k - 1) * f. For 10 bytes and a size of
// 4, fragment 3 starts at 8 and holds the last 2. The number must lie between 1 and frag_count, or
// the subtraction wraps.
uint32_t frag_len(uint32_t size, uint32_t f, uint32_t k)
{
    const uint32_t off = (k - 1u) * f;
    return size - off < f ? size - off : f;
}

/* Room one fragment needs in a datagram under construction. */
uint32_t frag_room(bool e2e, uint32_t k, uint32_t len)
{
    // Fragment 1 is preceded by the 12-byte INFO_E2E when protection is on, so it needs more room
    // than the others. The payload is counted with its padding: 10 bytes take 12.
    return (e2e && k == 1 ? 12u : 0u) + MSG_DATA_FRAG_HEAD_SIZE + pad4(len);
}

/* Where each datagram of fragments is patched per reader: the reader id of
 * every DATA_FRAG and the CRC of its INFO_E2E. */
void frag_address(lumo_cdr_t* cdr, const struct rtps_entity_id* eid)
{
    // Walks the submessages behind the RTPS header by their length field: a 4-byte submessage
    // header plus a length of 36 moves on by 40. Walking is needed because the number of fragments
    // and their sizes differ between datagrams. The write offset of the buffer marks the end.
    uint8_t* p = (uint8_t*)mcdr_get_buffer(cdr) + RTPS_HEADER_SIZE;
    const uint8_t* end = (const uint8_t*)mcdr_get_buffer(cdr) + mcdr_buffer_offset(cdr);
    while (p + 4 <= end) {
        const uint32_t len = le16_at(p + 2);
        if (p[0] == DATA_FRAG && p + DATA_READER_ID_OFFSET + 4 <= end)
            memcpy(p + DATA_READER_ID_OFFSET, eid, sizeof(*eid));
        p += 4 + len;
    }
}

/* One datagram: header, INFO_TS and as many fragments as fit, taken from
 * `next` (a fragment that does not fit stays in *pending for the next
 * datagram). The INFO_E2E offset, when fragment 1 is in it, in *e2e_off
 * (0 otherwise). False when not one fragment could be placed. */
bool frag_dgram(writer* w, writer_cache_change* wcc, lumo_cdr_t* cdr, uint16_t f,
                const struct rtps_entity_id* reid, writer_frag_iter_fn next, void* arg,
                uint32_t* pending, uint32_t* placed, size_t* e2e_off)
{
    *placed = 0;
    *e2e_off = 0;
    mcdr_reset_buffer(cdr);
    if (!rtps_msg_add_header(cdr, &writer_get_ptcp(w)->guid_prefix) ||
        !rtps_msg_add_submsg_timestamp(cdr, &wcc->cc.ts))
        return false;
    const bool e2e = writer_e2e_enabled(w);
    const struct rtps_entity_id weid = writer_get_eid(w);
    const uint8_t* payload = writer_cache_get_cc_payload(wcc);
    const uint32_t size = wcc->real_size;
    for (;;) {
        // Asks for a new number only after the previous one was placed. nack_frag_next marks a
        // fragment as sent when it hands it out, so a number that was dropped here would be
        // suppressed without ever having left. It is therefore kept in *pending until it fits in a
        // later datagram.
        if (*pending == 0) *pending = next(arg);
        const uint32_t k = *pending;
        if (k == 0) break;
        const uint32_t len = frag_len(size, f, k);
        // Checked before anything of the fragment is written, so a datagram that is full ends
        // cleanly behind its last whole fragment. If not even the first one fits, *placed stays 0
        // and the caller stops.
        if (mcdr_buffer_remaining(cdr) < frag_room(e2e, k, len)) break;
        if (e2e && k == 1) {
            *e2e_off = mcdr_buffer_offset(cdr);
            if (!rtps_msg_init_submsg_e2e(cdr, wcc)) return false;
        }
        if (!rtps_msg_add_submsg_data_frag(cdr, &wcc->cc.sn, &weid, reid, k, f, size,
                                           payload + (size_t)(k - 1u) * f, (uint16_t)len, nullptr,
                                           0))
            return false;
        *pending = 0;
        ++*placed;
    }
    return *placed != 0;
}

/* Patches a built datagram for one reader and sends it. */
int32_t frag_dgram_send(writer* w, writer_cache_change* wcc, lumo_cdr_t* cdr, size_t e2e_off,
                        const struct rtps_entity_id* eid, const locator_t* loc, bool link_bakup)
{
    frag_address(cdr, eid);
    // An offset of 0 can stand for no INFO_E2E because the RTPS header comes first. The CRC covers
    // the reader id and so differs per reader. It is written through a copied descriptor, since
    // moving the offset of the original would shorten what send_cdr transmits.
    if (e2e_off != 0) {
        lumo_cdr_t crc;
        mcdr_copy_buffer(&crc, cdr);
        mcdr_reset_buffer_offset(&crc, e2e_off + INFO_E2E_CRC_OFFSET);
        (void)rtps_msg_update_submsg_e2e(&crc, w, eid, wcc);
    }
    const int32_t r = send_cdr(writer_get_ptcp(w), cdr, loc, link_bakup);
    if (r < 0) writer_send_failed(w, r);
    return r;
}

/* Consecutive fragment numbers from `k` up to `last`. */
struct frag_range {
    uint32_t k;
    uint32_t last;
};

uint32_t frag_range_next(void* arg)
{
    frag_range* r = static_cast<frag_range*>(arg);
    // Yields the current number and steps on. With k = 3 and last = 4 the calls return 3, 4 and
    // then 0. Since fragments start at 1, 0 is free to mean the end.
    return r->k <= r->last ? r->k++ : 0;
}

/* Sends fragments from `from` on to every matched reader, datagram by
 * datagram, until `budget` bytes went out; the next fragment not sent, 0
 * when the sample is out. Counts sends and failed sends. */
uint32_t frag_fanout(writer* w, writer_cache_change* wcc, uint32_t from, uint32_t budget,
                     uint32_t* tried, uint32_t* failed)
{
    participant* ptcp = writer_get_ptcp(w);
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    const uint16_t f = writer_frag_size(w);
    frag_range range = {from, frag_count(wcc->real_size, f)};
    if (cdr == nullptr) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        return 0;
    }
    /* nobody left to send to */
    if (mem_pool_has_not_avail_data(&w->proxies)) return 0;
    uint32_t out = 0, pending = 0, placed = 0;
    size_t e2e_off = 0;
    // The budget is tested before a datagram is built, so a burst can exceed it by up to one
    // datagram. It counts the bytes of each datagram once, however many readers it goes to.
    while (out < budget) {
        if (!frag_dgram(w, wcc, cdr, f, &ENTITYID_UNKNOWN, frag_range_next, &range, &pending,
                        &placed, &e2e_off))
            break;
        reader_proxy* rp;
        foreach_writer_proxy(w, rp)
        {
            ++*tried;
            // The same datagram serves the readers in turn: its reader ids and CRC are overwritten
            // just before each send. A failed send is counted and the loop goes on, so one
            // unreachable reader does not hold up the others.
            if (frag_dgram_send(w, wcc, cdr, e2e_off, &rp->eid, user_uc_loc(ptcp, rp->ptcp_proxy),
                                wbackup(w)) < 0)
                ++*failed;
        }
        out += (uint32_t)mcdr_buffer_offset(cdr);
    }
    // A fragment taken from the range but not placed comes first, because range.k already points
    // behind it. If 40 is pending, range.k is 41, and returning that would skip fragment 40.
    if (pending != 0) return pending;
    return range.k <= range.last ? range.k : 0;
}

/* A reliable writer tells its reliable readers how far a sample still going
 * out has come, so that they ask for what they lost of it. */
void frag_announce(writer* w, const struct rtps_sn* sn, uint32_t last)
{
    participant* ptcp = writer_get_ptcp(w);
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return;
    const struct rtps_entity_id weid = writer_get_eid(w);
    struct writer_status* st = &w->writer_status;
    bool sent = false;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (!rp->reliable) continue;
        mcdr_reset_buffer(cdr);
        // Built anew for each reader because it carries that reader's id. The count comes from the
        // same counter as the HEARTBEATs and goes up once at the end, if at least one of the sends
        // worked.
        if (!rtps_msg_add_header(cdr, &ptcp->guid_prefix) ||
            !rtps_msg_add_submsg_heartbeat_frag(cdr, &rp->eid, &weid, sn, last, st->hb_count))
            return;
        if (send_cdr(ptcp, cdr, user_uc_loc(ptcp, rp->ptcp_proxy), wbackup(w)) >= 0) sent = true;
    }
    if (sent) st->hb_count++;
}

/* The last fragment of a sample is out: a reliable writer announces its
 * history at once, so that readers ask for lost fragments without waiting
 * for the heartbeat period; a best-effort volatile writer lets it go. */
void frag_done(writer* w, writer_cache_change* wcc)
{
    if (writer_is_reliable(w)) {
        sfwriter_send_heartbeat(w, false);
        w->writer_status.samples = 0;
    } else if (writer_is_volatile(w)) {
        // The change is gone after this. Callers must not touch it once frag_done has returned,
        // which is why writer_send_data keeps the status in a variable of its own.
        writer_cache_free_cc(wcc);
    }
}

/* The first burst of a fragmented sample to every matched reader; the rest
 * follows tick by tick (writer_frag_continue). */
int32_t frag_send_wcc(writer* w, writer_cache_change* wcc)
{
    uint32_t tried = 0, failed = 0;
    // The result is the next fragment to send, or 0 when nothing is left to do. If fragments 1 to
    // 40 of 100 went out, next is 41: it is stored in frag_next, and the announcement below names
    // 40 as the last one out.
    const uint32_t next = frag_fanout(w, wcc, 1, LUMO_FRAG_BURST_BYTES, &tried, &failed);
    if (next != 0) {
        w->frag_sn = wcc->cc.sn;
        w->frag_next = next;
        if (writer_is_reliable(w)) frag_announce(w, &wcc->cc.sn, next - 1u);
    }
    // No send was attempted, which means that there was no buffer, no reader or no datagram that
    // could be built. The change is marked as failed rather than left with an unset status.
    if (tried == 0) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        wcc->send_status = TRANS_CODE_ALL_FAIL;
        return TRANS_CODE_ALL_FAIL;
    }
    wcc->send_status = send_status_of(tried, failed);
    return wcc->send_status;
}

bool frag_pending_for(const writer* w, const struct rtps_sn* sn)
{
    // A frag_next of 0 means that no sample is in progress. It must be tested too, because frag_sn
    // keeps the number of the last fragmented sample after that one is finished.
    return w->frag_next != 0 && rtps_sn_equal(&w->frag_sn, sn);
}

/* Fragment iterator over a NACK_FRAG's set: the requested fragments that
 * exist, were sent already and were not resent to this reader just now. */
struct nack_frag_iter {
    const struct frag_number_set* set;
    uint32_t i;
    uint32_t limit; /* highest fragment that may go */
    reader_proxy* rp;
    struct rtps_sn sn;
    uint32_t now_ms;
    uint32_t window_ms;
};

uint32_t nack_frag_next(void* arg)
{
    nack_frag_iter* it = static_cast<nack_frag_iter*>(arg);
    while (it->i < it->set->num_bits) {
        const uint32_t idx = it->i++;
        if (!frag_number_set_test(it->set, idx)) continue;
        const uint32_t k = it->set->base + idx;
        // Bit idx stands for fragment base + idx. With base 5 and bits 0 and 2 set, the reader
        // wants 5 and 7; a limit of 6 lets 5 go and ends the iteration at 7. Later bits mean
        // higher numbers still, so stopping loses nothing. The first test catches an overflow of
        // the sum.
        if (k < it->set->base || k > it->limit) return 0; /* wrapped, or beyond what exists */
        if (reader_proxy_frag_suppressed(it->rp, &it->sn, k, it->now_ms, it->window_ms)) continue;
        // Noted as sent when handed out, not when the datagram has left. Further requests of this
        // reader for the same fragment within the window are then skipped by the check above.
        reader_proxy_frag_sent(it->rp, &it->sn, k, it->now_ms, it->window_ms);
        return k;
    }
    return 0;
}

/* Late joiner: as many stored changes per message as fit. */
void writer_send_history(writer* w, reader_proxy* rp)
{
    resend_dest d;
    if (!writer_resend_dest(w, rp, &d)) {
        pr_err(ERR_FAULT, "Fail to get dest locator info.");
        return;
    }
    // The low mark of the reader starts at the oldest stored change, so the replayed samples count
    // as outstanding for it. With an empty history nothing is sent and the mark is left as it was.
    struct rtps_sn sn = writer_cache_get_min_sn(w);
    if (rtps_sn_is_invalid(&sn)) return;
    (void)reader_proxy_update_lowmark(rp, &sn);

    participant* ptcp = writer_get_ptcp(w);
    lumo_cdr_t* cdr = fresh_message(ptcp);
    if (cdr == nullptr) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        return;
    }
    for (; !rtps_sn_is_invalid(&sn); sn = writer_cache_get_next_sn(w, sn)) {
        cache_change* cc = writer_cache_get_cc(w, sn);
        if (cc == nullptr) break;
        writer_cache_change* wcc = to_writer_cache_change(cc);
        (void)reader_proxy_add_change(rp, &sn);
        if (writer_change_is_fragmented(w, wcc)) {
            /* in datagrams of its own, in order: what is packed goes first */
            if (mcdr_buffer_offset(cdr) > RTPS_HEADER_SIZE)
                (void)send_cdr(ptcp, cdr, d.loc, d.link_bakup);
            // A sample that is still going out is left to writer_frag_continue, which sends to
            // each matched reader and so includes this one. It has been recorded for the reader
            // above, so fragments that went before the match can be asked for.
            if (!frag_pending_for(w, &sn)) {
                frag_range r = {1, frag_count(wcc->real_size, writer_frag_size(w))};
                (void)writer_send_frags_to(w, wcc, rp, frag_range_next, &r);
            }
            // writer_send_frags_to builds its datagrams in the transmit buffer of the participant
            // too, so the message under construction has to be started again with a new header.
            cdr = fresh_message(ptcp);
            if (cdr == nullptr) return;
            continue;
        }
        // Changes are packed until one does not fit. A failed append leaves the message intact, so
        // it can be sent as it is and the same change tried again in an empty one.
        if (writer_append_cc_to_cdr(w, d.eid, wcc, cdr) == 0) continue;
        if (mcdr_buffer_offset(cdr) > RTPS_HEADER_SIZE)
            (void)send_cdr(ptcp, cdr, d.loc, d.link_bakup);
        cdr = fresh_message(ptcp);
        if (cdr == nullptr) return;
        /* A change too large for an empty message is left out. */
        (void)writer_append_cc_to_cdr(w, d.eid, wcc, cdr);
    }
    // Sends what the loop left over. A message no longer than the RTPS header carries no change
    // and is not sent.
    if (mcdr_buffer_offset(cdr) > RTPS_HEADER_SIZE) (void)send_cdr(ptcp, cdr, d.loc, d.link_bakup);
}

/* Volatile reliable reader: starts at the next number; a GAP tells it not to
 * wait for what is stored already. */
void writer_add_new_match_reader(writer* w, reader_proxy* rp)
{
    // With 10 as the last number used and 4 as the oldest stored, the mark becomes 11 and the GAP
    // covers 4 up to 10. The set stays empty; its base of 11 marks the end of the gap.
    struct rtps_sn next = rtps_sn_add_value(&w->last_used_sn, 1);
    (void)reader_proxy_update_lowmark(rp, &next);
    struct rtps_sn oldest = writer_cache_get_min_sn(w);
    if (rtps_sn_is_invalid(&oldest)) return;
    struct rtps_sn_set set;
    rtps_sn_set_init(&set, &next);
    (void)sfwriter_send_gap(w, rp, &oldest, &set);
}

/* ---- batching ---- */

bool batching(const writer* w)
{
    /* the E2E CRC covers the reader id, which a batch patches per reader */
    return w->batch_delay_ticks != 0 && !writer_e2e_enabled(w);
}

/* Every DATA and HEARTBEAT of the batch addresses `eid`. */
void batch_address(writer* w, const struct rtps_entity_id* eid)
{
    uint8_t* p = (uint8_t*)w->batch.start + RTPS_HEADER_SIZE;
    const uint8_t* end = w->batch.cur_pos;
    while (p + 4 <= end) {
        /* the batch is written little-endian */
        const uint32_t len = le16_at(p + 2);
        // The closing HEARTBEAT is patched along with the DATA, since both carry a reader id.
        // Other submessages, such as the INFO_TS in front of each change, are stepped over by
        // their length.
        if (p[0] == DATA && p + DATA_READER_ID_OFFSET + 4 <= end)
            memcpy(p + DATA_READER_ID_OFFSET, eid, sizeof(*eid));
        else if (p[0] == HEARTBEAT && p + HEARTBEAT_READER_ID_OFFSET + 4 <= end)
            memcpy(p + HEARTBEAT_READER_ID_OFFSET, eid, sizeof(*eid));
        p += 4 + len;
    }
}

// Starts an empty batch and the clock for its delay. Callers make sure that no samples are
// waiting, because the reset discards what the buffer holds. The sample counter is not touched
// here; writer_batch_flush has set it to 0.
bool batch_begin(writer* w, uint64_t now)
{
    mcdr_reset_buffer(&w->batch);
    w->batch_since = now;
    return rtps_msg_add_header(&w->batch, &writer_get_ptcp(w)->guid_prefix);
}

/* Appends a change, keeping room for the closing HEARTBEAT. */
bool batch_append(writer* w, writer_cache_change* wcc)
{
    // The room for the closing HEARTBEAT is set aside with each change, so that writer_batch_flush
    // can still add it to a full batch. A payload of 10 bytes is counted as 12.
    const uint32_t need = pad4(wcc->real_size) + WRITER_APPEND_OVERHEAD + HEARTBEAT_SIZE;
    if (mcdr_buffer_remaining(&w->batch) < need) return false;
    if (writer_append_cc_to_cdr(w, ENTITYID_UNKNOWN, wcc, &w->batch) != 0) return false;
    w->batch_samples++;
    w->batch_last_sn = wcc->cc.sn;
    return true;
}

/* Heartbeat after every `heartbeats_per_max_samples` changes sent alone. */
void count_for_heartbeat(writer* w)
{
    participant* ptcp = writer_get_ptcp(w);
    const uint8_t every = ptcp != nullptr && ptcp->attr != nullptr
                              ? ptcp->attr->discovery.hb_policy.heartbeats_per_max_samples
                              : 0;
    w->writer_status.samples++;
    // A setting of 0, or no participant attributes, means a HEARTBEAT after each change. With a
    // setting of 3, the third change sends one and the count starts over. The HEARTBEAT of a batch
    // resets the same count.
    if (every == 0 || w->writer_status.samples >= every) {
        sfwriter_send_heartbeat(w, false);
        w->writer_status.samples = 0;
    }
}

/* A change goes alone when nothing waits and the previous datagram left
 * batch_max_delay_us or longer ago: a writer that writes seldom pays no
 * delay. Otherwise it joins the batch, which leaves when full, when its
 * first change has waited the delay, or at the next timer tick after that. */
int32_t batch_add(writer* w, writer_cache_change* wcc)
{
    const uint64_t now = lumo_hr_counter();
    // With a delay of 2000 ticks and the last datagram 5000 ticks ago, the change leaves at once;
    // 500 ticks ago, it opens a batch. Unsigned subtraction keeps the comparison right even if the
    // counter wraps.
    if (w->batch_samples == 0 && now - w->batch_last_out >= w->batch_delay_ticks) {
        const int32_t status = writer_send_wcc(w, wcc);
        w->batch_last_out = now;
        if (writer_is_reliable(w)) count_for_heartbeat(w);
        return status;
    }
    if (w->batch_samples == 0 && !batch_begin(w, now)) return writer_send_wcc(w, wcc);
    // A failed append leaves the batch as it was, so the waiting changes can be sent first and
    // this one opens the next batch. That keeps the samples in order.
    if (!batch_append(w, wcc)) {
        (void)writer_batch_flush(w);
        /* too large for a batch of its own: alone */
        if (!batch_begin(w, now) || !batch_append(w, wcc)) return writer_send_wcc(w, wcc);
    }
    if (now - w->batch_since >= w->batch_delay_ticks) return writer_batch_flush(w);
    // The change is still waiting, so there is no send result to report yet. Its own send_status
    // is not updated here either.
    return TRANS_CODE_INVALID;
}

bool writer_is_initialised(const writer* w)
{
    /* history_cache_init links the list head to itself; a writer fresh from
     * the configuration has a zeroed head. */
    return w->history.caches.next != nullptr;
}

} // namespace

extern "C" {

/* ---- accessors ---- */

bool writer_is_reliable(const struct writer* w)
{
    return w != nullptr && w->attr != nullptr && w->attr->ep_attr.qos.reliability_kind == RELIABLE;
}

bool writer_is_volatile(const struct writer* w)
{
    return w != nullptr && w->attr != nullptr &&
           w->attr->ep_attr.qos.durability_kind == DURABILITY_KIND_VOLATILE;
}

bool writer_e2e_enabled(const struct writer* w)
{
    return w != nullptr && w->attr != nullptr && w->attr->ep_attr.e2e.e2e_protection;
}

struct rtps_entity_id writer_get_eid(const struct writer* w)
{
    struct rtps_entity_id eid = ENTITYID_UNKNOWN;
    // Without attributes the result stays ENTITYID_UNKNOWN, so callers get a defined value even
    // for a null writer.
    if (w != nullptr && w->attr != nullptr)
        ep_attr_get_entity_id(&w->attr->ep_attr, USER_DEFINED_WRITER_WITHOUT_KEY, &eid);
    return eid;
}

struct participant* writer_get_ptcp(const struct writer* w)
{
    return w != nullptr && w->attr != nullptr ? w->attr->ptcp : nullptr;
}

/* ---- life cycle ---- */

int32_t writer_init(struct writer* w)
{
    if (w == nullptr || w->attr == nullptr) return -1;
    participant* ptcp = writer_get_ptcp(w);
    const struct type_plugin* type = wtype(w);
    const uint32_t sample_size =
        type != nullptr && type->type_size != nullptr ? type->type_size() : 0;
    // The descriptors are set to invalid before anything can fail, so the clean-up at the end can
    // tell which timers exist.
    w->deadline_td = TIMER_DESC_INVALID;
    w->lifespan_td = TIMER_DESC_INVALID;
    w->liveliness_td = TIMER_DESC_INVALID;
    w->writer_status.heartbeat_td = TIMER_DESC_INVALID;
    w->writer_status.lstatus = 0;

    int32_t ret = 0;
    if (w->attr->max_matched_readers != 0) {
        ret = mem_pool_reset(&w->proxies);
        if (ret != 0) {
            pr_err(ret, "Fail to init mem pool of prproxy.\n");
            return ret;
        }
    }
    // The sample size comes from the type plug-in and is 0 when there is none.
    ret = writer_cache_init(w, sample_size);
    if (ret != 0) {
        pr_err(ret, "Writer history init failed(%d)\n", ret);
        mem_pool_deinit(&w->proxies);
        return ret;
    }

    const struct endpoint_attr* ep = &w->attr->ep_attr;
    if (!duration_is_infinite(&ep->deadline.duration)) {
        w->deadline_td = lumo_timer_create(ptcp, writer_deadline_expired, w, 0);
        if (w->deadline_td == TIMER_DESC_INVALID) {
            pr_err(ERR_NOMEM, "Writer deadline_timer init failed!\n");
            ret = -2;
            pr_err(ERR_NOMEM, "Writer deadline init failed(%d)\n", ret);
            goto fail;
        }
    }
    if (!duration_is_infinite(&ep->lifespan.duration)) {
        w->lifespan_td = lumo_timer_create(ptcp, writer_lifespan_expired, w, 1);
        if (w->lifespan_td == TIMER_DESC_INVALID) {
            pr_err(ERR_NOMEM, "Writer lifespan_timer init failed!\n");
            ret = -2;
            pr_err(ERR_NOMEM, "Writer lifespan init failed!(%d)\n", ret);
            goto fail;
        }
        // The lifespan timer runs from the start, even with an empty history, and its handler
        // starts it again after each run. The deadline timer above is just created; the first
        // sample starts it.
        ret = lumo_timer_start(ptcp, w->lifespan_td, LUMO_TIMER_RELTIME,
                               ep->lifespan.duration.seconds, ep->lifespan.duration.nanosec);
        if (ret != 0) {
            pr_err(ret, "Writer lifespan init failed!(%d)\n", ret);
            goto fail;
        }
    }
    ret = wlp_add_local_writer(w);
    // WLP_NOT_SUPERVISED is an accepted outcome: the writer is set up as usual. Other negative
    // values end the initialisation.
    if (ret < 0 && ret != WLP_NOT_SUPERVISED) {
        pr_err(ERR_INVALID, "wlp add local writer failed(%d)\n", (int)ret);
        goto fail;
    }
    ret = sfwriter_init(w);
    if (ret != 0) {
        pr_err(ret, "sfwriter init failed\n");
        // The registration from the step before has to be undone here by hand, because the common
        // clean-up below covers the timers, the history and the pool but not this.
        wlp_delete_local_writer(w);
        goto fail;
    }
    w->writer_status.record_mode = 0;
    w->writer_status.samples = 0;
    rtps_sn_set_zero(&w->last_used_sn);
    w->listener = nullptr;
    w->batch_samples = 0;
    rtps_sn_set_zero(&w->batch_last_sn);
    w->batch_delay_ticks = 0;
    w->frag_next = 0;
    // Batching needs a delay, a buffer and room in it for the header, the overhead of a change and
    // the closing HEARTBEAT. If one is missing, batch_delay_ticks stays 0, which batching() reads
    // as switched off.
    if (w->attr->batch_max_delay_us != 0 && w->attr->batch_buf != nullptr &&
        w->attr->batch_buf_size > RTPS_HEADER_SIZE + WRITER_APPEND_OVERHEAD + HEARTBEAT_SIZE) {
        mcdr_init_buffer(&w->batch, w->attr->batch_buf, w->attr->batch_buf_size);
        const uint64_t ticks =
            (uint64_t)w->attr->batch_max_delay_us * lumo_hr_frequency() / 1000000u;
        // A delay of 200 us at 10 MHz gives 2000 ticks. On a slow counter the division can round
        // down to 0, which would turn batching off, so at least 1 tick is used.
        w->batch_delay_ticks = ticks != 0 ? ticks : 1;
        // Puts the last datagram one full delay into the past, so that the first sample finds the
        // wait over and goes out alone at once.
        w->batch_last_out = lumo_hr_counter() - w->batch_delay_ticks;
    }
    return 0;

fail:
    writer_delete_timers(w);
    (void)writer_cache_deinit(w);
    // The null list head marks the writer as not initialised. A later writer_deinit then releases
    // just the proxy pool and does not take the history down a second time.
    w->history.caches.next = w->history.caches.prev = nullptr;
    mem_pool_deinit(&w->proxies);
    return ret;
}

void writer_deinit(struct writer* w)
{
    if (w == nullptr || w->attr == nullptr) return;
    if (!writer_is_initialised(w)) {
        mem_pool_deinit(&w->proxies);
        return;
    }
    // Liveliness supervision and the timers go first, since the timer handlers work on the history
    // that is released below. Samples still waiting in a batch or as fragments are dropped, not
    // sent.
    wlp_delete_local_writer(w);
    writer_delete_timers(w);
    w->batch_samples = 0;
    rtps_sn_set_zero(&w->batch_last_sn);
    w->batch_delay_ticks = 0;
    w->frag_next = 0;
    if (writer_is_reliable(w)) sfwriter_deinit(w);
    (void)writer_cache_deinit(w);
    reader_proxy* rp;
    // Runs after the history is gone but before the pool is released, because the proxies live in
    // that pool. Each matched reader still produces a call to the on_matched listener.
    foreach_writer_proxy(w, rp) writer_drop_proxy(w, rp);
    mem_pool_deinit(&w->proxies);
    w->history.caches.next = w->history.caches.prev = nullptr;
}

/* ---- publishing ---- */

struct writer_cache_change* writer_submit_change(struct writer* w, instance_id id, const void* data,
                                                 uint32_t size)
{
    (void)id;
    (void)size;
    if (w == nullptr || w->attr == nullptr || data == nullptr) {
        pr_err(ERR_INVALID, "Invalid parameters\n");
        return nullptr;
    }
    // The instance id and the size are not used; the type plug-in decides how many bytes the
    // sample takes. The change is stored but not sent, so the caller has to follow with
    // writer_send_data.
    writer_cache_change* wcc = writer_add_cache(w, data);
    if (wcc == nullptr) pr_err(ERR_NOMEM, "topic(%s) writer add cache failed\n", wtopic(w));
    return wcc;
}

struct writer_cache_change* writer_new_change(struct writer* w, instance_id id, const void* data,
                                              uint32_t size)
{
    writer_cache_change* wcc = writer_submit_change(w, id, data, size);
    if (wcc == nullptr) {
        pr_err(ERR_NOMEM, "topic(%s) writer submit change failed\n", wtopic(w));
        return nullptr;
    }
    (void)writer_send_data(w, wcc);
    return wcc;
}

struct rtps_sn writer_submit_instance_sample(struct writer* w, instance_id id, const void* data,
                                             uint32_t size)
{
    writer_cache_change* wcc = writer_submit_change(w, id, data, size);
    if (wcc == nullptr) {
        pr_err(ERR_NOMEM, "topic(%s) writer submit change failed\n", wtopic(w));
        return RTPS_SN_UNKNOWN;
    }
    /* A best-effort volatile writer releases the change once it is out. */
    const struct rtps_sn sn = wcc->cc.sn;
    (void)writer_send_data(w, wcc);
    return sn;
}

struct rtps_sn writer_submit_sample(struct writer* w, const void* data, uint32_t size)
{
    return writer_submit_instance_sample(w, INSTANCE_INVALID, data, size);
}

// Sends one stored change by one of three routes: fragments, batch or a message of its own. For a
// best-effort volatile writer the change may be freed before this returns, so callers read what
// they need from it first. -1 stands for bad arguments; otherwise the result is a transfer status.
int32_t writer_send_data(struct writer* w, struct writer_cache_change* wcc)
{
    if (w == nullptr || w->attr == nullptr || wcc == nullptr) return -1;
    if (mem_pool_has_not_avail_data(&w->proxies)) {
        /* "Matched before" is any match in the writer's life, not a current one. */
        wcc->send_status = w->total_matched_count != 0 ? TRANS_CODE_ALL_FAIL_NO_PROXY_HAS_MATCHED
                                                       : TRANS_CODE_ALL_FAIL_NO_PROXY_NO_MATCHED;
        return wcc->send_status;
    }
    int32_t status;
    if (writer_change_is_fragmented(w, wcc)) {
        /* in datagrams of its own, after whatever waits in a batch */
        (void)writer_batch_flush(w);
        status = frag_send_wcc(w, wcc);
        /* the rest goes out tick by tick; frag_done follows its last burst */
        if (!frag_pending_for(w, &wcc->cc.sn)) frag_done(w, wcc);
        return status;
    }
    if (batching(w)) {
        status = batch_add(w, wcc);
    } else {
        status = writer_send_wcc(w, wcc);
        // Counted just on this route. batch_add counts a change that it sends alone, and a flushed
        // batch carries a HEARTBEAT of its own.
        if (writer_is_reliable(w)) count_for_heartbeat(w);
    }
    if (!writer_is_reliable(w) && writer_is_volatile(w)) {
        /* Nothing is kept for best-effort readers: drop exactly what went out. */
        writer_cache_free_cc(wcc);
    }
    return status;
}

static bool writer_msg_fits(struct writer* w, struct writer_cache_change* wcc, lumo_cdr_t* cdr)
{
    const uint32_t need = pad4(wcc->real_size) +
                          (writer_e2e_enabled(w) ? WRITER_MSG_OVERHEAD_E2E : WRITER_MSG_OVERHEAD);
    return mcdr_buffer_remaining(cdr) >= need;
}

static bool writer_check_cdr_capacity_for_wcc(struct writer* w, struct writer_cache_change* wcc,
                                              lumo_cdr_t* cdr)
{
    if (writer_msg_fits(w, wcc, cdr)) return true;
    pr_err(ERR_INVALID, "Message payload too long");
    return false;
}

/* The message of one change, built once: header, INFO_TS, INFO_E2E with CRC 0
 * and DATA for an unknown reader. The offsets locate what each send patches. */
static bool writer_init_user_data_submsg(struct writer* w, struct writer_cache_change* wcc,
                                         lumo_cdr_t* cdr, size_t* e2e_off, size_t* data_off)
{
    if (!writer_msg_fits(w, wcc, cdr)) {
        pr_err(ERR_INVALID, "Message payload too long");
        return false;
    }
    const struct rtps_entity_id weid = writer_get_eid(w);
    // The payload is written once, with a placeholder as reader id and 0 as CRC. Since both have a
    // fixed size, each send can overwrite them in place instead of building the message again for
    // each reader.
    bool ok = rtps_msg_add_header(cdr, &writer_get_ptcp(w)->guid_prefix) &&
              rtps_msg_add_submsg_timestamp(cdr, &wcc->cc.ts);
    if (ok && writer_e2e_enabled(w)) {
        *e2e_off = mcdr_buffer_offset(cdr);
        ok = rtps_msg_init_submsg_e2e(cdr, wcc);
    }
    *data_off = mcdr_buffer_offset(cdr);
    return ok && rtps_msg_add_submsg_data(cdr, wcc, false, &weid, &ENTITYID_UNKNOWN);
}

int32_t writer_send_wcc(struct writer* w, struct writer_cache_change* wcc)
{
    if (w == nullptr || w->attr == nullptr || wcc == nullptr) return TRANS_CODE_ALL_FAIL;
    // Without this, a burst of failures that simply stopped would leave its last count unreported,
    // because the limiter otherwise acts on new failures alone.
    writer_send_failed_flush(w);
    participant* ptcp = writer_get_ptcp(w);
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        wcc->send_status = TRANS_CODE_ALL_FAIL;
        return TRANS_CODE_ALL_FAIL;
    }
    if (writer_change_is_fragmented(w, wcc)) return frag_send_wcc(w, wcc);
    mcdr_reset_buffer(cdr);
    const bool e2e = writer_e2e_enabled(w);
    size_t e2e_off = 0, data_off = 0;
    /* A change too large is reported by the check and again by the build. */
    bool ok = writer_check_cdr_capacity_for_wcc(w, wcc, cdr);
    ok = writer_init_user_data_submsg(w, wcc, cdr, &e2e_off, &data_off) && ok;
    if (!ok) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        wcc->send_status = TRANS_CODE_ALL_FAIL;
        return TRANS_CODE_ALL_FAIL;
    }

    uint32_t tried = 0, failed = 0;
    const uint8_t record = recorder_writer_mode(w);
    const locator_t* last = nullptr;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (e2e) {
            lumo_cdr_t crc;
            // The copy shares the message bytes but has an offset of its own. The CRC can be
            // written in the middle of the message while cdr still ends behind the DATA, which is
            // the length send_cdr uses.
            mcdr_copy_buffer(&crc, cdr);
            mcdr_reset_buffer_offset(&crc, e2e_off + INFO_E2E_CRC_OFFSET);
            (void)rtps_msg_update_submsg_e2e(&crc, w, &rp->eid, wcc);
        }
        (void)mcdr_fill_buffer_with_offset(cdr, data_off + DATA_READER_ID_OFFSET, &rp->eid,
                                           sizeof(rp->eid));
        tried++;
        last = user_uc_loc(ptcp, rp->ptcp_proxy);
        const int32_t r = send_cdr(ptcp, cdr, last, wbackup(w));
        if (r < 0) {
            failed++;
            writer_send_failed(w, r);
        }
        // SOA_CMD_EXPORT mirrors the message once per reader, with that reader's id and locator.
        // SOA_CMD_ENTRANCE, behind the loop, mirrors it once per sample, as it was addressed to
        // the last reader.
        if (record == SOA_CMD_EXPORT) writer_record_hook(w, cdr, wcc, last, data_off);
    }
    if (record == SOA_CMD_ENTRANCE) writer_record_hook(w, cdr, wcc, last, data_off);
    wcc->send_status = send_status_of(tried, failed);
    return wcc->send_status;
}

bool writer_send_data_to(struct writer* w, struct writer_cache_change* wcc,
                         struct reader_proxy* rproxy)
{
    if (w == nullptr || w->attr == nullptr || wcc == nullptr || rproxy == nullptr) return false;
    resend_dest d;
    // A proxy that allows neither multicast nor unicast has nothing to receive, so the resend
    // counts as done. Returning false would report it as a failed one.
    if (!writer_resend_dest(w, rproxy, &d)) return true;
    if (writer_change_is_fragmented(w, wcc)) {
        /* still going out: its fragments are on their way, nothing repaired */
        if (frag_pending_for(w, &wcc->cc.sn)) return false;
        /* A reader that asks for fragments learns of the sample from its
         * first datagram and asks for the rest itself; any other gets it
         * whole. */
        frag_range r = {1, frag_count(wcc->real_size, writer_frag_size(w))};
        // For a reader that has sent a NACK_FRAG before, the range shrinks to fragment 1. With 100
        // fragments that saves 99 that the reader may hold already.
        if (rproxy->nack_frag_seen) r.last = 1;
        return writer_send_frags_to(w, wcc, rproxy, frag_range_next, &r) != 0;
    }
    participant* ptcp = writer_get_ptcp(w);
    lumo_cdr_t* cdr = fresh_message(ptcp);
    if (cdr == nullptr || writer_append_cc_to_cdr(w, d.eid, wcc, cdr) != 0) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        return false;
    }
    const int32_t r = send_cdr(ptcp, cdr, d.loc, d.link_bakup);
    if (r < 0) writer_send_failed(w, r);
    return r == 0;
}

// Appends INFO_TS, INFO_E2E when enabled, and DATA to a message that already has its header. It
// returns 0, or -2 with the message unchanged, which writer_send_history and batch_append use to
// send what they have and retry. The CRC is computed for reader_eid here, so a protected change
// must not be readdressed afterwards.
int32_t writer_append_cc_to_cdr(struct writer* w, struct rtps_entity_id reader_eid,
                                struct writer_cache_change* wcc, lumo_cdr_t* cdr)
{
    if (w == nullptr || wcc == nullptr || cdr == nullptr) return -2;
    if (mcdr_buffer_has_error(cdr)) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        return -2;
    }
    const bool e2e = writer_e2e_enabled(w);
    const uint32_t need =
        pad4(wcc->real_size) + (e2e ? WRITER_APPEND_OVERHEAD_E2E : WRITER_APPEND_OVERHEAD);
    if (mcdr_buffer_remaining(cdr) < need) return -2;

    /* Built on a copy so that a failure leaves no partial submessage behind. */
    lumo_cdr_t work;
    mcdr_copy_buffer(&work, cdr);
    const struct rtps_entity_id weid = writer_get_eid(w);
    bool ok = rtps_msg_add_submsg_timestamp(&work, &wcc->cc.ts);
    if (ok && e2e) {
        struct serialized_payload p;
        p.data = writer_cache_get_cc_payload(wcc);
        p.length = wcc->real_size;
        p.recv_size = wcc->real_size;
        ok = rtps_msg_add_submsg_e2e(&work, &p, &reader_eid, &weid, &wcc->cc.sn);
    }
    ok = ok && rtps_msg_add_submsg_data(&work, wcc, false, &weid, &reader_eid);
    if (!ok) return -2;
    *cdr = work;
    return 0;
}

/* ---- flow control and batching ---- */

bool writer_flow_blocked(struct writer* w)
{
    /* a fragmented sample is paced out over ticks; the next one waits */
    if (w != nullptr && w->frag_next != 0) return true;
    // Beyond fragments, the application has to wait just when a keep-all writer is full and its
    // oldest change is still unacknowledged. This is the same test that makes writer_add_cache
    // refuse a sample, so a caller that waits does not run into the refusal.
    if (w == nullptr || w->attr == nullptr || !keeps_all(w) || !writer_cache_is_full(w) ||
        !oldest_unacked(w))
        return false;
    /* readers acknowledge only what reached them */
    const bool flushed = writer_batch_flush(w) != 0;
    struct writer_status* st = &w->writer_status;
    if (!st->hb_boost && st->heartbeat_td != TIMER_DESC_INVALID) {
        // A flushed batch has carried a HEARTBEAT, so a separate one would be redundant. The
        // faster timer is set once per blockage: hb_boost keeps repeated calls from pushing the
        // timer back each time.
        if (!flushed) sfwriter_send_heartbeat(w, false);
        /* the heartbeat timer's retry rate until a cycle gets through */
        (void)lumo_timer_start(writer_get_ptcp(w), st->heartbeat_td, LUMO_TIMER_RELTIME, 0,
                               SFWRITER_HB_BOOST_NSEC);
        st->hb_boost = 1;
    }
    return true;
}

int32_t writer_batch_flush(struct writer* w)
{
    if (w == nullptr || w->attr == nullptr || w->batch_samples == 0) return 0;
    participant* ptcp = writer_get_ptcp(w);
    const struct rtps_entity_id weid = writer_get_eid(w);
    struct writer_status* st = &w->writer_status;
    const bool reliable = writer_is_reliable(w);
    bool ok = true;
    if (reliable) {
        /* the batch announces itself: readers ask at once for what is missing */
        struct rtps_sn first = hc_get_min_seq(&w->history), last = w->batch_last_sn;
        // With nothing stored the range is made empty on purpose: after number 10 it reads first
        // 11, last 10. Readers learn the next number and have nothing to ask for.
        if (hc_is_empty(&w->history)) {
            first = rtps_sn_add_value(&w->last_used_sn, 1);
            last = w->last_used_sn;
        }
        /* a keep-last history may have pushed out the whole batch */
        const struct rtps_sn before_first = rtps_sn_sub_value(&first, 1);
        // Keeps last from falling more than one below first. If the oldest stored change is 8 and
        // the batch ended at 5, last becomes 7, an empty range, instead of an invalid 8 to 5.
        if (rtps_sn_less(&last, &before_first)) last = before_first;
        ok = rtps_msg_add_submsg_heartbeat(&w->batch, &ENTITYID_UNKNOWN, &weid, &first, &last,
                                           st->hb_count, false);
    }
    uint32_t tried = 0, failed = 0;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (!ok) break;
        batch_address(w, &rp->eid);
        tried++;
        const int32_t r = send_cdr(ptcp, &w->batch, user_uc_loc(ptcp, rp->ptcp_proxy), wbackup(w));
        if (r < 0) {
            failed++;
            writer_send_failed(w, r);
        }
    }
    // The count goes up if at least one reader was sent the HEARTBEAT. When the sends all failed,
    // nobody has seen this number and it can be used again.
    if (reliable && tried > failed) {
        st->hb_count++;
        st->samples = 0;
    }
    // The batch counts as gone even when sends failed. A reliable writer still has the changes in
    // its history and can resend them; for best-effort readers there is no second try.
    w->batch_samples = 0;
    w->batch_last_out = lumo_hr_counter();
    if (!ok) {
        pr_err(ERR_NOMEM, "Buffer in transport has error.");
        return TRANS_CODE_ALL_FAIL;
    }
    return send_status_of(tried, failed);
}

void writer_batch_flush_due(struct writer* w)
{
    if (w == nullptr) return;
    // Fragments go on even when the writer has no batch, so this comes before the test for waiting
    // samples.
    writer_frag_continue(w, false);
    if (w->batch_samples == 0) return;
    if (lumo_hr_counter() - w->batch_since >= w->batch_delay_ticks) (void)writer_batch_flush(w);
}

/* ---- fragmented samples ---- */

uint16_t writer_frag_size(const struct writer* w)
{
    // Takes the configured size or the default, lowers it to what the transmit buffer holds
    // besides the heads, caps it at 0xFFFC and rounds down to a multiple of 4. With room for 1001
    // bytes and a setting of 4096 the result is 1000. The minimum of 4 keeps frag_count from
    // dividing by 0.
    uint32_t f = w != nullptr && w->attr != nullptr && w->attr->frag_size != 0
                     ? w->attr->frag_size
                     : LUMO_FRAG_SIZE_DEFAULT;
    /* one fragment and its heads fit the transmit buffer, whatever the
     * configuration says */
    participant* ptcp = writer_get_ptcp(w);
    const size_t buf = ptcp != nullptr ? mcdr_buffer_size(ptcp_get_tx_buffer(ptcp)) : 0;
    const size_t heads = FRAG_DGRAM_HEADS + MSG_DATA_FRAG_HEAD_SIZE;
    if (buf > heads && buf - heads < f) f = (uint32_t)(buf - heads);
    // 0xFFFC is the largest multiple of 4 that fits 16 bits. Without the cap, the cast in the
    // return could cut a large setting down to something arbitrary.
    if (f > 0xFFFCu) f = 0xFFFCu;
    f &= ~3u;
    return (uint16_t)(f != 0 ? f : 4u);
}

// A change is split when it exceeds the fragment size, or when its whole message would not fit the
// transmit buffer although the payload alone is small enough. The answer depends on configuration
// and buffer size alone, so sending, resending and replay agree on it.
bool writer_change_is_fragmented(const struct writer* w, const struct writer_cache_change* wcc)
{
    if (w == nullptr || wcc == nullptr) return false;
    if (wcc->real_size > writer_frag_size(w)) return true;
    participant* ptcp = writer_get_ptcp(w);
    const size_t buf = ptcp != nullptr ? mcdr_buffer_size(ptcp_get_tx_buffer(ptcp)) : 0;
    const uint32_t over = writer_e2e_enabled(w) ? WRITER_MSG_OVERHEAD_E2E : WRITER_MSG_OVERHEAD;
    return buf != 0 && pad4(wcc->real_size) + over > buf;
}

// Carries on with the sample that frag_send_wcc began. With all set it ignores the burst limit and
// finishes the sample, which writer_add_cache needs before it stores the next one; otherwise it
// sends one burst per tick. Nothing happens when no sample is in progress.
void writer_frag_continue(struct writer* w, bool all)
{
    if (w == nullptr || w->attr == nullptr || w->frag_next == 0) return;
    cache_change* cc = writer_cache_get_cc(w, w->frag_sn);
    if (cc == nullptr) {
        /* gone meanwhile (lifespan): nothing more to send of it */
        w->frag_next = 0;
        return;
    }
    writer_cache_change* wcc = to_writer_cache_change(cc);
    uint32_t tried = 0, failed = 0;
    const uint32_t next = frag_fanout(w, wcc, w->frag_next,
                                      all ? UINT32_MAX : LUMO_FRAG_BURST_BYTES, &tried, &failed);
    if (failed != 0 && failed == tried && wcc->send_status == TRANS_CODE_ALL_SUCCESS_ALL_OUT)
        wcc->send_status = TRANS_CODE_PART_FAIL_PART_OUT;
    // Requires real progress. If no datagram could be built, next equals the old value, and
    // keeping it would leave writer_flow_blocked true for good.
    if (next != 0 && next > w->frag_next) {
        w->frag_next = next;
        if (writer_is_reliable(w)) frag_announce(w, &wcc->cc.sn, next - 1u);
        return;
    }
    /* out, or nothing more could be built: the readers ask for the rest */
    w->frag_next = 0;
    frag_done(w, wcc);
}

// Sends to one reader the fragments that the iterator yields, packed into as few datagrams as
// their order allows. It returns how many went out, or 0 as soon as a send fails, even if earlier
// datagrams had left.
uint32_t writer_send_frags_to(struct writer* w, struct writer_cache_change* wcc,
                              struct reader_proxy* rproxy, writer_frag_iter_fn next, void* arg)
{
    if (w == nullptr || w->attr == nullptr || wcc == nullptr || rproxy == nullptr ||
        next == nullptr)
        return 0;
    resend_dest d;
    if (!writer_resend_dest(w, rproxy, &d)) return 0;
    participant* ptcp = writer_get_ptcp(w);
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) return 0;
    const uint16_t f = writer_frag_size(w);
    uint32_t sent = 0, pending = 0, placed = 0;
    size_t e2e_off = 0;
    while (frag_dgram(w, wcc, cdr, f, &d.eid, next, arg, &pending, &placed, &e2e_off)) {
        if (frag_dgram_send(w, wcc, cdr, e2e_off, &d.eid, d.loc, d.link_bakup) != 0) return 0;
        sent += placed;
    }
    return sent;
}

void writer_on_new_nack_frag(struct writer* w, const struct submessage_nack_frag* nf,
                             struct participant_proxy* ptcp_proxy)
{
    if (writer_is_reliable(w)) sfwriter_on_new_nack_frag(w, nf, ptcp_proxy);
}

uint32_t writer_resend_frags(struct writer* w, struct writer_cache_change* wcc,
                             struct reader_proxy* rproxy, const struct frag_number_set* set,
                             uint32_t now_ms)
{
    if (w == nullptr || w->attr == nullptr || wcc == nullptr || rproxy == nullptr ||
        set == nullptr || !writer_change_is_fragmented(w, wcc))
        return 0;
    nack_frag_iter it;
    it.set = set;
    it.i = 0;
    // Without a transfer in progress, the last fragment is the limit. If fragments 1 to 40 of 100
    // have left, frag_next is 41 and the limit drops to 40, so a request cannot pull later ones
    // forward.
    it.limit = frag_count(wcc->real_size, writer_frag_size(w));
    /* of a sample still going out, only what has left */
    if (frag_pending_for(w, &wcc->cc.sn)) it.limit = w->frag_next - 1u;
    it.rp = rproxy;
    it.sn = wcc->cc.sn;
    it.now_ms = now_ms;
    it.window_ms = w->attr->nack_suppression_ms;
    return writer_send_frags_to(w, wcc, rproxy, nack_frag_next, &it);
}

/* ---- matching ---- */

void writer_add_proxy(struct writer* w, struct reader_proxy* rproxy)
{
    if (w == nullptr || w->attr == nullptr || rproxy == nullptr || rproxy->ptcp_proxy == nullptr)
        return;
    if (rproxy->reliable) {
        // A transient-local reader gets the stored samples, while another reliable one is told by
        // a GAP to skip them. Best-effort readers need neither and start with the next sample.
        if (rproxy->durability_kind == DURABILITY_KIND_TRANSIENT_LOCAL)
            writer_send_history(w, rproxy);
        else
            writer_add_new_match_reader(w, rproxy);
    }
    rproxy->ptcp_proxy->has_endpoints = 1;
}

struct reader_proxy* writer_get_proxy(struct writer* w, const struct participant_proxy* ptcp_proxy,
                                      struct rtps_entity_id reader_eid)
{
    if (w == nullptr) return nullptr;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        // The participant proxy is compared by address and the entity id by its bytes. Both are
        // needed, since readers in different participants can have the same entity id.
        if (rp->ptcp_proxy == ptcp_proxy && memcmp(&rp->eid, &reader_eid, sizeof(reader_eid)) == 0)
            return rp;
    }
    return nullptr;
}

bool writer_remove_proxy(struct writer* w, const struct participant_proxy* ptcp_proxy,
                         struct rtps_entity_id reader_eid)
{
    reader_proxy* rp = writer_get_proxy(w, ptcp_proxy, reader_eid);
    if (rp == nullptr) return false;
    writer_drop_proxy(w, rp);
    // The reader that left may have been the last one to owe an acknowledgement. The state is
    // checked again without it, so that changes are not held back for a reader that is gone.
    if (writer_is_reliable(w)) sfwriter_check_change_ack_status(w);
    return true;
}

void writer_remove_proxies_with_ptcp(struct writer* w, const struct participant_proxy* ptcp_proxy)
{
    if (w == nullptr || w->attr == nullptr || ptcp_proxy == nullptr ||
        !mem_pool_is_valid(&w->proxies))
        return;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (rp->ptcp_proxy == ptcp_proxy) writer_drop_proxy(w, rp);
    }
    // Checked once after the loop, when the readers of the participant are gone, rather than after
    // each one.
    if (writer_is_reliable(w)) sfwriter_check_change_ack_status(w);
}

void writer_on_new_acknack(struct writer* w, const struct submessage_acknack* acknack,
                           struct participant_proxy* ptcp_proxy)
{
    if (writer_is_reliable(w)) sfwriter_on_new_acknack(w, acknack, ptcp_proxy);
}

/* ---- timers ---- */

void writer_lifespan_expired(void* arg)
{
    writer* w = static_cast<writer*>(arg);
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "The parameter writer is invalid.");
        return;
    }
    participant* ptcp = writer_get_ptcp(w);
    const uint64_t life = duration_to_ns(&w->attr->ep_attr.lifespan.duration);
    // Takes changes from the oldest end and stops at the first that is still young enough, since
    // those behind it were stored later.
    for (cache_change* cc = writer_cache_get_oldest_cc(w); cc != nullptr;
         cc = writer_cache_get_oldest_cc(w)) {
        const uint64_t e = lumo_calculate_time_interval_till_now(cc->ts.seconds, cc->ts.nanosec);
        if (e < life) {
            // Sleeps until the oldest change expires: with a lifespan of 5 s and an age of 3.2 s
            // the timer is set to 1.8 s. An empty history waits a full lifespan, because a sample
            // written now cannot expire sooner.
            timer_start_ns(ptcp, w->lifespan_td, life - e);
            return;
        }
        pr_info("sample to delete: sn: %d:%u, elapse: %lu\n", cc->sn.high, cc->sn.low,
                (unsigned long)e);
        writer_cache_del_oldest_cc(w);
    }
    timer_start_ns(ptcp, w->lifespan_td, life);
}

void writer_deadline_expired(void* arg)
{
    writer* w = static_cast<writer*>(arg);
    if (w == nullptr) return;
    pr_warn("Writer deadline missed!\n");
    // The count runs over the life of the writer and is passed to the listener as a total. The
    // timer is not started again here; the next sample does that in writer_add_cache.
    w->deadline_missed_count++;
    if (w->listener != nullptr && w->listener->on_deadline_missed != nullptr) {
        writer_deadline_missed_status st = {w->deadline_missed_count};
        w->listener->on_deadline_missed(w, &st);
    }
}

/* ---- queries and settings ---- */

int32_t writer_get_sample_status(struct writer* w, struct rtps_sn sn, TransferStatus* status)
{
    // Works out the delivery state of a sample from the acknowledgements at the time of the call,
    // so it makes sense for reliable writers alone. The result is written back into the change and
    // is the stored value for the next query. A change no longer in the history yields its own
    // code with a return of 0.
    if (w == nullptr || status == nullptr || !writer_is_reliable(w)) return -1;
    cache_change* cc = writer_cache_get_cc(w, sn);
    if (cc == nullptr) {
        *status = TRANS_CODE_NO_STATUS_CC_DELETED;
        return 0;
    }
    writer_cache_change* wcc = to_writer_cache_change(cc);
    const TransferStatus stored = wcc->send_status;
    // Tests for a range of codes and so relies on their order in the enumeration. These codes say
    // why nothing was sent, which tells more than a plain missing acknowledgement, so they are
    // kept below.
    const bool no_proxy_code =
        stored >= TRANS_CODE_ALL_FAIL_NO_PROXY_HAS_MATCHED && stored <= TRANS_CODE_ALL_FAIL_OTHERS;
    TransferStatus st;
    if (mem_pool_has_not_avail_data(&w->proxies)) {
        st = no_proxy_code ? stored : TRANS_CODE_ALL_FAIL_NONE_ACK;
    } else {
        uint32_t r = 0;
        const struct rtps_sn low = sfwriter_min_lowmark(w, &r);
        // A short cut: a number below the lowest mark has been acknowledged by the reliable
        // readers, so the proxies need not be searched.
        if (r > 0 && rtps_sn_less(&sn, &low)) {
            st = TRANS_CODE_ALL_SUCCESS;
        } else {
            uint32_t u = 0;
            reader_proxy* rp;
            foreach_writer_proxy(w, rp)
            {
                if (rp->reliable && reader_proxy_is_unacked(rp, &sn)) u++;
            }
            // u counts reliable readers still owing the acknowledgement and r the reliable ones.
            // With r = 3, u = 0 is success, u = 3 means none has acknowledged, and u = 1 is
            // partial. With r = 0 the second case applies, as u is 0 too.
            if (u == 0 && r > 0)
                st = TRANS_CODE_ALL_SUCCESS;
            else if (u == r)
                st = no_proxy_code ? stored : TRANS_CODE_ALL_FAIL_NONE_ACK;
            else if (stored == TRANS_CODE_PART_FAIL_PART_OUT ||
                     stored == TRANS_CODE_PART_FAIL_HAS_BEEN_RESENT)
                st = stored;
            else
                st = TRANS_CODE_PART_FAIL_PART_ACK;
        }
    }
    wcc->send_status = st;
    *status = st;
    return 0;
}

// Replaces the listener and returns the previous one, so a caller can put it back later. The
// pointer is stored, not copied, so the listener has to outlive its use by the writer; null
// removes it.
const struct writer_listener* writer_listener_setup(struct writer* w,
                                                    const struct writer_listener* l)
{
    if (w == nullptr) return nullptr;
    const struct writer_listener* old = w->listener;
    w->listener = l;
    return old;
}

void writer_set_private(struct writer* w, void* priv)
{
    if (w != nullptr) w->priv_data = priv;
}

void* writer_get_private(const struct writer* w)
{
    return w != nullptr ? w->priv_data : nullptr;
}

void writer_assert_liveliness(struct writer* w)
{
    wlp_writer_assert_liveliness(w, true);
}

const char* writer_get_topicname(const struct writer* w)
{
    return w != nullptr && w->attr != nullptr ? w->attr->ep_attr.topic_name : nullptr;
}

const char* writer_get_typename(const struct writer* w)
{
    const struct type_plugin* t = wtype(w);
    return t != nullptr ? t->name : nullptr;
}

int32_t writer_get_status(struct writer* w, struct lumo_endpoint_stat* stats)
{
    if (w == nullptr || stats == nullptr) return -1;
    stats->instances = 0;
    stats->remotes_online = w->matched_count;
    stats->total_remotes_online = w->total_matched_count;
    // Matches so far less the current ones: 5 in total with 2 online gives 3 offline. The guard
    // keeps a smaller total from wrapping into a huge unsigned value.
    stats->total_remotes_offline = w->total_matched_count >= w->matched_count
                                       ? (size_t)(w->total_matched_count - w->matched_count)
                                       : 0;
    stats->deadline_timeout = w->deadline_missed_count;
    stats->sample_lost = 0;
    stats->sample_committed = w->committed_sample;
    stats->sample_rejected = 0;
    return 0;
}

size_t writer_get_onlinepeers(struct writer* w, struct lumo_entity_info* peers, size_t n)
{
    if (w == nullptr) return 0;
    // Without an output array the call is a query for the number of matched readers, which lets a
    // caller size the array first. With one, at most n entries are filled.
    if (peers == nullptr || n == 0) return mem_pool_avail_blk_cnt(&w->proxies);
    size_t filled = 0;
    reader_proxy* rp;
    foreach_writer_proxy(w, rp)
    {
        if (filled == n) break;
        lumo_entity_info* e = &peers[filled++];
        if (rp->ptcp_proxy != nullptr) {
            e->guid.prefix = rp->ptcp_proxy->guid.prefix;
            e->guid.eid = rp->eid;
            // The name is passed on as a pointer and not copied, so a caller that wants to keep it
            // beyond the life of the participant proxy must copy it.
            e->remote_name = rp->ptcp_proxy->ptcp_name;
        } else {
            e->guid = GUID_UNKNOWN;
            e->remote_name = nullptr;
        }
    }
    return filled;
}

/* ---- message forms of a stored change ---- */

bool rtps_msg_add_submsg_data(lumo_cdr_t* cdr, struct writer_cache_change* wcc,
                              bool contains_inline_qos, const struct rtps_entity_id* writer_id,
                              const struct rtps_entity_id* reader_id)
{
    if (!wcc) {
        pr_err(ERR_INVALID, "Fail to serialize DATA (data).");
        return false;
    }
    if (wcc->real_size > RTPS_MSG_DATA_MAX_PAYLOAD) {
        /* larger samples go as DATA_FRAG; never cut to 16 bits */
        pr_err(ERR_MSGSIZE, "DATA of %u payload bytes does not fit a submessage.",
               (unsigned)wcc->real_size);
        return false;
    }
    // The length parameter has 16 bits. The check above is what makes the cast lossless; without
    // it a size of 65540 would go out as 4.
    return rtps_msg_add_submsg_data_raw(cdr, &wcc->cc.sn, writer_cache_get_cc_payload(wcc),
                                        (uint16_t)wcc->real_size, contains_inline_qos, writer_id,
                                        reader_id);
}

bool rtps_msg_init_submsg_e2e(lumo_cdr_t* cdr, struct writer_cache_change* wcc)
{
    if (!wcc) {
        pr_err(ERR_INVALID, "Fail to serialize INFO_E2E (length).");
        return false;
    }
    // Writes the length and a CRC of 0 as a placeholder. The real value depends on the reader and
    // is filled in before each send by rtps_msg_update_submsg_e2e.
    return rtps_msg_add_submsg_e2e_raw(cdr, wcc->real_size, 0);
}

// Expects cdr to stand exactly on the CRC field, which is why callers pass a copy moved to
// INFO_E2E_CRC_OFFSET. The CRC is taken from the stored payload, both entity ids and the sequence
// number, not from the bytes of the message.
bool rtps_msg_update_submsg_e2e(lumo_cdr_t* cdr, const struct writer* w,
                                const struct rtps_entity_id* reader_id,
                                struct writer_cache_change* wcc)
{
    if (!w || !wcc) return false;
    struct rtps_entity_id writer_id = writer_get_eid(w);
    return rtps_msg_update_submsg_e2e_crc(cdr, writer_cache_get_cc_payload(wcc), wcc->real_size,
                                          reader_id, &writer_id, &wcc->cc.sn);
}

} // extern "C"

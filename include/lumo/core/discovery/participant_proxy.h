/* Remote participants (participant proxies), the per-remote state of the
 * built-in endpoint exchange, and discovery control of the participant. */
#ifndef LUMO_CORE_DISCOVERY_PARTICIPANT_PROXY_H
#define LUMO_CORE_DISCOVERY_PARTICIPANT_PROXY_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/transport/locator.h"
#include "lumo/core/types.h"
#include "lumo/lumo_opts.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"
#include "lumo/utils/bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct reader;
struct writer;
struct lumo_cdr;

#define BUILDIN_READER_PROXY_BITMAP_SIZE (MAX_SUPPORT_WRITERS / 32)
#define BUILDIN_WRITER_PROXY_BITMAP_SIZE (MAX_SUPPORT_READERS / 32)

/* What a local built-in writer knows of one remote built-in reader. */
struct buildin_reader_proxy {
    int32_t acknack_count;
    uint8_t durability_kind;
    uint8_t reliable : 1;
    uint8_t use_multicast : 1;
    uint8_t hb_answered : 1; /* hb_answer_ms holds the time of an answer */
    uint16_t start_sn;
    uint16_t avail_bits;
    uint16_t catchup;      /* quick heartbeats left while the reader lags behind */
    uint32_t hb_answer_ms; /* monotonic ms of the last HEARTBEAT answering its ACKNACK */
    ulong_t sent_map[BUILDIN_READER_PROXY_BITMAP_SIZE];
};

/* What a local built-in reader knows of one remote built-in writer: a
 * receive window of at most 256 sequence numbers from start_sn. */
struct buildin_writer_proxy {
    int32_t acknack_count;   /* for the next ACKNACK */
    int32_t heartbeat_count; /* of the last accepted HEARTBEAT */
    uint8_t use_multicast : 1;
    uint8_t suppress_unicast : 1;
    uint8_t unknown_eid : 1;
    uint8_t reliable : 1;
    uint16_t start_sn;                                  /* sequence number of bit 0 of recv_map */
    uint16_t avail_bits;                                /* meaningful bits of recv_map, 0..256 */
    ulong_t recv_map[BUILDIN_WRITER_PROXY_BITMAP_SIZE]; /* bit order of bitmap_*_be */
};

struct buildin_proxies {
    struct buildin_writer_proxy pdp_reader;
    struct buildin_writer_proxy pub_reader;
    struct buildin_writer_proxy sub_reader;
    struct buildin_writer_proxy p2p_reader;
    struct buildin_writer_proxy request_reader;
    struct buildin_writer_proxy reply_reader;
    struct buildin_writer_proxy recorder_reader;
    struct buildin_reader_proxy pub_writer;
    struct buildin_reader_proxy sub_writer;
    struct buildin_reader_proxy p2p_writer;
    struct buildin_reader_proxy request_writer;
    struct buildin_reader_proxy reply_writer;
    struct buildin_reader_proxy recorder_writer;
};

struct participant_proxy {
    char ptcp_name[MAX_PCTP_NAME_LEN];
    struct participant* ptcp;
    struct rtps_version proto_ver;
    struct rtps_vendor_id vendor_id;
    struct rtps_guid guid;
    uint32_t zol_version;
    uint32_t avail_builtin_eps;
    uint8_t has_endpoints : 1;
    uint8_t preferred : 1;
    uint8_t expects_inline_qos : 1;
    uint8_t edp_sub_discov_hb : 1;
    uint8_t edp_pub_discov_hb : 1;
    uint8_t dserver_flag : 1;
    uint8_t dclient_flag : 1;
    uint8_t cadence_known : 1;     /* announced again a second or more after its admission */
    uint8_t conflict_reported : 1; /* a newcomer's claim to its name was logged */
    uint8_t name_taken : 1;   /* a parsed announcement only: a live participant holds the name */
    uint8_t diag_refused : 1; /* a diagnostic request of it was refused and logged */
    uint8_t dfl_uc_selector;
    timer_desc_t liveliness_td;
    duration_t lease_duration;
    uint64_t session_id;
    /* What was heard of it, in monotonic ms: its admission, its last
     * message, the longest silence between two of its messages. */
    uint32_t admitted_ms;
    uint32_t heard_ms;
    uint32_t silence_ms;
    /* The source address (network order) of its own announcement that
     * admitted it; 0: not bound (a channel without addresses, or known only
     * from another participant's word). */
    uint32_t src_addr;
    struct buildin_proxies sddp_proxies;
    locator_t meta_mc_loc;
    locator_t dfl_mc_loc;
};

/* Unicast locators of one link. A proxy is followed in its block by one pair
 * per link of the local participant (ptcp_local_locator_count). */
struct ptcp_locator_pair {
    locator_t meta_uc_loc;
    locator_t dfl_uc_loc;
};

/* Bytes of a proxy block with `links` pairs. */
#define PTCP_PROXY_ELEM_SIZE(links)                                                                \
    (sizeof(struct participant_proxy) + (size_t)(links) * sizeof(struct ptcp_locator_pair))

/* Pair `idx` behind the record; the caller keeps idx below the block's pair
 * count (ptcp_proxy_get_locator_pair checks it). */
static inline struct ptcp_locator_pair* ptcp_proxy_pairs(struct participant_proxy* proxy)
{
    return (struct ptcp_locator_pair*)(void*)(proxy + 1);
}

/* The allocated remote participants of a participant, in storage order. */
#define foreach_ptcp_proxy(ptcp, proxy) foreach_mempool_avail_data(&(ptcp)->proxies, proxy)

/* ---- discovery control ----
 * The dispatchers run the dynamic (SPDP + SEDP) and then the static (SPDP +
 * static tables) variant; exactly one applies to a configured participant.
 * Dispatchers give 0 or -1. The variants give 0; -1 for a wrong argument or
 * the other mode; -2 when a timer cannot be created; -3 when start comes
 * before init or stop before start. */
int32_t ptcp_discovery_init(struct participant* ptcp);
int32_t ptcp_discovery_start(struct participant* ptcp);
int32_t ptcp_discovery_stop(struct participant* ptcp);
int32_t ptcp_dpde_discovery_init(struct participant* ptcp);
int32_t ptcp_dpde_discovery_start(struct participant* ptcp);
int32_t ptcp_dpde_discovery_stop(struct participant* ptcp);
int32_t ptcp_dpse_discovery_init(struct participant* ptcp);
int32_t ptcp_dpse_discovery_start(struct participant* ptcp);
int32_t ptcp_dpse_discovery_stop(struct participant* ptcp);

/* Services that discovery control drives. They belong to the announcement,
 * endpoint, liveliness and diagnostic modules (ptcp_diag_init:
 * core/diag/diag.h). Timer handlers take the participant as argument. */
void ptcp_dpde_announce_timer(void* ptcp);
void ptcp_dpse_announce_timer(void* ptcp);
void ptcp_dpde_pub_writer_hb_timer(void* ptcp);
void ptcp_dpde_sub_writer_hb_timer(void* ptcp);
void ptcp_dpde_p2p_writer_hb_timer(void* ptcp);
void ptcp_spdp_announce_online(struct participant* ptcp, struct writer* w, struct reader* r);
void ptcp_spdp_announce_offline(struct participant* ptcp);
int32_t ptcp_wlp_init(struct participant* ptcp);
int32_t ptcp_diag_init(struct participant* ptcp);

/* ---- remote participant records ---- */

/* Identity defaults: no owner, no lease timer, protocol 2.3, unknown vendor
 * and GUID, the default remote lease. */
void ptcp_proxy_init(struct participant_proxy* proxy);
/* Clean state for a parse: every announced field back to its default (name
 * empty, session 0, no roles, no built-in endpoints, invalid locators in the
 * record and in all `links` pairs), so nothing of an earlier peer remains. */
void ptcp_proxy_reset(struct participant_proxy* proxy, uint32_t links);
/* Resets the proxy and parses a participant announcement into it (stream
 * just after the encapsulation header). `vendor` is the sender's vendor id
 * from the message header. The proxy must have one pair per local link
 * (ptcp_local_locator_count). True when the announcement is usable. */
bool ptcp_proxy_parse(struct participant* ptcp, struct participant_proxy* proxy,
                      struct lumo_cdr* cdr, struct rtps_property_info* props, uint32_t* status,
                      struct rtps_vendor_id vendor);
/* Selects the first pair whose default unicast locator lies on the
 * transport's master link; false (selector unchanged) when none does. */
bool ptcp_proxy_update_default_uc_seclotor(struct participant_proxy* proxy,
                                           struct participant* ptcp);
struct rtps_guid ptcp_proxy_get_guid(const struct participant_proxy* proxy);

/* Called when a remote participant goes away (online false); does nothing by
 * default and may be replaced by the application at link time. */
void ptcp_proxy_on_change(struct participant_proxy* proxy, bool online);

/* ---- built-in endpoint state ---- */

/* Bits of the receive window of a buildin_writer_proxy. */
#define BUILDIN_WRITER_PROXY_WINDOW_BITS (BUILDIN_WRITER_PROXY_BITMAP_SIZE * 32)

void buildin_reader_proxy_init(struct buildin_reader_proxy* rp, bool reliable,
                               uint8_t durability_kind);
void buildin_writer_proxy_init(struct buildin_writer_proxy* wp);
/* Moves the window to start at `start_sn`: nothing received, map cleared. */
void buildin_writer_proxy_reset_window(struct buildin_writer_proxy* wp, uint16_t start_sn);
/* Widens the window to `bits` (at most the map's 256); never narrows it. */
void buildin_writer_proxy_grow_window(struct buildin_writer_proxy* wp, uint64_t bits);
/* Records a received sequence number; one outside the 256-bit window
 * (index (low word - start_sn) mod 2^16) is not recorded. */
void buildin_writer_proxy_set_sn(struct buildin_writer_proxy* wp, const struct rtps_sn* sn);
/* True when sn lies before start_sn or was recorded. */
bool buildin_writer_proxy_test_sn(const struct buildin_writer_proxy* wp, const struct rtps_sn* sn);
/* The ACKNACK set of the window: a set bit stands for a missing sequence
 * number. At most `max_bits` missing numbers (at least one) are placed;
 * gives how many were. Nothing heard yet: base start_sn, one set bit, 0.
 * Nothing missing: base start_sn, one clear bit, 0. */
uint16_t buildin_writer_proxy_to_sn_set(const struct buildin_writer_proxy* wp,
                                        struct rtps_sn_set* set, uint16_t max_bits);

#ifdef __cplusplus
}
#endif

#endif

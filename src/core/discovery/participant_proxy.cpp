/*
 * Runs participant discovery in its two variants, dynamic and static, and keeps the records of
 * remote participants with the receive state of their built-in endpoints. The dispatcher offers
 * each init, start and stop to both variants, and the one whose mode is not configured declines.
 * Init has to come before start and start before stop; flags in the participant enforce this. An
 * announcement is parsed into a reset record followed in memory by one locator pair per local
 * link. A bit window per built-in writer notes which sequence numbers arrived and is turned into
 * the set of missing numbers for an ACKNACK.
 */
#include "lumo/core/discovery/participant_proxy.h"

#include <string.h>

#include <initializer_list>

#include "lumo/core/entities/participant.h"
#include "lumo/utils/log.h"

/* The pairs follow the record directly, so the record must end on a locator
 * boundary, and a pair must look like two consecutive locators to the
 * announcement reader. */
static_assert(sizeof(struct participant_proxy) % alignof(locator_t) == 0, "pair placement");
// ptcp_proxy_parse hands the pairs over as a plain run of locators, so pair i must be locators 2i
// and 2i + 1: pair 3 is locators 6 and 7.
static_assert(sizeof(struct ptcp_locator_pair) == 2 * sizeof(locator_t), "pair layout");
static_assert(offsetof(struct ptcp_locator_pair, dfl_uc_loc) == sizeof(locator_t), "pair order");
static_assert(BUILDIN_WRITER_PROXY_WINDOW_BITS == 256, "window of 256 sequence numbers");
static_assert(BUILDIN_WRITER_PROXY_WINDOW_BITS <= SNS_NUM_BITS, "a window fits one ACKNACK set");
static_assert(BUILDIN_WRITER_PROXY_WINDOW_BITS <= UINT16_MAX, "avail_bits holds the window");

namespace
{

// For log lines only; an empty text replaces a missing participant or missing attributes.
const char* ptcp_name_of(const participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr ? ptcp->attr->name : "";
}

// The participant must not be null. Without attributes neither mode matches, so both variants
// decline and dispatch reports a failure.
bool is_mode(const participant* ptcp, uint16_t edp_type)
{
    return ptcp->attr != nullptr && ptcp->attr->discovery.edp_type == edp_type;
}

/* A configured period as the wheel takes it: at least one tick (a zero
 * period would fire on every tick), at most the longest interval. */
void period_to_timer(const participant* ptcp, uint64_t span_ns, int32_t* sec, uint32_t* ns)
{
    // With a wheel period of 1000 us, a tick is 1,000,000 ns: a span of 0 becomes 0 s and
    // 1,000,000 ns, while 2.5 s passes as 2 s and 500,000,000 ns if it is within the longest
    // interval.
    const uint64_t tick_ns = (uint64_t)ptcp->timer_wheel.period_us * TIME_NSEC_PER_USEC;
    const uint64_t max_ns = (uint64_t)LUMO_TIMER_MAX_TICK * tick_ns;
    if (span_ns < tick_ns) span_ns = tick_ns;
    if (span_ns > max_ns) span_ns = max_ns;
    *sec = (int32_t)(span_ns / TIME_NSEC_PER_SEC);
    *ns = (uint32_t)(span_ns % TIME_NSEC_PER_SEC);
}

int32_t timer_arm(participant* ptcp, timer_desc_t td, uint64_t span_ns)
{
    int32_t sec;
    uint32_t ns;
    period_to_timer(ptcp, span_ns, &sec, &ns);
    return lumo_timer_settime(ptcp, td, LUMO_TIMER_RELTIME, sec, ns);
}

// Widened before multiplying, since 5 s is already 5,000,000,000 ns and exceeds 32 bits. A policy
// of 2 s and 500 ms gives 2,500,000,000.
uint64_t hb_period_ns(const participant* ptcp)
{
    const heartbeat_policy& hb = ptcp->attr->discovery.hb_policy;
    return (uint64_t)hb.period_sec * TIME_NSEC_PER_SEC +
           (uint64_t)hb.period_msec * TIME_NSEC_PER_MSEC;
}

/* The timers of the dynamic variant, in creation order; deleted in reverse. */
struct hb_timer_def {
    // A member pointer rather than a descriptor, so one constant table serves every participant.
    timer_desc_t participant::*td;
    timer_handler_fn fn;
    const char* fail;
};

const hb_timer_def hb_timers[] = {
    {&participant::pub_writer_hb_td, ptcp_dpde_pub_writer_hb_timer,
     "Fail to create pub writer hb timer."},
    {&participant::sub_writer_hb_td, ptcp_dpde_sub_writer_hb_timer,
     "Fail to create sub writer hb timer."},
    {&participant::p2p_writer_hb_td, ptcp_dpde_p2p_writer_hb_timer,
     "Fail to create p2p writer hb timer."},
};

// created_hb counts the table entries that exist, from the front. If creating entry 2 fails, the
// call with 2 deletes entries 1 and 0 and then the announcement timer, which must exist by then.
void dpde_release_timers(participant* ptcp, size_t created_hb)
{
    while (created_hb > 0) {
        --created_hb;
        lumo_timer_delete(ptcp, ptcp->*hb_timers[created_hb].td);
    }
    lumo_timer_delete(ptcp, ptcp->pdp_announce_td);
}

/* Creates and arms the announcement timer; -2 when it cannot be had. */
int32_t announce_timer_create(participant* ptcp, timer_handler_fn fn)
{
    ptcp->pdp_announce_td = lumo_timer_create(ptcp, fn, ptcp, 1);
    if (ptcp->pdp_announce_td == TIMER_DESC_INVALID) {
        pr_err(ERR_NOMEM, "Fail to create ptcp liveliness timer.");
        return -2;
    }
    if (timer_arm(ptcp, ptcp->pdp_announce_td,
                  duration_to_ns(&ptcp->attr->discovery.initial_announce_period)) != 0) {
        pr_err(ERR_NOMEM, "Fail to create ptcp liveliness timer.");
        // Undone here, so a caller that gets -2 has no timer to release.
        lumo_timer_delete(ptcp, ptcp->pdp_announce_td);
        return -2;
    }
    return 0;
}

enum class phase { init, start, stop };
enum class outcome { dpde_ok, dpse_ok, fail };

/* The log formats are literals, one per phase and outcome. */
void dispatch_log(phase ph, outcome oc, const char* name)
{
    switch (ph) {
    case phase::init:
        if (oc == outcome::dpde_ok) pr_info("participant [%s] DPDE inited successfully.", name);
        if (oc == outcome::dpse_ok) pr_info("participant [%s] DPSE inited successfully.", name);
        if (oc == outcome::fail) pr_info("Fail to init participant [%s] discovery.", name);
        break;
    case phase::start:
        if (oc == outcome::dpde_ok) pr_info("participant [%s] DPDE start successfully.", name);
        if (oc == outcome::dpse_ok) pr_info("participant [%s] DPSE start successfully.", name);
        if (oc == outcome::fail) pr_info("Fail to start participant [%s] discovery.", name);
        break;
    case phase::stop:
        if (oc == outcome::dpde_ok) pr_info("participant [%s] DPDE stop successfully.", name);
        if (oc == outcome::dpse_ok) pr_info("participant [%s] DPSE stop successfully.", name);
        if (oc == outcome::fail) pr_info("Fail to stop participant [%s] discovery.", name);
        break;
    }
}

// Both variants are called, even after the first succeeded. Since each checks the mode, at most
// one returns 0, and the other's refusal is expected. The detailed codes -2 and -3 do not get
// through: failure is -1 here.
int32_t dispatch(participant* ptcp, int32_t (*dpde)(participant*), int32_t (*dpse)(participant*),
                 phase ph)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    bool ok = false;
    if (dpde(ptcp) == 0) {
        dispatch_log(ph, outcome::dpde_ok, ptcp_name_of(ptcp));
        ok = true;
    }
    if (dpse(ptcp) == 0) {
        dispatch_log(ph, outcome::dpse_ok, ptcp_name_of(ptcp));
        ok = true;
    }
    if (!ok) {
        dispatch_log(ph, outcome::fail, ptcp_name_of(ptcp));
        return -1;
    }
    return 0;
}

/* What starting and stopping check in both variants: 0 to go on, else the
 * result. The variant of the other mode declines silently. */
int32_t variant_check(const participant* ptcp, uint16_t mode, const char* no_timer,
                      bool participant::*ready)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid parameter.");
        return -1;
    }
    if (!is_mode(ptcp, mode)) return -1;
    if (ptcp->pdp_announce_td == TIMER_DESC_INVALID) {
        pr_err(ERR_INVALID, "%s", no_timer);
        return -1;
    }
    return ptcp->*ready ? 0 : -3;
}

/* The announcements of both variants: one at once, then on the timer. */
void announce_start(participant* ptcp)
{
    ptcp_spdp_announce_online(ptcp, nullptr, nullptr);
    // The template is optional; when present, it is prepared with this participant's prefix before
    // the periodic timer is restarted.
    if (ptcp->edp_template != nullptr)
        discovery_package_template_init(ptcp->edp_template, &ptcp->guid_prefix);
    lumo_timer_restart(ptcp, ptcp->pdp_announce_td);
}

void announce_stop(participant* ptcp)
{
    ptcp_spdp_announce_offline(ptcp);
    lumo_timer_stop(ptcp, ptcp->pdp_announce_td);
}

// Bit 0 is the most significant bit of recv_map[0] and stands for start_sn; bit 32 is the top bit
// of recv_map[1].
bool window_bit(const buildin_writer_proxy* wp, uint32_t i)
{
    return bitmap_test_bit_be(i, wp->recv_map);
}

/* The meaningful bits, whatever a caller stored in avail_bits. */
uint32_t window_bits(const buildin_writer_proxy* wp)
{
    // The cap keeps the loops that use this count inside recv_map.
    return wp->avail_bits < BUILDIN_WRITER_PROXY_WINDOW_BITS ? wp->avail_bits
                                                             : BUILDIN_WRITER_PROXY_WINDOW_BITS;
}

/* Window index of sn: its distance from start_sn in the 16 bits that
 * start_sn keeps. */
uint32_t window_index(const buildin_writer_proxy* wp, const rtps_sn* sn)
{
    // The cast makes the distance wrap with start_sn: start 65530 and number 65541 give 11. A
    // number just before the start gives a huge index, for instance 5 against start 10 gives
    // 65531, which the window limit then rejects.
    return (uint16_t)(sn->low - wp->start_sn);
}

} // namespace

extern "C" {

/* ---- discovery control ---- */

int32_t ptcp_discovery_init(struct participant* ptcp)
{
    return dispatch(ptcp, ptcp_dpde_discovery_init, ptcp_dpse_discovery_init, phase::init);
}

int32_t ptcp_discovery_start(struct participant* ptcp)
{
    return dispatch(ptcp, ptcp_dpde_discovery_start, ptcp_dpse_discovery_start, phase::start);
}

int32_t ptcp_discovery_stop(struct participant* ptcp)
{
    return dispatch(ptcp, ptcp_dpde_discovery_stop, ptcp_dpse_discovery_stop, phase::stop);
}

/* The variant of the other mode declines silently, so the mode is checked
 * before anything is logged. */
int32_t ptcp_dpde_discovery_init(struct participant* ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid parameter.");
        return -1;
    }
    if (!is_mode(ptcp, DYNAMIC_EDP)) return -1;
    // A valid descriptor means init already ran, so a fresh participant must have this field set
    // to TIMER_DESC_INVALID beforehand.
    if (ptcp->pdp_announce_td != TIMER_DESC_INVALID) {
        pr_err(ERR_INVALID, "Invalid parameter.");
        return -1;
    }
    int32_t ret = announce_timer_create(ptcp, ptcp_dpde_announce_timer);
    if (ret != 0) return ret;

    // Set before the heartbeat timers are created and armed, so a timer never runs on leftover
    // counts.
    ptcp->pub_writer_hb_count = 1;
    ptcp->sub_writer_hb_count = 1;
    ptcp->p2p_writer_hb_count = 1;
    ptcp->pub_writer_hb_fast = ptcp->sub_writer_hb_fast = false;
    ptcp->pub_writer_hb_elapsed_ms = ptcp->sub_writer_hb_elapsed_ms = 0;

    const size_t n = sizeof(hb_timers) / sizeof(hb_timers[0]);
    for (size_t i = 0; i < n; ++i) {
        timer_desc_t& td = ptcp->*hb_timers[i].td;
        td = lumo_timer_create(ptcp, hb_timers[i].fn, ptcp, 1);
        if (td == TIMER_DESC_INVALID) {
            pr_err(ERR_NOMEM, "%s", hb_timers[i].fail);
            // Entry i itself was not created, so only the i entries before it are released.
            dpde_release_timers(ptcp, i);
            return -2;
        }
    }
    // Arming waits until all the timers exist; a failure here can then release the whole table,
    // including timers not yet armed.
    for (size_t i = 0; i < n; ++i) {
        if (timer_arm(ptcp, ptcp->*hb_timers[i].td, hb_period_ns(ptcp)) != 0) {
            pr_err(ERR_INVALID, "Fail to arm builtin writer hb timer.");
            dpde_release_timers(ptcp, n);
            return -2;
        }
    }
    // The diagnostics are set up only if the liveliness part succeeded. Failures here return -1,
    // whereas timer failures return -2.
    if (ptcp_wlp_init(ptcp) != 0 || ptcp_diag_init(ptcp) != 0) {
        dpde_release_timers(ptcp, n);
        return -1;
    }
    // Set last, so that after a failed init a start is refused.
    ptcp->dpde_inited = true;
    return 0;
}

// Sends the first announcement before the heartbeat timers are restarted. The started flag is what
// later lets a stop through.
int32_t ptcp_dpde_discovery_start(struct participant* ptcp)
{
    const int32_t ret =
        variant_check(ptcp, DYNAMIC_EDP, "Invalid parameter.", &participant::dpde_inited);
    if (ret != 0) return ret;
    announce_start(ptcp);
    for (const hb_timer_def& t : hb_timers)
        lumo_timer_restart(ptcp, ptcp->*t.td);
    ptcp->dpde_started = true;
    return 0;
}

int32_t ptcp_dpde_discovery_stop(struct participant* ptcp)
{
    const int32_t ret =
        variant_check(ptcp, DYNAMIC_EDP, "Invalid parameter.", &participant::dpde_started);
    if (ret != 0) return ret;
    /* The heartbeat timers run on until the participant releases its
     * timers: remote readers may still be catching up. */
    announce_stop(ptcp);
    return 0;
}

// The static variant needs just the announcement timer and the liveliness part: there are no
// heartbeat timers and no diagnostics to set up.
int32_t ptcp_dpse_discovery_init(struct participant* ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invalid parameter.");
        return -1;
    }
    if (!is_mode(ptcp, STATIC_EDP)) return -1;
    if (ptcp->pdp_announce_td != TIMER_DESC_INVALID) {
        pr_err(ERR_INVALID, "ptcp announce td has been already inited.");
        return -1;
    }
    int32_t ret = announce_timer_create(ptcp, ptcp_dpse_announce_timer);
    if (ret != 0) return ret;
    if (ptcp_wlp_init(ptcp) != 0) {
        // The announcement timer is the only thing acquired so far, so deleting it undoes this
        // init.
        lumo_timer_delete(ptcp, ptcp->pdp_announce_td);
        return -1;
    }
    ptcp->dpse_inited = true;
    return 0;
}

int32_t ptcp_dpse_discovery_start(struct participant* ptcp)
{
    const int32_t ret = variant_check(ptcp, STATIC_EDP, "ptcp announce td hasn't been inited.",
                                      &participant::dpse_inited);
    if (ret != 0) return ret;
    announce_start(ptcp);
    ptcp->dpse_started = true;
    return 0;
}

int32_t ptcp_dpse_discovery_stop(struct participant* ptcp)
{
    const int32_t ret = variant_check(ptcp, STATIC_EDP, "ptcp announce td hasn't been inited.",
                                      &participant::dpse_started);
    if (ret != 0) return ret;
    announce_stop(ptcp);
    return 0;
}

/* ---- remote participant records ---- */

void ptcp_proxy_init(struct participant_proxy* proxy)
{
    if (proxy == nullptr) {
        pr_err(ERR_INVALID, "ptcp_proxy is NULL.");
        return;
    }
    proxy->has_endpoints = 0;
    proxy->expects_inline_qos = 0;
    proxy->edp_sub_discov_hb = 0;
    proxy->edp_pub_discov_hb = 0;
    proxy->ptcp = nullptr;
    proxy->liveliness_td = TIMER_DESC_INVALID;
    proxy->proto_ver = PROTOCOLVERSION;
    proxy->vendor_id = VENDOR_UNKNOWN;
    proxy->guid.prefix = GUIDPREFIX_UNKNOWN;
    proxy->guid.eid = ENTITYID_UNKNOWN;
    proxy->lease_duration = SPDP_DEFAULT_REMOTE_LEASE_DURATION;
    proxy->ptcp_name[MAX_PCTP_NAME_LEN - 1] = '\0';
}

// Brings a record back to "nothing known". `links` is the number of pairs stored behind the
// record: the memory must hold that many, and pairs beyond them are not touched. The liveliness
// timer is only forgotten, not deleted, so an armed one has to be released before.
void ptcp_proxy_reset(struct participant_proxy* proxy, uint32_t links)
{
    if (proxy == nullptr) return;
    memset(proxy->ptcp_name, 0, sizeof(proxy->ptcp_name));
    proxy->ptcp = nullptr;
    proxy->proto_ver = PROTOCOLVERSION;
    proxy->vendor_id = VENDOR_UNKNOWN;
    proxy->guid.prefix = GUIDPREFIX_UNKNOWN;
    proxy->guid.eid = ENTITYID_UNKNOWN;
    proxy->zol_version = 0;
    proxy->avail_builtin_eps = 0;
    proxy->has_endpoints = 0;
    proxy->preferred = 0;
    proxy->expects_inline_qos = 0;
    proxy->edp_sub_discov_hb = 0;
    proxy->edp_pub_discov_hb = 0;
    proxy->dserver_flag = 0;
    proxy->dclient_flag = 0;
    proxy->cadence_known = 0;
    proxy->conflict_reported = 0;
    proxy->name_taken = 0;
    proxy->dfl_uc_selector = 0;
    /* A copy of this record must not carry a timer of its own. */
    proxy->liveliness_td = TIMER_DESC_INVALID;
    proxy->lease_duration = SPDP_DEFAULT_REMOTE_LEASE_DURATION;
    proxy->session_id = 0;
    proxy->admitted_ms = proxy->heard_ms = proxy->silence_ms = 0;
    proxy->src_addr = 0;

    buildin_proxies& bp = proxy->sddp_proxies;
    for (buildin_writer_proxy* wp : {&bp.pdp_reader, &bp.pub_reader, &bp.sub_reader, &bp.p2p_reader,
                                     &bp.request_reader, &bp.reply_reader, &bp.recorder_reader})
        buildin_writer_proxy_init(wp);
    // The readers on the other side start as best effort with durability 0 until something sets
    // them up otherwise.
    for (buildin_reader_proxy* rp : {&bp.pub_writer, &bp.sub_writer, &bp.p2p_writer,
                                     &bp.request_writer, &bp.reply_writer, &bp.recorder_writer})
        buildin_reader_proxy_init(rp, false, 0);

    locator_set_invalid(&proxy->meta_mc_loc);
    locator_set_invalid(&proxy->dfl_mc_loc);
    ptcp_locator_pair* pairs = ptcp_proxy_pairs(proxy);
    for (uint32_t i = 0; i < links; ++i) {
        locator_set_invalid(&pairs[i].meta_uc_loc);
        locator_set_invalid(&pairs[i].dfl_uc_loc);
    }
}

// Fills the record from one announcement and returns whether it is usable. The record is
// overwritten even when the result is false, so a caller that must keep the old data has to parse
// into another record. That record needs room for one pair per local link.
bool ptcp_proxy_parse(struct participant* ptcp, struct participant_proxy* proxy,
                      struct lumo_cdr* cdr, struct rtps_property_info* props, uint32_t* status,
                      struct rtps_vendor_id vendor)
{
    if (cdr == nullptr || props == nullptr || proxy == nullptr || ptcp == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter, ptcp_name: %s.", ptcp_name_of(ptcp));
        return false;
    }
    const uint32_t links = ptcp_local_locator_count(ptcp);
    // pair_count below has 8 bits: 256 links would be passed on as 0.
    if (links > UINT8_MAX) {
        pr_err(ERR_INVALID, "ptcp [%s] has %u links, more than a proxy holds.", ptcp_name_of(ptcp),
               (unsigned)links);
        return false;
    }
    // Comes before parsing so that locators missing from the announcement stay invalid instead of
    // keeping those of an earlier one.
    ptcp_proxy_reset(proxy, links);

    pdp_info info;
    // Cleared because its fields are copied into the record even if the parser gives up early.
    memset(&info, 0, sizeof(info));
    /* The unicast locators land in the block's pairs directly. */
    info.uc_pairs = &ptcp_proxy_pairs(proxy)->meta_uc_loc;
    info.pair_count = (uint8_t)links;
    discovery_rx_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.trans = ptcp->ptransport;
    ctx.locator_kind = transport_is_ipc(ptcp) ? LOCATOR_KIND_IPC : LOCATOR_KIND_UDPv4;
    ctx.vendor = vendor;

    const bool usable = cdr_deserialize_ptcp_proxy(cdr, &ctx, &info, props, status);

    /* Whatever the verdict, the record shows this announcement only. */
    memcpy(proxy->ptcp_name, info.ptcp_name, MAX_PCTP_NAME_LEN - 1);
    // A name that fills the field loses its last byte to the terminator.
    proxy->ptcp_name[MAX_PCTP_NAME_LEN - 1] = '\0';
    proxy->ptcp = ptcp;
    proxy->proto_ver = info.proto_ver;
    proxy->vendor_id = info.vendor_id;
    proxy->guid = info.guid;
    proxy->zol_version = info.zol_version;
    proxy->avail_builtin_eps = info.avail_builtin_eps;
    proxy->lease_duration = info.lease_duration;
    proxy->session_id = info.session_id;
    proxy->expects_inline_qos = info.expects_inline_qos ? 1 : 0;
    proxy->dserver_flag = info.dserver_flag ? 1 : 0;
    proxy->dclient_flag = info.dclient_flag ? 1 : 0;
    proxy->meta_mc_loc = info.meta_mc_loc;
    proxy->dfl_mc_loc = info.dfl_mc_loc;
    return usable;
}

// Asks the transport about the default unicast locator of each pair, in link order, and keeps the
// index of the first it accepts. If none is accepted, the previous selector stays and the result
// is false.
bool ptcp_proxy_update_default_uc_seclotor(struct participant_proxy* proxy,
                                           struct participant* ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "ptcp is NULL");
        return false;
    }
    if (proxy == nullptr) {
        pr_err(ERR_INVALID, "ptcp_proxy is NULL, ptcp_name: %s.", ptcp_name_of(ptcp));
        return false;
    }
    transport* t = ptcp->ptransport;
    // A transport without this hook is a normal case: there is nothing to select, and nothing is
    // logged.
    if (t == nullptr || t->detect_master_link == nullptr) return false;
    const uint32_t links = ptcp_local_locator_count(ptcp);
    // The selector has 8 bits; with at most 255 pairs looked at, the highest index stored is 254.
    const uint32_t n = links < UINT8_MAX ? links : UINT8_MAX;
    const ptcp_locator_pair* pairs = ptcp_proxy_pairs(proxy);
    for (uint32_t i = 0; i < n; ++i) {
        if (t->detect_master_link(t, &pairs[i].dfl_uc_loc)) {
            proxy->dfl_uc_selector = (uint8_t)i;
            return true;
        }
    }
    return false;
}

struct rtps_guid ptcp_proxy_get_guid(const struct participant_proxy* proxy)
{
    if (proxy == nullptr) return GUID_UNKNOWN;
    return proxy->guid;
}

/* ---- built-in endpoint state ---- */

void buildin_reader_proxy_init(struct buildin_reader_proxy* rp, bool reliable,
                               uint8_t durability_kind)
{
    if (rp == nullptr) return;
    memset(rp, 0, sizeof(*rp));
    rp->durability_kind = durability_kind;
    rp->acknack_count = -1;
    rp->start_sn = 1;
    rp->avail_bits = 0;
    rp->reliable = reliable ? 1 : 0;
}

// RTPS sequence numbers begin at 1, so the empty window starts there.
void buildin_writer_proxy_init(struct buildin_writer_proxy* wp)
{
    if (wp == nullptr) return;
    memset(wp, 0, sizeof(*wp));
    wp->acknack_count = 1;
    wp->heartbeat_count = -1;
    wp->start_sn = 1;
}

void buildin_writer_proxy_reset_window(struct buildin_writer_proxy* wp, uint16_t start_sn)
{
    if (wp == nullptr) return;
    /* The bits stood for the old start: kept, they would claim numbers of
     * the new window as received. */
    memset(wp->recv_map, 0, sizeof(wp->recv_map));
    // Only the start moves: numbers below it now count as received in
    // buildin_writer_proxy_test_sn, so the caller must be done with them.
    wp->start_sn = start_sn;
    wp->avail_bits = 0;
}

// Announces that numbers up to start_sn + bits - 1 exist. The new positions have no bit set, so
// they show up as missing in the next ACKNACK set. With 10 bits available, a call with 300 gives
// 256 and a call with 5 leaves 10.
void buildin_writer_proxy_grow_window(struct buildin_writer_proxy* wp, uint64_t bits)
{
    if (wp == nullptr) return;
    if (bits > BUILDIN_WRITER_PROXY_WINDOW_BITS) bits = BUILDIN_WRITER_PROXY_WINDOW_BITS;
    if (bits > wp->avail_bits) wp->avail_bits = (uint16_t)bits;
}

// Marks one number as received, without moving the start. With start 10 and 2 bits available,
// number 14 has index 4: 5 bits become available, and 12 and 13 now count as missing.
void buildin_writer_proxy_set_sn(struct buildin_writer_proxy* wp, const struct rtps_sn* sn)
{
    if (wp == nullptr || sn == nullptr) return;
    const uint32_t i = window_index(wp, sn);
    // Drops numbers past the window as well as those just before its start, whose index wrapped to
    // a large value.
    if (i >= BUILDIN_WRITER_PROXY_WINDOW_BITS) return;
    if (i >= wp->avail_bits) wp->avail_bits = (uint16_t)(i + 1);
    bitmap_set_bit_be(i, wp->recv_map);
}

// Tells whether a number needs no further delivery.
bool buildin_writer_proxy_test_sn(const struct buildin_writer_proxy* wp, const struct rtps_sn* sn)
{
    if (wp == nullptr || sn == nullptr) return false;
    // Compared at full width, because the 16-bit index cannot tell "before the start" from "far
    // ahead". With start 10, number 9 is answered true.
    if (rtps_sn_to_int64(sn) < (int64_t)wp->start_sn) return true;
    const uint32_t i = window_index(wp, sn);
    if (i >= window_bits(wp)) return false;
    return window_bit(wp, i);
}

// Builds the set of missing numbers and returns how many it names. Take start_sn 1, 40 available
// bits and only indexes 34 and 36 missing: the base is 33, num_bits is 5 and the first word is
// 0x28000000, naming 35 and 37; the result is 2. A return of 0 covers both "all received" and an
// empty window, although the latter does request start_sn.
uint16_t buildin_writer_proxy_to_sn_set(const struct buildin_writer_proxy* wp,
                                        struct rtps_sn_set* set, uint16_t max_bits)
{
    if (wp == nullptr || set == nullptr) return 0;
    memset(set, 0, sizeof(*set));
    const uint32_t avail = window_bits(wp);
    set->base.high = 0;
    set->base.low = wp->start_sn;
    set->num_bits = 1;

    uint32_t first = avail;
    for (uint32_t i = 0; i < avail; ++i) {
        if (!window_bit(wp, i)) {
            first = i;
            break;
        }
    }
    if (avail == 0) {
        /* Nothing heard yet: ask for start_sn. */
        bitmap_set_bit_be(0, set->bitmap);
        return 0;
    }
    if (first == avail) return 0; /* all received: a pure acknowledgement */

    // max_bits limits how many missing numbers are named, not the width of the set; 0 is treated
    // as 1. In the example above a limit of 1 ends the set at index 34, with num_bits 3.
    const uint32_t limit = max_bits > 0 ? max_bits : 1;
    uint32_t count = 1;
    uint32_t last = first;
    for (uint32_t i = first + 1; i < avail && count < limit; ++i) {
        if (!window_bit(wp, i)) {
            ++count;
            last = i;
        }
    }
    // The base is rounded down to a word of the window, so whole words can be complemented without
    // shifting. Nothing is acknowledged wrongly, since the numbers below the first gap have
    // arrived.
    const uint32_t word0 = first / 32;
    set->base.low = (uint32_t)wp->start_sn + 32u * word0;
    set->num_bits = last - 32u * word0 + 1;
    for (uint32_t w = word0; w <= last / 32; ++w)
        set->bitmap[w - word0] = ~wp->recv_map[w];
    /* Bits after `last` are beyond the set or not counted. */
    const uint32_t tail = set->num_bits % 32;
    // Keeps the top `tail` bits of the last word: 5 gives the mask 0xF8000000. A tail of 0 means
    // the word is full, and the same mask would then erase it completely, hence the test.
    if (tail != 0) set->bitmap[(set->num_bits - 1) / 32] &= ~(0xFFFFFFFFu >> tail);
    /* Bits before `first` in its word were received: complement is 0. */
    return (uint16_t)count;
}

} /* extern "C" */

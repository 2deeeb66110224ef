/* Remote participants of a participant: its pool of proxies, their
 * reclaiming, deactivation and release, their lease timers, the preferred
 * list and the proxy that stands for the participant itself on the local
 * channel. SPDP drives this lifecycle. */
#include "lumo/core/discovery/ptcp_proxy.h"

#include <string.h>

#include <initializer_list>

#include "lumo/core/discovery/ep_match.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/sedp.h"
#include "lumo/core/discovery/static_discovery.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"

namespace
{

constexpr const char* LOCAL_PROXY_NAME = "LUMO::LOCAL";

/* Lease timers run between one tick and the longest interval the wheel
 * holds, whatever a peer announces. */
void lease_to_timer(const participant* ptcp, const duration_t* lease, int32_t* sec, uint32_t* ns)
{
    const uint64_t tick_ns = (uint64_t)ptcp->timer_wheel.period_us * TIME_NSEC_PER_USEC;
    const uint64_t max_ns = (uint64_t)LUMO_TIMER_MAX_TICK * tick_ns;
    uint64_t span = duration_to_ns(lease); /* negative counts as 0 */
    if (span < tick_ns) span = tick_ns;
    if (span > max_ns) span = max_ns;
    *sec = (int32_t)(span / TIME_NSEC_PER_SEC);
    *ns = (uint32_t)(span % TIME_NSEC_PER_SEC);
}

participant* proxy_owner(participant_proxy* proxy)
{
    if (proxy->ptcp != nullptr) return proxy->ptcp;
    /* A block whose owner field the caller has not filled yet: the pool it
     * belongs to is a participant's `proxies`. */
    mem_pool* mp = mp_get_mp_from_blk_data(proxy);
    if (mp == nullptr) return nullptr;
    return (participant*)(void*)((uint8_t*)mp - offsetof(participant, proxies));
}

/* Removes every reference the participant keeps to a remote participant
 * that goes away. */
void proxy_forget(participant* ptcp, participant_proxy* proxy)
{
    if (ptcp->recorder_proxy == proxy) ptcp->recorder_proxy = nullptr;
    if (ptcp->msg_sender != nullptr && *ptcp->msg_sender == proxy) *ptcp->msg_sender = nullptr;
    ptcp_proxy_on_change(proxy, false);
}

/* Gives a block a clean state: no leftovers of an earlier peer. */
void proxy_block_clear(participant* ptcp, participant_proxy* proxy)
{
    memset(proxy, 0, ptcp->proxies.blk_size);
    proxy->liveliness_td = TIMER_DESC_INVALID;
}

participant_proxy* ptcp_proxy_create_local_proxy(participant* ptcp)
{
    participant_proxy* proxy = ptcp_proxy_create(ptcp, true);
    if (proxy == nullptr) {
        pr_err(ERR_NOMEM, "Failed to add new participant as resource limit");
        return nullptr;
    }
    ptcp_locator_pair* pair0 = ptcp_proxy_pairs(proxy);
    proxy->dfl_uc_selector = 0;
    proxy->meta_mc_loc.kind = LOCATOR_KIND_LOCAL;
    proxy->dfl_mc_loc.kind = LOCATOR_KIND_LOCAL;
    pair0->meta_uc_loc.kind = LOCATOR_KIND_LOCAL;
    pair0->dfl_uc_loc.kind = LOCATOR_KIND_LOCAL;
    proxy->guid.prefix = ptcp->guid_prefix;
    proxy->guid.eid = ENTITYID_BUILD_IN_PARTICIPANT;
    proxy->liveliness_td = TIMER_DESC_INVALID;
    proxy->ptcp = ptcp;
    proxy->lease_duration = RTPS_TIME_INFINITE;
    proxy->avail_builtin_eps = 0;
    proxy->session_id = ptcp->session_id;
    strncpy(proxy->ptcp_name, LOCAL_PROXY_NAME, MAX_PCTP_NAME_LEN - 1);
    return proxy;
}

void ptcp_match_local_endpoint(participant* ptcp, participant_proxy* proxy)
{
    if (ptcp->attr->discovery.edp_type == STATIC_EDP) {
        ptcp_dpse_local_ep_match(ptcp, proxy);
        return;
    }
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (w->attr == nullptr) continue;
        reader* r;
        foreach_ptcp_reader(ptcp, r)
        {
            if (r->attr == nullptr) continue;
            if (ep_attr_match(&w->attr->ep_attr, &r->attr->ep_attr)) {
                sedp_do_local_match(proxy, w, r);
                break;
            }
        }
    }
}

bool same_text(const char* a, const char* b, size_t max)
{
    return a != nullptr && b != nullptr && strncmp(a, b, max) == 0;
}

/* The proxy that stands for the participant itself on the local channel. */
bool is_own(const participant* ptcp, const participant_proxy* proxy)
{
    return rtps_guid_prefix_equal(&proxy->guid.prefix, &ptcp->guid_prefix);
}

/* A remote participant that may give its block to a newcomer: nothing of
 * it is in use here and nobody configured it. The one heard least recently
 * goes first. */
participant_proxy* least_recently_heard_idle(participant* ptcp, const participant_proxy* keep)
{
    const uint32_t now = lumo_log_limit_now_ms();
    participant_proxy* victim = nullptr;
    uint32_t oldest = 0;
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        if (proxy == keep || proxy->preferred || proxy->has_endpoints || is_own(ptcp, proxy) ||
            proxy == ptcp->recorder_proxy)
            continue;
        const uint32_t age = now - proxy->heard_ms;
        if (victim == nullptr || age > oldest) {
            victim = proxy;
            oldest = age;
        }
    }
    return victim;
}

/* An idle participant giving up its place (block and lease timer). */
void reclaim(participant* ptcp, participant_proxy* victim)
{
    pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_DISPLACED, "ptcp proxy reclaimed: %s", victim->ptcp_name);
    ptcp_proxy_deactivate(ptcp, victim, true);
    proxy_forget(ptcp, victim);
}

/* The announced lease in ms, as the lease timer runs it. */
uint32_t lease_ms(const participant_proxy* proxy)
{
    const participant* ptcp = proxy->ptcp;
    const uint64_t tick_us = ptcp != nullptr ? ptcp->timer_wheel.period_us : 0;
    uint64_t ms = duration_to_ns(&proxy->lease_duration) / TIME_NSEC_PER_MSEC;
    if (tick_us != 0) {
        const uint64_t max_ms = (uint64_t)LUMO_TIMER_MAX_TICK * tick_us / TIME_USEC_PER_MSEC;
        if (ms > max_ms) ms = max_ms;
    }
    return ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
}

} // namespace

extern "C" {

struct ptcp_locator_pair* ptcp_proxy_get_locator_pair(const struct participant* ptcp,
                                                      struct participant_proxy* proxy, uint32_t idx)
{
    if (proxy == nullptr || idx >= ptcp_local_locator_count(ptcp)) return nullptr;
    return ptcp_proxy_pairs(proxy) + idx;
}

struct participant_proxy* ptcp_proxy_create(struct participant* ptcp, bool force)
{
    if (ptcp == nullptr) return nullptr;
    participant_proxy* proxy = (participant_proxy*)mem_pool_alloc(&ptcp->proxies);
    if (proxy != nullptr) {
        proxy_block_clear(ptcp, proxy);
        return proxy;
    }
    /* Full. Any newcomer may take the place of an idle participant; a
     * preferred one the first non-preferred without endpoints, or failing
     * that with endpoints. The participant itself on the local channel
     * keeps its place. */
    participant_proxy* victim = nullptr;
    if (!force) {
        victim = least_recently_heard_idle(ptcp, nullptr);
    } else {
        foreach_ptcp_proxy(ptcp, proxy)
        {
            if (!proxy->preferred && !proxy->has_endpoints && !is_own(ptcp, proxy)) {
                victim = proxy;
                break;
            }
        }
        if (victim == nullptr) {
            foreach_ptcp_proxy(ptcp, proxy)
            {
                if (!proxy->preferred && !is_own(ptcp, proxy)) {
                    victim = proxy;
                    break;
                }
            }
        }
    }
    if (victim == nullptr) return nullptr;

    reclaim(ptcp, victim);
    proxy_block_clear(ptcp, victim);
    return victim;
}

bool ptcp_proxy_give_way(struct participant* ptcp, const struct participant_proxy* keep)
{
    if (ptcp == nullptr) return false;
    participant_proxy* victim = least_recently_heard_idle(ptcp, keep);
    if (victim == nullptr) return false;
    reclaim(ptcp, victim);
    mem_pool_free(victim);
    return true;
}

bool ptcp_proxy_deactivate(struct participant* ptcp, struct participant_proxy* proxy, bool force)
{
    if (ptcp == nullptr || proxy == nullptr) return false;
    if (!force && proxy->has_endpoints) return false;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        writer_remove_proxies_with_ptcp(w, proxy);
    }
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        reader_remove_proxies_with_ptcp(r, proxy);
    }
    proxy->has_endpoints = 0;
    if (proxy->liveliness_td != TIMER_DESC_INVALID) lumo_timer_delete(ptcp, proxy->liveliness_td);
    return true;
}

void ptcp_proxy_destroy(struct participant_proxy* proxy)
{
    if (proxy == nullptr) return;
    participant* ptcp = proxy_owner(proxy);
    if (ptcp == nullptr || !mp_blk_data_is_valid(&ptcp->proxies, proxy)) {
        pr_err(ERR_INVALID, "ptcp proxy %s is not a remote participant block.", proxy->ptcp_name);
        return;
    }
    ptcp_proxy_deactivate(ptcp, proxy, true);
    proxy_forget(ptcp, proxy);
    /* Its announcements in reassembly are keyed by records of this block. */
    frag_drop_src(&ptcp->dpde_frags, &proxy->sddp_proxies.pub_reader);
    frag_drop_src(&ptcp->dpde_frags, &proxy->sddp_proxies.sub_reader);
    pr_info("ptcp proxy destroy: %s", proxy->ptcp_name);
    mem_pool_free(proxy);
}

bool ptcp_proxy_liveliness_enable(struct participant_proxy* proxy)
{
    if (proxy == nullptr) return false;
    if (duration_is_infinite(&proxy->lease_duration)) return true;
    participant* ptcp = proxy_owner(proxy);
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "ptcp proxy %s has no participant.", proxy->ptcp_name);
        return false;
    }
    if (proxy->liveliness_td != TIMER_DESC_INVALID) lumo_timer_delete(ptcp, proxy->liveliness_td);
    proxy->liveliness_td = lumo_timer_create(ptcp, ptcp_proxy_liveliness_lost, proxy, 0);
    if (proxy->liveliness_td == TIMER_DESC_INVALID) {
        /* Each announcement of a newcomer may meet an exhausted timer pool. */
        pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_NO_TIMER,
              "Fail to create timer for ptcp liveliness: %s", proxy->ptcp_name);
        return false;
    }
    int32_t sec;
    uint32_t ns;
    lease_to_timer(ptcp, &proxy->lease_duration, &sec, &ns);
    int32_t ret = lumo_timer_start(ptcp, proxy->liveliness_td, LUMO_TIMER_RELTIME, sec, ns);
    if (ret != 0) {
        pr_err(ret, "Fail to start timer for ptcp [%s] liveliness.", proxy->ptcp_name);
        lumo_timer_delete(ptcp, proxy->liveliness_td);
        return false;
    }
    return true;
}

void ptcp_proxy_liveliness_reset(struct participant_proxy* proxy)
{
    if (proxy == nullptr || proxy->liveliness_td == TIMER_DESC_INVALID) return;
    participant* ptcp = proxy_owner(proxy);
    if (ptcp == nullptr) return;
    int32_t sec;
    uint32_t ns;
    /* The announcement may carry a new lease: schedule with it, not with the
     * interval stored at creation. */
    lease_to_timer(ptcp, &proxy->lease_duration, &sec, &ns);
    int32_t ret = lumo_timer_start(ptcp, proxy->liveliness_td, LUMO_TIMER_RELTIME, sec, ns);
    if (ret != 0) pr_err(ret, "Fail to restart ptcp liveliness timer: %s", proxy->ptcp_name);
}

void ptcp_proxy_liveliness_lost(void* arg)
{
    participant_proxy* proxy = static_cast<participant_proxy*>(arg);
    if (proxy == nullptr) return;
    pr_info("ptcp proxy lost liveliness: %s", proxy->ptcp_name);
    ptcp_proxy_destroy(proxy);
}

void ptcp_proxy_heard(struct participant_proxy* proxy, uint32_t now_ms)
{
    if (proxy == nullptr) return;
    const uint32_t silence = now_ms - proxy->heard_ms;
    /* A clock read before the last one (another thread's) is no silence. */
    if ((int32_t)silence < 0) return;
    if (silence > proxy->silence_ms) proxy->silence_ms = silence;
    proxy->heard_ms = now_ms;
}

uint32_t ptcp_proxy_quiet_limit_ms(const struct participant_proxy* proxy)
{
    if (proxy == nullptr) return 0;
    const uint32_t lease = lease_ms(proxy);
    if (!proxy->cadence_known) return lease;
    const uint64_t limit = (uint64_t)proxy->silence_ms * 3 / 2;
    uint32_t ms = limit < PTCP_PROXY_QUIET_MIN_MS ? PTCP_PROXY_QUIET_MIN_MS
                  : limit > UINT32_MAX            ? UINT32_MAX
                                                  : (uint32_t)limit;
    return ms < lease ? ms : lease;
}

bool ptcp_proxy_stopped(const struct participant_proxy* proxy, uint32_t now_ms)
{
    if (proxy == nullptr) return true;
    const uint32_t silence = now_ms - proxy->heard_ms;
    return (int32_t)silence > 0 && silence > ptcp_proxy_quiet_limit_ms(proxy);
}

void ptcp_proxy_bind_source(struct participant* ptcp, struct participant_proxy* proxy)
{
    if (ptcp == nullptr || proxy == nullptr) return;
    proxy->src_addr = ptcp_rx_source(ptcp);
}

bool ptcp_proxy_from_source(const struct participant* ptcp, const struct participant_proxy* proxy)
{
    if (ptcp == nullptr || proxy == nullptr || proxy->src_addr == 0) return true;
    const uint32_t addr = ptcp_rx_source(ptcp);
    if (addr == 0) return true; /* a channel without addresses: in-process */
    if (addr == proxy->src_addr) return true;
    /* A participant on several links sends from each; all of them it named
     * in the announcement it was admitted with, which no other source can
     * change since. Ports are not held to: peers send from sockets of
     * ports they never announce, more than one per participant. */
    const uint32_t links = ptcp_local_locator_count(ptcp);
    const ptcp_locator_pair* pairs = ptcp_proxy_pairs(const_cast<participant_proxy*>(proxy));
    for (uint32_t i = 0; i < links && i < UINT8_MAX; ++i) {
        for (const locator_t* l : {&pairs[i].meta_uc_loc, &pairs[i].dfl_uc_loc}) {
            if (l->kind == LOCATOR_KIND_UDPv4 && memcmp(l->ipv4_addr, &addr, 4) == 0) return true;
        }
    }
    return false;
}

bool ptcp_proxy_check_source(struct participant* ptcp, struct participant_proxy** proxy)
{
    if (ptcp == nullptr || proxy == nullptr || *proxy == nullptr) return true;
    participant_proxy* p = *proxy;
    if (ptcp_proxy_from_source(ptcp, p)) return true;
    const uint32_t src = ptcp_rx_source(ptcp);
    uint8_t a[4];
    memcpy(a, &src, sizeof(a));
    if (ptcp_proxy_stopped(p, lumo_log_limit_now_ms())) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_RESTART,
              "Remote ptcp restart Or Mutiple ptcp with same name: %s", p->ptcp_name);
        ptcp_proxy_destroy(p);
        *proxy = nullptr;
        return true;
    }
    pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_SOURCE,
          "Dropped a message of ptcp <" GUID_PREFIX_FMT "> from %u.%u.%u.%u:%u, not its source.",
          GUID_PREFIX_ARGS(&p->guid.prefix), a[0], a[1], a[2], a[3],
          (unsigned)ptcp_rx_source_port(ptcp));
    return false;
}

bool ptcp_detect_preferred_proxy(const struct participant* ptcp,
                                 const struct participant_proxy* proxy)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || proxy == nullptr ||
        ptcp->attr->preferred_list == nullptr)
        return false;
    for (size_t i = 0; i < ptcp->attr->preferred_list_num; ++i) {
        if (same_text(ptcp->attr->preferred_list[i], proxy->ptcp_name, MAX_PCTP_NAME_LEN))
            return true;
    }
    return false;
}

void ptcp_local_comm_enable(struct participant* ptcp)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || !ptcp_local_transport_enabled(ptcp)) return;
    participant_proxy* proxy = ptcp_proxy_create_local_proxy(ptcp);
    if (proxy == nullptr) {
        pr_info("Fail to create local ptcp proxy for Participant [%s] .", ptcp->attr->name);
        return;
    }
    if (!ptcp_proxy_liveliness_enable(proxy)) {
        pr_info("Fail to enable local ptcp proxy [%s] liveliness.", proxy->ptcp_name);
        mem_pool_free(proxy);
        return;
    }
    ptcp_match_local_endpoint(ptcp, proxy);
    pr_info("Participant [%s] local communication has been enabled.", proxy->ptcp_name);
}

} /* extern "C" */

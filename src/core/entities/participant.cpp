/*
 * Runs a participant from creation to destruction and joins its transport, timers, discovery,
 * security and endpoints. ptcp_create allocates the storage and calls ptcp_init, which builds the
 * parts in order and undoes them on failure; ptcp_enable then starts discovery. Received packets
 * enter through ptcp_recv_cb, are routed by port and reach the discovery or endpoint handlers
 * through tables of functions. Outgoing buffers pass through ptcp_send_buffer_to, and
 * ptcp_timer_handler does the periodic work. The configuration is held by pointer and read
 * throughout, so it must outlive the participant.
 */
#include "lumo/core/entities/participant.h"

#include <string.h>

#include <atomic>
#include <new>

#include "lumo/core/diag/diag.h"
#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/discovery/sedp.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/discovery/static_discovery.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/security/sec_ptcp.h"
#include "lumo/core/transport/local_transport.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/port/sys.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "lumo/utils/time.h"

static_assert(offsetof(struct participant, attr) == 0, "attr leads the participant record");
static_assert(sizeof(((struct participant*)nullptr)->guid_prefix) == GUID_PREFIX_SIZE,
              "guid prefix is 12 bytes");

namespace
{

// Null stands for a missing participant, a missing configuration or one without UDP, so callers
// need a single test.
const transport_info_udp* udp_cfg(const participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr ? ptcp->attr->trans_info.udp : nullptr;
}

/* Final mix of splitmix64: every input bit reaches every output bit. */
uint64_t mix64(uint64_t x)
{
    // The added constant keeps an input of 0 from giving 0. Every step can be reversed, so
    // different inputs never give the same 64-bit result.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/* Application id bytes of the GUID prefix. A restart must not reuse a
 * prefix, so the clock alone (which may repeat after a reboot or within its
 * resolution) is mixed with the process id, a per-process counter and the
 * object's address. */
uint32_t guid_entropy(const participant* ptcp)
{
    static std::atomic<uint32_t> counter{0};
    uint32_t sec = 0, nsec = 0;
    lumo_get_current_time(&sec, &nsec);
    uint64_t h = mix64(lumo_hr_counter());
    h = mix64(h ^ (((uint64_t)sec << 32) | nsec));
    // The counter differs for two participants made in one process within the same clock tick,
    // even if the second reuses the address of the first.
    h = mix64(h ^ (((uint64_t)lumo_get_process_id() << 32) | counter.fetch_add(1)));
    h = mix64(h ^ (uint64_t)(uintptr_t)ptcp);
    // Folds the upper half into the lower, so all 64 bits have a part in the 32 that are kept.
    return (uint32_t)(h ^ (h >> 32));
}

/* The pair index and member of a locator that lies inside a remote
 * participant's pairs (or the SPDP scratch block); false elsewhere. */
bool locate_pair(participant* ptcp, const locator_t* loc, participant_proxy** owner, uint32_t* idx,
                 bool* is_dfl)
{
    const uint32_t n = ptcp_local_locator_count(ptcp);
    // Addresses are compared as integers, because ordering pointers into different objects is not
    // defined by the language.
    const uintptr_t a = (uintptr_t)loc;
    auto check = [&](participant_proxy* p) {
        const uintptr_t base = (uintptr_t)ptcp_proxy_pairs(p);
        const uintptr_t end = base + (uintptr_t)n * sizeof(ptcp_locator_pair);
        if (a < base || a >= end) return false;
        const uintptr_t off = a - base;
        // An address inside the block that is not at the start of a locator is no match.
        if (off % sizeof(locator_t) != 0) return false;
        *owner = p;
        *idx = (uint32_t)(off / sizeof(ptcp_locator_pair));
        *is_dfl = (off % sizeof(ptcp_locator_pair)) != 0;
        return true;
    };
    // The scratch block is not in the list of remote participants, so it is tested separately
    // after them.
    participant_proxy* p;
    foreach_ptcp_proxy(ptcp, p)
    {
        if (check(p)) return true;
    }
    return ptcp->pdp_received != nullptr && check(ptcp->pdp_received);
}

// Does not test the transport or its sendto hook; ptcp_send_buffer_to does that before calling.
int32_t send_once(participant* ptcp, const uint8_t* buf, uint32_t length, const locator_t* loc)
{
    locator_dump(loc);
    return ptcp->ptransport->sendto(ptcp->ptransport, loc, buf, length);
}

/* Heap storage of a participant made by ptcp_create. */
void release_heap_parts(participant* ptcp)
{
    // Also cleans up after alloc_heap_parts has stopped halfway, so each pointer is tested before
    // it is freed and cleared afterwards. The participant record itself is left to the caller.
    mem_pool_deinit(&ptcp->timers);
    mem_pool_deinit(&ptcp->proxies);
    if (ptcp->trans_storage != nullptr) {
        // The transport was built by placement new in raw memory, so its destructor is called by
        // hand before the memory is freed. The cast needs ops to be the first member of
        // udp_transport, which also makes this the address that was allocated.
        reinterpret_cast<udp_transport*>(ptcp->trans_storage)->~udp_transport();
        lumo_free(ptcp->trans_storage);
        ptcp->trans_storage = nullptr;
    }
    if (ptcp->pdp_received != nullptr) lumo_free(ptcp->pdp_received);
    if (ptcp->pdp_template != nullptr) lumo_free(ptcp->pdp_template);
    if (ptcp->edp_template != nullptr) lumo_free(ptcp->edp_template);
    if (ptcp->property.property_list != nullptr) lumo_free(ptcp->property.property_list);
    ptcp->pdp_received = nullptr;
    ptcp->pdp_template = nullptr;
    ptcp->edp_template = nullptr;
    ptcp->property.property_list = nullptr;
}

// Needs ptcp->attr to be set, because the size of a remote participant block depends on the number
// of links. On false the parts already made stay in place, and the caller must call
// release_heap_parts.
bool alloc_heap_parts(participant* ptcp, const participant_attr* attr)
{
    const uint32_t links = ptcp_local_locator_count(ptcp);
    const size_t elem = PTCP_PROXY_ELEM_SIZE(links);
    static const discovery_pdp pdp_init = DISCOVERY_PDP_TEMPLATE_INIT;
    static const discovery_edp edp_init = DISCOVERY_EDP_TEMPLATE_INIT;

    if (mem_pool_init(&ptcp->timers, sizeof(timer_handler), attr->max_timers) != 0) return false;
    if (mem_pool_init(&ptcp->proxies, (uint32_t)elem, attr->max_proxies) != 0) return false;
    void* trans = lumo_calloc(1, sizeof(udp_transport));
    if (trans == nullptr) return false;
    ptcp->trans_storage = &(new (trans) udp_transport())->ops;
    // One block of the same size as a pool element, so it too has a locator pair for each link and
    // locate_pair can search it in the same way.
    ptcp->pdp_received = (participant_proxy*)lumo_calloc(1, elem);
    ptcp->pdp_template = (discovery_pdp*)lumo_calloc(1, sizeof(discovery_pdp));
    ptcp->edp_template = (discovery_edp*)lumo_calloc(1, sizeof(discovery_edp));
    ptcp->property.property_list =
        (rtps_property*)lumo_calloc(PROPERTY_LIST_MAX_COUNT, sizeof(rtps_property));
    if (ptcp->pdp_received == nullptr || ptcp->pdp_template == nullptr ||
        ptcp->edp_template == nullptr || ptcp->property.property_list == nullptr)
        return false;
    *ptcp->pdp_template = pdp_init;
    *ptcp->edp_template = edp_init;
    ptcp->property.valid_count = 0;
    ptcp->property.max_count = PROPERTY_LIST_MAX_COUNT;
    return true;
}

/* The end of a burst of losses is told without waiting for the next loss. */
void report_drops(participant* ptcp)
{
    udp_transport* t = udp_trans_of(ptcp);
    // Without a UDP transport there are no ring counters to report; the participant's own counters
    // below are still flushed.
    if (t != nullptr) {
        pr_err_limited_flush(&t->rx_ring_full, ERR_NOBUFS, UDP_TRANS_RING_FULL_WHAT);
        pr_err_limited_flush(&t->rx_oversize, ERR_MSGSIZE, UDP_TRANS_OVERSIZE_WHAT);
        pr_err_limited_flush(&t->local_ring_full, ERR_NOBUFS, LOCAL_TRANS_RING_FULL_WHAT);
    }
    pr_err_limited_flush(&ptcp->rx_window_full, ERR_FAULT, PTCP_RX_WINDOW_FULL_WHAT);
    rx_faults_flush(&ptcp->rx_faults);
    rx_faults_flush(nullptr);
    pr_err_limited_flush(&ptcp->diag.refused_log, ERR_INVALID, DIAG_REFUSED_WHAT);
    pr_err_limited_flush(&ptcp->diag.malformed, ERR_INVALID, DIAG_MALFORMED_WHAT);
}

} // namespace

extern "C" {

/* ---- links and configuration ---- */

uint32_t ptcp_local_locator_count(const struct participant* ptcp)
{
    // IPC counts as one link whatever UDP interfaces are configured. The count sizes the locator
    // pairs behind each remote participant and bounds every walk over them.
    if (transport_is_ipc(ptcp)) return 1;
    const transport_info_udp* udp = udp_cfg(ptcp);
    return udp != nullptr ? udp->info_cnt : 0;
}

bool transport_is_ipc(const struct participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr && ptcp->attr->trans_info.ipc_j6m != nullptr;
}

// The local channel needs its own configuration and is off whenever IPC is configured, even if
// both are present.
bool ptcp_local_transport_enabled(const struct participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr &&
           ptcp->attr->trans_info.local_comm != nullptr &&
           ptcp->attr->trans_info.ipc_j6m == nullptr;
}

// Returns an entry of the configuration, not a copy. Null covers both a missing UDP configuration
// and an index at or past info_cnt.
const struct udp_info* ptcp_locator_udp_ipaddr(const struct participant* ptcp, uint32_t index)
{
    const transport_info_udp* udp = udp_cfg(ptcp);
    if (udp == nullptr || udp->info == nullptr || index >= udp->info_cnt) return nullptr;
    return &udp->info[index];
}

// Returns a pointer to a field of the participant, which the caller must not free and which the
// next call writes again. Null means that there is no configuration or that no address could be
// built for the domain.
locator_t* ptcp_get_builtin_multicast(struct participant* ptcp)
{
    if (ptcp == nullptr || ptcp->attr == nullptr) return nullptr;
    /* Rebuilt on each call: cheap, and a re-initialised participant may have
     * another domain. */
    if (locator_init_meta_multicast(&ptcp->builtin_mc_loc, ptcp->attr->domain_id) != 0)
        return nullptr;
    if (transport_is_ipc(ptcp)) ptcp->builtin_mc_loc.kind = LOCATOR_KIND_IPC;
    return &ptcp->builtin_mc_loc;
}

uint8_t ptcp_get_max_user_readers(const struct participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr ? ptcp->attr->reader_num : 0;
}

uint8_t ptcp_get_max_user_writers(const struct participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr ? ptcp->attr->writer_num : 0;
}

/* ---- GUID prefix ---- */

void ptcp_guid_prefix_generate(struct participant* ptcp)
{
    // Must run after the transport is attached, since udp_trans_attach may change ptcp->id, which
    // goes into the last four bytes.
    if (ptcp == nullptr) return;
    rtps_guid_prefix prefix;
    const udp_info* host = ptcp_locator_udp_ipaddr(ptcp, 0);
    if (host != nullptr)
        memcpy(&prefix.id[HOST_ID_OFF], host->addr, 4);
    else
        memset(&prefix.id[HOST_ID_OFF], 0, 4);
    // Bytes are stored lowest first whatever the host's byte order: 0x11223344 becomes 44 33 22
    // 11.
    const uint32_t app = guid_entropy(ptcp);
    for (int i = 0; i < 4; ++i)
        prefix.id[APP_ID_OFF + i] = (uint8_t)(app >> (8 * i));
    const uint32_t inst = (uint32_t)(int32_t)ptcp->id;
    for (int i = 0; i < 4; ++i)
        prefix.id[INSTANCE_ID_OFF + i] = (uint8_t)(inst >> (8 * i));
    pr_info("ptcp guid_prefix: [%02X %02X %02X %02X] [%02X %02X %02X %02X] [%02X %02X %02X %02X]",
            GUID_PREFIX_ARGS(&prefix));
    // The prefix is built in a local variable and stored in one assignment, so the participant
    // never holds a half-built one.
    ptcp->guid_prefix = prefix;
}

/* ---- lifecycle ---- */

int32_t ptcp_init(struct participant* ptcp, const struct participant_attr* attr)
{
    if (ptcp == nullptr || attr == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -ERR_INVALID;
    }
    // A second call would reset timer descriptors and pools in use, so a live participant has to
    // go through ptcp_deinit first.
    if (ptcp->inited) {
        pr_err(ERR_EXIST, "Participant [%s] is already initialised.", attr->name);
        return -ERR_EXIST;
    }
    /* The GUID prefix and the transport need a UDP interface. */
    const transport_info_udp* udp = attr->trans_info.udp;
    if (udp == nullptr || udp->info_cnt == 0 || udp->info == nullptr) {
        pr_err(ERR_INVALID, "Participant [%s] has no UDP interface.", attr->name);
        return -ERR_INVALID;
    }

    // Timer descriptors are marked invalid before anything can fail, so later code can tell a
    // timer that was never started from a real one.
    ptcp->pdp_announce_td = TIMER_DESC_INVALID;
    ptcp->pub_writer_hb_td = TIMER_DESC_INVALID;
    ptcp->sub_writer_hb_td = TIMER_DESC_INVALID;
    ptcp->p2p_writer_hb_td = TIMER_DESC_INVALID;
    ptcp->wlp_handler.auto_td = TIMER_DESC_INVALID;
    ptcp->wlp_handler.ptcp_td = TIMER_DESC_INVALID;
    ptcp->attr = attr;
    ptcp->dpde_inited = ptcp->dpse_inited = false;
    ptcp->dpde_started = ptcp->dpse_started = false;
    ptcp->started = false;
    ptcp->announce_count = 0;
    ptcp->boost = true;
    ptcp->recorder_proxy = nullptr;
    ptcp->msg_sender = nullptr;
    frag_pool_init(&ptcp->dpde_frags, ptcp->dpde_frag_mem, sizeof(ptcp->dpde_frag_mem),
                   LUMO_DPDE_FRAG_SLOTS, LUMO_DPDE_FRAG_MAX);

    /* The pairs behind each remote participant are stepped by link index:
     * the blocks must hold one pair per link. */
    const uint32_t links = ptcp_local_locator_count(ptcp);
    // A configured pool has a block size fixed beforehand. If its blocks were made for two links
    // and three are configured, the third pair would lie in the next block, so this is refused
    // here.
    if (mem_pool_is_valid(&ptcp->proxies) && ptcp->proxies.blk_size < PTCP_PROXY_ELEM_SIZE(links)) {
        pr_err(ERR_INVALID, "Remote ptcp blocks of %u bytes cannot hold %u links.",
               (unsigned)ptcp->proxies.blk_size, (unsigned)links);
        return -ERR_INVALID;
    }

    // Nothing that needs undoing exists in this function before the timers are set up; after that,
    // each failure path calls lumo_timer_deinit.
    if (lumo_netio_init() < 0) return -ERR_AGAIN;
    lumo_mm_init();

    ptcp->timer_period_us = LUMO_TIMER_DEFAULT_RESOLUTION;
    if (lumo_timer_init(ptcp, (int32_t)ptcp->timer_period_us) != 0) return -1;

    // Empties the pool of remote participants, so an object initialised again starts with no peers
    // from its earlier run.
    int32_t ret = mem_pool_reset(&ptcp->proxies);
    if (ret != 0) {
        pr_err(ret, "Fail to init memory pool of remote ptcp.");
        lumo_timer_deinit(ptcp);
        return ret;
    }

    ptcp->id = 0;
    // A participant that comes with its transport in ptransport has that address saved on the
    // first call. ptransport is cleared on failure and in ptcp_deinit, so a later ptcp_init finds
    // the storage only through trans_storage.
    if (ptcp->trans_storage == nullptr) ptcp->trans_storage = ptcp->ptransport;
    ptcp->ptransport = nullptr;
    // IPC skips the UDP attach and keeps id 0; otherwise the attach must succeed and may set the
    // id before the transport is created. A failed attach leaves ptransport null and so shares the
    // error path below.
    if (attr->trans_info.ipc_j6m != nullptr ||
        udp_trans_attach(ptcp, reinterpret_cast<udp_transport*>(ptcp->trans_storage),
                         attr->domain_id, &ptcp->id) == 0)
        ptcp->ptransport = transport_create(ptcp, &attr->trans_info, ptcp_recv_cb);
    if (ptcp->ptransport == nullptr) {
        pr_err(ERR_NOMEM, "Fail to initialized transport");
        udp_trans_detach(ptcp);
        lumo_timer_deinit(ptcp);
        return -ERR_NOMEM;
    }

    ptcp_guid_prefix_generate(ptcp);

    /* An authenticated participant takes the prefix its certificate gives. */
    if (attr->security != nullptr && (ret = sec_ptcp_init(ptcp)) < 0) {
        ptcp->ptransport->destroy(ptcp->ptransport);
        ptcp->ptransport = nullptr;
        udp_trans_detach(ptcp);
        lumo_timer_deinit(ptcp);
        return ret;
    }

    ret = ptcp_discovery_init(ptcp);
    if (ret < 0) {
        pr_err(ret, "Fail to init simple dynamic protocol.");
        // The parts are undone here because inited is still false and ptcp_create only frees
        // memory after a failure; it does not call ptcp_deinit.
        if (attr->security != nullptr) sec_ptcp_deinit(ptcp);
        ptcp->ptransport->destroy(ptcp->ptransport);
        ptcp->ptransport = nullptr;
        udp_trans_detach(ptcp);
        lumo_timer_deinit(ptcp);
        return ret;
    }

    // Set only after the last step has succeeded, so ptcp_init can be tried again after a failure.
    ptcp->inited = true;
    return 0;
}

// Call after a successful ptcp_init. The session id, local channel and start time are set before
// discovery starts, so they are in place for whatever it sends first. The result is that of
// ptcp_discovery_start.
int32_t ptcp_enable(struct participant* ptcp)
{
    if (ptcp == nullptr || ptcp->attr == nullptr) {
        pr_err(ERR_INVALID, "Participant info null.");
        return -1;
    }
    ptcp->session_id = lumo_get_session_id();
    if (ptcp_local_transport_enabled(ptcp))
        ptcp_local_comm_enable(ptcp);
    else
        pr_info("Participant [%s] hasn't local communication.", ptcp->attr->name);
    lumo_get_time(&ptcp->start_time.seconds, &ptcp->start_time.nanosec);
    int32_t ret = ptcp_discovery_start(ptcp);
    ptcp->started = true;
    return ret;
}

// Takes down what ptcp_init set up but frees neither the participant nor its heap parts;
// ptcp_destroy does that. Remote participants go first, while the transport and the timers still
// exist.
void ptcp_deinit(struct participant* ptcp)
{
    if (ptcp == nullptr) return;
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        ptcp_proxy_destroy(proxy);
    }
    if (ptcp->ptransport != nullptr && ptcp->ptransport->destroy != nullptr)
        ptcp->ptransport->destroy(ptcp->ptransport);
    ptcp->ptransport = nullptr;
    udp_trans_detach(ptcp);
    lumo_timer_deinit(ptcp);
    if (ptcp->attr != nullptr && ptcp->attr->security != nullptr) sec_ptcp_deinit(ptcp);
    ptcp->recorder_proxy = nullptr;
    ptcp->inited = false;
    ptcp->started = false;
}

// Returns an initialised participant that still has to be started with ptcp_enable, or null on
// failure with everything freed. attr is kept by pointer, so the caller must not free it while the
// participant lives.
struct participant* ptcp_create(const struct participant_attr* attr)
{
    if (attr == nullptr) return nullptr;
    lumo_mm_init();
    // Zeroed memory matters: inited reads as false for ptcp_init, and the null pointers let
    // release_heap_parts run after a partial allocation.
    participant* ptcp = (participant*)lumo_calloc(1, sizeof(participant));
    if (ptcp == nullptr) {
        pr_err(ERR_NOMEM, "Fail to alloc participant object.");
        return nullptr;
    }
    // Set ahead of ptcp_init because alloc_heap_parts counts the configured links through it.
    ptcp->attr = attr;
    ptcp->from_heap = true;
    if (!alloc_heap_parts(ptcp, attr)) {
        pr_err(ERR_NOMEM, "Fail to alloc participant object.");
        release_heap_parts(ptcp);
        lumo_free(ptcp);
        return nullptr;
    }
    int32_t ret = ptcp_init(ptcp, attr);
    if (ret < 0) {
        pr_err(ret, "Fail to initialized ptcp(%d)", (int)ret);
        release_heap_parts(ptcp);
        lumo_free(ptcp);
        return nullptr;
    }
    return ptcp;
}

// Stops in reverse order of use: discovery first, then the local writers and readers, and last the
// transport and timers they depend on. The participant's memory remains.
void ptcp_shutdown(struct participant* ptcp)
{
    if (ptcp == nullptr) return;
    ptcp_discovery_stop(ptcp);
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        writer_deinit(w);
    }
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        reader_deinit(r);
    }
    ptcp_deinit(ptcp);
}

// Returns false only for null. After true, a participant made by ptcp_create is gone and its
// pointer must not be used; a static one still exists and is merely shut down.
bool ptcp_destroy(struct participant* ptcp)
{
    if (ptcp == nullptr) return false;
    ptcp_shutdown(ptcp);
    /* Participants of the configuration are static: only ptcp_create's go
     * back to the heap. */
    if (ptcp->from_heap) {
        // Must follow ptcp_shutdown, which still uses the pools and the transport storage freed
        // here, and must precede the free of the record that points to them.
        release_heap_parts(ptcp);
        lumo_free(ptcp);
    }
    return true;
}

/* ---- periodic work ---- */

uint32_t ptcp_recv_handler(struct participant* ptcp, uint32_t recv_max_pkg)
{
    if (ptcp == nullptr) return 0;
    if (ptcp->ptransport != nullptr && ptcp->ptransport->recv != nullptr)
        ptcp->ptransport->recv(ptcp->ptransport, recv_max_pkg);
    // Read after the receive pass, so this is the present count of the receive buffer and not the
    // number of packets just handled.
    return lumo_udp_rx_buffer_pkg_cnt(ptcp);
}

uint32_t ptcp_local_recv_handler(struct participant* ptcp, uint32_t recv_max_pkg)
{
    if (ptcp == nullptr) return 0;
    /* The local channel lives inside the UDP transport only. */
    if (ptcp->ptransport != nullptr && udp_trans_of(ptcp) != nullptr)
        local_trans_recv_handle(ptcp->ptransport, recv_max_pkg);
    return lumo_local_rx_buffer_pkg_count(ptcp);
}

// Meant to be called periodically: batches that are due are flushed, then the timers run, and then
// the collected losses are reported, including those from this tick.
int32_t ptcp_timer_handler(struct participant* ptcp)
{
    if (ptcp == nullptr) return 0;
    lumo_udp_rx_buffer_max_usage_rate_update(ptcp);
    lumo_local_rx_buffer_max_usage_rate_update(ptcp);
    struct writer* w;
    foreach_ptcp_writer(ptcp, w) writer_batch_flush_due(w);
    lumo_timer_tick(ptcp);
    report_drops(ptcp);
    return 0;
}

// Copies the counters without resetting them. The results come from the transport, the participant
// and its fault groups one after another, so they are not a single snapshot if packets arrive
// meanwhile.
int32_t ptcp_get_drop_stats(const struct participant* ptcp, struct lumo_drop_stat* stats)
{
    if (ptcp == nullptr || stats == nullptr) return -1;
    const udp_transport* t = udp_trans_of(ptcp);
    stats->rx_ring_full = udp_trans_rx_ring_full_drops(t);
    stats->rx_oversize = udp_trans_rx_oversize_drops(t);
    stats->local_ring_full = udp_trans_local_ring_full_drops(t);
    stats->beyond_window = lumo_log_limit_count(&ptcp->rx_window_full);
    stats->diag_refused = ptcp->diag.refused;
    stats->diag_malformed = lumo_log_limit_count(&ptcp->diag.malformed);
    const rx_faults* f = &ptcp->rx_faults;
    stats->bad_submessages = rx_faults_group_count(f, RX_GROUP_SUBMSG);
    stats->bad_samples = rx_faults_group_count(f, RX_GROUP_SAMPLE);
    stats->bad_discovery = rx_faults_group_count(f, RX_GROUP_DISCOVERY);
    stats->ptcp_not_allowed = rx_faults_group_count(f, RX_GROUP_NOT_ALLOWED);
    stats->ptcp_rate_limited = rx_faults_group_count(f, RX_GROUP_RATE);
    stats->ptcp_pool_full = rx_faults_group_count(f, RX_GROUP_POOL_FULL);
    stats->ptcp_displaced = rx_faults_group_count(f, RX_GROUP_DISPLACED);
    stats->ptcp_name_conflicts = rx_faults_group_count(f, RX_GROUP_CONFLICT);
    stats->ptcp_restarts = rx_faults_group_count(f, RX_GROUP_RESTART);
    stats->ptcp_wrong_source = rx_faults_group_count(f, RX_GROUP_SOURCE);
    return 0;
}

// Tells how many ticks may pass before ptcp_timer_handler has work.
uint32_t ptcp_timer_idle_ticks(struct participant* ptcp)
{
    if (ptcp == nullptr) return 0;
    struct writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        // Waiting batches are flushed by ptcp_timer_handler and are not known to the timer wheel.
        // If the wheel is idle for 50 ticks but a writer holds one sample, the answer must be 1,
        // or that sample would wait too long.
        if (w->batch_samples != 0) return 1;
    }
    return lumo_timer_wheel_idle_ticks(&ptcp->timer_wheel);
}

/* ---- sending ---- */

struct lumo_cdr* ptcp_get_tx_buffer(struct participant* ptcp)
{
    if (ptcp == nullptr || ptcp->ptransport == nullptr ||
        ptcp->ptransport->get_tx_buffer == nullptr)
        return nullptr;
    return ptcp->ptransport->get_tx_buffer(ptcp->ptransport);
}

// Without link_bakup the buffer is sent once to loc. With it, loc is looked up by its address in
// the remote participants' locator pairs, so the caller must pass a pointer into those pairs; a
// copy with equal contents is sent to only once.
int32_t ptcp_send_buffer_to(struct participant* ptcp, const uint8_t* buf, uint32_t length,
                            const locator_t* loc, bool link_bakup)
{
    if (ptcp == nullptr || buf == nullptr || loc == nullptr || length == 0) return -1;
    if (ptcp->ptransport == nullptr || ptcp->ptransport->sendto == nullptr) {
        pr_err(ERR_INVALID, "Participant [%s] has no transport.",
               ptcp->attr != nullptr ? ptcp->attr->name : "");
        return -1;
    }
    if (!link_bakup) return send_once(ptcp, buf, length, loc);

    participant_proxy* owner = nullptr;
    uint32_t idx = 0;
    bool is_dfl = false;
    if (!locate_pair(ptcp, loc, &owner, &idx, &is_dfl)) {
        /* Not a per-link locator of a peer: there is no next link to try. */
        if (loc->kind == LOCATOR_KIND_INVALID_U16) return 0;
        return send_once(ptcp, buf, length, loc);
    }
    int32_t ret = 0;
    const uint32_t n = ptcp_local_locator_count(ptcp);
    // Starts at the link of loc and goes on over the later ones, staying with the same kind of
    // locator. With three links and loc on index 1, the buffer goes out on 1 and 2, but not on 0.
    for (; idx < n; ++idx) {
        const ptcp_locator_pair* pair = ptcp_proxy_pairs(owner) + idx;
        const locator_t* l = is_dfl ? &pair->dfl_uc_loc : &pair->meta_uc_loc;
        // Links are filled from the front, so the first invalid locator ends the walk. If that is
        // already the first one, nothing is sent and the result is 0.
        if (l->kind == LOCATOR_KIND_INVALID_U16) break;
        ret = send_once(ptcp, buf, length, l);
    }
    // The result is that of the last link tried; the results of earlier links are overwritten.
    return ret;
}

namespace
{
// Carries the destination through the untyped context argument of the message builder, which knows
// only a send function and a pointer.
struct ptcp_send_ctx {
    struct participant* ptcp;
    const locator_t* loc;
    bool link_bakup;
};

int32_t ptcp_send_ctx_send(void* ctx, const uint8_t* buf, uint32_t length)
{
    auto* c = static_cast<ptcp_send_ctx*>(ctx);
    return ptcp_send_buffer_to(c->ptcp, buf, length, c->loc, c->link_bakup);
}
} // namespace

bool ptcp_send_submsg_data_wrap(struct participant* ptcp, const locator_t* loc, bool link_bakup,
                                lumo_cdr_t* cdr, uint16_t extra_flags, struct rtps_sn* sn,
                                const struct rtps_entity_id* writer_id,
                                const struct rtps_entity_id* reader_id, rtps_msg_payload_fn fn,
                                void* arg)
{
    if (!ptcp || !loc) {
        pr_err(ERR_INVALID, "Invalid DATA run arguments.");
        return false;
    }
    // The context lives on this stack frame, so the send callback can use it only until this call
    // returns.
    ptcp_send_ctx ctx{ptcp, loc, link_bakup};
    return rtps_msg_send_submsg_data_wrap(cdr, extra_flags, sn, writer_id, reader_id, fn, arg,
                                          ptcp_send_ctx_send, &ctx);
}

/* ---- receiving ---- */

enum ptcp_rx_route ptcp_recv_route(const struct participant* ptcp, const locator_t* loc)
{
    // The answer decides two things for ptcp_recv_cb: whether the packet is handled at all, and
    // whether messages from this participant itself are thrown away. The local channel keeps them,
    // because it carries data between endpoints of the same participant.
    if (ptcp == nullptr || ptcp->attr == nullptr || loc == nullptr) return PTCP_RX_DROP;
    if (loc->kind == LOCATOR_KIND_LOCAL) return PTCP_RX_KEEP_OWN;
    const uint32_t domain = ptcp->attr->domain_id;
    // Multicast ports are sorted out before the arithmetic below, which deals only with unicast
    // ports.
    if (loc->kind == LOCATOR_KIND_IPC || locator_is_meta_multicast_port(loc, domain))
        return PTCP_RX_DISCARD_OWN;
    if (locator_is_user_multicast_port(loc, domain)) return PTCP_RX_DROP;

    const uint32_t port = loc->port;
    if (port < RTPS_PORT_BASE || port >= RTPS_PORT_END) return PTCP_RX_DROP;
    // Splits the port into domain, participant id and offset. With the RTPS default numbers (base
    // 7400, domain gain 250, participant gain 2, metatraffic unicast offset 10), port 7662 leaves
    // 262, which is domain 1 with offset 12, and (12 - 10) / 2 gives participant 1.
    const uint32_t p = port - RTPS_PORT_BASE;
    if (p / RTPS_PORT_DG != domain) return PTCP_RX_DROP;
    /* Only the two unicast ports of this participant id. */
    const uint32_t off = p % RTPS_PORT_DG;
    // Tested before the subtraction below, which is unsigned and would wrap round to a huge value
    // for a smaller offset.
    if (off < RTPS_PORT_META_UC) return PTCP_RX_DROP;
    if ((uint8_t)((off - RTPS_PORT_META_UC) / RTPS_PORT_PG) != ptcp->id) return PTCP_RX_DROP;
    return PTCP_RX_DISCARD_OWN;
}

} /* extern "C" */

namespace
{

/* What the receiver asks of this participant. */
void recv_heard(participant_proxy* proxy)
{
    ptcp_proxy_heard(proxy, lumo_log_limit_now_ms());
}

reader* recv_reader(participant* ptcp, rtps_entity_id id)
{
    return ptcp_get_reader_with_eid(ptcp, id);
}

// One step of a walk over the local readers matched with a remote writer. Null starts at the first
// reader; passing the last result back continues behind it, and null is returned at the end. after
// must still be a reader of this participant.
reader* recv_next_matched_reader(participant* ptcp, reader* after, participant_proxy* proxy,
                                 rtps_entity_id writer_id)
{
    reader* r =
        after == nullptr ? ptcp_get_reader_by_index(ptcp, 0) : ptcp_get_next_reader(ptcp, after);
    for (; r != nullptr; r = ptcp_get_next_reader(ptcp, r))
        if (reader_get_proxy(r, proxy, writer_id) != nullptr) return r;
    return nullptr;
}

writer* recv_writer(participant* ptcp, rtps_entity_id id)
{
    return ptcp_get_writer_with_eid(ptcp, id);
}

// Filled by position, so the order must follow the members of msg_recv_lookups. Through this table
// the message receiver reaches endpoints and remote participants without calling participant code
// directly.
const msg_recv_lookups recv_lookups = {
    ptcp_get_proxy_with_guid_prefix, recv_heard,  recv_reader,
    recv_next_matched_reader,        recv_writer, ptcp_proxy_check_source};

} // namespace

extern "C" {

/* The built-in endpoints (discovery/builtin_endpoints.h): the participant
 * wires the hooks of announcement, endpoint discovery, liveliness and
 * diagnostics into one table each. */
const struct buildin_writer dpde_writers[DPDE_WRITER_NUM] = {
    {"LUMO::SPDP::pdp_writer", ENTITYID_INIT(0x00, 0x01, 0x00, 0xC2),
     ENTITYID_INIT(0x00, 0x01, 0x00, 0xC7), false, nullptr, nullptr, nullptr},
    {"LUMO::SEDP::pub_writer", ENTITYID_INIT(0x00, 0x00, 0x03, 0xC2),
     ENTITYID_INIT(0x00, 0x00, 0x03, 0xC7), false, pub_writer_on_ptcp_online, nullptr,
     pub_writer_on_acknack},
    {"LUMO::SEDP::sub_writer", ENTITYID_INIT(0x00, 0x00, 0x04, 0xC2),
     ENTITYID_INIT(0x00, 0x00, 0x04, 0xC7), false, sub_writer_on_ptcp_online, nullptr,
     sub_writer_on_acknack},
    {"LUMO::WLP::p2p_writer", ENTITYID_INIT(0x00, 0x02, 0x00, 0xC2),
     ENTITYID_INIT(0x00, 0x02, 0x00, 0xC7), false, p2p_writer_on_ptcp_online, nullptr,
     p2p_writer_on_acknack},
    {nullptr, ENTITYID_INIT(0, 0, 0, 0), ENTITYID_INIT(0, 0, 0, 0), false, nullptr, nullptr,
     nullptr},
#if LUMO_DIAG_REPLY_WRITER_ENABLE
    {"LUMO::DIAG::reply_writer", ENTITYID_INIT(0x00, 0x03, 0x01, 0xC3),
     ENTITYID_INIT(0x00, 0x03, 0x01, 0xC4), false, diag_reply_writer_on_ptcp_online,
     diag_reply_writer_on_ptcp_offline, diag_reply_on_acknack},
#else
    {nullptr, ENTITYID_INIT(0, 0, 0, 0), ENTITYID_INIT(0, 0, 0, 0), false, nullptr, nullptr,
     nullptr},
#endif
};

// Each entry has its own id first and that of its counterpart second, the reverse of dpde_writers:
// pub_reader has 00 00 03 C7 and then C2, and pub_writer has C2 and then C7. Entries are filled by
// position, and null marks a hook that the endpoint does not have.
const struct buildin_reader dpde_readers[DPDE_READER_NUM] = {
    {"LUMO::SPDP::pdp_reader", ENTITYID_INIT(0x00, 0x01, 0x00, 0xC7),
     ENTITYID_INIT(0x00, 0x01, 0x00, 0xC2), false, nullptr, nullptr, ptcp_pdp_reader_on_data,
     nullptr, nullptr, nullptr},
    {"LUMO::SEDP::pub_reader", ENTITYID_INIT(0x00, 0x00, 0x03, 0xC7),
     ENTITYID_INIT(0x00, 0x00, 0x03, 0xC2), false, pub_reader_on_ptcp_online, nullptr,
     pub_reader_on_data, pub_reader_on_heartbeat, ptcp_dpde_reader_on_gap, pub_reader_on_data_frag},
    {"LUMO::SEDP::sub_reader", ENTITYID_INIT(0x00, 0x00, 0x04, 0xC7),
     ENTITYID_INIT(0x00, 0x00, 0x04, 0xC2), false, sub_reader_on_ptcp_online, nullptr,
     sub_reader_on_data, sub_reader_on_heartbeat, ptcp_dpde_reader_on_gap, sub_reader_on_data_frag},
    {"LUMO::WLP::p2p_reader", ENTITYID_INIT(0x00, 0x02, 0x00, 0xC7),
     ENTITYID_INIT(0x00, 0x02, 0x00, 0xC2), false, p2p_reader_on_ptcp_online, nullptr,
     p2p_reader_on_data, p2p_reader_on_heartbeat, ptcp_dpde_reader_on_gap, nullptr},
#if LUMO_DIAG_REQUEST_READER_ENABLE
    {"LUMO::DIAG::request_reader", ENTITYID_INIT(0x00, 0x03, 0x00, 0xC4),
     ENTITYID_INIT(0x00, 0x03, 0x00, 0xC3), false, diag_request_reader_on_ptcp_online,
     diag_request_reader_on_ptcp_offline, diag_request_on_data, diag_request_on_heartbeat, nullptr,
     nullptr},
#else
    /* Requests are consumed and ignored. */
    {"LUMO::DIAG::request_reader", ENTITYID_INIT(0x00, 0x03, 0x00, 0xC4),
     ENTITYID_INIT(0x00, 0x03, 0x00, 0xC3), false, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
#endif
};

// Asks the transport where a packet came from. 0 also covers a missing participant, a missing
// transport or one without this hook, so it cannot be taken as an address.
uint32_t ptcp_rx_source(const struct participant* ptcp)
{
    const transport* t = ptcp != nullptr ? ptcp->ptransport : nullptr;
    return t != nullptr && t->rx_source != nullptr ? t->rx_source(t) : 0;
}

uint16_t ptcp_rx_source_port(const struct participant* ptcp)
{
    const transport* t = ptcp != nullptr ? ptcp->ptransport : nullptr;
    return t != nullptr && t->rx_source_port != nullptr ? t->rx_source_port(t) : 0;
}

// Filled by position, so the order must match msg_recv_ops. The ptcp_dpde entries serve the
// built-in endpoints, the reader and writer entries the user's own.
const struct msg_recv_ops ptcp_recv_ops = {
    ptcp_dpde_on_data,
    ptcp_dpde_on_heartbeat,
    ptcp_dpde_on_gap,
    ptcp_dpde_on_acknack,
    reader_on_new_data,
    reader_on_new_heartbeat,
    reader_on_new_gap,
    writer_on_new_acknack,
    reader_on_new_e2e,
    reader_record_hook,
    ptcp_dpde_on_data_frag,
    reader_on_new_data_frag,
    reader_on_new_heartbeat_frag,
    writer_on_new_nack_frag,
};

// Takes the handler table as an argument, so a caller can run the same receive path with other
// handlers; msg_recv_process uses the standard one.
bool ptcp_recv_process(const struct msg_recv_ops* ops, struct participant* ptcp,
                       const uint8_t* data, uint16_t size, bool discard_own)
{
    if (ops == nullptr || ptcp == nullptr) return false;
    // Only pointers into the participant are gathered here, so faults and the current sender are
    // written straight to it. The owner itself ends with this call.
    const msg_recv_owner owner = {
        ptcp, &ptcp->guid_prefix, &ptcp->rx_faults, &ptcp->msg_sender, &recv_lookups, ops};
    return msg_recv_run(&owner, data, size, discard_own);
}

bool msg_recv_process(struct participant* ptcp, const uint8_t* data, uint16_t size,
                      bool discard_own)
{
    return ptcp_recv_process(&ptcp_recv_ops, ptcp, data, size, discard_own);
}

// The transport calls this for each packet; ptcp_init hands it to transport_create. Packets for
// another domain, participant or port are dropped without a log line.
void ptcp_recv_cb(struct participant* ptcp, const uint8_t* buf, size_t len, locator_t* loc)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Participant info null.");
        return;
    }
    if (len == 0 || loc == nullptr || buf == nullptr) {
        pr_err(ERR_INVALID, "packet invalid.");
        return;
    }
    // The length is narrowed to 16 bits further on: without this test a packet of 65537 bytes
    // would be handled as one of 1 byte.
    if (len > UINT16_MAX) {
        pr_err(ERR_MSGSIZE, "packet of %u bytes is too long.", (unsigned)len);
        return;
    }
    const enum ptcp_rx_route route = ptcp_recv_route(ptcp, loc);
    if (route == PTCP_RX_DROP) return;
    msg_recv_process(ptcp, buf, (uint16_t)len, route == PTCP_RX_DISCARD_OWN);
}

/* ---- local endpoints ---- */

bool ptcp_remove_reader(struct participant* ptcp, struct reader* r)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || r == nullptr) return false;
    if (ptcp->attr->discovery.edp_type == STATIC_EDP)
        static_delete_reader(ptcp, r);
    else if (!sedp_delete_reader(ptcp, r))
        return false;
    // Comes last because the discovery call above still works with the reader.
    reader_deinit(r);
    return true;
}

// Follows the same rules as ptcp_remove_reader: discovery lets go of the writer first, and a
// failure there leaves the writer in use.
bool ptcp_remove_writer(struct participant* ptcp, struct writer* w)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || w == nullptr) return false;
    if (ptcp->attr->discovery.edp_type == STATIC_EDP)
        static_delete_writer(ptcp, w);
    else if (!sedp_delete_writer(ptcp, w))
        return false;
    writer_deinit(w);
    return true;
}

} /* extern "C" */

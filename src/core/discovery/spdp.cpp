#include "lumo/core/discovery/spdp.h"

#include <stdio.h>
#include <string.h>

#include "lumo/core/discovery/ptcp_admission.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/discovery/sedp.h"
#include "lumo/core/discovery/static_discovery.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/security/sec_ptcp.h"
#include "lumo/utils/log.h"
#include "lumo/utils/time.h"
#include "mcdr/mcdr.h"

static_assert(SPDP_OFFLINE_INLINE_QOS_SIZE == 4 + 16 + 4 + 4 + 4, "key hash, status, sentinel");

namespace
{

constexpr size_t DATA_HEAD_SIZE = 24; /* submessage header to the end of the sequence number */
/* An announcement this long after the admission is a periodic one, not the
 * reply to ours that follows it at once. */
constexpr uint32_t SPDP_CADENCE_MIN_MS = 1000;

bool is_static(const participant* ptcp)
{
    return ptcp->attr->discovery.edp_type == STATIC_EDP;
}

/* Peers of other vendors often announce no name: their prefix stands in. */
struct display_name {
    char text[MAX_PCTP_NAME_LEN];
    explicit display_name(const participant_proxy* p)
    {
        if (p->ptcp_name[0] != '\0') {
            snprintf(text, sizeof(text), "%s", p->ptcp_name);
        } else {
            snprintf(text, sizeof(text), "<" GUID_PREFIX_FMT ">",
                     GUID_PREFIX_ARGS(&p->guid.prefix));
        }
    }
};

/* A lease from the network always runs a timer: an infinite one would keep
 * a silent peer's block forever. The participant clamps the finite ones to
 * what the wheel holds. */
duration_t network_lease(const duration_t& d)
{
    if (duration_is_infinite(&d)) return duration_t{RTPS_TIME_INFINITE_SEC, 0};
    return d;
}

/* Period of the announcement timer: at least one tick, at most the longest
 * interval the wheel holds. */
int32_t announce_timer_start(participant* ptcp, const duration_t& period)
{
    const uint64_t tick_ns = (uint64_t)ptcp->timer_wheel.period_us * TIME_NSEC_PER_USEC;
    const uint64_t max_ns = (uint64_t)LUMO_TIMER_MAX_TICK * tick_ns;
    uint64_t span = duration_to_ns(&period);
    if (span < tick_ns) span = tick_ns;
    if (span > max_ns) span = max_ns;
    return lumo_timer_start(ptcp, ptcp->pdp_announce_td, LUMO_TIMER_RELTIME,
                            (int32_t)(span / TIME_NSEC_PER_SEC),
                            (uint32_t)(span % TIME_NSEC_PER_SEC));
}

void put_u16_le(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put_u32_le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

/* DATA from the SPDP writer to the SPDP reader without payload: inline QoS
 * naming the participant (key hash) as disposed and unregistered. */
bool add_offline_data(lumo_cdr_t* cdr, const rtps_guid_prefix* prefix)
{
    uint8_t b[DATA_HEAD_SIZE + SPDP_OFFLINE_INLINE_QOS_SIZE] = {};
    b[0] = DATA;
    b[1] = FLAG_LITTLE_ENDIAN | FLAG_INLINE_QOS;
    put_u16_le(&b[2], (uint16_t)(sizeof(b) - 4));
    put_u16_le(&b[4], EXTRA_FLAGS_NORMAL);
    put_u16_le(&b[6], RTPS_MSG_OCTETS_TO_INLINEQOS);
    memcpy(&b[8], &ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER, 4);
    memcpy(&b[12], &ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER, 4);
    put_u32_le(&b[16], 0); /* sequence number 1 */
    put_u32_le(&b[20], 1);
    uint8_t* q = &b[DATA_HEAD_SIZE];
    put_u16_le(&q[0], PID_KEY_HASH);
    put_u16_le(&q[2], 16);
    memcpy(&q[4], prefix->id, GUID_PREFIX_SIZE);
    memcpy(&q[16], &ENTITYID_BUILD_IN_PARTICIPANT, 4);
    put_u16_le(&q[20], PID_STATUS_INFO);
    put_u16_le(&q[22], 4);
    q[27] = 0x03; /* disposed | unregistered, in the last octet */
    put_u16_le(&q[28], PID_SENTINEL);
    put_u16_le(&q[30], 0);
    return mcdr_buffer_append_data(cdr, b, sizeof(b));
}

/* Removal of the participant `named` on the word of `sender`. Our own
 * prefix never names a remote participant. */
void spdp_remove(participant* ptcp, participant_proxy* sender, const rtps_guid_prefix* named)
{
    if (rtps_guid_prefix_equal(named, &GUIDPREFIX_UNKNOWN) ||
        rtps_guid_prefix_equal(named, &ptcp->guid_prefix))
        return;
    participant_proxy* proxy = ptcp_get_proxy_with_guid_prefix(ptcp, named);
    if (proxy == nullptr) return;
    const display_name name(proxy);
    if (!ptcp_spdp_removal_allowed(sender, named)) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_PDP_FOREIGN_OFFLINE,
              "Ignored offline announcement of ptcp %s from another participant.", name.text);
        return;
    }
    pr_info("Remote ptcp offline: %s", name.text);
    ptcp_proxy_destroy(proxy);
}

/* The name rules hold between participants that announce a name and a
 * session; peers of other vendors usually send neither. */
bool carries_identity(const participant_proxy* p)
{
    return p->ptcp_name[0] != '\0' && p->session_id != 0;
}

/* Another participant than `self` under the name `rx` announces, except the
 * participant itself on the local channel, whatever a peer calls itself. */
bool same_name_other(const participant* ptcp, const participant_proxy* proxy,
                     const participant_proxy* rx, const participant_proxy* self)
{
    return proxy != self && carries_identity(proxy) &&
           !rtps_guid_prefix_equal(&proxy->guid.prefix, &ptcp->guid_prefix) &&
           !rtps_guid_prefix_equal(&proxy->guid.prefix, &rx->guid.prefix) &&
           strncmp(proxy->ptcp_name, rx->ptcp_name, MAX_PCTP_NAME_LEN) == 0;
}

/* A name announced by `rx` (known as `self`, or new): the others of that
 * name that stopped were restarts and are replaced; gives one that is still
 * heard, or null, and in *reported whether the conflict over the name was
 * logged already. A live participant is never displaced by a newcomer that
 * merely copies its name. */
participant_proxy* settle_name(participant* ptcp, const participant_proxy* rx,
                               const participant_proxy* self, uint32_t now_ms, bool* reported)
{
    *reported = false;
    if (!carries_identity(rx)) return nullptr;
    for (;;) {
        participant_proxy* stopped = nullptr;
        participant_proxy* live = nullptr;
        participant_proxy* proxy;
        foreach_ptcp_proxy(ptcp, proxy)
        {
            if (!same_name_other(ptcp, proxy, rx, self)) continue;
            if (ptcp_proxy_stopped(proxy, now_ms)) {
                stopped = proxy;
                break;
            }
            if (live == nullptr) live = proxy;
            if (proxy->conflict_reported) *reported = true;
        }
        if (stopped == nullptr) return live;
        *reported = false;
        pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_RESTART,
              "Remote ptcp restart Or Mutiple ptcp with same name: %s", rx->ptcp_name);
        ptcp_proxy_destroy(stopped);
    }
}

/* A known prefix: the same participant again. Gives false when unknown.
 * `sender` sent the announcement (null when unknown). */
bool refresh_known(participant* ptcp, const participant_proxy* sender, const participant_proxy* rx,
                   rtps_property_info* props)
{
    participant_proxy* proxy = ptcp_get_proxy_with_guid_prefix(ptcp, &rx->guid.prefix);
    if (proxy == nullptr) return false;
    /* Not from its source: a forgery, or a discovery server's relay, of no
     * use once the participant is heard itself. Neither renews the lease. */
    if (!ptcp_proxy_from_source(ptcp, proxy)) {
        if (sender == nullptr || sender == proxy || !sender->dserver_flag)
            pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_SOURCE,
                  "Dropped a message of ptcp <" GUID_PREFIX_FMT "> from another source.",
                  GUID_PREFIX_ARGS(&proxy->guid.prefix));
        return true;
    }
    /* Known from a relay so far: its own announcement binds it. */
    if (sender == proxy && proxy->src_addr == 0) ptcp_proxy_bind_source(ptcp, proxy);
    const uint32_t now = lumo_log_limit_now_ms();
    ptcp_proxy_heard(proxy, now);
    /* Announcing again a while after its admission shows the pace of it. */
    if (now - proxy->admitted_ms >= SPDP_CADENCE_MIN_MS) proxy->cadence_known = 1;
    /* The lease may change between announcements. */
    proxy->lease_duration = network_lease(rx->lease_duration);
    if (proxy->liveliness_td == TIMER_DESC_INVALID)
        ptcp_proxy_liveliness_enable(proxy);
    else
        ptcp_proxy_liveliness_reset(proxy);
    if (is_static(ptcp) && !rx->dclient_flag)
        static_assign_remote_endpoints_from(proxy, props, sender);
    /* A predecessor of the same name that fell silent meanwhile goes now. */
    bool reported;
    (void)settle_name(ptcp, rx, proxy, now, &reported);
    return true;
}

/* A participant not known yet, admitted when the admission list and its
 * source's rate allow and (`master`) it has a default unicast locator on
 * the master link; `own`: the announcement is its own, which binds its source. */
void admit_newcomer(participant* ptcp, rtps_property_info* props, bool master, bool own)
{
    participant_proxy* rx = ptcp->pdp_received;
    const uint32_t now = lumo_log_limit_now_ms();
    const uint32_t src = ptcp_rx_source(ptcp);
    const display_name name(rx);
    if (!ptcp_admission_allowed(ptcp, rx->ptcp_name, src)) {
        pr_rx_once(&ptcp->rx_faults, RX_FAULT_PTCP_NOT_ALLOWED,
                   "Remote ptcp %s is not on the admission list: ignored.", name.text);
        return;
    }
    bool reported = false;
    participant_proxy* holder = settle_name(ptcp, rx, nullptr, now, &reported);
    rx->name_taken = holder != nullptr ? 1 : 0;
    if (holder != nullptr) {
        /* Told once while a participant it was told about lives; counted
         * always. */
        if (!reported) {
            holder->conflict_reported = 1;
            pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_CONFLICT,
                  "Remote ptcp restart Or Mutiple ptcp with same name: %s", rx->ptcp_name);
        } else {
            rx_faults_note(&ptcp->rx_faults, RX_FAULT_PTCP_CONFLICT);
        }
    }
    if (master && !ptcp_proxy_update_default_uc_seclotor(rx, ptcp)) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_NO_MASTER_LINK, "Can not find master subnet locator");
        return;
    }
    /* A configured participant does not wait behind others of its source. */
    const bool preferred = !rx->name_taken && ptcp_detect_preferred_proxy(ptcp, rx);
    /* One that announced before goes ahead of one-off prefixes. */
    const bool repeats = !preferred && ptcp_admission_repeats(ptcp, rx->guid.prefix.id, now);
    if (!preferred && !ptcp_admission_ready(ptcp, src, now, repeats)) {
        uint8_t a[4];
        memcpy(a, &src, sizeof(a));
        pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_RATE,
              "Remote ptcp %s not admitted yet: too many new participants from %u.%u.%u.%u.",
              name.text, a[0], a[1], a[2], a[3]);
        return;
    }
    participant_proxy* proxy = ptcp_spdp_create_ptcp_proxy(ptcp, props);
    if (proxy == nullptr) return;
    /* Its own announcement, not another's word for it: its source from now on. */
    if (own) ptcp_proxy_bind_source(ptcp, proxy);
    if (!preferred) ptcp_admission_charge(ptcp, src, now, repeats);
}

/* A parsed announcement (ptcp->pdp_received): a withdrawal, a known
 * participant, or a newcomer, admitted as admit_newcomer says. */
void process_pdp(participant* ptcp, participant_proxy* sender, rtps_property_info* props,
                 uint32_t status, bool master)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->pdp_received == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }
    participant_proxy* rx = ptcp->pdp_received;
    if (status != 0) {
        spdp_remove(ptcp, sender, &rx->guid.prefix);
        return;
    }
    if (refresh_known(ptcp, sender, rx, props)) return;
    /* Unknown so far, so the header's prefix has no proxy unless another
     * participant sent this. */
    admit_newcomer(ptcp, props, master, sender == nullptr);
}

} // namespace

extern "C" {

/* ---- announcing ---- */

int32_t ptcp_spdp_writer_send_pdp(struct participant* ptcp, struct participant_proxy* target,
                                  struct writer* w, struct reader* r)
{
    if (ptcp == nullptr || ptcp->attr == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return -1;
    }
    int32_t count = 0;
    if (is_static(ptcp)) {
        count = static_add_property(ptcp, w, r, &ptcp->property);
        if (count < 0) count = 0;
        if (count > ptcp->property.max_count) count = ptcp->property.max_count;
        if (ptcp->property.property_list == nullptr) count = 0;
    }

    locator_t dst;
    if (target != nullptr) {
        const ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(ptcp, target, 0);
        if (pair == nullptr || !locator_has_valid_kind(&pair->meta_uc_loc)) return -1;
        dst = pair->meta_uc_loc;
        if (transport_is_ipc(ptcp)) dst.kind = LOCATOR_KIND_IPC;
    } else {
        const locator_t* mc = ptcp_get_builtin_multicast(ptcp);
        if (mc == nullptr) return -1;
        dst = *mc;
    }

    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    if (cdr == nullptr) {
        pr_err(ERR_INVALID, "Participant [%s] has no transmit buffer.", ptcp->attr->name);
        return -1;
    }
    discovery_local local;
    memset(&local, 0, sizeof(local));
    local.name = ptcp->attr->name;
    local.guid_prefix = ptcp->guid_prefix;
    local.lease_duration = ptcp->attr->discovery.lease_duration;
    local.session_id = ptcp->session_id;
    local.edp_type = ptcp->attr->discovery.edp_type;
    const uint32_t links = ptcp_local_locator_count(ptcp);
    local.link_count = (uint8_t)(links < UINT8_MAX ? links : UINT8_MAX);
    local.pdp_template = ptcp->pdp_template;
    local.edp_template = ptcp->edp_template;
    local.trans = ptcp->ptransport;
    if (ptcp->attr->security != nullptr)
        sec_ptcp_announcement(ptcp, &local.security_params, &local.security_params_len);

    int32_t result = 0;
    int32_t i = 0;
    uint32_t k = 1;
    do {
        const int32_t left = count - i;
        const int32_t n = left < PROPERTY_COUNT_PERPKT ? left : PROPERTY_COUNT_PERPKT;
        mcdr_reset_buffer(cdr);
        const rtps_sn sn = {0, k};
        lumo_cdr_t msg = *cdr;
        const rtps_property* props =
            ptcp->property.property_list != nullptr ? ptcp->property.property_list + i : nullptr;
        if (!rtps_msg_add_header(&msg, &ptcp->guid_prefix) ||
            !rtps_msg_add_submsg_timestamp(&msg, &ptcp->start_time) ||
            !rtps_msg_add_submsg_data_spdp_pdp(&msg, &ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER,
                                               &ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER, &sn,
                                               &local, props, n)) {
            pr_err(ERR_MSGSIZE, "Fail to build the announcement of ptcp [%s].", ptcp->attr->name);
            return -ERR_MSGSIZE;
        }
        *cdr = msg;
        const int32_t ret = ptcp_send_buffer_to(ptcp, mcdr_get_buffer(cdr),
                                                (uint32_t)mcdr_buffer_length(cdr), &dst, false);
        if (ret < 0) result = ret;
        i += n;
        ++k;
    } while (i < count);
    return result;
}

void ptcp_spdp_announce_online(struct participant* ptcp, struct writer* w, struct reader* r)
{
    ptcp_spdp_writer_send_pdp(ptcp, nullptr, w, r);
}

void ptcp_spdp_announce_offline(struct participant* ptcp)
{
    if (ptcp == nullptr || ptcp->attr == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }
    lumo_cdr_t* cdr = ptcp_get_tx_buffer(ptcp);
    const locator_t* mc = ptcp_get_builtin_multicast(ptcp);
    if (cdr == nullptr || mc == nullptr) return;
    const locator_t dst = *mc;

    rtps_time now;
    lumo_get_time(&now.seconds, &now.nanosec);
    mcdr_reset_buffer(cdr);
    lumo_cdr_t msg = *cdr;
    if (!rtps_msg_add_header(&msg, &ptcp->guid_prefix) ||
        !rtps_msg_add_submsg_timestamp(&msg, &now) || !add_offline_data(&msg, &ptcp->guid_prefix)) {
        pr_err(ERR_MSGSIZE, "Fail to build the offline announcement of ptcp [%s].",
               ptcp->attr->name);
        return;
    }
    *cdr = msg;
    const uint8_t* buf = mcdr_get_buffer(cdr);
    const uint32_t len = (uint32_t)mcdr_buffer_length(cdr);
    ptcp_send_buffer_to(ptcp, buf, len, &dst, false);
    if (ptcp_local_transport_enabled(ptcp)) {
        locator_t local = dst;
        local.kind = LOCATOR_KIND_LOCAL;
        ptcp_send_buffer_to(ptcp, buf, len, &local, false);
    }
}

void ptcp_dpde_announce_timer(void* arg)
{
    participant* ptcp = static_cast<participant*>(arg);
    if (ptcp == nullptr || ptcp->attr == nullptr) return;
    ptcp_spdp_writer_send_pdp(ptcp, nullptr, nullptr, nullptr);
    ++ptcp->announce_count;
    /* The counter has 8 bits: a longer fast phase ends at its limit instead
     * of never. */
    uint16_t fast = ptcp->attr->discovery.initial_announce_count;
    if (fast > UINT8_MAX) fast = UINT8_MAX;
    if (ptcp->boost && ptcp->announce_count >= fast) {
        if (announce_timer_start(ptcp, ptcp->attr->discovery.lease_duration_announce_period) != 0)
            pr_err(ERR_FAULT, "Fail to slow down the announcements of ptcp [%s].",
                   ptcp->attr->name);
        ptcp->boost = false;
    }
}

/* ---- receiving ---- */

bool ptcp_spdp_removal_allowed(const struct participant_proxy* sender,
                               const struct rtps_guid_prefix* named)
{
    if (sender == nullptr || named == nullptr) return false;
    return rtps_guid_prefix_equal(&sender->guid.prefix, named) || sender->dserver_flag;
}

bool ptcp_spdp_recorder_allowed(const struct participant* ptcp,
                                const struct participant_proxy* sender)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || sender == nullptr ||
        sender->ptcp_name[0] == '\0' || ptcp->attr->recorder_list == nullptr)
        return false;
    for (size_t i = 0; i < ptcp->attr->recorder_list_num; ++i) {
        const char* name = ptcp->attr->recorder_list[i];
        if (name != nullptr && strncmp(name, sender->ptcp_name, MAX_PCTP_NAME_LEN) == 0)
            return true;
    }
    return false;
}

void ptcp_pdp_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* sender,
                             const struct submessage_data* data,
                             const struct submessage_data_extra* extra)
{
    (void)entry;
    if (data == nullptr || extra == nullptr || extra->ptcp == nullptr ||
        extra->ptcp->attr == nullptr || (extra->size != 0 && extra->data == nullptr)) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }
    participant* ptcp = extra->ptcp;
    const uint8_t* payload = extra->data;
    const uint16_t size = extra->size;
    const uint8_t flags = data->header.flags;
    const uint8_t* body = payload;
    uint16_t left = size;

    if ((flags & FLAG_INLINE_QOS) != 0) {
        if (extra->body.inline_qos_bad) return;
        const bool le = (flags & FLAG_ENDIANESS) == FLAG_LITTLE_ENDIAN;
        lumo_cdr_t q;
        mcdr_init_buffer_offset_endian(&q, const_cast<uint8_t*>(extra->body.inline_qos),
                                       extra->body.inline_qos_size, 0, le);
        rtps_guid key;
        const uint32_t status = cdr_deserialize_inlineqos(&q, &key);
        if (status != 0) {
            /* Without a key hash the writer's own participant is meant. */
            rtps_guid_prefix named = key.prefix;
            if (rtps_guid_prefix_equal(&named, &GUIDPREFIX_UNKNOWN) && sender != nullptr)
                named = sender->guid.prefix;
            spdp_remove(ptcp, sender, &named);
            return;
        }
        body = extra->body.payload;
        left = extra->body.payload_size;
    }
    if ((flags & FLAG_DATA_PAYLOAD) == 0 || left == 0) return;
    ptcp_pdp_reader_process_payload(ptcp, sender, body, left, extra->vendor, data->extra_flags);
}

bool ptcp_pdp_reader_process_payload(struct participant* ptcp, struct participant_proxy* sender,
                                     const uint8_t* payload, uint16_t size,
                                     struct rtps_vendor_id vendor, uint16_t extra_flags)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->pdp_received == nullptr ||
        payload == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, const_cast<uint8_t*>(payload), size);
    if (!msg_deser_config_opts(&cdr)) return false;

    participant_proxy* rx = ptcp->pdp_received;
    uint32_t status = 0;
    const bool usable = ptcp_proxy_parse(ptcp, rx, &cdr, &ptcp->property, &status, vendor);
    /* Identity is the prefix: none announced, nothing to file it under. */
    if (rtps_guid_prefix_equal(&rx->guid.prefix, &GUIDPREFIX_UNKNOWN)) return false;
    if (rtps_guid_prefix_equal(&rx->guid.prefix, &ptcp->guid_prefix)) return false;

    /* Processing may destroy and recreate the sender: keep its prefix to
     * find it again. */
    const bool had_sender = sender != nullptr;
    const rtps_guid_prefix sender_prefix = had_sender ? sender->guid.prefix : GUIDPREFIX_UNKNOWN;

    if (status != 0) {
        spdp_remove(ptcp, sender, &rx->guid.prefix);
        return usable;
    }
    if (rx->dclient_flag) {
        if (usable) ptcp_pdp_reader_process_dclient_pdp(ptcp, sender, &ptcp->property, 0);
    } else if (rx->dserver_flag) {
        if (usable) ptcp_pdp_reader_data_process(ptcp, sender, &ptcp->property, 0);
    } else if (usable && locator_has_valid_kind(&ptcp_proxy_pairs(rx)->meta_uc_loc)) {
        ptcp_pdp_reader_data_process(ptcp, sender, &ptcp->property, 0);
    }

    if (extra_flags == EXTRA_FLAGS_RECORDER_DATA && had_sender) {
        participant_proxy* current = ptcp_get_proxy_with_guid_prefix(ptcp, &sender_prefix);
        if (current != nullptr && ptcp_spdp_recorder_allowed(ptcp, current)) {
            if (ptcp->recorder_proxy != current)
                pr_info("Recorder ptcp: %s", display_name(current).text);
            ptcp->recorder_proxy = current;
        } else if (current != nullptr && ptcp->recorder_proxy != current) {
            pr_rx(&ptcp->rx_faults, RX_FAULT_RECORDER,
                  "Ignored recorder announcement of ptcp %s: not configured.",
                  display_name(current).text);
        }
    }
    return usable;
}

void ptcp_pdp_reader_data_process(struct participant* ptcp, struct participant_proxy* sender,
                                  struct rtps_property_info* props, uint32_t status)
{
    process_pdp(ptcp, sender, props, status, true);
}

void ptcp_pdp_reader_process_dclient_pdp(struct participant* ptcp, struct participant_proxy* sender,
                                         struct rtps_property_info* props, uint32_t status)
{
    process_pdp(ptcp, sender, props, status, false);
}

struct participant_proxy* ptcp_spdp_create_ptcp_proxy(struct participant* ptcp,
                                                      struct rtps_property_info* props)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->pdp_received == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return nullptr;
    }
    participant_proxy* rx = ptcp->pdp_received;
    const size_t elem = PTCP_PROXY_ELEM_SIZE(ptcp_local_locator_count(ptcp));
    if (ptcp->proxies.blk_size < elem) {
        pr_err(ERR_INVALID, "Remote ptcp blocks of %u bytes are too small.",
               (unsigned)ptcp->proxies.blk_size);
        return nullptr;
    }
    /* Preference goes with a name, not with a copy of one a live
     * participant holds. */
    rx->preferred = !rx->name_taken && ptcp_detect_preferred_proxy(ptcp, rx) ? 1 : 0;
    participant_proxy* proxy = ptcp_proxy_create(ptcp, rx->preferred != 0);
    if (proxy == nullptr) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_POOL_FULL,
              "Failed to add new participant as resource limit\n");
        return nullptr;
    }
    memcpy(proxy, rx, elem);
    proxy->ptcp = ptcp;
    proxy->liveliness_td = TIMER_DESC_INVALID;
    proxy->has_endpoints = 0;
    proxy->name_taken = 0;
    proxy->conflict_reported = 0;
    proxy->cadence_known = 0;
    proxy->admitted_ms = proxy->heard_ms = lumo_log_limit_now_ms();
    proxy->silence_ms = 0;
    proxy->lease_duration = network_lease(rx->lease_duration);
    const display_name name(proxy);
    /* Timers may run out before blocks do: an idle participant gives way
     * then as well, else newcomers could keep a real peer out. */
    bool live = ptcp_proxy_liveliness_enable(proxy);
    if (!live && ptcp_proxy_give_way(ptcp, proxy)) live = ptcp_proxy_liveliness_enable(proxy);
    if (!live) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_PTCP_NO_TIMER, "Fail to add the new ptcp proxy: %s",
              name.text);
        mem_pool_free(proxy);
        return nullptr;
    }
    if (!proxy->dclient_flag) {
        if (is_static(ptcp)) static_assign_remote_endpoints(proxy, props);
        ptcp_spdp_writer_send_pdp(ptcp, proxy, nullptr, nullptr);
        ptcp_dpde_on_remote_online(ptcp, proxy);
    }
    pr_info("Add new ptcp: %s", name.text);
    return proxy;
}

} /* extern "C" */

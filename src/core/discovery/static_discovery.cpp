/* Static endpoint discovery: a participant announces its endpoints as
 * properties of its participant announcement (type, status, user id; entity
 * id as value), and receivers match them through the remote endpoint tables
 * of their configuration. */
#include "lumo/core/discovery/static_discovery.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "lumo/core/discovery/ep_match.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/sedp.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/utils/log.h"

namespace
{

/* "R", "A", five digits at most, NUL; "255.255.255.255" and NUL. */
static_assert(PROPERTY_MAX_LEN >= 2 + 5 + 1, "a user id fits the name");
static_assert(PROPERTY_MAX_LEN >= 15 + 1, "four dotted bytes fit the value");

bool write_property(rtps_property* p, char type, char status, int16_t user_id, rtps_entity_id eid)
{
    memset(p, 0, sizeof(*p));
    /* The user id travels as its unsigned 16-bit form. */
    const int n =
        snprintf(p->name, sizeof(p->name), "%c%c%u", type, status, (unsigned)(uint16_t)user_id);
    const int m = snprintf(p->value, sizeof(p->value), "0.%u.%u.%u", (unsigned)eid.entity_key[1],
                           (unsigned)eid.entity_key[2], (unsigned)eid.entity_kind);
    // snprintf returns the length it needed, so a result at or above the buffer size means the
    // text was cut, and the property is refused.
    return n > 0 && (size_t)n < sizeof(p->name) && m > 0 && (size_t)m < sizeof(p->value);
}

/* Decimal digits only, at most five of them, at most 65535. */
bool parse_user_id(const char* s, size_t len, uint16_t* out)
{
    // Five digits cannot overflow the 32-bit sum; 99999 is stopped by the limit below. An empty
    // text is refused rather than read as 0.
    if (len == 0 || len > 5) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10u + (uint32_t)(s[i] - '0');
    }
    if (v > UINT16_MAX) return false;
    *out = (uint16_t)v;
    return true;
}

/* Four dotted decimal bytes; what follows the fourth is not read. */
bool parse_entity_id(const char* s, size_t len, rtps_entity_id* out)
{
    // The bytes are collected here first, so out stays untouched when a later byte is malformed.
    uint8_t b[4];
    size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= len || s[i] != '.') return false;
            ++i;
        }
        uint32_t v = 0;
        size_t digits = 0;
        // Reading a fourth digit makes a last byte of 1234 fail the range test; a limit of three
        // would accept it as 123 and ignore the 4.
        while (i < len && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10u + (uint32_t)(s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || v > UINT8_MAX) return false;
        b[k] = (uint8_t)v;
    }
    out->entity_key[0] = b[0];
    out->entity_key[1] = b[1];
    out->entity_key[2] = b[2];
    out->entity_kind = b[3];
    return true;
}

const char* name_of(const participant_proxy* proxy)
{
    return proxy->ptcp_name[0] != '\0' ? proxy->ptcp_name : "?";
}

} // namespace

extern "C" {

// Fills the list with the local endpoints. w and r, either of which may be null, are endpoints
// being deleted: they are kept out of the 'A' entries and written last as 'E'. Returns the number
// written, 0 when the list is too small and -1 on bad arguments.
int16_t static_add_property(struct participant* ptcp, struct writer* w, struct reader* r,
                            struct rtps_property_info* props)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || props == nullptr ||
        props->property_list == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    // Slots are counted before one is written. Endpoints without attributes count here but are
    // skipped below, so need is an upper bound. With three readers, two writers and r among the
    // readers, need is 1 + 2 + 2 = 5.
    uint32_t need = (w != nullptr ? 1u : 0u) + (r != nullptr ? 1u : 0u);
    reader* rd;
    writer* wr;
    foreach_ptcp_reader(ptcp, rd)
    {
        if (rd != r) ++need;
    }
    foreach_ptcp_writer(ptcp, wr)
    {
        if (wr != w) ++need;
    }
    const uint32_t cap =
        props->max_count < PROPERTY_LIST_MAX_COUNT ? props->max_count : PROPERTY_LIST_MAX_COUNT;
    /* All or none: a partial list would read as deletions elsewhere. */
    props->valid_count = 0;
    if (need > cap) return 0;

    // n advances only after a successful write, so the next property takes the slot of a refused
    // one and the list has no gaps.
    int16_t n = 0;
    rtps_property* list = props->property_list;
    foreach_ptcp_reader(ptcp, rd)
    {
        if (rd == r || rd->attr == nullptr) continue;
        if (write_property(&list[n], 'R', 'A', rd->attr->ep_attr.user_defined_id,
                           reader_get_eid(rd)))
            ++n;
    }
    foreach_ptcp_writer(ptcp, wr)
    {
        if (wr == w || wr->attr == nullptr) continue;
        if (write_property(&list[n], 'W', 'A', wr->attr->ep_attr.user_defined_id,
                           writer_get_eid(wr)))
            ++n;
    }
    // A deleted endpoint must still hold its attributes and entity id here, so this has to run
    // before the endpoint is torn down.
    if (w != nullptr && w->attr != nullptr &&
        write_property(&list[n], 'W', 'E', w->attr->ep_attr.user_defined_id, writer_get_eid(w)))
        ++n;
    if (r != nullptr && r->attr != nullptr &&
        write_property(&list[n], 'R', 'E', r->attr->ep_attr.user_defined_id, reader_get_eid(r)))
        ++n;
    props->valid_count = (uint8_t)n;
    return n;
}

bool static_parse_property(const struct rtps_property* p, struct edp_static_property* out)
{
    if (p == nullptr || out == nullptr) return false;
    memset(out, 0, sizeof(*out));
    // The text may fill its array without a terminator, so the lengths are bounded by the array
    // sizes.
    const size_t name_len = strnlen(p->name, sizeof(p->name));
    const size_t value_len = strnlen(p->value, sizeof(p->value));
    if (name_len >= 1) out->m_endpoint_type[0] = p->name[0];
    if (name_len >= 2) out->m_status[0] = p->name[1];
    if (name_len > 2) {
        // The copy is cut so that the last byte keeps the zero of the memset; the number itself is
        // parsed from the full name.
        const size_t n = name_len - 2 < sizeof(out->m_userid_str) - 1
                             ? name_len - 2
                             : sizeof(out->m_userid_str) - 1;
        memcpy(out->m_userid_str, p->name + 2, n);
    }
    return name_len > 2 && parse_user_id(p->name + 2, name_len - 2, &out->m_user_id) &&
           parse_entity_id(p->value, value_len, &out->m_entity_id);
}

void static_assign_remote_endpoints(struct participant_proxy* proxy,
                                    struct rtps_property_info* props)
{
    static_assign_remote_endpoints_from(proxy, props, proxy);
}

// Applies properties that describe endpoints of proxy and arrived from sender. An announced reader
// is offered to the local writers and an announced writer to the local readers; the
// static_new_remote functions decide whether it matches. A bad entry is reported and skipped, and
// the rest still apply.
void static_assign_remote_endpoints_from(struct participant_proxy* proxy,
                                         struct rtps_property_info* props,
                                         const struct participant_proxy* sender)
{
    if (proxy == nullptr) {
        pr_err(ERR_INVALID, "ptcp_proxy is NULL.");
        return;
    }
    participant* ptcp = proxy->ptcp;
    if (props == nullptr || props->property_list == nullptr || ptcp == nullptr) return;
    // The smaller count bounds the loop, so a valid_count above the capacity cannot lead past the
    // list.
    const uint32_t count =
        props->valid_count < props->max_count ? props->valid_count : props->max_count;
    for (uint32_t i = 0; i < count; ++i) {
        const rtps_property* p = &props->property_list[i];
        if (p->name[0] != 'W' && p->name[0] != 'R') continue;
        const char type = p->name[0];
        const char status = p->name[1];
        if (status != 'A' && status != 'E') {
            const char t[2] = {type, 0};
            const char s[2] = {status, 0};
            pr_rx(&ptcp->rx_faults, RX_FAULT_STATIC_STATUS,
                  "EDPStaticProperty with type: %s and status %s not recognized", t, s);
            continue;
        }
        edp_static_property sp;
        if (!static_parse_property(p, &sp)) {
            pr_rx(&ptcp->rx_faults, RX_FAULT_STATIC_PROPERTY,
                  "Malformed static endpoint property '%.*s' = '%.*s' from ptcp %s.",
                  PROPERTY_MAX_LEN, p->name, PROPERTY_MAX_LEN, p->value, name_of(proxy));
            continue;
        }
        // Undoes the unsigned form of write_property: 65535 becomes -1 again, the form the table
        // lookup takes.
        const int16_t uid = (int16_t)sp.m_user_id;
        if (status == 'A') {
            if (type == 'R') {
                writer* w;
                foreach_ptcp_writer(ptcp, w)
                    static_new_remote_reader(w, ptcp, proxy, sp.m_entity_id, uid);
            } else {
                reader* r;
                foreach_ptcp_reader(ptcp, r)
                    static_new_remote_writer(r, ptcp, proxy, sp.m_entity_id, uid);
            }
            continue;
        }
        /* A deletion counts only in the owner's own announcement. */
        if (sender != proxy) continue;
        if (type == 'W') {
            reader* r;
            foreach_ptcp_reader(ptcp, r)(void) reader_remove_proxy(r, proxy, sp.m_entity_id);
        } else {
            writer* w;
            foreach_ptcp_writer(ptcp, w)(void) writer_remove_proxy(w, proxy, sp.m_entity_id);
        }
    }
}

// The announcement carries only ids, so topic and QoS come from the configured entry for user_id;
// no entry, another topic or attributes that do not match mean no proxy. A reader that is already
// matched returns early, or a repeated announcement would add a second proxy and raise the matched
// status again.
void static_new_remote_reader(struct writer* w, struct participant* ptcp,
                              struct participant_proxy* proxy, struct rtps_entity_id reader_eid,
                              int16_t user_id)
{
    if (w == nullptr || w->attr == nullptr || ptcp == nullptr || proxy == nullptr) return;
    if (writer_get_proxy(w, proxy, reader_eid) != nullptr) return;
    const endpoint_attr* entry = ptcp_find_static_remote_reader(ptcp, user_id);
    if (entry == nullptr) return;
    if (strncmp(entry->topic_name, w->attr->ep_attr.topic_name, MAX_TOPICNAME_LENGTH) != 0) return;
    // ep_attr_match takes the writer side first and the reader side second, so
    // static_new_remote_writer passes its table entry first.
    if (!ep_attr_match(&w->attr->ep_attr, entry)) return;
    reader_proxy* rp = reader_proxy_alloc(w);
    if (rp == nullptr) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_STATIC_NO_ROOM, "mem pool has full");
        return;
    }
    reader_proxy_clear_sent_map(rp);
    (void)reader_proxy_init(rp, proxy, reader_eid, entry->qos.reliability_kind == RELIABLE,
                            (uint8_t)entry->qos.durability_kind);
    writer_add_proxy(w, rp);
    sedp_update_pub_matched_status(w, true);
}

// Counterpart of static_new_remote_reader for a local reader. The table entry also supplies the
// ownership strength, which the announcement does not carry.
void static_new_remote_writer(struct reader* r, struct participant* ptcp,
                              struct participant_proxy* proxy, struct rtps_entity_id writer_eid,
                              int16_t user_id)
{
    if (r == nullptr || r->attr == nullptr || ptcp == nullptr || proxy == nullptr) return;
    if (reader_get_proxy(r, proxy, writer_eid) != nullptr) return;
    const endpoint_attr* entry = ptcp_find_static_remote_writer(ptcp, user_id);
    if (entry == nullptr) return;
    if (strncmp(entry->topic_name, r->attr->ep_attr.topic_name, MAX_TOPICNAME_LENGTH) != 0) return;
    if (!ep_attr_match(entry, &r->attr->ep_attr)) return;
    writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r->proxies));
    if (wp == nullptr) {
        pr_rx(&ptcp->rx_faults, RX_FAULT_STATIC_NO_ROOM, "mem pool has full");
        return;
    }
    writer_proxy_init(wp, proxy, writer_eid, (int32_t)entry->ownership_strength.value);
    // A proxy the reader refuses goes back to the pool with its participant link cleared, and
    // ownership and matched status stay as they were.
    if (!reader_add_proxy(r, wp)) {
        wp->ptcp_proxy = nullptr;
        mem_pool_free(wp);
        pr_rx(&ptcp->rx_faults, RX_FAULT_STATIC_NO_ROOM, "Fail to add new match writer");
        return;
    }
    reader_ownership_update(r, wp, true);
    sedp_update_sub_matched_status(r, true);
}

// Matches the participant's own endpoints as if local_proxy had announced them. Each pair is tried
// from both sides, so two readers and three writers give six pairs and twelve calls. The
// configured tables still decide, so a local pair needs its user ids listed there too.
void ptcp_dpse_local_ep_match(struct participant* ptcp, struct participant_proxy* local_proxy)
{
    if (ptcp == nullptr || local_proxy == nullptr) {
        pr_info("Invalid parameters");
        return;
    }
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        if (r->attr == nullptr) continue;
        writer* w;
        foreach_ptcp_writer(ptcp, w)
        {
            if (w->attr == nullptr) continue;
            static_new_remote_reader(w, ptcp, local_proxy, reader_get_eid(r),
                                     r->attr->ep_attr.user_defined_id);
            static_new_remote_writer(r, ptcp, local_proxy, writer_get_eid(w),
                                     w->attr->ep_attr.user_defined_id);
        }
    }
}

void static_delete_writer(struct participant* ptcp, struct writer* w)
{
    if (ptcp == NULL || w == NULL) pr_err(ERR_INVALID, "Invaild parameter.");
}

void static_delete_reader(struct participant* ptcp, struct reader* r)
{
    if (ptcp == NULL || r == NULL) pr_err(ERR_INVALID, "Invaild parameter.");
}

// Endpoints travel inside the participant announcement, so static discovery shares the
// announcement timer of dynamic discovery.
void ptcp_dpse_announce_timer(void* ptcp)
{
    ptcp_dpde_announce_timer(ptcp);
}

} /* extern "C" */

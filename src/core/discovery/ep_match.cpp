#include "lumo/core/discovery/ep_match.h"

#include <stddef.h>
#include <string.h>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/rtps/discovery.h"
#include "lumo/utils/log.h"

namespace
{

/* A text field and its capacity; a null pointer stands for the empty text. */
struct bounded_text {
    const char* s;
    size_t cap;
};

/* One side of the rule set, taken from an endpoint_attr or an endpoint_info. */
struct match_side {
    bounded_text topic;
    bounded_text type;
    uint32_t agent_flag;
    union ep_qos qos;
    const duration_t* deadline;
    const duration_t* lease;
    bool e2e;
};

/* Equal only when both texts end inside their fields. Received fields are
 * not trusted to carry a terminator, so nothing past the capacity is read. */
bool text_equal(bounded_text a, bounded_text b)
{
    const char* sa = a.s != nullptr ? a.s : "";
    const char* sb = b.s != nullptr ? b.s : "";
    size_t ca = a.s != nullptr ? a.cap : 1;
    size_t cb = b.s != nullptr ? b.cap : 1;
    size_t la = strnlen(sa, ca);
    size_t lb = strnlen(sb, cb);
    if (la == ca || lb == cb) return false;
    return la == lb && memcmp(sa, sb, la) == 0;
}

/* offered <= requested, where only the exact infinite value is infinite. */
bool duration_within(const duration_t* offered, const duration_t* requested)
{
    if (duration_is_infinite(requested)) return true;
    if (duration_is_infinite(offered)) return false;
    if (offered->seconds != requested->seconds) return offered->seconds < requested->seconds;
    return offered->nanosec <= requested->nanosec;
}

const type_plugin* local_type(const endpoint_attr* ep, const type_plugin* record_type)
{
    return ep->type != nullptr ? ep->type : record_type;
}

bounded_text type_name_of(const type_plugin* type)
{
    if (type == nullptr) return {nullptr, 0};
    return {type->name, MAX_TYPENAME_LENGTH};
}

match_side side_of_attr(const endpoint_attr* ep, const type_plugin* record_type)
{
    match_side s;
    s.topic = {ep->topic_name, sizeof(ep->topic_name)};
    s.type = type_name_of(local_type(ep, record_type));
    s.agent_flag = ep->agent_flag;
    s.qos = ep->qos;
    s.deadline = &ep->deadline.duration;
    s.lease = &ep->liveliness.lease_duration;
    s.e2e = ep->e2e.e2e_protection;
    return s;
}

match_side side_of_info(const endpoint_info* info)
{
    match_side s;
    s.topic = {info->topic_name, sizeof(info->topic_name)};
    s.type = {info->type_name, sizeof(info->type_name)};
    s.agent_flag = info->agent_flag;
    s.qos = info->qos;
    s.deadline = &info->deadline.duration;
    s.lease = &info->liveliness.lease_duration;
    s.e2e = info->e2e.e2e_protection;
    return s;
}

/* The type checksums to compare; only a reader facing a remote writer has them. */
struct crc_check {
    bounded_text remote;
    bounded_text local;
};

/* `topic` is printed only after the topic names compared equal, so it is
 * known to be terminated inside its field. */
bool rules_hold(const match_side& o, const match_side& q, const char* topic, const crc_check* crc)
{
    if (!text_equal(o.topic, q.topic)) return false;
    if (!text_equal(o.type, q.type)) return false;
    if (o.agent_flag != q.agent_flag) return false;

    if (o.qos.reliability_kind < q.qos.reliability_kind) {
        pr_info("INCOMPATIBLE Reliability QoS for topic %s!\n", topic);
        return false;
    }
    if (o.qos.durability_kind < q.qos.durability_kind) {
        pr_info("INCOMPATIBLE Durability QoS for topic %s!\n", topic);
        return false;
    }
    if (!duration_within(o.deadline, q.deadline)) {
        pr_info("INCOMPATIBLE Deadline QoS for topic %s!\n", topic);
        return false;
    }
    if (o.qos.ownership_kind != q.qos.ownership_kind) {
        pr_info("INCOMPATIBLE Ownership kind QoS for topic %s!\n", topic);
        return false;
    }
    if (o.qos.liveliness_kind < q.qos.liveliness_kind) {
        pr_info("INCOMPATIBLE Liveliness kind QoS for topic %s!\n", topic);
        return false;
    }
    if (!duration_within(o.lease, q.lease)) {
        pr_info("INCOMPATIBLE Liveliness lease_duration for topic %s!\n", topic);
        return false;
    }
    /* Peers built from another IDL revision still talk; the line tells why
     * samples might not decode. */
    if (crc != nullptr && !text_equal(crc->remote, crc->local))
        pr_info("Fail to IDL File crc16 checking for topic %s!\n", topic);
    if (o.e2e != q.e2e) {
        pr_info("INCOMPATIBLE e2e config for topic %s!\n", topic);
        return false;
    }
    return true;
}

} // namespace

extern "C" bool reader_match_ep_info(const struct reader* r, const struct endpoint_info* info)
{
    if (r == nullptr || r->attr == nullptr || info == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    const endpoint_attr* ep = &r->attr->ep_attr;
    const type_plugin* type = local_type(ep, r->attr->type);
    crc_check crc;
    crc.remote = {info->crc16, sizeof(info->crc16)};
    crc.local =
        type != nullptr ? bounded_text{type->crc16, sizeof(type->crc16)} : bounded_text{nullptr, 0};
    return rules_hold(side_of_info(info), side_of_attr(ep, r->attr->type), info->topic_name, &crc);
}

extern "C" bool writer_match_ep_info(const struct writer* w, const struct endpoint_info* info)
{
    if (w == nullptr || w->attr == nullptr || info == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    return rules_hold(side_of_attr(&w->attr->ep_attr, w->attr->type), side_of_info(info),
                      info->topic_name, nullptr);
}

extern "C" bool ep_attr_match(const struct endpoint_attr* writer_attr,
                              const struct endpoint_attr* reader_attr)
{
    if (writer_attr == nullptr || reader_attr == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    return rules_hold(side_of_attr(writer_attr, nullptr), side_of_attr(reader_attr, nullptr),
                      writer_attr->topic_name, nullptr);
}

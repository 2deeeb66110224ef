/* Finders of the participant: its readers and writers by index, entity id,
 * topic, type, key, remote proxy or matching rule; remote participants by
 * name or GUID prefix; static remote endpoints by user id. All linear, first
 * hit wins. */
#include "lumo/core/entities/ptcp_lookup.h"

#include <string.h>

#include "lumo/core/discovery/ep_match.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/utils/log.h"

namespace
{

// Shared guard of the finders that take a string. An empty string is refused like a null one, so
// an endpoint or proxy whose text is empty cannot be looked up by it. A refusal is logged, while a
// search that simply finds nothing returns null silently.
bool text_arg_ok(const participant* ptcp, const char* text)
{
    // The order matters: text[0] may be read only once text is known not to be null.
    if (ptcp == nullptr || ptcp->attr == nullptr || text == nullptr || text[0] == '\0') {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return false;
    }
    return true;
}

// Null on either side means no match, so two nulls do not count as equal. Only the first max
// characters are compared; texts that differ later are taken as the same.
bool same_text(const char* a, const char* b, size_t max)
{
    return a != nullptr && b != nullptr && strncmp(a, b, max) == 0;
}

/* The endpoint whose configured number is n. A configuration may number its
 * endpoints freely; the generator numbers them by position, so entry n - 1 is
 * looked at first and the others only when it has another number. */
template <typename Ep> Ep* endpoint_numbered(Ep* eps, uint32_t count, uint32_t n)
{
    // Zero must be refused before n - 1 is computed, since the unsigned subtraction would wrap to
    // the largest uint32_t. It also means an endpoint numbered 0 is not findable here.
    if (eps == nullptr || n == 0) return nullptr;
    // An entry without attr has no number and is passed over, not dereferenced.
    auto has = [n](const Ep& e) { return e.attr != nullptr && e.attr->ep_attr.entity_id == n; };
    // With count 3 and n 2, eps[1] is tried first; with n 7, 6 < 3 fails and the array is not
    // touched. If numbers repeat, the positional entry beats an earlier one: when eps[0] and
    // eps[1] both carry 2, eps[1] is returned.
    if (n - 1 < count && has(eps[n - 1])) return &eps[n - 1];
    // Covers free numbering: for entries numbered 10, 20 and 30, n 20 fails the position test and
    // is found here at index 1.
    for (uint32_t i = 0; i < count; ++i)
        if (has(eps[i])) return &eps[i];
    return nullptr;
}

} // namespace

extern "C" {

// The index counts from 0. The result points into the participant's own array, not to a copy, and
// null past the end is what stops a walk with ptcp_get_next_reader.
struct reader* ptcp_get_reader_by_index(const struct participant* ptcp, uint32_t idx)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->readers == nullptr ||
        idx >= ptcp->attr->reader_num)
        return nullptr;
    return &ptcp->attr->readers[idx];
}

struct writer* ptcp_get_writer_by_index(const struct participant* ptcp, uint32_t idx)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->writers == nullptr ||
        idx >= ptcp->attr->writer_num)
        return nullptr;
    return &ptcp->attr->writers[idx];
}

// The position comes from pointer arithmetic, so r must be an element of this same participant's
// readers array; the subtraction has no meaning for any other pointer. A null r gives null, not
// the first reader.
struct reader* ptcp_get_next_reader(const struct participant* ptcp, const struct reader* r)
{
    if (r == nullptr || ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->readers == nullptr)
        return nullptr;
    // The range check is left to the indexed getter: with three readers, the last one gives 2 + 1
    // = 3, which is not below reader_num, so the result is null.
    return ptcp_get_reader_by_index(ptcp, (uint32_t)(r - ptcp->attr->readers) + 1);
}

// Needs a w from this participant's writers array, for the same reason as the reader version.
struct writer* ptcp_get_next_writer(const struct participant* ptcp, const struct writer* w)
{
    if (w == nullptr || ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->writers == nullptr)
        return nullptr;
    return ptcp_get_writer_by_index(ptcp, (uint32_t)(w - ptcp->attr->writers) + 1);
}

// Only the key taken from eid is compared with the configured numbers; the search does not check
// whether the rest of the id denotes a reader. A key of 0 finds nothing.
struct reader* ptcp_get_reader_with_eid(const struct participant* ptcp, struct rtps_entity_id eid)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "ptcp is NULL.");
        return nullptr;
    }
    // A participant without attr counts as having no readers, so this is not logged as an error.
    if (ptcp->attr == nullptr) return nullptr;
    return endpoint_numbered(ptcp->attr->readers, ptcp->attr->reader_num,
                             rtps_entity_id_get_key(&eid));
}

// Searches the writers array alone, so the same key may find a reader in the sister function and a
// writer here.
struct writer* ptcp_get_writer_with_eid(const struct participant* ptcp, struct rtps_entity_id eid)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "ptcp is NULL.");
        return nullptr;
    }
    if (ptcp->attr == nullptr) return nullptr;
    return endpoint_numbered(ptcp->attr->writers, ptcp->attr->writer_num,
                             rtps_entity_id_get_key(&eid));
}

// Several readers may share a topic; the caller gets just one of them and no sign that there are
// more.
struct reader* ptcp_get_reader_with_topic(const struct participant* ptcp, const char* topic)
{
    if (!text_arg_ok(ptcp, topic)) return nullptr;
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        if (r->attr != nullptr &&
            same_text(r->attr->ep_attr.topic_name, topic, MAX_TOPICNAME_LENGTH))
            return r;
    }
    return nullptr;
}

struct writer* ptcp_get_writer_with_topic(const struct participant* ptcp, const char* topic)
{
    if (!text_arg_ok(ptcp, topic)) return nullptr;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (w->attr != nullptr &&
            same_text(w->attr->ep_attr.topic_name, topic, MAX_TOPICNAME_LENGTH))
            return w;
    }
    return nullptr;
}

struct reader* ptcp_get_reader_with_type(const struct participant* ptcp, const char* type)
{
    if (!text_arg_ok(ptcp, type)) return nullptr;
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        // The type is tested separately from attr, because an endpoint may be configured without
        // one.
        if (r->attr != nullptr && r->attr->type != nullptr &&
            same_text(r->attr->type->name, type, MAX_TYPENAME_LENGTH))
            return r;
    }
    return nullptr;
}

struct writer* ptcp_get_writer_with_type(const struct participant* ptcp, const char* type)
{
    if (!text_arg_ok(ptcp, type)) return nullptr;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (w->attr != nullptr && w->attr->type != nullptr &&
            same_text(w->attr->type->name, type, MAX_TYPENAME_LENGTH))
            return w;
    }
    return nullptr;
}

struct reader* ptcp_get_reader_with_key(const struct participant* ptcp, const char* key)
{
    if (!text_arg_ok(ptcp, key)) return nullptr;
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        // Unlike topic and type names, keys are compared over their whole length, so both strings
        // must be null-terminated.
        if (r->attr != nullptr && r->attr->key != nullptr && strcmp(r->attr->key, key) == 0)
            return r;
    }
    return nullptr;
}

struct writer* ptcp_get_writer_with_key(const struct participant* ptcp, const char* key)
{
    if (!text_arg_ok(ptcp, key)) return nullptr;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (w->attr != nullptr && w->attr->key != nullptr && strcmp(w->attr->key, key) == 0)
            return w;
    }
    return nullptr;
}

// Maps a remote writer back to a local reader: proxy gives the remote participant, writer_eid the
// writer within it. The result is the local reader that holds a matching proxy, not that proxy.
struct reader* ptcp_get_reader_with_wproxy(const struct participant* ptcp,
                                           const struct participant_proxy* proxy,
                                           struct rtps_entity_id writer_eid)
{
    if (ptcp == nullptr || proxy == nullptr) {
        pr_err(ERR_INVALID, "ptcp or ptcp_proxy is NULL.");
        return nullptr;
    }
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        if (reader_get_proxy(r, proxy, writer_eid) != nullptr) return r;
    }
    return nullptr;
}

struct writer* ptcp_get_writer_with_rproxy(const struct participant* ptcp,
                                           const struct participant_proxy* proxy,
                                           struct rtps_entity_id reader_eid)
{
    if (ptcp == nullptr || proxy == nullptr) {
        pr_err(ERR_INVALID, "ptcp or ptcp_proxy is NULL.");
        return nullptr;
    }
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (writer_get_proxy(w, proxy, reader_eid) != nullptr) return w;
    }
    return nullptr;
}

// The decision rests wholly with reader_match_ep_info; this loop only stops at the first reader it
// accepts.
struct reader* ptcp_get_matching_reader(const struct participant* ptcp,
                                        const struct endpoint_info* info)
{
    if (ptcp == nullptr || info == nullptr) {
        pr_err(ERR_INVALID, "ptcp or info is NULL.");
        return nullptr;
    }
    reader* r;
    foreach_ptcp_reader(ptcp, r)
    {
        if (reader_match_ep_info(r, info)) return r;
    }
    return nullptr;
}

struct writer* ptcp_get_matching_writer(const struct participant* ptcp,
                                        const struct endpoint_info* info)
{
    // Null arguments give null without a log entry here.
    if (ptcp == nullptr || info == nullptr) return nullptr;
    writer* w;
    foreach_ptcp_writer(ptcp, w)
    {
        if (writer_match_ep_info(w, info)) return w;
    }
    return nullptr;
}

// The guard also refuses a participant without attr, which the search by GUID prefix does not.
struct participant_proxy* ptcp_get_proxy_with_name(struct participant* ptcp, const char* name)
{
    if (!text_arg_ok(ptcp, name)) return nullptr;
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        if (strncmp(proxy->ptcp_name, name, MAX_PCTP_NAME_LEN) == 0) return proxy;
    }
    return nullptr;
}

struct participant_proxy* ptcp_get_proxy_with_guid_prefix(struct participant* ptcp,
                                                          const struct rtps_guid_prefix* prefix)
{
    if (ptcp == nullptr || prefix == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return nullptr;
    }
    participant_proxy* proxy;
    foreach_ptcp_proxy(ptcp, proxy)
    {
        // Only the prefix half of the GUID is compared, as it is what identifies the participant;
        // the entity id plays no part.
        if (rtps_guid_prefix_equal(&proxy->guid.prefix, prefix)) return proxy;
    }
    return nullptr;
}

// Yields configured attributes, not a live endpoint, as a read-only pointer into the participant's
// table. Null means either no table or no such id, and neither is logged.
const struct endpoint_attr* ptcp_find_static_remote_reader(const struct participant* ptcp,
                                                           int16_t user_id)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->static_reader_attrs == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < ptcp->attr->static_reader_num; ++i) {
        // Zero and negative ids are compared like others; if an id occurs twice, the lower index
        // wins.
        if (ptcp->attr->static_reader_attrs[i].user_defined_id == user_id)
            return &ptcp->attr->static_reader_attrs[i];
    }
    return nullptr;
}

// Reads the writer table only, so a reader and a writer may carry the same user id without
// clashing.
const struct endpoint_attr* ptcp_find_static_remote_writer(const struct participant* ptcp,
                                                           int16_t user_id)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->static_writer_attrs == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < ptcp->attr->static_writer_num; ++i) {
        if (ptcp->attr->static_writer_attrs[i].user_defined_id == user_id)
            return &ptcp->attr->static_writer_attrs[i];
    }
    return nullptr;
}

} /* extern "C" */

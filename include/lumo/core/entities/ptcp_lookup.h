/* Finders of a participant: its readers and writers by index, entity id,
 * topic, type, key, remote proxy or matching rule; remote participants by
 * name or GUID prefix; static remote endpoints by user id. All linear over
 * the configuration's arrays or the proxy pool; the first hit wins. */
#ifndef LUMO_CORE_ENTITIES_PTCP_LOOKUP_H
#define LUMO_CORE_ENTITIES_PTCP_LOOKUP_H

#include <stddef.h>
#include <stdint.h>

#include "lumo/rtps/guid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;
struct endpoint_attr;
struct endpoint_info;

/* Local endpoints by index 0 .. reader_num / writer_num - 1 of the
 * configuration, and iteration over them in that order. */
struct reader* ptcp_get_reader_by_index(const struct participant* ptcp, uint32_t idx);
struct writer* ptcp_get_writer_by_index(const struct participant* ptcp, uint32_t idx);
struct reader* ptcp_get_next_reader(const struct participant* ptcp, const struct reader* r);
struct writer* ptcp_get_next_writer(const struct participant* ptcp, const struct writer* w);
#define foreach_ptcp_reader(ptcp, r)                                                               \
    for ((r) = ptcp_get_reader_by_index((ptcp), 0); (r) != NULL;                                   \
         (r) = ptcp_get_next_reader((ptcp), (r)))
#define foreach_ptcp_writer(ptcp, w)                                                               \
    for ((w) = ptcp_get_writer_by_index((ptcp), 0); (w) != NULL;                                   \
         (w) = ptcp_get_next_writer((ptcp), (w)))

/* Lookups: first hit, or null. The entity-id forms take endpoint number
 * n = key[1] << 8 | key[2] and give the endpoint configured with that
 * entity_id, wherever it stands in the array (the kind byte is not looked
 * at); number 0 names none. Core initialisation refuses a configuration
 * whose numbers are not unique or are 0. */
struct reader* ptcp_get_reader_with_eid(const struct participant* ptcp, struct rtps_entity_id eid);
struct writer* ptcp_get_writer_with_eid(const struct participant* ptcp, struct rtps_entity_id eid);
struct reader* ptcp_get_reader_with_topic(const struct participant* ptcp, const char* topic);
struct writer* ptcp_get_writer_with_topic(const struct participant* ptcp, const char* topic);
struct reader* ptcp_get_reader_with_type(const struct participant* ptcp, const char* type);
struct writer* ptcp_get_writer_with_type(const struct participant* ptcp, const char* type);
struct reader* ptcp_get_reader_with_key(const struct participant* ptcp, const char* key);
struct writer* ptcp_get_writer_with_key(const struct participant* ptcp, const char* key);
struct reader* ptcp_get_reader_with_wproxy(const struct participant* ptcp,
                                           const struct participant_proxy* proxy,
                                           struct rtps_entity_id writer_eid);
struct writer* ptcp_get_writer_with_rproxy(const struct participant* ptcp,
                                           const struct participant_proxy* proxy,
                                           struct rtps_entity_id reader_eid);
struct reader* ptcp_get_matching_reader(const struct participant* ptcp,
                                        const struct endpoint_info* info);
struct writer* ptcp_get_matching_writer(const struct participant* ptcp,
                                        const struct endpoint_info* info);
struct participant_proxy* ptcp_get_proxy_with_name(struct participant* ptcp, const char* name);
struct participant_proxy* ptcp_get_proxy_with_guid_prefix(struct participant* ptcp,
                                                          const struct rtps_guid_prefix* prefix);
const struct endpoint_attr* ptcp_find_static_remote_reader(const struct participant* ptcp,
                                                           int16_t user_id);
const struct endpoint_attr* ptcp_find_static_remote_writer(const struct participant* ptcp,
                                                           int16_t user_id);

#ifdef __cplusplus
}
#endif

#endif

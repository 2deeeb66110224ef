/* Static endpoint discovery: remote endpoints known from the configuration's
 * tables. A participant in static mode announces one property per endpoint
 * in its participant announcement:
 *   name   type ('W' writer, 'R' reader), status ('A' exists, 'E' deleted),
 *          the user id as unsigned 16-bit decimal
 *   value  the entity id as four dotted decimal bytes ("0.1.2.4")
 * and matches the endpoints others announce through its tables by user id. */
#ifndef LUMO_CORE_DISCOVERY_STATIC_DISCOVERY_H
#define LUMO_CORE_DISCOVERY_STATIC_DISCOVERY_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/rte/Rte_Dds_Types.h" /* rtps_entity_id */

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;
struct rtps_property;
struct rtps_property_info;

/* A received property, parsed. */
struct edp_static_property {
    char m_endpoint_type[32];
    char m_status[32];
    char m_userid_str[64];
    uint16_t m_user_id;
    struct rtps_entity_id m_entity_id;
};

/* Fills `out`; true only for a well-formed property: a user id of 1 to 5
 * digits up to 65535 and a value of four dotted numbers up to 255 each. */
bool static_parse_property(const struct rtps_property* p, struct edp_static_property* out);

/* The participant's properties: readers, writers (table order, the ones
 * being deleted left out), then the deleted writer and reader marked 'E'.
 * Gives the number written, 0 when they would not all fit the array, -1 for
 * missing arguments. */
int16_t static_add_property(struct participant* ptcp, struct writer* w, struct reader* r,
                            struct rtps_property_info* props);
/* Matches or removes the remote endpoints that `proxy`'s announcement
 * lists. Malformed properties are skipped with a warning. The _from form
 * names the participant that sent the announcement: a deletion ('E') is
 * honoured only when that is `proxy` itself. */
void static_assign_remote_endpoints(struct participant_proxy* proxy,
                                    struct rtps_property_info* props);
void static_assign_remote_endpoints_from(struct participant_proxy* proxy,
                                         struct rtps_property_info* props,
                                         const struct participant_proxy* sender);
/* A remote reader (writer) of `proxy` against one local writer (reader):
 * matched when its user id is in the static table with the same topic and
 * compatible attributes, and not matched already. */
void static_new_remote_reader(struct writer* w, struct participant* ptcp,
                              struct participant_proxy* proxy, struct rtps_entity_id reader_eid,
                              int16_t user_id);
void static_new_remote_writer(struct reader* r, struct participant* ptcp,
                              struct participant_proxy* proxy, struct rtps_entity_id writer_eid,
                              int16_t user_id);
/* Matches the participant's own writers and readers through the static
 * tables, over its local proxy. */
void ptcp_dpse_local_ep_match(struct participant* ptcp, struct participant_proxy* local_proxy);
/* Argument check only: a removed endpoint is not announced. */
void static_delete_writer(struct participant* ptcp, struct writer* w);
void static_delete_reader(struct participant* ptcp, struct reader* r);
/* Announcement timer of static mode; the same schedule as dynamic mode. */
void ptcp_dpse_announce_timer(void* ptcp);

#ifdef __cplusplus
}
#endif

#endif

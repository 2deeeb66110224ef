/* Static endpoint discovery: remote endpoints known from the configuration's
 * tables. */
#ifndef LUMO_CORE_DISCOVERY_STATIC_DISCOVERY_H
#define LUMO_CORE_DISCOVERY_STATIC_DISCOVERY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;
struct rtps_property_info;

/* Argument check only: a removed endpoint is not announced. */
void static_delete_writer(struct participant* ptcp, struct writer* w);
void static_delete_reader(struct participant* ptcp, struct reader* r);
/* Matches the participant's own writers and readers through the static
 * tables, over its local proxy. */
void ptcp_dpse_local_ep_match(struct participant* ptcp, struct participant_proxy* local_proxy);
/* Called by SPDP in static mode for every announcement sent (the endpoints
 * being deleted, or none; gives the number of properties written, or -1)
 * and for every announcement accepted. Until the module defines them, the
 * link-time defaults write no property and assign nothing. */
int16_t static_add_property(struct participant* ptcp, struct writer* w, struct reader* r,
                            struct rtps_property_info* props);
void static_assign_remote_endpoints(struct participant_proxy* proxy,
                                    struct rtps_property_info* props);

#ifdef __cplusplus
}
#endif

#endif

/* Static endpoint discovery: remote endpoints known from the configuration's
 * tables. */
#ifndef LUMO_CORE_DISCOVERY_STATIC_DISCOVERY_H
#define LUMO_CORE_DISCOVERY_STATIC_DISCOVERY_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;

/* Argument check only: a removed endpoint is not announced. */
void static_delete_writer(struct participant* ptcp, struct writer* w);
void static_delete_reader(struct participant* ptcp, struct reader* r);
/* Matches the participant's own writers and readers through the static
 * tables, over its local proxy. */
void ptcp_dpse_local_ep_match(struct participant* ptcp, struct participant_proxy* local_proxy);

#ifdef __cplusplus
}
#endif

#endif

/* SEDP: endpoint announcements over the built-in endpoints. */
#ifndef LUMO_CORE_DISCOVERY_SEDP_H
#define LUMO_CORE_DISCOVERY_SEDP_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;

/* True when the withdrawal of the endpoint was announced. */
bool sedp_delete_writer(struct participant* ptcp, struct writer* w);
bool sedp_delete_reader(struct participant* ptcp, struct reader* r);
/* Connects a local writer with a local reader of the same participant
 * through the participant's local proxy. */
void sedp_do_local_match(struct participant_proxy* local_proxy, struct writer* w, struct reader* r);

#ifdef __cplusplus
}
#endif

#endif

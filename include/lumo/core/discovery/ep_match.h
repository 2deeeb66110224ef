/* Endpoint matching: whether a writer and a reader may communicate.
 *
 * The writer side offers, the reader side requests. Topic, type and agent
 * mismatches fail silently; QoS incompatibilities are logged at info level
 * with the topic name. Texts are compared within their field capacity: a text
 * without a terminator inside its field never matches. A null type plug-in
 * (or name) counts as an empty type name. */
#ifndef LUMO_CORE_DISCOVERY_EP_MATCH_H
#define LUMO_CORE_DISCOVERY_EP_MATCH_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct endpoint_attr;
struct endpoint_info;
struct reader;
struct writer;

/* A local reader against a remote writer announced by an EDP. A differing or
 * missing IDL checksum is logged but does not prevent the match. */
bool reader_match_ep_info(const struct reader* r, const struct endpoint_info* info);
/* A local writer against a remote reader announced by an EDP. */
bool writer_match_ep_info(const struct writer* w, const struct endpoint_info* info);
/* A writer's attributes against a reader's attributes (static discovery and
 * local communication). */
bool ep_attr_match(const struct endpoint_attr* writer_attr,
                   const struct endpoint_attr* reader_attr);

#ifdef __cplusplus
}
#endif

#endif

/* Endpoint matching: whether a writer and a reader may communicate. */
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

/* A local reader against a remote writer announced by an EDP. */
bool reader_match_ep_info(const struct reader* r, const struct endpoint_info* info);
/* A local writer against a remote reader announced by an EDP. */
bool writer_match_ep_info(const struct writer* w, const struct endpoint_info* info);
/* A writer's attributes against a reader's attributes. */
bool ep_attr_match(const struct endpoint_attr* writer_attr,
                   const struct endpoint_attr* reader_attr);

#ifdef __cplusplus
}
#endif

#endif

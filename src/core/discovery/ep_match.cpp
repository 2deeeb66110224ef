#include "lumo/core/discovery/ep_match.h"

/* The compatibility rules are not in place yet: nothing matches, so no
 * endpoint is connected on an unchecked basis. */
extern "C" bool reader_match_ep_info(const struct reader* r, const struct endpoint_info* info)
{
    (void)r;
    (void)info;
    return false;
}

extern "C" bool writer_match_ep_info(const struct writer* w, const struct endpoint_info* info)
{
    (void)w;
    (void)info;
    return false;
}

extern "C" bool ep_attr_match(const struct endpoint_attr* writer_attr,
                              const struct endpoint_attr* reader_attr)
{
    (void)writer_attr;
    (void)reader_attr;
    return false;
}

#include "lumo/core/entities/reader.h"

#include "lumo/core/entities/participant.h"

/* Reader life cycle as far as the participant needs it: releases the
 * reader's timers and its writer-proxy pool. Writer proxies are not made
 * yet, so there is none to find or remove. */
extern "C" void reader_deinit(struct reader* r)
{
    if (r == NULL) return;
    struct participant* ptcp = r->attr != NULL ? r->attr->ptcp : NULL;
    if (ptcp != NULL) {
        lumo_timer_delete(ptcp, r->deadline_td);
        lumo_timer_delete(ptcp, r->lifespan_td);
    }
    r->owner = NULL;
    mem_pool_deinit(&r->proxies);
}

extern "C" struct writer_proxy* reader_get_proxy(struct reader* r,
                                                 const struct participant_proxy* ptcp_proxy,
                                                 struct rtps_entity_id writer_eid)
{
    (void)r;
    (void)ptcp_proxy;
    (void)writer_eid;
    return NULL;
}

extern "C" void reader_remove_proxies_with_ptcp(struct reader* r,
                                                const struct participant_proxy* ptcp_proxy)
{
    (void)r;
    (void)ptcp_proxy;
}

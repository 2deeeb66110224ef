#include "lumo/core/entities/writer.h"

#include "lumo/core/entities/participant.h"

/* Writer life cycle as far as the participant needs it: releases the
 * writer's timers and its reader-proxy pool. Reader proxies are not made
 * yet, so there is none to find or remove. */
extern "C" void writer_deinit(struct writer* w)
{
    if (w == NULL) return;
    struct participant* ptcp = w->attr != NULL ? w->attr->ptcp : NULL;
    if (ptcp != NULL) {
        lumo_timer_delete(ptcp, w->deadline_td);
        lumo_timer_delete(ptcp, w->lifespan_td);
    }
    mem_pool_deinit(&w->proxies);
}

extern "C" struct reader_proxy* writer_get_proxy(struct writer* w,
                                                 const struct participant_proxy* ptcp_proxy,
                                                 struct rtps_entity_id reader_eid)
{
    (void)w;
    (void)ptcp_proxy;
    (void)reader_eid;
    return NULL;
}

extern "C" void writer_remove_proxies_with_ptcp(struct writer* w,
                                                const struct participant_proxy* ptcp_proxy)
{
    (void)w;
    (void)ptcp_proxy;
}

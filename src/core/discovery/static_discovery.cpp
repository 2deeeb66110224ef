#include "lumo/core/discovery/static_discovery.h"

#include <stddef.h>

#include "lumo/utils/log.h"

extern "C" void static_delete_writer(struct participant* ptcp, struct writer* w)
{
    if (ptcp == NULL || w == NULL) pr_err(ERR_INVALID, "Invaild parameter.");
}

extern "C" void static_delete_reader(struct participant* ptcp, struct reader* r)
{
    if (ptcp == NULL || r == NULL) pr_err(ERR_INVALID, "Invaild parameter.");
}

/* The static tables are not read yet: local endpoints stay unmatched. */
extern "C" void ptcp_dpse_local_ep_match(struct participant* ptcp,
                                         struct participant_proxy* local_proxy)
{
    if (ptcp == NULL || local_proxy == NULL) pr_info("Invalid parameters");
}

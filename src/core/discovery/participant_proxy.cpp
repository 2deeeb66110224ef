#include "lumo/core/discovery/participant_proxy.h"

#include "lumo/core/entities/participant.h"
#include "lumo/utils/log.h"

/* The pairs follow the record directly, so the record must end on a locator
 * boundary. */
static_assert(sizeof(struct participant_proxy) % alignof(locator_t) == 0, "pair placement");
static_assert(sizeof(struct ptcp_locator_pair) == 2 * sizeof(locator_t), "pair layout");

/* Discovery control without the SPDP/SEDP machinery yet: the participant
 * comes up silent, neither announcing nor listening for peers. */
extern "C" int32_t ptcp_discovery_init(struct participant* ptcp)
{
    if (ptcp == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    return 0;
}

extern "C" int32_t ptcp_discovery_start(struct participant* ptcp)
{
    if (ptcp == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    return 0;
}

extern "C" int32_t ptcp_discovery_stop(struct participant* ptcp)
{
    if (ptcp == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    return 0;
}

extern "C" void ptcp_proxy_on_change(struct participant_proxy* proxy, bool online)
{
    (void)proxy;
    (void)online;
}

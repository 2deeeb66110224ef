/* Default of the notification that a remote participant goes away:
 * nothing. An application replaces it by defining a function of the same
 * name. */
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK void ptcp_proxy_on_change(struct participant_proxy* proxy, bool online)
{
    (void)proxy;
    (void)online;
}

} /* extern "C" */

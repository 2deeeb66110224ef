/* Defaults of the static endpoint discovery services that SPDP and
 * discovery control call, until the module defines them: no announcement
 * timer work, no properties announced, no remote endpoints assigned. */
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/static_discovery.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK void ptcp_dpse_announce_timer(void* ptcp)
{
    (void)ptcp;
}

LUMO_WEAK int16_t static_add_property(struct participant* ptcp, struct writer* w, struct reader* r,
                                      struct rtps_property_info* props)
{
    (void)ptcp;
    (void)w;
    (void)r;
    (void)props;
    return 0;
}

LUMO_WEAK void static_assign_remote_endpoints(struct participant_proxy* proxy,
                                              struct rtps_property_info* props)
{
    (void)proxy;
    (void)props;
}

} /* extern "C" */

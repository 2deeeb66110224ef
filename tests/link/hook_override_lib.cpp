/* Real definitions of application hooks, a send hook and a hook the core's
 * own modules call, whose defaults live in lumo_defaults. This file is a static library of its
 * own that nothing references: only the core's calls can pull it in. Each
 * definition records its call where the test can see it. */
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/netio/utils.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"

extern "C" {

extern int hook_override_rx_instance;
extern const char* hook_override_prehook_topic;
extern struct participant_proxy* hook_override_gone_proxy;

void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance instance)
{
    (void)r;
    hook_override_rx_instance = instance;
}

void DDS_Transmit2Tcp_Prehook(const char* topic_name)
{
    hook_override_prehook_topic = topic_name;
}

void ptcp_proxy_on_change(struct participant_proxy* proxy, bool online)
{
    if (!online) hook_override_gone_proxy = proxy;
}

} /* extern "C" */

/* Real definitions of an application hook, a send hook and a module service
 * whose defaults live in lumo_defaults. This file is a static library of its
 * own that nothing references: only the core's calls can pull it in. Each
 * definition records its call where the test can see it. */
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/netio/utils.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"

extern "C" {

extern int hook_override_rx_instance;
extern const char* hook_override_prehook_topic;
extern struct participant* hook_override_diag_ptcp;

void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance instance)
{
    (void)r;
    hook_override_rx_instance = instance;
}

void DDS_Transmit2Tcp_Prehook(const char* topic_name)
{
    hook_override_prehook_topic = topic_name;
}

int32_t ptcp_diag_init(struct participant* ptcp)
{
    hook_override_diag_ptcp = ptcp;
    return 0;
}

} /* extern "C" */

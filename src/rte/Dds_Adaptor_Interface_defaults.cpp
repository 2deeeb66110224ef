/* Defaults of the adaptor interface: the receive hook does nothing, and
 * without a configuration unit there is no participant. */
#include "lumo/rte/Dds_Adaptor_Interface.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK void DDS_Recv_Adaptor(const char* topic_name, void* payload, uint16 size)
{
    (void)topic_name;
    (void)payload;
    (void)size;
}

LUMO_WEAK Rte_Dds_Participant Rte_Dds_GetParticipant(void)
{
    return nullptr;
}

} /* extern "C" */

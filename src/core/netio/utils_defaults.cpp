/* Defaults of the hooks around a send of a writer's sample: nothing. An
 * application replaces them by defining functions of the same names. */
#include "lumo/core/netio/utils.h"
#include "lumo/utils/weak.h"

extern "C" LUMO_WEAK void DDS_Transmit2Tcp_Prehook(const char* topic_name)
{
    (void)topic_name;
}

extern "C" LUMO_WEAK void DDS_Transmit2Tcp_Posthook(const char* topic_name)
{
    (void)topic_name;
}

/* Defaults of the application hooks: the E2E hook logs an error, the others
 * do nothing. An application replaces one by defining a function of
 * the same name. */
#include "lumo/core/entities/reader.h"
#include "lumo/errno.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo/utils/log.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance instance)
{
    (void)r;
    (void)instance;
}

LUMO_WEAK void Rte_Dds_Reader_OnMatch(Rte_Dds_Reader r, Rte_Dds_Reader_MatchStatus* status)
{
    (void)r;
    (void)status;
}

LUMO_WEAK void Rte_Dds_Writer_OnMatch(Rte_Dds_Writer w, Rte_Dds_Writer_MatchStatus* status)
{
    (void)w;
    (void)status;
}

LUMO_WEAK void Rte_Dds_Reader_OnE2eException(Rte_Dds_Reader r, uint16_t counter,
                                             uint32_t e2e_status)
{
    const char* topic = r != nullptr && r->attr != nullptr ? r->attr->ep_attr.topic_name : "null";
    pr_err(ERR_FAULT, "topic_name:%s, sn:%u, e2e status:%u\n", topic, (unsigned)counter,
           (unsigned)e2e_status);
}

LUMO_WEAK void Rte_Dds_Reader_OnLivelinessChanged(Rte_Dds_Reader r,
                                                  const Rte_Dds_Reader_LivelinessStatus* status)
{
    (void)r;
    (void)status;
}

} /* extern "C" */

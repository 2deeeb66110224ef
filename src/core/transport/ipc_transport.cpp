#include "lumo/core/transport/transport.h"

#include "lumo/utils/log.h"

/* This host has no IPC driver: a configuration that selects the IPC
 * transport gets no transport at all rather than one that silently drops. */
extern "C" struct transport* transport_ipc_j6m_create(struct participant* ptcp,
                                                      const struct transport_info* trans_info,
                                                      transport_rx_cb fn)
{
    (void)ptcp;
    (void)trans_info;
    (void)fn;
    pr_err(ERR_NOSYS, "IPC J6M transport is not supported on this host.");
    return nullptr;
}

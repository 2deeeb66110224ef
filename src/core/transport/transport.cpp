/*
 * Chooses the transport for a participant from its configuration: an ipc_j6m record takes
 * precedence, and without one the UDP transport is created. The assertions stop the build if the
 * layout of the configuration records changes.
 */
#include "lumo/core/transport/transport.h"

#include "lumo/utils/log.h"

/* The configuration generator writes these records as C initialisers and the
 * transports index the interface words directly. */
static_assert(sizeof(struct udp_info) == 16, "udp_info layout");
static_assert(offsetof(struct udp_info, addr_uint32_le) == 8, "udp_info layout");
static_assert(sizeof(struct locator) == 8, "locator layout");
static_assert(offsetof(struct locator, ipv4_addr) == 4, "locator layout");

extern "C" struct transport* transport_create(struct participant* ptcp,
                                              const struct transport_info* trans_info,
                                              transport_rx_cb fn)
{
    if (trans_info == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return NULL;
    }
    if (trans_info->ipc_j6m != NULL) return transport_ipc_j6m_create(ptcp, trans_info, fn);
    // A missing udp record is not caught here; transport_udp_create refuses it and returns null.
    return transport_udp_create(ptcp, trans_info, fn);
}

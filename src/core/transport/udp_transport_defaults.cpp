/* Default of the host hook that gives the UDP transport its configuration:
 * the interfaces and the local channel of the participant's attributes. A
 * host port replaces it by defining a function of the same name. */
#include "lumo/core/transport/udp_transport.h"
#include "lumo/utils/weak.h"

LUMO_WEAK void udp_trans_setup_cfg(struct udp_transport* trans,
                                   const struct transport_info* trans_info)
{
    trans->cfg_udp = trans_info->udp;
    trans->cfg_local = trans_info->local_comm;
}

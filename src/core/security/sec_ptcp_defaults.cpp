/* Without the security module a participant that asks for security does
 * not start: running it unauthenticated would be a silent downgrade. */
#include "lumo/core/security/sec_ptcp.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo/utils/string.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK int32_t sec_ptcp_init(struct participant* ptcp)
{
    (void)ptcp;
    pr_err(ERR_NOSYS, "Security: not built in (LUMO_SECURITY), the participant does not start");
    return -ERR_NOSYS;
}

LUMO_WEAK void sec_ptcp_deinit(struct participant* ptcp)
{
    (void)ptcp;
}

LUMO_WEAK void sec_ptcp_stats_get(struct sec_ptcp_stats* out)
{
    if (out != nullptr) lumo_memzero(out, sizeof(*out));
}

LUMO_WEAK bool sec_ptcp_announcement(const struct participant* ptcp, const uint8_t** params,
                                     uint32_t* len)
{
    (void)ptcp;
    if (params != nullptr) *params = nullptr;
    if (len != nullptr) *len = 0;
    return false;
}

} /* extern "C" */

#include "lumo/core/discovery/sedp.h"

#include <stddef.h>

#include "lumo/utils/log.h"

/* No endpoint is announced yet: withdrawing one has nothing to send, and
 * local matching connects nothing. */
extern "C" bool sedp_delete_writer(struct participant* ptcp, struct writer* w)
{
    if (ptcp == NULL || w == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return false;
    }
    return true;
}

extern "C" bool sedp_delete_reader(struct participant* ptcp, struct reader* r)
{
    if (ptcp == NULL || r == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return false;
    }
    return true;
}

extern "C" void sedp_do_local_match(struct participant_proxy* local_proxy, struct writer* w,
                                    struct reader* r)
{
    (void)local_proxy;
    (void)w;
    (void)r;
}

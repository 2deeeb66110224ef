/* Defaults of the notifications about remote endpoints: nothing. An
 * application replaces them by defining functions of the same names. */
#include "lumo/core/discovery/sedp.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK void ptcp_remote_writer_on_change(struct participant_proxy* proxy,
                                            const struct endpoint_info* info)
{
    (void)proxy;
    (void)info;
}

LUMO_WEAK void ptcp_remote_reader_on_change(struct participant_proxy* proxy,
                                            const struct endpoint_info* info)
{
    (void)proxy;
    (void)info;
}

LUMO_WEAK void ptcp_remote_guid_on_offline(struct participant_proxy* proxy,
                                           const struct rtps_guid* guid)
{
    (void)proxy;
    (void)guid;
}

} /* extern "C" */

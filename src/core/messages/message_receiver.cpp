#include "lumo/core/messages/message_receiver.h"

#include <string.h>

#include "lumo/core/entities/participant.h"
#include "lumo/rtps/message.h"

/* Header check only: no submessage consumer is attached yet, so an accepted
 * message is read no further. */
extern "C" bool msg_recv_process(struct participant* ptcp, const uint8_t* data, uint16_t size,
                                 bool discard_own)
{
    if (ptcp == NULL || data == NULL || size < sizeof(struct message_header)) return false;

    struct message_header hdr;
    memcpy(&hdr, data, sizeof(hdr));
    if (memcmp(hdr.protocol_name, RTPS_PROTOCOL_NAME, RTPS_PROTOCOL_NAME_SIZE) != 0) return false;
    if (hdr.protocol_version.major != PROTOCOL_VERSION_MAJOR) return false;
    if (discard_own && rtps_guid_prefix_equal(&hdr.ptcp_guid_prefix, &ptcp->guid_prefix))
        return false;
    return true;
}

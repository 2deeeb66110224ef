/* Message receiver: checks a received RTPS message and hands its
 * submessages to the built-in and user endpoints. */
#ifndef LUMO_CORE_MESSAGES_MESSAGE_RECEIVER_H
#define LUMO_CORE_MESSAGES_MESSAGE_RECEIVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;

/* discard_own: drop messages whose header carries the participant's own
 * GUID prefix. False when the header is rejected or the message is the
 * participant's own; true otherwise. */
bool msg_recv_process(struct participant* ptcp, const uint8_t* data, uint16_t size,
                      bool discard_own);

#ifdef __cplusplus
}
#endif

#endif

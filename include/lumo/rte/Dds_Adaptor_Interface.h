/* DDS adaptor interface: one call brings the configured participant up, one
 * publishes a sample on a topic named by text, and every received sample is
 * handed, deserialized, to the application hook DDS_Recv_Adaptor with its
 * topic name. All calls on the application thread that runs the receive and
 * timer handlers (Rte_Dds_Ptcp_Recv_Handler, Rte_Dds_Ptcp_Timer_Handler).
 * Compiles as C11. */
#ifndef LUMO_RTE_DDS_ADAPTOR_INTERFACE_H
#define LUMO_RTE_DDS_ADAPTOR_INTERFACE_H

#include <stdint.h>

#include "lumo/rte/Rte_Dds_Adaptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Platform integer types; an integration that has its own defines
 * DDS_ADAPTOR_HAVE_PLATFORM_TYPES first. */
#ifndef DDS_ADAPTOR_HAVE_PLATFORM_TYPES
typedef int32_t sint32;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Results: 0 for success, else one of these. */
#define DDS_ERRNO_BASE (-9000)
#define DDS_ERR_INVALID (DDS_ERRNO_BASE - 1)  /* bad argument, or the participant failed */
#define DDS_ERR_NOMEM (DDS_ERRNO_BASE - 2)    /* no memory, or the writer's history is full */
#define DDS_ERR_NOENTITY (DDS_ERRNO_BASE - 3) /* no writer of that topic */
#define DDS_ERR_SEND_ERR (DDS_ERRNO_BASE - 4) /* the transport refused the sample */

/* Event service of a host OS, one to one; nothing in lumo uses them. */
#define DDS_SetEvent(TaskID, Mask) SetEvent((TaskID), (Mask))
#define DDS_GetEvent(TaskID, Mask) GetEvent((TaskID), (Mask))
#define DDS_WaitEvent(Mask) WaitEvent(Mask)
#define DDS_ClearEvent(Mask) ClearEvent(Mask)

/* Brings up the participant of Rte_Dds_GetParticipant() with its endpoints
 * and starts it; every reader then hands its samples to DDS_Recv_Adaptor.
 * 0; DDS_ERR_INVALID when there is no participant, it cannot start, or the
 * adaptor is already up; DDS_ERR_NOMEM without memory for a sample. A failed
 * call leaves nothing up and may be repeated. */
sint32 DDS_Init_Adaptor(void);
/* Takes everything DDS_Init_Adaptor brought up down again. */
void DDS_Deinit_Adaptor(void);
/* Publishes `sample` (the application's record of the topic's type) on the
 * writer of `topic_name`. 0 once it was handed to the transport for every
 * matched reader, and also while no reader is matched; DDS_ERR_INVALID for
 * null arguments or an adaptor that is not up; DDS_ERR_NOENTITY without a
 * writer of the topic; DDS_ERR_NOMEM when the history is full;
 * DDS_ERR_SEND_ERR when a send failed. sn and timestamp are not used. */
sint32 DDS_Pub_Adaptor(const char* topic_name, void* sample, uint64 sn, uint64 timestamp);

/* Application hook, called for each received sample: the reader's topic,
 * the sample deserialized into the adaptor's buffer (valid until the call
 * returns) and the size of the topic type's record, so that copying `size`
 * bytes into a record of that type stays inside it. Default: nothing. */
void DDS_Recv_Adaptor(const char* topic_name, void* payload, uint16 size);

/* The reader listener's on_data that DDS_Init_Adaptor installs. */
void dds_on_data_available(struct reader* r, Rte_Dds_Instance id);

/* The configured participant; the configuration unit defines it. Without
 * one a default gives null. */
Rte_Dds_Participant Rte_Dds_GetParticipant(void);

#ifdef __cplusplus
}
#endif

#endif

/* Static configuration of the companion publisher: participant
 * "app1_127.0.0.1" in domain 0 with one keep-last writer "w0" of
 * "domain_0_topic_0Topic" (LUMO::HelloWorld). Same layout rules as the
 * subscriber's configuration. */
#ifndef GEN_UDP_TEST_PUB_CONFIG_H
#define GEN_UDP_TEST_PUB_CONFIG_H

#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/writer.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMO_PUB_WRITER_NUM 1
#define LUMO_PUB_WRITER_HISTORY_EID_0 5 /* history.depth = resource_limit.max_samples */
#define LUMO_PUB_READER_PROXY_EID_0 5   /* max_matched_readers */
#define LUMO_PUB_MAX_TIMERS 25
#define LUMO_PUB_MAX_PROXIES 20
#define LUMO_PUB_UDP_RINGBUFF_SIZE 32768

extern struct participant lumo_ptcp;
extern const struct participant_attr lumo_ptcp_attr;
/* Writable so that the program can choose the reliability kind before
 * Rte_Dds_Init; nothing changes it afterwards. */
extern struct writer_attr lumo_writer_attrs[LUMO_PUB_WRITER_NUM];
extern struct writer lumo_writers[LUMO_PUB_WRITER_NUM];

Rte_Dds_Participant Rte_Dds_GetParticipant(void);

#ifdef __cplusplus
}
#endif

#endif

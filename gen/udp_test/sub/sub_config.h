/* Static configuration of the subscriber test program: participant
 * "app2_127.0.0.1" in domain 0 with one best-effort reader "r0" of
 * "domain_0_topic_0Topic" (LUMO::HelloWorld). Generated-style output: every
 * entity, pool and buffer is static data that the middleware fills in. */
#ifndef GEN_UDP_TEST_SUB_CONFIG_H
#define GEN_UDP_TEST_SUB_CONFIG_H

#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMO_SUB_READER_NUM 1
#define LUMO_SUB_READER_HISTORY_EID_0 5 /* history.depth = resource_limit.max_samples */
#define LUMO_SUB_WRITER_PROXY_EID_0 5   /* max_matched_writers */
#define LUMO_SUB_MAX_TIMERS 25
#define LUMO_SUB_MAX_PROXIES 20
#define LUMO_SUB_UDP_RINGBUFF_SIZE 32768

extern struct participant lumo_ptcp;
extern const struct participant_attr lumo_ptcp_attr;
extern const struct reader_attr lumo_reader_attrs[LUMO_SUB_READER_NUM];
extern struct reader lumo_readers[LUMO_SUB_READER_NUM];

/* The configured participant; no side effect (Rte_Dds_Init brings it up). */
Rte_Dds_Participant Rte_Dds_GetParticipant(void);

#ifdef __cplusplus
}
#endif

#endif

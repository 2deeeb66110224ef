/* Application interface: flat functions over handles with small result
 * codes, the listener functions the configuration installs on its readers
 * and writers, and the hooks those listeners forward to. Every function is
 * called from the application thread that runs the receive and timer
 * handlers; none takes a lock. Compiles as C11 and needs no header of the
 * core: the records come from Rte_Dds_Types.h, the entities stay opaque. */
#ifndef LUMO_RTE_RTE_DDS_ADAPTOR_H
#define LUMO_RTE_RTE_DDS_ADAPTOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/rte/Rte_Dds_Types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct reader;
struct writer;

/* ---- handles and records of the application interface ---- */

typedef uint8_t Rte_Dds_ReturnType;

#define RTE_DDS_RETCODE_OK 0
#define RTE_DDS_RETCODE_ERROR 1
#define RTE_DDS_RETCODE_UNSUPPORTED 2
#define RTE_DDS_RETCODE_BAD_PARAMETER 3
#define RTE_DDS_RETCODE_PRECONDITION_NOT_MET 4
#define RTE_DDS_RETCODE_OUT_OF_RESOURCES 5
#define RTE_DDS_RETCODE_NOT_ENABLED 6
#define RTE_DDS_RETCODE_IMMUTABLE_POLICY 7
#define RTE_DDS_RETCODE_INCONSISTENT_POLICY 8
#define RTE_DDS_RETCODE_ALREADY_DELETED 9
#define RTE_DDS_RETCODE_TIMEOUT 10
#define RTE_DDS_RETCODE_NO_DATA 11
#define RTE_DDS_RETCODE_ILLEGAL_OPERATION 12
#define RTE_DDS_RETCODE_NOT_ALLOWED_BY_SEC 13

typedef struct participant* Rte_Dds_Participant;
typedef struct reader* Rte_Dds_Reader;
typedef struct writer* Rte_Dds_Writer;
typedef int8_t Rte_Dds_Instance;

typedef struct {
    const char* name;
    Rte_Dds_Instance instance;
} Rte_Dds_TopicId;
#define DEF_RTE_DDS_TOPIC(topic, instance)                                                         \
    {                                                                                              \
        (topic), (instance)                                                                        \
    }

/* data points at the application's sample object of the topic's type. */
typedef struct {
    void* data;
} Rte_Dds_TopicData;
#define Rte_Dds_PackData(d, msg) ((d)->data = (void*)(msg))
#define Rte_Dds_UnpackData(d, msg) ((void)(d), (void)(msg))

typedef struct sample_info Rte_Dds_SampleInfo;
typedef struct lumo_entity_info Rte_Dds_Peers;
typedef struct lumo_endpoint_stat Rte_Dds_TopicStats;
typedef struct lumo_drop_stat Rte_Dds_DropStats;
typedef struct rtps_sn Rte_Dds_SequenceNumber;
#define INVALID_SEQUENCE_NUMBER                                                                    \
    {                                                                                              \
        -1, 0                                                                                      \
    }
typedef TransferStatus Rte_Dds_TransferStatus;
#define TRANSFER_STATUS_INVALID 0 /* TRANS_CODE_INVALID: not sent yet */
typedef struct reader_matched_status Rte_Dds_Reader_MatchStatus;
typedef struct writer_matched_status Rte_Dds_Writer_MatchStatus;
typedef struct reader_liveliness_status Rte_Dds_Reader_LivelinessStatus;

/* ---- participant ---- */

/* Brings the participant and its configured endpoints up and starts it.
 * A failed call leaves the participant down and may be repeated; a started
 * participant gives ILLEGAL_OPERATION. */
Rte_Dds_ReturnType Rte_Dds_Init(Rte_Dds_Participant ptcp);
/* Drains the receive ring (recv_max_pkg 0: every packet waiting). */
Rte_Dds_ReturnType Rte_Dds_Ptcp_Recv_Handler(Rte_Dds_Participant ptcp, uint32_t recv_max_pkg);
/* One tick of the timer wheel. */
Rte_Dds_ReturnType Rte_Dds_Ptcp_Timer_Handler(Rte_Dds_Participant ptcp);
/* Ticks until the next one that has work to do: a loop may sleep through the
 * n - 1 before it (lumo_event_loop_idle) as long as it still calls
 * Rte_Dds_Ptcp_Timer_Handler once per tick that passed. At least 1 for a
 * started participant; UINT32_MAX when nothing is scheduled; 0 for null. */
uint32_t Rte_Dds_Ptcp_Timer_Idle(Rte_Dds_Participant ptcp);

/* Endpoint of a topic on a started participant, or null. */
Rte_Dds_Reader Rte_Dds_GetReader(Rte_Dds_Participant ptcp, const char* topic_name);
Rte_Dds_Writer Rte_Dds_GetWriter(Rte_Dds_Participant ptcp, const char* topic_name);

/* ---- statistics and peers ---- */

Rte_Dds_ReturnType Rte_Dds_GetReaderStats(Rte_Dds_Reader r, Rte_Dds_TopicStats* stats);
Rte_Dds_ReturnType Rte_Dds_GetWriterStats(Rte_Dds_Writer w, Rte_Dds_TopicStats* stats);
/* Received traffic the participant lost or refused (full receive rings,
 * oversize datagrams, samples beyond a reliable window). Each loss is also
 * logged: the first with its own line, then at most one summary per second. */
Rte_Dds_ReturnType Rte_Dds_GetParticipantDropStats(Rte_Dds_Participant ptcp,
                                                   Rte_Dds_DropStats* stats);
/* Fills up to n entries, one per matched remote endpoint, and gives the
 * number filled; without an array (or with n 0) gives the number of matched
 * remote endpoints. See lumo_entity_info for how long remote_name lasts. */
size_t Rte_Dds_GetReaderOnlinePeers(Rte_Dds_Reader r, Rte_Dds_Peers* peers, size_t n);
size_t Rte_Dds_GetWriterOnlinePeers(Rte_Dds_Writer w, Rte_Dds_Peers* peers, size_t n);

/* ---- liveliness ---- */

/* How the reader's liveliness lease sees its matched writers. */
Rte_Dds_ReturnType Rte_Dds_GetReaderLiveliness(Rte_Dds_Reader r,
                                               Rte_Dds_Reader_LivelinessStatus* status);
/* Shows that a by-participant or by-topic writer is alive without writing
 * (automatic writers and writers without a lease need nothing). */
Rte_Dds_ReturnType Rte_Dds_AssertWriterLiveliness(Rte_Dds_Writer w);

/* ---- samples ---- */

/* Deserializes the oldest sample into data->data (taking it when take is
 * set); OK, or ERROR when none could be delivered (the object is then left
 * as it was). info may be null. A reliable reader hands each writer's
 * samples over in sequence order: one that arrived before a lower number of
 * its writer waits until that number has arrived or is known lost. */
Rte_Dds_ReturnType Rte_Dds_RxData(Rte_Dds_Reader r, bool take, Rte_Dds_TopicData* data,
                                  Rte_Dds_SampleInfo* info);
/* Publishes data->data; OUT_OF_RESOURCES when the history has no room.
 * sn, when given, receives the sample's sequence number. */
Rte_Dds_ReturnType Rte_Dds_TxData(Rte_Dds_Writer w, const Rte_Dds_TopicData* data,
                                  Rte_Dds_SequenceNumber* sn);
Rte_Dds_ReturnType Rte_Dds_Get_Sample_TxStatus(Rte_Dds_Writer w, Rte_Dds_SequenceNumber sn,
                                               Rte_Dds_TransferStatus* status);

/* ---- names and private data ---- */

const char* Rte_Dds_Reader_Get_TopicName(Rte_Dds_Reader r);
const char* Rte_Dds_Writer_Get_TopicName(Rte_Dds_Writer w);
Rte_Dds_ReturnType Rte_Dds_Reader_Set_Private(Rte_Dds_Reader r, void* priv);
Rte_Dds_ReturnType Rte_Dds_Writer_Set_Private(Rte_Dds_Writer w, void* priv);
void* Rte_Dds_Reader_Get_Private(Rte_Dds_Reader r);
void* Rte_Dds_Writer_Get_Private(Rte_Dds_Writer w);

/* ---- listener functions (installed by the configuration) ---- */

void Rte_Dds_Reader_On_Data(struct reader* r, Rte_Dds_Instance instance);
void Rte_Dds_Reader_On_Matched(struct reader* r, struct reader_matched_status* status);
void Rte_Dds_Writer_On_Matched(struct writer* w, struct writer_matched_status* status);
/* Forwards the low 16 bits of sn as the counter. */
void Rte_Dds_Reader_On_E2e_Exception(struct reader* r, int64_t sn, uint32_t e2e_status);
void Rte_Dds_Reader_On_Liveliness_Changed(struct reader* r,
                                          const struct reader_liveliness_status* status);

/* ---- application hooks ----
 * Defaults: the E2E hook logs an error, the others do nothing. An
 * application replaces one by defining a function of the same name. */

void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance instance);
void Rte_Dds_Reader_OnMatch(Rte_Dds_Reader r, Rte_Dds_Reader_MatchStatus* status);
void Rte_Dds_Writer_OnMatch(Rte_Dds_Writer w, Rte_Dds_Writer_MatchStatus* status);
void Rte_Dds_Reader_OnE2eException(Rte_Dds_Reader r, uint16_t counter, uint32_t e2e_status);
/* The reader's liveliness state or its per-writer counts changed. */
void Rte_Dds_Reader_OnLivelinessChanged(Rte_Dds_Reader r,
                                        const Rte_Dds_Reader_LivelinessStatus* status);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Puts a C interface with RTE names over the core's participant, reader and writer functions,
 * turning core results into RTE_DDS_RETCODE values. Rte_Dds_Init brings a participant up; after
 * that Rte_Dds_GetReader and Rte_Dds_GetWriter look up the handles that the sample, statistics and
 * private data calls work on. Samples leave through Rte_Dds_TxData and are fetched through
 * Rte_Dds_RxData, while the listener functions at the end carry events the other way, from the
 * core to the application hooks. No state is kept here: it lives in the participant and in the
 * objects behind the handles.
 */
#include "lumo/rte/Rte_Dds_Adaptor.h"

#include <string.h>

#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/qos/wlp.h"
#include "lumo/errno.h"
#include "lumo/lumo.h"
#include "lumo/utils/log.h"

// Rte_Dds_Get_Sample_TxStatus does not translate the core's value, so the build must stop if the
// two constants ever differ.
static_assert(TRANSFER_STATUS_INVALID == TRANS_CODE_INVALID, "one meaning of 'not sent'");
// The core writes through the caller's status pointer; with another size it would write past the
// variable or leave part of it unset.
static_assert(sizeof(Rte_Dds_TransferStatus) == sizeof(TransferStatus), "same status type");

extern "C" {

/* ---- participant ---- */

Rte_Dds_ReturnType Rte_Dds_Init(Rte_Dds_Participant ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: ptcp is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    // Checked before anything is set up, so a second call leaves a running participant untouched.
    if (ptcp->started) {
        pr_warn("Repeat initialization.");
        return RTE_DDS_RETCODE_ILLEGAL_OPERATION;
    }
    // A failure here returns without a deinit; only a failed ptcp_enable is undone below.
    if (lumo_participant_init(ptcp) < 0) return RTE_DDS_RETCODE_PRECONDITION_NOT_MET;
    const int32_t ret = ptcp_enable(ptcp);
    // Any value from 0 up counts as started, not just 0.
    if (ret >= 0) return RTE_DDS_RETCODE_OK;
    /* Tear down completely, marks included, so that the caller may retry. */
    lumo_participant_deinit(ptcp);
    // ret was taken before the teardown, so the log still names the reason ptcp_enable gave.
    pr_err(ret, "Failed to start participant.");
    return RTE_DDS_RETCODE_ERROR;
}

// OK only says that a participant was given: whether anything was received is not reported.
Rte_Dds_ReturnType Rte_Dds_Ptcp_Recv_Handler(Rte_Dds_Participant ptcp, uint32_t recv_max_pkg)
{
    /* Called every wake-up: no log line for a missing participant. */
    if (ptcp == nullptr) return RTE_DDS_RETCODE_BAD_PARAMETER;
    ptcp_recv_handler(ptcp, recv_max_pkg);
    return RTE_DDS_RETCODE_OK;
}

// Like the receive handler, it reports a missing participant but nothing about the work done.
Rte_Dds_ReturnType Rte_Dds_Ptcp_Timer_Handler(Rte_Dds_Participant ptcp)
{
    if (ptcp == nullptr) return RTE_DDS_RETCODE_BAD_PARAMETER;
    ptcp_timer_handler(ptcp);
    return RTE_DDS_RETCODE_OK;
}

uint32_t Rte_Dds_Ptcp_Timer_Idle(Rte_Dds_Participant ptcp)
{
    return ptcp_timer_idle_ticks(ptcp);
}

// Null comes back for a null argument, for a participant that is not started and for an unknown
// topic alike; only the log line tells them apart.
Rte_Dds_Reader Rte_Dds_GetReader(Rte_Dds_Participant ptcp, const char* topic_name)
{
    if (ptcp == nullptr || topic_name == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: ptcp or topic_name is null.");
        return nullptr;
    }
    // Tested after the null check because it reads through ptcp. Look handles up after
    // Rte_Dds_Init, not before.
    if (!ptcp->started) {
        pr_err(ERR_INVALID, "Bad parameter: ptcp hasn't been inited.");
        return nullptr;
    }
    reader* r = ptcp_get_reader_with_topic(ptcp, topic_name);
    if (r == nullptr) pr_err(ERR_INVALID, "Get reader(%s) fail.", topic_name);
    return r;
}

// Same order of checks and same three ways to get null as Rte_Dds_GetReader.
Rte_Dds_Writer Rte_Dds_GetWriter(Rte_Dds_Participant ptcp, const char* topic_name)
{
    if (ptcp == nullptr || topic_name == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: ptcp or topic_name is null.");
        return nullptr;
    }
    if (!ptcp->started) {
        pr_err(ERR_INVALID, "Bad parameter: ptcp hasn't been inited.");
        return nullptr;
    }
    writer* w = ptcp_get_writer_with_topic(ptcp, topic_name);
    if (w == nullptr) pr_err(ERR_INVALID, "Get writer(%s) fail.", topic_name);
    return w;
}

/* ---- statistics and peers ---- */

Rte_Dds_ReturnType Rte_Dds_GetReaderStats(Rte_Dds_Reader r, Rte_Dds_TopicStats* stats)
{
    if (r == nullptr || stats == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r or stats is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    // Cleared first, so that a field the core leaves alone reads 0 and not what the caller had
    // there before.
    memset(stats, 0, sizeof(*stats));
    return reader_get_status(r, stats) != 0 ? RTE_DDS_RETCODE_ERROR : RTE_DDS_RETCODE_OK;
}

// Unlike the statistics calls, this does not clear status first, so its content should be used
// only after RTE_DDS_RETCODE_OK.
Rte_Dds_ReturnType Rte_Dds_GetReaderLiveliness(Rte_Dds_Reader r,
                                               Rte_Dds_Reader_LivelinessStatus* status)
{
    if (r == nullptr || status == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r or status is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    return wlp_reader_get_status(r, status) != 0 ? RTE_DDS_RETCODE_ERROR : RTE_DDS_RETCODE_OK;
}

Rte_Dds_ReturnType Rte_Dds_AssertWriterLiveliness(Rte_Dds_Writer w)
{
    // A writer without attributes is refused as well, before the core sees it; both cases share
    // one return code and one log line.
    if (w == nullptr || w->attr == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    writer_assert_liveliness(w);
    return RTE_DDS_RETCODE_OK;
}

Rte_Dds_ReturnType Rte_Dds_GetWriterStats(Rte_Dds_Writer w, Rte_Dds_TopicStats* stats)
{
    if (w == nullptr || stats == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w or stats is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    // Cleared for the same reason as in Rte_Dds_GetReaderStats.
    memset(stats, 0, sizeof(*stats));
    return writer_get_status(w, stats) != 0 ? RTE_DDS_RETCODE_ERROR : RTE_DDS_RETCODE_OK;
}

// The drop counters belong to the participant as a whole, so no reader or writer is needed. They
// are not cleared here before the core is asked.
Rte_Dds_ReturnType Rte_Dds_GetParticipantDropStats(Rte_Dds_Participant ptcp,
                                                   Rte_Dds_DropStats* stats)
{
    if (ptcp == nullptr || stats == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: ptcp or stats is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    return ptcp_get_drop_stats(ptcp, stats) != 0 ? RTE_DDS_RETCODE_ERROR : RTE_DDS_RETCODE_OK;
}

// A null reader also gives 0, so the count alone cannot tell a bad handle from a reader without
// peers; the log can.
size_t Rte_Dds_GetReaderOnlinePeers(Rte_Dds_Reader r, Rte_Dds_Peers* peers, size_t n)
{
    if (r == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r is null.");
        return 0;
    }
    /* Without an array (or with n 0) the call asks for the count: not an
     * error, so nothing is logged. */
    return reader_get_onlinepeers(r, peers, n);
}

size_t Rte_Dds_GetWriterOnlinePeers(Rte_Dds_Writer w, Rte_Dds_Peers* peers, size_t n)
{
    if (w == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w is null.");
        return 0;
    }
    // As for readers, a null array or n 0 goes through without a log line.
    return writer_get_onlinepeers(w, peers, n);
}

/* ---- samples ---- */

Rte_Dds_ReturnType Rte_Dds_RxData(Rte_Dds_Reader r, bool take, Rte_Dds_TopicData* data,
                                  Rte_Dds_SampleInfo* info)
{
    /* Without a sample object the reader could only fail, and the caller
     * would take its own mistake for an empty reader. */
    if (r == nullptr || data == nullptr || data->data == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r or data is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    // An empty reader ends up as RTE_DDS_RETCODE_ERROR too, so a caller that polls must expect
    // this code in normal running. info is passed on unchecked and does not count as a bad
    // parameter when null.
    return reader_get_sample(r, data->data, 0, info, take) ? RTE_DDS_RETCODE_OK
                                                           : RTE_DDS_RETCODE_ERROR;
}

Rte_Dds_ReturnType Rte_Dds_TxData(Rte_Dds_Writer w, const Rte_Dds_TopicData* data,
                                  Rte_Dds_SequenceNumber* sn)
{
    /* A missing sample is the caller's fault, not an exhausted history. */
    if (w == nullptr || data == nullptr || data->data == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w or data is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    /* Back-pressure, not a failure: the application tries again once the
     * readers have acknowledged (it is told by OUT_OF_RESOURCES, the log is
     * not). */
    if (writer_flow_blocked(w)) return RTE_DDS_RETCODE_OUT_OF_RESOURCES;
    // Reached only when the writer is not blocked. From here on a failure is logged, though it
    // returns the same code as back-pressure.
    const struct rtps_sn got = writer_submit_sample(w, data->data, 0);
    // RTPS marks an unknown sequence number with -1 in the high half; real numbers start at 1,
    // with high 0. The low half need not be looked at.
    if (got.high == -1) {
        // Both attr and the name may be null, and printing a null pointer with %s is undefined,
        // hence the replacement text.
        const char* topic = w->attr != nullptr ? w->attr->ep_attr.topic_name : nullptr;
        pr_err(ERR_NOMEM, "Writer (%s) create cache change fail.",
               topic != nullptr ? topic : "null");
        return RTE_DDS_RETCODE_OUT_OF_RESOURCES;
    }
    // The number is optional and written only on success; on any other return the caller's
    // variable keeps its old value. Keep it if Rte_Dds_Get_Sample_TxStatus is to be asked about
    // this sample.
    if (sn != nullptr) *sn = got;
    return RTE_DDS_RETCODE_OK;
}

Rte_Dds_ReturnType Rte_Dds_Get_Sample_TxStatus(Rte_Dds_Writer w, Rte_Dds_SequenceNumber sn,
                                               Rte_Dds_TransferStatus* status)
{
    if (w == nullptr || status == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w or status is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    // sn is handed on as it is; status is not preset here, so read it only after
    // RTE_DDS_RETCODE_OK.
    return writer_get_sample_status(w, sn, status) != 0 ? RTE_DDS_RETCODE_ERROR
                                                        : RTE_DDS_RETCODE_OK;
}

/* ---- names and private data ---- */

const char* Rte_Dds_Reader_Get_TopicName(Rte_Dds_Reader r)
{
    if (r == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r is null.");
        return nullptr;
    }
    return reader_get_topicname(r);
}

const char* Rte_Dds_Writer_Get_TopicName(Rte_Dds_Writer w)
{
    if (w == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w is null.");
        return nullptr;
    }
    return writer_get_topicname(w);
}

// A null priv is refused, so a pointer once set can be replaced through this call but not cleared.
Rte_Dds_ReturnType Rte_Dds_Reader_Set_Private(Rte_Dds_Reader r, void* priv)
{
    if (r == nullptr || priv == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r or private is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    reader_set_private(r, priv);
    return RTE_DDS_RETCODE_OK;
}

// Refuses a null priv just as the reader's version does.
Rte_Dds_ReturnType Rte_Dds_Writer_Set_Private(Rte_Dds_Writer w, void* priv)
{
    if (w == nullptr || priv == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w or private is null.");
        return RTE_DDS_RETCODE_BAD_PARAMETER;
    }
    writer_set_private(w, priv);
    return RTE_DDS_RETCODE_OK;
}

void* Rte_Dds_Reader_Get_Private(Rte_Dds_Reader r)
{
    if (r == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: r is null.");
        return nullptr;
    }
    return reader_get_private(r);
}

void* Rte_Dds_Writer_Get_Private(Rte_Dds_Writer w)
{
    if (w == nullptr) {
        pr_err(ERR_INVALID, "Bad parameter: w is null.");
        return nullptr;
    }
    return writer_get_private(w);
}

/* ---- listener functions ---- */

void Rte_Dds_Reader_On_Data(struct reader* r, instance_id instance)
{
    // The hook gets the reader and the instance but no data; it can fetch the sample with
    // Rte_Dds_RxData. Without a hook from the application the weak default runs and does nothing.
    Rte_Dds_RxIndication(r, instance);
}

void Rte_Dds_Reader_On_Matched(struct reader* r, struct reader_matched_status* status)
{
    // status is forwarded as a pointer, with no copy made here.
    Rte_Dds_Reader_OnMatch(r, status);
}

void Rte_Dds_Writer_On_Matched(struct writer* w, struct writer_matched_status* status)
{
    Rte_Dds_Writer_OnMatch(w, status);
}

// Reduces the 64-bit number to the 16-bit counter the hook expects: 65541 becomes 5, and so does 5
// itself, so numbers 65536 apart look the same to the hook.
void Rte_Dds_Reader_On_E2e_Exception(struct reader* r, int64_t sn, uint32_t e2e_status)
{
    /* The E2E counter is the sequence number modulo 2^16. */
    Rte_Dds_Reader_OnE2eException(r, (uint16_t)((uint64_t)sn & 0xFFFFu), e2e_status);
}

void Rte_Dds_Reader_On_Liveliness_Changed(struct reader* r,
                                          const struct reader_liveliness_status* status)
{
    // The status is const on this path: the hook may read it but not change it.
    Rte_Dds_Reader_OnLivelinessChanged(r, status);
}

} /* extern "C" */

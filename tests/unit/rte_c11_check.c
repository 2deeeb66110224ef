/* The application headers as a C11 translation unit sees them, with no other
 * header of the system on the include path. Nothing runs: compiling this
 * file is the check. */
#include <stddef.h>

#include "lumo/lumo.h"
#include "lumo/rte/Dds_Adaptor_Interface.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"

/* Checked at compile time because a changed width or value would otherwise go unnoticed by C
   callers built against these headers. */
_Static_assert(sizeof(Rte_Dds_ReturnType) == 1, "result codes are one byte");
_Static_assert(RTE_DDS_RETCODE_NOT_ALLOWED_BY_SEC == 13, "last result code");
_Static_assert(sizeof(Rte_Dds_TopicStats) == 9 * sizeof(size_t), "nine counters");
/* Together with the size check this rules out padding and pins event_bitmap as the last counter.
   The statistics tests depend on it: they list the counters by position and compare whole
   structures bytewise. */
_Static_assert(offsetof(Rte_Dds_TopicStats, event_bitmap) == 8 * sizeof(size_t), "counter order");
/* 16 is a 12-byte prefix and a 4-byte entity id; 8 is two 32-bit halves. */
_Static_assert(sizeof(struct rtps_guid) == 16 && sizeof(Rte_Dds_SequenceNumber) == 8, "wire sizes");
_Static_assert(sizeof(Rte_Dds_TransferStatus) == 2, "transfer status is 16 bits");
_Static_assert(LOCATOR_KIND_UDPv4 == 1 && LOCATOR_KIND_INVALID == -1, "locator kinds");
_Static_assert(DDS_ERR_INVALID == -9001 && DDS_ERR_SEND_ERR == -9004, "adaptor results");
_Static_assert(sizeof(sint32) == 4 && sizeof(uint16) == 2 && TRUE == 1, "platform types");

/* A static object needs a constant initializer in C, so this also proves that the macro expands to
   one. */
static const Rte_Dds_TopicId rte_c11_topic = DEF_RTE_DDS_TOPIC("t", 0);

/* Declared first so that builds which warn about missing prototypes accept the external function. */
int rte_c11_check(Rte_Dds_Participant ptcp, Rte_Dds_Reader r, Rte_Dds_Writer w);

int rte_c11_check(Rte_Dds_Participant ptcp, Rte_Dds_Reader r, Rte_Dds_Writer w)
{
    int sample = 0;
    Rte_Dds_TopicData d;
    Rte_Dds_SampleInfo info;
    Rte_Dds_SequenceNumber sn = INVALID_SEQUENCE_NUMBER;
    Rte_Dds_Peers peers[2];
    Rte_Dds_PackData(&d, &sample);
    Rte_Dds_UnpackData(&d, &sample);
    if (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) return -1;
    (void)Rte_Dds_GetReaderOnlinePeers(r, peers, 2);
    (void)Rte_Dds_TxData(w, &d, &sn);
    (void)lumo_recv_should_rework(ptcp);
    if (TRANSFER_STATUS_INVALID != 0) return -2;
    if (DDS_Init_Adaptor() != 0) return -3;
    if (DDS_Pub_Adaptor("t", &sample, 0u, 0u) != 0) return -4;
    /* Takes the instance from the constant above, so the topic is used as well as defined. */
    dds_on_data_available(r, rte_c11_topic.instance);
    DDS_Recv_Adaptor("t", &sample, (uint16)sizeof(sample));
    DDS_Deinit_Adaptor();
    return Rte_Dds_RxData(r, true, &d, &info) + rte_c11_topic.instance;
}

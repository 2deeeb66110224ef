/* hello_pubsub: a writer and a reader of "hello" in one participant. Every
 * 100 ms the writer publishes a sample; the reader takes and prints it. Ends
 * after 10 samples. */
#include <stdio.h>

#include "HelloWorldPlugin.h"
#include "hello_config.h"
#include "lumo_aux/lumo_aux.h"

int main(void)
{
    lumo_event_loop* loop = lumo_event_loop_create(5); /* 5 ms timer ticks */
    if (loop == NULL) return 1;
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    while (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK)
        (void)lumo_event_loop_wait(loop); /* retry on the next tick */
    Rte_Dds_Writer w = Rte_Dds_GetWriter(ptcp, "hello");
    Rte_Dds_Reader r = Rte_Dds_GetReader(ptcp, "hello");

    LUMO_HelloWorld out, in;
    LUMO_HelloWorld_init(&out);
    LUMO_HelloWorld_init(&in);
    Rte_Dds_TopicData tx, rx;
    Rte_Dds_PackData(&tx, &out);
    Rte_Dds_PackData(&rx, &in);

    int sent = 0, received = 0, ticks = 0;
    while (received < 10) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_TIMER) {
            (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
            if (++ticks % 20 == 0 && sent < 10) {
                out.id = ++sent;
                snprintf(out.msg, sizeof(out.msg), "hello %d", sent);
                Rte_Dds_SequenceNumber sn;
                if (Rte_Dds_TxData(w, &tx, &sn) != RTE_DDS_RETCODE_OK) return 1;
            }
        }
        /* Datagrams, and this participant's own samples. */
        (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        Rte_Dds_SampleInfo info;
        while (Rte_Dds_RxData(r, true, &rx, &info) == RTE_DDS_RETCODE_OK) {
            received++;
            printf("received %d: %s\n", (int)in.id, in.msg);
        }
    }
    return 0;
}

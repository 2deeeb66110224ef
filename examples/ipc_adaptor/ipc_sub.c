/* ipc_sub: receives the samples of ipc_pub through the adaptor's hook
 * DDS_Recv_Adaptor, over the IPC transport only, and prints one line per
 * sample: "recv <topic> <id> <msg>".
 *
 *   ipc_sub [--count N]
 *     --count N  exit with status 0 once N samples of each topic arrived
 *                (default 10), 0 for ever */
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HelloWorldPlugin.h"
#include "ipc_sub_config.h"
#include "lumo/rte/Dds_Adaptor_Interface.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"

static uint32_t received_rel, received_be;

/* Called for every received sample, on the thread that runs the receive
 * handler. payload is valid during the call only. */
void DDS_Recv_Adaptor(const char* topic_name, void* payload, uint16 size)
{
    LUMO_HelloWorld s;
    if (size != sizeof(s)) {
        printf("recv %s: unexpected size %u\n", topic_name, (unsigned)size);
        return;
    }
    memcpy(&s, payload, size);
    s.msg[sizeof(s.msg) - 1] = '\0';
    if (strcmp(topic_name, "ipc_reliable") == 0) received_rel++;
    if (strcmp(topic_name, "ipc_best_effort") == 0) received_be++;
    printf("recv %s %d %s\n", topic_name, (int)s.id, s.msg);
}

int main(int argc, char** argv)
{
    uint32_t count = 10;
    if (argc == 3 && strcmp(argv[1], "--count") == 0) {
        if (!lumo_parse_u32(argv[2], 0, 1000000, &count)) argc = 0;
    } else if (argc != 1) {
        argc = 0;
    }
    if (argc == 0) {
        fprintf(stderr, "usage: ipc_sub [--count N]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);

    lumo_event_loop* loop = lumo_event_loop_create(5);
    if (loop == NULL) return 1;
    while (DDS_Init_Adaptor() != 0)
        (void)lumo_event_loop_wait(loop);
    printf("ipc_sub up\n");
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    while (count == 0 || received_rel < count || received_be < count) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        /* DDS_Recv_Adaptor runs inside the receive handler */
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if (flags & LUMO_EV_TIMER) (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
    }
    printf("ipc_sub done: %u reliable, %u best-effort\n", (unsigned)received_rel,
           (unsigned)received_be);
    DDS_Deinit_Adaptor();
    return 0;
}

/* ipc_pub: publishes LUMO::HelloWorld samples by topic name through the DDS
 * adaptor interface, over the IPC transport only. Every period it sends the
 * same id on "ipc_reliable" and "ipc_best_effort".
 *
 *   ipc_pub [--count N] [--period MS]
 *     --count N    samples per topic, 0 for ever (default 0)
 *     --period MS  time between samples, 1..60000 (default 100)
 *
 * After the last sample it serves the channel one more second (a reliable
 * reader may still ask for a repair) and exits with status 0. */
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HelloWorldPlugin.h"
#include "ipc_pub_config.h"
#include "lumo/rte/Dds_Adaptor_Interface.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"

#define TICK_MS 5u
#define LINGER_MS 1000u

static const char* const topics[] = {"ipc_reliable", "ipc_best_effort"};

int main(int argc, char** argv)
{
    uint32_t count = 0, period_ms = 100;
    for (int i = 1; i < argc; i += 2) {
        const bool is_count = strcmp(argv[i], "--count") == 0;
        const bool is_period = strcmp(argv[i], "--period") == 0;
        if ((!is_count && !is_period) || i + 1 >= argc ||
            !(is_count ? lumo_parse_u32(argv[i + 1], 0, 1000000, &count)
                       : lumo_parse_u32(argv[i + 1], 1, 60000, &period_ms))) {
            fprintf(stderr, "usage: %s [--count N] [--period MS]\n", argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IONBF, 0);

    lumo_event_loop* loop = lumo_event_loop_create(TICK_MS);
    if (loop == NULL) return 1;
    while (DDS_Init_Adaptor() != 0)
        (void)lumo_event_loop_wait(loop); /* again on the next tick */
    printf("ipc_pub up\n");
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();

    LUMO_HelloWorld sample;
    LUMO_HelloWorld_init(&sample);
    uint32_t sent = 0, ticks = 0, linger = 0;
    const uint32_t every = (period_ms + TICK_MS - 1) / TICK_MS;
    for (;;) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if (!(flags & LUMO_EV_TIMER)) continue;
        (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
        if (count != 0 && sent == count) {
            if (++linger * TICK_MS >= LINGER_MS) break;
            continue;
        }
        if (++ticks % every != 0) continue;
        sample.id = (int32_t)++sent;
        snprintf(sample.msg, sizeof(sample.msg), "HelloIPC %u", (unsigned)sent);
        for (size_t t = 0; t < sizeof(topics) / sizeof(topics[0]); t++) {
            const sint32 rc = DDS_Pub_Adaptor(topics[t], &sample, sent, 0);
            if (rc != 0) printf("publish %s %u failed: %d\n", topics[t], (unsigned)sent, (int)rc);
        }
    }
    printf("ipc_pub done: %u samples per topic\n", (unsigned)sent);
    DDS_Deinit_Adaptor();
    return 0;
}

/* Subscriber test program: brings up the configured participant, subscribes
 * to "domain_0_topic_0Topic" (LUMO::HelloWorld), drives the middleware from
 * its own loop of 5 ms ticks (woken only for ticks with work), takes at most
 * one sample per check and ends with exit status 0 once SUCCESS_CNT samples
 * were read (status 1 when SIGINT or SIGTERM stopped it first). Either way it
 * tears its participant down before it returns, so that peers see it leave at
 * once. Takes no options. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "HelloWorldPlugin.h"
#include "lumo/errno.h"
#include "lumo/lumo.h"
#include "lumo/lumo_opts.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo/utils/log.h"
#include "lumo_aux/lumo_aux.h"
#include "sub_config.h"

/* SUCCESS_CNT and EVENT_CYCLE_MS: lumo_opts.h. */
#define LUMO_LOOP_CYCLE_MS 5
#define LUMO_APP_LOOP_PERIOD_MS 5

#define LUMO_TEST_PASS 0
#define LUMO_TEST_CONTINUE 1
#define LUMO_TEST_AGAIN 1
#define LUMO_TEST_FAIL (-1)

static_assert(EVENT_CYCLE_MS >= LUMO_LOOP_CYCLE_MS, "a check needs at least one wake-up");
/* The participant's timer wheel ticks once per timer flag of the loop. */
static_assert(LUMO_APP_LOOP_PERIOD_MS == LUMO_SCHED_PERIOD_MS, "loop period is the timer tick");
static_assert(SUCCESS_CNT > 0, "the run needs a goal");

static int32_t grx_ok_cnt;
static LUMO_HelloWorld sample2;
static Rte_Dds_TopicData data_r;
static Rte_Dds_Reader r;
static Rte_Dds_SampleInfo Sample_info;

/* POSIX hosts need no socket library start-up or clean-up. */
static void socket_library_startup(void) {}

static void socket_library_cleanup(void) {}

static Rte_Dds_Participant app_init(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    if (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) {
        pr_err(ERR_INVALID, "Rte_Dds_Init fail !");
        return NULL;
    }
    pr_info("Rte_Dds_Init OK!.\n");
    LUMO_HelloWorld_init(&sample2);
    data_r.data = &sample2;
    r = Rte_Dds_GetReader(ptcp, "domain_0_topic_0Topic");
    return ptcp;
}

static int32_t on_event(void)
{
    Rte_Dds_TopicStats stats;
    memset(&stats, 0, sizeof(stats));
    if (Rte_Dds_GetReaderStats(r, &stats) != RTE_DDS_RETCODE_OK)
        pr_err(ERR_FAULT, "peers match failed!");

    if (Rte_Dds_RxData(r, true, &data_r, &Sample_info) == RTE_DDS_RETCODE_OK) {
        grx_ok_cnt++;
        pr_info("--------rx msg[%d] : sample msg = %s\n", (int)grx_ok_cnt, sample2.msg);
    }
    return grx_ok_cnt >= SUCCESS_CNT ? LUMO_TEST_PASS : LUMO_TEST_CONTINUE;
}

/* Timer periods since the last check; the main loop also reads it to know
 * when the next check is due. */
static int32_t loop_cnt;

static int32_t app_loop(uint32_t timer_ms)
{
    (void)timer_ms;
    if (++loop_cnt < EVENT_CYCLE_MS / LUMO_LOOP_CYCLE_MS) return LUMO_TEST_CONTINUE;
    loop_cnt = 0;
    return on_event();
}

/* Periods the loop may sleep through: until the participant's next timer
 * or the next check, whichever comes first. */
static uint32_t app_idle_periods(Rte_Dds_Participant ptcp)
{
    const uint32_t to_check = (uint32_t)(EVENT_CYCLE_MS / LUMO_LOOP_CYCLE_MS - loop_cnt);
    const uint32_t to_timer = Rte_Dds_Ptcp_Timer_Idle(ptcp);
    return to_timer < to_check ? to_timer : to_check;
}

int main(int argc, char** argv)
{
    socket_library_startup();
    setvbuf(stdout, NULL, _IONBF, 0);
    if (lumo_stop_on_signals() != 0) pr_warn("SIGINT/SIGTERM not handled: no orderly stop");

    lumo_event_loop* loop = lumo_event_loop_create(LUMO_APP_LOOP_PERIOD_MS);
    if (loop == NULL) {
        /* Without the loop nothing would ever wake the main thread. */
        pr_err(ERR_NOMEM, "event loop not created");
        socket_library_cleanup();
        return 1;
    }

    Rte_Dds_Participant ptcp;
    while ((ptcp = app_init(argc, argv)) == NULL) {
        if (lumo_stop_requested() != 0) {
            socket_library_cleanup();
            return 1;
        }
        /* At most one attempt per timer tick: a persistent failure must not
         * spin the core and flood the log. */
        while ((lumo_event_loop_wait(loop) & LUMO_EV_TIMER) == 0) {
        }
    }

    /* periods of the start-up are no ticks of the participant */
    (void)lumo_event_loop_periods(loop);
    int32_t ret = LUMO_TEST_CONTINUE;
    while (ret != LUMO_TEST_PASS && lumo_stop_requested() == 0) {
        /* The loop wakes for traffic, for the participant's next timer and
         * for the next check, not every period; a wake-up runs one tick and
         * one step of app_loop per period that passed, as if woken for each. */
        lumo_event_loop_idle(loop, app_idle_periods(ptcp));
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if (flags & LUMO_EV_TIMER) {
            for (uint32_t n = lumo_event_loop_periods(loop); n > 0 && ret != LUMO_TEST_PASS; n--) {
                (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
                ret = app_loop(LUMO_LOOP_CYCLE_MS);
            }
        }
    }

    if (ret == LUMO_TEST_PASS)
        pr_info("~~~ Run successfully ~~~");
    else
        pr_info("~~~ Stopped by signal %d after %d samples ~~~", lumo_stop_requested(),
                (int)grx_ok_cnt);
    /* Writers, readers and the participant announce that they leave. */
    lumo_participant_deinit(ptcp);
    socket_library_cleanup();
    return ret == LUMO_TEST_PASS ? 0 : 1;
}

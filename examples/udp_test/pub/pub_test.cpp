/* Companion publisher of the subscriber test program: brings up
 * "app1_127.0.0.1" and publishes LUMO::HelloWorld samples with id 1, 2, ...
 * on "domain_0_topic_0Topic" from the same 5 ms event loop. It ends after its
 * count or on SIGINT/SIGTERM, and then tears its participant down, so that
 * peers see it leave at once rather than at the end of its lease. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../lab_stats.h"
#include "HelloWorldPlugin.h"
#include "lumo/errno.h"
#include "lumo/lumo.h"
#include "lumo/lumo_opts.h"
#include "lumo/port/sys.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo/utils/log.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"
#ifdef PUB_CONFIG_HEADER
#include PUB_CONFIG_HEADER
#else
#include "pub_config.h"
#endif

// The command line is parsed into pub_options, and main copies the choices into the configured
// writer attributes before it brings the participant up. One loop then does everything on one
// thread: received data is handled on its flag, while protocol timers, statistics, liveliness and
// publishing run on timer flags. The sample is packed once and then only changed in place before
// each send. After the last sample the loop goes on serving the participant for a while, and
// teardown comes last.
#define LUMO_APP_LOOP_PERIOD_MS 5
/* The participant's timer wheel ticks once per timer flag of the loop. */
static_assert(LUMO_APP_LOOP_PERIOD_MS == LUMO_SCHED_PERIOD_MS, "loop period is the timer tick");
#define PUB_EXIT_USAGE 2
// One hour. The same limit applies to the period, lease, assertion and statistics options.
#define PUB_PERIOD_MAX_MS 3600000u
#define PUB_LINGER_MS 1000u

struct pub_options {
    uint32_t count; /* 0: for ever */
    uint32_t period_ms;
    bool reliable;
    int liveliness;     /* LIVELINESS_KIND_*, -1: as configured */
    uint32_t lease_ms;  /* 0: as configured */
    uint32_t assert_ms; /* 0: never asserted apart from writing */
    uint32_t stats_ms;  /* 0: no statistics lines */
    bool keep_all;      /* keep-all history instead of the configured keep-last */
    uint32_t first_id;  /* id of the first sample */
};

static void pub_usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s [--count N] [--period MS] [--reliable | --best-effort]\n"
            "          [--liveliness KIND] [--lease MS] [--assert-period MS] [--stats MS]\n"
            "          [--keep-all] [--first-id N] [--help]\n"
            "  --count N      samples to publish, 0 for ever (default 0)\n"
            "  --period MS    time between samples in ms, 1..%u (default 100)\n"
            "  --reliable     reliable writer\n"
            "  --best-effort  best-effort writer (default)\n"
            "  --liveliness KIND  automatic, manual_by_participant or manual_by_topic\n"
            "  --lease MS     liveliness lease in ms, 1..%u; announced at half of it\n"
            "  --assert-period MS  assert the writer's liveliness every MS ms, 1..%u\n"
            "  --stats MS     print pool, heap and repair figures every MS ms and at\n"
            "                 the end, and a line per change of the matched readers\n"
            "  --keep-all     keep-all history: a reliable sample stays until acknowledged\n"
            "  --first-id N   id of the first sample, 1..2147483647 (default 1); a\n"
            "                 restarted publisher goes on where the last one stopped\n",
            prog, (unsigned)PUB_PERIOD_MAX_MS, (unsigned)PUB_PERIOD_MAX_MS,
            (unsigned)PUB_PERIOD_MAX_MS);
}

/* 0 to run, 1 after --help, PUB_EXIT_USAGE for a bad command line. */
static int pub_parse_options(int argc, char** argv, struct pub_options* o)
{
    // argc may be 0, in which case argv[0] is no usable name.
    const char* prog = argc > 0 ? argv[0] : "pub_test";
    // Every field gets its default here, so an option that is not given leaves a defined value
    // behind.
    o->count = 0;
    o->period_ms = 100;
    o->reliable = false;
    o->liveliness = -1;
    o->lease_ms = 0;
    o->assert_ms = 0;
    o->stats_ms = 0;
    o->keep_all = false;
    o->first_id = 1;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* val = NULL;
        size_t name_len = strlen(a);
        // Values may follow an equals sign or come as the next argument. "--count=5" gives
        // name_len 7 and val "5"; for "--count 5" val stays null here and is fetched below.
        const char* eq = strchr(a, '=');
        if (eq != NULL) {
            name_len = (size_t)(eq - a);
            val = eq + 1;
        }
        // The length is compared as well as the text, so a longer name such as "--counter" does
        // not pass as "--count".
        const bool is_count = name_len == 7 && strncmp(a, "--count", 7) == 0;
        const bool is_period = name_len == 8 && strncmp(a, "--period", 8) == 0;
        const bool is_lease = name_len == 7 && strncmp(a, "--lease", 7) == 0;
        const bool is_assert = name_len == 15 && strncmp(a, "--assert-period", 15) == 0;
        const bool is_kind = name_len == 12 && strncmp(a, "--liveliness", 12) == 0;
        const bool is_stats = name_len == 7 && strncmp(a, "--stats", 7) == 0;
        const bool is_first = name_len == 10 && strncmp(a, "--first-id", 10) == 0;
        if (is_lease || is_assert || is_kind || is_stats || is_first) {
            if (val == NULL) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "%s: option %s needs a value\n", prog, a);
                    return PUB_EXIT_USAGE;
                }
                // Moves i past the value, so that the for loop does not read it as an option.
                val = argv[++i];
            }
            bool ok = true;
            if (is_kind) {
                // An unknown word yields -1, which is also the mark for "as configured"; the check
                // below turns it into an error, so a typing mistake cannot pass as the default.
                o->liveliness = strcmp(val, "automatic") == 0 ? LIVELINESS_KIND_AUTOMATIC
                                : strcmp(val, "manual_by_participant") == 0
                                    ? LIVELINESS_KIND_MANUAL_BY_PARTICIPANT
                                : strcmp(val, "manual_by_topic") == 0
                                    ? LIVELINESS_KIND_MANUAL_BY_TOPIC
                                    : -1;
                ok = o->liveliness >= 0;
            } else if (is_first) {
                // The upper limit is that of the signed 32-bit id in the sample.
                ok = lumo_parse_u32(val, 1, INT32_MAX, &o->first_id);
            } else {
                // The three durations share one parse and differ only in where the result goes. 0
                // is refused because it stands for an option that was not given.
                ok = lumo_parse_u32(val, 1, PUB_PERIOD_MAX_MS,
                                    is_lease   ? &o->lease_ms
                                    : is_stats ? &o->stats_ms
                                               : &o->assert_ms);
            }
            if (!ok) {
                fprintf(stderr, "%s: bad value '%s' for %.*s\n", prog, val, (int)name_len, a);
                return PUB_EXIT_USAGE;
            }
        } else if (is_count || is_period) {
            if (val == NULL) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "%s: option %s needs a value\n", prog, a);
                    return PUB_EXIT_USAGE;
                }
                val = argv[++i];
            }
            // A count of 0 is allowed and means no limit, but a period must be at least 1 ms.
            const bool ok = is_count ? lumo_parse_u32(val, 0, UINT32_MAX, &o->count)
                                     : lumo_parse_u32(val, 1, PUB_PERIOD_MAX_MS, &o->period_ms);
            if (!ok) {
                fprintf(stderr, "%s: bad value '%s' for %.*s (%s)\n", prog, val, (int)name_len, a,
                        is_count ? "a whole number, 0 for ever" : "whole milliseconds, 1..3600000");
                return PUB_EXIT_USAGE;
            }
        } else if (eq == NULL && strcmp(a, "--reliable") == 0) {
            // If both --reliable and --best-effort are given, the later one wins. These switches
            // take no value: "--reliable=1" ends up as an unknown option.
            o->reliable = true;
        } else if (eq == NULL && strcmp(a, "--best-effort") == 0) {
            o->reliable = false;
        } else if (eq == NULL && strcmp(a, "--keep-all") == 0) {
            o->keep_all = true;
        } else if (eq == NULL && (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)) {
            pub_usage(stdout, prog);
            return 1;
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", prog, a);
            pub_usage(stderr, prog);
            return PUB_EXIT_USAGE;
        }
    }
    return 0;
}

// Makes a single attempt and returns NULL if it fails; main decides whether to try again.
static Rte_Dds_Participant pub_init(void)
{
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    if (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) {
        pr_err(ERR_INVALID, "Rte_Dds_Init fail !");
        return NULL;
    }
    pr_info("Rte_Dds_Init OK!.\n");
    return ptcp;
}

static uint64_t pub_now_ms(void)
{
    // The frequency is divided first because multiplying the counter by 1000 could overflow. At
    // 1,000,000,000 counts per second the divisor is 1,000,000. The frequency must be at least
    // 1000, or the divisor would be 0. This clock serves the deadlines in main; printed times come
    // from pub_wall_ms.
    return lumo_hr_counter() / (lumo_hr_frequency() / 1000u);
}

// Read by the match hook. It is false until main sets it just before the publishing loop, so
// matches during start-up print nothing.
static bool pub_stats_on;

/* Wall clock, comparable with the other programs' lines. */
static long long pub_wall_ms(void)
{
    uint32_t s = 0, ns = 0;
    (void)lumo_get_current_time(&s, &ns);
    // Widened before the multiplication, which would overflow 32 bits for present-day times. 5 s
    // and 250000000 ns give 5250.
    return (long long)s * 1000 + ns / 1000000;
}

/* The application hook, replacing the adaptor's do-nothing default. */
extern "C" void Rte_Dds_Writer_OnMatch(Rte_Dds_Writer w, Rte_Dds_Writer_MatchStatus* st)
{
    (void)w;
    if (pub_stats_on)
        printf("pub_test: matched current=%u t=%lld\n", (unsigned)st->current_count, pub_wall_ms());
}

int main(int argc, char** argv)
{
    struct pub_options opt;
    const int parsed = pub_parse_options(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return parsed;

    setvbuf(stdout, NULL, _IONBF, 0);
    // A failure here only costs the orderly stop, so the program carries on.
    if (lumo_stop_on_signals() != 0) pr_warn("SIGINT/SIGTERM not handled: no orderly stop");
    /* Chosen before the writer is brought up; the attributes stay fixed. */
    struct endpoint_attr* ep = &lumo_writer_attrs[0].ep_attr;
    // Reliability is always overwritten, whereas the settings below change the configuration only
    // when their option was given.
    ep->qos.reliability_kind = opt.reliable ? RELIABLE : BEST_EFFORT;
    if (opt.keep_all) ep->qos.history_kind = HISTORY_KIND_KEEP_ALL;
    if (opt.liveliness >= 0) ep->qos.liveliness_kind = (uint16_t)opt.liveliness;
    if (opt.lease_ms != 0) {
        // A lease of 1 ms would halve to 0, so the announcement period is held at 1 ms or more.
        const uint32_t half = opt.lease_ms / 2 > 0 ? opt.lease_ms / 2 : 1;
        // Milliseconds are split into whole seconds and the rest in nanoseconds: a lease of 2500
        // ms becomes 2 s and 500000000 ns, and its announcement period of 1250 ms becomes 1 s and
        // 250000000 ns.
        ep->liveliness.lease_duration.seconds = (int32_t)(opt.lease_ms / 1000);
        ep->liveliness.lease_duration.nanosec = opt.lease_ms % 1000 * 1000000u;
        ep->liveliness.announcement_period.seconds = (int32_t)(half / 1000);
        ep->liveliness.announcement_period.nanosec = half % 1000 * 1000000u;
    }

    // Created before the participant because the retries below use it for their pauses.
    lumo_event_loop* loop = lumo_event_loop_create(LUMO_APP_LOOP_PERIOD_MS);
    if (loop == NULL) {
        pr_err(ERR_NOMEM, "event loop not created");
        return 1;
    }
    Rte_Dds_Participant ptcp;
    while ((ptcp = pub_init()) == NULL) {
        // Lets a signal end a start-up that keeps failing; nothing has been published by then,
        // hence status 1.
        if (lumo_stop_requested() != 0) return 1;
        /* One attempt per timer tick at most. */
        while ((lumo_event_loop_wait(loop) & LUMO_EV_TIMER) == 0) {
        }
    }
    Rte_Dds_Writer w = Rte_Dds_GetWriter(ptcp, "domain_0_topic_0Topic");
    // The topic name must match a writer in the configuration compiled in, so trying again would
    // not help.
    if (w == NULL) {
        pr_err(ERR_NOENT, "no writer of domain_0_topic_0Topic");
        return 1;
    }
    pr_info("publishing %s, period %u ms, count %u%s", opt.reliable ? "reliable" : "best-effort",
            (unsigned)opt.period_ms, (unsigned)opt.count, opt.count == 0 ? " (for ever)" : "");

    LUMO_HelloWorld sample;
    LUMO_HelloWorld_init(&sample);
    Rte_Dds_TopicData data;
    Rte_Dds_PackData(&data, &sample);

    uint32_t sent = 0;
    // The first sample is due one full period from now, while the first assertion and statistics
    // line, if enabled, are due on the first tick.
    uint64_t next_ms = pub_now_ms() + opt.period_ms;
    uint64_t next_assert_ms = pub_now_ms();
    uint64_t next_stats_ms = pub_now_ms();
    pub_stats_on = opt.stats_ms != 0;
    while ((opt.count == 0 || sent < opt.count) && lumo_stop_requested() == 0) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        // Received data is handled on every wake-up that reports it, without waiting for the next
        // tick.
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if ((flags & LUMO_EV_TIMER) == 0) continue;
        (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);

        const uint64_t now = pub_now_ms();
        if (pub_stats_on && now >= next_stats_ms) {
            lab_stats_print("pub_test", pub_wall_ms(), ptcp, w, NULL);
            // Counted from now rather than from the previous due time, so these lines may drift;
            // the sample period below is kept more exactly.
            next_stats_ms = now + opt.stats_ms;
        }
        if (opt.assert_ms != 0 && now >= next_assert_ms) {
            (void)Rte_Dds_AssertWriterLiveliness(w);
            next_assert_ms = now + opt.assert_ms;
        }
        // At most one sample goes out per tick, so a period under 5 ms cannot be reached. With a
        // period of 100 and a due time of 1000, publishing at 1003 sets the next due time to 1100,
        // which evens out the delay; at 1250 it becomes 1350, and the missed samples are not made
        // up in a burst.
        if (now < next_ms) continue;
        /* After a stall publish once and start the period afresh. */
        next_ms = now - next_ms >= opt.period_ms ? now + opt.period_ms : next_ms + opt.period_ms;

        // data was packed from this sample before the loop, so changing the fields here is enough
        // for the next send. With --first-id 10 the ids run 10, 11, 12 and so on.
        sample.id = (int32_t)(opt.first_id + sent);
        snprintf(sample.msg, sizeof(sample.msg), "HelloWorld %d", (int)sample.id);
        Rte_Dds_SequenceNumber sn;
        if (Rte_Dds_TxData(w, &data, &sn) != RTE_DDS_RETCODE_OK) {
            pr_err(ERR_SEND, "tx msg[%d] failed", (int)sample.id);
            // sent is not advanced, so the same id is tried again when the next period is due and
            // the ids stay without gaps.
            continue;
        }
        sent++;
        pr_info("--------tx msg[%d] : sample msg = %s\n", (int)sample.id, sample.msg);
    }
    if (lumo_stop_requested() != 0) pr_info("~~~ Stopping on signal %d ~~~", lumo_stop_requested());
    pr_info("~~~ Published %u samples ~~~", (unsigned)sent);
    /* Keep answering for a moment, so that reliable readers can still ask
     * for the last samples. */
    const uint64_t linger_end = pub_now_ms() + PUB_LINGER_MS;
    // Runs its full second even after a stop signal. Both handlers are needed: one takes in the
    // readers' requests, the other keeps the protocol timers going.
    while (pub_now_ms() < linger_end) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if (flags & LUMO_EV_TIMER) (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
    }
    // Has to come before the teardown, since it reads the pools of the participant and the writer.
    if (pub_stats_on) lab_stats_print("pub_test", pub_wall_ms(), ptcp, w, NULL);
    /* Writers, readers and the participant announce that they leave. */
    lumo_participant_deinit(ptcp);
    pr_info("~~~ Participant torn down ~~~");
    return 0;
}

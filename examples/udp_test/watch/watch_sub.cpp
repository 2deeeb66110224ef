/* Watching subscriber of the tests: brings up its participant with one
 * reader of "domain_0_topic_0Topic" (LUMO::HelloWorld) whose reliability
 * and liveliness come from the command line, and prints one line per
 * sample, per change of the matched writers and per change of their
 * liveliness, each with the wall clock in milliseconds ("t=...") so that a
 * driver can compare it with its own clock. Built for dynamic discovery
 * (watch_sub) and for static discovery (watch_sub_static). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../lab_stats.h"
#include "HelloWorldPlugin.h"
#include "lumo/lumo_opts.h"
#include "lumo/port/sys.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"
#ifdef WATCH_CONFIG_HEADER
#include WATCH_CONFIG_HEADER
#else
#include "watch_config.h"
#endif

// Turns the command line into settings for one reader, then runs a single-threaded receive loop
// until a sample count or a run time is reached. The options are written into the first reader
// attribute record before the participant is brought up, so they have to be in place by then. Each
// wake-up passes receive and timer flags to the participant's handlers first and drains the reader
// afterwards, with one sample object reused for every read. The two limits are tested only in that
// loop, so time spent on bring-up does not count towards them.
#define WATCH_LOOP_PERIOD_MS 5
// The main loop runs the timer handler once per timer flag, so a different loop period would make
// the participant's timers run too fast or too slow.
static_assert(WATCH_LOOP_PERIOD_MS == LUMO_SCHED_PERIOD_MS, "loop period is the timer tick");
#define WATCH_EXIT_USAGE 2
#define WATCH_MAX 3600000u

// parse() fills this in completely; main() then treats 0 or -1 in a field as "leave the
// configuration alone" or "no limit".
struct watch_options {
    uint32_t count;   /* samples to take before ending, 0: no limit */
    uint32_t seconds; /* run time, 0: no limit */
    bool reliable;
    int liveliness;    /* LIVELINESS_KIND_*, -1: as configured */
    uint32_t lease_ms; /* 0: as configured */
    uint32_t stats_ms; /* 0: no statistics lines */
    bool keep_all;     /* keep-all history instead of the configured keep-last */
};

static long long now_ms(void)
{
    uint32_t s = 0, ns = 0;
    (void)lumo_get_current_time(&s, &ns);
    // Widened before the multiplication, because present-day seconds times 1000 exceed 32 bits.
    // Nanoseconds are truncated: 1999999 ns counts as 1 ms.
    return (long long)s * 1000 + ns / 1000000;
}

/* The publishers of the tests write "<word> <id>" ("HelloWorld 7", "hello 7"). */
static bool text_ends_in_id(const char* msg, size_t cap, int32_t id)
{
    // A result equal to cap means that no terminator lies inside the array, and strrchr below
    // would then read past its end.
    const size_t n = strnlen(msg, cap);
    if (n == cap) return false;
    const char* sp = strrchr(msg, ' ');
    // Room for the longest 32-bit value, "-2147483648", which takes 12 bytes with its terminator.
    char digits[16];
    snprintf(digits, sizeof(digits), "%d", (int)id);
    // Compared as text, so "hello 07" does not match id 7, and a message without a space fails as
    // well.
    return sp != NULL && strcmp(sp + 1, digits) == 0;
}

static const char* state_name(uint8_t s)
{
    return s == READER_LIVELINESS_ALIVE       ? "alive"
           : s == READER_LIVELINESS_NOT_ALIVE ? "not_alive"
                                              : "unknown";
}

/* The application hooks, replacing the adaptor's do-nothing defaults. */
extern "C" void Rte_Dds_Reader_OnLivelinessChanged(Rte_Dds_Reader r,
                                                   const Rte_Dds_Reader_LivelinessStatus* st)
{
    (void)r;
    printf("watch_sub: liveliness state=%s alive=%u not_alive=%u t=%lld\n", state_name(st->state),
           (unsigned)st->alive_count, (unsigned)st->not_alive_count, now_ms());
}

extern "C" void Rte_Dds_Reader_OnMatch(Rte_Dds_Reader r, Rte_Dds_Reader_MatchStatus* st)
{
    (void)r;
    printf("watch_sub: matched current=%u t=%lld\n", (unsigned)st->current_count, now_ms());
}

static void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s [--count N] [--seconds S] [--reliable | --best-effort]\n"
            "          [--liveliness KIND] [--lease MS] [--stats MS] [--keep-all] [--help]\n"
            "  --count N      end with status 0 after N samples (default 0: no limit)\n"
            "  --seconds S    end with status 0 after S s (default 0: no limit)\n"
            "  --reliable     reliable reader\n"
            "  --best-effort  best-effort reader (default)\n"
            "  --liveliness KIND  automatic, manual_by_participant or manual_by_topic\n"
            "  --lease MS     liveliness lease in ms, 1..%u\n"
            "  --stats MS     print pool and heap figures every MS ms\n"
            "  --keep-all     keep-all history instead of the configured keep-last\n",
            prog, (unsigned)WATCH_MAX);
}

/* 0 to run, 1 after --help, WATCH_EXIT_USAGE on a bad command line. */
static int parse(int argc, char** argv, struct watch_options* o)
{
    *o = {0, 0, false, -1, 0, 0, false};
    // Flags without a value consume one argument and continue; the others fall through, take the
    // next argument as v and skip it at the bottom. With "--count 3 --reliable", i goes from 1 to
    // 2 there and the loop header moves it on to 3.
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--reliable") == 0) {
            o->reliable = true;
            continue;
        }
        if (strcmp(a, "--best-effort") == 0) {
            o->reliable = false;
            continue;
        }
        if (strcmp(a, "--keep-all") == 0) {
            o->keep_all = true;
            continue;
        }
        // Returns at once, so arguments after --help are not checked.
        if (strcmp(a, "--help") == 0) {
            usage(stdout, argv[0]);
            return 1;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        bool ok;
        if (strcmp(a, "--count") == 0) {
            ok = lumo_parse_u32(v, 0, WATCH_MAX, &o->count);
        } else if (strcmp(a, "--seconds") == 0) {
            ok = lumo_parse_u32(v, 0, WATCH_MAX, &o->seconds);
        } else if (strcmp(a, "--stats") == 0) {
            // The lower bound is 1 here and for --lease because 0 is the value main() reads as
            // "not given".
            ok = lumo_parse_u32(v, 1, WATCH_MAX, &o->stats_ms);
        } else if (strcmp(a, "--lease") == 0) {
            ok = lumo_parse_u32(v, 1, WATCH_MAX, &o->lease_ms);
        } else if (strcmp(a, "--liveliness") == 0) {
            // A missing or unknown word yields -1, the same value as "as configured", so the check
            // below has to reject it here. NULL is tested before strcmp can see it.
            o->liveliness = v == NULL                     ? -1
                            : strcmp(v, "automatic") == 0 ? LIVELINESS_KIND_AUTOMATIC
                            : strcmp(v, "manual_by_participant") == 0
                                ? LIVELINESS_KIND_MANUAL_BY_PARTICIPANT
                            : strcmp(v, "manual_by_topic") == 0 ? LIVELINESS_KIND_MANUAL_BY_TOPIC
                                                                : -1;
            ok = o->liveliness >= 0;
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", argv[0], a);
            usage(stderr, argv[0]);
            return WATCH_EXIT_USAGE;
        }
        if (!ok) {
            fprintf(stderr, "%s: bad value for '%s'\n", argv[0], a);
            return WATCH_EXIT_USAGE;
        }
        i++;
    }
    return 0;
}

int main(int argc, char** argv)
{
    struct watch_options opt;
    const int parsed = parse(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return parsed;
    setvbuf(stdout, NULL, _IONBF, 0);

    struct endpoint_attr* ep = &lumo_reader_attrs[0].ep_attr;
    // Set unconditionally, unlike the fields below: without an option the reader is best-effort
    // whatever the configuration says.
    ep->qos.reliability_kind = opt.reliable ? RELIABLE : BEST_EFFORT;
    if (opt.keep_all) ep->qos.history_kind = HISTORY_KIND_KEEP_ALL;
    if (opt.liveliness >= 0) ep->qos.liveliness_kind = (uint16_t)opt.liveliness;
    if (opt.lease_ms != 0) {
        // Split into whole seconds and a remainder: 1500 ms becomes 1 s and 500000000 ns. The
        // remainder is at most 999 ms, so the product fits in 32 bits.
        ep->liveliness.lease_duration.seconds = (int32_t)(opt.lease_ms / 1000);
        ep->liveliness.lease_duration.nanosec = opt.lease_ms % 1000 * 1000000u;
    }

    lumo_event_loop* loop = lumo_event_loop_create(WATCH_LOOP_PERIOD_MS);
    if (loop == NULL) return 1;
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    // Retries without limit, at most once per timer tick; wake-ups without the timer flag are
    // ignored by the inner loop.
    while (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) {
        while ((lumo_event_loop_wait(loop) & LUMO_EV_TIMER) == 0) {
        }
    }
    Rte_Dds_Reader r = Rte_Dds_GetReader(ptcp, "domain_0_topic_0Topic");
    if (r == NULL) return 1;
    printf("watch_sub: started t=%lld\n", now_ms());

    LUMO_HelloWorld sample;
    LUMO_HelloWorld_init(&sample);
    Rte_Dds_TopicData data;
    // Ties data to sample, which is why the loop below can read sample after each successful
    // Rte_Dds_RxData.
    Rte_Dds_PackData(&data, &sample);
    const long long end = opt.seconds != 0 ? now_ms() + (long long)opt.seconds * 1000 : 0;
    uint32_t got = 0;
    // Due immediately, so the first statistics line comes with the first wake-up.
    long long next_stats = now_ms();
    for (;;) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if (flags & LUMO_EV_TIMER) (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
        if (opt.stats_ms != 0 && now_ms() >= next_stats) {
            lab_stats_print("watch_sub", now_ms(), ptcp, NULL, r);
            // Counted from now and not from the missed due time, so a delay does not cause a burst
            // of lines.
            next_stats = now_ms() + opt.stats_ms;
        }
        // Several samples may be waiting after one wake-up. Each one has to be checked and printed
        // before the next call reuses sample.
        while (Rte_Dds_RxData(r, true, &data, NULL) == RTE_DDS_RETCODE_OK) {
            got++;
            const bool intact = text_ends_in_id(sample.msg, sizeof(sample.msg), sample.id);
            printf("watch_sub: rx id=%d%s t=%lld\n", (int)sample.id, intact ? "" : " corrupt",
                   now_ms());
            // Tested inside the drain loop, so the run ends at exactly N samples even if more are
            // waiting. Corrupt ones count too.
            if (opt.count != 0 && got >= opt.count) {
                printf("watch_sub: received %u samples\n", (unsigned)got);
                return 0;
            }
        }
        // Tested after draining, so samples already waiting are included in the total.
        if (end != 0 && now_ms() >= end) {
            printf("watch_sub: ran %u s, %u samples\n", (unsigned)opt.seconds, (unsigned)got);
            return 0;
        }
    }
}

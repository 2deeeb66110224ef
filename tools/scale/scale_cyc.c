/* The Cyclone DDS participant of the discovery-at-scale runs
 * (tools/discovery-scale): the layout of scale_layout.h with the same QoS as
 * scale_lumo (reliable, volatile, keep last 1), the same command line and
 * the same output lines. Sends no samples. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "HelloWorld.h"
#include "dds/dds.h"
#include "lumo_aux/lumo_cmdline.h"
#include "scale_layout.h"

/* Creates four writers and four readers on the topics the layout gives this index, then watches
   how many peers each one is matched with. The expected numbers come from --index and --count
   alone, so all participants of a run must be given the same --count and different indexes. The
   main loop compares actual with expected counts after each wake-up and reports the first full
   match and the first surplus once each; both decide the exit status. */
#define SCALE_MAX_PARTICIPANTS 250u

/* The type a signal handler may portably write; the handler does nothing else, and the main loop
   acts on it. */
static volatile sig_atomic_t stop;
static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

static long long now_ms(void)
{
    /* Wall clock, so that times printed by different processes can be compared. The end of a
       --seconds run is measured on it too, so setting the clock moves that end. */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static long long cpu_ms(void)
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
    /* Seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 * 1000 +
       1300000 / 1000 = 2300 ms. */
    return ((long long)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

int main(int argc, char** argv)
{
    uint32_t index = UINT32_MAX, count = 0, seconds = 0;
    for (int i = 1; i < argc; i += 2) {
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        /* Stays false for an unknown option, which so ends in the usage text like a bad value. */
        bool ok = false;
        if (strcmp(argv[i], "--index") == 0)
            ok = lumo_parse_u32(v, 0, SCALE_MAX_PARTICIPANTS - 1, &index);
        else if (strcmp(argv[i], "--count") == 0)
            ok = lumo_parse_u32(v, 1, SCALE_MAX_PARTICIPANTS, &count);
        else if (strcmp(argv[i], "--seconds") == 0)
            ok = lumo_parse_u32(v, 0, 86400, &seconds);
        else if (strcmp(argv[i], "--address") == 0)
            ok = v[0] != '\0'; /* the interface comes from CYCLONEDDS_URI */
        if (!ok) {
            fprintf(stderr,
                    "usage: %s --index I --count N --address A.B.C.D [--seconds S]\n"
                    "  participant I (0..N-1) of N; S: end after S s\n",
                    argv[0]);
            return 2;
        }
    }
    /* Also catches options left out: index starts at UINT32_MAX and count at 0. */
    if (index >= count) {
        fprintf(stderr, "%s: needs --index below --count\n", argv[0]);
        return 2;
    }
    /* Installed before the slow setup, so a signal during it is remembered and the main loop is
       not entered. */
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    dds_entity_t pp = dds_create_participant(DDS_DOMAIN_DEFAULT, NULL, NULL);
    if (pp < 0) {
        fprintf(stderr, "scale_cyc: participant: %s\n", dds_strretcode(pp));
        return 1;
    }
    /* Used for writers and readers alike: a reliable reader does not match a best-effort writer. */
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    dds_entity_t ws = dds_create_waitset(pp);
    dds_entity_t w[SCALE_ENDPOINTS], r[SCALE_ENDPOINTS];
    uint32_t want_w[SCALE_ENDPOINTS], want_r[SCALE_ENDPOINTS];
    for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++) {
        char name[32];
        /* Index 6 writes topics 6, 7, 0, 1 and reads 2, 3, 4, 5. */
        const uint32_t wt = scale_writer_topic(index, j), rt = scale_reader_topic(index, j);
        scale_topic_name(name, sizeof(name), wt);
        dds_entity_t t = dds_create_topic(pp, &LUMO_HelloWorld_desc, name, NULL, NULL);
        w[j] = dds_create_writer(pp, t, qos, NULL);
        scale_topic_name(name, sizeof(name), rt);
        t = dds_create_topic(pp, &LUMO_HelloWorld_desc, name, NULL, NULL);
        r[j] = dds_create_reader(pp, t, qos, NULL);
        if (w[j] < 0 || r[j] < 0) {
            fprintf(stderr, "scale_cyc: endpoints: %s\n", dds_strretcode(w[j] < 0 ? w[j] : r[j]));
            return 1;
        }
        /* The waitset wakes only for statuses in the mask, here changes of the matches. */
        dds_set_status_mask(w[j], DDS_PUBLICATION_MATCHED_STATUS);
        dds_set_status_mask(r[j], DDS_SUBSCRIPTION_MATCHED_STATUS);
        dds_waitset_attach(ws, w[j], 0);
        dds_waitset_attach(ws, r[j], 0);
        /* The last argument picks the opposite side: 0 counts readers for a writer. With 8
           participants, topic 0 of participant 0 is read by 1 to 4, so 4 are wanted. */
        want_w[j] = scale_peers_of(index, count, wt, 0);
        want_r[j] = scale_peers_of(index, count, rt, 1);
    }
    dds_delete_qos(qos);
    printf("scale: started t=%lld\n", now_ms());
    fflush(stdout);

    const long long end = seconds != 0 ? now_ms() + (long long)seconds * 1000 : 0;
    bool reported = false, surplus = false, surplus_reported = false;
    /* The 200 ms limit on the wait bounds how late a signal or the end time is noticed when no
       match changes. */
    while (!stop && (end == 0 || now_ms() < end)) {
        (void)dds_waitset_wait(ws, NULL, 0, DDS_MSECS(200));
        bool all = true;
        for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++) {
            dds_publication_matched_status_t pm;
            dds_subscription_matched_status_t sm;
            /* Reading the status also clears its trigger; without that the next wait would return
               at once. */
            dds_get_publication_matched_status(w[j], &pm);
            dds_get_subscription_matched_status(r[j], &sm);
            if (pm.current_count != want_w[j] || sm.current_count != want_r[j]) all = false;
            /* Unlike all, which is worked out anew each pass, surplus stays set even if the extra
               match goes away. */
            if (pm.current_count > want_w[j] || sm.current_count > want_r[j]) surplus = true;
        }
        if (all && !reported) {
            reported = true;
            printf("scale: matched t=%lld cpu=%lld\n", now_ms(), cpu_ms());
            fflush(stdout);
        }
        if (surplus && !surplus_reported) {
            surplus_reported = true;
            printf("scale: more matches than the layout has t=%lld\n", now_ms());
            fflush(stdout);
        }
    }
    printf("scale: end t=%lld cpu=%lld%s\n", now_ms(), cpu_ms(), reported ? "" : " unmatched");
    fflush(stdout);
    /* Deleting the participant also deletes the topics, endpoints and waitset created under it. */
    dds_delete(pp);
    return reported && !surplus ? 0 : 1;
}

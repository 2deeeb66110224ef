/* Shared bits of the Cyclone DDS test peers: the topic, its QoS and the
 * command-line number parsing. */
#ifndef CYC_COMMON_H
#define CYC_COMMON_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HelloWorld.h"
#include "dds/dds.h"
#include "lumo_aux/lumo_cmdline.h"

#define CYC_DOMAIN 0
#define CYC_TOPIC "domain_0_topic_0Topic"

/* Exit statuses: 0 success, 1 the run failed, 2 bad command line. */
#define CYC_EXIT_FAIL 1
#define CYC_EXIT_USAGE 2

/* Value of "--name V" or "--name=V" at argv[*i]; NULL when argv[*i] is not
 * that option. A missing value gives "" so that parsing fails visibly. */
static inline const char* cyc_opt_value(int argc, char** argv, int* i, const char* name)
{
    const size_t n = strlen(name);
    const char* a = argv[*i];
    if (strncmp(a, name, n) != 0) return NULL;
    if (a[n] == '=') return a + n + 1;
    if (a[n] != '\0') return NULL;
    if (*i + 1 >= argc) return "";
    return argv[++*i];
}

/* Liveliness of an endpoint: kind and lease; lease 0 takes the default
 * (writer: automatic, 10 s; reader: automatic, infinite). */
struct cyc_liveliness {
    dds_liveliness_kind_t kind;
    uint32_t lease_ms;
};

/* "--liveliness KIND" and "--lease MS" at argv[*i]: 1 when taken, 0 when
 * argv[*i] is neither, -1 on a bad value. */
static inline int cyc_parse_liveliness(int argc, char** argv, int* i, struct cyc_liveliness* l)
{
    const char* v;
    if ((v = cyc_opt_value(argc, argv, i, "--liveliness")) != NULL) {
        if (strcmp(v, "automatic") == 0)
            l->kind = DDS_LIVELINESS_AUTOMATIC;
        else if (strcmp(v, "manual_by_participant") == 0)
            l->kind = DDS_LIVELINESS_MANUAL_BY_PARTICIPANT;
        else if (strcmp(v, "manual_by_topic") == 0)
            l->kind = DDS_LIVELINESS_MANUAL_BY_TOPIC;
        else
            return -1;
        return 1;
    }
    if ((v = cyc_opt_value(argc, argv, i, "--lease")) != NULL)
        return lumo_parse_u32(v, 1, 3600000, &l->lease_ms) ? 1 : -1;
    return 0;
}

#define CYC_LIVELINESS_USAGE                                                                       \
    "  --liveliness K automatic (default), manual_by_participant or manual_by_topic\n"             \
    "  --lease MS     liveliness lease, 1..3600000 ms (default: writer 10 s, reader infinite)\n"

/* History chosen on the command line; by default reliable endpoints keep
 * all and best-effort ones keep the last 16. */
enum cyc_history_kind { CYC_HISTORY_DEFAULT, CYC_HISTORY_KEEP_ALL, CYC_HISTORY_KEEP_LAST };
struct cyc_history {
    enum cyc_history_kind kind;
    uint32_t depth;
};
static struct cyc_history cyc_history = {CYC_HISTORY_DEFAULT, 16};

/* "--keep-all" and "--depth N" at argv[*i]: 1 when taken, 0 when argv[*i] is
 * neither, -1 on a bad value. */
static inline int cyc_parse_history(int argc, char** argv, int* i)
{
    const char* v;
    if (strcmp(argv[*i], "--keep-all") == 0) {
        cyc_history.kind = CYC_HISTORY_KEEP_ALL;
        return 1;
    }
    if ((v = cyc_opt_value(argc, argv, i, "--depth")) != NULL) {
        cyc_history.kind = CYC_HISTORY_KEEP_LAST;
        return lumo_parse_u32(v, 1, 100000, &cyc_history.depth) ? 1 : -1;
    }
    return 0;
}

#define CYC_HISTORY_USAGE                                                                          \
    "  --keep-all     keep-all history (default when reliable)\n"                                  \
    "  --depth N      keep-last history of depth N, 1..100000 (default when best-effort: 16)\n"

/* Milliseconds of the realtime clock, for lines a driver compares with its
 * own clock. */
static inline long long cyc_now_ms(void)
{
    return (long long)(dds_time() / DDS_NSECS_IN_MSEC);
}

/* QoS of topic, writer and reader: keyless HelloWorld in plain CDR (the
 * version-1 representation, which is what the other side speaks). Unless
 * told otherwise only the writer gets a finite liveliness lease, 10 s, so
 * that readers asking for 20 s or more accept it; the reader keeps the
 * default infinite lease and so accepts any writer. */
static inline dds_qos_t* cyc_make_qos(bool reliable, bool writer, const struct cyc_liveliness* l)
{
    dds_qos_t* q = dds_create_qos();
    if (q == NULL) return NULL;
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(q, 1, &xcdr1);
    if (reliable) {
        dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
    } else {
        dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 16);
    }
    if (cyc_history.kind == CYC_HISTORY_KEEP_ALL)
        dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
    else if (cyc_history.kind == CYC_HISTORY_KEEP_LAST)
        dds_qset_history(q, DDS_HISTORY_KEEP_LAST, (int32_t)cyc_history.depth);
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    if (l != NULL && l->lease_ms != 0)
        dds_qset_liveliness(q, l->kind, DDS_MSECS(l->lease_ms));
    else if (writer)
        dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, DDS_SECS(10));
    return q;
}

/* Participant, topic and the QoS for the endpoint (writer or reader) in the
 * test domain; false (after a message) on failure, with whatever was made
 * left for dds_delete of the participant. */
static inline bool cyc_open(const char* prog, bool reliable, bool writer,
                            const struct cyc_liveliness* l, dds_entity_t* ptcp, dds_entity_t* topic,
                            dds_qos_t** qos)
{
    *qos = cyc_make_qos(reliable, writer, l);
    if (*qos == NULL) {
        fprintf(stderr, "%s: no memory for QoS\n", prog);
        return false;
    }
    *ptcp = dds_create_participant(CYC_DOMAIN, NULL, NULL);
    if (*ptcp < 0) {
        fprintf(stderr, "%s: dds_create_participant: %s\n", prog, dds_strretcode(-*ptcp));
        return false;
    }
    *topic = dds_create_topic(*ptcp, &LUMO_HelloWorld_desc, CYC_TOPIC, *qos, NULL);
    if (*topic < 0) {
        fprintf(stderr, "%s: dds_create_topic: %s\n", prog, dds_strretcode(-*topic));
        return false;
    }
    return true;
}

#endif

/* Cyclone DDS peer of the fragmentation matrix: publishes or receives
 * LUMO::Large samples of one size on "large_topic" and checks every byte
 * (large_pattern.h). Cyclone fragments what is larger than its FragmentSize
 * (large_matrix.sh sets it to 1 KB).
 *
 *   cyc_large pub --size S --count N [--reliable|--best-effort] [--period MS] [--timeout S]
 *   cyc_large sub --size S --count N [--reliable|--best-effort] [--min M] [--timeout S]
 *
 * The subscriber ends after the sample numbered N, or once no sample came
 * for 10 s (reliable) or 3 s (best-effort) after one did, or at the timeout, and prints
 * "RESULT received=.. wrong=.. ooo=.. lost=.. first=..". Exit 0: reliable,
 * samples 1..N whole and in order (--late K: from K+1 on at the latest, for
 * a peer that sends before its reader matched it); best-effort, at least M whole samples and none
 * wrong. The publisher ends when every sample is written (and acknowledged
 * when reliable). 1 on failure, 2 on a bad command line. */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Large.h"
#include "cyc_common.h"
#include "large_pattern.h"

static void usage(FILE* out)
{
    fprintf(out, "usage: cyc_large pub|sub --size S --count N [--reliable|--best-effort]\n"
                 "                [--period MS] [--min M] [--late K] [--timeout S]\n");
}

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "pub") != 0 && strcmp(argv[1], "sub") != 0)) {
        usage(stderr);
        return CYC_EXIT_USAGE;
    }
    const bool pub = strcmp(argv[1], "pub") == 0;
    bool reliable = true;
    uint32_t size = 0, count = 0, period = 10, min = 1, timeout = 60, late = 0;
    for (int i = 2; i < argc; i++) {
        const char* v;
        bool ok = true;
        if (strcmp(argv[i], "--reliable") == 0)
            reliable = true;
        else if (strcmp(argv[i], "--best-effort") == 0)
            reliable = false;
        else if ((v = cyc_opt_value(argc, argv, &i, "--size")) != NULL)
            ok = large_parse_size(v, &size);
        else if ((v = cyc_opt_value(argc, argv, &i, "--count")) != NULL)
            ok = lumo_parse_u32(v, 1, 1000000, &count);
        else if ((v = cyc_opt_value(argc, argv, &i, "--period")) != NULL)
            ok = lumo_parse_u32(v, 0, 60000, &period);
        else if ((v = cyc_opt_value(argc, argv, &i, "--min")) != NULL)
            ok = lumo_parse_u32(v, 0, 1000000, &min);
        else if ((v = cyc_opt_value(argc, argv, &i, "--late")) != NULL)
            ok = lumo_parse_u32(v, 0, 1000000, &late);
        else if ((v = cyc_opt_value(argc, argv, &i, "--timeout")) != NULL)
            ok = lumo_parse_u32(v, 1, 3600, &timeout);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "cyc_large: bad option '%s'\n", argv[i]);
            usage(stderr);
            return CYC_EXIT_USAGE;
        }
    }
    if (count == 0) {
        usage(stderr);
        return CYC_EXIT_USAGE;
    }

    dds_qos_t* q = cyc_make_qos(reliable, pub, NULL);
    if (q == NULL) return CYC_EXIT_FAIL;
    if (reliable) dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    dds_entity_t ptcp = dds_create_participant(CYC_DOMAIN, NULL, NULL);
    if (ptcp < 0) return CYC_EXIT_FAIL;
    dds_entity_t topic = dds_create_topic(ptcp, &LUMO_Large_desc, LARGE_TOPIC, q, NULL);
    if (topic < 0) {
        fprintf(stderr, "cyc_large: dds_create_topic: %s\n", dds_strretcode(-topic));
        return CYC_EXIT_FAIL;
    }
    const dds_time_t deadline = dds_time() + DDS_SECS(timeout);
    /* A reliable reader waits out a writer's heartbeat period (Fast DDS's is
     * 3 s) before it gives up on a repair; a best-effort one does not. */
    const int idle_s = reliable ? 10 : 3;
    int rc = CYC_EXIT_FAIL;

    if (pub) {
        dds_entity_t w = dds_create_writer(ptcp, topic, q, NULL);
        uint8_t* buf = malloc(size ? size : 1);
        if (w < 0 || buf == NULL) goto out;
        dds_publication_matched_status_t st = {0};
        while (st.current_count == 0 && dds_time() < deadline) {
            dds_sleepfor(DDS_MSECS(20));
            dds_get_publication_matched_status(w, &st);
        }
        if (st.current_count == 0) {
            fprintf(stderr, "cyc_large: no reader\n");
            goto out;
        }
        dds_sleepfor(DDS_MSECS(300)); /* the reader's side of the match */
        LUMO_Large s;
        memset(&s, 0, sizeof s);
        s.data._buffer = buf;
        s.data._length = size;
        s.data._maximum = size;
        s.data._release = false;
        for (uint32_t n = 1; n <= count; n++) {
            s.seq = n;
            large_fill(buf, n, size);
            s.check = large_check(buf, size);
            dds_return_t r = dds_write(w, &s);
            if (r != DDS_RETCODE_OK) {
                fprintf(stderr, "cyc_large: dds_write %u: %s\n", n, dds_strretcode(-r));
                goto out;
            }
            if (period) dds_sleepfor(DDS_MSECS(period));
        }
        if (reliable && dds_wait_for_acks(w, deadline - dds_time()) != DDS_RETCODE_OK) {
            fprintf(stderr, "cyc_large: not acknowledged\n");
            goto out;
        }
        printf("cyc_large: wrote %u samples of %u bytes\n", count, size);
        rc = 0;
    } else {
        dds_entity_t r = dds_create_reader(ptcp, topic, q, NULL);
        if (r < 0) goto out;
        struct large_rx rx = {0, 0, 0, 0, 0, 0};
        dds_time_t last_rx = 0;
        void* samples[1] = {NULL};
        dds_sample_info_t info[1];
        while (dds_time() < deadline && rx.last < count &&
               (last_rx == 0 || dds_time() - last_rx < DDS_SECS(idle_s))) {
            int n = dds_take(r, samples, info, 1, 1);
            if (n <= 0) {
                dds_sleepfor(DDS_MSECS(2));
                continue;
            }
            if (info[0].valid_data) {
                const LUMO_Large* s = samples[0];
                large_account(&rx, s->seq,
                              large_ok(s->seq, s->check, s->data._buffer, s->data._length, size));
                last_rx = dds_time();
            }
            dds_return_loan(r, samples, n);
        }
        printf("RESULT received=%u wrong=%u ooo=%u lost=%u first=%u\n", rx.received, rx.wrong,
               rx.ooo, rx.lost + (count - rx.last), rx.first);
        if (reliable)
            rc = rx.first >= 1 && rx.first <= late + 1 && rx.received == count - (rx.first - 1) &&
                         rx.last == count && rx.lost == rx.first - 1 && rx.wrong == 0 && rx.ooo == 0
                     ? 0
                     : 1;
        else
            rc = rx.received >= min && rx.wrong == 0 ? 0 : 1;
    }
out:
    dds_delete(ptcp);
    dds_delete_qos(q);
    return rc;
}

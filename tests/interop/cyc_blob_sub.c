/* Cyclone DDS subscriber of the large test types (Blob.idl) for the
 * fragmentation scenarios. Every sample's bytes must follow the pattern the
 * publishers write (byte i of sample id is (id + 7 * i) mod 256): a sample
 * put together from wrong or shifted fragments fails the run. Reliable: ids
 * must follow each other. Exit 0 after N good samples, 1 on a bad sample or
 * timeout, 2 on a bad command line. */
#include "Blob.h"
#include "cyc_common.h"

/* One row per supported size; it lets main handle four different generated types through byte
   offsets instead of separate code. */
struct blob_kind {
    uint32_t kib;
    const dds_topic_descriptor_t* desc;
    const char* topic;
    size_t size; /* of the C record */
    size_t data_off, data_len;
};

/* The type name yields everything else: Blob2K gives &LUMO_Blob2K_desc, the topic "Blob2K" and the
   size of LUMO_Blob2K. The null pointer inside sizeof is never followed, as sizeof does not
   evaluate it. */
#define BLOB_KIND(k, T)                                                                            \
    {                                                                                              \
        k, &LUMO_##T##_desc, #T, sizeof(LUMO_##T), offsetof(LUMO_##T, data),                       \
            sizeof(((LUMO_##T*)0)->data)                                                           \
    }
static const struct blob_kind KINDS[] = {BLOB_KIND(2, Blob2K), BLOB_KIND(64, Blob64K),
                                         BLOB_KIND(256, Blob256K), BLOB_KIND(1024, Blob1M)};

static int usage(const char* prog)
{
    fprintf(stderr,
            "usage: %s --size KIB [--reliable] [--count N] [--timeout S]\n"
            "  --size KIB   2, 64, 256 or 1024: topic BlobNK / Blob1M\n",
            prog);
    return CYC_EXIT_USAGE;
}

int main(int argc, char** argv)
{
    /* Line buffering lets a program reading through a pipe see each sample as it arrives. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    uint32_t kib = 0, count = 5, timeout_s = 30;
    bool reliable = false;
    for (int i = 1; i < argc; i++) {
        const char* v;
        bool ok = true;
        if (strcmp(argv[i], "--reliable") == 0)
            reliable = true;
        else if ((v = cyc_opt_value(argc, argv, &i, "--size")) != NULL)
            ok = lumo_parse_u32(v, 1, 1024, &kib);
        else if ((v = cyc_opt_value(argc, argv, &i, "--count")) != NULL)
            ok = lumo_parse_u32(v, 1, 100000, &count);
        else if ((v = cyc_opt_value(argc, argv, &i, "--timeout")) != NULL)
            ok = lumo_parse_u32(v, 1, 3600, &timeout_s);
        else
            ok = false;
        if (!ok) return usage(argv[0]);
    }
    const struct blob_kind* k = NULL;
    /* kib stays 0 without --size, and a number such as 3 passes the range check; neither matches a
       row, so both end in the usage text. */
    for (size_t i = 0; i < sizeof(KINDS) / sizeof(KINDS[0]); i++)
        if (KINDS[i].kib == kib) k = &KINDS[i];
    if (k == NULL) return usage(argv[0]);

    /* Stays at failure until the last sample was accepted, so any jump to out reports a failed
       run. */
    int status = CYC_EXIT_FAIL;
    dds_qos_t* qos = cyc_make_qos(reliable, false, NULL);
    const dds_entity_t ptcp = dds_create_participant(CYC_DOMAIN, NULL, NULL);
    uint8_t* sample = calloc(1, k->size);
    if (qos == NULL || ptcp < 0 || sample == NULL) {
        fprintf(stderr, "cyc_blob_sub: setup failed\n");
        goto out;
    }
    const dds_entity_t topic = dds_create_topic(ptcp, k->desc, k->topic, qos, NULL);
    /* A failed topic passes its error code on, so one test below covers both calls. */
    const dds_entity_t reader = topic < 0 ? topic : dds_create_reader(ptcp, topic, qos, NULL);
    if (reader < 0) {
        fprintf(stderr, "cyc_blob_sub: reader: %s\n", dds_strretcode(-reader));
        goto out;
    }
    const dds_entity_t ws = dds_create_waitset(ptcp);
    const dds_entity_t rc = dds_create_readcondition(reader, DDS_ANY_STATE);
    if (ws < 0 || rc < 0 || dds_waitset_attach(ws, rc, 0) != DDS_RETCODE_OK) goto out;
    printf("cyc_blob_sub: %s %s, waiting for %u samples\n", k->topic,
           reliable ? "reliable" : "best-effort", (unsigned)count);

    /* A deadline for the whole run, not for each sample. */
    const dds_time_t end = dds_time() + DDS_SECS(timeout_s);
    uint32_t got = 0;
    int32_t prev = 0;
    while (got < count) {
        const dds_time_t now = dds_time();
        if (now >= end) {
            fprintf(stderr, "cyc_blob_sub: ERROR: timeout with %u of %u samples\n", (unsigned)got,
                    (unsigned)count);
            goto out;
        }
        (void)dds_waitset_wait(ws, NULL, 0, end - now);
        /* Takes samples one by one until none is left, then goes back to waiting. */
        for (;;) {
            /* A non-null pointer makes dds_take copy into this buffer instead of lending its own. */
            void* ptr = sample;
            dds_sample_info_t info;
            const dds_return_t n = dds_take(rc, &ptr, &info, 1, 1);
            if (n <= 0) break;
            /* Carries only a state change and no data, so it is neither checked nor counted. */
            if (!info.valid_data) continue;
            /* Relies on the id being the first field of each record. */
            const int32_t id = *(const int32_t*)sample;
            const uint8_t* d = sample + k->data_off;
            for (size_t i = 0; i < k->data_len; i++) {
                /* For id 3, byte 100 must be 3 + 700 = 703, which the cast reduces to 191. A
                   fragment in the wrong place normally breaks this sequence. */
                if (d[i] != (uint8_t)(id + 7u * i)) {
                    fprintf(stderr, "cyc_blob_sub: ERROR: sample %ld byte %zu is %u\n", (long)id, i,
                            (unsigned)d[i]);
                    goto out;
                }
            }
            /* The first sample may have any id. After id 5, reliable accepts only 6, while
               best-effort accepts 9 as loss but rejects 5 or 4 as repeated or out of order. */
            if (got > 0 && (reliable ? id != prev + 1 : id <= prev)) {
                fprintf(stderr, "cyc_blob_sub: ERROR: id %ld after %ld\n", (long)id, (long)prev);
                goto out;
            }
            /* The 4 added bytes are the id. */
            printf("id=%ld bytes=%zu t=%lld\n", (long)id, k->data_len + 4, cyc_now_ms());
            prev = id;
            /* Leaves only the inner loop; the outer condition then ends the run. */
            if (++got == count) break;
        }
    }
    printf("cyc_blob_sub: received %u samples\n", (unsigned)got);
    status = 0;
/* Reached from partial setups too: free accepts NULL, and deleting the participant also deletes
   the topic, reader and waitset made under it. */
out:
    free(sample);
    if (qos != NULL) dds_delete_qos(qos);
    if (ptcp > 0) dds_delete(ptcp);
    return status;
}

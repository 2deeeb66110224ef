/* Cyclone DDS publisher of LUMO::HelloWorld for the interoperation tests.
 * Waits for a matched reader, publishes ids 1..N with msg "hello <id>",
 * lets reliable delivery finish and leaves the domain. */
#include "cyc_common.h"

/* Runs one writer through a fixed sequence: parse fills a pub_opts, main records the optional
   start-up instant, and run opens the domain, creates the writer, waits in wait_for_reader,
   pauses, writes the samples on a steady schedule and lets the last ones leave. In run, success
   and failure both end at one label, so whatever was opened is released either way. startup_t0 is
   the only state outside the options and has to be set before run starts, because run reads it
   right after creating the writer. Progress goes to stdout and errors to stderr. */
struct pub_opts {
    bool reliable;
    uint32_t count;
    uint32_t period_ms;
    uint32_t timeout_s; /* longest wait for a reader */
    uint32_t settle_ms; /* pause after the match, for the reader's side of it */
    uint32_t first_id;  /* id of the first sample */
    uint32_t msg_size;  /* text padded in front to this length, 0: "hello <id>" */
    struct cyc_liveliness live;
};

static void usage(FILE* out, const char* prog)
{
    /* The usage macros are joined into this format string by literal concatenation, so a bare
       percent sign in one of them would be taken as a conversion. The two arguments fill the %s at
       the start and the %d near the end. */
    fprintf(out,
            "usage: %s [--reliable | --best-effort] [--count N] [--period MS]\n"
            "          [--timeout S] [--settle MS] [--liveliness K] [--lease MS]\n"
            "          [--keep-all | --depth N] [--first-id N] [--msg-size N] [--help]\n"
            "  --reliable     reliable writer\n"
            "  --best-effort  best-effort writer (default)\n"
            "  --count N      samples to publish, 1..1000000 (default 10)\n"
            "  --period MS    time between samples, 1..60000 ms (default 100)\n"
            "  --timeout S    give up (exit 1) without a reader after S s, 1..3600 (default 30)\n"
            "  --settle MS    pause after the match before the first sample, 0..60000 (default "
            "500)\n"
            "  --first-id N   id of the first sample, 1..1000000 (default 1)\n"
            "  --msg-size N   pad the text in front to N characters, 0..64 (a larger "
            "sample)\n" CYC_LIVELINESS_USAGE CYC_HISTORY_USAGE "Topic \"" CYC_TOPIC
            "\", type LUMO::HelloWorld, domain %d. Exit 0 when all\n"
            "samples were written (and acknowledged when reliable), 1 on failure, 2 on a bad\n"
            "command line.\n",
            prog, CYC_DOMAIN);
}

/* 0 to run, 1 after --help, CYC_EXIT_USAGE on a bad command line. */
static int parse(int argc, char** argv, struct pub_opts* o)
{
    /* The initialiser below is positional: its values must stay in the field order of pub_opts,
       with the nested liveliness pair last. */
    const char* prog = argv[0];
    *o = (struct pub_opts){false, 10, 100, 30, 500, 1, 0, {DDS_LIVELINESS_AUTOMATIC, 0}};
    for (int i = 1; i < argc; i++) {
        /* Kept apart from argv[i] because the option helpers receive i by address; the messages
           below can then still name the option itself. */
        const char* a = argv[i];
        const char* v;
        bool ok = true;
        int l;
        /* The shared options are tried first. Zero means the argument is not one of theirs, a
           positive result that it was accepted, a negative one that its value was bad. */
        if ((l = cyc_parse_liveliness(argc, argv, &i, &o->live)) != 0 ||
            (l = cyc_parse_history(argc, argv, &i)) != 0) {
            ok = l > 0;
        } else if (strcmp(a, "--reliable") == 0) {
            o->reliable = true;
        } else if (strcmp(a, "--best-effort") == 0) {
            o->reliable = false;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout, prog);
            return 1;
        } else if ((v = cyc_opt_value(argc, argv, &i, "--count")) != NULL) {
            ok = lumo_parse_u32(v, 1, 1000000, &o->count);
        } else if ((v = cyc_opt_value(argc, argv, &i, "--period")) != NULL) {
            ok = lumo_parse_u32(v, 1, 60000, &o->period_ms);
        } else if ((v = cyc_opt_value(argc, argv, &i, "--timeout")) != NULL) {
            ok = lumo_parse_u32(v, 1, 3600, &o->timeout_s);
        } else if ((v = cyc_opt_value(argc, argv, &i, "--msg-size")) != NULL) {
            ok = lumo_parse_u32(v, 0, 64, &o->msg_size);
        } else if ((v = cyc_opt_value(argc, argv, &i, "--first-id")) != NULL) {
            ok = lumo_parse_u32(v, 1, 1000000, &o->first_id);
        } else if ((v = cyc_opt_value(argc, argv, &i, "--settle")) != NULL) {
            ok = lumo_parse_u32(v, 0, 60000, &o->settle_ms);
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", prog, a);
            usage(stderr, prog);
            return CYC_EXIT_USAGE;
        }
        if (!ok) {
            fprintf(stderr, "%s: bad value for '%s'\n", prog, a);
            usage(stderr, prog);
            return CYC_EXIT_USAGE;
        }
    }
    return 0;
}

/* Start-up figures (tools/bench): milliseconds from the wall-clock instant
 * in LUMO_T0_NS, set by the caller just before it starts this process, to
 * the writer created and to the first match; printed only when given. */
static long long startup_t0 = -1;

static double startup_ms(void)
{
    /* Both instants are wall-clock nanoseconds, so 12500000 between them gives 12.50 ms. A clock
       step in between would distort the figure. */
    return (double)(dds_time() - startup_t0) / 1e6;
}

static bool wait_for_reader(dds_entity_t writer, uint32_t timeout_s)
{
    const dds_time_t end = dds_time() + DDS_SECS(timeout_s);
    for (;;) {
        /* current_count holds the readers matched now, not those ever seen, so a reader that has
           already left does not end the wait. */
        dds_publication_matched_status_t st;
        const dds_return_t rc = dds_get_publication_matched_status(writer, &st);
        if (rc != DDS_RETCODE_OK) {
            fprintf(stderr, "cyc_pub: publication matched status: %s\n", dds_strretcode(-rc));
            return false;
        }
        /* The match is tested before the deadline, so a reader that turns up during the last sleep
           still counts. */
        if (st.current_count > 0) return true;
        if (dds_time() >= end) return false;
        /* The short poll also limits the error of match_ms, which is taken just after this
           function returns. */
        dds_sleepfor(DDS_MSECS(1));
    }
}

static int run(const struct pub_opts* o)
{
    dds_entity_t ptcp = 0;
    dds_entity_t topic;
    dds_qos_t* qos;
    /* Failure is the default, so each early jump to the label reports it; only the last step
       before the label sets 0. */
    int status = CYC_EXIT_FAIL;
    if (!cyc_open("cyc_pub", o->reliable, true, &o->live, &ptcp, &topic, &qos)) goto out;

    const dds_entity_t writer = dds_create_writer(ptcp, topic, qos, NULL);
    if (writer < 0) {
        fprintf(stderr, "cyc_pub: dds_create_writer: %s\n", dds_strretcode(-writer));
        goto out;
    }
    /* Taken before the wait, so that init_ms covers start-up and writer creation but no discovery
       time. Without a start instant the 0 is never printed. */
    const double init_ms = startup_t0 >= 0 ? startup_ms() : 0;
    printf("cyc_pub: %s, waiting for a reader\n", o->reliable ? "reliable" : "best-effort");
    if (!wait_for_reader(writer, o->timeout_s)) {
        fprintf(stderr, "cyc_pub: no reader matched within %u s\n", (unsigned)o->timeout_s);
        goto out;
    }
    if (startup_t0 >= 0) printf("STARTUP init_ms=%.2f match_ms=%.2f\n", init_ms, startup_ms());
    printf("cyc_pub: reader matched\n");
    if (o->settle_ms > 0) dds_sleepfor(DDS_MSECS(o->settle_ms));

    /* The schedule is absolute, so time spent writing does not add up. With a period of 100 ms and
       a write that takes 30 ms, the sleep is 70 ms. */
    dds_time_t next = dds_time();
    for (uint32_t k = 1; k <= o->count; k++) {
        /* With first_id 5 and count 3 the ids are 5, 6 and 7. The largest possible id is 1999999,
           which fits the int32_t field. */
        const uint32_t id = o->first_id + k - 1;
        LUMO_HelloWorld s;
        /* Clears the bytes of msg behind the text as well, so no stale stack content ends up in
           the sample. */
        memset(&s, 0, sizeof(s));
        s.id = (int32_t)id;
        char text[32];
        const int len = snprintf(text, sizeof(text), "hello %u", (unsigned)id);
        /* msg_size is at most 64, the text's bound. */
        const size_t pad = (int)o->msg_size > len ? o->msg_size - (size_t)len : 0;
        /* Padding goes in front so that the text still ends in the id, which cyc_sub checks. With
           msg_size 20 and id 7, "hello 7" has 7 characters and gets 13 x before it; a msg_size of
           7 or less adds nothing and cuts nothing. */
        memset(s.msg, 'x', pad);
        /* The extra byte copies the terminating NUL. */
        memcpy(s.msg + pad, text, (size_t)len + 1);
        const dds_return_t rc = dds_write(writer, &s);
        if (rc != DDS_RETCODE_OK) {
            fprintf(stderr, "cyc_pub: write of id %u: %s\n", (unsigned)id, dds_strretcode(-rc));
            goto out;
        }
        printf("sent id=%u msg=%s\n", (unsigned)id, s.msg);
        /* No pause follows the last sample. */
        if (k < o->count) {
            next += DDS_MSECS(o->period_ms);
            const dds_time_t now = dds_time();
            /* When a write overruns, the sleep is skipped until the schedule is caught up. If the
               first write ends at 250 ms with a 100 ms period, samples 2 and 3 follow at once and
               the one after them waits for 300 ms. */
            if (next > now) dds_sleepfor(next - now);
        }
    }
    if (o->reliable) {
        /* A successful dds_write does not mean that the reader has the sample, so the participant
           must outlive the acknowledgements. This limit of 10 s is separate from --timeout, which
           covers only the match. */
        const dds_return_t rc = dds_wait_for_acks(writer, DDS_SECS(10));
        if (rc != DDS_RETCODE_OK) {
            fprintf(stderr, "cyc_pub: samples not acknowledged: %s\n", dds_strretcode(-rc));
            goto out;
        }
    } else {
        /* Nothing to wait for but the last datagram leaving. */
        dds_sleepfor(DDS_MSECS(200));
    }
    printf("cyc_pub: published %u samples\n", (unsigned)o->count);
    status = 0;
out:
    if (qos != NULL) dds_delete_qos(qos);
    /* Deleting the participant also deletes the topic and writer under it, so they need no calls
       of their own. ptcp starts at 0, which skips this when no participant was made. */
    if (ptcp > 0) dds_delete(ptcp);
    return status;
}

int main(int argc, char** argv)
{
    struct pub_opts o;
    const int p = parse(argc, argv, &o);
    /* parse returns 1 for --help, which is a success to the caller of the program and must not
       leave as exit code 1. */
    if (p == 1) return 0;
    if (p != 0) return p;
    /* Line buffering lets a script that reads stdout through a pipe or file see each line when it
       is printed. It has to come before the first output of run. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* t0 = getenv("LUMO_T0_NS");
    if (t0 != NULL) startup_t0 = atoll(t0);
    return run(&o);
}

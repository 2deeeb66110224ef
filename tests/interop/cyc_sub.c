/* Cyclone DDS subscriber of LUMO::HelloWorld for the interoperation tests.
 * Prints "id=<id> msg=<msg>" per sample and exits 0 after N samples whose
 * ids rise and whose msg ends in " <id>". */
#include "cyc_common.h"

/* Receives samples with one reader and judges each as it arrives, stopping at the first bad one.
   parse fills a sub_opts, and run opens the domain, attaches a read condition to a waitset and
   loops: wait, optionally report liveliness, take a batch, check each sample. A sample is tested
   for termination, then order, then for text that matches its id through msg_names_id; that
   function relies on the termination test having passed. The count and the previous id move on
   only after all three tests, and a single label in run releases the entities on success and
   failure. */
struct sub_opts {
    bool reliable;
    bool consecutive; /* each id must be the previous one plus one */
    bool unordered;   /* several writers: ids in any order */
    uint32_t count;
    uint32_t timeout_s;
    bool watch;          /* print the liveliness-changed status */
    uint32_t duration_s; /* run this long and succeed, 0: until count */
    struct cyc_liveliness live;
};

static void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s [--reliable | --best-effort] [--count N] [--timeout S]\n"
            "          [--consecutive | --unordered] [--liveliness K] [--lease MS]\n"
            "          [--keep-all | --depth N] [--watch-liveliness]\n"
            "          [--duration S] [--help]\n"
            "  --reliable     reliable reader\n"
            "  --best-effort  best-effort reader (default)\n"
            "  --count N      samples to receive, 1..1000000 (default 10)\n"
            "  --timeout S    give up (exit 1) after S s, 1..3600 (default 30)\n"
            "  --consecutive  ids must follow each other without gaps\n"
            "  --unordered    ids in any order (several writers)\n" CYC_LIVELINESS_USAGE
                CYC_HISTORY_USAGE
            "  --watch-liveliness  print \"liveliness: alive=A not_alive=N t=MS\" on each change\n"
            "  --duration S   stop after S s with exit 0 however many samples came, 1..3600\n"
            "Topic \"" CYC_TOPIC "\", type LUMO::HelloWorld, domain %d. Exit 0 after N good\n"
            "samples, 1 on a bad sample or timeout, 2 on a bad command line.\n",
            prog, CYC_DOMAIN);
}

/* 0 to run, 1 after --help, CYC_EXIT_USAGE on a bad command line. */
static int parse(int argc, char** argv, struct sub_opts* o)
{
    /* The initialiser below is positional, so a field added to sub_opts in the middle also needs
       its value at the same place here. */
    const char* prog = argv[0];
    *o = (struct sub_opts){false, false, false, 10, 30, false, 0, {DDS_LIVELINESS_AUTOMATIC, 0}};
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v;
        bool ok = true;
        int l;
        /* A result of 0 passes the argument on to the options below; a negative one means a shared
           option with a bad value and ends in the message after the chain. */
        if ((l = cyc_parse_liveliness(argc, argv, &i, &o->live)) != 0 ||
            (l = cyc_parse_history(argc, argv, &i)) != 0) {
            ok = l > 0;
        } else if (strcmp(a, "--watch-liveliness") == 0) {
            o->watch = true;
        } else if ((v = cyc_opt_value(argc, argv, &i, "--duration")) != NULL) {
            ok = lumo_parse_u32(v, 1, 3600, &o->duration_s);
        } else if (strcmp(a, "--reliable") == 0) {
            o->reliable = true;
        } else if (strcmp(a, "--best-effort") == 0) {
            o->reliable = false;
        } else if (strcmp(a, "--unordered") == 0) {
            o->unordered = true;
        } else if (strcmp(a, "--consecutive") == 0) {
            o->consecutive = true;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout, prog);
            return 1;
        } else if ((v = cyc_opt_value(argc, argv, &i, "--count")) != NULL) {
            ok = lumo_parse_u32(v, 1, 1000000, &o->count);
        } else if ((v = cyc_opt_value(argc, argv, &i, "--timeout")) != NULL) {
            ok = lumo_parse_u32(v, 1, 3600, &o->timeout_s);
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

/* The publishers put the id last in the text: "hello 7", "HelloWorld 7". */
static bool msg_names_id(const char* msg, int32_t id)
{
    /* sizeof does not evaluate its operand, so the null pointer is never followed; it only yields
       the size of the msg array. */
    const size_t len = strnlen(msg, sizeof(((LUMO_HelloWorld*)0)->msg));
    size_t start = len;
    /* Walks back over the trailing digits. For "hello 7" len is 7 and start stops at 6, with the
       space at index 5. */
    while (start > 0 && msg[start - 1] >= '0' && msg[start - 1] <= '9')
        start--;
    /* Refuses text without a final number ("hello"), a number with nothing before it ("7") and one
       not set off by a space ("hello7"). A minus sign is no space either, so negative ids do not
       match. */
    if (start == len || start == 0 || msg[start - 1] != ' ') return false;
    char want[16];
    snprintf(want, sizeof(want), "%ld", (long)id);
    /* Compared as text, not as a value, so "hello 07" does not match id 7. */
    return strcmp(msg + start, want) == 0;
}

/* An enum constant is a constant expression in C, so the arrays sized with it in run are not
   variable-length arrays. */
enum { TAKE_MAX = 16 };

static int run(const struct sub_opts* o)
{
    dds_entity_t ptcp = 0;
    dds_entity_t topic;
    dds_qos_t* qos;
    int status = CYC_EXIT_FAIL;
    if (!cyc_open("cyc_sub", o->reliable, false, &o->live, &ptcp, &topic, &qos)) goto out;
    /* Taken after the domain is open, so the first-sample figure covers reader creation and
       discovery but not participant creation. */
    const dds_time_t start = dds_time();

    const dds_entity_t reader = dds_create_reader(ptcp, topic, qos, NULL);
    if (reader < 0) {
        fprintf(stderr, "cyc_sub: dds_create_reader: %s\n", dds_strretcode(-reader));
        goto out;
    }
    const dds_entity_t ws = dds_create_waitset(ptcp);
    /* The condition holds while the reader has anything to take, whether read before or not. It
       goes false once dds_take has emptied the reader, which keeps the loop from spinning. */
    const dds_entity_t rc_cond = dds_create_readcondition(reader, DDS_ANY_STATE);
    if (ws < 0 || rc_cond < 0 || dds_waitset_attach(ws, rc_cond, 0) != DDS_RETCODE_OK) {
        fprintf(stderr, "cyc_sub: waitset not set up\n");
        goto out;
    }
    printf("cyc_sub: %s, waiting for %u samples\n", o->reliable ? "reliable" : "best-effort",
           (unsigned)o->count);

    /* A duration replaces the timeout: with --duration 5 --timeout 30 the deadline is 5 s. */
    const uint32_t run_s = o->duration_s != 0 ? o->duration_s : o->timeout_s;
    const dds_time_t end = dds_time() + DDS_SECS(run_s);
    uint32_t got = 0;
    bool have_prev = false;
    int32_t prev = 0;
    while (got < o->count) {
        const dds_time_t now = dds_time();
        if (now >= end) {
            /* With a duration the deadline is a normal end, so the total is printed and the exit
               code is 0 even if nothing came. Without one it is a failure. */
            if (o->duration_s != 0) break;
            fprintf(stderr, "cyc_sub: ERROR: timeout after %u s with %u of %u samples\n",
                    (unsigned)o->timeout_s, (unsigned)got, (unsigned)o->count);
            goto out;
        }
        /* Liveliness changes come without data: look every 10 ms. */
        dds_duration_t wait = end - now;
        /* Shortens the wait only; the deadline is still tested at the top of each round. */
        if (o->watch && wait > DDS_MSECS(10)) wait = DDS_MSECS(10);
        /* A result of 0 means the wait ran out, which is no error: the round goes on, reads the
           status when watching, and takes nothing. */
        const dds_return_t w = dds_waitset_wait(ws, NULL, 0, wait);
        if (w < 0) {
            fprintf(stderr, "cyc_sub: waitset: %s\n", dds_strretcode(-w));
            goto out;
        }
        LUMO_HelloWorld data[TAKE_MAX];
        void* ptrs[TAKE_MAX];
        dds_sample_info_t info[TAKE_MAX];
        /* With its pointers set to local storage, dds_take copies the samples into data, so there
           is no loan to return. */
        for (int k = 0; k < TAKE_MAX; k++)
            ptrs[k] = &data[k];
        if (o->watch) {
            dds_liveliness_changed_status_t ls;
            /* Reading this status resets its change counts, so a change is printed once. Several
               changes between two rounds appear as one line with the latest totals. */
            if (dds_get_liveliness_changed_status(reader, &ls) == DDS_RETCODE_OK &&
                (ls.alive_count_change != 0 || ls.not_alive_count_change != 0))
                printf("liveliness: alive=%u not_alive=%u t=%lld\n", (unsigned)ls.alive_count,
                       (unsigned)ls.not_alive_count, cyc_now_ms());
        }
        const dds_return_t n = dds_take(rc_cond, ptrs, info, TAKE_MAX, TAKE_MAX);
        if (n < 0) {
            fprintf(stderr, "cyc_sub: take: %s\n", dds_strretcode(-n));
            goto out;
        }
        /* Samples beyond the wanted count are taken but not checked. With count 10, 8 already
           received and a batch of 5, only the first 2 are looked at. */
        for (int k = 0; k < n && got < o->count; k++) {
            /* Such an entry reports a change of instance state, for example when a writer leaves,
               and holds no message to check or count. */
            if (!info[k].valid_data) continue;
            const LUMO_HelloWorld* s = &data[k];
            /* The generated type bounds msg; make sure it is terminated. */
            const size_t cap = sizeof(s->msg);
            /* Must come before the text is printed or passed to msg_names_id, since both read up
               to a NUL. A length equal to the capacity means there is none. */
            if (strnlen(s->msg, cap) == cap) {
                fprintf(stderr, "cyc_sub: ERROR: msg of id %ld not terminated\n", (long)s->id);
                goto out;
            }
            if (got == 0)
                printf("cyc_sub: first sample %lld ms after start\n",
                       (long long)((dds_time() - start) / DDS_NSECS_IN_MSEC));
            /* Printed ahead of the order and text checks, so that the output also shows the sample
               that made the run fail. */
            printf("id=%ld msg=%s t=%lld\n", (long)s->id, s->msg, cyc_now_ms());
            /* The first id may be anything. After id 5, --consecutive accepts only 6, the default
               accepts any higher id, and both refuse a repeated 5. --unordered turns the test off,
               even together with --consecutive. */
            if (have_prev && !o->unordered &&
                (o->consecutive ? s->id != prev + 1 : s->id <= prev)) {
                fprintf(stderr, "cyc_sub: ERROR: id %ld after %ld, expected %s\n", (long)s->id,
                        (long)prev, o->consecutive ? "the next id" : "a higher id");
                goto out;
            }
            if (!msg_names_id(s->msg, s->id)) {
                fprintf(stderr, "cyc_sub: ERROR: msg \"%s\" does not end in id %ld\n", s->msg,
                        (long)s->id);
                goto out;
            }
            have_prev = true;
            prev = s->id;
            got++;
        }
    }
    printf("cyc_sub: received %u samples\n", (unsigned)got);
    status = 0;
out:
    if (qos != NULL) dds_delete_qos(qos);
    /* Removes the reader, condition, waitset and topic too, as they all belong to the participant. */
    if (ptcp > 0) dds_delete(ptcp);
    return status;
}

int main(int argc, char** argv)
{
    struct sub_opts o;
    const int p = parse(argc, argv, &o);
    if (p == 1) return 0;
    if (p != 0) return p;
    /* Also keeps stdout in step with the unbuffered stderr when both go to the same log. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    return run(&o);
}

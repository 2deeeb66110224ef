/* lumo_perf's command line. */
#include "perf_options.h"

#include <stdio.h>
#include <string.h>

#include "lumo/lumo.h"
#include "lumo_aux/lumo_cmdline.h"
#include "lumo_perf_config.h"
#include "perf_samples.h"

namespace perf
{

namespace
{

// Turns the argument vector into a perf_opts: the first argument picks the mode, the rest are read
// from left to right, and the sample size is checked once at the end. Options write straight into
// the caller's structure, so whatever is not given keeps the value it had on entry, and a later
// option overrides an earlier one for the same field. Errors go to stderr and end the parse at
// once, which can leave the structure partly filled.
void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s ping|pong|pub|sub [options]\n"
            "  --size N           sample size in bytes: 16, 64, 256, 1024 or 8192 (default 64)\n"
            "  --reliable         reliable endpoints (default)\n"
            "  --best-effort      best-effort endpoints\n"
            "  --keep-all         keep-all histories (a reliable writer then waits for\n"
            "                     acknowledgements instead of dropping samples)\n"
            "  --keep-last N      keep-last histories of depth N (default: as configured)\n"
            "  --duration S       seconds of measurement (default 10; pong/sub: the limit)\n"
            "  --rate R           pings or samples per second, 0 for flat out (default 0)\n"
            "  --count N          pub: samples to send; sub: samples expected (0: no limit)\n"
            "  --idle-exit S      pong/sub: end S seconds after the last sample (default 2,\n"
            "                     0: never)\n"
            "  --match-wait S     seconds to wait for the peer (default 10)\n"
            "  --loop inline|threads  event loop mode (default inline)\n"
            "  --batch            pub: batch samples into datagrams\n"
            "  --strict           exit status 1 on any lost (reliable keep-all), out-of-order\n"
            "                     (reliable) or wrong sample\n"
            "  --peers N          wait for N remote participants before measuring; heap and\n"
            "                     pools are compared at that number of participants\n"
            "  --restarts         sub: peers may restart; each writer's samples are counted\n"
            "                     from the first one received\n"
            "  --name NAME        participant name (default: the configured one); more than\n"
            "                     two programs of a domain need names of their own\n"
            "  --linger S         pub, reliable: wait up to S seconds at the end for the\n"
            "                     last sample's acknowledgement (default 5)\n",
            prog);
}

} // namespace

// Returns 0 when the program should run, 1 when help was asked for and printed, and EXIT_USAGE on
// a bad command line. The caller must set the defaults in o beforehand.
int parse(int argc, char** argv, perf_opts* o)
{
    const char* prog = argv[0];
    if (argc < 2) {
        usage(stderr, prog);
        return EXIT_USAGE;
    }
    // Help is recognised only in the place of the mode, and its text goes to stdout because it was
    // asked for; after an error the same text goes to stderr.
    const char* m = argv[1];
    if (strcmp(m, "--help") == 0 || strcmp(m, "-h") == 0) {
        usage(stdout, prog);
        return 1;
    }
    if (strcmp(m, "ping") == 0)
        o->mode = MODE_PING;
    else if (strcmp(m, "pong") == 0)
        o->mode = MODE_PONG;
    else if (strcmp(m, "pub") == 0)
        o->mode = MODE_PUB;
    else if (strcmp(m, "sub") == 0)
        o->mode = MODE_SUB;
    else {
        fprintf(stderr, "%s: unknown mode '%s'\n", prog, m);
        usage(stderr, prog);
        return EXIT_USAGE;
    }
    for (int i = 2; i < argc; i++) {
        const char* a = argv[i];
        // Null when the option is the last argument. The options that test v themselves check for
        // this before they compare strings.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        double d = 0;
        // Reads the option's numeric value into d and steps i past it, so that the loop does not
        // take the value for an option. On failure it has already printed the message, and the
        // caller only has to return. lo and hi are the limits handed to the parser.
        auto need = [&](double lo, double hi) {
            if (!lumo_parse_double(v, lo, hi, &d)) {
                fprintf(stderr, "%s: bad value '%s' for %s\n", prog, v ? v : "", a);
                return false;
            }
            i++;
            return true;
        };
        if (strcmp(a, "--size") == 0) {
            if (!need(1, 65536)) return EXIT_USAGE;
            // The cast drops a fraction, so 64.5 becomes 64. The range here is only a coarse
            // limit; the exact sizes are checked after the loop.
            o->size = (uint32_t)d;
        } else if (strcmp(a, "--reliable") == 0) {
            o->reliable = true;
        } else if (strcmp(a, "--best-effort") == 0) {
            o->reliable = false;
        } else if (strcmp(a, "--keep-all") == 0) {
            o->keep_all = true;
        } else if (strcmp(a, "--keep-last") == 0) {
            if (!need(1, 65535)) return EXIT_USAGE;
            // A depth cancels an earlier --keep-all. The other way round, a later --keep-all sets
            // the flag again but leaves the depth as it is.
            o->keep_all = false;
            o->depth = (uint32_t)d;
        } else if (strcmp(a, "--duration") == 0) {
            if (!need(0.01, 86400)) return EXIT_USAGE;
            o->duration_s = d;
        } else if (strcmp(a, "--rate") == 0) {
            if (!need(0, 1e8)) return EXIT_USAGE;
            o->rate = (uint32_t)d;
        } else if (strcmp(a, "--count") == 0) {
            // The upper limit stays below 4294967295, so the cast to 32 bits cannot overflow.
            if (!need(0, 4e9)) return EXIT_USAGE;
            o->count = (uint32_t)d;
        } else if (strcmp(a, "--idle-exit") == 0) {
            if (!need(0, 86400)) return EXIT_USAGE;
            o->idle_exit_s = d;
        } else if (strcmp(a, "--match-wait") == 0) {
            if (!need(0.1, 3600)) return EXIT_USAGE;
            // The value is part of the condition here, so a missing or different word matches
            // neither branch and ends in the usage error below. These branches do not use need and
            // must step over the value themselves.
            o->match_wait_s = d;
        } else if (strcmp(a, "--loop") == 0 && v != nullptr && strcmp(v, "inline") == 0) {
            o->loop_mode = LUMO_LOOP_INLINE;
            i++;
        } else if (strcmp(a, "--loop") == 0 && v != nullptr && strcmp(v, "threads") == 0) {
            o->loop_mode = LUMO_LOOP_THREADS;
            i++;
        } else if (strcmp(a, "--batch") == 0) {
            o->batch = true;
        } else if (strcmp(a, "--strict") == 0) {
            o->strict = true;
        } else if (strcmp(a, "--peers") == 0) {
            // The limit is the configured number of proxies, so the accepted range changes with
            // the build's configuration.
            if (!need(1, LUMO_CFG_MAX_PROXIES)) return EXIT_USAGE;
            o->peers = (uint32_t)d;
        } else if (strcmp(a, "--linger") == 0) {
            if (!need(0, 3600)) return EXIT_USAGE;
            o->linger_s = d;
        } else if (strcmp(a, "--restarts") == 0) {
            o->restarts = true;
        } else if (strcmp(a, "--name") == 0 && v != nullptr && *v != '\0' &&
                   strlen(v) < MAX_PARTICIPANT_NAME_LENGTH) {
            o->name = v;
            i++;
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", prog, a);
            usage(stderr, prog);
            return EXIT_USAGE;
        }
    }
    // Checked after the loop, so a size left at its default is tested too. With --size given
    // twice, only the last one has to be in the table: 100 followed by 256 passes.
    bool known = false;
    for (const auto& s : sizes)
        known = known || s.size == o->size;
    if (!known) {
        fprintf(stderr, "%s: size %u is not one of 16, 64, 256, 1024, 8192\n", prog,
                (unsigned)o->size);
        return EXIT_USAGE;
    }
    return 0;
}

} // namespace perf

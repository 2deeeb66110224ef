/* lumo_perf's command line: the mode and the options of a run. */
#ifndef LUMO_TOOLS_PERF_OPTIONS_H
#define LUMO_TOOLS_PERF_OPTIONS_H

#include <stdint.h>

#include "lumo_aux/lumo_aux.h"

namespace perf
{

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CHECK = 1; /* lost, out-of-order or wrong samples where none may be */

enum perf_mode { MODE_PING, MODE_PONG, MODE_PUB, MODE_SUB };

struct perf_opts {
    perf_mode mode = MODE_PING;
    uint32_t size = 64;
    bool reliable = true;
    bool keep_all = false;
    uint32_t depth = 0; /* keep-last depth; 0: the configured one */
    double duration_s = 10.0;
    uint32_t rate = 0;  /* samples (pings) per second; 0: flat out */
    uint32_t count = 0; /* pub: samples to send; sub: samples expected; 0: no limit */
    double idle_exit_s = 2.0;
    double match_wait_s = 10.0;
    uint32_t loop_mode = LUMO_LOOP_INLINE;
    bool batch = false;
    bool strict = false; /* exit status EXIT_CHECK on any loss, disorder or corruption */
    uint32_t peers = 0;  /* remote participants to wait for and to compare statistics at */
    bool restarts = false;
    const char* name = nullptr; /* participant name; null: the configured one */
    double linger_s = 5.0;      /* pub, reliable: longest wait for the last acknowledgement */
};

/* 0: run with *o; 1: help was printed (exit 0); else the exit status. */
int parse(int argc, char** argv, perf_opts* o);

} // namespace perf

#endif

/* What lumo_monitor and lumo_record share: their own participant, which
 * announces the diagnostic request writer and reply reader; finding another
 * participant by name; asking it and collecting the replies; sending it
 * recorder commands; receiving the copies it mirrors. */
#ifndef LUMO_TOOLS_DIAG_CLIENT_H
#define LUMO_TOOLS_DIAG_CLIENT_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/diag/query.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"

namespace diag
{

using bytes = std::vector<uint8_t>;

/* Exit statuses of the tools. */
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1; /* not found, no answer, nothing to do */
constexpr int EXIT_USAGE = 2;

struct options {
    std::string target;    /* the participant's name */
    int domain = -1;       /* -1: the configured one */
    std::string interface; /* "a.b.c.d[/m.m.m.m]", empty: the configured one */
    uint32_t timeout_ms = 3000;
};

/* Takes one option shared by both tools at argv[*i] (and its value):
 * 1 taken, 0 not one of them, -1 bad value (message in *err). */
int parse_common(int argc, char** argv, int* i, options* o, std::string* err);
const char* common_usage();

/* A mirrored copy: the whole message and its mirrored DATA. */
using mirror_fn = std::function<void(const uint8_t* msg, size_t len, const query_data_view& data)>;

struct client {
    participant* ptcp = nullptr;
    lumo_event_loop* loop = nullptr;
    participant_attr attr{};
    transport_info_udp udp{};
    udp_info iface{};
    participant_proxy* target = nullptr;
    rtps_guid_prefix target_prefix{};
    int64_t next_sn = 1;
    /* the query in progress */
    int64_t want_sn = 0;
    int32_t want_cmd = 0;
    std::vector<bytes> replies;
    int64_t last_data_sn = -1;
    bool complete = false;
    /* the recorder command in progress */
    bytes echo_want;
    bool echo_seen = false;
    mirror_fn on_mirror;
};

uint64_t now_ms();

/* The tool's results go to the stream returned, which is standard output;
 * the middleware's log lines, which it prints on standard output too, go to
 * standard error with `show_log`, else nowhere. */
FILE* take_stdout(bool show_log);

/* Brings up `ptcp` (the tool's generated participant) with the options'
 * domain and interface; false with a message when it cannot. */
bool start(client* c, participant* ptcp, const options& o, std::string* err);
/* Tells the others that the tool leaves. */
void stop(client* c);
/* Runs the participant for `ms`; returns early when `until` says so. */
void run_for(client* c, uint32_t ms, const std::function<bool()>& until = nullptr);

/* Waits for the participant `o.target` to appear; false with a message. */
bool find(client* c, const options& o, std::string* err);

/* Asks the target; the payloads of the reply messages in order. Requests
 * are repeated until a whole reply arrived or the time is up. */
bool query(client* c, int32_t cmd, const rtps_guid* target, const char* topic, uint32_t timeout_ms,
           std::vector<bytes>* payloads);

/* Sends a recorder command payload and waits for its echo. */
bool command(client* c, const bytes& payload, uint32_t timeout_ms);

/* The name a participant announced, by GUID prefix; empty if unknown. */
std::string name_of(client* c, const rtps_guid_prefix& prefix);

/* Text forms. */
std::string guid_text(const rtps_guid& g);
std::string eid_text(const rtps_entity_id& e);
/* A received text fit for a terminal: control characters become '?'. */
std::string printable(const char* s);
std::string json_string(const char* s);

} // namespace diag

#endif

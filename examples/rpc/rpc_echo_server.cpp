/* RPC echo server: answers a normal request with its text and a streamed
 * request "count N" with N parts and a stop, from a 5 ms event loop. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/core/netio/utils.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"
#include "rpc/rpc.h"
#include "rpc_echo.h"

namespace
{

// main registers serve as the request handler and then keeps calling the server's receive loop
// until a signal or the time limit ends it. serve reads the text of a request, chooses an answer
// by message type and text, and hands over to helpers that build and send one frame at a time. All
// frames are built in the single buffer tx, so one must be sent before the next is begun. Answers
// repeat the request's sequence number, by which the client finds the call they belong to.
struct server_options {
    const char* bind;
    uint32_t port;
    uint32_t max_connects;
    uint32_t seconds; /* 0: until SIGINT/SIGTERM */
};

// A signal handler may portably write this type; the loop in main polls it once per round.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int sig)
{
    (void)sig;
    stop_requested = 1;
}

void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s [--bind ADDR] [--port P] [--max-connects N] [--seconds S] [--help]\n"
            "  --bind ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
            "  --port P           TCP port, 1..65535 (default %u)\n"
            "  --max-connects N   clients served at once, 1..%u (default 4)\n"
            "  --seconds S        stop after S seconds, 0 for never (default 0)\n",
            prog, (unsigned)ECHO_DEFAULT_PORT, (unsigned)TCP_SOCKET_NUM);
}

int parse_options(int argc, char** argv, server_options* o)
{
    *o = server_options{"127.0.0.1", ECHO_DEFAULT_PORT, 4, 0};
    const echo_option opts[] = {
        {"--bind", &o->bind, nullptr, 0, 0},
        {"--port", nullptr, &o->port, 1, 65535},
        {"--max-connects", nullptr, &o->max_connects, 1, TCP_SOCKET_NUM},
        {"--seconds", nullptr, &o->seconds, 0, 86400},
    };
    return echo_parse_options(argc, argv, opts, sizeof(opts) / sizeof(opts[0]), usage);
}

uint8_t tx[ECHO_FRAME_MAX];

// The length comes from s but the bytes from tx, so s must have been started on tx. False if the
// frame is incomplete or was not sent whole.
bool send_frame(rpc_connection* conn, lumo_cdr_t* s)
{
    const uint32_t n = echo_frame_end(s);
    return n > 0 && rpc_connection_send(conn, tx, n) == (int32_t)n;
}

bool send_fail(rpc_connection* conn, uint32_t sn)
{
    lumo_cdr_t s;
    return echo_frame_begin(&s, tx, sizeof(tx), RPC_TYPE_FAIL, sn) &&
           mcdr_serialize_int32_t(&s, RPC_ERRNO_INVALID) && send_frame(conn, &s);
}

/* "count N" with N in 0..ECHO_COUNT_MAX. */
bool parse_count(const char* text, uint32_t* n)
{
    // The six characters include the space: "count 3" leaves "3" to parse. "count" alone and
    // "count 1001" are both rejected.
    return strncmp(text, "count ", 6) == 0 && lumo_parse_u32(text + 6, 0, ECHO_COUNT_MAX, n);
}

bool send_stream(rpc_connection* conn, uint32_t sn, uint32_t n)
{
    // Parts are numbered from 1, and with n = 0 only the stop is sent. The first failure ends the
    // stream without a stop, so the client cannot take a cut-off answer for a complete one.
    for (uint32_t i = 1; i <= n; i++) {
        char part[64];
        snprintf(part, sizeof(part), "part %u of %u", (unsigned)i, (unsigned)n);
        lumo_cdr_t s;
        if (!echo_frame_begin(&s, tx, sizeof(tx), RPC_TYPE_STREAM_RES, sn) ||
            !mcdr_serialize_uint32_t(&s, i) || !mcdr_serialize_string(&s, part) ||
            !send_frame(conn, &s))
            return false;
    }
    lumo_cdr_t s;
    return echo_frame_begin(&s, tx, sizeof(tx), RPC_TYPE_STREAM_STOP, sn) &&
           mcdr_serialize_uint32_t(&s, n) && send_frame(conn, &s);
}

int32_t serve(rpc_connection* conn, lumo_cdr_t* body, const rpc_header* hdr)
{
    char text[ECHO_TEXT_MAX];
    // A body without a readable string is not an error yet: has_text steers it to the refusal
    // below and keeps text from being used.
    const bool has_text = mcdr_deserialize_string(body, text, sizeof(text));
    bool sent = false;
    uint32_t n = 0;
    if (hdr->msg_type == RPC_TYPE_NORM_REQ && has_text) {
        lumo_cdr_t s;
        sent = echo_frame_begin(&s, tx, sizeof(tx), RPC_TYPE_NORM_RES, hdr->sn) &&
               mcdr_serialize_string(&s, text) && send_frame(conn, &s);
        pr_info("sn %u: echo \"%s\"", (unsigned)hdr->sn, text);
    } else if (hdr->msg_type == RPC_TYPE_STREAM_REQ && has_text && parse_count(text, &n)) {
        sent = send_stream(conn, hdr->sn, n);
        pr_info("sn %u: streamed %u parts", (unsigned)hdr->sn, (unsigned)n);
    } else {
        // Unknown types, unreadable bodies and malformed counts all end here, so the client gets
        // an answer instead of waiting for its time-out.
        sent = send_fail(conn, hdr->sn);
        pr_info("sn %u: request type %u refused", (unsigned)hdr->sn, (unsigned)hdr->msg_type);
    }
    if (!sent) pr_err(ERR_SEND, "sn %u: answer not sent", (unsigned)hdr->sn);
    // A refusal that was sent counts as success; only a failed send is reported to the caller.
    return sent ? 0 : -ERR_SEND;
}

} // namespace

int main(int argc, char** argv)
{
    server_options opt;
    const int parsed = parse_options(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return parsed;

    setvbuf(stdout, nullptr, _IONBF, 0);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    lumo_event_loop* loop = lumo_event_loop_create(ECHO_LOOP_PERIOD_MS);
    if (loop == nullptr || lumo_mm_init() != 0 || lumo_netio_init() != 0) {
        fprintf(stderr, "%s: host network or event loop not ready\n", argv[0]);
        return 1;
    }
    // The result needs no check: the option parser has already accepted this text with the same
    // function, and the default is a valid address.
    uint8_t addr[4];
    (void)lumo_inet_aton(opt.bind, addr);
    // Has to come before rpc_server_new, which opens the listening socket.
    lumo_tcp_socket_set_bind_address(addr);
    rpc_server* srv = rpc_server_new((uint16_t)opt.port, (uint16_t)opt.max_connects, serve);
    if (srv == nullptr) {
        fprintf(stderr, "%s: cannot listen on %s:%u\n", argv[0], opt.bind, (unsigned)opt.port);
        return 1;
    }
    pr_info("rpc echo server listening on %s:%u, at most %u clients", opt.bind, (unsigned)opt.port,
            (unsigned)opt.max_connects);

    static uint8_t rx[ECHO_RX_BUFFER];
    // 10 seconds give 10 * 1000 / 5 = 2000 ticks. With seconds at 0 the loop ignores this value.
    const uint64_t stop_tick = (uint64_t)opt.seconds * 1000u / ECHO_LOOP_PERIOD_MS;
    uint64_t ticks = 0;
    // The stop flag is seen only between rounds, so a request being served is finished first.
    while (!stop_requested && (opt.seconds == 0 || ticks < stop_tick)) {
        if (lumo_event_loop_wait(loop) & LUMO_EV_TIMER) ticks++;
        /* ticks bound how long a silent or stalled client may hold a slot */
        rpc_server_recv_loop_timed(srv, (uint32_t)ticks, rx, sizeof(rx));
    }
    rpc_server_destroy(srv);
    pr_info("rpc echo server stopped");
    return 0;
}

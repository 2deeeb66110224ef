/* RPC echo client: one normal request and one streamed request "count N"
 * to the echo server; prints what comes back. Exit status 0 when both were
 * answered completely, 1 when the server cannot be reached or an answer is
 * missing or wrong, 2 for a bad command line. */
#include <stdio.h>
#include <string.h>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/utils.h"
#include "lumo/errno.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"
#include "rpc/rpc.h"
#include "rpc_echo.h"

namespace
{

// Each request is a call record, registered with the RPC client together with a callback under a
// sequence number, and then sent in a frame that carries this number. The client's receive loop,
// driven by run_call, invokes the callback, which checks the answer and marks the record done.
// main sets up the loop, memory and network, then run connects, sends the echo and, only if that
// succeeded, the stream. Time is counted in loop ticks kept in the runner.
const char ECHO_TEXT[] = "hello lumo";

struct client_options {
    const char* address;
    uint32_t port;
    uint32_t count;
    uint32_t timeout_ms;
};

void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s [--address ADDR] [--port P] [--count N] [--timeout MS] [--help]\n"
            "  --address ADDR  IPv4 address of the server (default 127.0.0.1)\n"
            "  --port P        TCP port of the server, 1..65535 (default %u)\n"
            "  --count N       parts to ask for in the streamed request, 0..%u (default 3)\n"
            "  --timeout MS    time allowed to connect and for each answer (default 2000)\n",
            prog, (unsigned)ECHO_DEFAULT_PORT, (unsigned)ECHO_COUNT_MAX);
}

// Defaults are stored first because the shared parser writes only the options it meets. A table
// entry with an address pointer takes IPv4 text; one without it takes a number within its limits.
int parse_options(int argc, char** argv, client_options* o)
{
    *o = client_options{"127.0.0.1", ECHO_DEFAULT_PORT, 3, 2000};
    const echo_option opts[] = {
        {"--address", &o->address, nullptr, 0, 0},
        {"--port", nullptr, &o->port, 1, 65535},
        {"--count", nullptr, &o->count, 0, ECHO_COUNT_MAX},
        {"--timeout", nullptr, &o->timeout_ms, 1, 3600000},
    };
    return echo_parse_options(argc, argv, opts, sizeof(opts) / sizeof(opts[0]), usage);
}

/* What one request has seen so far. */
struct call {
    rpc_client* cli;
    uint32_t sn;
    uint32_t timeout_ticks;
    // Ends run_call; set by the final answer and also by an error.
    bool done;
    // Stays false unless the final answer was the expected one, so an error or a lost connection
    // reads as failure.
    bool ok;
    uint32_t parts;
    uint32_t expected_parts;
};

void report_error(lumo_cdr_t* s, const char* what)
{
    int32_t err = 0;
    (void)mcdr_deserialize_int32_t(s, &err);
    // A code other than the two named, including the 0 preset above, is reported as a refusal.
    const char* why = err == RPC_ERRNO_TIMEOUT     ? "no answer in time"
                      : err == RPC_ERRNO_CONNCLOSE ? "connection closed"
                                                   : "refused by the server";
    fprintf(stderr, "rpc_echo_client: %s failed: %s (%d)\n", what, why, (int)err);
}

int32_t on_echo(lumo_cdr_t* s, void* arg, int32_t is_err)
{
    call* c = (call*)arg;
    // Set before the error check, so that run_call stops waiting in either case.
    c->done = true;
    if (is_err) {
        report_error(s, "echo");
        return 0;
    }
    char text[ECHO_TEXT_MAX];
    c->ok = mcdr_deserialize_string(s, text, sizeof(text)) && strcmp(text, ECHO_TEXT) == 0;
    printf("echo: %s\n", c->ok ? text : "(wrong answer)");
    return 0;
}

int32_t on_part(lumo_cdr_t* s, void* arg, int32_t is_err)
{
    call* c = (call*)arg;
    if (is_err) {
        c->done = true;
        report_error(s, "stream");
        return 0;
    }
    uint32_t i = 0;
    char text[ECHO_TEXT_MAX];
    // The body's shape tells the two messages apart: a part holds a number and a string, a stop
    // only the number. For a stop the string read fails, and i is left holding the server's total.
    if (mcdr_deserialize_uint32_t(s, &i) && mcdr_deserialize_string(s, text, sizeof(text))) {
        /* a part: the request stays open, with a fresh time-out */
        c->parts++;
        printf("part %u: %s\n", (unsigned)i, text);
        (void)rpc_client_alloc_sn(c->cli, c->timeout_ticks, on_part, c, 1, c->sn);
        return 0;
    }
    c->done = true; /* the stop carries the number of parts sent */
    // Both totals must match the request: for "count 3", the stop must say 3 and three parts must
    // have been counted here. A part that went missing therefore fails the call even if the stop
    // is right.
    c->ok = i == c->expected_parts && c->parts == c->expected_parts;
    printf("stop after %u parts\n", (unsigned)c->parts);
    return 0;
}

bool send_request(rpc_client* cli, uint32_t type, uint32_t sn, const char* text)
{
    uint8_t tx[ECHO_FRAME_MAX];
    lumo_cdr_t s;
    if (!echo_frame_begin(&s, tx, sizeof(tx), type, sn) || !mcdr_serialize_string(&s, text))
        return false;
    const uint32_t n = echo_frame_end(&s);
    // A length of 0 means the frame could not be completed, for instance because the text did not
    // fit in tx. A send that takes fewer than n bytes counts as failure too.
    return n > 0 && rpc_client_send(cli, tx, n) == (int32_t)n;
}

struct runner {
    lumo_event_loop* loop;
    rpc_client* cli;
    // Advanced on timer flags only, and used both for the connect deadline and as the time given
    // to the client's receive loop.
    uint32_t ticks;
    uint8_t rx[ECHO_RX_BUFFER];
};

/* Drives the client until `c` has its final answer or the connection ends. */
bool run_call(runner* r, call* c)
{
    while (!c->done) {
        if (lumo_event_loop_wait(r->loop) & LUMO_EV_TIMER) r->ticks++;
        /* several messages may be waiting: one per loop call */
        for (int i = 0; i < 32 && !c->done; i++)
            if (rpc_client_recv_loop(r->cli, r->ticks, r->rx, sizeof(r->rx)) != 0) return c->ok;
    }
    return c->ok;
}

int connect_or_give_up(runner* r, const client_options& o)
{
    // One tick is added because the current one is already partly over: 2000 ms gives 2000 / 5 + 1
    // = 401 ticks from now.
    const uint32_t deadline = r->ticks + o.timeout_ms / ECHO_LOOP_PERIOD_MS + 1u;
    for (;;) {
        const int32_t rc = rpc_client_connect(r->cli);
        if (rc == 0) return 0;
        // Only "in progress" is worth another try on the next wake-up; other errors end the
        // attempt at once, without waiting for the deadline.
        if (rc != -ERR_INPROGRESS) {
            fprintf(stderr, "rpc_echo_client: cannot reach the RPC server at %s:%u (error %d)\n",
                    o.address, (unsigned)o.port, (int)rc);
            return 1;
        }
        if (r->ticks >= deadline) {
            fprintf(stderr, "rpc_echo_client: cannot reach the RPC server at %s:%u within %u ms\n",
                    o.address, (unsigned)o.port, (unsigned)o.timeout_ms);
            return 1;
        }
        if (lumo_event_loop_wait(r->loop) & LUMO_EV_TIMER) r->ticks++;
    }
}

int run(runner* r, const client_options& o)
{
    if (connect_or_give_up(r, o) != 0) return 1;
    // Rounded up, so that a short time-out never becomes 0 ticks: 1 ms gives 1 tick, 2000 ms gives
    // 400.
    const uint32_t timeout_ticks = (o.timeout_ms + ECHO_LOOP_PERIOD_MS - 1) / ECHO_LOOP_PERIOD_MS;

    call echo = {r->cli, RPC_INVALID_SN, timeout_ticks, false, false, 0, 0};
    // Registration comes before sending because the frame needs the number it returns.
    // RPC_INVALID_SN asks for a new number, whereas on_part passes its own to keep the request
    // going. The callback gets the address of echo, which must stay in place while run_call is
    // running.
    echo.sn = rpc_client_alloc_sn(r->cli, timeout_ticks, on_echo, &echo, 0, RPC_INVALID_SN);
    if (echo.sn == RPC_INVALID_SN || !send_request(r->cli, RPC_TYPE_NORM_REQ, echo.sn, ECHO_TEXT)) {
        fprintf(stderr, "rpc_echo_client: echo request not sent\n");
        return 1;
    }
    if (!run_call(r, &echo)) return 1;

    call stream = {r->cli, RPC_INVALID_SN, timeout_ticks, false, false, 0, o.count};
    stream.sn = rpc_client_alloc_sn(r->cli, timeout_ticks, on_part, &stream, 1, RPC_INVALID_SN);
    char text[32];
    // The server accepts exactly this form, one space between the word and the number.
    snprintf(text, sizeof(text), "count %u", (unsigned)o.count);
    if (stream.sn == RPC_INVALID_SN ||
        !send_request(r->cli, RPC_TYPE_STREAM_REQ, stream.sn, text)) {
        fprintf(stderr, "rpc_echo_client: stream request not sent\n");
        return 1;
    }
    if (!run_call(r, &stream)) return 1;
    printf("done: echo and %u parts received\n", (unsigned)stream.parts);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    client_options opt;
    const int parsed = parse_options(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return parsed;

    setvbuf(stdout, nullptr, _IONBF, 0);
    // Static storage keeps the receive buffer off the stack and starts ticks at 0.
    static runner r;
    r.loop = lumo_event_loop_create(ECHO_LOOP_PERIOD_MS);
    if (r.loop == nullptr || lumo_mm_init() != 0 || lumo_netio_init() != 0) {
        fprintf(stderr, "%s: host network or event loop not ready\n", argv[0]);
        return 1;
    }
    // The cast loses nothing, since the option table limits the port to 65535.
    r.cli = rpc_client_new(opt.address, (uint16_t)opt.port);
    if (r.cli == nullptr) {
        fprintf(stderr, "%s: no client for %s:%u\n", argv[0], opt.address, (unsigned)opt.port);
        return 1;
    }
    const int status = run(&r, opt);
    rpc_client_destroy(r.cli);
    return status;
}

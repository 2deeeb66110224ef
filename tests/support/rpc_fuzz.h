/* Entry point of the RPC fuzz target and its seeds, shared by the libFuzzer
 * target (tests/fuzz) and the corpus replay test (tests/unit).
 *
 * One input is a byte stream that a peer sends on one connection. It is fed
 * in process, without a socket: the client's and the server's receive paths
 * read it through a byte source that lets it arrive in chunks (never more
 * waiting than a socket's receive buffer holds), with a receive-loop call
 * after each chunk:
 *
 *   byte 0   bit 0  0: to a client with six outstanding requests
 *                   1: to a server, beside a well-behaved second client
 *            bits 1-2  chunk size: 1, 13, 200 or 2048 bytes, larger when
 *                      the stream needs more than MAX_ROUNDS chunks
 *            bit 3  caller's buffer of 300 bytes instead of 4096
 *            bit 4  the peer ends with a reset instead of a close
 *            bit 5  client sequence numbers start just below the wrap
 *            bit 6  client: it has sent its requests (the server owes
 *                   answers); server: its clock runs 7 ticks a call, not 1
 *   rest     the stream
 *
 * A client callback takes the first body byte of a response as something to
 * do to the client from inside the callback (renew, free, register, destroy,
 * call the loop again). Properties checked (abort on failure):
 *   - every request ends with exactly one final callback (or its owner freed
 *     it), stream parts reach only open streamed requests;
 *   - slot bookkeeping matches the slots;
 *   - a full receive buffer is never left as it is (no pinned connection);
 *   - a server serves its second client in every loop call, and the fuzzed
 *     one no more than RPC_SERVER_REQ_BURST times; the fuzzed one is closed
 *     only for a reason it gave (bad message, close, no request in time, a
 *     stalled message);
 *   - after the peer's close everything ends, every connection is counted
 *     closed, and every record, socket entry and heap byte is given back. */
#ifndef LUMO_TESTS_SUPPORT_RPC_FUZZ_H
#define LUMO_TESTS_SUPPORT_RPC_FUZZ_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "../../src/rpc/rpc_private.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
#include "lumo/errno.h"
#include "lumo/utils/mm.h"
#include "rpc/rpc.h"
#include "rpc_frame.h"

namespace rpc_fuzz
{

using bytes = std::vector<uint8_t>;
using seed = std::pair<std::string, bytes>;

enum : uint8_t {
    TO_SERVER = 1,
    CHUNK_SHIFT = 1,
    SMALL_BUFFER = 8,
    END_WITH_RESET = 16,
    SN_NEAR_WRAP = 32,
    OWED_OR_FAST_CLOCK = 64,
};
constexpr uint32_t CHUNKS[4] = {1, 13, 200, TCP_PRIVBUFF_SIZE};
constexpr uint32_t BIG_BUFFER = 4096;
constexpr uint32_t SMALL_BUFFER_SIZE = 300;
constexpr int END_CALLS = 100; /* loop calls allowed to finish after the close */

/* Receive-loop calls while a stream arrives, at most: longer inputs come
 * in larger chunks (the splits that matter are covered by short ones), so
 * that one input costs about as much as one of the other targets. */
constexpr uint32_t MAX_ROUNDS = 16;

inline uint32_t chunk_for(uint8_t flags, size_t size)
{
    const uint32_t c = CHUNKS[(flags >> CHUNK_SHIFT) & 3];
    const uint32_t least = (uint32_t)((size + MAX_ROUNDS - 1) / MAX_ROUNDS);
    return c > least ? c : least;
}

/* Made-up socket ids: the process has no host sockets. */
constexpr lumo_socket_id_t CLI_ID = 1, LISTENER_ID = 2, CHILD_A = 3, CHILD_B = 4;

/* Actions of a client callback, from the first body byte. */
enum : uint8_t { ACT_RENEW = 1, ACT_FREE = 2, ACT_REGISTER = 3, ACT_DESTROY = 4, ACT_LOOP = 5 };

/* What the last input reached, for the replay test. */
struct reach {
    uint32_t parts, finals, errors, served, early_close;
};
inline reach& last()
{
    static reach r;
    return r;
}

[[noreturn]] inline void fail(const char* what, int line)
{
    fprintf(stderr, "rpc_fuzz: property broken at line %d: %s\n", line, what);
    abort();
}
#define RPC_FUZZ_CHECK(c)                                                                          \
    do {                                                                                           \
        if (!(c)) rpc_fuzz::fail(#c, __LINE__);                                                    \
    } while (0)

inline bool has_record(lumo_socket_id_t id)
{
    return lumo_tcp_socket_get(id) != nullptr;
}

/* Bytes of one connection: data[pos, end) have arrived and wait. */
struct stream {
    const uint8_t* data;
    uint32_t size, pos, end;
    bool closed;

    uint32_t waiting() const
    {
        return end - pos;
    }
    /* As the socket thread would: no more than the receive buffer takes. */
    void arrive(uint32_t n)
    {
        const uint32_t room = TCP_PRIVBUFF_SIZE - waiting();
        const uint32_t left = size - end;
        end += n < room ? (n < left ? n : left) : (room < left ? room : left);
    }
    bool all_arrived() const
    {
        return end == size;
    }
};

inline int32_t stream_peek(void* ctx, uint8_t* out, uint32_t n, uint32_t* held)
{
    const stream* s = (const stream*)ctx;
    if (s->waiting() == 0) return s->closed ? 0 : -ERR_NODATA;
    const uint32_t k = n < s->waiting() ? n : s->waiting();
    memcpy(out, s->data + s->pos, k);
    *held = s->waiting();
    return (int32_t)k;
}

inline int32_t stream_take(void* ctx, uint8_t* out, uint32_t n)
{
    stream* s = (stream*)ctx;
    const uint32_t k = n < s->waiting() ? n : s->waiting();
    if (k == 0) return 0;
    memcpy(out, s->data + s->pos, k);
    s->pos += k;
    return (int32_t)k;
}

inline bool stream_closed(void* ctx)
{
    return ((const stream*)ctx)->closed;
}

inline rpc_rx_source source_of(stream* s)
{
    return rpc_rx_source{stream_peek, stream_take, stream_closed, s};
}

inline bool make_record(lumo_socket_id_t id)
{
    return lumo_socket_alloc(id) != nullptr && lumo_tcp_socket_alloc(id) >= 0;
}

/* ---- client ---- */

struct request {
    uint32_t sn;
    bool stream;
    bool open;
    bool freed;
    int finals;
};

struct client_env {
    rpc_client* cli;
    bool destroyed;
    request reqs[64];
    int n;
};

inline client_env& cenv()
{
    static client_env e;
    return e;
}

inline bool holds(const rpc_client* cli, uint32_t sn)
{
    return cli->handlers[sn % RPC_CALLBACK_MAX].sn == sn;
}

int32_t client_cb(lumo_cdr_t* s, void* arg, int32_t is_err);

inline void register_request(uint32_t timeout, bool stream)
{
    client_env& e = cenv();
    if (e.n >= 64) return;
    const bool room = e.cli->cur_handler_num < RPC_CALLBACK_MAX;
    request* r = &e.reqs[e.n];
    *r = request{RPC_INVALID_SN, stream, false, false, 0};
    const uint32_t sn =
        rpc_client_alloc_sn(e.cli, timeout, client_cb, r, stream ? 1 : 0, RPC_INVALID_SN);
    RPC_FUZZ_CHECK((sn != RPC_INVALID_SN) == (room && rpc_client_is_valid(e.cli)));
    if (sn == RPC_INVALID_SN) return;
    RPC_FUZZ_CHECK((sn & RPC_SN_MAX) == 0 && holds(e.cli, sn));
    r->sn = sn;
    r->open = true;
    e.n++;
}

inline int32_t client_cb(lumo_cdr_t* s, void* arg, int32_t is_err)
{
    client_env& e = cenv();
    request* r = (request*)arg;
    RPC_FUZZ_CHECK(r->open && !e.destroyed);
    const bool final = !holds(e.cli, r->sn);
    if (final) {
        r->open = false;
        r->finals++;
        last().finals++;
    } else {
        RPC_FUZZ_CHECK(r->stream && !is_err);
        last().parts++;
    }
    if (is_err) {
        last().errors++;
        int32_t v;
        (void)mcdr_deserialize_int32_t(s, &v);
        return 0;
    }
    uint8_t act = 0;
    if (!mcdr_deserialize_uint8_t(s, &act)) return 0;
    const int before = e.cli->cur_handler_num;
    switch (act) {
    case ACT_RENEW:
        RPC_FUZZ_CHECK(rpc_client_alloc_sn(e.cli, act, client_cb, r, 0, r->sn) ==
                       (final ? RPC_INVALID_SN : r->sn));
        break;
    case ACT_FREE:
        rpc_client_free_sn(e.cli, r->sn);
        RPC_FUZZ_CHECK(e.cli->cur_handler_num == (final ? before : before - 1));
        if (!final) {
            r->open = false;
            r->freed = true;
        }
        break;
    case ACT_REGISTER:
        register_request(RPC_TIMEOUT_NEVER, true);
        break;
    case ACT_DESTROY:
        rpc_client_destroy(e.cli);
        e.destroyed = true;
        break;
    case ACT_LOOP: {
        uint8_t b[64];
        RPC_FUZZ_CHECK(rpc_client_recv_loop(e.cli, 0, b, sizeof(b)) == 0);
        break;
    }
    default:
        break;
    }
    return 0;
}

inline void check_slots(const client_env& e)
{
    int used = 0;
    for (const auto& h : e.cli->handlers)
        used += h.sn != RPC_INVALID_SN;
    RPC_FUZZ_CHECK(used == e.cli->cur_handler_num);
    for (int i = 0; i < e.n; i++)
        if (e.reqs[i].open) RPC_FUZZ_CHECK(holds(e.cli, e.reqs[i].sn));
}

inline void run_client(uint8_t flags, const uint8_t* data, size_t size)
{
    client_env& e = cenv();
    e = client_env{};
    RPC_FUZZ_CHECK(make_record(CLI_ID));
    /* what rpc_client_new and a successful rpc_client_connect leave */
    lumo_allocate_struct(&e.cli, rpc_client);
    RPC_FUZZ_CHECK(e.cli != nullptr);
    e.cli->sockfd = CLI_ID;
    e.cli->srv_port = 1;
    e.cli->last_timer_cnt = -1;
    e.cli->connected = 1;
    for (auto& h : e.cli->handlers)
        h.sn = RPC_INVALID_SN;
    if (flags & SN_NEAR_WRAP) e.cli->sn = RPC_SN_VALID_MASK - 2;
    static const uint32_t timeouts[] = {
        RPC_TIMEOUT_NEVER, RPC_TIMEOUT_NEVER, 200, RPC_TIMEOUT_NEVER, 6, 0};
    for (int i = 0; i < 6; i++)
        register_request(timeouts[i], (i % 2) == 1 || i == 4);

    if (flags & OWED_OR_FAST_CLOCK) e.cli->owed = 1;

    static uint8_t rx[BIG_BUFFER];
    const uint32_t rx_size = (flags & SMALL_BUFFER) ? SMALL_BUFFER_SIZE : BIG_BUFFER;
    const uint32_t chunk = chunk_for(flags, size);
    stream in = {data, (uint32_t)size, 0, 0, false};
    const rpc_rx_source src = source_of(&in);
    uint32_t tick = 1000;
    int32_t rc = 0;
    bool closed = false;
    int calls_after_end = 0;
    while (!e.destroyed && rc == 0 && calls_after_end < END_CALLS) {
        if (!in.all_arrived())
            in.arrive(chunk);
        else if (!closed) {
            in.closed = closed = true;
            if (flags & END_WITH_RESET) in.pos = in.end; /* what waited is gone */
        } else
            calls_after_end++;
        const uint32_t before = in.waiting();
        rc = rpc_client_recv_from(e.cli, tick++, rx, rx_size, &src);
        if (e.destroyed) break;
        RPC_FUZZ_CHECK(rc == 0 || rc == RPC_ERRNO_CONNCLOSE);
        if (rc == 0 && before == TCP_PRIVBUFF_SIZE) RPC_FUZZ_CHECK(in.waiting() < before);
        check_slots(e);
    }
    if (!e.destroyed) {
        RPC_FUZZ_CHECK(rc == RPC_ERRNO_CONNCLOSE && !rpc_client_is_valid(e.cli));
        if (!closed) last().early_close++;
        RPC_FUZZ_CHECK(e.cli->cur_handler_num == 0);
        for (int i = 0; i < e.n; i++)
            RPC_FUZZ_CHECK(e.reqs[i].freed ? e.reqs[i].finals == 0 : e.reqs[i].finals == 1);
        rpc_client_destroy(e.cli);
    }
    RPC_FUZZ_CHECK(lumo_socket_get(CLI_ID) == nullptr && !has_record(CLI_ID));
}

/* ---- server ---- */

struct served {
    uint32_t on_a, on_b;
};

inline served& sstat()
{
    static served s;
    return s;
}

inline int32_t server_cb(rpc_connection* conn, lumo_cdr_t* body, const rpc_header* hdr)
{
    RPC_FUZZ_CHECK(hdr->msg_type != RPC_TYPE_NORM_RES && hdr->msg_type != RPC_TYPE_STREAM_RES);
    RPC_FUZZ_CHECK(hdr->magic_num == RPC_HEAD_MAGIC);
    RPC_FUZZ_CHECK(mcdr_buffer_remaining(body) == hdr->body_len);
    uint32_t v;
    char text[32];
    if (mcdr_deserialize_uint32_t(body, &v))
        (void)mcdr_deserialize_string(body, text, sizeof(text));
    if (conn->sockfd == CHILD_A) {
        sstat().on_a++;
        last().served++;
    } else {
        RPC_FUZZ_CHECK(conn->sockfd == CHILD_B);
        sstat().on_b++;
    }
    return 0;
}

inline void run_server(uint8_t flags, const uint8_t* data, size_t size)
{
    sstat() = served{};
    /* what rpc_server_new and two accepts leave, on made-up sockets */
    rpc_server* srv = nullptr;
    lumo_allocate_struct(&srv, rpc_server);
    RPC_FUZZ_CHECK(srv != nullptr);
    lumo_allocate_array(&srv->connection, 2, rpc_connection);
    RPC_FUZZ_CHECK(srv->connection != nullptr);
    rpc_server_attr_init(&srv->attr, 2);
    srv->attr.idle_ticks = 300;
    srv->attr.stall_ticks = 40;
    srv->max_connects = 2;
    srv->port = 1;
    srv->service_entry = server_cb;
    srv->sockfd = LISTENER_ID;
    const lumo_socket_id_t ids[2] = {CHILD_A, CHILD_B};
    for (int i = 0; i < 2; i++) {
        RPC_FUZZ_CHECK(make_record(ids[i]));
        srv->connection[i] = rpc_connection{};
        srv->connection[i].sockfd = ids[i];
    }
    srv->cur_connects = 2;
    srv->stats.accepted = 2;
    rpc_connection* a = &srv->connection[0];
    rpc_connection* b = &srv->connection[1];

    static uint8_t rx[BIG_BUFFER];
    const uint32_t rx_size = (flags & SMALL_BUFFER) ? SMALL_BUFFER_SIZE : BIG_BUFFER;
    const uint32_t chunk = chunk_for(flags, size);
    const uint32_t step = (flags & OWED_OR_FAST_CLOCK) ? 7 : 1;
    stream in = {data, (uint32_t)size, 0, 0, false};
    const rpc_rx_source src_a = source_of(&in);
    /* the well-behaved second client: one request a round, sn and value
     * the round's number */
    static const bytes good_msg = rpc_wire::msg(RPC_TYPE_NORM_REQ, 0, 0);
    static uint8_t good[RPC_HEADER_SIZE + 4];
    memcpy(good, good_msg.data(), sizeof(good));
    stream gin = {good, sizeof(good), 0, 0, false};
    const rpc_rx_source src_b = source_of(&gin);
    uint32_t tick = 0;
    for (uint32_t round = 0; !in.all_arrived() && a->sockfd == CHILD_A; round++) {
        in.arrive(chunk);
        for (int i = 0; i < 4; i++)
            good[8 + i] = good[RPC_HEADER_SIZE + i] = (uint8_t)(round >> (8 * i));
        gin.pos = gin.end = 0;
        gin.arrive(sizeof(good));
        const uint32_t a_before = in.waiting(), a_served = sstat().on_a, b_served = sstat().on_b;
        const rpc_server_stats st = srv->stats;
        tick += step;
        rpc_server_serve_from(srv, a, tick, rx, rx_size, &src_a);
        rpc_server_serve_from(srv, b, tick, rx, rx_size, &src_b);
        RPC_FUZZ_CHECK(sstat().on_b == b_served + 1 && b->sockfd == CHILD_B);
        RPC_FUZZ_CHECK(sstat().on_a - a_served <= RPC_SERVER_REQ_BURST);
        if (a->sockfd == CHILD_A) {
            if (a_before == TCP_PRIVBUFF_SIZE) RPC_FUZZ_CHECK(in.waiting() < a_before);
        } else {
            /* closed for a reason of its own making */
            RPC_FUZZ_CHECK(srv->stats.closed_bad + srv->stats.closed_idle +
                               srv->stats.closed_stall ==
                           st.closed_bad + st.closed_idle + st.closed_stall + 1);
            RPC_FUZZ_CHECK(srv->stats.closed_idle == st.closed_idle || sstat().on_a == 0);
        }
    }
    if (a->sockfd != CHILD_A) last().early_close++;
    in.closed = gin.closed = true;
    if (flags & END_WITH_RESET) in.pos = in.end;
    for (int i = 0; i < END_CALLS && srv->cur_connects > 0; i++) {
        tick += step;
        if (a->sockfd != -1) rpc_server_serve_from(srv, a, tick, rx, rx_size, &src_a);
        if (b->sockfd != -1) rpc_server_serve_from(srv, b, tick, rx, rx_size, &src_b);
    }
    const rpc_server_stats& st = srv->stats;
    RPC_FUZZ_CHECK(srv->cur_connects == 0 && !has_record(CHILD_A) && !has_record(CHILD_B));
    RPC_FUZZ_CHECK(st.accepted == st.closed_bad + st.closed_idle + st.closed_stall +
                                      st.closed_peer + st.displaced);
    srv->sockfd = -1; /* no listener behind the made-up id */
    rpc_server_destroy(srv);
}

inline int run(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static bool ready = lumo_mm_init() == 0;
    RPC_FUZZ_CHECK(ready);
    last() = reach{};
    const uint32_t heap = lumo_mm_get_free_mem_size();
    if (data[0] & TO_SERVER)
        run_server(data[0], data + 1, size - 1);
    else
        run_client(data[0], data + 1, size - 1);
    RPC_FUZZ_CHECK(lumo_mm_get_free_mem_size() == heap);
    return 0;
}

/* ---- seeds ---- */

inline bytes body(uint8_t action, uint32_t value = 0)
{
    bytes b = {action, 0, 0, 0};
    rpc_wire::append(b, rpc_wire::le32(value));
    return b;
}

inline bytes frame(uint32_t type, uint32_t sn, const bytes& b)
{
    rpc_wire::frame f;
    f.type = type;
    f.sn = sn;
    f.body = b;
    return f.bytes();
}

inline bytes with(uint8_t flags, std::initializer_list<bytes> parts)
{
    bytes out = {flags};
    for (const bytes& p : parts)
        rpc_wire::append(out, p);
    return out;
}

inline bytes lying(uint32_t type, uint32_t body_len, size_t real_len)
{
    rpc_wire::frame f;
    f.type = type;
    f.lie_len = true;
    f.body_len = body_len;
    f.body.assign(real_len, 0x5A);
    return f.bytes();
}

/* Client requests of every input: sn 0..5, streamed 1, 3 and 4. */
inline std::vector<seed> seeds()
{
    const uint8_t c13 = 1 << CHUNK_SHIFT, c200 = 2 << CHUNK_SHIFT, c2048 = 3 << CHUNK_SHIFT;
    rpc_wire::frame bad_magic;
    bad_magic.magic = 0x949370fbu;
    bad_magic.body = body(0);
    bytes flood, parts;
    for (uint32_t i = 0; i < 120; i++) /* more than a receive buffer holds */
        rpc_wire::append(flood, frame(RPC_TYPE_NORM_REQ, i, body(0, i)));
    for (uint32_t i = 0; i < 80; i++)
        rpc_wire::append(parts, frame(RPC_TYPE_STREAM_RES, 3, body(0, i)));
    const bytes answer = frame(RPC_TYPE_NORM_RES, 2, body(0));
    bytes responses;
    for (uint32_t i = 0; i < 20; i++)
        rpc_wire::append(responses, frame(RPC_TYPE_NORM_RES, i, body(0, i)));
    return {
        {"client_responses",
         with(c200, {frame(RPC_TYPE_STREAM_RES, 4, body(ACT_FREE)),
                     frame(RPC_TYPE_STREAM_RES, 1, body(0, 1)),
                     frame(RPC_TYPE_NORM_RES, 0, body(0)), frame(RPC_TYPE_NORM_RES, 16, body(0)),
                     frame(RPC_TYPE_STREAM_RES, 3, body(ACT_RENEW)),
                     frame(RPC_TYPE_STREAM_STOP, 1, body(ACT_REGISTER)),
                     frame(RPC_TYPE_FAIL, 2, rpc_wire::le32((uint32_t)RPC_ERRNO_SERVERERROR)),
                     frame(RPC_TYPE_STREAM_RES, 6, body(ACT_LOOP)),
                     frame(RPC_TYPE_NORM_REQ, 3, body(0))})},
        {"client_destroy_in_callback", with(0, {frame(RPC_TYPE_STREAM_RES, 1, body(0)),
                                                frame(RPC_TYPE_NORM_RES, 0, body(ACT_DESTROY))})},
        {"client_bad_magic_wrap",
         with(c200 | SN_NEAR_WRAP | END_WITH_RESET,
              {frame(RPC_TYPE_NORM_RES, RPC_SN_VALID_MASK - 2, body(0)), bad_magic.bytes()})},
        {"client_stream_beyond_buffer",
         with(c2048, {parts, frame(RPC_TYPE_STREAM_STOP, 3, body(0))})},
        {"client_len_wraps", with(c2048, {lying(RPC_TYPE_NORM_RES, 0xFFFFFFF0u, 16)})},
        {"client_small_buffer", with(SMALL_BUFFER | c200, {lying(RPC_TYPE_NORM_RES, 400, 400)})},
        {"server_requests_bytewise",
         with(TO_SERVER,
              {frame(RPC_TYPE_NORM_REQ, 1, body(0, 7)), frame(RPC_TYPE_NORM_RES, 2, body(0)),
               frame(RPC_TYPE_STREAM_REQ, 3, body(0, 3)), frame(RPC_TYPE_STREAM_RES, 4, body(0)),
               frame(RPC_TYPE_STREAM_STOP, 3, body(0)), frame(RPC_TYPE_FAIL, 5, body(0)),
               lying(RPC_TYPE_NORM_REQ, 8, 3)})},
        {"server_flood", with(TO_SERVER | c2048, {flood})},
        {"server_beyond_socket_buffer",
         with(TO_SERVER | c200, {lying(RPC_TYPE_STREAM_REQ, 3000, 3000)})},
        {"client_server_stops_inside_an_answer",
         with(OWED_OR_FAST_CLOCK | c13,
              {frame(RPC_TYPE_NORM_RES, 0, body(0)), bytes(answer.begin(), answer.begin() + 20)})},
        {"server_message_trickles", with(TO_SERVER, {lying(RPC_TYPE_NORM_REQ, 1000, 60)})},
        {"server_never_requests", with(TO_SERVER | c13 | OWED_OR_FAST_CLOCK, {responses})},
        {"server_reset_mid_message",
         with(TO_SERVER | c13 | END_WITH_RESET,
              {frame(RPC_TYPE_NORM_REQ, 9, body(0)), lying(RPC_TYPE_NORM_REQ, 100, 20)})},
    };
}

} // namespace rpc_fuzz

#endif

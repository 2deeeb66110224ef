/* Entry point of the RPC fuzz target and its seeds, shared by the libFuzzer
 * target (tests/fuzz) and the corpus replay test (tests/unit).
 *
 * One input is a byte stream that a peer sends on one connection, fed into
 * the socket layer's receive buffer of a TCP record (no host socket: the ids
 * are made up) in chunks, with a receive loop call after each chunk:
 *
 *   byte 0   bit 0  0: to a client with six outstanding requests
 *                   1: to a server, beside a well-behaved second client
 *            bits 1-2  chunk size: 1, 13, 200 or 2048 bytes
 *            bit 3  caller's buffer of 300 bytes instead of 4096
 *            bit 4  the peer ends with a reset instead of a close
 *            bit 5  client sequence numbers start just below the wrap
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
 *     one no more than RPC_SERVER_REQ_BURST times;
 *   - after the peer's close everything ends, and every record, socket entry
 *     and heap byte is given back. */
#ifndef LUMO_TESTS_SUPPORT_RPC_FUZZ_H
#define LUMO_TESTS_SUPPORT_RPC_FUZZ_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/tcp.h"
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
};
constexpr uint32_t CHUNKS[4] = {1, 13, 200, TCP_PRIVBUFF_SIZE};
constexpr uint32_t BIG_BUFFER = 4096;
constexpr uint32_t SMALL_BUFFER_SIZE = 300;
constexpr int END_CALLS = 100; /* loop calls allowed to finish after the close */

/* Made-up socket ids: the process has no host sockets. */
constexpr lumo_socket_id_t CLI_ID = 1, LISTENER_ID = 2, CHILD_A = 3, CHILD_B = 4, CHILD_C = 5;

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

inline uint32_t held(lumo_socket_id_t id)
{
    netio_guard g;
    const lumo_tcp_socket_t* r = lumo_tcp_socket_get(id);
    return r == nullptr ? 0 : (uint32_t)lumo_fifo_len(&r->tcp_rx.buffer);
}

/* As the host adapter would: no more than the receive buffer takes. */
inline uint32_t feed(lumo_socket_id_t id, const uint8_t* p, uint32_t n)
{
    uint32_t room;
    {
        netio_guard g;
        const lumo_tcp_socket_t* r = lumo_tcp_socket_get(id);
        room = r == nullptr ? 0 : lumo_fifo_unused(&r->tcp_rx.buffer);
    }
    const uint32_t k = n < room ? n : room;
    if (k > 0) lumo_tcp_recv_indication(id, p, k, 0, 0, nullptr);
    return k;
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

    static uint8_t rx[BIG_BUFFER];
    const uint32_t rx_size = (flags & SMALL_BUFFER) ? SMALL_BUFFER_SIZE : BIG_BUFFER;
    const uint32_t chunk = CHUNKS[(flags >> CHUNK_SHIFT) & 3];
    uint32_t tick = 1000;
    int32_t rc = 0;
    size_t pos = 0;
    bool closed = false;
    int calls_after_end = 0;
    while (!e.destroyed && rc == 0 && calls_after_end < END_CALLS) {
        if (pos < size) {
            const uint32_t want = (uint32_t)(size - pos < chunk ? size - pos : chunk);
            pos += feed(CLI_ID, data + pos, want);
        } else if (!closed) {
            lumo_tcp_event(CLI_ID, (flags & END_WITH_RESET) ? LUMO_NET_EV_TCP_RESET
                                                            : LUMO_NET_EV_TCP_FIN_RECEIVED);
            closed = true;
        } else {
            calls_after_end++;
        }
        const uint32_t before = held(CLI_ID);
        rc = rpc_client_recv_loop(e.cli, tick++, rx, rx_size);
        if (e.destroyed) break;
        RPC_FUZZ_CHECK(rc == 0 || rc == RPC_ERRNO_CONNCLOSE);
        if (rc == 0 && before == TCP_PRIVBUFF_SIZE) RPC_FUZZ_CHECK(held(CLI_ID) < before);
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
    /* what rpc_server_new leaves, on a made-up listener */
    rpc_server* srv = nullptr;
    lumo_allocate_struct(&srv, rpc_server);
    RPC_FUZZ_CHECK(srv != nullptr);
    lumo_allocate_array(&srv->connection, 2, rpc_connection);
    RPC_FUZZ_CHECK(srv->connection != nullptr);
    srv->connection[0].sockfd = srv->connection[1].sockfd = -1;
    srv->max_connects = 2;
    srv->port = 1;
    srv->service_entry = server_cb;
    RPC_FUZZ_CHECK(make_record(LISTENER_ID) && lumo_tcp_socket_set_accept_data(LISTENER_ID) == 0);
    srv->sockfd = LISTENER_ID;
    for (lumo_socket_id_t child : {CHILD_A, CHILD_B, CHILD_C})
        RPC_FUZZ_CHECK(lumo_tcp_accepted(LISTENER_ID, child, 0, 0) == 0);

    static uint8_t rx[BIG_BUFFER];
    const uint32_t rx_size = (flags & SMALL_BUFFER) ? SMALL_BUFFER_SIZE : BIG_BUFFER;
    for (int i = 0; i < 3; i++)
        rpc_server_recv_loop(srv, rx, rx_size);
    RPC_FUZZ_CHECK(srv->cur_connects == 2 && !has_record(CHILD_C));
    RPC_FUZZ_CHECK(srv->connection[0].sockfd == CHILD_A && srv->connection[1].sockfd == CHILD_B);

    const uint32_t chunk = CHUNKS[(flags >> CHUNK_SHIFT) & 3];
    size_t pos = 0;
    for (uint32_t round = 0; pos < size && has_record(CHILD_A); round++) {
        const uint32_t want = (uint32_t)(size - pos < chunk ? size - pos : chunk);
        pos += feed(CHILD_A, data + pos, want);
        const bytes good = rpc_wire::msg(RPC_TYPE_NORM_REQ, round, round);
        RPC_FUZZ_CHECK(feed(CHILD_B, good.data(), (uint32_t)good.size()) == good.size());
        const uint32_t a_before = held(CHILD_A), a_served = sstat().on_a, b_served = sstat().on_b;
        rpc_server_recv_loop(srv, rx, rx_size);
        RPC_FUZZ_CHECK(sstat().on_b == b_served + 1);
        RPC_FUZZ_CHECK(sstat().on_a - a_served <= RPC_SERVER_REQ_BURST);
        if (has_record(CHILD_A) && a_before == TCP_PRIVBUFF_SIZE)
            RPC_FUZZ_CHECK(held(CHILD_A) < a_before);
    }
    if (!has_record(CHILD_A)) last().early_close++;
    for (lumo_socket_id_t child : {CHILD_A, CHILD_B})
        if (has_record(child))
            lumo_tcp_event(child, (flags & END_WITH_RESET) ? LUMO_NET_EV_TCP_RESET
                                                           : LUMO_NET_EV_TCP_FIN_RECEIVED);
    for (int i = 0; i < END_CALLS && srv->cur_connects > 0; i++)
        rpc_server_recv_loop(srv, rx, rx_size);
    RPC_FUZZ_CHECK(srv->cur_connects == 0 && !has_record(CHILD_A) && !has_record(CHILD_B));
    rpc_server_destroy(srv);
    RPC_FUZZ_CHECK(!has_record(LISTENER_ID) && lumo_socket_get(LISTENER_ID) == nullptr);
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
        {"server_reset_mid_message",
         with(TO_SERVER | c13 | END_WITH_RESET,
              {frame(RPC_TYPE_NORM_REQ, 9, body(0)), lying(RPC_TYPE_NORM_REQ, 100, 20)})},
    };
}

} // namespace rpc_fuzz

#endif

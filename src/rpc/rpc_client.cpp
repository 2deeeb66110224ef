/*
 * Client end of an RPC link over one TCP connection: it matches each incoming message to the
 * callback registered for its sequence number. The caller creates the client, repeats the connect
 * call until it returns 0, allocates a number with a callback, sends the request bytes and then
 * keeps calling the receive loop with a tick count. A pass of that loop first ages the time-outs,
 * then takes at most one message. Requests live in a fixed table indexed by number modulo
 * RPC_CALLBACK_MAX. While a pass runs, in_loop blocks re-entry and postpones the freeing of a
 * destroyed client to its end.
 */
#include <string.h>

#include "lumo/core/netio/tcp.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "rpc/rpc.h"
#include "rpc_private.h"

/* A request ends with exactly one final callback (response, stop, failure,
 * time-out or disconnect). Its slot is released before that callback runs,
 * so whatever the callback does to the client (free, renew, register,
 * destroy) cannot make the loop end it twice or touch a released record. */

static_assert((RPC_CALLBACK_MAX & (RPC_CALLBACK_MAX - 1)) == 0, "slot = sn mod RPC_CALLBACK_MAX");
// With a power-of-two table, the wrap from the highest number to 0 still moves on to the next
// slot: with 8 slots, 0x7fffffff uses slot 7 and 0 uses slot 0.
static_assert(RPC_SN_MAX == RPC_SN_VALID_MASK + 1u, "31-bit sequence numbers");

namespace
{

constexpr int32_t SOCK_NONE = -1;

// Many numbers share a slot, so the whole number is compared: with 8 slots, 3 and 11 both map to
// slot 3, and a late answer to 3 must not reach request 11.
bool sn_in_use(const rpc_client* cli, uint32_t sn)
{
    return (sn & RPC_SN_MAX) == 0 && cli->handlers[sn % RPC_CALLBACK_MAX].sn == sn;
}

void slot_clear(rpc_client_handler* h)
{
    memset(h, 0, sizeof(*h));
    // 0 is a number rpc_client_alloc_sn can hand out, so zeroed memory alone would not mark the
    // slot as free.
    h->sn = RPC_INVALID_SN;
}

void slots_clear_all(rpc_client* cli)
{
    for (auto& h : cli->handlers)
        slot_clear(&h);
    cli->cur_handler_num = 0;
}

/* Ends request `sn` (in use) and gives what its final callback needs. */
rpc_client_handler slot_release(rpc_client* cli, uint32_t sn)
{
    // The number must have passed sn_in_use; otherwise this could wipe another request in the same
    // slot and put cur_handler_num out of step.
    rpc_client_handler* h = &cli->handlers[sn % RPC_CALLBACK_MAX];
    const rpc_client_handler was = *h;
    slot_clear(h);
    cli->cur_handler_num--;
    return was;
}

void close_socket(rpc_client* cli)
{
    if (cli->sockfd != SOCK_NONE) (void)lumo_tcp_socket_close((lumo_socket_id_t)cli->sockfd);
    cli->sockfd = SOCK_NONE;
    cli->connected = 0;
}

/* Callbacks stop once the owner destroyed the client from one of them. */
bool owner_gone(const rpc_client* cli)
{
    return cli->release_pending != 0;
}

// The callback finds the error code as a serialized int32_t at the start of the caller's buffer,
// and its last argument is 1, as for an RPC_TYPE_FAIL message.
void report_error(const rpc_client_handler& h, int32_t err, uint8_t* buffer, uint32_t size)
{
    lumo_cdr_t s;
    mcdr_init_buffer(&s, buffer, size);
    (void)mcdr_serialize_int32_t(&s, err);
    mcdr_reset_buffer(&s);
    (void)h.cb(&s, h.arg, 1);
}

/* Every outstanding request gets `err`; the record stays. */
void disconnect(rpc_client* cli, int32_t err, uint8_t* buffer, uint32_t size)
{
    // The handlers are copied out and the table and socket are cleared before a callback runs, so
    // a callback sees a closed client and cannot register a new request on it. The client record
    // itself stays readable because a destroy inside the loop only sets release_pending.
    rpc_client_handler ended[RPC_CALLBACK_MAX];
    int n = 0;
    for (auto& h : cli->handlers)
        if (h.sn != RPC_INVALID_SN && h.cb != nullptr) ended[n++] = h;
    slots_clear_all(cli);
    close_socket(cli);
    for (int i = 0; i < n && !owner_gone(cli); i++)
        report_error(ended[i], err, buffer, size);
}

/* The server has stopped when it owes an answer and nothing waits, or when
 * what waits is a message that has not grown since the previous call. A
 * complete message waiting means it still talks. */
bool server_stopped(const rpc_client* cli, const rpc_rx_source* src)
{
    uint8_t raw[RPC_HEADER_SIZE];
    uint32_t held = 0;
    const int32_t n = src->peek(src->ctx, raw, sizeof(raw), &held);
    if (n == -ERR_NODATA) return cli->owed != 0;
    if (n <= 0) return false; /* closed or reset: the receive step reports that */
    // rx_held is what the previous receive step left waiting. With a body_len of 100 the message
    // needs 132 bytes: 50 held then and 50 now means stopped, 60 now means it is still arriving.
    if (held != cli->rx_held) return false;
    if ((uint32_t)n < RPC_HEADER_SIZE) return true;
    rpc_header h;
    rpc_header_decode(raw, &h);
    return held < (uint64_t)h.body_len + RPC_HEADER_SIZE;
}

void count_timeouts(rpc_client* cli, uint32_t timer_cnt, uint8_t* buffer, uint32_t size,
                    const rpc_rx_source* src)
{
    // A negative last_timer_cnt means no tick has been seen yet, so the first pass charges
    // nothing.
    const uint32_t elapsed =
        cli->last_timer_cnt < 0 ? 0u : timer_cnt - (uint32_t)cli->last_timer_cnt;
    cli->last_timer_cnt = timer_cnt;
    /* decided first, reported after: a request registered by one of these
     * callbacks must not lose ticks it never waited */
    uint32_t expired[RPC_CALLBACK_MAX];
    int n = 0;
    for (auto& h : cli->handlers) {
        if (h.sn == RPC_INVALID_SN || h.cb == nullptr || h.timeout == RPC_TIMEOUT_NEVER) continue;
        // A timeout of 5 with 3 ticks elapsed leaves 2, and another 3 ticks expire it. One that
        // reaches exactly 0 survives this pass and expires in the next, even if no tick has passed
        // by then.
        if (h.timeout != 0 && h.timeout >= elapsed)
            h.timeout -= elapsed;
        else
            expired[n++] = h.sn;
    }
    if (n > 0 && cli->connected && server_stopped(cli, src)) {
        /* nothing more will come on this connection: end it rather than
         * wait for every request's own time-out on a dead stream */
        pr_warn("rpc server stopped answering on socket %d, connection closed", (int)cli->sockfd);
        // This ends the requests that still had time left as well as the expired ones, so the list
        // gathered above is not needed any more.
        disconnect(cli, RPC_ERRNO_TIMEOUT, buffer, size);
        return;
    }
    for (int i = 0; i < n && !owner_gone(cli); i++) {
        if (!sn_in_use(cli, expired[i])) continue; /* ended by an earlier callback */
        report_error(slot_release(cli, expired[i]), RPC_ERRNO_TIMEOUT, buffer, size);
    }
}

bool accepts(const rpc_client_handler& h, uint32_t msg_type)
{
    const bool stream = (h.req_flags & REQ_FLAGS_STREAM) != 0;
    switch (msg_type) {
    case RPC_TYPE_FAIL:
        return true;
    case RPC_TYPE_NORM_RES:
        return !stream;
    case RPC_TYPE_STREAM_RES:
    case RPC_TYPE_STREAM_STOP:
        return stream;
    default:
        return false; /* requests are not for a client */
    }
}

void deliver(rpc_client* cli, const rpc_header& hdr, uint8_t* buffer, uint32_t total)
{
    // An answer that comes after its request timed out or was freed ends here, as does one whose
    // type does not fit the request, such as a stream part for a plain request.
    if (!sn_in_use(cli, hdr.sn) ||
        !accepts(cli->handlers[hdr.sn % RPC_CALLBACK_MAX], hdr.msg_type)) {
        pr_debug("rpc message type %u sn %u dropped", (unsigned)hdr.msg_type, (unsigned)hdr.sn);
        return;
    }
    lumo_cdr_t body;
    mcdr_init_buffer_offset(&body, buffer, total, RPC_HEADER_SIZE);
    if (hdr.msg_type == RPC_TYPE_STREAM_RES) {
        /* the request stays for the following parts */
        const rpc_client_handler h = cli->handlers[hdr.sn % RPC_CALLBACK_MAX];
        (void)h.cb(&body, h.arg, 0);
        return;
    }
    // RPC_TYPE_STREAM_STOP, a plain response and RPC_TYPE_FAIL are all final, so the slot is free
    // again when the callback runs and can be reused from inside it.
    const rpc_client_handler h = slot_release(cli, hdr.sn);
    (void)h.cb(&body, h.arg, hdr.msg_type == RPC_TYPE_FAIL ? 1 : 0);
}

void receive_one(rpc_client* cli, uint8_t* buffer, uint32_t size, const rpc_rx_source* src)
{
    rpc_header hdr;
    const int32_t r = rpc_header_take(src, cli->sockfd, buffer, size, &hdr, &cli->rx_held);
    if (r == RPC_TAKE_NONE) return;
    if (r == RPC_TAKE_CLOSED) {
        pr_info("server closed");
        disconnect(cli, RPC_ERRNO_CONNCLOSE, buffer, size);
        return;
    }
    if (r == RPC_TAKE_BAD) {
        pr_warn("rpc client drops its connection after a bad message from the server");
        disconnect(cli, RPC_ERRNO_CONNCLOSE, buffer, size);
        return;
    }
    // Cleared before delivery, because the callback may send a new request, which sets owed again.
    // Any complete message counts as a sign of life, even one that deliver drops.
    cli->owed = 0;
    deliver(cli, hdr, buffer, (uint32_t)r);
}

} // namespace

extern "C" rpc_client* rpc_client_new(const char* server_addr, uint16_t port)
{
    if (server_addr == nullptr || port == 0) return nullptr;
    (void)lumo_mm_init();
    rpc_client* cli = nullptr;
    lumo_allocate_struct(&cli, rpc_client);
    if (cli == nullptr) {
        pr_err(ERR_NOMEM, "rpc client allocation failed");
        return nullptr;
    }
    const int32_t sock = lumo_tcp_socket_open();
    if (sock < 0) {
        pr_err(sock, "failed to create socket");
        lumo_free(cli);
        return nullptr;
    }
    // Stored before the address is parsed so that close_socket can release it on the failure path.
    cli->sockfd = sock;
    if (lumo_tcp_inet_aton(server_addr, cli->srv_addr) != 0) {
        pr_err(ERR_INVALID, "server ip address is invalid");
        close_socket(cli);
        lumo_free(cli);
        return nullptr;
    }
    cli->srv_port = port;
    cli->last_timer_cnt = -1;
    slots_clear_all(cli);
    return cli;
}

extern "C" int32_t rpc_client_connect(rpc_client* cli)
{
    if (cli == nullptr || cli->sockfd == SOCK_NONE) return -1;
    const int32_t rc =
        lumo_tcp_socket_connect((lumo_socket_id_t)cli->sockfd, cli->srv_addr, cli->srv_port);
    // The connection is still being set up; the caller calls again later, and connected stays 0
    // until the socket layer reports success.
    if (rc == -ERR_INPROGRESS) {
        pr_info("client is trying to connect the server");
        return rc;
    }
    if (rc < 0) {
        pr_err(rc, "connect Error");
        return rc;
    }
    /* a later call must not forget requests already outstanding */
    if (!cli->connected) {
        slots_clear_all(cli);
        cli->connected = 1;
        pr_info("connect success");
    }
    return 0;
}

extern "C" bool rpc_client_is_valid(const rpc_client* cli)
{
    return cli != nullptr && cli->sockfd != SOCK_NONE;
}

extern "C" uint32_t rpc_client_alloc_sn(rpc_client* cli, uint32_t timeout, rpc_client_cb_t cb,
                                        void* arg, int32_t is_stream, uint32_t preset_sn)
{
    if (!rpc_client_is_valid(cli) || !cli->connected || cb == nullptr || arg == nullptr)
        return RPC_INVALID_SN;
    // A preset number renews a request already in use: callback, argument and timeout are
    // replaced, while the slot, the count and the stream flag stay, so is_stream has no effect
    // here.
    if (preset_sn != RPC_INVALID_SN) {
        if (!sn_in_use(cli, preset_sn)) return RPC_INVALID_SN;
        rpc_client_handler* h = &cli->handlers[preset_sn % RPC_CALLBACK_MAX];
        h->cb = cb;
        h->arg = arg;
        h->timeout = timeout;
        return preset_sn;
    }
    if (cli->cur_handler_num >= RPC_CALLBACK_MAX) return RPC_INVALID_SN;
    // RPC_CALLBACK_MAX consecutive numbers visit each slot once. With 8 slots, if 13 finds slot 5
    // taken, 14 tries slot 6; the skipped 13 is not handed out until the numbers wrap.
    for (int i = 0; i < RPC_CALLBACK_MAX; i++) {
        const uint32_t cand = cli->sn;
        cli->sn = (cand + 1u) & RPC_SN_VALID_MASK;
        rpc_client_handler* h = &cli->handlers[cand % RPC_CALLBACK_MAX];
        if (h->sn != RPC_INVALID_SN) continue;
        h->sn = cand;
        h->req_flags = is_stream > 0 ? REQ_FLAGS_STREAM : 0;
        h->cb = cb;
        h->arg = arg;
        h->timeout = timeout;
        cli->cur_handler_num++;
        return cand;
    }
    return RPC_INVALID_SN;
}

// Drops a request without running its callback. Unknown or already ended numbers are ignored, so
// calling it twice does no harm.
extern "C" void rpc_client_free_sn(rpc_client* cli, uint32_t sn)
{
    if (!rpc_client_is_valid(cli) || !sn_in_use(cli, sn)) return;
    (void)slot_release(cli, sn);
}

extern "C" int32_t rpc_client_send(rpc_client* cli, const uint8_t* data, uint32_t size)
{
    if (!rpc_client_is_valid(cli)) return -1;
    if (data == nullptr) return -ERR_NOBUFS;
    const int32_t rc = lumo_tcp_socket_send((lumo_socket_id_t)cli->sockfd, data, size);
    // Only bytes the socket layer accepted make the server owe an answer; server_stopped relies on
    // this to tell a quiet server from one with nothing to do.
    if (rc > 0) cli->owed = 1;
    return rc;
}

int32_t rpc_client_recv_from(rpc_client* cli, uint32_t timer_cnt, uint8_t* buffer,
                             uint32_t buffer_size, const rpc_rx_source* src)
{
    if (cli == nullptr || buffer == nullptr) return -1;
    if (cli->in_loop) return 0; /* called again from a callback */
    if (cli->sockfd == SOCK_NONE) return RPC_ERRNO_CONNCLOSE;
    if (buffer_size <= RPC_HEADER_SIZE) {
        pr_err(ERR_NOBUFS, "buffer size is to small!");
        return -ERR_NOBUFS;
    }
    cli->in_loop = 1;
    // Time-outs go first, so a request that expires in this pass ends with RPC_ERRNO_TIMEOUT even
    // if its answer is waiting. The tests that follow are needed because these callbacks may have
    // closed or destroyed the client.
    count_timeouts(cli, timer_cnt, buffer, buffer_size, src);
    if (!owner_gone(cli) && cli->connected && cli->sockfd != SOCK_NONE)
        receive_one(cli, buffer, buffer_size, src);
    cli->in_loop = 0;
    // A callback destroyed the client during this pass. It is freed only now that nothing below
    // reads it, and the caller must not use the pointer after this return.
    if (owner_gone(cli)) {
        lumo_free(cli);
        return RPC_ERRNO_CONNCLOSE;
    }
    return cli->sockfd == SOCK_NONE ? RPC_ERRNO_CONNCLOSE : 0;
}

extern "C" int32_t rpc_client_recv_loop(rpc_client* cli, uint32_t timer_cnt, uint8_t* buffer,
                                        uint32_t buffer_size)
{
    if (cli == nullptr) return -1;
    int32_t fd = cli->sockfd;
    rpc_rx_source src;
    rpc_rx_source_socket(&src, &fd);
    return rpc_client_recv_from(cli, timer_cnt, buffer, buffer_size, &src);
}

// Outstanding requests get no callback. Inside the loop the socket closes at once, but the memory
// is left for rpc_client_recv_from to free.
extern "C" void rpc_client_destroy(rpc_client* cli)
{
    if (cli == nullptr || cli->release_pending) return;
    close_socket(cli);
    if (cli->in_loop) {
        cli->release_pending = 1;
        return;
    }
    lumo_free(cli);
}

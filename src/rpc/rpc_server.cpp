/*
 * Server end of the RPC link: it accepts TCP connections into a fixed array of slots, hands their
 * requests to one service callback, and closes connections that break its limits. A pass of the
 * receive loop sets the current tick, accepts at most one newcomer, then serves the open slots in
 * turn and checks their bounds. A slot is free exactly when its sockfd is SOCK_NONE, and
 * cur_connects must match the number of slots in use. All connections share the caller's receive
 * buffer, so a request body is valid only during its callback.
 */
#include "lumo/core/netio/tcp.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/mm.h"
#include "rpc/rpc.h"
#include "rpc_private.h"

/* A connection holds a slot only while it makes progress: it must bring a
 * first complete request within idle_ticks of its accept and finish every
 * message it begins within stall_ticks; one that has had no request for
 * idle_ticks gives its slot to a newcomer when every slot is taken. So a
 * silent program, or a peer gone half-way through a message, cannot shut
 * legitimate clients out. */

namespace
{

constexpr int32_t SOCK_NONE = -1;

/* Closes caused by peers are counted per server and logged rate limited:
 * a peer can cause them as fast as it connects. */
lumo_log_limit closes_log;

// Why a connection ends; each reason has its own counter in the server's stats.
enum close_reason { BY_PEER, BAD, IDLE, STALL, DISPLACED };

// Call this only for a slot in use, since it lowers cur_connects unconditionally. The slot's other
// fields keep their old values until accept_one resets them.
void close_connection(rpc_server* srv, rpc_connection* conn)
{
    (void)lumo_tcp_socket_close((lumo_socket_id_t)conn->sockfd);
    conn->sockfd = SOCK_NONE;
    srv->cur_connects--;
}

void end_connection(rpc_server* srv, rpc_connection* conn, close_reason why)
{
    // Saved for the log lines, because close_connection overwrites sockfd.
    const int32_t fd = conn->sockfd;
    close_connection(srv, conn);
    switch (why) {
    case BY_PEER:
        srv->stats.closed_peer++;
        // The count has already been lowered, so 0 means this was the last connection.
        if (srv->cur_connects == 0)
            pr_info("All connections have been destroyed");
        else
            pr_info("client closed");
        return;
    case BAD:
        srv->stats.closed_bad++;
        pr_warn("rpc server closed connection %d after a bad message", (int)fd);
        return;
    case IDLE:
        srv->stats.closed_idle++;
        pr_err_limited(&closes_log, ERR_TIMEOUT, "rpc server: connections closed by its bounds",
                       "rpc server closed connection %d: no request within %u ticks", (int)fd,
                       (unsigned)srv->attr.idle_ticks);
        return;
    case STALL:
        srv->stats.closed_stall++;
        pr_err_limited(&closes_log, ERR_TIMEOUT, "rpc server: connections closed by its bounds",
                       "rpc server closed connection %d: message stalled for %u ticks", (int)fd,
                       (unsigned)srv->attr.stall_ticks);
        return;
    case DISPLACED:
        srv->stats.displaced++;
        pr_err_limited(&closes_log, ERR_TIMEOUT, "rpc server: connections closed by its bounds",
                       "rpc server displaced idle connection %d", (int)fd);
        return;
    }
}

// The clock in since starts at accept and restarts with each request. With idle_ticks 100 and
// since 40, the connection is idle from tick 140 on; an idle_ticks of 0 turns the bound off.
bool idle(const rpc_server* srv, const rpc_connection* c)
{
    return srv->attr.idle_ticks != 0 && srv->now - c->since >= srv->attr.idle_ticks;
}

/* A client sends its request as soon as it is connected: one that has sent
 * nothing for the stall time is a better candidate for a newcomer's slot
 * than the newcomer is for refusal. */
bool mute(const rpc_server* srv, const rpc_connection* c)
{
    return !c->heard && srv->attr.stall_ticks != 0 && srv->now - c->since >= srv->attr.stall_ticks;
}

/* The connection idle longest, or null. */
rpc_connection* longest_idle(rpc_server* srv)
{
    rpc_connection* best = nullptr;
    for (uint16_t i = 0; i < srv->max_connects; i++) {
        rpc_connection* c = &srv->connection[i];
        if (c->sockfd == SOCK_NONE || !(idle(srv, c) || mute(srv, c))) continue;
        // The comparison is strict, so among connections of equal age the lowest slot is chosen.
        if (best == nullptr || srv->now - c->since > srv->now - best->since) best = c;
    }
    return best;
}

uint16_t from_peer(const rpc_server* srv, uint32_t addr)
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < srv->max_connects; i++)
        n += srv->connection[i].sockfd != SOCK_NONE && srv->connection[i].peer_addr == addr;
    return n;
}

// For a socket that never got a slot: it is closed and counted, and cur_connects stays as it is.
void refuse(int32_t child, uint32_t* counter)
{
    (*counter)++;
    (void)lumo_tcp_socket_close((lumo_socket_id_t)child);
}

void accept_one(rpc_server* srv)
{
    const int32_t child = lumo_tcp_socket_accept((lumo_socket_id_t)srv->sockfd);
    if (child < 0) return;
    uint32_t addr = 0;
    (void)lumo_tcp_socket_peer_addr((lumo_socket_id_t)child, &addr);
    // Tested before a victim is looked for, so a newcomer over its address limit cannot push out
    // another connection. With max_per_peer 4, the fifth connection from one address is refused; 0
    // means no limit.
    if (srv->attr.max_per_peer != 0 && from_peer(srv, addr) >= srv->attr.max_per_peer) {
        pr_err_limited(&closes_log, ERR_NOBUFS, "rpc server: connections closed by its bounds",
                       "rpc server refused connection %d: %u connections from its address",
                       (int)child, (unsigned)srv->attr.max_per_peer);
        refuse(child, &srv->stats.refused_peer);
        return;
    }
    if (srv->cur_connects >= srv->max_connects) {
        rpc_connection* victim = longest_idle(srv);
        if (victim == nullptr) {
            pr_err(ERR_NOBUFS, "rpc server connect is full!");
            refuse(child, &srv->stats.refused_full);
            return;
        }
        // This frees one slot, which the loop below then finds for the newcomer.
        end_connection(srv, victim, DISPLACED);
    }
    // The chosen slot is reset as a whole, so heard, requested and partial from its former
    // connection do not carry over.
    for (uint16_t i = 0; i < srv->max_connects; i++) {
        rpc_connection* c = &srv->connection[i];
        if (c->sockfd != SOCK_NONE) continue;
        *c = rpc_connection{};
        c->sockfd = child;
        c->peer_addr = addr;
        c->since = srv->now;
        srv->cur_connects++;
        srv->stats.accepted++;
        pr_info("server create a connection");
        return;
    }
    // Reached only if cur_connects and the slots disagree; the socket is still closed so that it
    // does not leak.
    pr_err(ERR_NOMEM, "rpc server couldn't alloc connection!");
    refuse(child, &srv->stats.refused_full);
}

/* At most RPC_SERVER_REQ_BURST messages; the rest waits for the next call.
 * False once the connection is closed. */
bool serve(rpc_server* srv, rpc_connection* conn, uint8_t* buffer, uint32_t size,
           const rpc_rx_source* src)
{
    for (int i = 0; i < RPC_SERVER_REQ_BURST; i++) {
        rpc_header hdr;
        uint32_t waiting = 0;
        const int32_t r = rpc_header_take(src, conn->sockfd, buffer, size, &hdr, &waiting);
        if (r == RPC_TAKE_NONE) {
            if (waiting != 0) conn->heard = 1;
            /* the stall clock starts with a message's first bytes */
            if (waiting == 0)
                conn->partial = 0;
            else if (!conn->partial) {
                // Set once per message: further bytes of the same message do not restart the
                // clock, so a peer that sends a byte now and then still runs into stall_ticks.
                conn->partial = 1;
                conn->msg_since = srv->now;
            }
            return true;
        }
        if (r == RPC_TAKE_CLOSED || r == RPC_TAKE_BAD) {
            end_connection(srv, conn, r == RPC_TAKE_BAD ? BAD : BY_PEER);
            return false;
        }
        // Any bytes left over belong to the next message, and the next rpc_header_take that finds
        // it incomplete starts a new clock for it.
        conn->partial = 0;
        conn->heard = 1;
        // A dropped response leaves requested and since alone, so a peer that sends nothing but
        // responses is still treated as having made no request.
        if (hdr.msg_type == RPC_TYPE_NORM_RES || hdr.msg_type == RPC_TYPE_STREAM_RES) {
            pr_debug("rpc response type %u sent to the server dropped", (unsigned)hdr.msg_type);
            continue;
        }
        // Updated before the callback, so the request counts whatever the callback does. The
        // callback must not destroy the server: this loop goes on using srv and conn, and
        // rpc_server_destroy frees them at once.
        conn->requested = 1;
        conn->since = srv->now;
        lumo_cdr_t body;
        mcdr_init_buffer_offset(&body, buffer, (uint32_t)r, RPC_HEADER_SIZE);
        (void)srv->service_entry(conn, &body, &hdr);
    }
    return true;
}

// A connection that has made a request is not closed here for being idle; it only becomes a
// candidate in longest_idle. With stall_ticks 10 and a message begun at tick 5, the connection is
// closed at tick 15 if the message is still incomplete.
void check_bounds(rpc_server* srv, rpc_connection* conn)
{
    if (!conn->requested && idle(srv, conn))
        end_connection(srv, conn, IDLE);
    else if (conn->partial && srv->attr.stall_ticks != 0 &&
             srv->now - conn->msg_since >= srv->attr.stall_ticks)
        end_connection(srv, conn, STALL);
}

// Each connection needs a socket of its own, hence the upper limit of TCP_SOCKET_NUM.
bool attr_valid(const rpc_server_attr* a)
{
    return a != nullptr && a->max_connects != 0 && a->max_connects <= TCP_SOCKET_NUM;
}

// The callers have checked that attr and cb are not null. The steps run as one chain in which the
// first failure sets err and skips the rest, leaving a single place for the cleanup.
rpc_server* rpc_server_initialize(uint16_t port, const rpc_server_attr* attr, rpc_server_cb_t cb)
{
    const uint16_t max_connects = attr->max_connects;
    (void)lumo_mm_init();
    rpc_server* srv = nullptr;
    lumo_allocate_struct(&srv, rpc_server);
    if (srv == nullptr) {
        pr_err(ERR_NOMEM, "rpc server allocation failed");
        return nullptr;
    }
    srv->sockfd = lumo_tcp_socket_open();
    int32_t err = 0;
    if (srv->sockfd < 0) {
        pr_err(ERR_SOCK, "server socket fail! socket=%d", (int)srv->sockfd);
        err = -ERR_SOCK;
    } else if (lumo_tcp_socket_bind((lumo_socket_id_t)srv->sockfd, port) != 0) {
        pr_err(ERR_BIND, "server bind fail!");
        err = -ERR_BIND;
    } else if (lumo_tcp_socket_listen((lumo_socket_id_t)srv->sockfd, max_connects) != 0) {
        pr_err(ERR_LISTEN, "server listen fail!");
        err = -ERR_LISTEN;
    } else if (lumo_allocate_array(&srv->connection, max_connects, rpc_connection) == nullptr) {
        pr_err(ERR_NOMEM, "rpc server connections not allocated");
        err = -ERR_NOMEM;
    }
    // The connection array is the last thing acquired, so on failure only the socket, if it was
    // opened, and the record need to be released.
    if (err != 0) {
        if (srv->sockfd >= 0) (void)lumo_tcp_socket_close((lumo_socket_id_t)srv->sockfd);
        lumo_free(srv);
        return nullptr;
    }
    // Slots must be marked free before the first pass, because any value other than SOCK_NONE
    // reads as an open connection.
    for (uint16_t i = 0; i < max_connects; i++)
        srv->connection[i].sockfd = SOCK_NONE;
    srv->max_connects = max_connects;
    srv->cur_connects = 0;
    srv->port = port;
    srv->service_entry = cb;
    srv->attr = *attr;
    pr_info("server successfully initialized");
    return srv;
}

} // namespace

// The bounds are checked only while the connection is still open; when serve returns false the
// slot is already free, and ending it again would lower cur_connects twice.
void rpc_server_serve_from(rpc_server* srv, rpc_connection* conn, uint32_t timer_cnt,
                           uint8_t* buffer, uint32_t buffer_size, const rpc_rx_source* src)
{
    srv->now = timer_cnt;
    if (serve(srv, conn, buffer, buffer_size, src)) check_bounds(srv, conn);
}

// Fills in the default limits. A caller of rpc_server_new_attr can start from these and change
// single fields, for example set idle_ticks to 0.
extern "C" void rpc_server_attr_init(rpc_server_attr* attr, uint16_t max_connects)
{
    if (attr == nullptr) return;
    attr->max_connects = max_connects;
    attr->max_per_peer = RPC_SERVER_MAX_PER_PEER;
    attr->idle_ticks = RPC_SERVER_IDLE_TICKS;
    attr->stall_ticks = RPC_SERVER_STALL_TICKS;
}

extern "C" rpc_server* rpc_server_new_attr(uint16_t port, const rpc_server_attr* attr,
                                           rpc_server_cb_t cb)
{
    if (port == 0 || !attr_valid(attr) || cb == nullptr) return nullptr;
    return rpc_server_initialize(port, attr, cb);
}

extern "C" rpc_server* rpc_server_new(uint16_t port, uint16_t max_connects, rpc_server_cb_t cb)
{
    rpc_server_attr attr;
    rpc_server_attr_init(&attr, max_connects);
    if (port == 0 || max_connects == 0 || cb == nullptr) return nullptr;
    return rpc_server_initialize(port, &attr, cb);
}

extern "C" void rpc_server_recv_loop_timed(rpc_server* srv, uint32_t timer_cnt, uint8_t* buffer,
                                           uint32_t buffer_size)
{
    if (srv == nullptr || srv->sockfd == SOCK_NONE || buffer == nullptr) return;
    if (buffer_size <= RPC_HEADER_SIZE) {
        pr_err(ERR_NOBUFS, "buffer size is to small!");
        return;
    }
    srv->now = timer_cnt;
    // Accepting comes first, so a new connection is already served in this pass, and its age is
    // counted from the current tick.
    accept_one(srv);
    for (uint16_t i = 0; i < srv->max_connects && srv->cur_connects > 0; i++) {
        rpc_connection* conn = &srv->connection[i];
        if (conn->sockfd == SOCK_NONE) continue;
        // The source keeps a pointer to this copy, which stays unchanged while the connection is
        // served even if its slot is closed.
        int32_t fd = conn->sockfd;
        rpc_rx_source src;
        rpc_rx_source_socket(&src, &fd);
        rpc_server_serve_from(srv, conn, timer_cnt, buffer, buffer_size, &src);
    }
}

// Without a timer each call counts as one tick, so idle_ticks 100 then means 100 calls. The server
// is tested for null here because its tick is read before the timed loop can test it.
extern "C" void rpc_server_recv_loop(rpc_server* srv, uint8_t* buffer, uint32_t buffer_size)
{
    if (srv == nullptr) return;
    rpc_server_recv_loop_timed(srv, srv->now + 1u, buffer, buffer_size);
}

extern "C" int32_t rpc_server_get_stats(const rpc_server* srv, rpc_server_stats* out)
{
    if (srv == nullptr || out == nullptr) return -1;
    *out = srv->stats;
    return 0;
}

// Closes the open connections, then the listening socket, and frees the array before the record
// that points to it. Connection pointers kept from the service callback are invalid afterwards.
extern "C" void rpc_server_destroy(rpc_server* srv)
{
    if (srv == nullptr) return;
    for (uint16_t i = 0; i < srv->max_connects; i++)
        if (srv->connection[i].sockfd != SOCK_NONE) close_connection(srv, &srv->connection[i]);
    if (srv->sockfd != SOCK_NONE) (void)lumo_tcp_socket_close((lumo_socket_id_t)srv->sockfd);
    lumo_free(srv->connection);
    lumo_free(srv);
}

// Answers a request from the service callback or later. Once the slot is closed it returns -1, but
// a slot reused by a newcomer looks open again, so a kept pointer may then refer to a different
// peer.
extern "C" int32_t rpc_connection_send(rpc_connection* conn, const uint8_t* data, uint32_t size)
{
    if (conn == nullptr || conn->sockfd == SOCK_NONE) return -1;
    if (data == nullptr) return -ERR_NOBUFS;
    return lumo_tcp_socket_send((lumo_socket_id_t)conn->sockfd, data, size);
}

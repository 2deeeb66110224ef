#include "lumo/core/netio/tcp.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "rpc/rpc.h"
#include "rpc_private.h"

static_assert(RPC_SERVER_REQ_BURST > 0, "a server loop call serves at least one request");

namespace
{

constexpr int32_t SOCK_NONE = -1;

void close_connection(rpc_server* srv, rpc_connection* conn)
{
    (void)lumo_tcp_socket_close((lumo_socket_id_t)conn->sockfd);
    conn->sockfd = SOCK_NONE;
    srv->cur_connects--;
}

void accept_one(rpc_server* srv)
{
    const int32_t child = lumo_tcp_socket_accept((lumo_socket_id_t)srv->sockfd);
    if (child < 0) return;
    if (srv->cur_connects >= srv->max_connects) {
        pr_err(ERR_NOBUFS, "rpc server connect is full!");
        (void)lumo_tcp_socket_close((lumo_socket_id_t)child);
        return;
    }
    for (uint16_t i = 0; i < srv->max_connects; i++) {
        if (srv->connection[i].sockfd != SOCK_NONE) continue;
        srv->connection[i].sockfd = child;
        srv->cur_connects++;
        pr_info("server create a connection");
        return;
    }
    pr_err(ERR_NOMEM, "rpc server couldn't alloc connection!");
    (void)lumo_tcp_socket_close((lumo_socket_id_t)child);
}

/* At most RPC_SERVER_REQ_BURST messages; the rest waits for the next call. */
void serve(rpc_server* srv, rpc_connection* conn, uint8_t* buffer, uint32_t size)
{
    for (int i = 0; i < RPC_SERVER_REQ_BURST; i++) {
        rpc_header hdr;
        const int32_t r = rpc_header_take(conn->sockfd, buffer, size, &hdr);
        if (r == RPC_TAKE_NONE) return;
        if (r == RPC_TAKE_CLOSED || r == RPC_TAKE_BAD) {
            const int32_t fd = conn->sockfd;
            close_connection(srv, conn);
            if (r == RPC_TAKE_BAD)
                pr_warn("rpc server closed connection %d after a bad message", (int)fd);
            else if (srv->cur_connects == 0)
                pr_info("All connections have been destroyed");
            else
                pr_info("client closed");
            return;
        }
        if (hdr.msg_type == RPC_TYPE_NORM_RES || hdr.msg_type == RPC_TYPE_STREAM_RES) {
            pr_debug("rpc response type %u sent to the server dropped", (unsigned)hdr.msg_type);
            continue;
        }
        lumo_cdr_t body;
        mcdr_init_buffer_offset(&body, buffer, (uint32_t)r, RPC_HEADER_SIZE);
        (void)srv->service_entry(conn, &body, &hdr);
    }
}

rpc_server* rpc_server_initialize(uint16_t port, uint16_t max_connects, rpc_server_cb_t cb)
{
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
    if (err != 0) {
        if (srv->sockfd >= 0) (void)lumo_tcp_socket_close((lumo_socket_id_t)srv->sockfd);
        lumo_free(srv);
        return nullptr;
    }
    for (uint16_t i = 0; i < max_connects; i++)
        srv->connection[i].sockfd = SOCK_NONE;
    srv->max_connects = max_connects;
    srv->cur_connects = 0;
    srv->port = port;
    srv->service_entry = cb;
    pr_info("server successfully initialized");
    return srv;
}

} // namespace

extern "C" rpc_server* rpc_server_new(uint16_t port, uint16_t max_connects, rpc_server_cb_t cb)
{
    if (port == 0 || max_connects == 0 || cb == nullptr) return nullptr;
    return rpc_server_initialize(port, max_connects, cb);
}

extern "C" void rpc_server_recv_loop(rpc_server* srv, uint8_t* buffer, uint32_t buffer_size)
{
    if (srv == nullptr || srv->sockfd == SOCK_NONE || buffer == nullptr) return;
    if (buffer_size <= RPC_HEADER_SIZE) {
        pr_err(ERR_NOBUFS, "buffer size is to small!");
        return;
    }
    accept_one(srv);
    for (uint16_t i = 0; i < srv->max_connects && srv->cur_connects > 0; i++)
        if (srv->connection[i].sockfd != SOCK_NONE)
            serve(srv, &srv->connection[i], buffer, buffer_size);
}

extern "C" void rpc_server_destroy(rpc_server* srv)
{
    if (srv == nullptr) return;
    for (uint16_t i = 0; i < srv->max_connects; i++)
        if (srv->connection[i].sockfd != SOCK_NONE) close_connection(srv, &srv->connection[i]);
    if (srv->sockfd != SOCK_NONE) (void)lumo_tcp_socket_close((lumo_socket_id_t)srv->sockfd);
    lumo_free(srv->connection);
    lumo_free(srv);
}

extern "C" int32_t rpc_connection_send(rpc_connection* conn, const uint8_t* data, uint32_t size)
{
    if (conn == nullptr || conn->sockfd == SOCK_NONE) return -1;
    if (data == nullptr) return -ERR_NOBUFS;
    return lumo_tcp_socket_send((lumo_socket_id_t)conn->sockfd, data, size);
}

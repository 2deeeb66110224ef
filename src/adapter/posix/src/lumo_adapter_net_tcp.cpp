#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "adapter_socket.h"
#include "lumo/port/net.h"
#include "lumo/port/net_ind.h"
#include "lumo/utils/log.h"

namespace
{

/* How long one send may wait in all for room in a full kernel buffer. */
constexpr int64_t SEND_WAIT_MS = 1000;

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

adapter_socket* valid_tcp(uint16_t id)
{
    adapter_socket* entry = adapter_socket_get(id);
    if (adapter_socket_is_invalid(entry) || entry->type == ADAPTER_SOCK_UDP) {
        pr_err(ERR_INVALID, "no tcp socket %u", (unsigned)id);
        return nullptr;
    }
    return entry;
}

} // namespace

extern "C" lumo_net_err_t lumo_tcp_socket_create(uint16_t* id)
{
    if (id == nullptr) return LUMO_NET_ERR_INVPARAM;
    adapter_socket* entry = adapter_socket_alloc_tcp();
    if (entry == nullptr) return LUMO_NET_ERR_MEM;
    *id = (uint16_t)adapter_socket_get_index(entry);
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_tcp_bind(uint16_t id, uint32_t address, uint16_t port)
{
    adapter_socket* entry = valid_tcp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    if (bind((int)adapter_socket_get_fd(entry), (const struct sockaddr*)&sa, sizeof(sa)) != 0) {
        pr_err(ERR_BIND, "failed!: %s", strerror(errno));
        return LUMO_NET_ERR_INVPARAM;
    }
    adapter_socket_set_port(entry, port);
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_tcp_listen(uint16_t id, uint8_t max_chans)
{
    if (max_chans > TCPIP_LISTEN_MAX) {
        pr_err(ERR_INVALID, "max_chans %u above %d", (unsigned)max_chans, TCPIP_LISTEN_MAX);
        return LUMO_NET_ERR_INVPARAM;
    }
    adapter_socket* entry = valid_tcp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    /* a refusal is logged where it is found */
    if (adapter_socket_listen(entry, max_chans, adapter_socket_tcp_listen) != 0)
        return LUMO_NET_ERR_INVPARAM;
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_tcp_connect(uint16_t id, uint32_t address, uint16_t port)
{
    adapter_socket* entry = valid_tcp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    int32_t ret = adapter_socket_connect(entry, &sa, adapter_socket_tcp_connect);
    if (ret == -ERR_CONNECT) return LUMO_NET_ERR_CONN;
    return ret == 0 ? LUMO_NET_E_OK : LUMO_NET_ERR_INVPARAM;
}

extern "C" lumo_net_err_t lumo_tcp_send(uint16_t id, const uint8_t* data, uint16_t size)
{
    if (data == nullptr) {
        pr_err(ERR_INVALID, "null data");
        return LUMO_NET_ERR_INVPARAM;
    }
    adapter_socket* entry = valid_tcp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    const int fd = (int)adapter_socket_get_fd(entry);
    /* a stream must not lose the tail of a message: wait for room, within
     * SEND_WAIT_MS for the whole message, instead of reporting a partial send
     * as success. A failure after a partial send leaves the stream cut: the
     * owner must close the connection. */
    const int64_t deadline = now_ms() + SEND_WAIT_MS;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = deadline - now_ms();
            struct pollfd p = {fd, POLLOUT, 0};
            if (left > 0 && poll(&p, 1, (int)left) > 0) continue;
            errno = EAGAIN;
        }
        pr_err(ERR_SEND, "failed!: %s", strerror(errno));
        return LUMO_NET_ERR_TRANSDATA;
    }
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_tcp_received(uint16_t id, uint16_t size)
{
    (void)size;
    /* reads stopped on a full receive buffer start again once there is room;
     * changing the event waits for a callback of it that is still running,
     * so the callback's own removal cannot undo this */
    if (!lumo_tcp_rx_resume(id)) return LUMO_NET_E_OK;
    adapter_socket* entry = valid_tcp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    const short flags = entry->type == ADAPTER_SOCK_TCP_DATA ? EV_READ : EV_READ | EV_ET;
    if (adapter_socket_monitor_mod(entry, flags) != 0) return LUMO_NET_ERR_CONN;
    return LUMO_NET_E_OK;
}

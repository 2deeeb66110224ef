#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "adapter_socket.h"
#include "lumo/utils/log.h"
#include "lumo_adapter_net.h"

namespace
{

/* How long a send may wait for room in a full kernel buffer. */
constexpr int SEND_WAIT_MS = 100;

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
    /* a stream must not lose the tail of a message: wait briefly for room
     * instead of reporting a partial send as success */
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, SEND_WAIT_MS) > 0) continue;
            errno = EAGAIN;
        }
        pr_err(ERR_SEND, "failed!: %s", strerror(errno));
        return LUMO_NET_ERR_TRANSDATA;
    }
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_tcp_received(uint16_t id, uint16_t size)
{
    (void)id;
    (void)size;
    return LUMO_NET_E_OK;
}

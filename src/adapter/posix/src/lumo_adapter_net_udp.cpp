/*
 * Creates, binds and sends on IPv4 UDP sockets that the core knows by a 16-bit id. The id is the
 * index of an adapter entry; each later call turns it back into the entry and refuses one that is
 * invalid or not UDP. A socket is created first, then bound either to one address for unicast or
 * to a port on all addresses for multicast. Received datagrams go to the read callback handed over
 * at creation.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "adapter_socket.h"
#include "lumo/port/net.h"
#include "lumo/utils/log.h"

namespace
{

// Logs the refusal itself, so callers only have to return an error on null.
adapter_socket* valid_udp(uint16_t id)
{
    adapter_socket* entry = adapter_socket_get(id);
    if (adapter_socket_is_invalid(entry) || entry->type != ADAPTER_SOCK_UDP) {
        pr_err(ERR_INVALID, "no udp socket %u", (unsigned)id);
        return nullptr;
    }
    return entry;
}

// The port comes in host byte order and is converted here; the address must already be in network
// order. Returns bind's result and leaves errno for the caller to log.
int bind_to(adapter_socket* entry, uint32_t address, uint16_t port)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return bind((int)adapter_socket_get_fd(entry), (const struct sockaddr*)&sa, sizeof(sa));
}

/* Multicast options for a socket that receives on the interface `ifaddr`:
 * 0, or 1 when reuse of the address cannot be allowed or when the TTL or the
 * outgoing interface cannot be pinned (multicast must never leave through
 * another interface or beyond this host's link). Loop-back and membership
 * are best effort: a failure is logged and the set-up goes on. */
int set_multicast(adapter_socket* entry, uint32_t ifaddr)
{
    const int fd = (int)adapter_socket_get_fd(entry);
    const int index = adapter_socket_get_index(entry);
    struct in_addr iface = {};
    iface.s_addr = ifaddr;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &iface, ip, sizeof(ip));

    /* several participants on one host share the metatraffic port */
    const int on = 1;
    // Has to be set before bind, which is when the kernel checks for a port already in use.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        pr_err(ERR_SOCK, "Fail to REUSE ADDR: %d", errno);
        pr_err(ERR_SOCK, "Failed to set multicast!: %s", strerror(errno));
        return 1;
    }
    // A TTL of 1 keeps the datagrams on the local link, since routers do not forward them.
    const unsigned char ttl = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        pr_err(ERR_SOCK, "err: %d", errno);
        return 1;
    }
    const unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        pr_err(ERR_SOCK, "err: %d", errno);
    // Without this the kernel would pick the outgoing interface from its routing table.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0) {
        pr_err(ERR_SOCK, "err: %d, please fix your host ip[%s] address in xml file.", errno, ip);
        return 1;
    }
    pr_info("Send multicast package by: ip[%s]. socket:%d", ip, index);

    struct ip_mreq mreq = {};
    inet_pton(AF_INET, LUMO_MULTICAST_GROUP, &mreq.imr_multiaddr);
    mreq.imr_interface = iface;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
        pr_err(ERR_SOCK, "err: %s", strerror(errno));
    pr_info("Recv multicast package by: ip[%s]. socket:%d", ip, index);
    return 0;
}

} // namespace

extern "C" lumo_net_err_t lumo_udp_socket_create(uint16_t* id)
{
    if (id == nullptr) return LUMO_NET_ERR_INVPARAM;
    adapter_socket* entry = adapter_socket_alloc_udp(adapter_socket_udp_read);
    if (entry == nullptr) return LUMO_NET_ERR_MEM;
    *id = (uint16_t)adapter_socket_get_index(entry);
    return LUMO_NET_E_OK;
}

// A failed bind does not free the entry: the id stays allocated until lumo_socket_close, and no
// port is recorded for it.
extern "C" lumo_net_err_t lumo_udp_bind(uint16_t id, uint32_t address, uint16_t port)
{
    adapter_socket* entry = valid_udp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    /* the given interface only, and no address reuse: a unicast port taken by
     * another participant must fail so that the caller moves on */
    if (bind_to(entry, address, port) != 0) {
        pr_info("port[%d] %s", (int)port, strerror(errno));
        return LUMO_NET_ERR_INVPARAM;
    }
    adapter_socket_set_port(entry, port);
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_udp_bind_multicast(uint16_t id, uint32_t group, uint32_t address,
                                                  uint16_t port)
{
    (void)group;
    adapter_socket* entry = valid_udp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    if (set_multicast(entry, address) != 0) return LUMO_NET_ERR_INVPARAM;
    // Bound to any address because a socket bound to the interface's unicast address would not
    // receive datagrams sent to the group; the membership selects the interface instead.
    if (bind_to(entry, INADDR_ANY, port) != 0) {
        pr_err(ERR_BIND, "failed!: %s", strerror(errno));
        return LUMO_NET_ERR_INVPARAM;
    }
    adapter_socket_set_port(entry, port);
    return LUMO_NET_E_OK;
}

extern "C" lumo_net_err_t lumo_udp_set_rx_limits(uint16_t id, uint32_t max_datagram,
                                                 uint32_t rcvbuf)
{
    adapter_socket* entry = valid_udp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    return adapter_socket_set_rx_limits(entry, max_datagram, rcvbuf) == 0 ? LUMO_NET_E_OK
                                                                          : LUMO_NET_ERR_INVPARAM;
}

extern "C" lumo_net_err_t lumo_udp_send(uint16_t id, const uint8_t* data, uint16_t size,
                                        uint32_t address, uint16_t port)
{
    if (data == nullptr) {
        pr_err(ERR_INVALID, "null data");
        return LUMO_NET_ERR_INVPARAM;
    }
    adapter_socket* entry = valid_udp(id);
    if (entry == nullptr) return LUMO_NET_ERR_INVPARAM;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    // Taken as it is: the caller gives this port in network byte order, unlike the bind calls,
    // which take host order.
    to.sin_port = port;
    // A datagram is sent whole or not at all, so a negative result is the only failure to check; a
    // size of 0 sends an empty datagram.
    if (sendto((int)adapter_socket_get_fd(entry), data, size, MSG_NOSIGNAL,
               (const struct sockaddr*)&to, sizeof(to)) < 0) {
        pr_err(ERR_SEND, "failed!: %s", strerror(errno));
        return LUMO_NET_ERR_TRANSDATA;
    }
    return LUMO_NET_E_OK;
}

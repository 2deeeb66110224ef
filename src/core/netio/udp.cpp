/*
 * Puts a C interface over the port layer's UDP calls, taking int32_t ids and returning negated
 * error codes or -1 on failure. Opening creates the host socket, allocates its table entry and
 * installs the generic receive callback, in that order. That callback appends each datagram it
 * accepts to the entry's rx buffer as an 8-byte head followed by the payload, and
 * lumo_udp_socket_recvfrom takes one such record out per call. Both sides work under a netio_guard
 * and must agree on the record layout.
 */
#include "lumo/core/netio/udp.h"

#include <stddef.h>

#include "lumo/core/netio/utils.h"
#include "lumo/port/net.h"
#include "lumo/utils/log.h"

namespace
{

const lumo_socket_ops generic_udp_ops = {lumo_generic_rx_indication, nullptr, nullptr};

// Negative ids, such as the error code of a failed open, are refused here, before the callers
// narrow the id to the port layer's unsigned type.
bool valid_id(int32_t id)
{
    return id >= 0 && id < SOCKET_FD_INVALID;
}

/* In front of each datagram in a generic socket's rx storage. */
struct dgram_head {
    uint32_t address; /* network order */
    uint16_t port;    /* network order */
    // Payload bytes only, without this head: a 100-byte datagram takes 108 bytes of storage.
    uint16_t size;
};
static_assert(sizeof(dgram_head) == 8, "no padding in the record head");

} // namespace

extern "C" int32_t lumo_udp_socket_open(void)
{
    uint16_t id = SOCKET_FD_INVALID;
    const lumo_net_err_t err = lumo_udp_socket_create(&id);
    if (err != LUMO_NET_E_OK) {
        pr_warn("create udp socket fail, err = %d", (int)err);
        return -ERR_SOCK;
    }
    // From here on the host socket exists, so each failure path has to release what the earlier
    // steps obtained, entry first and host socket last.
    if (lumo_socket_alloc(id) == nullptr) {
        lumo_socket_close(id);
        return -ERR_NOMEM;
    }
    if (lumo_socket_setup_ops(id, &generic_udp_ops, nullptr) != 0) {
        lumo_socket_free(id);
        lumo_socket_close(id);
        return -ERR_SOCK;
    }
    return id;
}

extern "C" int32_t lumo_udp_socket_close(int32_t id)
{
    // An id out of range counts as closed already, so a caller may pass on the negative result of
    // a failed open.
    if (!valid_id(id)) return 0;
    /* entry first: the socket thread then stops routing to the owner before
     * the host socket goes */
    lumo_socket_free((lumo_socket_id_t)id);
    lumo_socket_close((uint16_t)id);
    return 0;
}

extern "C" int32_t lumo_udp_socket_set_rx_limits(int32_t id, uint32_t max_datagram, uint32_t rcvbuf)
{
    if (!valid_id(id)) return -ERR_INVALID;
    return lumo_udp_set_rx_limits((uint16_t)id, max_datagram, rcvbuf) == LUMO_NET_E_OK ? 0
                                                                                       : -ERR_SOCK;
}

extern "C" int32_t lumo_udp_socket_bind(int32_t id, uint32_t address, uint16_t port)
{
    if (!valid_id(id)) return -ERR_BIND;
    /* the configured interface, not every interface: a participant must not
     * be reachable through links it was not configured for */
    if (lumo_udp_bind((uint16_t)id, address, port) != LUMO_NET_E_OK) return -ERR_BIND;
    return 0;
}

extern "C" int32_t lumo_udp_socket_bind_multicast(int32_t id, uint32_t group, uint32_t address,
                                                  uint16_t port)
{
    if (!valid_id(id)) return -ERR_BIND;
    const lumo_net_err_t err = lumo_udp_bind_multicast((uint16_t)id, group, address, port);
    if (err != LUMO_NET_E_OK) {
        pr_warn("tcpip bind fail: %d", (int)err);
        return -ERR_BIND;
    }
    return 0;
}

extern "C" int32_t lumo_udp_socket_sendto(int32_t id, const uint8_t* data, uint32_t size,
                                          uint32_t address, uint16_t port)
{
    if (data == nullptr) return -1;
    /* the host takes 16 bits; a longer message would go out cut short */
    if (size > 0xFFFFu) {
        pr_warn("udp transmit fail: %u bytes do not fit a datagram", (unsigned)size);
        return -ERR_MSGSIZE;
    }
    if (!valid_id(id)) {
        // The port comes in network order; swapping two bytes is its own inverse, so lumo_htons
        // also turns it back into host order for the log.
        pr_warn("udp transmit fail: %d, remote address: %08x:%d", (int)LUMO_NET_ERR_INVPARAM,
                (unsigned)address, (int)lumo_htons(port));
        return -ERR_SEND;
    }
    // The hooks enclose just the host send. The post hook runs before err is looked at, so a
    // failed send reaches it too.
    udp_transmit_prev_hook();
    const lumo_net_err_t err = lumo_udp_send((uint16_t)id, data, (uint16_t)size, address, port);
    udp_transmit_post_hook();
    if (err != LUMO_NET_E_OK) {
        pr_warn("udp transmit fail: %d, remote address: %08x:%d", (int)err, (unsigned)address,
                (int)lumo_htons(port));
        return -ERR_SEND;
    }
    return (int32_t)size;
}

extern "C" int32_t lumo_udp_socket_recvfrom(int32_t id, uint8_t* buffer, uint32_t size,
                                            uint32_t* address, uint16_t* port)
{
    if (buffer == nullptr) return -1;
    if (!valid_id(id)) {
        pr_warn("sock get fail: %u", (unsigned)id);
        return -ERR_SOCK;
    }
    // Taken before the lookup and held until return, since the receive callback works on the same
    // entry and buffer under the same kind of guard.
    netio_guard g;
    lumo_socket_t* s = lumo_socket_get((lumo_socket_id_t)id);
    if (s == nullptr) {
        pr_warn("sock get fail: %u", (unsigned)id);
        return -ERR_SOCK;
    }
    tcpip_rx_buffer* rx = &s->rx_buffer;
    if (rx->buffer.data == nullptr) return -ERR_NODATA;
    dgram_head head;
    // Peeking leaves the head queued until its size has been judged. Too few bytes for a head
    // means that no datagram is waiting.
    if (tcpip_rx_buffer_peek(rx, &head, sizeof(head)) != sizeof(head)) return -ERR_NODATA;
    if (head.size > size) {
        // Head and payload go together so that the next read starts on a head again. A 1400-byte
        // datagram met with a 1000-byte buffer removes 1408 bytes, and the datagram is lost to the
        // caller.
        lumo_fifo_skip(&rx->buffer, (uint32_t)sizeof(head) + head.size);
        pr_warn("datagram of %u bytes dropped: buffer of %u", (unsigned)head.size, (unsigned)size);
        return -ERR_MSGSIZE;
    }
    lumo_fifo_skip(&rx->buffer, sizeof(head));
    tcpip_rx_buffer_out(rx, buffer, head.size);
    if (address != nullptr) *address = head.address;
    if (port != nullptr) *port = head.port;
    __atomic_fetch_add(&rx_handle_counter, 1u, __ATOMIC_RELAXED);
    // An empty datagram gives 0, which differs from the negative -ERR_NODATA of an empty queue.
    return (int32_t)head.size;
}

extern "C" void lumo_generic_rx_indication(int32_t id, const uint8_t* data, uint32_t size,
                                           uint32_t address, uint16_t port, void* priv)
{
    (void)priv;
    // The size has to fit the 16-bit field of the head.
    if (data == nullptr || size > 0xFFFFu) return;
    netio_guard g;
    lumo_socket_t* s = valid_id(id) ? lumo_socket_get((lumo_socket_id_t)id) : nullptr;
    if (s == nullptr) {
        pr_warn("sock get fail: %u", (unsigned)id);
        return;
    }
    tcpip_rx_buffer* rx = &s->rx_buffer;
    if (rx->buffer.data == nullptr) return;
    /* whole datagrams only: a partial one would shift every later record */
    if (lumo_fifo_unused(&rx->buffer) < sizeof(dgram_head) + size) return;
    // The space check above covered both writes: 100 bytes of payload need 108 unused, and with
    // 107 the datagram is dropped whole, without a log line.
    const dgram_head head = {address, port, (uint16_t)size};
    tcpip_rx_buffer_in(rx, &head, sizeof(head));
    tcpip_rx_buffer_in(rx, data, size);
}

/*
 * Keeps a fixed table that ties host socket ids to their owner's callbacks, private pointer and
 * receive buffer. An owner claims an entry with lumo_socket_alloc or lumo_socket_setup_ops, may
 * then attach a buffer, and gives the entry up with lumo_socket_free. The host enters through
 * lumo_net_rx_indication, lumo_udp_rx_room and lumo_net_event_handler, which look up the id and
 * call the owner with the netio lock held, so a slow callback holds up other users of the table.
 */
#include "lumo/core/netio/socket.h"

#include "lumo/port/mutex.h"
#include "lumo/port/net.h"
#include "lumo/utils/log.h"

/* The application thread claims and releases entries while the socket thread
 * delivers data through them (and claims entries for accepted connections),
 * so every access holds LUMO_MUTEX_NETIO. It is recursive because owners'
 * callbacks run under it and may call back into this layer. */

uint32_t rx_incoming_counter;
uint32_t rx_handle_counter;

namespace
{

void fifo_clear(tcpip_rx_buffer* rx)
{
    rx->buffer.in.store(0, std::memory_order_relaxed);
    rx->buffer.out.store(0, std::memory_order_relaxed);
    rx->buffer.mask = 0;
    rx->buffer.data = nullptr;
}

struct socket_table {
    lumo_socket_t e[SOCKET_MAX];
    socket_table()
    {
        // A zero-filled entry would pass for a claimed socket 0, so the free mark has to be
        // written before first use.
        for (auto& s : e) {
            s.id = SOCKET_FD_INVALID;
            fifo_clear(&s.rx_buffer);
            s.ops = nullptr;
            s.priv = nullptr;
        }
    }
};

socket_table m_socks;

/* The entry of `id`, which is not SOCKET_FD_INVALID (free entries carry it);
 * the caller holds LUMO_MUTEX_NETIO. */
lumo_socket_t* find_locked(lumo_socket_id_t id)
{
    // A starting guess and no more: lumo_socket_alloc takes the first free entry, not this one. So
    // the search covers the whole table and does not stop at a free entry.
    const unsigned start = id % SOCKET_MAX;
    for (unsigned n = 0; n < SOCKET_MAX; n++) {
        lumo_socket_t* s = &m_socks.e[(start + n) % SOCKET_MAX];
        if (s->id == id) return s;
    }
    return nullptr;
}

} // namespace

extern "C" void lumo_netio_lock(void)
{
    lumo_mutex_lock(LUMO_MUTEX_NETIO);
}

extern "C" void lumo_netio_unlock(void)
{
    lumo_mutex_unlock(LUMO_MUTEX_NETIO);
}

extern "C" int32_t lumo_netio_init(void)
{
    return lumo_net_is_ready(0) ? 0 : -3;
}

extern "C" lumo_socket_t* lumo_socket_get(lumo_socket_id_t id)
{
    /* free entries carry SOCKET_FD_INVALID: never hand one out as a match */
    if (id == SOCKET_FD_INVALID) return nullptr;
    // Covers the lookup alone. A caller that goes on using the entry holds the lock itself, as
    // lumo_socket_free does, or the entry could change hands meanwhile.
    netio_guard g;
    return find_locked(id);
}

extern "C" lumo_socket_t* lumo_socket_alloc(lumo_socket_id_t id)
{
    if (id == SOCKET_FD_INVALID) {
        pr_warn("invalid param: sockfd=%u", (unsigned)id);
        return nullptr;
    }
    netio_guard g;
    // Does not look for an entry that already has this id; lumo_socket_setup_ops does so before it
    // calls here.
    for (auto& s : m_socks.e) {
        if (s.id != SOCKET_FD_INVALID) continue;
        s.id = id;
        s.ops = nullptr;
        s.priv = nullptr;
        fifo_clear(&s.rx_buffer);
        return &s;
    }
    pr_warn("sock alloc fail");
    return nullptr;
}

// An id without an entry is quietly ignored, so cleanup paths can call this however far the setup
// came.
extern "C" void lumo_socket_free(lumo_socket_id_t id)
{
    netio_guard g;
    lumo_socket_t* s = lumo_socket_get(id);
    if (s == nullptr) return;
    s->ops = nullptr;
    s->priv = nullptr;
    /* the storage belongs to the leaving owner: the next one must not use it */
    fifo_clear(&s->rx_buffer);
    s->id = SOCKET_FD_INVALID;
}

extern "C" int32_t lumo_socket_setup_ops(lumo_socket_id_t id, const lumo_socket_ops* ops,
                                         void* priv)
{
    if (ops == nullptr) {
        pr_warn("socket setcallbks fail");
        return -1;
    }
    netio_guard g;
    lumo_socket_t* s = lumo_socket_get(id);
    // A new id gets an entry on the way; a known one has its callbacks replaced and keeps its
    // receive buffer.
    if (s == nullptr) s = lumo_socket_alloc(id);
    if (s == nullptr) {
        pr_warn("socket setcallbks fail");
        return -1;
    }
    s->ops = ops;
    s->priv = priv;
    return 0;
}

extern "C" int32_t lumo_socket_setup_rx_buffer(lumo_socket_id_t id, void* buffer, uint32_t length)
{
    netio_guard g;
    lumo_socket_t* s = lumo_socket_get(id);
    if (s == nullptr) {
        pr_warn("invalid param: sockfd=%u", (unsigned)id);
        return -1;
    }
    if (tcpip_rx_buffer_init(&s->rx_buffer, buffer, length) != 0) {
        pr_warn("invalid rx buffer of socket %u: %p, %u bytes", (unsigned)id, buffer,
                (unsigned)length);
        return -1;
    }
    return 0;
}

extern "C" bool lumo_net_rx_indication(int32_t id, const uint8_t* data, uint32_t size,
                                       uint32_t address, uint16_t port)
{
    // Counted before the checks, so refused deliveries are included.
    __atomic_fetch_add(&rx_incoming_counter, 1u, __ATOMIC_RELAXED);
    if (id < 0 || id >= SOCKET_FD_INVALID || data == nullptr) return false;
    netio_guard g;
    lumo_socket_t* s = find_locked((lumo_socket_id_t)id);
    if (s == nullptr || s->ops == nullptr || s->ops->rx_indication == nullptr) return false;
    s->ops->rx_indication(id, data, size, address, port, s->priv);
    return true;
}

extern "C" uint32_t lumo_udp_rx_room(int32_t id)
{
    if (id < 0 || id >= SOCKET_FD_INVALID) return 0;
    netio_guard g;
    lumo_socket_t* s = find_locked((lumo_socket_id_t)id);
    // No entry or no rx_room callback means that no limit is known, hence the largest value. An id
    // out of range got 0 above.
    if (s == nullptr || s->ops == nullptr || s->ops->rx_room == nullptr) return UINT32_MAX;
    return s->ops->rx_room(id, s->priv);
}

extern "C" void lumo_net_event_handler(int32_t id, lumo_net_event_t event)
{
    pr_info("SocketId=%d, Event=%d", (int)id, (int)event);
    if (id < 0 || id >= SOCKET_FD_INVALID) return;
    netio_guard g;
    lumo_socket_t* s = lumo_socket_get((lumo_socket_id_t)id);
    if (s != nullptr && s->ops != nullptr && s->ops->event != nullptr) s->ops->event(id, event);
}

extern "C" uint32_t lumo_net_rx_incoming_count(void)
{
    return __atomic_load_n(&rx_incoming_counter, __ATOMIC_RELAXED);
}

#include "lumo/core/netio/socket.h"

#include "lumo/utils/log.h"
#include "lumo_adapter_net.h"

/* Entries are claimed and released on the application thread and read by the
 * socket thread while it delivers data, so every field is accessed atomically:
 * an entry's id is published last on claim and cleared last on release. */

namespace
{

struct socket_table {
    lumo_socket_t e[SOCKET_MAX];
    constexpr socket_table() : e()
    {
        for (auto& s : e)
            s.id = SOCKET_FD_INVALID;
    }
};

socket_table m_socks;
uint32_t rx_incoming_counter;

lumo_socket_id_t load_id(const lumo_socket_t* s)
{
    return __atomic_load_n(&s->id, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" int32_t lumo_netio_init(void)
{
    return lumo_net_is_ready(0) ? 0 : -3;
}

extern "C" lumo_socket_t* lumo_socket_get(lumo_socket_id_t id)
{
    if (id == SOCKET_FD_INVALID) return nullptr;
    const unsigned start = id % SOCKET_MAX;
    for (unsigned n = 0; n < SOCKET_MAX; n++) {
        lumo_socket_t* s = &m_socks.e[(start + n) % SOCKET_MAX];
        if (load_id(s) == id) return s;
    }
    return nullptr;
}

extern "C" lumo_socket_t* lumo_socket_alloc(lumo_socket_id_t id)
{
    if (id == SOCKET_FD_INVALID) {
        pr_warn("invalid param: sockfd=%u", (unsigned)id);
        return nullptr;
    }
    for (auto& s : m_socks.e) {
        lumo_socket_id_t expected = SOCKET_FD_INVALID;
        /* a free entry already has no ops: release clears them first */
        if (__atomic_compare_exchange_n(&s.id, &expected, id, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return &s;
    }
    pr_warn("sock alloc fail");
    return nullptr;
}

extern "C" void lumo_socket_free(lumo_socket_id_t id)
{
    lumo_socket_t* s = lumo_socket_get(id);
    if (s == nullptr) return;
    __atomic_store_n(&s->ops, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&s->priv, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&s->id, (lumo_socket_id_t)SOCKET_FD_INVALID, __ATOMIC_RELEASE);
}

extern "C" int32_t lumo_socket_setup_ops(lumo_socket_id_t id, const lumo_socket_ops* ops,
                                         void* priv)
{
    if (ops == nullptr) return -1;
    lumo_socket_t* s = lumo_socket_get(id);
    if (s == nullptr) s = lumo_socket_alloc(id);
    if (s == nullptr) {
        pr_warn("socket setcallbks fail");
        return -1;
    }
    /* priv first: a reader that sees the new ops also sees their owner */
    __atomic_store_n(&s->priv, priv, __ATOMIC_RELEASE);
    __atomic_store_n(&s->ops, ops, __ATOMIC_RELEASE);
    return 0;
}

extern "C" bool lumo_net_rx_indication(int32_t id, const uint8_t* data, uint32_t size,
                                       uint32_t address, uint16_t port)
{
    __atomic_fetch_add(&rx_incoming_counter, 1u, __ATOMIC_RELAXED);
    if (id < 0 || id >= SOCKET_FD_INVALID || data == nullptr) return false;
    lumo_socket_t* s = lumo_socket_get((lumo_socket_id_t)id);
    if (s == nullptr) return false;
    const lumo_socket_ops* ops = __atomic_load_n(&s->ops, __ATOMIC_ACQUIRE);
    void* priv = __atomic_load_n(&s->priv, __ATOMIC_ACQUIRE);
    if (ops == nullptr || ops->rx_indication == nullptr) return false;
    ops->rx_indication(id, data, size, address, port, priv);
    return true;
}

extern "C" void lumo_net_event_handler(int32_t id, lumo_net_event_t event)
{
    pr_info("SocketId=%d, Event=%d", (int)id, (int)event);
    if (id < 0 || id >= SOCKET_FD_INVALID) return;
    lumo_socket_t* s = lumo_socket_get((lumo_socket_id_t)id);
    if (s == nullptr) return;
    const lumo_socket_ops* ops = __atomic_load_n(&s->ops, __ATOMIC_ACQUIRE);
    if (ops != nullptr && ops->event != nullptr) ops->event(id, event);
}

extern "C" uint32_t lumo_net_rx_incoming_count(void)
{
    return __atomic_load_n(&rx_incoming_counter, __ATOMIC_RELAXED);
}

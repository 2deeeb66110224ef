#include "lumo/core/netio/tcp.h"

#include "lumo/errno.h"
#include "lumo/utils/log.h"
#include "lumo_adapter_net.h"

/* Records are claimed by the application thread (own sockets) and by the
 * socket thread (accepted ones), so slots are claimed with a compare-and-swap
 * and published through tcp_socks. The fields both threads touch
 * (connect_flag, close_wait, accept_data and the queue counters) are atomic.
 * Records live in static slots; the accept queue is single-producer (socket
 * thread) and single-consumer (application thread). */

namespace
{

lumo_tcp_socket_t tcp_store[TCP_SOCKET_NUM];
accept_data_t accept_store[TCP_SOCKET_NUM];
lumo_tcp_socket_t* tcp_socks[TCP_SOCKET_NUM];
uint8_t slot_claimed[TCP_SOCKET_NUM];
uint32_t active_socket_num;

constexpr int32_t ACCEPT_QUEUE_LEN = TCP_SOCKET_NUM - 1;

lumo_tcp_socket_t* slot_record(int32_t slot)
{
    return __atomic_load_n(&tcp_socks[slot], __ATOMIC_ACQUIRE);
}

bool claim(int32_t slot)
{
    uint8_t expected = 0;
    return __atomic_compare_exchange_n(&slot_claimed[slot], &expected, 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED);
}

int32_t slot_of(const lumo_tcp_socket_t* rec)
{
    return (int32_t)(rec - tcp_store);
}

} // namespace

extern "C" int32_t lumo_tcp_socket_alloc(lumo_socket_id_t id)
{
    int32_t slot = id % TCP_SOCKET_NUM;
    if (!claim(slot)) {
        slot = TCP_INVALID_INDEX;
        for (int32_t i = 0; i < TCP_SOCKET_NUM; i++) {
            if (claim(i)) {
                slot = i;
                break;
            }
        }
    }
    if (slot == TCP_INVALID_INDEX) {
        pr_warn("sock alloc fail, fd = %u, socket_id = %u", (unsigned)TCP_SOCKET_NUM, (unsigned)id);
        return -1;
    }
    lumo_tcp_socket_t* rec = &tcp_store[slot];
    *rec = lumo_tcp_socket_t{};
    rec->socket_id = id;
    __atomic_store_n(&tcp_socks[slot], rec, __ATOMIC_RELEASE);
    return slot;
}

extern "C" lumo_tcp_socket_t* lumo_tcp_socket_get(lumo_socket_id_t id)
{
    lumo_tcp_socket_t* rec = slot_record(id % TCP_SOCKET_NUM);
    if (rec != nullptr && rec->socket_id == id) return rec;
    for (int32_t i = 0; i < TCP_SOCKET_NUM; i++) {
        rec = slot_record(i);
        if (rec != nullptr && rec->socket_id == id) return rec;
    }
    return nullptr;
}

extern "C" void lumo_tcp_socket_free(int32_t slot)
{
    if (slot < 0 || slot >= TCP_SOCKET_NUM || slot_record(slot) == nullptr) {
        pr_warn("sock free fail");
        return;
    }
    lumo_tcp_socket_t* rec = slot_record(slot);
    if (rec->active_socket) __atomic_fetch_sub(&active_socket_num, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&tcp_socks[slot], nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&slot_claimed[slot], 0, __ATOMIC_RELEASE);
}

extern "C" int32_t lumo_tcp_socket_close(lumo_socket_id_t id)
{
    lumo_tcp_socket_t* rec = lumo_tcp_socket_get(id);
    if (rec == nullptr) return -1;
    /* host socket first: its callbacks have finished once it is closed */
    lumo_socket_close(id);
    lumo_tcp_socket_free(slot_of(rec));
    lumo_socket_free(id);
    return 0;
}

extern "C" int32_t lumo_tcp_socket_set_accept_data(lumo_socket_id_t id)
{
    lumo_tcp_socket_t* rec = lumo_tcp_socket_get(id);
    if (rec == nullptr) return -1;
    accept_data_t* q = &accept_store[slot_of(rec)];
    *q = accept_data_t{};
    __atomic_store_n(&rec->accept_data, q, __ATOMIC_RELEASE);
    return 0;
}

extern "C" int32_t lumo_tcp_socket_accept(lumo_socket_id_t id)
{
    lumo_tcp_socket_t* rec = lumo_tcp_socket_get(id);
    if (rec == nullptr) return -1;
    accept_data_t* q = __atomic_load_n(&rec->accept_data, __ATOMIC_ACQUIRE);
    if (q == nullptr) return -1;
    if (__atomic_load_n(&q->accepted_cnt, __ATOMIC_ACQUIRE) == 0) return -ERR_NODATA;
    const lumo_socket_id_t child = q->accept_array[q->start];
    q->start = (q->start + 1) % ACCEPT_QUEUE_LEN;
    __atomic_fetch_sub(&q->accepted_cnt, 1, __ATOMIC_RELEASE);
    return child;
}

extern "C" void lumo_tcp_connected(int32_t id)
{
    if (id < 0 || id >= SOCKET_FD_INVALID) return;
    lumo_tcp_socket_t* rec = lumo_tcp_socket_get((lumo_socket_id_t)id);
    if (rec != nullptr) __atomic_store_n(&rec->connect_flag, TCP_CONNECTED, __ATOMIC_RELEASE);
}

extern "C" uint8_t lumo_tcp_accepted(int32_t socket_id, int32_t socket_id_connected,
                                     uint32_t ipv4_addr, uint16_t port)
{
    (void)ipv4_addr;
    (void)port;
    if (socket_id < 0 || socket_id >= SOCKET_FD_INVALID || socket_id_connected < 0 ||
        socket_id_connected >= SOCKET_FD_INVALID)
        return 1;
    const auto child = (lumo_socket_id_t)socket_id_connected;
    lumo_tcp_socket_t* listener = lumo_tcp_socket_get((lumo_socket_id_t)socket_id);
    if (listener == nullptr) return 1;
    accept_data_t* q = __atomic_load_n(&listener->accept_data, __ATOMIC_ACQUIRE);
    if (q == nullptr) return 1;
    /* a full queue would overwrite a child nobody has taken yet */
    if (__atomic_load_n(&q->accepted_cnt, __ATOMIC_ACQUIRE) >= ACCEPT_QUEUE_LEN) {
        pr_warn("accept queue of socket %d is full", (int)socket_id);
        return 1;
    }
    /* until the TCP receive buffers exist, the child reports to the
     * listener's owner */
    lumo_socket_t* ls = lumo_socket_get((lumo_socket_id_t)socket_id);
    const lumo_socket_ops* ops = ls ? __atomic_load_n(&ls->ops, __ATOMIC_ACQUIRE) : nullptr;
    void* priv = ls ? __atomic_load_n(&ls->priv, __ATOMIC_ACQUIRE) : nullptr;
    if (lumo_socket_setup_ops(child, ops, priv) != 0) return 1;
    if (lumo_tcp_socket_alloc(child) < 0) {
        pr_warn("alloc child socket fail");
        lumo_socket_free(child);
        return 1;
    }
    q->accept_array[q->end] = child;
    q->end = (q->end + 1) % ACCEPT_QUEUE_LEN;
    __atomic_fetch_add(&q->accepted_cnt, 1, __ATOMIC_RELEASE);
    return 0;
}

/* Socket table of the middleware: routes received data and connection events
 * reported by the host adapter (by socket id) to the owner of each socket.
 *
 * The table and the TCP records are shared with the socket thread and guarded
 * by one recursive mutex (lumo_netio_lock). Callbacks of an entry run with the
 * mutex held, so once lumo_socket_free has returned no callback of the old
 * owner is running or will run. Owners' callbacks must therefore not wait for
 * a thread that may itself be calling into this layer. */
#ifndef LUMO_CORE_NETIO_SOCKET_H
#define LUMO_CORE_NETIO_SOCKET_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/port/net_ind.h"

#ifdef __cplusplus
#include "lumo/utils/rx_buffer.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Source address and port are in network order as received. */
typedef void (*lumo_socket_rx_indication_t)(int32_t id, const uint8_t* data, uint32_t size,
                                            uint32_t address, uint16_t port, void* priv);
typedef void (*lumo_socket_event_t)(int32_t id, lumo_net_event_t event);

/* Either entry may be null. */
/* Bytes the owner can take now (socket thread); null: no limit. */
typedef uint32_t (*lumo_socket_rx_room_t)(int32_t id, void* priv);

typedef struct lumo_socket_ops {
    lumo_socket_rx_indication_t rx_indication;
    lumo_socket_event_t event;
    lumo_socket_rx_room_t rx_room;
} lumo_socket_ops;

#ifdef __cplusplus
/* One table entry; read and written only under lumo_netio_lock. */
typedef struct lumo_socket {
    lumo_socket_id_t id;              /* SOCKET_FD_INVALID: free */
    struct tcpip_rx_buffer rx_buffer; /* no storage (data null) unless set up */
    const lumo_socket_ops* ops;
    void* priv;
} lumo_socket_t;
#else
typedef struct lumo_socket lumo_socket_t;
#endif

/* Calls of lumo_net_rx_indication; updated with __atomic builtins. */
extern uint32_t rx_incoming_counter;
/* Datagrams taken by the owner of a generic UDP socket; __atomic builtins. */
extern uint32_t rx_handle_counter;

/* The mutex of the table and the TCP records; recursive. Never hold it across
 * a host call that may wait for the socket thread (closing a host socket). */
void lumo_netio_lock(void);
void lumo_netio_unlock(void);

/* 0 if the host network is ready, else -3. */
int32_t lumo_netio_init(void);
/* Entry of `id`, or null (always null for SOCKET_FD_INVALID). The entry stays
 * valid memory, but its fields are only stable under lumo_netio_lock. */
lumo_socket_t* lumo_socket_get(lumo_socket_id_t id);
lumo_socket_t* lumo_socket_alloc(lumo_socket_id_t id);
void lumo_socket_free(lumo_socket_id_t id);
int32_t lumo_socket_setup_ops(lumo_socket_id_t id, const lumo_socket_ops* ops, void* priv);
/* Storage of the entry's FIFO; `length` a power of two. 0 or -1. */
int32_t lumo_socket_setup_rx_buffer(lumo_socket_id_t id, void* buffer, uint32_t length);

/* rx_incoming_counter, read atomically. */
uint32_t lumo_net_rx_incoming_count(void);

#ifdef __cplusplus
}

/* Holds lumo_netio_lock for one scope. */
struct netio_guard {
    netio_guard()
    {
        lumo_netio_lock();
    }
    ~netio_guard()
    {
        lumo_netio_unlock();
    }
    netio_guard(const netio_guard&) = delete;
    netio_guard& operator=(const netio_guard&) = delete;
};
#endif

#endif

/* Socket table of the middleware: routes received data and connection events
 * reported by the host adapter (by socket id) to the owner of each socket. */
#ifndef LUMO_CORE_NETIO_SOCKET_H
#define LUMO_CORE_NETIO_SOCKET_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t lumo_socket_id_t;

#define SOCKET_FD_INVALID 255
#define SOCKET_MAX 10

typedef enum {
    LUMO_NET_EV_TCP_RESET = 0,
    LUMO_NET_EV_SOCK_CLOSED = 1,
    LUMO_NET_EV_TCP_FIN_RECEIVED = 2,
} lumo_net_event_t;

/* Source address and port are in network order as received. */
typedef void (*lumo_socket_rx_indication_t)(int32_t id, const uint8_t* data, uint32_t size,
                                            uint32_t address, uint16_t port, void* priv);
typedef void (*lumo_socket_event_t)(int32_t id, lumo_net_event_t event);

/* Either entry may be null. */
typedef struct lumo_socket_ops {
    lumo_socket_rx_indication_t rx_indication;
    lumo_socket_event_t event;
} lumo_socket_ops;

/* Fields are shared with the socket thread: use the functions below. */
typedef struct lumo_socket {
    lumo_socket_id_t id; /* SOCKET_FD_INVALID: free */
    const lumo_socket_ops* ops;
    void* priv;
} lumo_socket_t;

int32_t lumo_netio_init(void);
lumo_socket_t* lumo_socket_get(lumo_socket_id_t id);
lumo_socket_t* lumo_socket_alloc(lumo_socket_id_t id);
void lumo_socket_free(lumo_socket_id_t id);
int32_t lumo_socket_setup_ops(lumo_socket_id_t id, const lumo_socket_ops* ops, void* priv);

/* Upcalls of the host adapter, run on the socket thread. */
bool lumo_net_rx_indication(int32_t id, const uint8_t* data, uint32_t size, uint32_t address,
                            uint16_t port);
void lumo_net_event_handler(int32_t id, lumo_net_event_t event);

/* Number of lumo_net_rx_indication calls so far. */
uint32_t lumo_net_rx_incoming_count(void);

#ifdef __cplusplus
}
#endif

#endif

/* Host socket table and its readiness monitor (one event base). */
#ifndef LUMO_ADAPTER_SOCKET_H
#define LUMO_ADAPTER_SOCKET_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>

#include <event2/event.h>
#include <event2/util.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t sock_fd_t;

/* Socket kinds. */
#define ADAPTER_SOCK_UDP 0u
#define ADAPTER_SOCK_TCP_LINK 1u /* opened here: client or listener */
#define ADAPTER_SOCK_TCP_DATA 2u /* accepted connection */
#define ADAPTER_SOCK_IPC 3u      /* the IPC driver's Unix-domain socket */

#define ADAPTER_SOCK_INVALID ((sock_fd_t)EVUTIL_INVALID_SOCKET)
#define ADAPTER_SOCK_READ EV_READ
#define ADAPTER_SOCK_WRITE EV_WRITE
#define ADAPTER_SOCK_ET EV_ET

typedef void (*adapter_socket_handle_t)(evutil_socket_t fd, short events, void* entry);

typedef struct adapter_socket {
    sock_fd_t fd; /* ADAPTER_SOCK_INVALID: free entry */
    int port;     /* local port (host order) after a successful bind */
    unsigned type;
    unsigned is_srv;
    struct sockaddr_in server; /* peer given to connect */
    adapter_socket_handle_t handle;
    struct event* ev;
    /* Set (atomically) once the peer's close or reset has been reported: a
     * connection reports it exactly once. Cleared when the entry is claimed. */
    int close_reported;
    uint32_t rx_max; /* UDP: largest datagram delivered, at least 4096 */
} adapter_socket;

/* Create the table and the event base once; later calls only report the
 * outcome of the first. 0 or -ERR_SOCK. */
int adapter_socket_init(void);
/* The same for a monitor that only the thread which runs it ever touches
 * (the inline event loop): the base takes no locks. Only the first call of
 * either form creates it. */
int adapter_socket_init_single_thread(void);
/* One pass of the monitor: 0 after running ready callbacks, 1 when nothing is
 * registered (returns at once), negative on a monitor failure. */
int adapter_socket_loop(void);
/* One pass with event_base_loop flags (EVLOOP_ONCE, EVLOOP_NONBLOCK). */
int adapter_socket_loop_flags(int flags);
/* Watches a host descriptor of the caller's for read readiness (persistent)
 * in the same monitor; the event, or null. */
struct event* adapter_event_watch(int fd, event_callback_fn cb, void* arg);
/* true: a datagram that does not fit its owner's buffer waits in the socket
 * (the monitor's thread drains the buffers itself); false (default): it is
 * read and dropped, so that a socket thread does not spin on it. */
void adapter_socket_set_rx_hold(bool hold);
/* Count of read callbacks that delivered something, ever (wraps). */
uint32_t adapter_socket_rx_count(void);

adapter_socket* adapter_socket_get(int index);
int adapter_socket_get_index(const adapter_socket* entry);
sock_fd_t adapter_socket_get_fd(const adapter_socket* entry);
void adapter_socket_set_port(adapter_socket* entry, int port);
bool adapter_socket_is_invalid(const adapter_socket* entry);

adapter_socket* adapter_socket_alloc_udp(adapter_socket_handle_t handle);
adapter_socket* adapter_socket_alloc_tcp(void);
/* Takes a socket made elsewhere (non-blocking) into the table and watches it
 * for reading with `handle`; null (the socket closed) when that fails. */
adapter_socket* adapter_socket_adopt(sock_fd_t fd, unsigned type, adapter_socket_handle_t handle);
int32_t adapter_socket_listen(adapter_socket* entry, int max_channels,
                              adapter_socket_handle_t handle);
int32_t adapter_socket_connect(adapter_socket* entry, const struct sockaddr_in* server,
                               adapter_socket_handle_t handle);
int32_t adapter_socket_connected(adapter_socket* entry);
int32_t adapter_socket_disconnected(adapter_socket* entry);
adapter_socket* adapter_socket_accept(adapter_socket* listener, struct sockaddr_in* address,
                                      adapter_socket_handle_t handle);
void adapter_socket_free(adapter_socket* entry);
int32_t adapter_socket_monitor_mod(adapter_socket* entry, short flags);
/* UDP: largest datagram to deliver (larger ones are dropped) and the host
 * socket's receive buffer in bytes (0 keeps the system's). 0 or -1. */
int32_t adapter_socket_set_rx_limits(adapter_socket* entry, uint32_t max_datagram, uint32_t rcvbuf);

/* Readiness callbacks, run on the socket thread. */
void adapter_socket_udp_read(evutil_socket_t fd, short events, void* entry);
void adapter_socket_tcp_read(evutil_socket_t fd, short events, void* entry);
void adapter_socket_tcp_listen(evutil_socket_t fd, short events, void* entry);
void adapter_socket_tcp_connect(evutil_socket_t fd, short events, void* entry);

#ifdef __cplusplus
}
#endif

#endif

#include "adapter_socket.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <event2/thread.h>

#include "lumo/port/net_ind.h"
#include "lumo/utils/log.h"

/* The table is claimed from two threads (the application opens sockets, the
 * socket thread accepts connections), so claiming and releasing an entry take
 * table_lock. The lock is never held across a libevent call: removing an
 * event waits for its running callback, which may itself claim an entry. */

namespace
{

constexpr size_t RX_CHUNK = 4096;
/* Datagrams of a socket whose owner set no limit. */
constexpr uint32_t UDP_RX_DEFAULT = 4096;
/* Calls of recvmmsg per readiness: the other sockets get their turn. */
constexpr int UDP_RX_CALLS = 4;

/* Only the thread that runs the monitor receives: one area serves all UDP
 * sockets. */
struct udp_rx_area {
    alignas(8) uint8_t bytes[LUMO_ADAPTER_RX_AREA];
    struct mmsghdr msgs[LUMO_ADAPTER_RX_BATCH];
    struct iovec iov[LUMO_ADAPTER_RX_BATCH];
    struct sockaddr_in src[LUMO_ADAPTER_RX_BATCH];
};
udp_rx_area rx_area;
uint32_t rx_delivered; /* written by the monitor's thread, read by any */
/* Set when the thread that takes from the owners' buffers is the one that
 * runs the monitor: a datagram that does not fit then waits in its socket. */
bool rx_hold;

void note_delivery()
{
    __atomic_store_n(&rx_delivered, rx_delivered + 1, __ATOMIC_RELAXED);
}

struct socket_table {
    adapter_socket e[ADAPTER_SOCKET_NUM];
    constexpr socket_table() : e()
    {
        for (auto& s : e)
            s.fd = ADAPTER_SOCK_INVALID;
    }
};

socket_table adapter_sockets;
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
struct event_base* base;
pthread_once_t base_once = PTHREAD_ONCE_INIT;
int base_result;
/* Asked for before the base exists: the base is used by one thread only. */
bool base_single_thread;

/* With one thread (the inline loop) a pass of the monitor is one epoll_wait
 * on a set that mirrors the libevent registrations, and the callbacks: no
 * dispatch through libevent, whose own loop is then never run. The events
 * stay libevent's (flags, callback, argument); the set only refers to them
 * by slot, so that a callback may remove any event of the same batch. */
constexpr int MON_SLOTS = ADAPTER_SOCKET_NUM + 4;
constexpr int MON_BATCH = 16;
struct event* mon_ev[MON_SLOTS];
int mon_used;
int mon_fd = -1;

int mon_slot_of(const struct event* ev)
{
    for (int i = 0; i < MON_SLOTS; i++)
        if (mon_ev[i] == ev) return i;
    return -1;
}

uint32_t mon_events(short flags)
{
    uint32_t e = 0;
    if (flags & EV_READ) e |= EPOLLIN;
    if (flags & EV_WRITE) e |= EPOLLOUT;
    if (flags & EV_ET) e |= EPOLLET;
    return e;
}

int ev_add(struct event* ev)
{
    if (event_add(ev, nullptr) != 0) return -1;
    if (mon_fd < 0) return 0;
    int slot = mon_slot_of(ev);
    const bool fresh = slot < 0;
    if (fresh) slot = mon_slot_of(nullptr);
    const int fd = (int)event_get_fd(ev);
    struct epoll_event e = {};
    e.events = mon_events(event_get_events(ev));
    e.data.u64 = ((uint64_t)(uint32_t)slot << 32) | (uint32_t)fd;
    if (slot < 0 || epoll_ctl(mon_fd, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) != 0) {
        event_del(ev);
        return -1;
    }
    if (fresh) mon_used++;
    mon_ev[slot] = ev;
    return 0;
}

void ev_del(struct event* ev)
{
    event_del(ev);
    if (mon_fd < 0) return;
    const int slot = mon_slot_of(ev);
    if (slot < 0) return;
    (void)epoll_ctl(mon_fd, EPOLL_CTL_DEL, (int)event_get_fd(ev), nullptr);
    mon_ev[slot] = nullptr;
    mon_used--;
}

void ev_free(struct event* ev)
{
    ev_del(ev);
    event_free(ev);
}

/* As event_base_loop with EVLOOP_ONCE or EVLOOP_NONBLOCK: 1 when nothing is
 * watched, -1 on failure. */
int mon_pass(bool block)
{
    if (mon_used == 0) return 1;
    struct epoll_event evs[MON_BATCH];
    const int n = epoll_wait(mon_fd, evs, MON_BATCH, block ? -1 : 0);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; i++) {
        const uint32_t slot = (uint32_t)(evs[i].data.u64 >> 32);
        const int fd = (int)(uint32_t)evs[i].data.u64;
        struct event* ev = slot < (uint32_t)MON_SLOTS ? mon_ev[slot] : nullptr;
        /* removed by an earlier callback of this batch */
        if (ev == nullptr || (int)event_get_fd(ev) != fd) continue;
        const uint32_t r = evs[i].events;
        short got = 0;
        if (r & (EPOLLHUP | EPOLLERR)) {
            got = EV_READ | EV_WRITE;
        } else {
            if (r & EPOLLIN) got |= EV_READ;
            if (r & EPOLLOUT) got |= EV_WRITE;
        }
        got &= event_get_events(ev) & (EV_READ | EV_WRITE);
        if (got != 0) event_get_callback(ev)(fd, got, event_get_callback_arg(ev));
    }
    return 0;
}

void base_create()
{
    if (base_single_thread) {
        /* no lock around every operation of the base */
        struct event_config* cfg = event_config_new();
        if (cfg != nullptr && event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK) == 0)
            base = event_base_new_with_config(cfg);
        if (cfg != nullptr) event_config_free(cfg);
        if (base == nullptr) {
            pr_err(ERR_SOCK, "event_base_new failed");
            base_result = -ERR_SOCK;
            return;
        }
        /* without it libevent's loop serves */
        mon_fd = epoll_create1(EPOLL_CLOEXEC);
        return;
    }
    /* must precede event_base_new: it makes the base lockable and lets an
     * event added from another thread wake a pass that is already waiting */
    if (evthread_use_pthreads() != 0) {
        pr_err(ERR_SOCK, "evthread_use_pthreads failed");
        base_result = -ERR_SOCK;
        return;
    }
    base = event_base_new();
    if (base == nullptr) {
        pr_err(ERR_SOCK, "event_base_new failed");
        base_result = -ERR_SOCK;
    }
}

bool in_table(const adapter_socket* entry)
{
    return entry >= adapter_sockets.e && entry < adapter_sockets.e + ADAPTER_SOCKET_NUM;
}

/* First free entry in table order takes `fd`; null when the table is full. */
adapter_socket* claim(sock_fd_t fd, unsigned type)
{
    adapter_socket* found = nullptr;
    pthread_mutex_lock(&table_lock);
    for (auto& s : adapter_sockets.e) {
        if (s.fd == ADAPTER_SOCK_INVALID) {
            s.fd = fd;
            s.port = 0;
            s.type = type;
            s.is_srv = 0;
            s.server = sockaddr_in{};
            s.handle = nullptr;
            s.ev = nullptr;
            __atomic_store_n(&s.close_reported, 0, __ATOMIC_RELEASE);
            __atomic_store_n(&s.rx_max, 0u, __ATOMIC_RELAXED);
            found = &s;
            break;
        }
    }
    pthread_mutex_unlock(&table_lock);
    return found;
}

adapter_socket* claim_or_close(sock_fd_t fd, unsigned type)
{
    adapter_socket* entry = claim(fd, type);
    if (entry == nullptr) {
        pr_err(ERR_NOMEM, "socket table full (%d entries)", ADAPTER_SOCKET_NUM);
        close((int)fd);
    }
    return entry;
}

sock_fd_t new_socket(int kind)
{
    int fd = socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pr_err(ERR_SOCK, "socket: %s", strerror(errno));
        return ADAPTER_SOCK_INVALID;
    }
    return fd;
}

int32_t watch(adapter_socket* entry, short flags, adapter_socket_handle_t handle)
{
    if (entry->ev != nullptr) {
        ev_free(entry->ev);
        entry->ev = nullptr;
    }
    entry->handle = handle;
    entry->ev = event_new(base, (evutil_socket_t)entry->fd, flags | EV_PERSIST, handle, entry);
    if (entry->ev == nullptr || ev_add(entry->ev) != 0) {
        pr_err(ERR_SOCK, "cannot watch socket %d", adapter_socket_get_index(entry));
        return -ERR_SOCK;
    }
    return 0;
}

bool is_tcp_link(const adapter_socket* entry)
{
    return in_table(entry) && !adapter_socket_is_invalid(entry) &&
           entry->type == ADAPTER_SOCK_TCP_LINK;
}

bool transient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

/* True for the first report of the peer's close or reset on this entry. A
 * readiness callback may run again after it: the owner's failed send to the
 * closed peer takes the reset's error, so the next read meets end-of-stream
 * once more. A second report could make the owner close its record twice. */
bool first_close(adapter_socket* entry)
{
    return __atomic_exchange_n(&entry->close_reported, 1, __ATOMIC_ACQ_REL) == 0;
}

/* A connection whose close was reported is not read any more. */
bool closed(adapter_socket* entry)
{
    if (__atomic_load_n(&entry->close_reported, __ATOMIC_ACQUIRE) == 0) return false;
    if (entry->ev != nullptr) ev_del(entry->ev);
    return true;
}

/* Bytes a TCP read may take for the owner of `index`; 0 when its buffer is
 * full: reads stop (the event is removed from inside its own callback, which
 * never waits) until lumo_tcp_received re-arms them. */
size_t rx_chunk(adapter_socket* entry, int index)
{
    const uint32_t room = lumo_tcp_rx_room(index);
    if (room > 0) return room < RX_CHUNK ? room : RX_CHUNK;
    if (entry->ev != nullptr) ev_del(entry->ev);
    return 0;
}

} // namespace

extern "C" int adapter_socket_init(void)
{
    pthread_once(&base_once, base_create);
    return base_result;
}

extern "C" int adapter_socket_init_single_thread(void)
{
    __atomic_store_n(&base_single_thread, true, __ATOMIC_RELAXED);
    return adapter_socket_init();
}

extern "C" int adapter_socket_loop(void)
{
    return adapter_socket_loop_flags(EVLOOP_ONCE);
}

extern "C" int adapter_socket_loop_flags(int flags)
{
    if (adapter_socket_init() != 0) return -ERR_SOCK;
    if (mon_fd >= 0 && (flags & ~(EVLOOP_ONCE | EVLOOP_NONBLOCK)) == 0)
        return mon_pass((flags & EVLOOP_NONBLOCK) == 0);
    return event_base_loop(base, flags);
}

extern "C" struct event* adapter_event_watch(int fd, event_callback_fn cb, void* arg)
{
    if (adapter_socket_init() != 0 || fd < 0 || cb == nullptr) return nullptr;
    struct event* ev = event_new(base, (evutil_socket_t)fd, EV_READ | EV_PERSIST, cb, arg);
    if (ev != nullptr && ev_add(ev) != 0) {
        event_free(ev);
        ev = nullptr;
    }
    return ev;
}

extern "C" void adapter_socket_set_rx_hold(bool hold)
{
    __atomic_store_n(&rx_hold, hold, __ATOMIC_RELAXED);
}

extern "C" uint32_t adapter_socket_rx_count(void)
{
    return __atomic_load_n(&rx_delivered, __ATOMIC_RELAXED);
}

extern "C" int32_t adapter_socket_set_rx_limits(adapter_socket* entry, uint32_t max_datagram,
                                                uint32_t rcvbuf)
{
    if (!in_table(entry) || adapter_socket_is_invalid(entry) || entry->type != ADAPTER_SOCK_UDP)
        return -1;
    /* the socket is already watched: its read callback may be running */
    __atomic_store_n(&entry->rx_max,
                     max_datagram > LUMO_ADAPTER_RX_AREA ? LUMO_ADAPTER_RX_AREA : max_datagram,
                     __ATOMIC_RELAXED);
    if (rcvbuf == 0) return 0;
    const int fd = (int)entry->fd;
    const int want = rcvbuf > INT32_MAX / 2 ? INT32_MAX / 2 : (int)rcvbuf;
    int got = 0;
    socklen_t len = sizeof(got);
    /* the kernel doubles what it is given and caps it at rmem_max; a
     * privileged process may go beyond the cap */
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got < want)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want));
    return 0;
}

extern "C" adapter_socket* adapter_socket_get(int index)
{
    if (index < 0 || index >= ADAPTER_SOCKET_NUM) return nullptr;
    return &adapter_sockets.e[index];
}

extern "C" int adapter_socket_get_index(const adapter_socket* entry)
{
    if (!in_table(entry)) return -1;
    return (int)(entry - adapter_sockets.e);
}

extern "C" sock_fd_t adapter_socket_get_fd(const adapter_socket* entry)
{
    return in_table(entry) ? entry->fd : ADAPTER_SOCK_INVALID;
}

extern "C" void adapter_socket_set_port(adapter_socket* entry, int port)
{
    if (in_table(entry)) entry->port = port;
}

extern "C" bool adapter_socket_is_invalid(const adapter_socket* entry)
{
    return entry == nullptr || entry->fd == ADAPTER_SOCK_INVALID;
}

extern "C" adapter_socket* adapter_socket_alloc_udp(adapter_socket_handle_t handle)
{
    if (adapter_socket_init() != 0) return nullptr;
    sock_fd_t fd = new_socket(SOCK_DGRAM);
    if (fd == ADAPTER_SOCK_INVALID) return nullptr;
    adapter_socket* entry = claim_or_close(fd, ADAPTER_SOCK_UDP);
    if (entry == nullptr) return nullptr;
    if (watch(entry, EV_READ, handle) != 0) {
        adapter_socket_free(entry);
        return nullptr;
    }
    return entry;
}

extern "C" adapter_socket* adapter_socket_alloc_tcp(void)
{
    if (adapter_socket_init() != 0) return nullptr;
    sock_fd_t fd = new_socket(SOCK_STREAM);
    if (fd == ADAPTER_SOCK_INVALID) return nullptr;
    return claim_or_close(fd, ADAPTER_SOCK_TCP_LINK);
}

extern "C" adapter_socket* adapter_socket_adopt(sock_fd_t fd, unsigned type,
                                                adapter_socket_handle_t handle)
{
    if (fd == ADAPTER_SOCK_INVALID) return nullptr;
    if (adapter_socket_init() != 0) {
        close((int)fd);
        return nullptr;
    }
    adapter_socket* entry = claim_or_close(fd, type);
    if (entry == nullptr) return nullptr;
    if (watch(entry, EV_READ, handle) != 0) {
        adapter_socket_free(entry);
        return nullptr;
    }
    return entry;
}

extern "C" int32_t adapter_socket_listen(adapter_socket* entry, int max_channels,
                                         adapter_socket_handle_t handle)
{
    if (!is_tcp_link(entry)) return -1;
    if (listen((int)entry->fd, max_channels) != 0) {
        pr_err(ERR_LISTEN, "failed!: %s", strerror(errno));
        return -ERR_LISTEN;
    }
    entry->is_srv = 1;
    return watch(entry, EV_READ, handle) == 0 ? 0 : -ERR_LISTEN;
}

extern "C" int32_t adapter_socket_connect(adapter_socket* entry, const struct sockaddr_in* server,
                                          adapter_socket_handle_t handle)
{
    if (!is_tcp_link(entry) || server == nullptr) return -1;
    if (connect((int)entry->fd, (const struct sockaddr*)server, sizeof(*server)) != 0 &&
        errno != EINPROGRESS) {
        pr_err(ERR_CONNECT, "connect: %s", strerror(errno));
        return -ERR_CONNECT;
    }
    entry->server = *server;
    return watch(entry, EV_WRITE | EV_READ | EV_ET, handle) == 0 ? 0 : -ERR_CONNECT;
}

extern "C" int32_t adapter_socket_monitor_mod(adapter_socket* entry, short flags)
{
    if (!in_table(entry) || entry->ev == nullptr) return -1;
    struct event* ev = entry->ev;
    ev_del(ev);
    if (event_assign(ev, event_get_base(ev), (evutil_socket_t)entry->fd, flags | EV_PERSIST,
                     entry->handle, entry) != 0 ||
        ev_add(ev) != 0) {
        pr_err(ERR_SOCK, "cannot change events of socket %d", adapter_socket_get_index(entry));
        return -ERR_SOCK;
    }
    return 0;
}

extern "C" int32_t adapter_socket_connected(adapter_socket* entry)
{
    if (!is_tcp_link(entry)) return -1;
    return adapter_socket_monitor_mod(entry, EV_READ | EV_ET);
}

extern "C" int32_t adapter_socket_disconnected(adapter_socket* entry)
{
    if (!in_table(entry) || adapter_socket_is_invalid(entry) ||
        entry->type != ADAPTER_SOCK_TCP_DATA)
        return -1;
    /* no longer read: an event without read or write is simply not pending */
    if (entry->ev != nullptr) ev_del(entry->ev);
    return 0;
}

extern "C" adapter_socket* adapter_socket_accept(adapter_socket* listener,
                                                 struct sockaddr_in* address,
                                                 adapter_socket_handle_t handle)
{
    if (!is_tcp_link(listener)) return nullptr;
    struct sockaddr_in peer = {};
    socklen_t len = sizeof(peer);
    int fd =
        accept4((int)listener->fd, (struct sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (!transient(errno)) pr_err(ERR_SOCK, "accept: %s", strerror(errno));
        return nullptr;
    }
    adapter_socket* entry = claim_or_close(fd, ADAPTER_SOCK_TCP_DATA);
    if (entry == nullptr) return nullptr;
    if (watch(entry, EV_READ, handle) != 0) {
        adapter_socket_free(entry);
        return nullptr;
    }
    if (address != nullptr) *address = peer;
    return entry;
}

extern "C" void adapter_socket_free(adapter_socket* entry)
{
    if (!in_table(entry) || adapter_socket_is_invalid(entry)) return;
    /* waits for the entry's callback if it is running on the socket thread */
    if (entry->ev != nullptr) ev_free(entry->ev);
    close((int)entry->fd);
    pthread_mutex_lock(&table_lock);
    entry->ev = nullptr;
    entry->handle = nullptr;
    entry->port = 0;
    entry->fd = ADAPTER_SOCK_INVALID;
    pthread_mutex_unlock(&table_lock);
}

/* The next datagram of `fd` can be read now: it takes no more than `room`
 * bytes in the owner's buffer (record header included), or it is longer than
 * the owner takes at all (`max`), so that waiting would not help: the owner
 * drops and counts it. */
static bool next_fits(evutil_socket_t fd, uint32_t room, uint32_t max)
{
    uint8_t b;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    return n >= 0 && ((uint64_t)n + 8u <= room || (max != 0 && (uint64_t)n > max));
}

/* Takes what the socket holds, several datagrams per system call, up to
 * UDP_RX_CALLS calls; datagrams above the socket's limit are dropped, never
 * delivered cut. */
extern "C" void adapter_socket_udp_read(evutil_socket_t fd, short events, void* arg)
{
    if (!(events & EV_READ)) return;
    auto* entry = static_cast<adapter_socket*>(arg);
    const int index = adapter_socket_get_index(entry);
    /* never below the default: the owner sees, counts and drops what is
     * longer than it takes */
    const uint32_t max = __atomic_load_n(&entry->rx_max, __ATOMIC_RELAXED);
    const uint32_t slot = max > UDP_RX_DEFAULT ? max : UDP_RX_DEFAULT;
    uint32_t vlen = (uint32_t)LUMO_ADAPTER_RX_AREA / slot;
    if (vlen > LUMO_ADAPTER_RX_BATCH) vlen = LUMO_ADAPTER_RX_BATCH;
    udp_rx_area* a = &rx_area;
    bool delivered = false;
    for (int call = 0; call < UDP_RX_CALLS; call++) {
        /* no more than the owner can take: what stays in the socket waits
         * for the next pass instead of being dropped */
        const uint32_t bytes = lumo_udp_rx_room(index);
        const uint32_t room = bytes / (slot + 8u);
        if (room == 0 && (call > 0 || (__atomic_load_n(&rx_hold, __ATOMIC_RELAXED) &&
                                       !next_fits(fd, bytes, max)))) {
            /* the owner drains its buffer first: tell it to */
            delivered = true;
            break;
        }
        const uint32_t want = room == 0 ? 1u : (room < vlen ? room : vlen);
        for (uint32_t i = 0; i < want; i++) {
            a->iov[i].iov_base = a->bytes + (size_t)i * slot;
            a->iov[i].iov_len = slot;
            a->msgs[i].msg_hdr = msghdr{};
            a->msgs[i].msg_hdr.msg_iov = &a->iov[i];
            a->msgs[i].msg_hdr.msg_iovlen = 1;
            a->msgs[i].msg_hdr.msg_name = &a->src[i];
            a->msgs[i].msg_hdr.msg_namelen = sizeof(a->src[i]);
        }
        const int n = recvmmsg(fd, a->msgs, want, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (!transient(errno)) pr_info("UDP recvfrom error.\n");
            break;
        }
        for (int i = 0; i < n; i++) {
            if (a->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                pr_debug("datagram of more than %u bytes dropped", (unsigned)slot);
                continue;
            }
            lumo_net_rx_indication(index, a->bytes + (size_t)i * slot, a->msgs[i].msg_len,
                                   a->src[i].sin_addr.s_addr, a->src[i].sin_port);
            delivered = true;
        }
        if ((uint32_t)n < want) break;
    }
    if (delivered) note_delivery();
}

extern "C" void adapter_socket_tcp_read(evutil_socket_t fd, short events, void* arg)
{
    if (!(events & EV_READ)) return;
    auto* entry = static_cast<adapter_socket*>(arg);
    if (closed(entry)) return;
    const int index = adapter_socket_get_index(entry);
    uint8_t buf[RX_CHUNK];
    const size_t want = rx_chunk(entry, index);
    if (want == 0) return;
    ssize_t n = recv(fd, buf, want, 0);
    if (n >= 0) note_delivery();
    if (n == 0) {
        adapter_socket_disconnected(entry);
        if (!first_close(entry)) return;
        pr_info("connection closed.");
        lumo_net_event_handler(index, LUMO_NET_EV_TCP_FIN_RECEIVED);
    } else if (n < 0) {
        if (transient(errno)) return;
        /* a reset or other hard error: nothing more arrives; stop reading so
         * the error does not repeat, and let the owner close */
        adapter_socket_disconnected(entry);
        if (!first_close(entry)) return;
        pr_warn("recv error.\n");
        lumo_net_event_handler(index, LUMO_NET_EV_TCP_RESET);
    } else {
        lumo_net_rx_indication(index, buf, (uint32_t)n, 0, 0);
    }
}

extern "C" void adapter_socket_tcp_listen(evutil_socket_t fd, short events, void* arg)
{
    (void)fd;
    if (!(events & EV_READ)) return;
    auto* listener = static_cast<adapter_socket*>(arg);
    struct sockaddr_in peer = {};
    adapter_socket* child = adapter_socket_accept(listener, &peer, adapter_socket_tcp_read);
    if (child == nullptr) return;
    note_delivery();
    if (lumo_tcp_accepted(adapter_socket_get_index(listener), adapter_socket_get_index(child),
                          peer.sin_addr.s_addr, peer.sin_port) != 0) {
        /* nobody above takes it: do not keep an unowned connection open */
        pr_warn("connection on socket %d refused", adapter_socket_get_index(listener));
        adapter_socket_free(child);
    }
}

extern "C" void adapter_socket_tcp_connect(evutil_socket_t fd, short events, void* arg)
{
    auto* entry = static_cast<adapter_socket*>(arg);
    if (closed(entry)) return;
    const int index = adapter_socket_get_index(entry);
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        /* still asking for write readiness: the connection never came up */
        const bool connecting = entry->ev != nullptr && (event_get_events(entry->ev) & EV_WRITE);
        /* stop watching and tell the owner, which would otherwise wait for
         * the connection for ever */
        if (entry->ev != nullptr) ev_del(entry->ev);
        if (!first_close(entry)) return;
        if (connecting)
            pr_warn("connect failed");
        else
            pr_info("connection reset.");
        lumo_net_event_handler(index, LUMO_NET_EV_TCP_RESET);
        return;
    }
    if (events & EV_WRITE) {
        adapter_socket_connected(entry);
        lumo_tcp_connected(index);
        note_delivery();
    }
    if (!(events & EV_READ)) return;
    /* edge-triggered: read until the socket is empty or the owner's buffer
     * is full (then reads stop until the owner has taken bytes) */
    uint8_t buf[RX_CHUNK];
    for (;;) {
        const size_t want = rx_chunk(entry, index);
        if (want == 0) return;
        ssize_t n = recv(fd, buf, want, 0);
        if (n >= 0) note_delivery();
        if (n == 0) {
            /* nothing more arrives: stop watching, as for an accepted socket */
            if (entry->ev != nullptr) ev_del(entry->ev);
            if (first_close(entry)) lumo_net_event_handler(index, LUMO_NET_EV_TCP_FIN_RECEIVED);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!transient(errno)) pr_warn("recv error.\n");
            return;
        }
        lumo_net_rx_indication(index, buf, (uint32_t)n, 0, 0);
    }
}

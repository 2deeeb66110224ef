/* The IPC driver of the POSIX host: one Unix-domain datagram socket bound to
 * this program's end of the channel, sending to the peer's end. Its read
 * callback runs on the socket thread and hands each message to the
 * transport's receive indication, as a chip's driver would from its
 * interrupt. A name with a leading '@' is abstract (no file; it goes away
 * with the process), any other is a socket path.
 *
 * Only datagrams whose sender is bound to the peer's name are delivered: an
 * abstract name can be reached by any process of the network namespace. */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "adapter_socket.h"
#include "lumo/port/ipc.h"
#include "lumo/utils/log.h"

namespace
{

struct uds_addr {
    struct sockaddr_un sa;
    socklen_t len;
};

struct uds_channel {
    adapter_socket* entry; /* null while closed; application thread only */
    uds_addr local;
    uds_addr peer;
    char peer_text[sizeof(sockaddr_un::sun_path) + 1];
    bool peer_absent;    /* the last send found nobody at the peer's name */
    bool peer_busy_said; /* a full queue at the peer was logged */
};

uds_channel chan;

/* Counted on the socket thread; the first of each kind is logged. */
std::atomic<uint32_t> rx_foreign{0};
std::atomic<uint32_t> rx_too_long{0};

/* One message at a time, on the socket thread: the whole 16-bit range, so
 * that the transport sees (and counts) a message longer than its buffer. */
uint8_t rx_msg[UINT16_MAX];

bool is_abstract(const uds_addr& a)
{
    return a.len > offsetof(sockaddr_un, sun_path) && a.sa.sun_path[0] == '\0';
}

bool make_addr(const char* name, uds_addr* a)
{
    if (name == nullptr || name[0] == '\0') return false;
    memset(a, 0, sizeof(*a));
    a->sa.sun_family = AF_UNIX;
    const size_t room = sizeof(a->sa.sun_path);
    if (name[0] == '@') {
        const size_t n = strlen(name + 1);
        if (n == 0 || n > room - 1) return false;
        memcpy(a->sa.sun_path + 1, name + 1, n);
        a->len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n);
    } else {
        const size_t n = strlen(name);
        if (n > room - 1) return false;
        memcpy(a->sa.sun_path, name, n);
        a->len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
    }
    return true;
}

/* Abstract names are compared byte for byte; paths as strings (the kernel
 * may report them with or without the terminator). */
bool same_addr(const struct sockaddr_un& a, socklen_t alen, const uds_addr& b)
{
    const size_t off = offsetof(sockaddr_un, sun_path);
    if (alen <= off || a.sun_family != AF_UNIX) return false;
    if (is_abstract(b)) return alen == b.len && memcmp(a.sun_path, b.sa.sun_path, alen - off) == 0;
    if (a.sun_path[0] == '\0') return false;
    return strncmp(a.sun_path, b.sa.sun_path, sizeof(a.sun_path)) == 0;
}

bool transient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

/* A path left by a program that ended without closing: true when nobody
 * receives on it (a datagram connect is refused). */
bool stale_socket_file(const char* path, const uds_addr& a)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool refused =
        connect(probe, (const struct sockaddr*)&a.sa, a.len) != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

/* Binds `fd` to the local end; a stale socket file of an earlier run is
 * replaced, anything else at the path is left alone. */
bool bind_local(int fd, const char* name)
{
    if (bind(fd, (const struct sockaddr*)&chan.local.sa, chan.local.len) == 0) return true;
    int err = errno;
    if (err == EADDRINUSE && !is_abstract(chan.local) && stale_socket_file(name, chan.local)) {
        unlink(name);
        if (bind(fd, (const struct sockaddr*)&chan.local.sa, chan.local.len) == 0) return true;
        err = errno;
    }
    pr_err(ERR_BIND, "IPC: cannot bind %s: %s", name, strerror(err));
    return false;
}

void uds_read(evutil_socket_t fd, short events, void* arg)
{
    (void)arg;
    if (!(events & EV_READ)) return;
    /* A few per readiness: the pass ends and the receive flag is raised. */
    for (int i = 0; i < 16; i++) {
        struct sockaddr_un from;
        socklen_t flen = sizeof(from);
        memset(&from, 0, sizeof(from));
        const ssize_t n =
            recvfrom(fd, rx_msg, sizeof(rx_msg), MSG_TRUNC, (struct sockaddr*)&from, &flen);
        if (n < 0) {
            if (!transient(errno)) pr_info("IPC recvfrom error: %s", strerror(errno));
            return;
        }
        if ((size_t)n > sizeof(rx_msg)) {
            if (rx_too_long.fetch_add(1, std::memory_order_relaxed) == 0)
                pr_warn("IPC: message of %zd bytes dropped", n);
            continue;
        }
        if (!same_addr(from, flen, chan.peer)) {
            if (rx_foreign.fetch_add(1, std::memory_order_relaxed) == 0)
                pr_warn("IPC: message from a sender other than %s dropped", chan.peer_text);
            continue;
        }
        (void)j6_ipc_lumo_rx_indication(rx_msg, (uint32_t)n);
    }
}

} // namespace

extern "C" int32_t j6_ipc_lumo_open(const char* local_name, const char* peer_name)
{
    j6_ipc_lumo_close();
    uds_addr local, peer;
    if (!make_addr(local_name, &local) || !make_addr(peer_name, &peer)) {
        pr_err(ERR_INVALID, "IPC: bad channel names: local '%s', peer '%s'",
               local_name != nullptr ? local_name : "(none)",
               peer_name != nullptr ? peer_name : "(none)");
        return -ERR_INVALID;
    }
    if (local.len == peer.len && memcmp(&local.sa, &peer.sa, local.len) == 0) {
        pr_err(ERR_INVALID, "IPC: local and peer are the same socket %s", local_name);
        return -ERR_INVALID;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pr_err(ERR_SOCK, "IPC: socket: %s", strerror(errno));
        return -ERR_SOCK;
    }
    chan.local = local;
    chan.peer = peer;
    snprintf(chan.peer_text, sizeof(chan.peer_text), "%s", peer_name);
    chan.peer_absent = false;
    chan.peer_busy_said = false;
    if (!bind_local(fd, local_name)) {
        close(fd);
        return -ERR_BIND;
    }
    adapter_socket* entry = adapter_socket_adopt(fd, ADAPTER_SOCK_IPC, uds_read);
    if (entry == nullptr) {
        if (!is_abstract(chan.local)) unlink(local_name);
        return -ERR_SOCK;
    }
    chan.entry = entry;
    pr_info("IPC channel %s -> %s open.", local_name, peer_name);
    return 0;
}

extern "C" void j6_ipc_lumo_close(void)
{
    if (chan.entry == nullptr) return;
    /* waits for a read callback running on the socket thread */
    adapter_socket_free(chan.entry);
    chan.entry = nullptr;
    if (!is_abstract(chan.local)) unlink(chan.local.sa.sun_path);
}

extern "C" int32_t j6_ipc_lumo_sendto(const uint8_t* buff, uint16_t size)
{
    if (chan.entry == nullptr) return -ERR_SOCK;
    const int fd = (int)adapter_socket_get_fd(chan.entry);
    const ssize_t n = sendto(fd, buff, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                             (const struct sockaddr*)&chan.peer.sa, chan.peer.len);
    if (n == (ssize_t)size) {
        if (chan.peer_absent) pr_info("IPC: peer %s reachable again", chan.peer_text);
        chan.peer_absent = false;
        return 0;
    }
    const int err = n < 0 ? errno : EMSGSIZE;
    /* Like a datagram to a port nobody listens on, or one the receiver has
     * no room for: lost on the way, not refused here. Reliable writers
     * repair it, the lease tells when the peer is gone; a log line per
     * message would only flood. */
    if (err == ECONNREFUSED || err == ENOENT) {
        if (!chan.peer_absent)
            pr_warn("IPC: peer %s is not there: messages to it are dropped", chan.peer_text);
        chan.peer_absent = true;
        return 0;
    }
    if (transient(err)) {
        if (!chan.peer_busy_said)
            pr_warn("IPC: peer %s does not keep up: messages to it are dropped", chan.peer_text);
        chan.peer_busy_said = true;
        return 0;
    }
    pr_err(ERR_SEND, "IPC: send to %s failed: %s", chan.peer_text, strerror(err));
    return -ERR_SEND;
}

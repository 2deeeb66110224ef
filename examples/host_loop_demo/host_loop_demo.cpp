/* Runs the application event loop for two seconds with one UDP socket that
 * receives datagrams the loop sends to itself, and logs what it sees. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "lumo/core/netio/socket.h"
#include "lumo/lumo_opts.h"
#include "lumo/port/net.h"
#include "lumo/utils/log.h"
#include "lumo_aux/lumo_aux.h"

namespace
{

// A callback registered on the socket counts and logs each datagram, while the loop in main waits
// for events, counts timer flags as ticks and sends a ping to the same socket at fixed tick
// intervals. The two sides share only the atomic received, which main compares with its own sent
// count to choose the exit status. The socket has to be bound and given its callbacks before the
// first ping goes out.
constexpr uint16_t DEMO_PORT = 7411;
// With a 5 ms tick this is 400 ticks, so pings leave at ticks 100, 200, 300 and 400: four in all.
constexpr uint32_t RUN_TICKS = 2000 / LUMO_SCHED_PERIOD_MS;
constexpr uint32_t SEND_EVERY = 100; /* ticks: one datagram every 500 ms */

// Atomic, so the count can be read in main whichever thread runs the callback.
std::atomic<uint32_t> received{0};

void on_datagram(int32_t id, const uint8_t* data, uint32_t size, uint32_t address, uint16_t port,
                 void* priv)
{
    (void)priv;
    char ip[INET_ADDRSTRLEN] = "";
    struct in_addr a = {};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, ip, sizeof(ip));
    // The sender leaves out the terminating zero, so the precision keeps the print within size
    // bytes.
    pr_info("socket %d received %u bytes from %s:%u: %.*s", (int)id, (unsigned)size, ip,
            (unsigned)ntohs(port), (int)size, (const char*)data);
    received.fetch_add(1);
}

const lumo_socket_ops demo_ops = {on_datagram, nullptr, nullptr};

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    lumo_event_loop* loop = lumo_event_loop_create(LUMO_SCHED_PERIOD_MS);
    if (loop == nullptr) {
        pr_err(ERR_NOMEM, "event loop not created");
        return 1;
    }
    struct in_addr lo = {};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    uint16_t id = SOCKET_FD_INVALID;
    if (lumo_udp_socket_create(&id) != LUMO_NET_E_OK ||
        lumo_udp_bind(id, lo.s_addr, DEMO_PORT) != LUMO_NET_E_OK ||
        lumo_socket_setup_ops(id, &demo_ops, nullptr) != 0) {
        pr_err(ERR_SOCK, "udp socket on 127.0.0.1:%u not ready", (unsigned)DEMO_PORT);
        return 1;
    }
    pr_info("socket %u bound to 127.0.0.1:%u, loop period %u ms", (unsigned)id, (unsigned)DEMO_PORT,
            (unsigned)LUMO_SCHED_PERIOD_MS);

    uint32_t ticks = 0, recv_flags = 0, sent = 0;
    while (ticks < RUN_TICKS) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) recv_flags++;
        // A wake-up for received data alone is not a tick, so traffic cannot shorten the run.
        if (!(flags & LUMO_EV_TIMER)) continue;
        ticks++;
        if (ticks % SEND_EVERY != 0) continue;
        char msg[32];
        const int len = snprintf(msg, sizeof(msg), "ping %u", (unsigned)++sent);
        // The port is passed in network byte order here, while lumo_udp_bind takes the plain
        // number.
        if (lumo_udp_send(id, (const uint8_t*)msg, (uint16_t)len, lo.s_addr, htons(DEMO_PORT)) !=
            LUMO_NET_E_OK)
            return 1;
        pr_info("tick %u: sent \"%s\", receive flags so far %u, datagrams received %u",
                (unsigned)ticks, msg, (unsigned)recv_flags, (unsigned)received.load());
    }
    /* the last datagram went out with the last tick: give it a moment */
    for (int i = 0; i < 20 && received.load() < sent; i++)
        if (lumo_event_loop_wait(loop) & LUMO_EV_RECV) recv_flags++;
    pr_info("done: %u timer ticks, %u receive flags, %u of %u datagrams received", (unsigned)ticks,
            (unsigned)recv_flags, (unsigned)received.load(), (unsigned)sent);
    lumo_socket_free(id);
    lumo_socket_close(id);
    return received.load() == sent ? 0 : 1;
}

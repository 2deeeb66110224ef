/* Host sockets as the far side of an RPC connection; log lines go to the
 * shared capture. For tests under tests/net/ only. */
#ifndef LUMO_TESTS_SUPPORT_RPC_WIRE_H
#define LUMO_TESTS_SUPPORT_RPC_WIRE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/core/netio/socket.h"
#include "log_capture.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "lumo_aux/lumo_aux.h"
#include "rpc/rpc.h"
#include "rpc_frame.h"

namespace rpc_wire
{

using namespace std::chrono_literals;

template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds t = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline int raw_connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    if (connect(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

inline int raw_listen(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = loopback(port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool raw_send(int fd, const std::vector<uint8_t>& b)
{
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
}

inline void raw_reset(int fd)
{
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

/* The peer closed (or reset) the connection: a read ends without data. */
inline bool raw_closed_by_peer(int fd)
{
    uint8_t b[256];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof(b), 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

/* Exactly `n` bytes, or fewer on close or time-out. */
inline std::vector<uint8_t> raw_read(int fd, size_t n)
{
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(fd, out.data() + got, n - got, 0);
        if (k <= 0) break;
        got += (size_t)k;
    }
    out.resize(got);
    return out;
}

/* The event loop's threads deliver TCP data; each test must give back every
 * socket entry and heap byte it took. Derived fixtures call
 * expect_resources_back() at the end of their TearDown. */
class fixture : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        static lumo_event_loop* loop = lumo_event_loop_create(LUMO_SCHED_PERIOD_MS);
        ASSERT_NE(loop, nullptr);
    }
    void SetUp() override
    {
        ASSERT_EQ(lumo_mm_init(), 0);
        ASSERT_EQ(lumo_netio_init(), 0);
        heap_free = lumo_mm_get_free_mem_size();
        logcap::clear();
    }
    void expect_resources_back()
    {
        for (lumo_socket_id_t id = 0; id < SOCKET_FD_INVALID; id++)
            EXPECT_EQ(lumo_socket_get(id), nullptr) << "entry " << id << " left behind";
        EXPECT_EQ(lumo_mm_get_free_mem_size(), heap_free) << "heap back to its start";
        EXPECT_EQ(lumo_mm_check_guard(), 0);
    }
    uint32_t heap_free = 0;
};

} // namespace rpc_wire

#endif

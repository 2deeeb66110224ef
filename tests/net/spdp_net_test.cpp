// test-labels: threads
/* Participant discovery over real sockets (private network namespace): two
 * participants in one process find each other through the metatraffic
 * group and the unicast reply, and one leaves with an offline announcement. */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo_aux/lumo_aux.h"
#include "test_config.h"

namespace
{

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

/* The receiver with the built-in endpoints in front of the user ones, for a
 * build whose default operations do not carry them yet. */
msg_recv_ops with_builtin_ops()
{
    msg_recv_ops ops = ptcp_recv_ops;
    ops.builtin_data = ptcp_dpde_on_data;
    ops.builtin_heartbeat = ptcp_dpde_on_heartbeat;
    ops.builtin_gap = ptcp_dpde_on_gap;
    ops.builtin_acknack = ptcp_dpde_on_acknack;
    return ops;
}

void recv_with_builtin(struct participant* ptcp, const uint8_t* buf, size_t len, locator_t* loc)
{
    static const msg_recv_ops ops = with_builtin_ops();
    const ptcp_rx_route route = ptcp_recv_route(ptcp, loc);
    if (route == PTCP_RX_DROP || len > UINT16_MAX) return;
    ptcp_recv_process(&ops, ptcp, buf, (uint16_t)len, route == PTCP_RX_DISCARD_OWN);
}

void start_event_loop()
{
    static lumo_event_loop* loop = lumo_event_loop_create(5);
    ASSERT_NE(nullptr, loop);
}

struct peer {
    std::unique_ptr<test_config> cfg;
    participant* p;

    explicit peer(const char* name)
    {
        test_config_opts o;
        o.name = name;
        cfg = test_config_make(o);
        p = &cfg->ptcp;
    }
    void up()
    {
        ASSERT_EQ(0, ptcp_init(p, &cfg->attr));
        if (ptcp_recv_ops.builtin_data == nullptr) cfg->transport.recv_callback = recv_with_builtin;
        ASSERT_EQ(0, ptcp_enable(p));
    }
    /* One pass of the application loop: receive work, then one tick. */
    void pump()
    {
        ptcp_recv_handler(p, 0);
        ptcp_timer_handler(p);
    }
    bool knows(const peer& other)
    {
        return ptcp_get_proxy_with_guid_prefix(p, &other.p->guid_prefix) != nullptr;
    }
};

/* Runs both loops at the 5 ms period until `done` or `limit` passes. */
template <typename F> bool run_until(peer& a, peer& b, clock_type::duration limit, F done)
{
    const clock_type::time_point end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        a.pump();
        b.pump();
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(SpdpNet, DiscoveryByMulticastAndUnicastReplyThenOffline)
{
    start_event_loop();
    peer a("spdp_a"), b("spdp_b");

    /* A is alone: its first announcement reaches nobody. */
    a.up();
    ASSERT_TRUE(a.p->started);
    for (int i = 0; i < 20; ++i) {
        a.pump();
        std::this_thread::sleep_for(5ms);
    }

    /* B's first announcement reaches A; A's next periodic one is 3 s away,
     * so B learns of A from A's unicast reply. */
    const clock_type::time_point t0 = clock_type::now();
    b.up();
    ASSERT_TRUE(run_until(a, b, 2s, [&] { return a.knows(b) && b.knows(a); }));
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0);
    printf("both discovered %.1f ms after B came up\n", ms.count() / 1000.0);
    EXPECT_LT(ms, 1s);

    participant_proxy* pb = ptcp_get_proxy_with_guid_prefix(a.p, &b.p->guid_prefix);
    ASSERT_NE(nullptr, pb);
    EXPECT_STREQ("spdp_b", pb->ptcp_name);
    EXPECT_EQ(b.p->session_id, pb->session_id);
    EXPECT_NE(TIMER_DESC_INVALID, pb->liveliness_td);

    /* A leaves: B drops it on the offline announcement, long before the
     * 20 s lease. */
    ASSERT_TRUE(ptcp_destroy(a.p));
    const clock_type::time_point t1 = clock_type::now();
    bool gone = false;
    while (!gone && clock_type::now() - t1 < 2s) {
        b.pump();
        gone = !b.knows(a);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
    ptcp_destroy(b.p);
}

} // namespace

/* Participant bring-up and tear-down over real sockets (private network
 * namespace): ports claimed per participant id, released at tear-down. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "test_config.h"

namespace
{

/* True when a plain socket can take 127.0.0.1:port, i.e. nobody holds it. */
bool port_free(uint16_t port)
{
    // The probe sets no address reuse option, so bind fails while another socket holds the port,
    // even one bound to the wildcard address. A socket that cannot be created also reads as "not
    // free".
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    // Closing releases the port again; otherwise the probe itself would stand in the way of the
    // next ptcp_init.
    close(fd);
    return ok;
}

// Compares two four-byte fields of the guid prefix: the participant id in the first byte with
// zeros after it (id 1 gives 01 00 00 00), and the host as 127.0.0.1.
void expect_instance_id(const participant* p, uint8_t id)
{
    const uint8_t want[4] = {id, 0, 0, 0};
    EXPECT_EQ(0, memcmp(p->guid_prefix.id + INSTANCE_ID_OFF, want, 4));
    const uint8_t host[4] = {0x7F, 0, 0, 1};
    EXPECT_EQ(0, memcmp(p->guid_prefix.id + HOST_ID_OFF, host, 4));
}

TEST(ParticipantNet, InitEnableTearDownAndInitAgain)
{
    auto cfg = test_config_make();
    participant* p = &cfg->ptcp;
    rtps_guid_prefix first{};

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, ptcp_init(p, &cfg->attr));
        EXPECT_TRUE(p->inited);
        EXPECT_EQ(0, p->id);
        expect_instance_id(p, 0);
        // Participant id n holds 7410 + 2n and the port after it: 7410 and 7411 for id 0, 7412 and
        // 7413 for id 1.
        EXPECT_FALSE(port_free(7410));
        EXPECT_FALSE(port_free(7411));
        /* Initialising twice without tear-down would leak the sockets. */
        EXPECT_EQ(-ERR_EXIST, ptcp_init(p, &cfg->attr));

        EXPECT_EQ(0, ptcp_enable(p));
        EXPECT_TRUE(p->started);
        EXPECT_NE(0u, p->session_id);
        EXPECT_EQ(0u, ptcp_recv_handler(p, 0));
        EXPECT_EQ(0, ptcp_timer_handler(p));

        // Id and host bytes are the same in each round, so the difference from round 0 must lie in
        // the other bytes of the prefix.
        if (round == 0)
            first = p->guid_prefix;
        else
            EXPECT_FALSE(rtps_guid_prefix_equal(&first, &p->guid_prefix));

        ptcp_deinit(p);
        EXPECT_FALSE(p->inited);
        EXPECT_EQ(nullptr, p->ptransport);
        EXPECT_TRUE(port_free(7410));
        EXPECT_TRUE(port_free(7411));
    }
}

TEST(ParticipantNet, TwoParticipantsInOneProcessGetIds0And1)
{
    test_config_opts oa, ob;
    oa.name = "ptcp_a";
    ob.name = "ptcp_b";
    auto a = test_config_make(oa);
    auto b = test_config_make(ob);

    // The order of these calls decides the ids: A comes first and gets 0, B finds 0 taken and gets
    // 1.
    ASSERT_EQ(0, ptcp_init(&a->ptcp, &a->attr));
    ASSERT_EQ(0, ptcp_init(&b->ptcp, &b->attr));
    EXPECT_EQ(0, a->ptcp.id);
    EXPECT_EQ(1, b->ptcp.id);
    expect_instance_id(&a->ptcp, 0);
    expect_instance_id(&b->ptcp, 1);
    EXPECT_FALSE(port_free(7412));
    EXPECT_FALSE(port_free(7413));

    /* Each participant's filter takes its own unicast ports only. */
    locator_t b_port{};
    b_port.kind = LOCATOR_KIND_UDPv4;
    b_port.port = 7413;
    EXPECT_EQ(PTCP_RX_DROP, ptcp_recv_route(&a->ptcp, &b_port));
    EXPECT_EQ(PTCP_RX_DISCARD_OWN, ptcp_recv_route(&b->ptcp, &b_port));

    /* A's ports freed: a newcomer takes id 0 again while B keeps 1. */
    ptcp_deinit(&a->ptcp);
    EXPECT_TRUE(port_free(7410));
    // An id derived from the number of live participants would give 1 here and collide with B; the
    // lowest free id is 0.
    ASSERT_EQ(0, ptcp_init(&a->ptcp, &a->attr));
    EXPECT_EQ(0, a->ptcp.id);

    ptcp_deinit(&a->ptcp);
    ptcp_deinit(&b->ptcp);
    EXPECT_TRUE(port_free(7412));
    EXPECT_TRUE(port_free(7413));
}

TEST(ParticipantNet, CreateAndDestroyFromTheHeap)
{
    auto cfg = test_config_make();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        participant* p = ptcp_create(&cfg->attr);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, p->id);
        EXPECT_FALSE(port_free(7410));
        // The proxy is left in place, so ptcp_destroy has to cope with a participant that still
        // knows a remote one.
        ASSERT_NE(nullptr, ptcp_proxy_create(p, false));
        EXPECT_TRUE(ptcp_destroy(p));
        EXPECT_TRUE(port_free(7410));
    }
}

TEST(ParticipantNet, FailedInitLeavesNothingBehind)
{
    auto cfg = test_config_make();
    /* An interface that does not exist here: the transport cannot bind. */
    cfg->info[0].addr[0] = 192;
    cfg->info[0].addr[1] = 0;
    cfg->info[0].addr[2] = 2;
    cfg->info[0].addr[3] = 1;
    // The address is kept twice, as bytes and as a 32-bit word; the copy keeps both in step.
    memcpy(&cfg->info[0].addr_uint32_le, cfg->info[0].addr, 4);
    EXPECT_EQ(-ERR_NOMEM, ptcp_init(&cfg->ptcp, &cfg->attr));
    EXPECT_FALSE(cfg->ptcp.inited);
    EXPECT_EQ(nullptr, cfg->ptcp.ptransport);

    /* The same object comes up once the configuration is usable. */
    test_config_setup(cfg.get());
    // Getting id 0 here also shows that the failed attempt did not keep the id claimed.
    ASSERT_EQ(0, ptcp_init(&cfg->ptcp, &cfg->attr));
    EXPECT_EQ(0, cfg->ptcp.id);
    ptcp_deinit(&cfg->ptcp);
}

} // namespace

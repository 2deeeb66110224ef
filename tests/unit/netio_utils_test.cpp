// test-labels: cross
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/udp.h"
#include "lumo/core/netio/utils.h"
#include "lumo/errno.h"

namespace
{

// Checks the address parser, the byte-order helper, the transmit hooks and the datagram receive
// queue without host sockets. The two C functions below stand in as the hooks the UDP code calls
// and append a tagged topic name to this list, so a test can compare both calls and order. The
// topic and the socket table outlive a single test, so each test clears what it set.
std::vector<std::string> hook_calls;

} // namespace

// Defined outside the unnamed namespace to get external linkage; inside it the UDP code could not
// link to it.
extern "C" void DDS_Transmit2Tcp_Prehook(const char* topic_name)
{
    hook_calls.push_back(std::string("pre:") + topic_name);
}

extern "C" void DDS_Transmit2Tcp_Posthook(const char* topic_name)
{
    hook_calls.push_back(std::string("post:") + topic_name);
}

namespace
{

TEST(InetAton, Table)
{
    struct Case {
        const char* text;
        int32_t ok;
        uint8_t bytes[4];
    };
    // Parts are decimal even with leading zeros, so "010" is 10 and not octal 8. The long numbers
    // guard against overflow: 4294967297 is 2^32 + 1 and would become 1 in 32-bit arithmetic.
    const Case cases[] = {
        {"10.0.0.1", 1, {0x0A, 0, 0, 1}},
        {"127.0.0.1", 1, {127, 0, 0, 1}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"192.168.001.010", 1, {192, 168, 1, 10}},
        {"1..2.3", 1, {1, 0, 2, 3}}, /* an empty part counts as 0 */
        {"...", 1, {0, 0, 0, 0}},
        {"192.168.1.256", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"", 0, {}},
        {"a.b.c.d", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"1.2.-3.4", 0, {}},
        {"1.2.3.0x4", 0, {}},
        {"1.2.3.99999999999999999999", 0, {}}, /* must not wrap back below 256 */
        {"4294967297.0.0.1", 0, {}},
    };
    for (const auto& c : cases) {
        // No accepted row contains 0xEE, so a changed byte means the parser wrote. It has to hold
        // back its result until the whole text is valid, since "1.2.3.4.5" fails only after four
        // good parts.
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(lumo_inet_aton(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, memcmp(out, c.bytes, 4)) << c.text;
        } else {
            for (uint8_t b : out)
                EXPECT_EQ(b, 0xEE) << "output touched for " << c.text;
        }
    }
    uint8_t out[4];
    EXPECT_EQ(lumo_inet_aton(nullptr, out), 0);
    EXPECT_EQ(lumo_inet_aton("1.2.3.4", nullptr), 0);
}

/* Network order in memory, most significant byte first, on a host of
 * either byte order. */
TEST(Htons, PutsTheHighByteFirst)
{
    struct Case {
        uint16_t host;
        uint8_t first, second;
    } const cases[] = {{0x1CEB, 0x1C, 0xEB} /* 7403 */, {0x00FF, 0x00, 0xFF}, {0xFF00, 0xFF, 0x00}};
    for (const Case& c : cases) {
        const uint16_t n = lumo_htons(c.host);
        uint8_t b[2];
        // Copying to bytes shows the order in memory; comparing the integer would depend on the
        // host.
        memcpy(b, &n, sizeof(b));
        EXPECT_EQ(b[0], c.first) << c.host;
        EXPECT_EQ(b[1], c.second) << c.host;
    }
    EXPECT_EQ(lumo_htons(lumo_htons(7411)), 7411);
}

TEST(TransmitHooks, RunOnlyWithTopicAndPostClears)
{
    hook_calls.clear();
    // With no topic set, both hooks must return without calling out.
    udp_transmit_prev_hook();
    udp_transmit_post_hook();
    EXPECT_TRUE(hook_calls.empty());

    udp_transmit_hook_set_topicname("t1");
    udp_transmit_prev_hook();
    udp_transmit_post_hook();
    /* the post-hook cleared the name */
    udp_transmit_prev_hook();
    udp_transmit_post_hook();
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"pre:t1", "post:t1"}));

    hook_calls.clear();
    udp_transmit_hook_set_topicname("t2");
    // Clearing by hand cancels the topic without running the post-hook.
    udp_transmit_hook_clr_topicname();
    udp_transmit_prev_hook();
    EXPECT_TRUE(hook_calls.empty());
}

/* The generic receive path on a table entry without a host socket. */
TEST(GenericUdpPath, QueuesWholeDatagramsAndRefusesCuts)
{
    const lumo_socket_id_t id = 200;
    alignas(8) static uint8_t storage[64];
    uint8_t buf[64];
    uint32_t addr = 0;
    uint16_t port = 0;

    EXPECT_EQ(lumo_udp_socket_recvfrom(id, buf, sizeof(buf), &addr, &port), -ERR_SOCK);
    lumo_generic_rx_indication(id, buf, 4, 0, 0, nullptr); /* no entry: only a warning */
    ASSERT_NE(lumo_socket_alloc(id), nullptr);
    // An entry without a receive buffer reads as empty, not as a socket error.
    EXPECT_EQ(lumo_udp_socket_recvfrom(id, buf, sizeof(buf), &addr, &port), -ERR_NODATA);
    ASSERT_EQ(lumo_socket_setup_rx_buffer(id, storage, sizeof(storage)), 0);

    const uint8_t a[20] = {1, 2, 3};
    const uint8_t b[30] = {9, 8, 7};
    // Each datagram is stored with an 8-byte header, so this one uses 28 of the 64 bytes. After
    // the 30-byte one is dropped, the 4-byte one needs 12 and still fits.
    lumo_generic_rx_indication(id, a, sizeof(a), 0x0100007F, 0x3412, nullptr);
    lumo_generic_rx_indication(id, b, sizeof(b), 0x0200007F, 0x7856, nullptr);
    /* 8 + 20 + 8 + 30 = 66 > 64: the second was dropped whole */
    lumo_generic_rx_indication(id, a, 4, 0x0300007F, 0x0001, nullptr);

    EXPECT_EQ(lumo_udp_socket_recvfrom(id, nullptr, sizeof(buf), &addr, &port), -1);
    // The 20-byte datagram does not fit in 10 bytes and is removed, not cut short: the next call
    // returns the 4-byte one. The null-buffer call before it took nothing.
    EXPECT_EQ(lumo_udp_socket_recvfrom(id, buf, 10, &addr, &port), -ERR_MSGSIZE);
    EXPECT_EQ(lumo_udp_socket_recvfrom(id, buf, sizeof(buf), &addr, &port), 4);
    EXPECT_EQ(addr, 0x0300007Fu);
    EXPECT_EQ(port, 0x0001);
    EXPECT_EQ(0, memcmp(buf, a, 4));
    EXPECT_EQ(lumo_udp_socket_recvfrom(id, buf, sizeof(buf), nullptr, nullptr), -ERR_NODATA);

    // The queue is empty again, so the size dropped earlier now fits: 8 + 30 = 38.
    lumo_generic_rx_indication(id, b, sizeof(b), 0x0200007F, 0x7856, nullptr);
    EXPECT_EQ(lumo_udp_socket_recvfrom(id, buf, sizeof(buf), &addr, &port), 30);
    EXPECT_EQ(0, memcmp(buf, b, sizeof(b)));
    // There is no fixture here to free the entry, and the table is shared with other tests.
    lumo_socket_free(id);
}

} // namespace

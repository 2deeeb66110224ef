/* A best-effort writer on a real participant sends one DATA message per
 * matched reader through the UDP transport; two plain sockets stand in for
 * the remote readers (private network namespace). */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "test_config.h"
#include "writer_fixture.h"

namespace
{

// Runs one writer submit through a real participant and UDP socket, then checks what arrives on
// the wire. Each udp_peer binds a loopback socket to a port the kernel picks, and that port
// becomes the default unicast locator of a participant proxy. A reader proxy made for each of them
// is added to the writer, so one submitted sample has to leave as two datagrams, told apart by the
// reader id inside. The participant must be initialised before the writer, and both proxies must
// be in place before the submit.
struct udp_peer {
    int fd = -1;
    uint16_t port = 0;
    udp_peer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        // Binding to port 0 lets the kernel choose a free port, so it has to be read back here. On
        // an earlier failure port stays 0, which the test checks before using the peer.
        port = ntohs(sa.sin_port);
    }
    ~udp_peer()
    {
        if (fd >= 0) close(fd);
    }
    /* One datagram, or empty after 2 s. */
    std::vector<uint8_t> recv()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return {};
        std::vector<uint8_t> buf(2048);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? (size_t)n : 0);
        return buf;
    }
};

TEST(WriterNet, BestEffortSampleReachesTwoReadersWithTheirIds)
{
    auto cfg = test_config_make();
    static wf_hist_blk hist[4];
    static wf_rp_blk rps[2];
    writer* w = &cfg->writers[0];
    writer_attr* wa = &cfg->writer_attrs[0];
    wa->ep_attr.qos.durability_kind = DURABILITY_KIND_VOLATILE;
    // Matches the two blocks of rps below, one for each reader proxy.
    wa->max_matched_readers = 2;
    cfg->type.serialize = wf_serialize;
    cfg->type.type_size = wf_type_size;
    w->history.cache_change = MEM_POOL_STATIC_INIT(hist);
    w->proxies = MEM_POOL_STATIC_INIT(rps);

    participant* p = &cfg->ptcp;
    ASSERT_EQ(0, ptcp_init(p, &cfg->attr));
    ASSERT_EQ(0, writer_init(w));

    udp_peer peers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(0, peers[i].port);
        participant_proxy* pp = ptcp_proxy_create(p, true);
        ASSERT_NE(nullptr, pp);
        pp->ptcp = p;
        pp->dfl_uc_selector = 0;
        for (int k = 0; k < 12; ++k)
            pp->guid.prefix.id[k] = (uint8_t)(0x50 + i);
        locator_init(&ptcp_proxy_pairs(pp)->dfl_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                     peers[i].port);
        reader_proxy* rp = reader_proxy_alloc(w);
        ASSERT_NE(nullptr, rp);
        reader_proxy_init(rp, pp, writer_fixture::reader_eid((uint8_t)(i + 1)), false,
                          DURABILITY_KIND_VOLATILE);
        writer_add_proxy(w, rp);
        // The proxies are added directly, without discovery, so the test raises the matched
        // counters itself.
        w->matched_count++;
        w->total_matched_count++;
    }

    wf_sample s = {0xCAFE, 20};
    rtps_sn sn = writer_submit_sample(w, &s, 0);
    EXPECT_EQ(1, rtps_sn_to_int64(&sn));

    std::vector<uint8_t> got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = peers[i].recv();
        ASSERT_FALSE(got[i].empty()) << "reader " << i;
        auto subs = wf_parse(got[i]);
        ASSERT_EQ(2u, subs.size());
        EXPECT_EQ(INFO_TS, subs[0].id);
        ASSERT_EQ(DATA, subs[1].id);
        rtps_entity_id want = writer_fixture::reader_eid((uint8_t)(i + 1));
        rtps_entity_id rid = wf_data_reader(got[i], subs[1]);
        EXPECT_EQ(0, memcmp(&want, &rid, 4));
        EXPECT_EQ(1, wf_data_sn(got[i], subs[1]));
        // The RTPS header is 20 bytes: 4 of magic, 2 of version and 2 of vendor, so the sender's
        // GUID prefix starts at byte 8.
        EXPECT_EQ(0, memcmp(got[i].data() + 8, p->guid_prefix.id, 12));
        // The submessage header and the fixed DATA fields take 24 bytes and the encapsulation
        // header 4, so offset 28 is the first payload byte: 0xFE, the low byte of 0xCAFE, sent
        // first.
        EXPECT_EQ(0xFEu, got[i][subs[1].off + 28]);
    }
    ASSERT_EQ(got[0].size(), got[1].size());
    EXPECT_TRUE(hc_is_empty(&w->history));

    ptcp_deinit(p);
}

} // namespace

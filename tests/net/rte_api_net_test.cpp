/* Application interface over a real participant (sockets on loopback in a
 * private network namespace): a failed Rte_Dds_Init, in the core or in the
 * enable step, leaves the participant down so that a retry succeeds; a
 * started participant refuses a second init; a sample goes from
 * Rte_Dds_TxData to Rte_Dds_RxData through the local channel. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HelloWorldPlugin.h"
#include "log_capture.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/lumo.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "test_config.h"

namespace
{

/* Set by a test: the enable step's first log line breaks discovery start. */
struct participant_attr* g_break_discovery;

// Called by the log capture from within Rte_Dds_Init. The matching line appears in the enable
// step, so the configuration changes after the core init has succeeded, a point the test cannot
// reach from outside.
void break_discovery_on_enable(const logcap::entry& e)
{
    if (g_break_discovery != nullptr && e.text.find("local communication") != std::string::npos) {
        g_break_discovery->discovery.edp_type = 7; /* neither dynamic nor static */
        // Disarms itself, so the change happens once and the retry's log lines leave the
        // configuration alone.
        g_break_discovery = nullptr;
    }
}

} // namespace

namespace
{

constexpr size_t SLOT_PAYLOAD = 128;

// One block of a static pool: the pool's header, the cache change, then room for the serialized
// sample.
struct rhist_blk {
    struct mp_blk_hdr hdr;
    struct reader_cache_change rcc;
    uint8_t payload[SLOT_PAYLOAD];
};
struct whist_blk {
    struct mp_blk_hdr hdr;
    struct writer_cache_change wcc;
    uint8_t payload[SLOT_PAYLOAD];
};
typedef WRITER_PROXY_BLOCK(2) wp_blk;
// The map follows the proxy in the same block; its two words give 64 bits.
struct rp_blk {
    struct mp_blk_hdr hdr;
    struct reader_proxy rp;
    uint32_t map[2];
};

/* test_config with endpoint storage and the HelloWorld type. */
struct rte_config {
    // Owns the participant, its endpoints and their attributes. The pools are set up over the
    // arrays below, so this object must stay in place until the participant is down.
    std::unique_ptr<test_config> c;
    rhist_blk rhist[TEST_CONFIG_READERS][5]{};
    wp_blk wps[TEST_CONFIG_READERS][4]{};
    whist_blk whist[TEST_CONFIG_WRITERS][5]{};
    rp_blk rps[TEST_CONFIG_WRITERS][4]{};

    explicit rte_config(bool local_comm)
    {
        test_config_opts o;
        o.local_comm = local_comm;
        c = test_config_make(o);
        for (int i = 0; i < TEST_CONFIG_READERS; ++i) {
            c->reader_attrs[i].type = &LUMO_HelloWorld_typeplugin;
            c->reader_attrs[i].ep_attr.type = &LUMO_HelloWorld_typeplugin;
            // Equals the number of proxy blocks per reader; raising one calls for raising the
            // other. The writers follow the same rule.
            c->reader_attrs[i].max_matched_writers = 4;
            give_reader_storage(i);
        }
        for (int i = 0; i < TEST_CONFIG_WRITERS; ++i) {
            c->writer_attrs[i].type = &LUMO_HelloWorld_typeplugin;
            c->writer_attrs[i].ep_attr.type = &LUMO_HelloWorld_typeplugin;
            c->writer_attrs[i].max_matched_readers = 4;
            c->writers[i].history.cache_change = MEM_POOL_STATIC_INIT(whist[i]);
            c->writers[i].proxies = MEM_POOL_STATIC_INIT(rps[i]);
        }
    }
    // Separate from the constructor so that a test can take a reader's storage away and later give
    // it back.
    void give_reader_storage(int i)
    {
        c->readers[i].history.cache_change = MEM_POOL_STATIC_INIT(rhist[i]);
        c->readers[i].proxies = MEM_POOL_STATIC_INIT(wps[i]);
    }
    participant* ptcp()
    {
        return &c->ptcp;
    }
};

// Tries to bind the UDP port on loopback and releases it at once. A socket already bound there
// makes it return false, as does a failure to create the probe socket.
bool port_free(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// Checks both the flags and the ports, since cleared flags alone would not reveal a socket left
// open.
void expect_down(participant* p)
{
    EXPECT_FALSE(p->inited);
    EXPECT_FALSE(p->started);
    EXPECT_TRUE(port_free(7410));
    EXPECT_TRUE(port_free(7411));
}

struct RteApiNet : ::testing::Test {
    std::unique_ptr<rte_config> cfg_;
    // Replaces any earlier configuration, so a participant from an earlier call must be down by
    // then.
    rte_config& make(bool local_comm)
    {
        cfg_.reset(new rte_config(local_comm));
        return *cfg_;
    }
    void SetUp() override
    {
        logcap::clear();
        g_break_discovery = nullptr;
        // Installed for every test but idle until one of them sets g_break_discovery.
        logcap::on_line(break_discovery_on_enable);
    }
    void TearDown() override
    {
        // The participant goes down while cfg_ still owns its storage. This also runs after a
        // failed assertion, and for a participant the test already took down.
        if (cfg_) lumo_participant_deinit(cfg_->ptcp());
        g_break_discovery = nullptr;
        logcap::on_line(nullptr);
    }
};

TEST_F(RteApiNet, FailedCoreInitIsUndoneAndRetrySucceeds)
{
    rte_config& cfg = make(false);
    participant* p = cfg.ptcp();
    /* Reader 1 has no history storage: the core fails on it. */
    cfg.c->readers[1].history.cache_change = {};
    // Reader 0 is created before the failure on reader 1, so the init has something to undo.
    EXPECT_EQ(RTE_DDS_RETCODE_PRECONDITION_NOT_MET, Rte_Dds_Init(p));
    EXPECT_TRUE(logcap::has("Fail to create user reader: 1/2.\n"));
    expect_down(p);
    /* Reader 0, already up, went down with the participant. */
    EXPECT_EQ(nullptr, cfg.c->readers[0].proxies.blk_list);

    // Only the storage the test removed is given back; the retry has to manage with everything
    // else as the failed init left it.
    cfg.give_reader_storage(1);
    logcap::clear();
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Init(p));
    // The message would mean that the failed attempt had left the participant marked as
    // initialized.
    EXPECT_EQ(logcap::count_containing("Repeat initialization"), 0u);
    EXPECT_TRUE(p->inited);
    EXPECT_TRUE(p->started);
    EXPECT_FALSE(port_free(7411));

    EXPECT_EQ(&cfg.c->readers[1], Rte_Dds_GetReader(p, "topic_b"));
    EXPECT_EQ(&cfg.c->writers[0], Rte_Dds_GetWriter(p, "topic_a"));
    logcap::clear();
    // topic_b has a reader but no writer, so a lookup by topic must not confuse the two kinds of
    // endpoint.
    EXPECT_EQ(nullptr, Rte_Dds_GetWriter(p, "topic_b"));
    EXPECT_TRUE(logcap::has("Get writer(topic_b) fail."));
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Recv_Handler(p, 0));
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(p));
    EXPECT_GT(lumo_get_udp_rx_buffer_unuse_size(p), 0);

    /* A second init is refused and changes nothing. */
    const rtps_guid_prefix prefix = p->guid_prefix;
    logcap::clear();
    EXPECT_EQ(RTE_DDS_RETCODE_ILLEGAL_OPERATION, Rte_Dds_Init(p));
    EXPECT_TRUE(logcap::has("Repeat initialization."));
    EXPECT_TRUE(p->started);
    EXPECT_EQ(0, memcmp(&prefix, &p->guid_prefix, sizeof(prefix)));

    /* Torn down, the same objects come up again. */
    lumo_participant_deinit(p);
    expect_down(p);
    EXPECT_EQ(nullptr, Rte_Dds_GetReader(p, "topic_a"));
    lumo_participant_deinit(p); /* twice is harmless */
    // Unlike after the first failure, no storage is handed out again: the deinit has to leave the
    // configuration fit for another init.
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Init(p));
    EXPECT_EQ(&cfg.c->readers[0], Rte_Dds_GetReader(p, "topic_a"));
}

TEST_F(RteApiNet, FailedEnableIsUndoneAndRetrySucceeds)
{
    rte_config& cfg = make(false);
    participant* p = cfg.ptcp();

    // Armed only after the configuration exists and just before the init, whose log output
    // triggers the hook.
    g_break_discovery = &cfg.c->attr;
    EXPECT_EQ(RTE_DDS_RETCODE_ERROR, Rte_Dds_Init(p));
    EXPECT_TRUE(logcap::has("Failed to start participant."));
    expect_down(p);

    // The hook wrote 7 into the configuration itself, and the retry would fail on it again.
    cfg.c->attr.discovery.edp_type = DYNAMIC_EDP;
    logcap::clear();
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Init(p));
    EXPECT_EQ(logcap::count_containing("Repeat initialization"), 0u);
    EXPECT_TRUE(p->started);
    EXPECT_EQ(&cfg.c->writers[0], Rte_Dds_GetWriter(p, "topic_a"));
}

TEST_F(RteApiNet, SampleThroughTheLocalChannel)
{
    rte_config& cfg = make(true);
    participant* p = cfg.ptcp();
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Init(p));
    // The ring comes from the configuration, so its full size is the expected total. Nothing has
    // been queued for the application yet, hence no rework.
    EXPECT_EQ((int32_t)sizeof(cfg.c->local_ring), lumo_get_local_rx_buffer_total_size(p));
    EXPECT_FALSE(lumo_recv_should_rework(p));

    Rte_Dds_Reader r = Rte_Dds_GetReader(p, "topic_a");
    Rte_Dds_Writer w = Rte_Dds_GetWriter(p, "topic_a");
    ASSERT_NE(nullptr, r);
    ASSERT_NE(nullptr, w);
    /* Enabling matched the local writer and reader through the local proxy. */
    Rte_Dds_Peers peer[2]{};
    ASSERT_EQ(1u, Rte_Dds_GetReaderOnlinePeers(r, peer, 2));
    // The one peer online is the participant itself, recognized by its own guid prefix.
    EXPECT_EQ(0, memcmp(&p->guid_prefix, &peer[0].guid.prefix, sizeof(p->guid_prefix)));

    LUMO_HelloWorld out;
    LUMO_HelloWorld_init(&out);
    out.id = 42;
    strcpy(out.msg, "over the local channel");
    Rte_Dds_TopicData d;
    Rte_Dds_PackData(&d, &out);
    Rte_Dds_SequenceNumber sn = INVALID_SEQUENCE_NUMBER;
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(w, &d, &sn));
    EXPECT_EQ(1, rtps_sn_to_int64(&sn));
    // Sending only queues the sample in the local ring: rework becomes due and the free space
    // falls below the total.
    EXPECT_TRUE(lumo_recv_should_rework(p));
    EXPECT_LT(lumo_get_local_rx_buffer_unuse_size(p), lumo_get_local_rx_buffer_total_size(p));

    LUMO_HelloWorld in;
    LUMO_HelloWorld_init(&in);
    // rd points to in, so a successful read fills in directly.
    Rte_Dds_TopicData rd = {&in};
    Rte_Dds_SampleInfo info{};
    // The sample is still in the ring and not in the reader's cache. The receive handler has to
    // run before a read can succeed.
    EXPECT_EQ(RTE_DDS_RETCODE_ERROR, Rte_Dds_RxData(r, true, &rd, &info));
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Recv_Handler(p, 0));
    EXPECT_FALSE(lumo_recv_should_rework(p));
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_RxData(r, true, &rd, &info));
    EXPECT_EQ(42, in.id);
    EXPECT_STREQ("over the local channel", in.msg);
    EXPECT_EQ(1, rtps_sn_to_int64(&info.sn_info));
    // Shows that the sample came through the local channel and not over a socket.
    EXPECT_EQ(LOCATOR_KIND_LOCAL, info.locator_kind);

    Rte_Dds_TopicStats st;
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetWriterStats(w, &st));
    EXPECT_EQ(1u, st.sample_committed);
    EXPECT_GE(st.remotes_online, 1u);
}

} // namespace

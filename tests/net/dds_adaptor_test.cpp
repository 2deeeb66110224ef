/* The DDS adaptor interface on a generated participant whose writers reach
 * their own readers through the local channel: publishing by topic name,
 * the receive hook, and the refusals. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "HelloWorldPlugin.h"
#include "adaptor_config.h"
#include "log_capture.h"
#include "lumo/rte/Dds_Adaptor_Interface.h"
#include "lumo/utils/mm_stat.h"

namespace
{

struct Received {
    std::string topic;
    std::vector<uint8_t> record; /* `size` bytes of the payload */
};
std::vector<Received> received;
std::vector<std::string> indicated; /* the attribute listener's hook */

LUMO_HelloWorld hello(int32_t id)
{
    LUMO_HelloWorld s;
    LUMO_HelloWorld_init(&s);
    s.id = id;
    snprintf(s.msg, sizeof(s.msg), "adaptor %d", (int)id);
    return s;
}

void pump()
{
    for (int i = 0; i < 4; i++)
        (void)Rte_Dds_Ptcp_Recv_Handler(&lumo_ptcp, 0);
}

struct Adaptor : ::testing::Test {
    void SetUp() override
    {
        logcap::clear();
        received.clear();
        indicated.clear();
    }
    void TearDown() override
    {
        logcap::on_line(nullptr);
        DDS_Deinit_Adaptor();
        EXPECT_FALSE(lumo_ptcp.inited);
    }
};

} // namespace

extern "C" void DDS_Recv_Adaptor(const char* topic_name, void* payload, uint16 size)
{
    const auto* p = static_cast<const uint8_t*>(payload);
    received.push_back({topic_name, std::vector<uint8_t>(p, p + size)});
}

extern "C" void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance)
{
    indicated.push_back(Rte_Dds_Reader_Get_TopicName(r));
}

namespace
{

TEST_F(Adaptor, RefusalsOfPublish)
{
    LUMO_HelloWorld s = hello(1);
    EXPECT_EQ(DDS_Pub_Adaptor("adaptor_be", &s, 0, 0), DDS_ERR_INVALID);
    EXPECT_EQ(logcap::count("DDS adaptor hasn't been initialized."), 1u);

    ASSERT_EQ(DDS_Init_Adaptor(), 0);
    struct {
        const char* what;
        const char* topic;
        void* sample;
        sint32 result;
        std::string log;
    } const cases[] = {
        {"null topic", nullptr, &s, DDS_ERR_INVALID, "input param null.\n"},
        {"null sample", "adaptor_be", nullptr, DDS_ERR_INVALID, "input param null.\n"},
        {"unknown topic", "nope", &s, DDS_ERR_NOENTITY, "get writer(nope) info failed.\n"},
        {"topic with a reader only", "adaptor_reader_only", &s, DDS_ERR_NOENTITY,
         "get writer(adaptor_reader_only) info failed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        EXPECT_EQ(DDS_Pub_Adaptor(c.topic, c.sample, 0, 0), c.result);
        EXPECT_EQ(logcap::count(c.log), 1u);
    }
}

TEST_F(Adaptor, SecondInitIsRefusedAndChangesNothing)
{
    ASSERT_EQ(DDS_Init_Adaptor(), 0);
    EXPECT_EQ(DDS_Init_Adaptor(), DDS_ERR_INVALID);
    EXPECT_EQ(logcap::count("Repeat initialization."), 1u);
    EXPECT_TRUE(lumo_ptcp.started);
    LUMO_HelloWorld s = hello(5);
    EXPECT_EQ(DDS_Pub_Adaptor("adaptor_be", &s, 0, 0), 0);
    pump();
    ASSERT_EQ(received.size(), 1u);
}

/* Every sample reaches DDS_Recv_Adaptor (and the configured listener's
 * hook still hears of it), with the size of the topic type's record: the
 * buffer is sized for the largest type, the wire form is longer still. */
TEST_F(Adaptor, PublishedSamplesReachTheHookWithTheirRecordSize)
{
    ASSERT_EQ(DDS_Init_Adaptor(), 0);
    ASSERT_GT(lumo_ptcp_attr.max_topic_size, sizeof(LUMO_HelloWorld));
    ASSERT_NE(LUMO_HelloWorld_typeplugin.type_size(), sizeof(LUMO_HelloWorld));

    LUMO_HelloWorld5 big;
    LUMO_HelloWorld5_init(&big);
    big.struct2_data = hello(77);
    big.double_data = 2.5;
    struct {
        const char* topic;
        const void* sample;
        size_t size;
    } const cases[] = {
        {"adaptor_rel", nullptr, sizeof(LUMO_HelloWorld)},
        {"adaptor_be", nullptr, sizeof(LUMO_HelloWorld)},
        {"adaptor_big", &big, sizeof(LUMO_HelloWorld5)},
    };
    int32_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        received.clear();
        indicated.clear();
        LUMO_HelloWorld s = hello(++id);
        const void* sample = c.sample != nullptr ? c.sample : &s;
        /* a best-effort writer counts as sent too */
        ASSERT_EQ(DDS_Pub_Adaptor(c.topic, const_cast<void*>(sample), 0, 0), 0);
        pump();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].topic, c.topic);
        ASSERT_EQ(received[0].record.size(), c.size);
        EXPECT_EQ(memcmp(received[0].record.data(), sample, c.size), 0);
        EXPECT_EQ(indicated, std::vector<std::string>{c.topic});
    }
    EXPECT_EQ(logcap::count_matching("Fail to get reader.*"), 0u);
}

TEST_F(Adaptor, NoReaderYetIsNoError)
{
    ASSERT_EQ(DDS_Init_Adaptor(), 0);
    LUMO_HelloWorld s = hello(3);
    EXPECT_EQ(DDS_Pub_Adaptor("adaptor_alone", &s, 0, 0), 0);
}

/* A send the transport refuses (the local ring is full) is an error; once
 * the ring is drained the same topic sends again. */
TEST_F(Adaptor, RefusedSendIsReported)
{
    ASSERT_EQ(DDS_Init_Adaptor(), 0);
    LUMO_HelloWorld s = hello(4);
    int ok = 0;
    sint32 rc = 0;
    while (ok < 32 && (rc = DDS_Pub_Adaptor("adaptor_be", &s, 0, 0)) == 0)
        ok++;
    EXPECT_EQ(rc, DDS_ERR_SEND_ERR);
    EXPECT_GT(ok, 1);
    EXPECT_LT(ok, 32);
    pump();
    EXPECT_EQ(received.size(), (size_t)ok) << "each taken as it arrives";
    EXPECT_EQ(DDS_Pub_Adaptor("adaptor_be", &s, 0, 0), 0);
}

/* An initialisation whose start fails gives back the sample buffer, takes
 * the participant down, and may be repeated. */
TEST_F(Adaptor, FailedStartReleasesEverything)
{
    ASSERT_EQ(DDS_Init_Adaptor(), 0);
    DDS_Deinit_Adaptor();
    const size_t heap_before = dynamic_mem_get_cur_used();

    /* discovery is made unable to start, between initialisation and start */
    logcap::on_line([](const logcap::entry& e) {
        if (e.text == "participant [adaptor_ptcp] DPDE inited successfully.")
            lumo_ptcp.dpde_inited = false;
    });
    EXPECT_EQ(DDS_Init_Adaptor(), DDS_ERR_INVALID);
    logcap::on_line(nullptr);
    EXPECT_EQ(logcap::count("Failed to start participant."), 1u);
    EXPECT_EQ(dynamic_mem_get_cur_used(), heap_before) << "the sample buffer is back";
    EXPECT_FALSE(lumo_ptcp.inited);
    EXPECT_FALSE(lumo_ptcp.started);
    LUMO_HelloWorld s = hello(9);
    EXPECT_EQ(DDS_Pub_Adaptor("adaptor_be", &s, 0, 0), DDS_ERR_INVALID);

    ASSERT_EQ(DDS_Init_Adaptor(), 0) << "a failed call may be repeated";
    EXPECT_EQ(DDS_Pub_Adaptor("adaptor_be", &s, 0, 0), 0);
    pump();
    EXPECT_EQ(received.size(), 1u);
}

} // namespace

/* A generated configuration with readers and writers of different QoS
 * (tests/confgen/exchange_config.xml) brought up with Rte_Dds_Init: its
 * endpoints meet through the local channel and exchange samples in one
 * process, each pair by the rules of its QoS. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "HelloWorldPlugin.h"
#include "exchange_config.h"
#include "lumo/lumo.h"

namespace
{

// Raised by the two callbacks below and kept across tests, so a test that checks one sets it to 0
// first.
int g_deadline_missed;
int g_e2e_exceptions;

} // namespace

// Has C linkage and stands outside the anonymous namespace so that it can be called by name from
// outside this file; nothing here calls it.
extern "C" void exchange_on_deadline_missed(struct reader*, struct reader_deadline_missed_status*)
{
    g_deadline_missed++;
}

extern "C" void exchange_on_e2e_exception(struct reader*, int64_t, uint32_t)
{
    g_e2e_exceptions++;
}

namespace
{

// Each test brings the participant up and takes it down again, so matches, histories and sequence
// numbers do not carry over.
struct ConfgenExchange : ::testing::Test {
    Rte_Dds_Participant p = nullptr;

    void SetUp() override
    {
        p = Rte_Dds_GetParticipant();
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Init(p));
    }
    void TearDown() override
    {
        lumo_participant_deinit(p);
    }

    // Sends the ids from..to, both included. The text is built from topic and id, and take_hello
    // builds it again to compare.
    void send_hello(const char* topic, int from, int to)
    {
        Rte_Dds_Writer w = Rte_Dds_GetWriter(p, topic);
        ASSERT_NE(w, nullptr) << topic;
        for (int i = from; i <= to; ++i) {
            LUMO_HelloWorld s;
            LUMO_HelloWorld_init(&s);
            s.id = i;
            snprintf(s.msg, sizeof(s.msg), "%s %d", topic, i);
            Rte_Dds_TopicData d;
            Rte_Dds_PackData(&d, &s);
            Rte_Dds_SequenceNumber sn;
            /* A keep-all writer refuses while its history is full of samples
             * the reader has not acknowledged: let heartbeats and
             * acknowledgements pass until it takes the sample. */
            Rte_Dds_ReturnType rc = Rte_Dds_TxData(w, &d, &sn);
            // Only a full history is retried, for at most 200 ticks; any other error ends the loop
            // at once and fails the check below.
            for (int tick = 0; rc == RTE_DDS_RETCODE_OUT_OF_RESOURCES && tick < 200; ++tick) {
                ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(p));
                // Two passes for each tick, so that an answer given during the first can be
                // received in the second.
                deliver();
                deliver();
                rc = Rte_Dds_TxData(w, &d, &sn);
            }
            ASSERT_EQ(RTE_DDS_RETCODE_OK, rc) << topic << " " << i;
        }
    }

    /* Every sample the reader hands out now, by id; checks the text. */
    std::vector<int> take_hello(const char* topic, std::vector<uint32_t>* e2e = nullptr)
    {
        std::vector<int> ids;
        Rte_Dds_Reader r = Rte_Dds_GetReader(p, topic);
        EXPECT_NE(r, nullptr) << topic;
        LUMO_HelloWorld s;
        // d refers to s, so each successful read below puts its sample into s.
        Rte_Dds_TopicData d = {&s};
        Rte_Dds_SampleInfo info;
        // The limit of 100 ends the loop even if the reader never runs empty.
        for (int guard = 0; guard < 100; ++guard) {
            // Cleared each time, so a field that a read leaves alone cannot show the previous
            // sample's value.
            memset(&info, 0, sizeof(info));
            if (Rte_Dds_RxData(r, true, &d, &info) != RTE_DDS_RETCODE_OK) break;
            char want[80];
            snprintf(want, sizeof(want), "%s %d", topic, (int)s.id);
            EXPECT_STREQ(s.msg, want);
            // Shows that the sample came through the local channel and not over the network.
            EXPECT_EQ(info.locator_kind, LOCATOR_KIND_LOCAL);
            ids.push_back(s.id);
            if (e2e != nullptr) e2e->push_back(info.info_e2e.e2e_status);
        }
        return ids;
    }

    // One receive pass by hand: no event loop runs in these tests, so they call this between
    // sending and taking.
    void deliver()
    {
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Recv_Handler(p, 0));
    }
};

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

TEST_F(ConfgenExchange, EachPairMatchedThroughTheLocalChannel)
{
    // Checked right after SetUp, without a tick or a receive pass: the match must already stand
    // when Rte_Dds_Init returns, with exactly one peer on each side.
    for (const char* topic : {"keep_all", "keep_last", "deadline", "e2e"}) {
        SCOPED_TRACE(topic);
        Rte_Dds_TopicStats st;
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetReaderStats(Rte_Dds_GetReader(p, topic), &st));
        EXPECT_EQ(st.remotes_online, 1u);
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetWriterStats(Rte_Dds_GetWriter(p, topic), &st));
        EXPECT_EQ(st.remotes_online, 1u);
    }
}

TEST_F(ConfgenExchange, ReliableKeepAllHoldsEverySampleUntilTaken)
{
    // Sixteen samples go out before the first take and must all come out in order. The second
    // batch shows that the pair carries on once the reader has been emptied.
    send_hello("keep_all", 1, 16);
    deliver();
    EXPECT_EQ(take_hello("keep_all"), range(1, 16));
    send_hello("keep_all", 17, 20);
    deliver();
    EXPECT_EQ(take_hello("keep_all"), range(17, 20));
}

TEST_F(ConfgenExchange, KeepLastKeepsTheNewest)
{
    Rte_Dds_Writer w = Rte_Dds_GetWriter(p, "keep_last");
    ASSERT_NE(w, nullptr);
    // Five samples go out with no take between them. The reader then holds only 3, 4 and 5; 1 and
    // 2 have been pushed out and appear as the two lost samples below.
    for (int i = 1; i <= 5; ++i) {
        LUMO_BasicTypeStruct s;
        LUMO_BasicTypeStruct_init(&s);
        s.id = i;
        // Multiples of 1.5 this small are exact in a double, so they can be compared with ==. The
        // bytes of the 64-bit value all differ, so a swapped order would show.
        s.double_data = i * 1.5;
        s.ullong_data = 0x1122334455667788ull + (uint64_t)i;
        Rte_Dds_TopicData d;
        Rte_Dds_PackData(&d, &s);
        Rte_Dds_SequenceNumber sn;
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(w, &d, &sn));
    }
    deliver();
    Rte_Dds_Reader r = Rte_Dds_GetReader(p, "keep_last");
    std::vector<int> ids;
    LUMO_BasicTypeStruct s;
    Rte_Dds_TopicData d = {&s};
    Rte_Dds_SampleInfo info;
    while (Rte_Dds_RxData(r, true, &d, &info) == RTE_DDS_RETCODE_OK) {
        ids.push_back(s.id);
        EXPECT_EQ(s.double_data, s.id * 1.5);
        EXPECT_EQ(s.ullong_data, 0x1122334455667788ull + (uint64_t)s.id);
    }
    EXPECT_EQ(ids, range(3, 5));
    Rte_Dds_TopicStats st;
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetReaderStats(r, &st));
    EXPECT_EQ(st.sample_lost, 2u);
}

TEST_F(ConfgenExchange, DeadlineMissedAfterItsPeriod)
{
    g_deadline_missed = 0;
    send_hello("deadline", 1, 1);
    deliver();
    EXPECT_EQ(take_hello("deadline"), range(1, 1));
    /* 50 ms are ten 5 ms ticks. */
    for (int tick = 0; tick < 8; ++tick)
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(p));
    // Time is counted in handler calls, without sleeping: 8 ticks are 40 ms, still inside the
    // period. The 4 below bring it to 60 ms, past its end.
    EXPECT_EQ(g_deadline_missed, 0);
    for (int tick = 0; tick < 4; ++tick)
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(p));
    EXPECT_GE(g_deadline_missed, 1);
    Rte_Dds_TopicStats st;
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetReaderStats(Rte_Dds_GetReader(p, "deadline"), &st));
    // The reader's own count must agree with the number of callbacks, however many there were.
    EXPECT_EQ(st.deadline_timeout, (size_t)g_deadline_missed);
}

TEST_F(ConfgenExchange, ProtectedSamplesPassTheirCheck)
{
    g_e2e_exceptions = 0;
    send_hello("e2e", 1, 4);
    deliver();
    std::vector<uint32_t> status;
    // status gets one entry per sample taken, in step with the ids; all four must be 0, and the
    // exception callback must not have run.
    EXPECT_EQ(take_hello("e2e", &status), range(1, 4));
    EXPECT_EQ(status, std::vector<uint32_t>(4, 0u));
    EXPECT_EQ(g_e2e_exceptions, 0);
}

} // namespace

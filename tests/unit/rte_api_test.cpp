// test-labels: cross
/* Application interface without sockets: argument checks and their log
 * lines, a sample going from Rte_Dds_TxData over the wire bytes into
 * Rte_Dds_RxData between two participants of one process, statistics, peers,
 * private data, and the listener functions reaching the application hooks
 * (which this test replaces, as an application would). */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HelloWorldPlugin.h"
#include "log_capture.h"
#include "lumo/lumo.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "reader_fixture.h"
#include "test_config.h"
#include "writer_fixture.h"

namespace
{

// The hooks are plain C functions without a user pointer, so their calls are collected in this one
// global, which SetUp resets before each test. Match statuses are kept as addresses, not copies: a
// test may look through them only while its own status object lives.
struct hook_calls {
    std::vector<std::pair<Rte_Dds_Reader, Rte_Dds_Instance>> rx;
    std::vector<std::pair<Rte_Dds_Reader, Rte_Dds_Reader_MatchStatus*>> rmatch;
    std::vector<std::pair<Rte_Dds_Writer, Rte_Dds_Writer_MatchStatus*>> wmatch;
    struct e2e {
        Rte_Dds_Reader r;
        uint16_t counter;
        uint32_t status;
    };
    std::vector<e2e> e2e_calls;
} g_hooks;

} // namespace

// C linkage gives the definition the symbol name the library calls. The fixture reaches it through
// Rte_Dds_Reader_On_Data, once for each sample the reader accepts.
extern "C" void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance instance)
{
    g_hooks.rx.push_back({r, instance});
}

extern "C" void Rte_Dds_Reader_OnMatch(Rte_Dds_Reader r, Rte_Dds_Reader_MatchStatus* status)
{
    g_hooks.rmatch.push_back({r, status});
}

extern "C" void Rte_Dds_Writer_OnMatch(Rte_Dds_Writer w, Rte_Dds_Writer_MatchStatus* status)
{
    g_hooks.wmatch.push_back({w, status});
}

// The counter arrives already cut to 16 bits; Rte_Dds_Reader_On_E2e_Exception takes the full
// 64-bit sequence number and does the narrowing.
extern "C" void Rte_Dds_Reader_OnE2eException(Rte_Dds_Reader r, uint16_t counter,
                                              uint32_t e2e_status)
{
    g_hooks.e2e_calls.push_back({r, counter, e2e_status});
}

namespace
{

// Writer and reader belong to separate participants, and nothing flows between them by itself.
// What the writer sends is captured in wf->sent, and a test must call hand_over to bring it to the
// reader. Both sides must also be matched first, with rf->match for the writer's proxy and
// wf->add_reader for the reader's.
struct RteApi : ::testing::Test {
    std::unique_ptr<writer_fixture> wf{new writer_fixture()};
    std::unique_ptr<reader_fixture> rf{new reader_fixture()};

    void SetUp() override
    {
        logcap::clear();
        g_hooks = hook_calls{};
        ASSERT_EQ(0, wf->setup());
        // Both type pointers are changed together here, and TxDataWithoutRoomAndTxStatus changes
        // both back to the fixture's own type, so that the endpoint never holds two different
        // types.
        wf->wattr.type = &LUMO_HelloWorld_typeplugin;
        wf->wattr.ep_attr.type = &LUMO_HelloWorld_typeplugin;

        ASSERT_EQ(0, rf->prepare());
        // Type and listener go in between prepare and reader_init, so the reader has them from its
        // start.
        rf->rattr.type = &LUMO_HelloWorld_typeplugin;
        rf->rattr.ep_attr.type = &LUMO_HelloWorld_typeplugin;
        // Without this listener new samples would still enter the history, but g_hooks.rx would
        // stay empty.
        rf->rattr.listener.on_data = Rte_Dds_Reader_On_Data;
        ASSERT_EQ(0, reader_init(&rf->r));
        /* The reader's participant knows its reader, and runs. */
        rf->attr.readers = &rf->r;
        rf->attr.reader_num = 1;
        // Set by hand because Rte_Dds_Init is not run on this participant; the test of repeated
        // initialization depends on it.
        rf->ptcp.started = true;
        // Lines logged while setting up are dropped, since several tests demand an empty log or an
        // exact list of lines.
        logcap::clear();
    }

    /* The DATA submessages the writer has sent so far to its reader number
     * `to`, as the reader receives them from matched writer wp. */
    int hand_over(writer_proxy* wp, uint8_t to)
    {
        // Returns how many samples were passed on, which lets a test check that none was lost on
        // the sending side.
        int n = 0;
        for (const auto& m : wf_find(wf->sent, 0x15)) {
            const std::vector<uint8_t>& b = m.first->bytes;
            const wf_submsg& s = m.second;
            // Each matched reader has a number in the third byte of its entity key; samples
            // addressed to the others are skipped and not counted.
            if (wf_data_reader(b, s).entity_key[2] != to) continue;
            // The octets-to-inline-QoS field, read as little-endian. It counts from the byte after
            // itself, hence the 8 added below: 4 for the submessage header, 2 for the extra flags
            // and 2 for this field.
            const uint16_t to_qos = (uint16_t)(b[s.off + 6] | b[s.off + 7] << 8);
            // With the usual value of 16 (two entity ids and a sequence number) the payload starts
            // at s.off + 24. Whatever follows is taken as payload, so this holds only for DATA
            // without inline QoS.
            const size_t start = s.off + 8 + to_qos;
            // The submessage length does not include its own 4-byte header. A length of 36 ends at
            // s.off + 40, which leaves 16 bytes of payload after a start at s.off + 24.
            const size_t end = s.off + 4 + s.len;
            std::vector<uint8_t> payload(b.begin() + (long)start, b.begin() + (long)end);
            struct reader_data d = rf->data_of(wp, wf_data_sn(b, s), payload);
            reader_on_new_data(&rf->r, &d);
            ++n;
        }
        // Everything captured is dropped, including samples for other reader numbers. A second
        // call for another reader would find nothing until the writer sends again.
        wf->sent.clear();
        return n;
    }
};

TEST_F(RteApi, BadParameterTable)
{
    participant* down = &wf->ptcp; /* never started */
    reader* r = &rf->r;
    writer* w = &wf->w;
    Rte_Dds_TopicStats stats{};
    Rte_Dds_DropStats drops{};
    Rte_Dds_TopicData nodata = {nullptr};
    LUMO_HelloWorld sample{};
    Rte_Dds_TopicData data = {&sample};
    Rte_Dds_TransferStatus ts = 0;
    int priv = 0;

    struct row {
        const char* what;
        std::function<int()> call;
        int want;
        const char* log; /* null: nothing may be logged */
    };
    // Calls that return a pointer are compared with null inside the lambda, so a wanted 1 means
    // that null came back; for the peer calls the wanted 0 is the count. The row "GetWriter null
    // name" uses the participant that was never started and still wants the null message, which
    // fixes the order of the two checks.
    const std::vector<row> rows = {
        {"Init null", [] { return Rte_Dds_Init(nullptr); }, RTE_DDS_RETCODE_BAD_PARAMETER,
         "Bad parameter: ptcp is null."},
        {"Recv null", [] { return Rte_Dds_Ptcp_Recv_Handler(nullptr, 0); },
         RTE_DDS_RETCODE_BAD_PARAMETER, nullptr},
        {"Timer null", [] { return Rte_Dds_Ptcp_Timer_Handler(nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, nullptr},
        {"GetReader null ptcp", [] { return Rte_Dds_GetReader(nullptr, "t") == nullptr; }, 1,
         "Bad parameter: ptcp or topic_name is null."},
        {"GetReader null name", [&] { return Rte_Dds_GetReader(&rf->ptcp, nullptr) == nullptr; }, 1,
         "Bad parameter: ptcp or topic_name is null."},
        {"GetReader before init", [&] { return Rte_Dds_GetReader(down, "wf_topic") == nullptr; }, 1,
         "Bad parameter: ptcp hasn't been inited."},
        {"GetWriter before init", [&] { return Rte_Dds_GetWriter(down, "wf_topic") == nullptr; }, 1,
         "Bad parameter: ptcp hasn't been inited."},
        {"GetWriter null name", [&] { return Rte_Dds_GetWriter(down, nullptr) == nullptr; }, 1,
         "Bad parameter: ptcp or topic_name is null."},
        {"GetReader unknown topic",
         [&] { return Rte_Dds_GetReader(&rf->ptcp, "no_such") == nullptr; }, 1,
         "Get reader(no_such) fail."},
        {"DropStats null ptcp", [&] { return Rte_Dds_GetParticipantDropStats(nullptr, &drops); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: ptcp or stats is null."},
        {"DropStats null stats",
         [&] { return Rte_Dds_GetParticipantDropStats(&rf->ptcp, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: ptcp or stats is null."},
        {"ReaderStats null r", [&] { return Rte_Dds_GetReaderStats(nullptr, &stats); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or stats is null."},
        {"ReaderStats null stats", [&] { return Rte_Dds_GetReaderStats(r, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or stats is null."},
        {"WriterStats null w", [&] { return Rte_Dds_GetWriterStats(nullptr, &stats); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or stats is null."},
        {"ReaderPeers null r",
         [] { return (int)Rte_Dds_GetReaderOnlinePeers(nullptr, nullptr, 3); }, 0,
         "Bad parameter: r is null."},
        {"WriterPeers null w",
         [] { return (int)Rte_Dds_GetWriterOnlinePeers(nullptr, nullptr, 3); }, 0,
         "Bad parameter: w is null."},
        {"RxData null r", [&] { return Rte_Dds_RxData(nullptr, true, &data, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or data is null."},
        {"RxData null data", [&] { return Rte_Dds_RxData(r, true, nullptr, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or data is null."},
        /* Not an empty reader: the caller forgot its sample object. */
        {"RxData null data->data", [&] { return Rte_Dds_RxData(r, true, &nodata, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or data is null."},
        {"TxData null w", [&] { return Rte_Dds_TxData(nullptr, &data, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or data is null."},
        {"TxData null data", [&] { return Rte_Dds_TxData(w, nullptr, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or data is null."},
        {"TxData null data->data", [&] { return Rte_Dds_TxData(w, &nodata, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or data is null."},
        {"TxStatus null w",
         [&] { return Rte_Dds_Get_Sample_TxStatus(nullptr, rtps_sn_from_int64(1), &ts); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or status is null."},
        {"TxStatus null status",
         [&] { return Rte_Dds_Get_Sample_TxStatus(w, rtps_sn_from_int64(1), nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or status is null."},
        {"Reader topic null", [] { return Rte_Dds_Reader_Get_TopicName(nullptr) == nullptr; }, 1,
         "Bad parameter: r is null."},
        {"Writer topic null", [] { return Rte_Dds_Writer_Get_TopicName(nullptr) == nullptr; }, 1,
         "Bad parameter: w is null."},
        {"Reader set private null r", [&] { return Rte_Dds_Reader_Set_Private(nullptr, &priv); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or private is null."},
        {"Reader set private null p", [&] { return Rte_Dds_Reader_Set_Private(r, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: r or private is null."},
        {"Writer set private null w", [&] { return Rte_Dds_Writer_Set_Private(nullptr, &priv); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or private is null."},
        {"Writer set private null p", [&] { return Rte_Dds_Writer_Set_Private(w, nullptr); },
         RTE_DDS_RETCODE_BAD_PARAMETER, "Bad parameter: w or private is null."},
        {"Reader get private null", [] { return Rte_Dds_Reader_Get_Private(nullptr) == nullptr; },
         1, "Bad parameter: r is null."},
        {"Writer get private null", [] { return Rte_Dds_Writer_Get_Private(nullptr) == nullptr; },
         1, "Bad parameter: w is null."},
        {"core init null", [] { return lumo_participant_init(nullptr); }, -1,
         "participant hasn't provided!\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        EXPECT_EQ(c.want, c.call());
        if (c.log == nullptr) {
            EXPECT_TRUE(logcap::empty()) << logcap::dump();
        } else {
            // The whole list is compared, so a refusal that logs its line twice fails as well.
            EXPECT_EQ(logcap::texts(), std::vector<std::string>{c.log});
            // The code is the same in each row that logs, including the last one, whose line comes
            // from the core and ends in a newline.
            for (const logcap::entry& e : logcap::entries())
                EXPECT_EQ(e.code, 0x4000001u) << e.message;
        }
    }
    /* Refused calls changed nothing. */
    EXPECT_NE(static_cast<void*>(&priv), rf->r.priv_data);
    // The address of priv was passed only together with a null endpoint, so finding it in either
    // one would mean that a refused call had stored it.
    EXPECT_NE(static_cast<void*>(&priv), wf->w.priv_data);
    EXPECT_EQ(0u, wf->w.committed_sample);
}

TEST_F(RteApi, InitRefusedOnStartedAndOnMissingInterface)
{
    /* A started participant is not touched again. */
    const uint8_t id = rf->ptcp.id;
    // Checked before anything is set up again: the id and the transport must survive, since the
    // fixture still works through its own transport after the refusal.
    EXPECT_EQ(RTE_DDS_RETCODE_ILLEGAL_OPERATION, Rte_Dds_Init(&rf->ptcp));
    EXPECT_EQ(logcap::count(LUMO_LOG_LEVEL_WARN, "Repeat initialization."), 1u);
    EXPECT_TRUE(rf->ptcp.started);
    EXPECT_EQ(id, rf->ptcp.id);
    EXPECT_EQ(&rf->tr.ops, rf->ptcp.ptransport);

    /* The core fails before any socket: no UDP interface configured. */
    auto cfg = test_config_make();
    // This participant was never started, so it gets past the repeat check and fails later, with a
    // different result code.
    cfg->udp.info_cnt = 0;
    logcap::clear();
    EXPECT_EQ(RTE_DDS_RETCODE_PRECONDITION_NOT_MET, Rte_Dds_Init(&cfg->ptcp));
    EXPECT_TRUE(logcap::has("Fail to initialized ptcp: test_ptcp"));
    EXPECT_FALSE(cfg->ptcp.inited);
    EXPECT_FALSE(cfg->ptcp.started);
    /* Nothing was brought up: tearing down is harmless and clears marks. */
    cfg->ptcp.started = true;
    // The started mark was forced on just above, although initialization failed, so that clearing
    // it can be seen.
    lumo_participant_deinit(&cfg->ptcp);
    EXPECT_FALSE(cfg->ptcp.started);
    // A null participant is accepted; returning at all is what is checked here.
    lumo_participant_deinit(nullptr);
}

TEST_F(RteApi, SampleTravelsFromTxDataToRxData)
{
    // The number 1 becomes part of the writer's entity id, which the sample info must report again
    // after the transfer.
    writer_proxy* wp = rf->match(0, 1); /* the writer's participant as remote0 */
    ASSERT_NE(nullptr, wp);
    // The number 2 is what hand_over looks for below; a different one would leave nothing to
    // deliver.
    ASSERT_NE(nullptr, wf->add_reader(0, 2, false));
    Rte_Dds_Reader r = Rte_Dds_GetReader(&rf->ptcp, "rf_topic");
    ASSERT_EQ(&rf->r, r);

    LUMO_HelloWorld out[3];
    // The empty text is there on purpose: a message of length zero must arrive as an empty string,
    // not as whatever the receiving object held.
    const char* texts[3] = {"first", "", "third one"};
    for (int i = 0; i < 3; ++i) {
        LUMO_HelloWorld_init(&out[i]);
        out[i].id = 100 + i;
        strcpy(out[i].msg, texts[i]);
        Rte_Dds_TopicData d;
        Rte_Dds_PackData(&d, &out[i]);
        Rte_Dds_SequenceNumber sn = INVALID_SEQUENCE_NUMBER;
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(&wf->w, &d, &sn));
        // Sequence numbers start at 1 and rise by one with each sample written.
        EXPECT_EQ(i + 1, rtps_sn_to_int64(&sn));
    }
    /* A null sequence-number pointer is allowed. */
    Rte_Dds_TopicData d0 = {&out[0]};
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(&wf->w, &d0, nullptr));
    // Three samples from the loop and the repeat of the first one. They are delivered together, so
    // the reader's history holds all four before anything is read.
    EXPECT_EQ(4, hand_over(wp, 2));
    // One indication per sample, even though the application has not read any of them in between.
    ASSERT_EQ(4u, g_hooks.rx.size());
    EXPECT_EQ(r, g_hooks.rx[0].first);

    LUMO_HelloWorld in{};
    Rte_Dds_TopicData rd = {&in};
    Rte_Dds_SampleInfo info{};

    /* Reading leaves the sample; taking removes it. */
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_RxData(r, false, &rd, &info));
    EXPECT_EQ(100, in.id);
    // The second read finds the same sample again, and also shows that the sample info may be
    // null.
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_RxData(r, false, &rd, nullptr));
    EXPECT_EQ(100, in.id);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Stale bytes from the previous round could hide a field that was not written, so the
        // object is filled with junk each time.
        memset(&in, 0x5A, sizeof(in));
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_RxData(r, true, &rd, &info));
        EXPECT_EQ(100 + i, in.id);
        EXPECT_STREQ(texts[i], in.msg);
        EXPECT_EQ(i + 1, rtps_sn_to_int64(&info.sn_info));
        ASSERT_NE(nullptr, info.info_src.remote_name);
        EXPECT_STREQ("remote0", info.info_src.remote_name);
        // The source is put together from two places: the prefix belongs to the remote
        // participant, the entity id to the matched writer.
        EXPECT_EQ(0, memcmp(&info.info_src.guid.prefix, &rf->remotes[0].pp.guid.prefix,
                            sizeof(rtps_guid_prefix)));
        EXPECT_EQ(0, memcmp(&info.info_src.guid.eid, &wp->eid, sizeof(rtps_entity_id)));
        EXPECT_EQ(LOCATOR_KIND_UDPv4, info.locator_kind);
    }
    // Takes the fourth sample, the one sent without a sequence-number pointer, so that the reader
    // is empty for the checks below.
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_RxData(r, true, &rd, nullptr));

    /* Empty: ERROR, and the application's object is left as it was. */
    memset(&in, 0x5A, sizeof(in));
    // A copy of the junk-filled object; comparing all its bytes later shows that a failed read
    // writes nothing, not even a part of the sample.
    LUMO_HelloWorld before = in;
    EXPECT_EQ(RTE_DDS_RETCODE_ERROR, Rte_Dds_RxData(r, true, &rd, &info));
    EXPECT_EQ(RTE_DDS_RETCODE_ERROR, Rte_Dds_RxData(r, false, &rd, &info));
    EXPECT_EQ(0, memcmp(&before, &in, sizeof(in)));
}

TEST_F(RteApi, TxDataWithoutRoomAndTxStatus)
{
    /* A sample the history slot cannot hold gives OUT_OF_RESOURCES. */
    wf->wattr.type = &wf->type;
    // The fixture's type is used because its samples state their own size, here twice WF_PAYLOAD,
    // which a HelloWorld sample could not do as simply.
    wf->wattr.ep_attr.type = &wf->type;
    wf_sample big = {7, 2 * WF_PAYLOAD};
    Rte_Dds_TopicData d = {&big};
    // Recognisable values, so that a failed write which still stored a number would show.
    Rte_Dds_SequenceNumber sn = {5, 5};
    logcap::clear();
    EXPECT_EQ(RTE_DDS_RETCODE_OUT_OF_RESOURCES, Rte_Dds_TxData(&wf->w, &d, &sn));
    bool out_of_resources = false;
    // The log is searched, not compared as a whole, because lower layers may add lines of their
    // own about the same failure.
    for (const logcap::entry& e : logcap::entries())
        out_of_resources |=
            e.text == "Writer (wf_topic) create cache change fail." && e.code == 0x4000002u;
    EXPECT_TRUE(out_of_resources) << logcap::dump();
    EXPECT_EQ(5, sn.high); /* untouched */

    /* Only reliable writers keep a delivery status. */
    Rte_Dds_TransferStatus st = TRANSFER_STATUS_INVALID;
    // The fixture's default writer is best effort, so the query is refused whatever the sequence
    // number is.
    EXPECT_EQ(RTE_DDS_RETCODE_ERROR,
              Rte_Dds_Get_Sample_TxStatus(&wf->w, rtps_sn_from_int64(1), &st));
    // Reliability is an option of setup, so this part needs a second writer.
    auto rel = std::unique_ptr<writer_fixture>(new writer_fixture());
    wf_opts o;
    o.reliable = true;
    ASSERT_EQ(0, rel->setup(o));
    ASSERT_NE(nullptr, rel->add_reader(0, 2, true));
    wf_sample s = {1, 8};
    d.data = &s;
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(&rel->w, &d, &sn));
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Get_Sample_TxStatus(&rel->w, sn, &st));
    // No acknowledgement is ever fed to this writer, so the one matched reader stays outstanding.
    EXPECT_EQ(TRANS_CODE_ALL_FAIL_NONE_ACK, st); /* sent, not acknowledged yet */
    // Number 99 was never written, and the call still succeeds. Only the status tells that there
    // is no such sample, so a caller must look at both.
    EXPECT_EQ(RTE_DDS_RETCODE_OK,
              Rte_Dds_Get_Sample_TxStatus(&rel->w, rtps_sn_from_int64(99), &st));
    EXPECT_EQ(TRANS_CODE_NO_STATUS_CC_DELETED, st);
}

TEST_F(RteApi, StatisticsAndOnlinePeers)
{
    ASSERT_NE(nullptr, wf->add_reader(0, 2, false));
    // A second reader with another number, whose copies hand_over(a, 2) must leave out: three
    // samples are passed on, not six.
    ASSERT_NE(nullptr, wf->add_reader(1, 3, false));
    for (uint32_t v = 0; v < 3; ++v) {
        LUMO_HelloWorld s{};
        s.id = (int32_t)v;
        Rte_Dds_TopicData d = {&s};
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(&wf->w, &d, nullptr));
    }
    writer_proxy* a = rf->match(0, 1);
    ASSERT_NE(nullptr, a);
    // This writer never sends anything. It is matched on remote 2, skipping remote 1, so that the
    // peer list must name the right participant and not simply the next one.
    ASSERT_NE(nullptr, rf->match(2, 4));
    EXPECT_EQ(3, hand_over(a, 2));

    Rte_Dds_TopicStats st;
    memset(&st, 0xEE, sizeof(st)); /* every field is written */
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetWriterStats(&wf->w, &st));
    // The values follow the order of the nine counters. The two 2s go with the two peers matched
    // on this side, and the 3 is sample_committed; everything else must be zero.
    const Rte_Dds_TopicStats want_w = {0, 2, 2, 0, 0, 0, 3, 0, 0};
    EXPECT_EQ(0, memcmp(&want_w, &st, sizeof(st)));

    memset(&st, 0xEE, sizeof(st));
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetReaderStats(&rf->r, &st));
    const Rte_Dds_TopicStats want_r = {0, 2, 2, 0, 0, 0, 3, 0, 0};
    EXPECT_EQ(0, memcmp(&want_r, &st, sizeof(st)));

    // Writer and reader offer the same peer query under different names; the function member hides
    // that, so one loop checks both.
    struct side {
        const char* what;
        std::function<size_t(Rte_Dds_Peers*, size_t)> peers;
        std::vector<std::string> names;
        std::vector<uint8_t> eid_keys;
    };
    const std::vector<side> sides = {
        {"writer",
         [&](Rte_Dds_Peers* p, size_t n) { return Rte_Dds_GetWriterOnlinePeers(&wf->w, p, n); },
         {"remote0", "remote1"},
         {2, 3}},
        {"reader",
         [&](Rte_Dds_Peers* p, size_t n) { return Rte_Dds_GetReaderOnlinePeers(&rf->r, p, n); },
         {"remote0", "remote2"},
         {1, 4}},
    };
    for (const side& sd : sides) {
        SCOPED_TRACE(sd.what);
        Rte_Dds_Peers peers[4];
        memset(peers, 0, sizeof(peers));
        ASSERT_EQ(2u, sd.peers(peers, 4));
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_NE(nullptr, peers[i].remote_name);
            EXPECT_EQ(sd.names[i], peers[i].remote_name);
            EXPECT_EQ(sd.eid_keys[i], peers[i].guid.eid.entity_key[2]);
            // The endpoint number sits in the last byte of the entity key, so the first one stays
            // zero.
            EXPECT_EQ(0, peers[i].guid.eid.entity_key[0]);
        }
        // Entries past the returned count are not written.
        EXPECT_EQ(nullptr, peers[2].remote_name);
        /* A short array is filled up to its end only. */
        memset(peers, 0, sizeof(peers));
        // With room for one the result is 1, the number filled in, and not the 2 peers online.
        // Only a call without an array or without room gives the full count.
        EXPECT_EQ(1u, sd.peers(peers, 1));
        EXPECT_EQ(nullptr, peers[1].remote_name);
        /* No array, or no room: the documented way to ask for the count,
         * so no line is logged, however often it is asked. */
        logcap::clear();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(2u, sd.peers(nullptr, 0));
            EXPECT_EQ(2u, sd.peers(nullptr, 4));
            EXPECT_EQ(2u, sd.peers(peers, 0));
        }
        EXPECT_TRUE(logcap::empty()) << logcap::dump();
    }
}

/* Committed and rejected counts of a busy endpoint pass 255 and 65535
 * within seconds; the statistics must not wrap there. */
TEST_F(RteApi, StatisticsDoNotWrapAtSmallWidths)
{
    writer_proxy* a = rf->match(0, 1);
    ASSERT_NE(nullptr, a);
    // Enough to pass 255: an 8-bit counter would show 300 - 256 = 44.
    const int64_t n = 300;
    for (int64_t sn = 1; sn <= n; ++sn) {
        ASSERT_TRUE(rf->deliver(a, sn)) << sn; /* a full history drops its oldest */
    }
    // The same numbers once more. Each is refused as already seen and counted as rejected, so both
    // counters must reach 300.
    for (int64_t sn = 1; sn <= n; ++sn)
        EXPECT_FALSE(rf->deliver(a, sn)) << "old numbers are refused";
    Rte_Dds_TopicStats st{};
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetReaderStats(&rf->r, &st));
    EXPECT_EQ((size_t)n, st.sample_committed);
    EXPECT_EQ((size_t)n, st.sample_rejected);

    // Enough to pass 65535: a 16-bit counter would show 70000 - 65536 = 4464. No reader is matched
    // to the writer in this test, and the samples count as committed all the same.
    const uint32_t written = 70000;
    LUMO_HelloWorld s{};
    Rte_Dds_TopicData d = {&s};
    for (uint32_t v = 0; v < written; ++v)
        ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_TxData(&wf->w, &d, nullptr));
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetWriterStats(&wf->w, &st));
    EXPECT_EQ((size_t)written, st.sample_committed);
}

/* Samples beyond a reliable window come in floods from a writer far ahead:
 * all counted where the application reads them, one line logged, and the
 * rest summed up by the timer handler once a second has passed. */
TEST_F(RteApi, DropStatisticsCountWhatTheLogSumsUp)
{
    // Changed before the writer is matched, so that the reliable window is in force from its first
    // sample.
    rf->rattr.ep_attr.qos.reliability_kind = RELIABLE;
    writer_proxy* a = rf->match(0, 1);
    ASSERT_NE(nullptr, a);
    // With sample 1 received, the window covers 2 to 65, which is 64 numbers; 66 is therefore the
    // first one refused.
    ASSERT_TRUE(rf->deliver(a, 1));
    for (int64_t sn = 66; sn < 66 + 50; ++sn)
        EXPECT_FALSE(rf->deliver(a, sn)) << sn; /* the window ends at 65 */
    // Fifty refusals, one line: the first is logged at once and the other 49 are only counted.
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"can not set in received bitmap\n"});

    Rte_Dds_DropStats d;
    memset(&d, 0xEE, sizeof(d));
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_GetParticipantDropStats(&rf->ptcp, &d));
    Rte_Dds_DropStats want;
    // All other counters stay zero, so a refusal booked under a second cause as well would fail
    // the comparison.
    memset(&want, 0, sizeof(want));
    want.beyond_window = 50;
    EXPECT_EQ(0, memcmp(&want, &d, sizeof(d)));

    logcap::clear();
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(&rf->ptcp));
    EXPECT_TRUE(logcap::empty()) << "within the second: " << logcap::dump();
    // The limiter's time stamp is moved back, which spares the test a real wait.
    rf->ptcp.rx_window_full.last_ms -= LUMO_LOG_LIMIT_PERIOD_MS; /* a second passes */
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(&rf->ptcp));
    ASSERT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(&rf->ptcp));
    // One line although the timer ran twice after the period, since the first run uses up the
    // pending count. 49 is the 50 refusals less the one already logged.
    EXPECT_EQ(logcap::texts(),
              std::vector<std::string>{
                  "samples beyond a reliable receive window refused: 49 more (50 in all)"});
}

TEST_F(RteApi, NamesAndPrivateData)
{
    int a = 1, b = 2;
    EXPECT_STREQ("rf_topic", Rte_Dds_Reader_Get_TopicName(&rf->r));
    EXPECT_STREQ("wf_topic", Rte_Dds_Writer_Get_TopicName(&wf->w));
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Writer_Set_Private(&wf->w, &b));
    EXPECT_EQ(&b, Rte_Dds_Writer_Get_Private(&wf->w));
    // The pointer is put back below, before the test ends, because the fixture needs its link and
    // &a would dangle once this function returns.
    void* keep = rf->r.priv_data; /* the fixture's own link */
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Reader_Set_Private(&rf->r, &a));
    EXPECT_EQ(&a, Rte_Dds_Reader_Get_Private(&rf->r));
    rf->r.priv_data = keep;
    EXPECT_TRUE(logcap::empty());
}

TEST_F(RteApi, ListenersReachTheHooks)
{
    struct e2e_case {
        int64_t sn;
        uint16_t counter;
        uint32_t status;
    };
    // The counter is the low 16 bits of the sequence number: 70000 gives 4464, 65536 gives 0 and
    // -1 gives 0xFFFF. A missed deadline therefore carries the same counter as sequence number
    // 65535; the counter alone cannot tell them apart.
    const e2e_case cases[] = {
        {70000, 4464, 5},                            /* 70000 mod 65536 */
        {65535, 65535, 1}, {65536, 0, 2}, {1, 1, 0}, /* recovery */
        {-1, 0xFFFF, 1},                             /* deadline: no sequence number */
    };
    for (const e2e_case& c : cases) {
        // Emptied for each case, so that entry 0 belongs to the current one.
        g_hooks.e2e_calls.clear();
        Rte_Dds_Reader_On_E2e_Exception(&rf->r, c.sn, c.status);
        ASSERT_EQ(1u, g_hooks.e2e_calls.size());
        EXPECT_EQ(&rf->r, g_hooks.e2e_calls[0].r);
        EXPECT_EQ(c.counter, g_hooks.e2e_calls[0].counter) << c.sn;
        EXPECT_EQ(c.status, g_hooks.e2e_calls[0].status);
    }

    Rte_Dds_Reader_MatchStatus rs = {2, 1};
    Rte_Dds_Writer_MatchStatus ws = {1, -1};
    // The listeners are called directly, without a real match. Each hook must receive the very
    // pointer passed in, so the addresses are compared and not the contents.
    Rte_Dds_Reader_On_Matched(&rf->r, &rs);
    Rte_Dds_Writer_On_Matched(&wf->w, &ws);
    Rte_Dds_Reader_On_Data(&rf->r, 3);
    ASSERT_EQ(1u, g_hooks.rmatch.size());
    EXPECT_EQ(&rf->r, g_hooks.rmatch[0].first);
    EXPECT_EQ(&rs, g_hooks.rmatch[0].second);
    ASSERT_EQ(1u, g_hooks.wmatch.size());
    EXPECT_EQ(&wf->w, g_hooks.wmatch[0].first);
    EXPECT_EQ(&ws, g_hooks.wmatch[0].second);
    ASSERT_EQ(1u, g_hooks.rx.size());
    // The second argument passes through unchanged as the instance, and the hook runs although the
    // reader holds no sample.
    EXPECT_EQ(3, g_hooks.rx[0].second);
}

TEST_F(RteApi, CoreFiguresWithoutATransport)
{
    // The RTPS header: 4 bytes of protocol magic, 2 of version, 2 of vendor id and 12 of GUID
    // prefix.
    EXPECT_EQ(20, lumo_get_rtps_header_size());
    /* The fixtures' fake transports have no rings. */
    EXPECT_EQ(0, lumo_get_udp_rx_buffer_unuse_size(nullptr));
    EXPECT_EQ(0, lumo_get_local_rx_buffer_unuse_size(nullptr));
    EXPECT_EQ(0, lumo_get_local_rx_buffer_total_size(nullptr));
    // Null means no pending work, so a receive loop that asks this ends instead of running on.
    EXPECT_FALSE(lumo_recv_should_rework(nullptr));
    // The timer handler must also manage with a fake transport and nothing due.
    EXPECT_EQ(RTE_DDS_RETCODE_OK, Rte_Dds_Ptcp_Timer_Handler(&rf->ptcp));
}

} // namespace

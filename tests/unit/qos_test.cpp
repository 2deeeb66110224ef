// test-labels: cross
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "log_capture.h"
#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/entities/participant_attr.h"

namespace
{

// Both halves must hold the infinite marker. A duration with infinite seconds but another
// nanosecond part does not count as infinite.
bool is_infinite(const duration_t& d)
{
    return d.seconds == TIME_T_INFINITE_SECONDS && d.nanosec == TIME_T_INFINITE_NANOSECONDS;
}

// Gives a record with every byte set to 0xA5, so a field that ep_attr_init writes can be told from
// one it leaves alone. Its pointers are garbage until they are assigned, so they may be compared
// but not followed.
endpoint_attr_t filled_attr()
{
    endpoint_attr_t a;
    memset(&a, 0xA5, sizeof(a));
    return a;
}

TEST(EpAttr, InitDefaults)
{
    // A real plug-in is set before the call and must be null afterwards. Callers therefore have to
    // assign the type after ep_attr_init, or it is lost.
    static const type_plugin tp = {"T", nullptr, nullptr, nullptr, "ABCD", 0};
    endpoint_attr_t a = filled_attr();
    a.type = &tp;
    ep_attr_init(&a, "domain_0_topic_0Topic");

    EXPECT_STREQ(a.topic_name, "domain_0_topic_0Topic");
    EXPECT_EQ(a.type, nullptr);
    EXPECT_EQ(a.qos.reliability_kind, BEST_EFFORT);
    EXPECT_EQ(a.qos.durability_kind, DURABILITY_KIND_TRANSIENT_LOCAL);
    EXPECT_EQ(a.qos.ownership_kind, 0);
    EXPECT_EQ(a.qos.liveliness_kind, 0);
    EXPECT_EQ(a.qos.history_kind, 0);
    // The default limits fit together: depth 5 equals max_samples, which is 1 instance times 5
    // samples per instance.
    EXPECT_EQ(a.history.depth, 5);
    EXPECT_EQ(a.ownership_strength.value, 0);
    EXPECT_EQ(a.reliability.max_blocking_time.seconds, 0);
    EXPECT_EQ(a.reliability.max_blocking_time.nanosec, 0u);
    EXPECT_EQ(a.resource_limit.max_samples, 5);
    EXPECT_EQ(a.resource_limit.max_instances, 1);
    EXPECT_EQ(a.resource_limit.max_samples_per_instance, 5);
    EXPECT_TRUE(is_infinite(a.lifespan.duration));
    EXPECT_TRUE(is_infinite(a.deadline.duration));
    EXPECT_TRUE(is_infinite(a.liveliness.lease_duration));
    EXPECT_TRUE(is_infinite(a.liveliness.announcement_period));
    EXPECT_EQ(a.locator_selector, 0);
    EXPECT_EQ(a.backup_enabled, 0);
    EXPECT_EQ(a.crc16_enabled, 0);
}

TEST(EpAttr, InitKeepsUntouchedFields)
{
    endpoint_attr_t a = filled_attr();
    // The copy is taken before the call, as the reference for the fields that must come through
    // unchanged.
    const endpoint_attr_t before = a;
    ep_attr_init(&a, "t");

    // Bits 10-15 survive, bits 0-9 become best-effort + transient-local.
    EXPECT_EQ(a.qos.value, (uint16_t)((before.qos.value & 0xFC00u) | 0x0005u));
    // Pins the surviving bits to a number: the fill makes the word 0xA5A5, and 0xA5A5 & 0xFC00 is
    // 0xA400. Since these bits are not zero, a call that cleared the whole word would fail here.
    // The full word after the call is 0xA405.
    EXPECT_EQ(a.qos.value & 0xFC00u, 0xA400u);
    EXPECT_EQ(a.agent_flag, before.agent_flag);
    EXPECT_EQ(a.period_ms, before.period_ms);
    EXPECT_EQ(memcmp(&a.e2e, &before.e2e, sizeof(a.e2e)), 0);
    EXPECT_EQ(a.entity_id, before.entity_id);
    EXPECT_EQ(a.user_defined_id, before.user_defined_id);
    EXPECT_EQ(a.recorder_cfg, before.recorder_cfg);
}

// At most 63 characters of a name are kept, followed by a terminator. The lengths 63, 64 and 100
// lie at and beyond that limit, and a null name gives the same result as an empty one.
TEST(EpAttr, InitTopicNames)
{
    const std::string exact63(63, 'x');
    const std::string long64(64, 'y');
    const std::string long100(100, 'z');
    struct Case {
        const char* topic;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"a", "a"},
        {exact63.c_str(), exact63},
        // Longer names are cut so that the field stays terminated.
        {long64.c_str(), std::string(63, 'y')},
        {long100.c_str(), std::string(63, 'z')},
    };
    for (const Case& c : cases) {
        endpoint_attr_t a = filled_attr();
        ep_attr_init(&a, c.topic);
        // This has to be an ASSERT placed before the std::string below: without a terminator in
        // the field, building that string would read past its end.
        ASSERT_NE(memchr(a.topic_name, '\0', sizeof(a.topic_name)), nullptr);
        EXPECT_EQ(std::string(a.topic_name), c.expected);
        // No stale bytes behind the name.
        for (size_t i = c.expected.size(); i < sizeof(a.topic_name); ++i)
            EXPECT_EQ(a.topic_name[i], '\0');
    }
}

TEST(EpAttr, NullRecordIsLogged)
{
    // Drops lines captured earlier, because the check below compares the whole log. A second
    // message or a changed letter in the text fails it too.
    logcap::clear();
    ep_attr_init(nullptr, "t");
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"Invaild parameter.\n"});
}

// The macro gives plain zeros, not the defaults of ep_attr_init: the deadline is 0 instead of
// infinite, and the reliability kind is 0, which is neither BEST_EFFORT (1) nor RELIABLE (2).
TEST(EpAttr, ZeroInitialiser)
{
    endpoint_attr_t a = EP_ATTR_INIT();
    endpoint_attr_t zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(a.topic_name[0], '\0');
    EXPECT_EQ(a.qos.value, 0);
    EXPECT_EQ(a.type, nullptr);
    EXPECT_EQ(a.deadline.duration.seconds, 0);
    EXPECT_EQ(a.locator_selector, 0);
    EXPECT_EQ(a.recorder_cfg, 0);
    EXPECT_EQ(memcmp(&a.e2e, &zero.e2e, sizeof(a.e2e)), 0);
}

// Each kind takes two bits of the word, from the lowest up: reliability 0-1, durability 2-3,
// ownership 4-5, liveliness 6-7, history 8-9. For example, liveliness 2 is 2 << 6 = 0x0080.
TEST(EpAttr, PackedQosBitPositions)
{
    struct Case {
        int field;
        uint16_t kind;
        uint16_t word;
    };
    const Case cases[] = {
        {0, RELIABLE, 0x0002}, {0, BEST_EFFORT, 0x0001}, {1, 1, 0x0004},
        {2, 1, 0x0010},        {3, 2, 0x0080},           {4, 3, 0x0300},
    };
    for (const Case& c : cases) {
        // A fresh zero record for each row, so the word shows the one kind set below and nothing
        // from the row before.
        endpoint_attr_t a = EP_ATTR_INIT();
        // The kinds are chosen by index because C++ allows no pointer or reference to member for a
        // bit-field, so the table cannot name them directly.
        switch (c.field) {
        case 0:
            a.qos.reliability_kind = c.kind;
            break;
        case 1:
            a.qos.durability_kind = c.kind;
            break;
        case 2:
            a.qos.ownership_kind = c.kind;
            break;
        case 3:
            a.qos.liveliness_kind = c.kind;
            break;
        case 4:
            a.qos.history_kind = c.kind;
            break;
        }
        EXPECT_EQ(a.qos.value, c.word) << c.field;
    }
    // The generated configuration's initialiser fills the kinds, on a host of
    // either byte order.
    const union ep_qos q = EP_QOS_INIT(RELIABLE, 1, 1, 2, 0);
    // 2 + (1 << 2) + (1 << 4) + (2 << 6) + 0 = 0x96.
    EXPECT_EQ(q.value, 0x0096);
    const union ep_qos all = EP_QOS_INIT(1, 2, 3, 1, 2);
    // 1 + (2 << 2) + (3 << 4) + (1 << 6) + (2 << 8) = 0x279. Neighbouring kinds differ, so two
    // swapped arguments would show.
    EXPECT_EQ(all.value, 0x0279);
    EXPECT_EQ(all.reliability_kind, 1u);
    EXPECT_EQ(all.durability_kind, 2u);
    EXPECT_EQ(all.ownership_kind, 3u);
    EXPECT_EQ(all.liveliness_kind, 1u);
    EXPECT_EQ(all.history_kind, 2u);
}

// The endpoint number goes into the last two key octets with the high byte first, whatever the
// host's byte order: 0x0102 becomes 00 01 02. The first octet stays 0 even for 0xFFFF, and the
// kind is passed through as the fourth octet.
TEST(EpAttr, EntityIdFromEndpointNumber)
{
    struct Case {
        uint16_t number;
        uint8_t kind;
        rtps_entity_id expected;
    };
    const Case cases[] = {
        {0x0102, USER_DEFINED_READER_WITHOUT_KEY, {{0x00, 0x01, 0x02}, 0x04}},
        {0x0001, USER_DEFINED_WRITER_WITHOUT_KEY, {{0x00, 0x00, 0x01}, 0x03}},
        {0xFFFF, USER_DEFINED_READER_WITHOUT_KEY, {{0x00, 0xFF, 0xFF}, 0x04}},
    };
    for (const Case& c : cases) {
        endpoint_attr_t a = EP_ATTR_INIT();
        a.entity_id = c.number;
        // Filled with nines so that an octet the call fails to write is noticed, above all the
        // leading one, which must become 0.
        rtps_entity_id eid = {{9, 9, 9}, 9};
        ep_attr_get_entity_id(&a, c.kind, &eid);
        EXPECT_TRUE(rtps_entity_id_equal(&eid, &c.expected)) << c.number;
    }
}

TEST(ParticipantAttr, StaticConfigurationShape)
{
    // The records are plain aggregates the generator writes as initialisers.
    static uint8_t ring[32768], rx[1500], tx[1500];
    static const udp_info infos[1] = {
        {{127, 0, 0, 1}, {255, 255, 255, 0}, IPV4_WORD(127, 0, 0, 1), IPV4_WORD(255, 255, 255, 0)}};
    // Each size is taken with sizeof from the array beside it, so the two cannot drift apart. The
    // records point at one another, and static storage keeps those addresses valid.
    static const transport_info_udp udp = {
        {sizeof(ring), ring}, {sizeof(rx), rx}, {sizeof(tx), tx}, 1, infos, 0};
    // The values are matched to fields by position alone. Adding, removing or moving a field in
    // the struct shifts those after it, often without a compile error, so this list must change
    // along with the struct.
    static const participant_attr_t pa = {"app2_127.0.0.1",
                                          0,
                                          1,
                                          0,
                                          25,
                                          20,
                                          72,
                                          {nullptr, &udp, nullptr},
                                          {{20, 0}, {5, 0}, {3, 0}, 50, DYNAMIC_EDP, {5, 5, 0}},
                                          1,
                                          0,
                                          0,
                                          0,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          0,
                                          nullptr,
                                          0,
                                          nullptr,
                                          0,
                                          nullptr,
                                          {},
                                          nullptr};
    // The checks pick fields from the start of the record and from its nested parts, so that a
    // shifted value is likely to show up in one of them.
    EXPECT_STREQ(pa.name, "app2_127.0.0.1");
    EXPECT_EQ(pa.trans_info.udp->info[0].addr_uint32_le, IPV4_WORD(127, 0, 0, 1));
    EXPECT_EQ(pa.trans_info.udp->buf_info.buffer_size, 32768u);
    EXPECT_EQ(pa.discovery.initial_announce_count, 50);
    EXPECT_EQ(pa.discovery.hb_policy.period_sec, 5);
    EXPECT_EQ(pa.reader_num, 1);
}

} // namespace

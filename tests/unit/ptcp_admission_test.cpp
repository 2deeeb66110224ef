// test-labels: cross
/* Admission of new remote participants: the admission list (names, source
 * networks, both) and the credit of each source address, checked against
 * a model of a token bucket at given instants. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "lumo/core/discovery/ptcp_admission.h"
#include "lumo/core/entities/participant.h"
#include "test_config.h"

namespace
{

/* a.b.c.d as the word a socket gives it (network order). */
uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t w;
    memcpy(&w, bytes, sizeof(w));
    return w;
}

ptcp_admission_entry net(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t len,
                         const char* name = nullptr)
{
    ptcp_admission_entry e = {};
    e.name = name;
    e.network[0] = a, e.network[1] = b, e.network[2] = c, e.network[3] = d;
    e.prefix_len = len;
    e.has_network = 1;
    return e;
}

ptcp_admission_entry named(const char* name)
{
    ptcp_admission_entry e = {};
    e.name = name;
    return e;
}

struct Admission : ::testing::Test {
    std::unique_ptr<test_config> cfg = test_config_make({});
    participant* p = &cfg->ptcp;

    void allow(const std::vector<ptcp_admission_entry>& list)
    {
        entries = list;
        cfg->attr.admission.allow = entries.data();
        cfg->attr.admission.allow_num = entries.size();
    }
    void rate(uint16_t per_second, uint16_t burst)
    {
        cfg->attr.admission.rate = per_second;
        cfg->attr.admission.burst = burst;
        ptcp_admission_reset(p);
    }
    /* Admits one newcomer from src at t if it may: true when it was. */
    bool admit(uint32_t src, uint32_t t)
    {
        if (!ptcp_admission_ready(p, src, t, false)) return false;
        ptcp_admission_charge(p, src, t, false);
        return true;
    }

    std::vector<ptcp_admission_entry> entries;
};

TEST_F(Admission, ListOfNamesAndNetworks)
{
    struct {
        const char* what;
        std::vector<ptcp_admission_entry> list;
        const char* name;
        uint32_t src;
        bool allowed;
    } const cases[] = {
        {"empty list admits everyone", {}, "x", addr(10, 0, 0, 1), true},
        {"empty list, no name, no source", {}, "", 0, true},
        {"listed name", {named("a"), named("ecu")}, "ecu", addr(10, 0, 0, 1), true},
        {"name not listed", {named("ecu")}, "ecu2", addr(10, 0, 0, 1), false},
        {"no name announced", {named("ecu")}, "", addr(10, 0, 0, 1), false},
        {"inside a /24", {net(192, 168, 1, 0, 24)}, "x", addr(192, 168, 1, 77), true},
        {"outside a /24", {net(192, 168, 1, 0, 24)}, "x", addr(192, 168, 2, 77), false},
        {"/25 splits the last byte",
         {net(192, 168, 1, 128, 25)},
         "x",
         addr(192, 168, 1, 127),
         false},
        {"/25 upper half", {net(192, 168, 1, 128, 25)}, "x", addr(192, 168, 1, 200), true},
        {"/32 the one host", {net(10, 1, 2, 3, 32)}, "x", addr(10, 1, 2, 3), true},
        {"/32 its neighbour", {net(10, 1, 2, 3, 32)}, "x", addr(10, 1, 2, 4), false},
        {"/0 any address", {net(0, 0, 0, 0, 0)}, "x", addr(172, 16, 0, 9), true},
        {"no source address is in no network", {net(0, 0, 0, 0, 0)}, "x", 0, false},
        {"name and network both match",
         {net(10, 0, 0, 0, 8, "ecu")},
         "ecu",
         addr(10, 9, 9, 9),
         true},
        {"name matches, network does not",
         {net(10, 0, 0, 0, 8, "ecu")},
         "ecu",
         addr(11, 9, 9, 9),
         false},
        {"network matches, name does not",
         {net(10, 0, 0, 0, 8, "ecu")},
         "rogue",
         addr(10, 9, 9, 9),
         false},
        {"any entry may match",
         {net(10, 0, 0, 0, 8, "ecu"), named("tool")},
         "tool",
         addr(11, 9, 9, 9),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        allow(c.list);
        EXPECT_EQ(c.allowed, ptcp_admission_allowed(p, c.name, c.src));
    }
}

/* Each source has `burst` admissions at once and earns `rate` a second,
 * never more than its burst; admissions of one source leave the others'
 * credit alone. */
TEST_F(Admission, RatePerSourceAgainstABucketModel)
{
    rate(4, 3);
    const uint32_t a = addr(10, 0, 0, 1), b = addr(10, 0, 0, 2);
    struct step {
        uint32_t t_ms;
        uint32_t src;
        bool admitted;
    };
    const step steps[] = {
        {1000, a, true},  {1000, a, true}, {1000, a, true},  {1000, a, false}, /* burst spent */
        {1000, b, true},                                                       /* b apart */
        {1249, a, false}, {1250, a, true}, {1250, a, false},                   /* 250 ms earn one */
        {1500, a, true},  {1900, a, true}, {1900, a, false}, {9000, a, true},
        {9000, a, true},  {9000, a, true}, {9000, a, false}, /* refilled to the burst only */
    };
    for (const step& s : steps)
        EXPECT_EQ(s.admitted, admit(s.src, s.t_ms)) << "t=" << s.t_ms;

    /* 0 is no limit at all. */
    rate(0, 1);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(admit(a, 1000));
}

/* Sources beyond the table's accounts share one; an account whose credit
 * is full again tells nothing and goes to the next new source. */
TEST_F(Admission, SourcesBeyondTheTableShareOneAccount)
{
    rate(1, 1);
    for (uint8_t i = 0; i < PTCP_ADMISSION_SOURCES; ++i)
        ASSERT_TRUE(admit(addr(10, 0, 1, i), 0)) << (int)i;
    /* Every account is spent: two more sources get one admission between
     * them. */
    EXPECT_TRUE(admit(addr(10, 0, 2, 1), 100));
    EXPECT_FALSE(admit(addr(10, 0, 2, 2), 100));
    EXPECT_FALSE(admit(addr(10, 0, 2, 1), 100));
    /* A second later the first accounts are full again: a new source gets
     * one of them, with its own burst. */
    EXPECT_TRUE(admit(addr(10, 0, 3, 1), 1100));
    EXPECT_FALSE(admit(addr(10, 0, 3, 1), 1100));
    EXPECT_TRUE(admit(addr(10, 0, 3, 2), 1100));
}

} // namespace

// test-labels: cross
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "lumo/core/transport/locator.h"
#include "lumo/core/transport/transport.h"

namespace
{

// Checks the locator helpers: port arithmetic, initialisers, predicates, address words and the
// text form. Most tests run a table of inputs through the functions and compare each result with a
// value written out by hand. The tests share no state, and they cover the limits as well as the
// ordinary values: the last port that fits 16 bits, refused domains and null pointers. A refused
// initialisation must leave a locator that is recognisably invalid, not one with old contents.
TEST(LocatorPorts, DomainAndParticipantTable)
{
    struct Case {
        uint32_t domain, pid;
        int32_t meta_mc, user_mc, meta_uc, user_uc;
    };
    // Ports are returned in a signed 32-bit value, so an error is negative and cannot be mistaken
    // for a port.
    const int32_t bad = -ERR_INVALID;
    // The base is 7400 + 250 * domain; multicast uses base and base + 1, unicast base + 10 and
    // base + 11 plus twice the participant id. Domain 1 with id 3 gives 7650 + 10 + 6 = 7666. The
    // two huge inputs guard against narrowing: 0x10000 cut to 16 bits would pass as domain 0, and
    // twice 0x80000000 wraps to 0 in 32 bits.
    const Case cases[] = {
        {0, 0, 7400, 7401, 7410, 7411},
        {0, 5, 7400, 7401, 7420, 7421},
        {0, 119, 7400, 7401, 7648, 7649},
        {1, 0, 7650, 7651, 7660, 7661},
        {1, 3, 7650, 7651, 7666, 7667},
        {232, 0, 65400, 65401, 65410, 65411},
        {232, 62, 65400, 65401, 65534, 65535}, // last pair that fits 16 bits
        {232, 63, 65400, 65401, bad, bad},     // 65536 would wrap onto port 0
        {232, 119, 65400, 65401, bad, bad},
        {0, 120, 7400, 7401, bad, bad}, // participant ids are below 120
        {233, 0, bad, bad, bad, bad},
        {255, 0, bad, bad, bad, bad}, // 7400 + 250 * 255 > 65535
        {0x10000, 0, bad, bad, bad, bad},
        {0, 0x80000000u, 7400, 7401, bad, bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "domain " << c.domain << " pid " << c.pid);
        // Multicast ports take no participant id, so they stay valid in rows where the id makes
        // both unicast ports fail.
        EXPECT_EQ(locator_port_meta_multicast(c.domain), c.meta_mc);
        EXPECT_EQ(locator_port_user_multicast(c.domain), c.user_mc);
        EXPECT_EQ(locator_port_meta_unicast(c.domain, c.pid), c.meta_uc);
        EXPECT_EQ(locator_port_user_unicast(c.domain, c.pid), c.user_uc);
    }
}

TEST(LocatorInit, MetaMulticastAndUnicast)
{
    locator_t loc;
    ASSERT_EQ(locator_init_meta_multicast(&loc, 1), 0);
    EXPECT_EQ(loc.kind, LOCATOR_KIND_UDPv4);
    EXPECT_EQ(loc.port, 7650);
    EXPECT_EQ(locator_get_ipv4_addr(&loc), mulicast_ip_uint32_le);
    EXPECT_EQ(mulicast_ip_uint32_le, IPV4_WORD(239, 255, 0, 1));
    EXPECT_TRUE(locator_is_meta_multicast_port(&loc, 1));
    EXPECT_FALSE(locator_is_meta_multicast_port(&loc, 0));

    const uint8_t ip[4] = {10, 0, 0, 2};
    // No participant id is passed; the port is that of participant 0, 7650 + 10 = 7660.
    ASSERT_EQ(locator_init_meta_uc_with_ip(&loc, ip, 1), 0);
    EXPECT_EQ(loc.kind, LOCATOR_KIND_UDPv4);
    EXPECT_EQ(loc.port, 7660);
    EXPECT_EQ(locator_get_ipv4_addr(&loc), IPV4_WORD(10, 0, 0, 2));

    locator_t user;
    // Address and kind come from loc but the port comes from the domain argument: 7400 + 250 * 2 +
    // 1 = 7901, although loc itself was made for domain 1.
    ASSERT_EQ(locator_create_user_multicast(&user, &loc, 2), 0);
    EXPECT_EQ(user.port, 7901);
    EXPECT_EQ(user.kind, loc.kind);
    EXPECT_TRUE(locator_is_same_address(&user, &loc));
}

TEST(LocatorInit, RefusedDomainLeavesLocatorInvalid)
{
    const uint8_t ip[4] = {127, 0, 0, 1};
    locator_t src;
    locator_init(&src, LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7400);
    struct Case {
        const char* name;
        // One signature for all rows, so each lambda ignores the arguments it does not need. The
        // lambdas capture nothing, which is what lets them convert to a plain function pointer.
        int32_t (*call)(locator_t* loc, const uint8_t* ip, const locator_t* src);
    };
    const Case cases[] = {
        {"meta multicast", [](locator_t* l, const uint8_t*,
                              const locator_t*) { return locator_init_meta_multicast(l, 233); }},
        {"meta unicast", [](locator_t* l, const uint8_t* i,
                            const locator_t*) { return locator_init_meta_uc_with_ip(l, i, 250); }},
        {"user multicast",
         [](locator_t* l, const uint8_t*, const locator_t* s) {
             return locator_create_user_multicast(l, s, 255);
         }},
        {"null ip", [](locator_t* l, const uint8_t*,
                       const locator_t*) { return locator_init_meta_uc_with_ip(l, nullptr, 0); }},
        {"null src", [](locator_t* l, const uint8_t*,
                        const locator_t*) { return locator_create_user_multicast(l, nullptr, 0); }},
    };
    for (const Case& c : cases) {
        locator_t loc;
        // Starts from a valid locator, so the invalid kind found afterwards must have been written
        // by the refused call. With an untouched locator the caller could go on to use a stale
        // address.
        locator_init(&loc, LOCATOR_KIND_UDPv4, 1, 2, 3, 4, 5);
        EXPECT_EQ(c.call(&loc, ip, &src), -ERR_INVALID) << c.name;
        EXPECT_EQ(loc.kind, 0xFFFF) << c.name;
        EXPECT_FALSE(locator_has_valid_kind(&loc)) << c.name;
    }
    EXPECT_EQ(locator_init_meta_multicast(nullptr, 0), -ERR_INVALID);
    EXPECT_EQ(locator_create_user_multicast(nullptr, &src, 0), -ERR_INVALID);
    // The locator has port 7400, but domain 233 has no valid port to compare it with, so the
    // answer is false instead of an error code.
    EXPECT_FALSE(locator_is_meta_multicast_port(&src, 233));
}

TEST(LocatorPredicates, UserMulticastPortRange)
{
    locator_t loc;
    // The range runs past both ends: 7400 is the metatraffic port, 7401 to 7409 count as user
    // multicast, and 7410 is where the unicast ports begin.
    for (int port = 7395; port <= 7415; ++port) {
        locator_init(&loc, LOCATOR_KIND_UDPv4, 239, 255, 0, 1, (uint16_t)port);
        EXPECT_EQ(locator_is_user_multicast_port(&loc, 0), port >= 7401 && port <= 7409) << port;
        EXPECT_EQ(locator_is_meta_multicast_port(&loc, 0), port == 7400) << port;
        EXPECT_FALSE(locator_is_user_multicast_port(&loc, 1)) << port;
    }
    // The address is zero here and the predicate still holds, because only the port is looked at.
    // 7651 is the first user multicast port of domain 1.
    locator_init(&loc, LOCATOR_KIND_UDPv4, 0, 0, 0, 0, 7651);
    EXPECT_TRUE(locator_is_user_multicast_port(&loc, 1));
    EXPECT_FALSE(locator_is_user_multicast_port(&loc, 233));
    EXPECT_FALSE(locator_is_user_multicast_port(nullptr, 0));
}

TEST(LocatorPredicates, Kinds)
{
    struct Case {
        int32_t kind;
        bool valid, local;
    };
    // Having a name does not make a kind valid: UDPv6 and UDS are refused like the reserved ones.
    // Local is the narrower test, true for a single row.
    const Case cases[] = {
        {LOCATOR_KIND_INVALID, false, false},
        {LOCATOR_KIND_RESERVED, false, false},
        {LOCATOR_KIND_UDPv4, true, false},
        {LOCATOR_KIND_UDPv6, false, false},
        {LOCATOR_KIND_LOCAL, true, true},
        {LOCATOR_KIND_IPC, true, false},
        {LOCATOR_KIND_UDS, false, false},
        {LOCATOR_KIND_MAX, false, false},
        {0x0101, false, false}, // only the low byte matches UDPv4
    };
    for (const Case& c : cases) {
        locator_t loc;
        locator_init(&loc, c.kind, 127, 0, 0, 1, 7411);
        EXPECT_EQ(locator_has_valid_kind(&loc), c.valid) << c.kind;
        EXPECT_EQ(locator_is_local(&loc), c.local) << c.kind;
    }
    locator_t loc;
    locator_init(&loc, LOCATOR_KIND_UDPv4, 1, 2, 3, 4, 5);
    locator_set_invalid(&loc);
    EXPECT_EQ(loc.kind, LOCATOR_KIND_INVALID_U16);
    EXPECT_EQ(loc.port, 5); // only the kind changes
    // Nothing to compare; the call only has to return when given null.
    locator_set_invalid(nullptr);
}

TEST(LocatorPredicates, Addresses)
{
    struct Case {
        uint8_t a, b, c, d;
        bool multicast, zero;
        uint32_t word;
    };
    const Case cases[] = {
        {239, 255, 0, 1, true, false, 0x0100FFEFu}, {224, 0, 0, 1, true, false, 0x010000E0u},
        {127, 0, 0, 1, false, false, 0x0100007Fu},  {223, 255, 255, 255, false, false, 0xFFFFFFDFu},
        {240, 0, 0, 1, false, false, 0x010000F0u},  {0, 0, 0, 0, false, true, 0u},
        {0, 0, 0, 1, false, false, 0x01000000u},
    };
    for (const Case& c : cases) {
        locator_t loc;
        locator_init(&loc, LOCATOR_KIND_UDPv4, c.a, c.b, c.c, c.d, 7400);
        SCOPED_TRACE(testing::Message()
                     << (int)c.a << "." << (int)c.b << "." << (int)c.c << "." << (int)c.d);
        EXPECT_EQ(locator_is_multicast(&loc), c.multicast);
        EXPECT_EQ(locator_is_zero_addr(&loc), c.zero);
        // The word holds the four bytes in memory in order, whatever the
        // host's byte order; the listed value is a little-endian host's.
        const uint32_t w = locator_get_ipv4_addr(&loc);
        const uint8_t bytes[4] = {c.a, c.b, c.c, c.d};
        EXPECT_EQ(memcmp(&w, bytes, 4), 0);
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            EXPECT_EQ(w, c.word);
        }
    }

    locator_t x, y;
    locator_init(&x, LOCATOR_KIND_UDPv4, 10, 1, 2, 3, 7411);
    locator_init(&y, LOCATOR_KIND_LOCAL, 10, 1, 2, 3, 9999);
    EXPECT_TRUE(locator_is_same_address(&x, &y)); // ports and kinds not compared
    y.ipv4_addr[3] = 4;
    EXPECT_FALSE(locator_is_same_address(&x, &y));
    EXPECT_EQ(locator_get_port(&x), 7411);

    // Interface words of the configuration compare with the locator word.
    const udp_info lo = {
        {127, 0, 0, 1}, {255, 255, 255, 0}, IPV4_WORD(127, 0, 0, 1), IPV4_WORD(255, 255, 255, 0)};
    locator_init(&x, LOCATOR_KIND_UDPv4, 127, 0, 0, 9, 7411);
    EXPECT_EQ(locator_get_ipv4_addr(&x) & lo.mask_uint32_le, lo.addr_uint32_le & lo.mask_uint32_le);
}

TEST(LocatorPredicates, NullLocator)
{
    locator_t loc;
    locator_init(&loc, LOCATOR_KIND_UDPv4, 0, 0, 0, 0, 7400);
    EXPECT_FALSE(locator_is_local(nullptr));
    EXPECT_FALSE(locator_has_valid_kind(nullptr));
    EXPECT_FALSE(locator_is_meta_multicast_port(nullptr, 0));
    EXPECT_EQ(locator_get_port(nullptr), -1);
    EXPECT_EQ(locator_get_ipv4_addr(nullptr), 0u);
    // A null locator yields address word 0 above, yet it does not count as having the zero
    // address. A caller must not take false here to mean that an address is present.
    EXPECT_FALSE(locator_is_zero_addr(nullptr));
    EXPECT_FALSE(locator_is_multicast(nullptr));
    EXPECT_FALSE(locator_is_same_address(nullptr, &loc));
    EXPECT_FALSE(locator_is_same_address(&loc, nullptr));
    locator_init(nullptr, LOCATOR_KIND_UDPv4, 0, 0, 0, 0, 0);
    locator_dump(nullptr);
    locator_dump(&loc);
}

TEST(LocatorText, Format)
{
    struct Case {
        int32_t kind;
        uint8_t a, b, c, d;
        uint16_t port;
        const char* text;
    };
    // The form is kind as a decimal number, a slash, the dotted address, a colon and the port. An
    // invalid kind prints as 65535, the 0xFFFF that a refused initialisation stores.
    const Case cases[] = {
        {LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7400, "1/239.255.0.1:7400"},
        {LOCATOR_KIND_INVALID, 0, 0, 0, 0, 0, "65535/0.0.0.0:0"},
        {LOCATOR_KIND_IPC, 255, 255, 255, 255, 65535, "32/255.255.255.255:65535"},
    };
    for (const Case& c : cases) {
        locator_t loc;
        locator_init(&loc, c.kind, c.a, c.b, c.c, c.d, c.port);
        char buf[64];
        // LOCATOR_MEMBERS expands to the argument list that LOCATOR_FMT expects, so the two macros
        // must change together. Even a five-digit kind with the longest address and port needs
        // only 27 characters, well within the buffer.
        snprintf(buf, sizeof(buf), LOCATOR_FMT, LOCATOR_MEMBERS(&loc));
        EXPECT_STREQ(buf, c.text);
    }
}

} // namespace

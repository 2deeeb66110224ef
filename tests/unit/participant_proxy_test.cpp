// test-labels: cross
/* Remote participant records, the built-in receive window and discovery
 * control. The participant is brought up by hand (timer wheel, proxy pool)
 * over a transport without sockets. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "mcdr/mcdr.h"
#include "test_config.h"

namespace
{

// Kept at file scope because the callback has no argument for user data. `bring_up` empties it, so
// a test sees the changes of its own participant.
std::vector<std::pair<participant_proxy*, bool>> changes;

} // namespace

// The core reports a peer that comes or goes by calling this C name, so the linkage and the
// signature have to match. The pointer is kept for comparison only: after an offline report its
// block may belong to another peer.
extern "C" void ptcp_proxy_on_change(struct participant_proxy* proxy, bool online)
{
    changes.emplace_back(proxy, online);
}

namespace
{

using bytes = std::vector<uint8_t>;

/* A received parameter list, little-endian, after the encapsulation
 * header. */
struct pl_builder {
    // The raw list so far. Entries begin at a multiple of four bytes, which the padding in `param`
    // relies on.
    bytes b;

    // Low byte first: port-sized value 7412, which is 0x1CF4, becomes F4 1C. Like the other
    // methods it returns the builder, so calls can be chained.
    pl_builder& u16(uint16_t v)
    {
        b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8)});
        return *this;
    }
    pl_builder& u32(uint32_t v)
    {
        b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
        return *this;
    }
    // Writes the id, the unpadded length and the value, then fills up to four bytes. A two-byte
    // value announces length 2 but takes four bytes in the list, so the parser has to round up to
    // find the next entry. The padding is measured on the whole buffer, which works as the entry
    // itself began aligned.
    pl_builder& param(uint16_t pid, const bytes& value)
    {
        u16(pid).u16((uint16_t)value.size());
        b.insert(b.end(), value.begin(), value.end());
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    pl_builder& u32_param(uint16_t pid, uint32_t v)
    {
        return u16(pid).u16(4).u32(v);
    }
    /* count = strlen + 1 unless given; `nul` false leaves the NUL out. */
    pl_builder& name(const std::string& s, int count = -1, bool nul = true)
    {
        // "peer_a" becomes seven bytes with its NUL, padded to eight. The entry length is then 12,
        // four for the count and eight for the text, and the count itself says 7. A count passed
        // in replaces only the latter, which allows texts whose count and content disagree with
        // the usual form.
        bytes body(s.begin(), s.end());
        if (nul) body.push_back(0);
        while (body.size() % 4)
            body.push_back(0);
        u16(PID_ENTITY_NAME).u16((uint16_t)(4 + body.size()));
        u32(count < 0 ? (uint32_t)s.size() + 1 : (uint32_t)count);
        b.insert(b.end(), body.begin(), body.end());
        return *this;
    }
    // The 24 bytes of an RTPS locator: kind in 0 to 3, port in 4 to 7, both little-endian, and a
    // 16-byte address whose last four bytes hold the IPv4 address. The result is 127.0.0.`last`.
    pl_builder& loc(uint16_t pid, uint8_t last, uint16_t port)
    {
        bytes v(24, 0);
        v[0] = LOCATOR_KIND_UDPv4;
        v[4] = (uint8_t)port;
        v[5] = (uint8_t)(port >> 8);
        v[20] = 127;
        v[23] = last;
        return param(pid, v);
    }
    pl_builder& property(const char* key, const char* value)
    {
        // Builds the value in a separate builder, since the length of the whole entry has to be
        // known before it is written. It holds the number of properties, then key and value with a
        // length each.
        pl_builder v;
        v.u32(1);
        for (const char* s : {key, value}) {
            bytes body(s, s + strlen(s) + 1);
            while (body.size() % 4)
                body.push_back(0);
            // The length written here includes the zero padding: "SERVER" is seven bytes with its
            // NUL and goes out as 8.
            v.u32((uint32_t)body.size());
            v.b.insert(v.b.end(), body.begin(), body.end());
        }
        return param(PID_PROPERTY_LIST, v.b);
    }
    // Ends the list with an entry of length 0. `parse` appends it, so tests do not call this
    // themselves.
    pl_builder& sentinel()
    {
        return u16(PID_SENTINEL).u16(0);
    }
};

const rtps_guid_prefix PEER_PREFIX = {{0x7F, 0, 0, 2, 0xA1, 0xA2, 0xA3, 0xA4, 1, 0, 0, 0}};

// The prefix followed by the four bytes of the built-in participant's entity id, 16 bytes in all.
// The parse test checks both halves separately.
bytes guid_bytes(const rtps_guid_prefix& prefix)
{
    bytes v(prefix.id, prefix.id + 12);
    v.insert(v.end(), {0x00, 0x00, 0x01, 0xC1});
    return v;
}

/* Everything a peer of this system announces, over two links. */
pl_builder full_pdp(const char* name = "peer_a", const char* role = nullptr)
{
    // The order of the locators matters: the first default and the first metatraffic locator make
    // up pair 0, the second ones pair 1. Values such as lease 20 s and version 2.4 differ from the
    // defaults 100 s and 2.3, so a test can tell a parsed value from an initial one.
    pl_builder pl;
    pl.param(PID_PROTOCOL_VERSION, {2, 4})
        .param(PID_VENDORID, {0x0F, 0x02})
        .param(PID_ZOL_VERTION, {2, 1, 0, 2})
        .u32_param(PID_BUILTIN_ENDPOINT_SET, DISCOVERY_BUILTIN_ENDPOINT_SET)
        .param(PID_PARTICIPANT_LEASE_DURATION, {20, 0, 0, 0, 0, 0, 0, 0})
        .param(PID_PARTICIPANT_GUID, guid_bytes(PEER_PREFIX))
        .param(PID_SESSION_ID, {0, 0, 0, 0x11, 0, 0, 0, 0x22})
        .param(PID_EXPECTS_INLINE_QOS, {1, 0, 0, 0})
        .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7413)
        .loc(PID_DEFAULT_UNICAST_LOCATOR, 2, 7413)
        .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7412)
        .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 2, 7412)
        .loc(PID_METATRAFFIC_MULTICAST_LOCATOR, 0, 7400)
        .loc(PID_DEFAULT_MULTICAST_LOCATOR, 0, 7401)
        .name(name);
    if (role != nullptr) pl.property("PARTICIPANT_TYPE", role);
    return pl;
}

bool is_udp(const locator_t& l, uint8_t last, uint16_t port)
{
    return l.kind == LOCATOR_KIND_UDPv4 && l.ipv4_addr[0] == 127 && l.ipv4_addr[3] == last &&
           l.port == port;
}

bool is_invalid(const locator_t& l)
{
    return l.kind == LOCATOR_KIND_INVALID_U16;
}

// As in any such record, `ops` must come first, because `fake_master_link` gets its address and
// casts it back to reach `master_last`.
struct fake_transport {
    struct transport ops;
    uint8_t master_last; /* last address byte of the master link; 0: none */
};

// Answers whether a locator lies on the master link by comparing the last address byte. With
// `master_last` 2 just the locators of the second link match; with 0 nothing does.
bool fake_master_link(struct transport* self, const locator_t* loc)
{
    auto* f = reinterpret_cast<fake_transport*>(self);
    return f->master_last != 0 && loc->kind == LOCATOR_KIND_UDPv4 &&
           loc->ipv4_addr[3] == f->master_last;
}

class ParticipantProxy : public ::testing::Test
{
  protected:
    // Takes the options by value because the link count is overwritten with the fixture's own. A
    // second call inside a test replaces the participant, so pointers from before are no longer
    // valid.
    void bring_up(test_config_opts o = {})
    {
        o.links = links;
        cfg = test_config_make(o);
        p = &cfg->ptcp;
        fake = {};
        fake.ops.detect_master_link = fake_master_link;
        ASSERT_EQ(0, lumo_timer_init(p, LUMO_TIMER_DEFAULT_RESOLUTION));
        ASSERT_EQ(0, mem_pool_reset(&p->proxies));
        p->timer_period_us = LUMO_TIMER_DEFAULT_RESOLUTION;
        p->ptransport = &fake.ops;
        // Marks the four discovery timers as not created. Initialisation refuses a participant
        // whose announcement timer already exists, so these have to be in place before any
        // discovery call.
        p->pdp_announce_td = p->pub_writer_hb_td = p->sub_writer_hb_td = p->p2p_writer_hb_td =
            TIMER_DESC_INVALID;
        // Done last, so messages and changes caused by the setup are not counted in a test.
        logcap::clear();
        changes.clear();
    }
    void SetUp() override
    {
        bring_up();
    }

    // The builder comes in by value: the sentinel goes to the copy, and a test can parse the same
    // list several times without a second one piling up. By default the result lands in the
    // participant's scratch record `pdp_received`.
    bool parse(pl_builder pl, participant_proxy* into = nullptr, uint32_t* status = nullptr,
               rtps_vendor_id vendor = VENDOR_ID)
    {
        pl.sentinel();
        // Kept in the fixture, so the bytes outlive this call together with the record parsed from
        // them.
        data = pl.b;
        lumo_cdr_t cdr;
        // The list has no encapsulation header that could tell the byte order, so it is given here
        // to suit the little-endian builder.
        mcdr_init_buffer_offset_endian(&cdr, data.data(), data.size(), 0, true);
        uint32_t st = 0;
        return ptcp_proxy_parse(p, into != nullptr ? into : p->pdp_received, &cdr, &p->property,
                                status != nullptr ? status : &st, vendor);
    }

    // Dereferences the result of the lookup, which is null for an index at or beyond the link
    // count. Callers have to stay below `links`.
    ptcp_locator_pair& pair(participant_proxy* proxy, uint32_t i)
    {
        return *ptcp_proxy_get_locator_pair(p, proxy, i);
    }

    // Counts timers that exist, running or not. After discovery initialisation this is 4 while the
    // active count is still 0.
    uint16_t timers_total()
    {
        uint16_t total = 0, active = 0;
        lumo_timer_get_count(p, &total, &active);
        return total;
    }
    uint16_t timers_active()
    {
        uint16_t total = 0, active = 0;
        lumo_timer_get_count(p, &total, &active);
        return active;
    }

    // Read by `bring_up`. The announcements built by `full_pdp` carry two locators of each unicast
    // kind, one for each link.
    uint8_t links = 2;
    std::unique_ptr<test_config> cfg;
    participant* p = nullptr;
    fake_transport fake;
    bytes data;
};

/* ======================= parsing into a proxy ======================= */

TEST_F(ParticipantProxy, ParsesAnAnnouncementIntoTheBlockAndItsPairs)
{
    participant_proxy* r = p->pdp_received;
    ASSERT_TRUE(parse(full_pdp()));

    EXPECT_STREQ("peer_a", r->ptcp_name);
    EXPECT_EQ(p, r->ptcp);
    EXPECT_EQ(2, r->proto_ver.major);
    EXPECT_EQ(4, r->proto_ver.minor);
    EXPECT_EQ(0x0F, r->vendor_id.id[0]);
    EXPECT_EQ(0x02, r->vendor_id.id[1]);
    EXPECT_TRUE(rtps_guid_prefix_equal(&PEER_PREFIX, &r->guid.prefix));
    EXPECT_TRUE(rtps_entity_id_equal(&ENTITYID_BUILD_IN_PARTICIPANT, &r->guid.eid));
    // Compared byte by byte, so the four version bytes have to be stored in the order in which
    // they arrived.
    const uint8_t version[4] = {2, 1, 0, 2};
    EXPECT_EQ(0, memcmp(version, &r->zol_version, 4));
    EXPECT_EQ(DISCOVERY_BUILTIN_ENDPOINT_SET, r->avail_builtin_eps);
    EXPECT_EQ(20, r->lease_duration.seconds);
    // The id arrives as two little-endian words, high half first: 00 00 00 11 is 0x11000000 and 00
    // 00 00 22 is 0x22000000, which together give 0x1100000022000000.
    EXPECT_EQ(0x1100000022000000ull, r->session_id);
    EXPECT_TRUE(r->expects_inline_qos);
    EXPECT_FALSE(r->dserver_flag || r->dclient_flag || r->has_endpoints || r->preferred);
    EXPECT_EQ(TIMER_DESC_INVALID, r->liveliness_td);
    EXPECT_TRUE(is_udp(pair(r, 0).meta_uc_loc, 1, 7412));
    EXPECT_TRUE(is_udp(pair(r, 0).dfl_uc_loc, 1, 7413));
    EXPECT_TRUE(is_udp(pair(r, 1).meta_uc_loc, 2, 7412));
    EXPECT_TRUE(is_udp(pair(r, 1).dfl_uc_loc, 2, 7413));
    EXPECT_EQ(7400, r->meta_mc_loc.port);
    EXPECT_EQ(7401, r->dfl_mc_loc.port);
    EXPECT_EQ(1, r->sddp_proxies.pdp_reader.start_sn);
    EXPECT_EQ(-1, r->sddp_proxies.pub_writer.acknack_count);

    /* The record copied into a pool block is a complete, findable peer. */
    participant_proxy* peer = ptcp_proxy_create(p, false);
    ASSERT_NE(nullptr, peer);
    // Copies the whole block and not just the struct, because the locator pairs are stored in the
    // same block. The check of pair 1 below would fail if they were left behind.
    memcpy(peer, r, p->proxies.blk_size);
    EXPECT_EQ(peer, ptcp_get_proxy_with_name(p, "peer_a"));
    EXPECT_EQ(peer, ptcp_get_proxy_with_guid_prefix(p, &PEER_PREFIX));
    EXPECT_TRUE(is_udp(pair(peer, 1).dfl_uc_loc, 2, 7413));
    const rtps_guid g = ptcp_proxy_get_guid(peer);
    EXPECT_TRUE(rtps_guid_prefix_equal(&PEER_PREFIX, &g.prefix));
    EXPECT_TRUE(ptcp_proxy_liveliness_enable(peer)) << "the copy owns no timer yet";
}

// An announcement is usable with a default unicast locator and a metatraffic one, as in the
// ordinary case, or with the role of server or client even without any. Metatraffic alone is not
// enough.
TEST_F(ParticipantProxy, RolesAndUsability)
{
    struct {
        const char* what;
        pl_builder pl;
        bool usable, server, client;
    } cases[] = {
        {"ordinary", full_pdp(), true, false, false},
        {"server without locators", pl_builder().name("s").property("PARTICIPANT_TYPE", "SERVER"),
         true, true, false},
        {"client without locators", pl_builder().name("c").property("PARTICIPANT_TYPE", "CLIENT"),
         true, false, true},
        {"no locators", pl_builder().name("n"), false, false, false},
        {"metatraffic only", pl_builder().loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7412), false,
         false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.usable, parse(c.pl)) << c.what;
        // The flag is converted to bool first, so that it compares with the expected value
        // whatever its stored type.
        EXPECT_EQ(c.server, (bool)p->pdp_received->dserver_flag) << c.what;
        EXPECT_EQ(c.client, (bool)p->pdp_received->dclient_flag) << c.what;
    }

    /* A foreign vendor's properties are not this system's: no role. */
    EXPECT_FALSE(parse(pl_builder().name("f").property("PARTICIPANT_TYPE", "SERVER"), nullptr,
                       nullptr, rtps_vendor_id{{0x01, 0x10}}));
    EXPECT_FALSE(p->pdp_received->dserver_flag);

    uint32_t status = 0;
    // The status travels out through the pointer and is not part of the usable decision: a
    // complete announcement with status 3 still parses.
    EXPECT_TRUE(parse(full_pdp().u32_param(PID_STATUS_INFO, 3), nullptr, &status));
    EXPECT_EQ(3u, status);
}

/* The scratch record is reused for every received announcement: nothing of
 * the previous peer may survive into the next one, whatever the next one
 * carries or lacks. */
TEST_F(ParticipantProxy, NothingLeaksFromThePreviousParse)
{
    // As long as the name array itself, which leaves no room for the NUL. One character less is
    // the longest name accepted.
    const std::string long_name(MAX_PCTP_NAME_LEN, 'x');
    // The last row claims 200 bytes of name, but only the four sentinel bytes follow. The three
    // unusable rows carry no locators or a broken entry, so they can show that even a refused
    // parse leaves a clean record.
    struct {
        const char* what;
        pl_builder second;
        bool usable;
    } cases[] = {
        {"minimal",
         pl_builder()
             .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7500)
             .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7501),
         true},
        {"over-long name", pl_builder().name(long_name), false},
        {"name without NUL", pl_builder().name("abcd", 4, false), false},
        {"truncated list", pl_builder().u16(PID_ENTITY_NAME).u16(200), false},
    };
    for (auto& c : cases) {
        // Both roles are tried because a flag left over from the previous peer would do more than
        // look wrong: it would make an announcement without locators usable.
        for (const char* role : {"SERVER", "CLIENT"}) {
            participant_proxy* r = p->pdp_received;
            ASSERT_TRUE(parse(full_pdp("previous", role))) << c.what;
            // Dirties by hand what an announcement cannot set: local state, the timer descriptor
            // and the receive windows. Without this the checks below would pass on values that had
            // never changed.
            r->has_endpoints = 1;
            r->preferred = 1;
            r->dfl_uc_selector = 1;
            r->liveliness_td = 3;
            r->sddp_proxies.pub_reader.avail_bits = 9;
            r->sddp_proxies.pub_reader.recv_map[0] = 0xFFFFFFFFu;
            r->sddp_proxies.sub_writer.acknack_count = 42;

            EXPECT_EQ(c.usable, parse(c.second)) << c.what;
            const std::string ctx = std::string(c.what) + " after " + role;
            EXPECT_STREQ("", r->ptcp_name) << ctx;
            EXPECT_EQ(0u, r->session_id) << ctx;
            EXPECT_FALSE(r->dserver_flag || r->dclient_flag) << ctx;
            EXPECT_FALSE(r->has_endpoints || r->preferred || r->expects_inline_qos) << ctx;
            EXPECT_EQ(0u, r->avail_builtin_eps) << ctx;
            EXPECT_EQ(0u, r->zol_version) << ctx;
            // Back to the default of 100 s. The previous announcement said 20 s, and the second
            // one carries no lease at all.
            EXPECT_EQ(100, r->lease_duration.seconds) << ctx;
            EXPECT_EQ(2, r->proto_ver.major) << ctx;
            EXPECT_EQ(3, r->proto_ver.minor) << ctx;
            EXPECT_EQ(0, r->vendor_id.id[0] | r->vendor_id.id[1]) << ctx;
            EXPECT_TRUE(rtps_guid_prefix_equal(&GUIDPREFIX_UNKNOWN, &r->guid.prefix)) << ctx;
            EXPECT_EQ(0, r->dfl_uc_selector) << ctx;
            EXPECT_EQ(TIMER_DESC_INVALID, r->liveliness_td) << ctx;
            EXPECT_EQ(0, r->sddp_proxies.pub_reader.avail_bits) << ctx;
            EXPECT_EQ(0u, r->sddp_proxies.pub_reader.recv_map[0]) << ctx;
            EXPECT_EQ(-1, r->sddp_proxies.sub_writer.acknack_count) << ctx;
            EXPECT_TRUE(is_invalid(r->meta_mc_loc) && is_invalid(r->dfl_mc_loc)) << ctx;
            // The second link is checked because no row announces it. Its locators held ports 7412
            // and 7413 after the first parse and must now be invalid, not merely unused.
            EXPECT_TRUE(is_invalid(pair(r, 1).meta_uc_loc) && is_invalid(pair(r, 1).dfl_uc_loc))
                << ctx;
            if (c.usable) {
                EXPECT_EQ(7500, pair(r, 0).meta_uc_loc.port) << ctx;
            }
        }
    }
}

TEST_F(ParticipantProxy, NamesAreAlwaysTerminated)
{
    const std::string longest(MAX_PCTP_NAME_LEN - 1, 'n');
    participant_proxy* r = p->pdp_received;
    // Filled with a visible character, so a name stored without its NUL would run on into the
    // filler and fail the comparison.
    memset(r->ptcp_name, 'z', sizeof(r->ptcp_name));
    ASSERT_TRUE(parse(full_pdp(longest.c_str())));
    EXPECT_EQ(longest, std::string(r->ptcp_name));

    memset(r->ptcp_name, 'z', sizeof(r->ptcp_name));
    ptcp_proxy_init(r);
    // Looks at the last byte, which had been overwritten with 'z'. It shows that initialisation
    // clears the array to its end and not just the first character.
    EXPECT_EQ('\0', r->ptcp_name[MAX_PCTP_NAME_LEN - 1]);
    EXPECT_EQ(nullptr, r->ptcp);
    EXPECT_EQ(TIMER_DESC_INVALID, r->liveliness_td);
    EXPECT_EQ(100, r->lease_duration.seconds);
}

TEST_F(ParticipantProxy, ParseRefusesMissingArguments)
{
    bytes buf(8, 0);
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, buf.data(), buf.size());
    uint32_t status = 0;
    EXPECT_FALSE(ptcp_proxy_parse(p, p->pdp_received, nullptr, &p->property, &status, VENDOR_ID));
    EXPECT_FALSE(ptcp_proxy_parse(p, p->pdp_received, &cdr, nullptr, &status, VENDOR_ID));
    EXPECT_FALSE(ptcp_proxy_parse(p, nullptr, &cdr, &p->property, &status, VENDOR_ID));
    EXPECT_FALSE(
        ptcp_proxy_parse(nullptr, p->pdp_received, &cdr, &p->property, &status, VENDOR_ID));
    // Four calls but three lines: a missing participant has no name to print, so that call does
    // not add to this count.
    EXPECT_EQ(3u, logcap::count("Invaild parameter, ptcp_name: test_ptcp."));
    ptcp_proxy_init(nullptr);
    EXPECT_EQ(1u, logcap::count("ptcp_proxy is NULL."));
}

// Picks the first pair whose default locator lies on the master link. Links 0 and 1 have addresses
// ending in 1 and 2, so `master_last` 2 selects 1.
TEST_F(ParticipantProxy, DefaultUnicastSelector)
{
    participant_proxy* r = p->pdp_received;
    ASSERT_TRUE(parse(full_pdp()));
    struct {
        const char* what;
        uint8_t master_last;
        bool has_op;
        bool found;
        uint8_t selector; /* expected afterwards, starting from 7 */
    } const cases[] = {
        {"first link", 1, true, true, 0},
        {"second link", 2, true, true, 1},
        {"no link on the master subnet", 9, true, false, 7},
        {"transport cannot tell", 1, false, false, 7},
    };
    for (const auto& c : cases) {
        fake.master_last = c.master_last;
        fake.ops.detect_master_link = c.has_op ? fake_master_link : nullptr;
        // A value that no link has. Finding it unchanged afterwards proves that a failed search
        // does not write the selector.
        r->dfl_uc_selector = 7;
        EXPECT_EQ(c.found, ptcp_proxy_update_default_uc_seclotor(r, p)) << c.what;
        EXPECT_EQ(c.selector, r->dfl_uc_selector) << c.what;
    }
    EXPECT_FALSE(ptcp_proxy_update_default_uc_seclotor(r, nullptr));
    EXPECT_FALSE(ptcp_proxy_update_default_uc_seclotor(nullptr, p));
    EXPECT_EQ(1u, logcap::count("ptcp is NULL"));
    EXPECT_EQ(1u, logcap::count("ptcp_proxy is NULL, ptcp_name: test_ptcp."));
}

TEST_F(ParticipantProxy, DestroyClearsEveryReference)
{
    ASSERT_TRUE(parse(full_pdp()));
    participant_proxy* peer = ptcp_proxy_create(p, false);
    ASSERT_NE(nullptr, peer);
    // The copied record brings no timer, so the lease timer enabled next belongs to the pool block
    // alone.
    memcpy(peer, p->pdp_received, p->proxies.blk_size);
    ASSERT_TRUE(ptcp_proxy_liveliness_enable(peer));
    participant_proxy* sender = peer;
    p->msg_sender = &sender;
    p->recorder_proxy = peer;
    const uint16_t timers = timers_total();

    ptcp_proxy_destroy(peer);
    EXPECT_EQ(nullptr, sender);
    EXPECT_EQ(nullptr, p->recorder_proxy);
    EXPECT_EQ(nullptr, ptcp_get_proxy_with_name(p, "peer_a"));
    EXPECT_EQ(timers - 1, timers_total());
    // One report for one destroyed peer, with `online` false. Copying the record into the block by
    // hand reported nothing.
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(peer, changes[0].first);
    EXPECT_FALSE(changes[0].second);
}

/* ======================= built-in receive window ======================= */

rtps_sn sn_of(int64_t v)
{
    return rtps_sn_from_int64(v);
}

TEST(BuildinProxy, InitialState)
{
    buildin_writer_proxy wp;
    // Filled with a pattern that is wrong for each field checked, so a field that initialisation
    // skips cannot pass by luck.
    memset(&wp, 0xA5, sizeof(wp));
    buildin_writer_proxy_init(&wp);
    EXPECT_EQ(1, wp.acknack_count);
    EXPECT_EQ(-1, wp.heartbeat_count);
    EXPECT_EQ(1, wp.start_sn);
    EXPECT_EQ(0, wp.avail_bits);
    EXPECT_FALSE(wp.use_multicast || wp.suppress_unicast || wp.unknown_eid || wp.reliable);
    for (ulong_t w : wp.recv_map)
        EXPECT_EQ(0u, w);

    buildin_reader_proxy rp;
    memset(&rp, 0xA5, sizeof(rp));
    buildin_reader_proxy_init(&rp, true, 1);
    EXPECT_EQ(-1, rp.acknack_count);
    EXPECT_EQ(1, rp.durability_kind);
    EXPECT_TRUE(rp.reliable);
    EXPECT_FALSE(rp.use_multicast);
    EXPECT_EQ(1, rp.start_sn);
    EXPECT_EQ(0, rp.avail_bits);
    for (ulong_t w : rp.sent_map)
        EXPECT_EQ(0u, w);
}

// A number's place in the map is its distance from `start`, and the map holds places 0 to 255.
// Start 1 and number 256 give place 255 and a window of 256; number 257 would be place 256 and is
// dropped. Start 65530 and number 65535 give place 5, so 6 available.
TEST(BuildinProxy, WindowEdges)
{
    struct {
        const char* what;
        uint16_t start;
        int64_t sn;
        bool recorded;
        uint16_t avail_after;
    } const cases[] = {
        {"first", 1, 1, true, 1},
        {"bit 255", 1, 256, true, 256},
        {"bit 256: outside the map", 1, 257, false, 0},
        {"bit 257", 1, 258, false, 0},
        {"far beyond", 1, 70000, false, 0},
        {"before start", 10, 9, false, 0},
        {"start near the 16-bit end", 65530, 65535, true, 6},
        {"negative", 1, -5, false, 0},
    };
    for (const auto& c : cases) {
        buildin_writer_proxy wp;
        buildin_writer_proxy_init(&wp);
        wp.start_sn = c.start;
        const rtps_sn sn = sn_of(c.sn);
        buildin_writer_proxy_set_sn(&wp, &sn);
        EXPECT_EQ(c.avail_after, wp.avail_bits) << c.what;
        // Counting the bits of the whole map shows that a refused number left no trace, not even
        // in a wrong place after wrapping round.
        int set_bits = 0;
        for (ulong_t w : wp.recv_map)
            set_bits += __builtin_popcount(w);
        EXPECT_EQ(c.recorded ? 1 : 0, set_bits) << c.what;
        // Numbers before the start are left out, because they count as received without ever
        // having been recorded.
        if (c.sn >= c.start) {
            EXPECT_EQ(c.recorded, buildin_writer_proxy_test_sn(&wp, &sn)) << c.what;
        }
    }
}

TEST(BuildinProxy, AlreadyReceived)
{
    buildin_writer_proxy wp;
    buildin_writer_proxy_init(&wp);
    wp.start_sn = 10;
    // Sets places 0, 1 and 3, so the window is 4 long with a gap at number 12. The stray bit set
    // below sits at place 4, which is number 14, and must still read as not received.
    for (int64_t v : {10, 11, 13}) {
        const rtps_sn sn = sn_of(v);
        buildin_writer_proxy_set_sn(&wp, &sn);
    }
    ASSERT_EQ(4, wp.avail_bits);
    /* A stray bit at index avail_bits is outside the window, not a
     * reception. */
    bitmap_set_bit_be(4, wp.recv_map);
    struct {
        int64_t sn;
        bool received;
    } const cases[] = {
        {-1, true},  {0, true},  {9, true},   {10, true},   {11, true},
        {12, false}, {13, true}, {14, false}, {265, false}, {266, false},
    };
    for (const auto& c : cases) {
        const rtps_sn sn = sn_of(c.sn);
        EXPECT_EQ(c.received, buildin_writer_proxy_test_sn(&wp, &sn)) << c.sn;
    }

    /* A window that claims more than its map: reads stop at bit 255. */
    wp.avail_bits = 300;
    memset(wp.recv_map, 0xFF, sizeof(wp.recv_map));
    const rtps_sn last = sn_of(10 + 255), beyond = sn_of(10 + 256);
    EXPECT_TRUE(buildin_writer_proxy_test_sn(&wp, &last));
    EXPECT_FALSE(buildin_writer_proxy_test_sn(&wp, &beyond));
}

TEST(BuildinProxy, WindowResetAndGrowth)
{
    buildin_writer_proxy wp;
    buildin_writer_proxy_init(&wp);
    for (int64_t v : {1, 2, 3, 200}) {
        const rtps_sn sn = sn_of(v);
        buildin_writer_proxy_set_sn(&wp, &sn);
    }
    // Forgets receptions at and after the new start as well: 2 and 3 had arrived and are missing
    // again, while 1 counts as received because it lies before the window.
    buildin_writer_proxy_reset_window(&wp, 2);
    EXPECT_EQ(2, wp.start_sn);
    EXPECT_EQ(0, wp.avail_bits);
    for (ulong_t w : wp.recv_map)
        EXPECT_EQ(0u, w);
    const rtps_sn two = sn_of(2), three = sn_of(3), one = sn_of(1);
    EXPECT_FALSE(buildin_writer_proxy_test_sn(&wp, &two));
    EXPECT_FALSE(buildin_writer_proxy_test_sn(&wp, &three));
    EXPECT_TRUE(buildin_writer_proxy_test_sn(&wp, &one));

    // Growing never shrinks the window, so 3 after 5 stays 5, and it stops at the 256 places of
    // the map. 1 << 40 has zeros in its low 32 bits; cutting it to a narrower type before the
    // limit is applied would turn it into 0.
    struct {
        uint64_t bits;
        uint16_t avail;
    } const grow[] = {{5, 5}, {3, 5}, {255, 255}, {256, 256}, {257, 256}, {1ull << 40, 256}};
    for (const auto& g : grow) {
        buildin_writer_proxy_grow_window(&wp, g.bits);
        EXPECT_EQ(g.avail, wp.avail_bits) << g.bits;
    }
    /* Everything in the widened window is missing; the set covers 256. */
    rtps_sn_set set;
    // The limit of 1000 is cut to what a set can carry: 256 bits, eight words of ones.
    EXPECT_EQ(256, buildin_writer_proxy_to_sn_set(&wp, &set, 1000));
    EXPECT_EQ(256u, set.num_bits);
    for (uint32_t w : set.bitmap)
        EXPECT_EQ(0xFFFFFFFFu, w);
}

// Bit 0 is the highest bit of the first word and stands for the base, and a set bit means missing.
// With 1, 2 and 4 received, 3 is bit 2, or 0x20000000, and the set ends there with 3 bits. For
// start 5 with 40 missing, the base moves on by one whole word to 37, so 40 is bit 3, or
// 0x10000000.
TEST(BuildinProxy, AcknackSets)
{
    struct {
        const char* what;
        uint16_t start;
        std::vector<int64_t> received;
        uint16_t avail; /* forced afterwards when non-zero */
        // Limits how many missing numbers are placed, not how many bits the set spans: with 2, 4
        // and 6 missing and a limit of 2, the set names 2 and 4 and is 4 bits long. In the last
        // case bits 1 to 70 are set, 31 + 32 + 7 in three words, which makes 71 bits.
        uint16_t max_bits;
        uint32_t base, num_bits;
        std::vector<uint32_t> words;
        // The number of gaps placed in the set. A fresh window returns 0 although bit 0 asks for
        // its start, so the return value alone does not tell whether the set requests anything.
        uint16_t count;
    } const cases[] = {
        {"fresh: ask for start", 1, {}, 0, 256, 1, 1, {0x80000000u}, 0},
        {"1 2 4: only 3 missing", 1, {1, 2, 4}, 0, 256, 1, 3, {0x20000000u}, 1},
        {"all received", 1, {1, 2, 3}, 0, 256, 1, 1, {0}, 0},
        {"2 4 6 missing, two placed", 1, {1, 3, 5, 7}, 0, 2, 1, 4, {0x50000000u}, 2},
        {"2 4 6 missing, all placed", 1, {1, 3, 5, 7}, 0, 256, 1, 6, {0x54000000u}, 3},
        {"max 0 still names the first", 1, {1, 3, 5, 7}, 0, 0, 1, 2, {0x40000000u}, 1},
        {"missing in the second word",
         5,
         {5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
          23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41},
         0,
         256,
         37,
         4,
         {0x10000000u},
         1},
        {"missing beyond the received: window widened",
         1,
         {1},
         40,
         256,
         1,
         40,
         {0x7FFFFFFFu, 0xFF000000u},
         39},
        {"missing across three words, cut at max",
         1,
         {1},
         100,
         70,
         1,
         71,
         {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFE000000u},
         70},
    };
    for (const auto& c : cases) {
        buildin_writer_proxy wp;
        buildin_writer_proxy_init(&wp);
        wp.start_sn = c.start;
        for (int64_t v : c.received) {
            const rtps_sn sn = sn_of(v);
            buildin_writer_proxy_set_sn(&wp, &sn);
        }
        // Applied after the receptions, since recording a number sets the window just as far as
        // that number. Growing it adds missing places at the end, as a heartbeat for unseen data
        // would.
        if (c.avail != 0) buildin_writer_proxy_grow_window(&wp, c.avail);
        rtps_sn_set set;
        // Words that the conversion leaves unwritten would show this pattern. The loop below
        // expects zero in the words a case does not list.
        memset(&set, 0xEE, sizeof(set));
        EXPECT_EQ(c.count, buildin_writer_proxy_to_sn_set(&wp, &set, c.max_bits)) << c.what;
        EXPECT_EQ(0, set.base.high) << c.what;
        EXPECT_EQ(c.base, set.base.low) << c.what;
        EXPECT_EQ(c.num_bits, set.num_bits) << c.what;
        for (size_t i = 0; i < SNS_NITEMS; ++i)
            EXPECT_EQ(i < c.words.size() ? c.words[i] : 0u, set.bitmap[i]) << c.what << " w" << i;
        EXPECT_TRUE(rtps_sn_set_is_wellformed(&set)) << c.what;
    }
}

/* ======================= discovery control ======================= */

struct wheel_timer {
    timer_handler_fn fn;
    uint32_t ticks;
};

// Initialisation creates four timers but runs none, start enables them, and stop disables just the
// announcement. The return values separate the mistakes: -1 for a second initialisation, -3 for a
// stop before the start.
TEST_F(ParticipantProxy, DynamicDiscoveryLifecycle)
{
    ASSERT_EQ(0, ptcp_discovery_init(p));
    EXPECT_EQ(1u, logcap::count("participant [test_ptcp] DPDE inited successfully."));
    EXPECT_EQ(0u, logcap::count_containing("DPSE"));
    EXPECT_TRUE(p->dpde_inited);
    EXPECT_FALSE(p->dpse_inited);
    EXPECT_EQ(1u, p->pub_writer_hb_count);
    EXPECT_EQ(1u, p->sub_writer_hb_count);
    EXPECT_EQ(1u, p->p2p_writer_hb_count);
    EXPECT_EQ(4, timers_total());
    EXPECT_EQ(0, timers_active()) << "nothing runs before start";

    /* 3 s announcements, 5 s heartbeats at 5 ms per tick. */
    const struct {
        timer_desc_t td;
        wheel_timer want;
    } timers[] = {
        {p->pdp_announce_td, {ptcp_dpde_announce_timer, 600}},
        {p->pub_writer_hb_td, {ptcp_dpde_pub_writer_hb_timer, 1000}},
        {p->sub_writer_hb_td, {ptcp_dpde_sub_writer_hb_timer, 1000}},
        {p->p2p_writer_hb_td, {ptcp_dpde_p2p_writer_hb_timer, 1000}},
    };
    for (const auto& t : timers) {
        timer_handler* h = lumo_timer_wheel_get(&p->timer_wheel, t.td);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(t.want.fn, h->handler);
        EXPECT_EQ((void*)p, h->user_data);
        EXPECT_EQ(t.want.ticks, h->interval_ticks);
        EXPECT_TRUE(h->repeat);
    }

    logcap::clear();
    EXPECT_EQ(-1, ptcp_discovery_init(p)) << "a second initialisation";
    EXPECT_EQ(1u, logcap::count("Invalid parameter."));
    EXPECT_EQ(1u, logcap::count("Fail to init participant [test_ptcp] discovery."));
    EXPECT_EQ(4, timers_total());

    EXPECT_EQ(-3, ptcp_dpde_discovery_stop(p)) << "stop before start";
    // Has to be set before the start, which copies the participant's prefix into the key hash of
    // the endpoint announcement template.
    p->guid_prefix = PEER_PREFIX;
    ASSERT_EQ(0, ptcp_discovery_start(p));
    EXPECT_EQ(1u, logcap::count("participant [test_ptcp] DPDE start successfully."));
    EXPECT_TRUE(p->dpde_started);
    EXPECT_EQ(4, timers_active());
    EXPECT_TRUE(rtps_guid_prefix_equal(&p->guid_prefix, &p->edp_template->key_hash_value.prefix));
    for (const auto& t : timers)
        EXPECT_TRUE(lumo_timer_wheel_get(&p->timer_wheel, t.td)->enabled);

    ASSERT_EQ(0, ptcp_discovery_stop(p));
    EXPECT_EQ(1u, logcap::count("participant [test_ptcp] DPDE stop successfully."));
    EXPECT_FALSE(lumo_timer_wheel_get(&p->timer_wheel, p->pdp_announce_td)->enabled);
    EXPECT_EQ(3, timers_active()) << "heartbeats keep running";
    // 1200 ticks are 6 s, longer than the heartbeat interval of 1000 ticks, so the heartbeats come
    // due at least once and must still be active afterwards.
    for (int i = 0; i < 1200; ++i)
        ptcp_timer_handler(p);
    EXPECT_EQ(3, timers_active());
    EXPECT_EQ(0, ptcp_discovery_stop(p)) << "stop leaves the started flag";
    EXPECT_EQ(0, ptcp_discovery_start(p)) << "and a later start is accepted";
    EXPECT_EQ(4, timers_active());
}

// Static discovery needs the announcement timer alone. The heartbeat descriptors stay invalid, and
// after the stop no timer is active, where the dynamic variant keeps three.
TEST_F(ParticipantProxy, StaticDiscoveryLifecycle)
{
    test_config_opts o;
    o.edp_type = STATIC_EDP;
    bring_up(o);
    // Start before initialisation gives -1 here, because the timer does not exist yet. After
    // initialisation, a stop without a start gives -3 instead.
    EXPECT_EQ(-1, ptcp_dpse_discovery_start(p));
    EXPECT_EQ(1u, logcap::count("ptcp announce td hasn't been inited."));
    logcap::clear();

    ASSERT_EQ(0, ptcp_discovery_init(p));
    EXPECT_EQ(1u, logcap::count("participant [test_ptcp] DPSE inited successfully."));
    EXPECT_EQ(0u, logcap::count_containing("DPDE"));
    EXPECT_EQ(1, timers_total());
    timer_handler* h = lumo_timer_wheel_get(&p->timer_wheel, p->pdp_announce_td);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(ptcp_dpse_announce_timer, h->handler);
    EXPECT_EQ(600u, h->interval_ticks);
    EXPECT_EQ(TIMER_DESC_INVALID, p->pub_writer_hb_td);

    logcap::clear();
    EXPECT_EQ(-1, ptcp_discovery_init(p));
    EXPECT_EQ(1u, logcap::count("ptcp announce td has been already inited."));
    EXPECT_EQ(0u, logcap::count_containing("Invalid parameter"))
        << "the dynamic side declines silently";

    EXPECT_EQ(-3, ptcp_dpse_discovery_stop(p));
    ASSERT_EQ(0, ptcp_discovery_start(p));
    EXPECT_EQ(1, timers_active());
    ASSERT_EQ(0, ptcp_discovery_stop(p));
    EXPECT_EQ(0, timers_active());
    EXPECT_EQ(1u, logcap::count("participant [test_ptcp] DPSE stop successfully."));
}

// The general functions try the dynamic and the static variant, and the one that does not fit the
// participant declines. Hence they log their own line when neither accepts, while the variant that
// does not apply stays silent.
TEST_F(ParticipantProxy, ControlArgumentsAndOrder)
{
    using fn = int32_t (*)(participant*);
    for (fn f : {ptcp_discovery_init, ptcp_discovery_start, ptcp_discovery_stop})
        EXPECT_EQ(-1, f(nullptr));
    EXPECT_EQ(3u, logcap::count("Invaild parameter."));
    for (fn f : {ptcp_dpde_discovery_init, ptcp_dpde_discovery_start, ptcp_dpde_discovery_stop,
                 ptcp_dpse_discovery_init, ptcp_dpse_discovery_start, ptcp_dpse_discovery_stop})
        EXPECT_EQ(-1, f(nullptr));

    /* Dynamic participant: the static variant always declines, silently. */
    logcap::clear();
    for (fn f : {ptcp_dpse_discovery_init, ptcp_dpse_discovery_start, ptcp_dpse_discovery_stop})
        EXPECT_EQ(-1, f(p));
    EXPECT_TRUE(logcap::empty());

    EXPECT_EQ(-1, ptcp_dpde_discovery_start(p)) << "no announcement timer";
    EXPECT_EQ(-1, ptcp_discovery_start(p));
    EXPECT_EQ(1u, logcap::count("Fail to start participant [test_ptcp] discovery."));
    EXPECT_EQ(-1, ptcp_discovery_stop(p));
    EXPECT_EQ(1u, logcap::count("Fail to stop participant [test_ptcp] discovery."));

    /* A timer that exists without initialisation: start comes too early. */
    p->pdp_announce_td = lumo_timer_create(p, ptcp_dpde_announce_timer, p, 1);
    ASSERT_NE(TIMER_DESC_INVALID, p->pdp_announce_td);
    EXPECT_EQ(-3, ptcp_dpde_discovery_start(p));
    EXPECT_EQ(-3, ptcp_dpde_discovery_stop(p));
}

/* Timer shortage at each step: -2, and nothing is left behind. */
TEST_F(ParticipantProxy, InitWithoutTimersLeavesNothing)
{
    // Indexed by the number of free timer slots. With 2 free the announcement and publication
    // timers are created and the third request fails, which is entry 2, the subscription
    // heartbeat.
    const char* const fail[] = {
        "Fail to create ptcp liveliness timer.", "Fail to create pub writer hb timer.",
        "Fail to create sub writer hb timer.", "Fail to create p2p writer hb timer."};
    for (int free_slots = 0; free_slots < 4; ++free_slots) {
        bring_up();
        std::vector<timer_desc_t> fillers;
        // Uses up the timer pool until just the wanted number of blocks is left. The fillers are
        // never started; they exist to occupy blocks.
        while (mem_pool_free_blk_cnt(&p->timers) > (uint16_t)free_slots)
            fillers.push_back(lumo_timer_create(p, ptcp_dpde_announce_timer, nullptr, 0));
        const uint16_t before = timers_total();

        EXPECT_EQ(-2, ptcp_dpde_discovery_init(p)) << free_slots;
        // Counted before the second attempt below, which goes through the general function and
        // fails for the same shortage.
        EXPECT_EQ(1u, logcap::count(fail[free_slots])) << free_slots;
        // The timers created before the failing one have to be released again. With 3 free slots
        // that is three timers, and a single one kept would show in both this count and the free
        // blocks.
        EXPECT_EQ(before, timers_total()) << free_slots;
        EXPECT_EQ((uint16_t)free_slots, mem_pool_free_blk_cnt(&p->timers)) << free_slots;
        for (timer_desc_t td :
             {p->pdp_announce_td, p->pub_writer_hb_td, p->sub_writer_hb_td, p->p2p_writer_hb_td})
            EXPECT_EQ(TIMER_DESC_INVALID, td) << free_slots;
        EXPECT_FALSE(p->dpde_inited);
        EXPECT_EQ(-1, ptcp_discovery_init(p));
        EXPECT_EQ(1u, logcap::count("Fail to init participant [test_ptcp] discovery."));
    }
}

} // namespace

// test-labels: cross
/* Participant behaviour that needs no socket: the participant is brought up
 * by hand (timer wheel, proxy pool) over a recording transport. */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "log_capture.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo/lumo.h"
#include "lumo/rtps/message.h"
#include "test_config.h"

namespace
{

// One send as the transport saw it. The destination is copied by value, so a test may change or
// invalidate the peer's locator afterwards and still read the port that was used.
struct sent_msg {
    locator_t loc;
    uint32_t length;
};

/* Records every send; results are taken from `results` in turn (0 when it
 * runs out). */
struct fake_transport {
    // This member has to stay first: the participant holds only the address of `ops`, and
    // `fake_sendto` casts that address back to the enclosing record.
    struct transport ops;
    std::vector<sent_msg> sent;
    // Looked up by the position of the send in `sent`, not consumed. Clearing `sent` therefore
    // restarts the list at its first entry, while replacing `results` alone would go on at the old
    // position.
    std::vector<int32_t> results;
};

// Stands in for the transport's send function. The payload pointer is ignored, and just the
// destination and the length are recorded. With results {-47, 0} the first send returns -47, the
// second 0 and a third 0 again, because the list has run out.
int32_t fake_sendto(struct transport* self, const locator_t* dst, const uint8_t*, uint32_t length)
{
    auto* f = reinterpret_cast<fake_transport*>(self);
    f->sent.push_back({*dst, length});
    const size_t i = f->sent.size() - 1;
    return i < f->results.size() ? f->results[i] : 0;
}

locator_t udp_loc(uint16_t port, uint16_t kind = LOCATOR_KIND_UDPv4)
{
    locator_t l{};
    l.kind = kind;
    l.port = port;
    l.ipv4_addr[0] = 127;
    l.ipv4_addr[3] = 1;
    return l;
}

class ParticipantCore : public ::testing::Test
{
  protected:
    // May be called again inside a test to get a participant with other options. The new
    // configuration replaces the old one, which is then freed, so proxies and pointers taken
    // earlier must not be used any more. `fake.sent` and `fake.results` are not touched here;
    // tests that need them empty clear them.
    void bring_up(const test_config_opts& o = {})
    {
        cfg = test_config_make(o);
        p = &cfg->ptcp;
        fake.ops = {};
        fake.ops.sendto = fake_sendto;
        ASSERT_EQ(0, lumo_timer_init(p, LUMO_TIMER_DEFAULT_RESOLUTION));
        ASSERT_EQ(0, mem_pool_reset(&p->proxies));
        // The wheel is driven by hand, so the period is stored by hand too. The lease tests below
        // rest on it: a lease of 1 s lasts about 200 ticks, that is 5 ms per tick.
        p->timer_period_us = LUMO_TIMER_DEFAULT_RESOLUTION;
        p->ptransport = &fake.ops;
    }
    void SetUp() override
    {
        bring_up();
    }

    /* A remote participant as SPDP leaves it. */
    participant_proxy* add_proxy(const char* name, bool preferred = false,
                                 bool has_endpoints = false)
    {
        // Asked for without force. A full pool can then still hand out the block of an idle peer,
        // or return null, which is passed on to the caller to assert.
        participant_proxy* proxy = ptcp_proxy_create(p, false);
        if (proxy == nullptr) return nullptr;
        // Writes at most MAX_PCTP_NAME_LEN - 1 bytes and pads a shorter name with zeros. The last
        // byte of the array is not written, so termination of a name of full length rests on the
        // clean block.
        strncpy(proxy->ptcp_name, name, MAX_PCTP_NAME_LEN - 1);
        proxy->ptcp = p;
        proxy->preferred = preferred;
        proxy->has_endpoints = has_endpoints;
        // The prefix is derived from the first letter and the length of the name: "peer" gives 'p'
        // in byte 0 and 4 in byte 11. Two peers of one test need names that differ in one of
        // these, or a lookup by prefix could not tell them apart.
        proxy->guid.prefix.id[0] = (uint8_t)name[0];
        proxy->guid.prefix.id[11] = (uint8_t)strlen(name);
        // 100 s are 20000 ticks, far beyond what tests run that do not set a lease of their own,
        // so a peer does not expire by accident.
        proxy->lease_duration = {100, 0};
        // Link i gets metatraffic port 7410 + i and default port 7411 + i. Port 7411 is thus both
        // the default port of link 0 and the metatraffic port of link 1; the send tests tell them
        // apart by the sequence of ports.
        for (uint32_t i = 0; i < ptcp_local_locator_count(p); ++i) {
            ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(p, proxy, i);
            pair->meta_uc_loc = udp_loc((uint16_t)(7410 + i));
            pair->dfl_uc_loc = udp_loc((uint16_t)(7411 + i));
        }
        return proxy;
    }

    // Each handler call is one tick of the wheel. No real time passes, so 30000 ticks stand for
    // 150 s of lease time without any waiting.
    void tick(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            ptcp_timer_handler(p);
    }

    // Returns the number of timers that exist, whether they are running or not. A timer that is
    // merely stopped still counts, so a drop by one proves that it was released.
    uint16_t timers_in_use()
    {
        uint16_t total = 0, active = 0;
        lumo_timer_get_count(p, &total, &active);
        return total;
    }

    std::unique_ptr<test_config> cfg;
    // Points into `cfg` and owns nothing; `bring_up` sets it anew together with the configuration.
    participant* p = nullptr;
    fake_transport fake;
};

TEST_F(ParticipantCore, GuidPrefixLayoutAndFreshApplicationId)
{
    struct {
        uint8_t id;
        uint8_t instance[4];
    } const cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {1, {0x01, 0x00, 0x00, 0x00}},
        {119, {0x77, 0x00, 0x00, 0x00}},
    };
    // Shared by all ids and rounds, so an application id that comes back under another participant
    // id is caught as well. A repeat would leave fewer than the 24 entries expected at the end.
    std::set<uint32_t> app_ids;
    for (const auto& c : cases) {
        for (int round = 0; round < 8; ++round) {
            p->id = c.id;
            ptcp_guid_prefix_generate(p);
            const uint8_t* g = p->guid_prefix.id;
            const uint8_t host[4] = {0x7F, 0x00, 0x00, 0x01};
            EXPECT_EQ(0, memcmp(g + HOST_ID_OFF, host, 4));
            EXPECT_EQ(0, memcmp(g + INSTANCE_ID_OFF, c.instance, 4)) << "id " << (int)c.id;
            uint32_t app;
            // Copied out because the field has no guaranteed alignment in the byte array. Byte
            // order does not matter here, as the values are just compared for being different.
            memcpy(&app, g + APP_ID_OFF, 4);
            app_ids.insert(app);
        }
    }
    /* Back-to-back generations, even within one clock tick, never repeat. */
    EXPECT_EQ(3u * 8u, app_ids.size());
}

// The UDP rows follow the RTPS port rule: 7400 + 250 per domain, plus 10 or 11 for unicast, plus 2
// per participant id. Domain 1 with id 2 gives 7400 + 250 + 10 + 4 = 7664 for metatraffic and 7665
// for user data, and 7650 for the discovery multicast. Local and IPC locators are routed by their
// kind, with a port that fits no such rule.
TEST_F(ParticipantCore, ReceiveRouteByPortKindDomainAndId)
{
    struct {
        uint8_t domain, id;
        uint16_t kind, port;
        ptcp_rx_route route;
    } const cases[] = {
        {0, 0, LOCATOR_KIND_UDPv4, 7410, PTCP_RX_DISCARD_OWN}, /* own metatraffic unicast */
        {0, 0, LOCATOR_KIND_UDPv4, 7411, PTCP_RX_DISCARD_OWN}, /* own user unicast */
        {0, 0, LOCATOR_KIND_UDPv4, 7412, PTCP_RX_DROP},        /* id 1's port */
        {0, 0, LOCATOR_KIND_UDPv4, 7413, PTCP_RX_DROP},
        {0, 0, LOCATOR_KIND_UDPv4, 7400, PTCP_RX_DISCARD_OWN}, /* SPDP multicast */
        {0, 0, LOCATOR_KIND_UDPv4, 7401, PTCP_RX_DROP},        /* user multicast */
        {0, 0, LOCATOR_KIND_UDPv4, 7409, PTCP_RX_DROP},        /* no participant's port */
        {0, 0, LOCATOR_KIND_UDPv4, 7399, PTCP_RX_DROP},
        {0, 0, LOCATOR_KIND_UDPv4, 0, PTCP_RX_DROP},
        {0, 0, LOCATOR_KIND_UDPv4, 7660, PTCP_RX_DROP}, /* domain 1 */
        {0, 0, LOCATOR_KIND_UDPv4, 65400, PTCP_RX_DROP},
        {0, 0, LOCATOR_KIND_UDPv4, 65535, PTCP_RX_DROP},
        {0, 0, LOCATOR_KIND_LOCAL, 1234, PTCP_RX_KEEP_OWN},
        {0, 0, LOCATOR_KIND_IPC, 1234, PTCP_RX_DISCARD_OWN},
        {1, 2, LOCATOR_KIND_UDPv4, 7664, PTCP_RX_DISCARD_OWN},
        {1, 2, LOCATOR_KIND_UDPv4, 7665, PTCP_RX_DISCARD_OWN},
        {1, 2, LOCATOR_KIND_UDPv4, 7660, PTCP_RX_DROP}, /* id 0 of domain 1 */
        {1, 2, LOCATOR_KIND_UDPv4, 7650, PTCP_RX_DISCARD_OWN},
        {1, 2, LOCATOR_KIND_UDPv4, 7651, PTCP_RX_DROP},
        {1, 2, LOCATOR_KIND_UDPv4, 7414, PTCP_RX_DROP}, /* domain 0, id 2 */
        {1, 2, LOCATOR_KIND_UDPv4, 7400, PTCP_RX_DROP}, /* domain 0 multicast */
    };
    for (const auto& c : cases) {
        // Domain and id are changed on the live participant between calls, so the route must be
        // worked out from the current values and not from ports remembered at start.
        cfg->attr.domain_id = c.domain;
        p->id = c.id;
        locator_t l = udp_loc(c.port, c.kind);
        EXPECT_EQ(c.route, ptcp_recv_route(p, &l))
            << "domain " << (int)c.domain << " id " << (int)c.id << " kind " << c.kind << " port "
            << c.port;
    }
    EXPECT_EQ(PTCP_RX_DROP, ptcp_recv_route(p, nullptr));
    EXPECT_EQ(PTCP_RX_DROP, ptcp_recv_route(nullptr, nullptr));
}

TEST_F(ParticipantCore, ReceivedMessagesAreCheckedBeforeUse)
{
    ptcp_guid_prefix_generate(p);
    // A header followed by eight zero bytes. Only the magic and the version are filled in, so its
    // sender prefix is all zero and differs from the participant's generated one, which makes it a
    // message from a peer.
    std::vector<uint8_t> good(sizeof(message_header) + 8, 0);
    memcpy(good.data(), "RTPS", 4);
    good[4] = 2;
    good[5] = 3;
    std::vector<uint8_t> own = good;
    // The sender prefix starts at byte 8, after four bytes of magic, two of version and two of
    // vendor id. Writing the participant's own prefix there turns the message into an echo of
    // itself.
    memcpy(own.data() + 8, p->guid_prefix.id, GUID_PREFIX_SIZE);
    std::vector<uint8_t> bad_magic = good;
    // This copy and the next differ from the accepted message in a single byte, so a refusal can
    // have no other cause.
    bad_magic[3] = 'X';
    std::vector<uint8_t> bad_version = good;
    bad_version[4] = 1;

    struct {
        const char* what;
        const std::vector<uint8_t>* msg;
        // Kept apart from the vector so that one good message can also be cut short. One byte less
        // than a header must already be refused.
        size_t len;
        bool discard_own;
        bool accepted;
    } const cases[] = {
        {"empty", &good, 0, true, false},
        {"3 bytes", &good, 3, true, false},
        {"header minus one", &good, sizeof(message_header) - 1, true, false},
        {"bad magic", &bad_magic, bad_magic.size(), true, false},
        {"bad version", &bad_version, bad_version.size(), true, false},
        {"own echo", &own, own.size(), true, false},
        {"own on the local channel", &own, own.size(), false, true},
        {"peer", &good, good.size(), true, true},
    };
    for (const auto& c : cases) {
        /* Exact-size copies so that any over-read is seen by the sanitizer. */
        std::vector<uint8_t> buf(c.msg->begin(), c.msg->begin() + c.len);
        // The own message appears in the table twice: refused when `discard_own` is set, accepted
        // when it is not, as on the local channel. For the empty case the buffer has no bytes at
        // all, so its pointer may be null.
        EXPECT_EQ(c.accepted, msg_recv_process(p, buf.data(), (uint16_t)c.len, c.discard_own))
            << c.what;
    }

    /* The callback refuses what it cannot route without touching it. */
    locator_t l = udp_loc(7411);
    // The callback returns nothing, so there is no value to compare. The four calls spoil one
    // argument each (message, length, source locator, participant), and coming back from them is
    // the whole check.
    ptcp_recv_cb(p, nullptr, 10, &l);
    ptcp_recv_cb(p, good.data(), 0, &l);
    ptcp_recv_cb(p, good.data(), good.size(), nullptr);
    ptcp_recv_cb(nullptr, good.data(), good.size(), &l);
}

TEST_F(ParticipantCore, SendBufferToArgumentsAndSingleLink)
{
    const uint8_t msg[4] = {'R', 'T', 'P', 'S'};
    participant_proxy* peer = add_proxy("peer");
    ASSERT_NE(nullptr, peer);
    // The address of the entry inside the peer's own pair, not a copy. Later steps change its kind
    // in place and expect the next send to see that.
    locator_t* dfl = &ptcp_proxy_get_locator_pair(p, peer, 0)->dfl_uc_loc;

    // Missing or empty arguments give -1 before the transport is reached, also with backup links
    // asked for; the empty send list below confirms it.
    EXPECT_EQ(-1, ptcp_send_buffer_to(nullptr, msg, 4, dfl, false));
    EXPECT_EQ(-1, ptcp_send_buffer_to(p, nullptr, 4, dfl, false));
    EXPECT_EQ(-1, ptcp_send_buffer_to(p, msg, 0, dfl, false));
    EXPECT_EQ(-1, ptcp_send_buffer_to(p, msg, 4, nullptr, true));
    EXPECT_TRUE(fake.sent.empty());

    // The first result is an error, and it has to reach the caller unchanged. It also shows that
    // without backup a failed send is not tried again: the second entry is used up by the next
    // call.
    fake.results = {-47, 0};
    EXPECT_EQ(-47, ptcp_send_buffer_to(p, msg, 4, dfl, false));
    EXPECT_EQ(0, ptcp_send_buffer_to(p, msg, 4, dfl, true));
    ASSERT_EQ(2u, fake.sent.size()); /* one link: once with or without backup */
    EXPECT_EQ(7411, fake.sent[1].loc.port);

    fake.sent.clear();
    fake.results.clear();
    // A locator of invalid kind counts as nothing to send: the result is 0, not an error, and the
    // transport is not called. The same holds for the stray locator, which belongs to no peer.
    dfl->kind = LOCATOR_KIND_INVALID_U16;
    EXPECT_EQ(0, ptcp_send_buffer_to(p, msg, 4, dfl, true));
    locator_t stray = udp_loc(7411, LOCATOR_KIND_INVALID_U16);
    EXPECT_EQ(0, ptcp_send_buffer_to(p, msg, 4, &stray, true));
    EXPECT_TRUE(fake.sent.empty());

    /* A locator that belongs to no peer has no backup links. */
    locator_t mc = udp_loc(7400);
    EXPECT_EQ(0, ptcp_send_buffer_to(p, msg, 4, &mc, true));
    EXPECT_EQ(1u, fake.sent.size());
}

// With two links the peer's ports are 7410 and 7411 in pair 0, 7411 and 7412 in pair 1. Starting
// at a default locator may only step to default locators of later pairs, and likewise for
// metatraffic, so {7411, 7412} and {7410, 7411} are the two complete walks.
TEST_F(ParticipantCore, SendBufferToStepsBackupLinksWithinThePeersPairs)
{
    test_config_opts o;
    o.links = 2;
    o.max_proxies = 1; /* a pair index past the last link would read the next block */
    bring_up(o);
    const uint8_t msg[4] = {'R', 'T', 'P', 'S'};
    participant_proxy* peer = add_proxy("peer");
    ASSERT_NE(nullptr, peer);
    ptcp_locator_pair* p0 = ptcp_proxy_get_locator_pair(p, peer, 0);
    ptcp_locator_pair* p1 = ptcp_proxy_get_locator_pair(p, peer, 1);
    ASSERT_EQ(nullptr, ptcp_proxy_get_locator_pair(p, peer, 2));

    struct {
        const char* what;
        const locator_t* start;
        bool invalidate_p1;
        std::vector<uint16_t> ports;
    } const cases[] = {
        {"default pair 0", &p0->dfl_uc_loc, false, {7411, 7412}},
        {"meta pair 0", &p0->meta_uc_loc, false, {7410, 7411}},
        {"default pair 1 stops at the last link", &p1->dfl_uc_loc, false, {7412}},
        {"meta pair 1", &p1->meta_uc_loc, false, {7411}},
        {"second link not announced", &p0->dfl_uc_loc, true, {7411}},
    };
    for (const auto& c : cases) {
        // Set in every round, because the last case invalidates the locator in the shared peer and
        // a case added after it would otherwise inherit that.
        p1->dfl_uc_loc.kind =
            c.invalidate_p1 ? LOCATOR_KIND_INVALID_U16 : (uint16_t)LOCATOR_KIND_UDPv4;
        fake.sent.clear();
        fake.results = {-47, 0};
        // The first send fails with -47 and a second one succeeds. A walk over two links therefore
        // ends in 0, while a walk that had just one link to use returns the error.
        EXPECT_EQ(c.ports.size() == 2 ? 0 : -47, ptcp_send_buffer_to(p, msg, 4, c.start, true))
            << c.what;
        std::vector<uint16_t> ports;
        for (const auto& s : fake.sent)
            ports.push_back(s.loc.port);
        EXPECT_EQ(c.ports, ports) << c.what;
    }
}

// A peer is idle when it is neither preferred nor has endpoints. With force the first idle slot is
// taken, then the first busy one that is not preferred, and a preferred peer stays even if that
// means no block. For {preferred, busy, idle} the victim is therefore slot 2, not slot 1.
TEST_F(ParticipantCore, ProxyReclaimOrder)
{
    struct slot {
        bool preferred, has_endpoints;
    };
    struct {
        const char* what;
        slot slots[3];
        bool force;
        int victim; /* -1: none */
    } const cases[] = {
        {"full, newcomer not preferred, none idle",
         {{false, true}, {true, false}, {false, true}},
         false,
         -1},
        {"first idle non-preferred", {{true, false}, {false, true}, {false, false}}, true, 2},
        {"idle beats earlier busy", {{false, true}, {false, false}, {false, false}}, true, 1},
        {"busy only when no idle", {{true, false}, {false, true}, {true, true}}, true, 1},
        {"first busy non-preferred", {{false, true}, {true, false}, {false, true}}, true, 0},
        {"all preferred", {{true, false}, {true, true}, {true, false}}, true, -1},
    };
    for (const auto& c : cases) {
        test_config_opts o;
        o.max_proxies = 3;
        bring_up(o);
        participant_proxy* peers[3];
        // The participant stores the address of this variable, not its value. Reclaiming a peer
        // has to write null through that address, or the message being handled would go on with a
        // reused block.
        participant_proxy* sender = nullptr;
        p->msg_sender = &sender;
        for (int i = 0; i < 3; ++i) {
            const char name[2] = {(char)('a' + i), 0};
            peers[i] = add_proxy(name, c.slots[i].preferred, c.slots[i].has_endpoints);
            ASSERT_NE(nullptr, peers[i]);
            // Gives each peer a lease timer, so the timer count can show whether a reclaim
            // released exactly the victim's.
            ASSERT_TRUE(ptcp_proxy_liveliness_enable(peers[i]));
        }
        const uint16_t timers = timers_in_use();
        // Makes the victim the recorder and the current sender, so that there are references to
        // clear. It also shows that being the recorder does not protect a peer from a forced
        // reclaim, unlike the unforced one tested further down.
        if (c.victim >= 0) {
            p->recorder_proxy = peers[c.victim];
            sender = peers[c.victim];
        }

        participant_proxy* got = ptcp_proxy_create(p, c.force);
        if (c.victim < 0) {
            EXPECT_EQ(nullptr, got) << c.what;
            EXPECT_EQ(timers, timers_in_use()) << c.what;
            continue;
        }
        ASSERT_EQ(peers[c.victim], got) << c.what;
        /* The block comes back clean and nothing points at the old peer. */
        EXPECT_EQ('\0', got->ptcp_name[0]) << c.what;
        EXPECT_FALSE(got->preferred || got->has_endpoints) << c.what;
        EXPECT_EQ(TIMER_DESC_INVALID, got->liveliness_td) << c.what;
        EXPECT_EQ(timers - 1, timers_in_use()) << c.what;
        EXPECT_EQ(nullptr, p->recorder_proxy) << c.what;
        EXPECT_EQ(nullptr, sender) << c.what;
        // The block passes straight from the old peer to the newcomer, so the pool stays full:
        // three blocks in use before and after.
        EXPECT_EQ(0u, mem_pool_free_blk_cnt(&p->proxies)) << c.what;
    }
}

// Deactivation takes a peer out of use but keeps its block; destruction gives the block back.
// Without force a peer with endpoints is refused and keeps its timer.
TEST_F(ParticipantCore, DeactivateAndDestroy)
{
    participant_proxy* busy = add_proxy("busy", false, true);
    ASSERT_TRUE(ptcp_proxy_liveliness_enable(busy));
    const uint16_t timers = timers_in_use();

    EXPECT_FALSE(ptcp_proxy_deactivate(p, busy, false));
    EXPECT_NE(TIMER_DESC_INVALID, busy->liveliness_td);
    EXPECT_TRUE(ptcp_proxy_deactivate(p, busy, true));
    EXPECT_FALSE(busy->has_endpoints);
    EXPECT_EQ(TIMER_DESC_INVALID, busy->liveliness_td);
    EXPECT_EQ(timers - 1, timers_in_use());

    participant_proxy* sender = busy;
    p->msg_sender = &sender;
    p->recorder_proxy = busy;
    // Read after the deactivation, so the increase by one below belongs to the destroy call alone.
    const uint16_t free_before = mem_pool_free_blk_cnt(&p->proxies);
    ptcp_proxy_destroy(busy);
    EXPECT_EQ(free_before + 1, mem_pool_free_blk_cnt(&p->proxies));
    EXPECT_EQ(nullptr, sender);
    EXPECT_EQ(nullptr, p->recorder_proxy);
    ptcp_proxy_destroy(nullptr);
    /* Not a pool block: refused, nothing released. */
    ptcp_proxy_destroy(p->pdp_received);
    EXPECT_EQ(free_before + 1, mem_pool_free_blk_cnt(&p->proxies));
}

TEST_F(ParticipantCore, LeaseExpiryDrivenByTicks)
{
    // Marks cases in which the peer must survive the whole run; the second half of the check is
    // skipped for them.
    constexpr uint32_t NEVER = UINT32_MAX;
    // At 5 ms per tick 1 s is 200 ticks, hence the bounds 195 and 205. 0xFFFFFFFF ns are about
    // 4.29 s or 859 ticks, inside 800 to 900. Zero, negative and invalid leases shrink to one tick
    // instead of living for ever.
    struct {
        const char* what;
        duration_t lease;
        uint32_t alive_at; /* ticks after which it still exists */
        uint32_t gone_by;  /* ticks after which it is gone */
    } const cases[] = {
        {"infinite", RTPS_TIME_INFINITE, 30000, NEVER},
        {"one second", {1, 0}, 195, 205},
        {"zero: one tick", {0, 0}, 0, 3},
        {"one microsecond: one tick", {0, 1000}, 0, 3},
        {"negative: one tick", {-5, 0}, 0, 3},
        {"invalid time: one tick", RTPS_TIME_INVALID, 0, 3},
        {"beyond the wheel: clamped, still supervised", {0x7FFFFFFF, 0}, 30000, NEVER},
        {"nanoseconds over a second", {0, 0xFFFFFFFFu}, 800, 900},
    };
    for (const auto& c : cases) {
        bring_up();
        participant_proxy* peer = add_proxy("peer");
        ASSERT_NE(nullptr, peer);
        // Has to come before the timer is enabled, which takes its length from this field. The
        // 30000 ticks of the long cases exceed the 20000 of the default lease, so a peer still on
        // that default would be noticed.
        peer->lease_duration = c.lease;
        ASSERT_TRUE(ptcp_proxy_liveliness_enable(peer)) << c.what;
        tick(c.alive_at);
        EXPECT_EQ(peer, ptcp_get_proxy_with_name(p, "peer")) << c.what;
        if (c.gone_by != NEVER) {
            tick(c.gone_by - c.alive_at);
            EXPECT_EQ(nullptr, ptcp_get_proxy_with_name(p, "peer")) << c.what;
            EXPECT_EQ(0u, timers_in_use()) << c.what;
        }
    }
}

TEST_F(ParticipantCore, LeaseResetRestartsWithTheCurrentLease)
{
    participant_proxy* peer = add_proxy("peer");
    peer->lease_duration = {1, 0};
    ASSERT_TRUE(ptcp_proxy_liveliness_enable(peer));
    tick(150);
    // Restarts the full second. After 150 more ticks the peer is 300 ticks old, past its first
    // deadline at 200, yet alive; 60 further ticks make 210 since the reset, and it is gone.
    ptcp_proxy_liveliness_reset(peer);
    tick(150);
    EXPECT_EQ(peer, ptcp_get_proxy_with_name(p, "peer"));
    tick(60);
    EXPECT_EQ(nullptr, ptcp_get_proxy_with_name(p, "peer"));

    /* A later announcement shortens the lease. */
    peer = add_proxy("peer");
    peer->lease_duration = {100, 0};
    ASSERT_TRUE(ptcp_proxy_liveliness_enable(peer));
    peer->lease_duration = {1, 0};
    // The timer was started for 100 s, so the reset must read the lease again. Restarting it with
    // the old length would keep the peer for 20000 ticks instead of about 200.
    ptcp_proxy_liveliness_reset(peer);
    tick(205);
    EXPECT_EQ(nullptr, ptcp_get_proxy_with_name(p, "peer"));

    ptcp_proxy_liveliness_reset(nullptr);
    EXPECT_FALSE(ptcp_proxy_liveliness_enable(nullptr));
}

/* A configuration whose endpoint numbers cannot all be found is refused
 * before anything starts, with a line that names the endpoints. */
TEST(CoreInit, RefusesEndpointNumbersThatCannotBeFound)
{
    struct {
        const char* what;
        uint16_t readers[2];
        uint16_t writer;
        const char* line;
    } const cases[] = {
        {"readers share a number",
         {3, 3},
         1,
         "Reader [topic_a] and Reader [topic_b] have the same entity_id 3."},
        {"reader number 0",
         {1, 0},
         1,
         "Reader [topic_b] has entity_id 0: endpoint numbers start at 1."},
        {"writer number 0",
         {1, 2},
         0,
         "Writer [topic_a] has entity_id 0: endpoint numbers start at 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cfg = test_config_make();
        cfg->reader_attrs[0].ep_attr.entity_id = c.readers[0];
        cfg->reader_attrs[1].ep_attr.entity_id = c.readers[1];
        cfg->writer_attrs[0].ep_attr.entity_id = c.writer;
        // Configuration and setup may have logged already. The comparison below is with a list of
        // exactly one line, so leftovers or a second complaint would fail it.
        logcap::clear();
        EXPECT_EQ(-ERR_INVALID, lumo_participant_init(&cfg->ptcp));
        EXPECT_EQ(logcap::texts(), std::vector<std::string>({c.line}));
        EXPECT_FALSE(cfg->ptcp.inited);
    }
}

// An endpoint number is the first key byte times 256 plus the second, so the key {1, 1} asks for
// 257 and must not find endpoint 1. Readers and writers are numbered separately: number 1 names a
// reader and a writer here.
TEST_F(ParticipantCore, EndpointLookups)
{
    struct {
        uint8_t key1, key2, kind;
        int reader; /* index, -1 none */
        int writer;
    } const by_eid[] = {
        {0, 0, USER_DEFINED_READER_WITHOUT_KEY, -1, -1}, /* number 0 names none */
        {0, 1, USER_DEFINED_READER_WITHOUT_KEY, 0, 0},
        {0, 1, 0xFF, 0, 0}, /* the kind is not looked at */
        {0, 2, USER_DEFINED_READER_WITHOUT_KEY, 1, -1},
        {0, 3, USER_DEFINED_READER_WITHOUT_KEY, -1, -1},
        {1, 1, USER_DEFINED_READER_WITHOUT_KEY, -1, -1}, /* number 257 */
        {0xFF, 0xFF, USER_DEFINED_READER_WITHOUT_KEY, -1, -1},
    };
    for (const auto& c : by_eid) {
        rtps_entity_id eid = ENTITYID_INIT(0, c.key1, c.key2, c.kind);
        reader* r = ptcp_get_reader_with_eid(p, eid);
        writer* w = ptcp_get_writer_with_eid(p, eid);
        EXPECT_EQ(c.reader < 0 ? nullptr : &cfg->readers[c.reader], r) << (int)c.key2;
        EXPECT_EQ(c.writer < 0 ? nullptr : &cfg->writers[c.writer], w) << (int)c.key2;
    }
    EXPECT_EQ(nullptr, ptcp_get_reader_with_eid(nullptr, ENTITYID_UNKNOWN));

    /* Numbers need not follow the array: received submessages still find
     * their endpoint (the only reader may well be number 2). */
    struct numbering {
        uint16_t readers[2];
        uint8_t reader_num;
        uint16_t writer;
        uint16_t ask;
        int reader; /* index, -1 none */
        int writer_idx;
    } const renumbered[] = {
        {{7, 2}, 2, 5, 7, 0, -1},
        {{7, 2}, 2, 5, 2, 1, -1},
        {{7, 2}, 2, 5, 1, -1, -1},
        {{7, 2}, 2, 5, 5, -1, 0},
        {{2, 1}, 1, 1, 2, 0, -1},
        {{2, 1}, 1, 1, 1, -1, 0},
        {{0x0102, 3}, 2, 0x0201, 0x0102, 0, -1},
        {{0x0102, 3}, 2, 0x0201, 0x0201, -1, 0},
    };
    for (const auto& c : renumbered) {
        cfg->reader_attrs[0].ep_attr.entity_id = c.readers[0];
        cfg->reader_attrs[1].ep_attr.entity_id = c.readers[1];
        cfg->attr.reader_num = c.reader_num;
        cfg->writer_attrs[0].ep_attr.entity_id = c.writer;
        rtps_entity_id eid = ENTITYID_INIT(0, (uint8_t)(c.ask >> 8), (uint8_t)c.ask, 0x04);
        EXPECT_EQ(c.reader < 0 ? nullptr : &cfg->readers[c.reader],
                  ptcp_get_reader_with_eid(p, eid))
            << c.ask;
        EXPECT_EQ(c.writer_idx < 0 ? nullptr : &cfg->writers[c.writer_idx],
                  ptcp_get_writer_with_eid(p, eid))
            << c.ask;
    }
    // Puts the default numbering and reader count back, because the lookups and the loop over all
    // readers below count on them.
    cfg->attr.reader_num = TEST_CONFIG_READERS;
    cfg->reader_attrs[0].ep_attr.entity_id = 1;
    cfg->reader_attrs[1].ep_attr.entity_id = 2;
    cfg->writer_attrs[0].ep_attr.entity_id = 1;

    EXPECT_EQ(&cfg->readers[1], ptcp_get_reader_with_topic(p, "topic_b"));
    EXPECT_EQ(&cfg->writers[0], ptcp_get_writer_with_topic(p, "topic_a"));
    EXPECT_EQ(&cfg->readers[0], ptcp_get_reader_with_type(p, "Test::Type"));
    EXPECT_EQ(&cfg->writers[0], ptcp_get_writer_with_type(p, "Test::Type"));
    EXPECT_EQ(&cfg->readers[1], ptcp_get_reader_with_key(p, "r1"));
    EXPECT_EQ(&cfg->writers[0], ptcp_get_writer_with_key(p, "w0"));
    // "topic_" is a true prefix of existing names, so it shows that whole strings are compared.
    // Null and the empty string find nothing either.
    for (const char* bad : {(const char*)nullptr, "", "topic_c", "topic_"}) {
        EXPECT_EQ(nullptr, ptcp_get_reader_with_topic(p, bad));
        EXPECT_EQ(nullptr, ptcp_get_writer_with_key(p, bad));
    }
    EXPECT_EQ(nullptr, ptcp_get_reader_with_topic(nullptr, "topic_a"));

    int visited = 0;
    reader* r;
    foreach_ptcp_reader(p, r)
    {
        EXPECT_EQ(&cfg->readers[visited], r);
        ++visited;
    }
    EXPECT_EQ(TEST_CONFIG_READERS, visited);

    EXPECT_EQ(nullptr, ptcp_locator_udp_ipaddr(p, 1));
    ASSERT_NE(nullptr, ptcp_locator_udp_ipaddr(p, 0));
    locator_t* mc = ptcp_get_builtin_multicast(p);
    ASSERT_NE(nullptr, mc);
    EXPECT_EQ(7400, mc->port);
    EXPECT_EQ(239, mc->ipv4_addr[0]);
}

TEST_F(ParticipantCore, RemoteParticipantLookupsAndPreference)
{
    // The null entry sits between two names on purpose: a search for a name that is not listed
    // runs into it and must not read through it.
    static const char* const preferred[] = {"alpha", nullptr, "gamma"};
    test_config_opts o;
    o.preferred_list = preferred;
    o.preferred_list_num = 3;
    bring_up(o);
    participant_proxy* a = add_proxy("alpha");
    participant_proxy* b = add_proxy("beta");
    EXPECT_EQ(b, ptcp_get_proxy_with_name(p, "beta"));
    EXPECT_EQ(nullptr, ptcp_get_proxy_with_name(p, "gamma"));
    EXPECT_EQ(nullptr, ptcp_get_proxy_with_name(p, ""));
    EXPECT_EQ(a, ptcp_get_proxy_with_guid_prefix(p, &a->guid.prefix));
    rtps_guid_prefix other = b->guid.prefix;
    // Flips one bit in the middle of the prefix, in a byte that `add_proxy` does not set, so a
    // comparison of the first or last bytes alone would still match.
    other.id[5] ^= 1;
    EXPECT_EQ(nullptr, ptcp_get_proxy_with_guid_prefix(p, &other));
    EXPECT_TRUE(ptcp_detect_preferred_proxy(p, a));
    EXPECT_FALSE(ptcp_detect_preferred_proxy(p, b));
}

TEST_F(ParticipantCore, InitRefusesConfigurationsItCannotServe)
{
    struct {
        const char* what;
        void (*spoil)(test_config*);
        // Blocks of a wrong size belong to the participant, not to the attributes, so that case
        // cannot fail for `ptcp_create`.
        bool attr_unusable; /* ptcp_create, which sizes its own blocks, fails too */
    } const cases[] = {
        {"no UDP record", [](test_config* c) { c->attr.trans_info.udp = nullptr; }, true},
        {"no interface", [](test_config* c) { c->udp.info_cnt = 0; }, true},
        {"no interface list", [](test_config* c) { c->udp.info = nullptr; }, true},
        {"proxy blocks too small for the links",
         [](test_config* c) {
             c->udp.info_cnt = 2;
             c->ptcp.proxies.blk_size = (uint16_t)PTCP_PROXY_ELEM_SIZE(1);
         },
         false},
    };
    for (const auto& c : cases) {
        // A new configuration per case, since `spoil` damages it for good.
        auto fresh = test_config_make();
        c.spoil(fresh.get());
        EXPECT_EQ(-ERR_INVALID, ptcp_init(&fresh->ptcp, &fresh->attr)) << c.what;
        EXPECT_FALSE(fresh->ptcp.inited) << c.what;
        if (c.attr_unusable) {
            EXPECT_EQ(nullptr, ptcp_create(&fresh->attr)) << c.what;
        }
    }
    EXPECT_EQ(-ERR_INVALID, ptcp_init(nullptr, &cfg->attr));
    EXPECT_EQ(-ERR_INVALID, ptcp_init(p, nullptr));
    EXPECT_EQ(nullptr, ptcp_create(nullptr));
    EXPECT_FALSE(ptcp_destroy(nullptr));
}

TEST_F(ParticipantCore, RemoveLocalEndpoint)
{
    EXPECT_FALSE(ptcp_remove_reader(p, nullptr));
    EXPECT_FALSE(ptcp_remove_writer(nullptr, &cfg->writers[0]));
    // Gives the reader a deadline timer by hand. It is the only timer in the wheel, so the count
    // of 0 after the removal proves that it was released with the reader.
    cfg->readers[0].deadline_td = lumo_timer_create(
        p, [](void*) {}, nullptr, 0);
    ASSERT_NE(TIMER_DESC_INVALID, cfg->readers[0].deadline_td);
    EXPECT_TRUE(ptcp_remove_reader(p, &cfg->readers[0]));
    EXPECT_EQ(TIMER_DESC_INVALID, cfg->readers[0].deadline_td);
    EXPECT_EQ(0u, timers_in_use());
    EXPECT_TRUE(ptcp_remove_writer(p, &cfg->writers[0]));
}

} // namespace

namespace
{

/* A newcomer to a full pool takes the place of the idle remote participant
 * heard longest ago; participants in use, preferred, the recorder and the
 * participant itself on the local channel keep theirs. */
TEST_F(ParticipantCore, NewcomerTakesThePlaceOfTheIdleOneHeardLongestAgo)
{
    struct slot {
        bool preferred, busy, recorder, own;
        uint32_t silent_ms; /* since it was last heard */
    };
    struct {
        const char* what;
        slot slots[3];
        int victim; /* -1: none, the newcomer is refused */
    } const cases[] = {
        {"the one heard longest ago",
         {{false, false, false, false, 100},
          {false, false, false, false, 900},
          {false, false, false, false, 500}},
         1},
        {"busy ones stay however quiet",
         {{false, true, false, false, 9000},
          {false, false, false, false, 10},
          {false, true, false, false, 8000}},
         1},
        {"preferred, recorder and own stay",
         {{true, false, false, false, 9000},
          {false, false, true, false, 9000},
          {false, false, false, true, 9000}},
         -1},
        {"nothing idle",
         {{false, true, false, false, 0},
          {true, false, false, false, 0},
          {false, true, false, false, 0}},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_config_opts o;
        o.max_proxies = 3;
        bring_up(o);
        participant_proxy* peers[3];
        // Read once, so the three silences are measured from the same moment. The subtraction
        // below is unsigned and may wrap soon after the clock starts; the difference stays right
        // all the same.
        const uint32_t now = lumo_log_limit_now_ms();
        for (int i = 0; i < 3; ++i) {
            const char name[2] = {(char)('a' + i), 0};
            const slot& s = c.slots[i];
            peers[i] = add_proxy(name, s.preferred, s.busy);
            ASSERT_NE(nullptr, peers[i]);
            peers[i]->heard_ms = now - s.silent_ms;
            if (s.recorder) p->recorder_proxy = peers[i];
            if (s.own) peers[i]->guid.prefix = p->guid_prefix;
        }
        // Log and counters are cleared after the peers are set up, so what is counted afterwards
        // comes from the newcomer alone.
        logcap::clear();
        rx_faults_reset(&p->rx_faults);
        participant_proxy* got = ptcp_proxy_create(p, false);
        if (c.victim < 0) {
            EXPECT_EQ(nullptr, got);
            EXPECT_EQ(0u, rx_faults_count(&p->rx_faults, RX_FAULT_PTCP_DISPLACED));
            continue;
        }
        EXPECT_EQ(peers[c.victim], got);
        // The name in the log is that of the displaced peer, not of the newcomer: for victim 1 it
        // is "b".
        EXPECT_EQ(logcap::texts(), std::vector<std::string>{
                                       logcap::format("ptcp proxy reclaimed: %c", 'a' + c.victim)});
        EXPECT_EQ(1u, rx_faults_count(&p->rx_faults, RX_FAULT_PTCP_DISPLACED));
    }
}

/* A remote participant counts as stopped after a silence longer than its
 * quiet limit: its lease while its pace is unknown, else 1.5 times the
 * longest silence heard from it, at least 1 s, at most its lease. */
TEST_F(ParticipantCore, QuietLimitFollowsThePaceHeard)
{
    struct {
        const char* what;
        bool pace_known;
        std::vector<uint32_t> gaps; /* between messages heard after the first */
        int32_t lease_s;
        uint32_t limit_ms;
    } const cases[] = {
        {"pace unknown: the lease", false, {3000}, 20, 20000},
        {"1.5 times the longest silence", true, {100, 3000, 200}, 20, 4500},
        {"never below 1 s", true, {50, 50}, 20, 1000},
        {"never above the lease", true, {9000}, 10, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        participant_proxy* peer = add_proxy("peer");
        ASSERT_NE(nullptr, peer);
        peer->lease_duration = {c.lease_s, 0};
        uint32_t t = 5000;
        peer->heard_ms = t;
        peer->silence_ms = 0;
        for (uint32_t g : c.gaps)
            ptcp_proxy_heard(peer, t += g);
        // As an unsigned difference this would be a silence of over four billion milliseconds. It
        // must not move the last-heard time back either, or the peer would count as stopped ten
        // milliseconds early in the check below.
        ptcp_proxy_heard(peer, t - 10); /* an older clock read is no silence */
        peer->cadence_known = c.pace_known;
        EXPECT_EQ(c.limit_ms, ptcp_proxy_quiet_limit_ms(peer));
        // The limit itself still counts as alive; one millisecond more does not.
        EXPECT_FALSE(ptcp_proxy_stopped(peer, t + c.limit_ms));
        EXPECT_TRUE(ptcp_proxy_stopped(peer, t + c.limit_ms + 1));
        ptcp_proxy_destroy(peer);
    }
}

} // namespace

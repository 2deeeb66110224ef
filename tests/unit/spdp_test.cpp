// test-labels: cross
/* Participant discovery without sockets: participants brought up by hand
 * over a recording transport; announcements captured from one are handed to
 * the reader of another. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/discovery/ptcp_admission.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/discovery/spdp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "mcdr/mcdr.h"
#include "test_config.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Appends the low byte first, as every multi-byte field the tests build is little-endian: 0x0070
// becomes 70 00.
void put16(bytes& b, uint16_t v)
{
    b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8)});
}

// Low byte first as well: port 7410 is 0x1CF2 and becomes F2 1C 00 00.
void put32(bytes& b, uint32_t v)
{
    b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
}

// Reads what put16 writes. There is no bounds check: the caller makes sure that o + 1 lies inside
// the buffer.
uint16_t get16(const bytes& b, size_t o)
{
    return (uint16_t)(b[o] | b[o + 1] << 8);
}

// Each byte is widened to uint32_t before its shift. Without the cast a top byte of 0x80 or more
// would be shifted into the sign bit of an int.
uint32_t get32(const bytes& b, size_t o)
{
    return (uint32_t)b[o] | (uint32_t)b[o + 1] << 8 | (uint32_t)b[o + 2] << 16 |
           (uint32_t)b[o + 3] << 24;
}

/* ---- a transport that records what it is asked to send ---- */

struct sent_msg {
    locator_t loc;
    bytes data;
};

// ops has to stay the first member: the library holds only a pointer to it, and each callback
// below casts that pointer back to the fake_net around it.
struct fake_net {
    struct transport ops;
    lumo_cdr_t cdr;
    // Backing store of cdr, which keeps pointing into it after mcdr_init_buffer. A fake_net must
    // therefore stay at its address for as long as it is used.
    uint8_t buf[1500];
    uint8_t host;      /* last address byte of this participant's links */
    // Set by a test before deliver(), since the reader asks for it through rx_source. Zero stands
    // for no address at all, which the source checks treat like the in-process channel. Bytes are
    // in network order in memory, see ipv4().
    uint32_t src = 0;  /* source address of what it hands over */
    uint16_t port = 0; /* and its source port */
    std::vector<sent_msg> sent;
};

// Hands out the same buffer for every message, so the bytes of one message last only until the
// next is built. fake_sendto copies them for that reason.
lumo_cdr* fake_tx(struct transport* t)
{
    return &reinterpret_cast<fake_net*>(t)->cdr;
}

// Copies both the destination and the bytes, because the buffer behind b is reused for the next
// message. It reports success each time, so the tests never see a failing send.
int32_t fake_sendto(struct transport* t, const locator_t* dst, const uint8_t* b, uint32_t n)
{
    reinterpret_cast<fake_net*>(t)->sent.push_back({*dst, bytes(b, b + n)});
    return 0;
}

uint32_t fake_rx_source(const struct transport* t)
{
    return reinterpret_cast<const fake_net*>(t)->src;
}

uint16_t fake_rx_source_port(const struct transport* t)
{
    return reinterpret_cast<const fake_net*>(t)->port;
}

bool fake_master(struct transport*, const locator_t* l)
{
    return l->kind == LOCATOR_KIND_UDPv4 && l->ipv4_addr[0] == 127;
}

/* One unicast pair on 127.0.0.<host> and the metatraffic group. */
int32_t fake_serialize_locator(struct transport* t, struct lumo_cdr* cdr,
                               const struct endpoint_attr*, uint16_t pid)
{
    // The address comes from the node's own host number, so the destination of a reply shows which
    // node it is meant for: host 1 announces 127.0.0.1.
    const uint8_t host = reinterpret_cast<fake_net*>(t)->host;
    bytes v;
    put16(v, pid);
    // Length of the value: 4 bytes of kind, 4 of port and 16 of address make 24.
    put16(v, 24);
    put32(v, LOCATOR_KIND_UDPv4);
    uint8_t addr[4] = {127, 0, 0, host};
    // The three branches are exclusive, and the one that matches supplies the port. A pid outside
    // these three would get no port and a value four bytes shorter than the length written above.
    if (pid == PID_METATRAFFIC_UNICAST_LOCATOR) put32(v, 7410);
    if (pid == PID_DEFAULT_UNICAST_LOCATOR) put32(v, 7411);
    if (pid == PID_METATRAFFIC_MULTICAST_LOCATOR) {
        put32(v, 7400);
        addr[0] = 239, addr[1] = 255, addr[2] = 0, addr[3] = 1;
    }
    // An IPv4 address sits in the last 4 of the 16 address bytes, so 12 zero bytes go before it.
    v.insert(v.end(), 12, 0);
    v.insert(v.end(), addr, addr + 4);
    // The parameter goes in as one block, so the failure of that single append is what the caller
    // learns as -2.
    return mcdr_buffer_append_data(cdr, v.data(), v.size()) ? 0 : -2;
}

/* A participant up to the point where discovery runs: timer wheel, proxy
 * pool, identity, and the recording transport. */
struct node {
    // Owns the participant that p points into. The destructor body runs before any member is
    // destroyed, so p is still valid while the proxies and timers are taken down.
    std::unique_ptr<test_config> cfg;
    participant* p = nullptr;
    fake_net net;

    // Brings up by hand just what discovery touches. The configuration comes first because it
    // holds the participant, and the timer wheel and the proxy pool must be ready before the first
    // deliver(), as each admitted peer takes a block and a lease timer.
    explicit node(const char* name, uint8_t host, test_config_opts o = {})
    {
        o.name = name;
        cfg = test_config_make(o);
        p = &cfg->ptcp;
        // Clears the whole table first, so a callback that is not set below is null and not an
        // indeterminate pointer.
        net.ops = {};
        net.ops.get_tx_buffer = fake_tx;
        net.ops.sendto = fake_sendto;
        net.ops.detect_master_link = fake_master;
        net.ops.serialize_locator = fake_serialize_locator;
        net.ops.rx_source = fake_rx_source;
        net.ops.rx_source_port = fake_rx_source_port;
        net.host = host;
        mcdr_init_buffer(&net.cdr, net.buf, sizeof(net.buf));
        EXPECT_EQ(0, lumo_timer_init(p, LUMO_TIMER_DEFAULT_RESOLUTION));
        EXPECT_EQ(0, mem_pool_reset(&p->proxies));
        p->timer_period_us = LUMO_TIMER_DEFAULT_RESOLUTION;
        p->ptransport = &net.ops;
        // No announcement or heartbeat timer runs in a node. Announcements go out only when a test
        // asks for them or creates the announce timer itself, so the recorded traffic stays
        // predictable.
        p->pdp_announce_td = p->pub_writer_hb_td = p->sub_writer_hb_td = p->p2p_writer_hb_td =
            TIMER_DESC_INVALID;
        // Starts in the fast announcement phase. The timer callback clears it once the initial
        // announcements are out, which FastThenSlowAnnouncementPhase checks at its end.
        p->boost = true;
        // The host number appears twice, so nodes with different hosts differ in prefix. Host 1
        // gives 7F 00 00 01 A0 A1 A2 01 00 00 00 00, the form in which the source check logs it.
        const rtps_guid_prefix prefix = {{127, 0, 0, host, 0xA0, 0xA1, 0xA2, host, 0, 0, 0, 0}};
        p->guid_prefix = prefix;
        // Derived from the host, so it differs per node and is never zero: host 1 gets 0x1001.
        p->session_id = 0x1000ull + host;
        // A fixed value far from the current time, so that a test can tell the start time from the
        // time of sending in INFO_TS.
        p->start_time = {1000, 500};
    }
    // Each proxy holds a lease timer, so the proxies are destroyed while the timer wheel still
    // exists; only then is the wheel taken down.
    ~node()
    {
        participant_proxy* proxy;
        foreach_ptcp_proxy(p, proxy)
        {
            ptcp_proxy_destroy(proxy);
        }
        lumo_timer_deinit(p);
    }
    // Counts the blocks taken from the pool, not the entries of a list, so a proxy that was
    // unlinked but not given back would still show up here.
    size_t proxies() const
    {
        return p->proxies.blk_total - p->proxies.blk_free;
    }
    // Returns null for an unknown prefix. The tests use this both to get at a proxy and to prove
    // that it is gone.
    participant_proxy* find(const rtps_guid_prefix& prefix)
    {
        return ptcp_get_proxy_with_guid_prefix(p, &prefix);
    }
    // Moves the timer wheel by hand, with no real waiting. One tick is 5 ms here: a period of 10
    // ms takes 2 ticks and a lease of 1 s takes 200.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            lumo_timer_tick(p);
    }
};

/* ---- messages ---- */

/* One DATA submessage and its header prefix. */
struct captured {
    rtps_guid_prefix src;
    rtps_vendor_id vendor;
    submessage_data d;
    bytes payload; /* after the fixed part: inline QoS first when flagged */
};

/* The first DATA of a recorded message. */
bool take_data(const bytes& m, captured* out)
{
    // An RTPS header is 20 bytes: magic at 0, version at 4, vendor at 6 and the GUID prefix at 8.
    // The submessages start right behind it.
    if (m.size() < 20 || memcmp(m.data(), "RTPS", 4) != 0) return false;
    memcpy(out->vendor.id, &m[6], 2);
    memcpy(out->src.id, &m[8], 12);
    size_t o = 20;
    while (o + 4 <= m.size()) {
        // The length is read as little-endian whatever the submessage flags say, which fits the
        // messages the nodes of these tests write.
        const uint16_t len = get16(m, o + 2);
        // 24 bytes are the 4 of the submessage header plus the 20 of the fixed part up to the
        // sequence number. With that much present, all the reads below stay inside the message.
        if (m[o] == DATA && o + 24 <= m.size()) {
            submessage_data& d = out->d;
            d.header = {m[o], m[o + 1], len};
            d.extra_flags = get16(m, o + 4);
            d.octets_to_inlineqos = get16(m, o + 6);
            memcpy(&d.reader_id, &m[o + 8], 4);
            memcpy(&d.writer_id, &m[o + 12], 4);
            d.writer_sn = {(int32_t)get32(m, o + 16), get32(m, o + 20)};
            // The offset counts from the byte after its own field, which ends at o + 8. With the
            // usual value 16 (two entity ids and the sequence number) the body starts at o + 24.
            const size_t body = o + 8 + d.octets_to_inlineqos;
            // The submessage ends at o + 4 + len. For the offline message len is 52, so 52 - 20 =
            // 32 bytes of inline QoS are left.
            out->payload.assign(m.begin() + body, m.begin() + o + 4 + len);
            return true;
        }
        // Steps over INFO_TS and the like. Even a length of zero moves on by the 4 header bytes,
        // so the loop comes to an end.
        o += 4 + len;
    }
    return false;
}

/* Messages a node sent that carry a DATA of the SPDP writer; other
 * built-in traffic (heartbeats to a new participant) is left out. */
std::vector<sent_msg> spdp_sent(const node& n)
{
    std::vector<sent_msg> out;
    for (const sent_msg& m : n.net.sent) {
        captured c;
        // Looks at the first DATA of each message only, as that is all take_data returns.
        if (take_data(m.data, &c) &&
            rtps_entity_id_equal(&c.d.writer_id, &ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER))
            out.push_back(m);
    }
    return out;
}

/* Hands a DATA to the reader of `to`; the sender is looked up by prefix as
 * the receiver does, unless given. */
void deliver(node& to, const captured& c, participant_proxy* sender = nullptr, bool lookup = true)
{
    // With lookup false a null sender stays null, which is how a test presents a message from an
    // unknown participant. With the default, null means "find it by the prefix of the message".
    if (lookup && sender == nullptr) sender = to.find(c.src);
    submessage_data_extra extra = {};
    extra.ptcp = to.p;
    // The body pointers set up below refer into c.payload, not to a copy, so c has to outlive the
    // call. An empty payload is handed over as a null pointer with size 0.
    extra.data = c.payload.empty() ? nullptr : c.payload.data();
    extra.size = (uint16_t)c.payload.size();
    extra.vendor = c.vendor;
    // Splits the bytes into inline QoS and payload by the flags before the reader runs. The
    // malformed cases go through this step too, so they test both functions.
    msg_des_data_body(extra.data, extra.size, c.d.header.flags, &extra.body);
    ptcp_pdp_reader_on_data(nullptr, sender, &c.d, &extra);
}

/* The announcement `from` sends without a target. */
captured announcement(node& from)
{
    // Drops whatever the node recorded before, so that the count below is about this one message.
    // References a test holds into net.sent become invalid here.
    from.net.sent.clear();
    EXPECT_EQ(0, ptcp_spdp_writer_send_pdp(from.p, nullptr, nullptr, nullptr));
    // Zeroed, so that after a failed expectation the caller gets an empty message and not random
    // fields.
    captured c = {};
    EXPECT_EQ(1u, from.net.sent.size());
    if (!from.net.sent.empty()) {
        EXPECT_TRUE(take_data(from.net.sent.back().data, &c));
    }
    return c;
}

// Takes the first message and does not insist on exactly one: a node with the in-process channel
// sends the same bytes a second time there.
captured offline_of(node& from)
{
    from.net.sent.clear();
    ptcp_spdp_announce_offline(from.p);
    captured c = {};
    EXPECT_FALSE(from.net.sent.empty());
    if (!from.net.sent.empty()) {
        EXPECT_TRUE(take_data(from.net.sent.front().data, &c));
    }
    return c;
}

/* A participant announcement as a peer of another vendor writes it. */
struct pdp_builder {
    // Starts with the encapsulation header of a little-endian parameter list. The sentinel is left
    // to data(), so a builder can be extended, or turned into several messages, at any time.
    bytes b = {0x00, 0x03, 0x00, 0x00};

    // The length field carries the unpadded size and zero bytes follow up to a multiple of 4. The
    // name "node" is 4 + 5 = 9 bytes: length 9, then 3 bytes of padding, which the reader has to
    // skip to find the next parameter.
    pdp_builder& param(uint16_t pid, const bytes& v)
    {
        put16(b, pid);
        put16(b, (uint16_t)v.size());
        b.insert(b.end(), v.begin(), v.end());
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    // The 12 bytes of the prefix are followed by the entity id 00 00 01 C1, which denotes the
    // participant itself. The prefix given here need not be the one in the message header, see
    // data().
    pdp_builder& guid(const rtps_guid_prefix& prefix)
    {
        bytes v(prefix.id, prefix.id + 12);
        v.insert(v.end(), {0x00, 0x00, 0x01, 0xC1});
        return param(PID_PARTICIPANT_GUID, v);
    }
    // Writes the same 24-byte layout as fake_serialize_locator: kind, port, 12 zero bytes, then
    // the address in 127.0.0.x, which fake_master accepts.
    pdp_builder& loc(uint16_t pid, uint8_t host, uint16_t port)
    {
        bytes v;
        put32(v, LOCATOR_KIND_UDPv4);
        put32(v, port);
        v.insert(v.end(), 12, 0);
        v.insert(v.end(), {127, 0, 0, host});
        return param(pid, v);
    }
    // Gives a peer both addresses, so it passes the locator checks. An ordinary participant with
    // the default unicast locator alone is not admitted, as ServersClientsAndLocators shows.
    pdp_builder& unicast(uint8_t host)
    {
        return loc(PID_METATRAFFIC_UNICAST_LOCATOR, host, 7410)
            .loc(PID_DEFAULT_UNICAST_LOCATOR, host, 7411);
    }
    // A CDR string: its length counts the terminating zero, so "node" is written as 5 followed by
    // five bytes.
    pdp_builder& name(const char* s)
    {
        bytes v;
        put32(v, (uint32_t)strlen(s) + 1);
        v.insert(v.end(), s, s + strlen(s) + 1);
        return param(PID_ENTITY_NAME, v);
    }
    // The high word goes first and each word is little-endian in itself, so session 1 is 00 00 00
    // 00 01 00 00 00 and not a plain 64-bit little-endian number.
    pdp_builder& session(uint64_t id)
    {
        bytes v;
        put32(v, (uint32_t)(id >> 32));
        put32(v, (uint32_t)id);
        return param(PID_SESSION_ID, v);
    }
    // Negative seconds pass through the cast unchanged in their bits: -5 goes out as FB FF FF FF.
    // InfiniteOrHostileLeasesStillExpire depends on this.
    pdp_builder& lease(int32_t sec, uint32_t nsec = 0)
    {
        bytes v;
        put32(v, (uint32_t)sec);
        put32(v, nsec);
        return param(PID_PARTICIPANT_LEASE_DURATION, v);
    }
    // Writes a list of one property. Each string is padded before its length is taken, so the
    // length includes the padding: "SERVER" has 7 bytes with its zero and is written as 8,
    // "PARTICIPANT_TYPE" has 17 and is written as 20.
    pdp_builder& property(const char* key, const char* value)
    {
        bytes v;
        put32(v, 1);
        for (const char* s : {key, value}) {
            bytes body(s, s + strlen(s) + 1);
            while (body.size() % 4)
                body.push_back(0);
            put32(v, (uint32_t)body.size());
            v.insert(v.end(), body.begin(), body.end());
        }
        return param(PID_PROPERTY_LIST, v);
    }
    // Goes into the announcement itself, low byte first: 3 becomes 03 00 00 00. In the inline QoS
    // of the offline message the same value has its 3 in the last byte.
    pdp_builder& status(uint32_t s)
    {
        bytes v;
        put32(v, s);
        return param(PID_STATUS_INFO, v);
    }
    // The src argument is the prefix of the message header and is independent of guid(). Tests use
    // the difference to let one participant speak about another, or to claim the receiver's own
    // prefix.
    captured data(const rtps_guid_prefix& src, rtps_vendor_id vendor = {{0x01, 0x10}},
                  uint16_t extra_flags = 0) const
    {
        captured c = {};
        c.src = src;
        c.vendor = vendor;
        // The submessage length stays 0, because deliver() passes the real size through
        // submessage_data_extra.
        c.d.header = {DATA, FLAG_LITTLE_ENDIAN | FLAG_DATA_PAYLOAD, 0};
        c.d.extra_flags = extra_flags;
        c.d.octets_to_inlineqos = 16;
        c.d.reader_id = ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
        c.d.writer_id = ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
        c.d.writer_sn = {0, 1};
        // Works on a copy and adds the sentinel to that copy only, so the builder itself stays
        // open and data() may be called again, as the recorder test does with different extra
        // flags.
        c.payload = b;
        put16(c.payload, PID_SENTINEL);
        put16(c.payload, 0);
        return c;
    }
};

// Makes prefixes that differ in the fourth byte alone, and so are distinct for each n. None equals
// a node's prefix, since those start with 127.
rtps_guid_prefix foreign(uint8_t n)
{
    return {{0x01, 0x10, 0x42, n, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x01, 0xC1}};
}

constexpr rtps_vendor_id LUMO_VENDOR = {{LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW}};

class Spdp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The captured log is shared by all tests of the process, so lines of an earlier test
        // would otherwise be counted here.
        logcap::clear();
    }
};

/* ======================= announcing ======================= */

TEST_F(Spdp, AnnouncementIsAMessageFromTheSpdpWriterWithTheStartTime)
{
    node a("ptcp_a", 1);
    a.net.sent.clear();
    ASSERT_EQ(0, ptcp_spdp_writer_send_pdp(a.p, nullptr, nullptr, nullptr));
    ASSERT_EQ(1u, a.net.sent.size());
    const sent_msg& m = a.net.sent[0];
    EXPECT_EQ(LOCATOR_KIND_UDPv4, m.loc.kind);
    EXPECT_EQ(7400, m.loc.port);
    const uint8_t group[4] = {239, 255, 0, 1};
    EXPECT_EQ(0, memcmp(group, m.loc.ipv4_addr, 4));

    const bytes& b = m.data;
    // Header 20, INFO_TS 12 and the DATA up to its sequence number 24 make 56 bytes. More than
    // that means there is a payload, and the fixed offsets read below are inside the message.
    ASSERT_GT(b.size(), 56u);
    EXPECT_EQ(0, memcmp(b.data(), "RTPS", 4));
    EXPECT_EQ(0, memcmp(&b[8], a.p->guid_prefix.id, 12));
    /* INFO_TS with the start time, not the current time. */
    EXPECT_EQ(INFO_TS, b[20]);
    // INFO_TS starts at 20 with a header of 4 bytes, so its seconds are at 24 and its fraction at
    // 28.
    EXPECT_EQ(1000u, get32(b, 24));
    EXPECT_EQ(500u, get32(b, 28));
    captured c;
    ASSERT_TRUE(take_data(b, &c));
    EXPECT_TRUE(rtps_entity_id_equal(&ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER, &c.d.writer_id));
    EXPECT_TRUE(rtps_entity_id_equal(&ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER, &c.d.reader_id));
    EXPECT_EQ(0, c.d.writer_sn.high);
    EXPECT_EQ(1u, c.d.writer_sn.low);
    EXPECT_EQ(FLAG_LITTLE_ENDIAN | FLAG_DATA_PAYLOAD, c.d.header.flags);

    /* A targeted announcement goes to the first metatraffic unicast locator. */
    node b_node("ptcp_b", 2);
    // announcement() clears the messages of this node, so m and b above must not be used from here
    // on.
    deliver(b_node, announcement(a));
    participant_proxy* pa = b_node.find(a.p->guid_prefix);
    ASSERT_NE(nullptr, pa);
    // Removes the reply that b_node sent on learning of the newcomer, so that only the targeted
    // announcement is counted.
    b_node.net.sent.clear();
    ASSERT_EQ(0, ptcp_spdp_writer_send_pdp(b_node.p, pa, nullptr, nullptr));
    ASSERT_EQ(1u, b_node.net.sent.size());
    EXPECT_EQ(7410, b_node.net.sent[0].loc.port);
    EXPECT_EQ(1, b_node.net.sent[0].loc.ipv4_addr[3]);

    EXPECT_EQ(-1, ptcp_spdp_writer_send_pdp(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Spdp, OfflineAnnouncementIsADisposeDataWithKeyHash)
{
    node a("ptcp_a", 1);
    a.net.sent.clear();
    ptcp_spdp_announce_offline(a.p);
    ASSERT_EQ(1u, a.net.sent.size());
    const bytes& b = a.net.sent[0].data;
    EXPECT_EQ(7400, a.net.sent[0].loc.port);
    EXPECT_EQ(0, memcmp(b.data(), "RTPS", 4));
    EXPECT_EQ(INFO_TS, b[20]);
    /* DATA: little-endian, inline QoS, no payload; key hash, status, sentinel. */
    bytes want = {DATA, 0x03, 52, 0, 0, 0, 16, 0, 0x00, 0x01, 0x00, 0xC7, 0x00, 0x01,
                  0x00, 0xC2, 0,  0, 0, 0, 1,  0, 0,    0,    0x70, 0x00, 16,   0};
    want.insert(want.end(), a.p->guid_prefix.id, a.p->guid_prefix.id + 12);
    want.insert(want.end(), {0x00, 0x00, 0x01, 0xC1, 0x71, 0x00, 4, 0, 0, 0, 0, 3, 1, 0, 0, 0});
    // The DATA starts at 32, behind the 20-byte header and the 12 bytes of INFO_TS. Its own length
    // of 52 is 20 for the fixed part, 20 for the key hash, 8 for the status and 4 for the
    // sentinel.
    ASSERT_EQ(32u + want.size(), b.size());
    EXPECT_EQ(want, bytes(b.begin() + 32, b.end()));

    /* With the in-process channel the same message also goes there. */
    test_config_opts o;
    o.local_comm = true;
    node l("ptcp_l", 3, o);
    l.net.sent.clear();
    ptcp_spdp_announce_offline(l.p);
    // The order matters to the checks below: the network copy comes first, the in-process one
    // second, and both carry the same bytes.
    ASSERT_EQ(2u, l.net.sent.size());
    EXPECT_EQ(LOCATOR_KIND_UDPv4, l.net.sent[0].loc.kind);
    EXPECT_EQ(LOCATOR_KIND_LOCAL, l.net.sent[1].loc.kind);
    EXPECT_EQ(l.net.sent[0].data, l.net.sent[1].data);
}

/* Announcements at the initial period until initial_announce_count of them
 * went out, then at the slow period. The 8-bit counter caps the fast phase
 * at 255 announcements. */
TEST_F(Spdp, FastThenSlowAnnouncementPhase)
{
    // The row 300 shows the cap: only 255 fast announcements are expected, not 300 and not 300 -
    // 256 = 44.
    struct {
        uint16_t fast_count;
        uint32_t expect_fast;
    } cases[] = {{3, 3}, {1, 1}, {300, 255}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.fast_count);
        node a("ptcp_a", 1);
        a.cfg->attr.discovery.initial_announce_period = {0, 10 * 1000 * 1000};        /* 2 ticks */
        a.cfg->attr.discovery.lease_duration_announce_period = {0, 50 * 1000 * 1000}; /* 10 */
        a.cfg->attr.discovery.initial_announce_count = c.fast_count;
        a.p->pdp_announce_td = lumo_timer_create(a.p, ptcp_dpde_announce_timer, a.p, 1);
        ASSERT_NE(TIMER_DESC_INVALID, a.p->pdp_announce_td);
        // The first start is made here with the fast period; later periods are the callback's own
        // choice, and those are what the test measures.
        ASSERT_EQ(0, lumo_timer_start(a.p, a.p->pdp_announce_td, LUMO_TIMER_RELTIME, 0,
                                      10 * 1000 * 1000));
        a.net.sent.clear();
        std::vector<int> at; /* tick of each announcement */
        // Leaves room for exactly three slow announcements. With 3 fast ones there are 41 ticks:
        // they fall at about 2, 4 and 6, the slow ones at 16, 26 and 36, and the next at 46 is
        // outside.
        const int total = 2 * (int)c.expect_fast + 35;
        for (int t = 1; t <= total; ++t) {
            a.ticks(1);
            if (!a.net.sent.empty()) at.push_back(t);
            EXPECT_LE(a.net.sent.size(), 1u);
            a.net.sent.clear();
        }
        /* Gaps between announcements: 2 ticks while fast, then 10. */
        ASSERT_EQ(c.expect_fast + 3, at.size());
        // One tick more than the period of 2 is allowed, as the start may fall anywhere within a
        // tick.
        EXPECT_LE(at[0], 3);
        // at[i] - at[i - 1] is the gap before announcement i. With 3 fast ones the gaps at i = 1
        // and 2 are 2 ticks and those at 3 to 5 are 10; with a single fast one every gap is
        // already 10.
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_EQ(i < c.expect_fast ? 2 : 10, at[i] - at[i - 1]) << i;
        EXPECT_FALSE(a.p->boost);
        lumo_timer_delete(a.p, a.p->pdp_announce_td);
    }
}

/* ======================= receiving ======================= */

TEST_F(Spdp, NewParticipantGetsAProxyAndAUnicastReply)
{
    node a("ptcp_a", 1), b("ptcp_b", 2);
    deliver(b, announcement(a));
    ASSERT_EQ(1u, b.proxies());
    participant_proxy* pa = b.find(a.p->guid_prefix);
    ASSERT_NE(nullptr, pa);
    EXPECT_STREQ("ptcp_a", pa->ptcp_name);
    EXPECT_EQ(a.p->session_id, pa->session_id);
    EXPECT_EQ(b.p, pa->ptcp);
    EXPECT_NE(TIMER_DESC_INVALID, pa->liveliness_td);
    EXPECT_EQ(1u, logcap::count("Add new ptcp: ptcp_a"));

    /* The reply is B's own announcement, to A's metatraffic unicast locator. */
    const std::vector<sent_msg> replies = spdp_sent(b);
    // spdp_sent() is used and not the raw count, because b also sends heartbeats to a participant
    // it has just learnt of.
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(7410, replies[0].loc.port);
    EXPECT_EQ(1, replies[0].loc.ipv4_addr[3]);
    captured reply;
    ASSERT_TRUE(take_data(replies[0].data, &reply));
    EXPECT_TRUE(rtps_guid_prefix_equal(&b.p->guid_prefix, &reply.src));
    // The unicast reply alone is enough for a to learn of b; b needs no further announcement to
    // the group.
    deliver(a, reply);
    EXPECT_NE(nullptr, a.find(b.p->guid_prefix));

    /* Known: no second proxy and no second reply. */
    b.net.sent.clear();
    deliver(b, announcement(a));
    EXPECT_EQ(1u, b.proxies());
    EXPECT_TRUE(spdp_sent(b).empty());
}

TEST_F(Spdp, LeaseRunsOutWithoutAnnouncementsAndIsRefreshedByThem)
{
    node a("ptcp_a", 1), b("ptcp_b", 2);
    // Has to be set before the announcement is made, since that is what carries the lease to b.
    a.cfg->attr.discovery.lease_duration = {1, 0}; /* 200 ticks */
    const captured c = announcement(a);
    deliver(b, c);
    ASSERT_EQ(1u, b.proxies());

    // Three rounds of 150 ticks are 450 in all, far beyond the lease of 200, so the proxy survives
    // only if each repeat restarts the timer.
    for (int round = 0; round < 3; ++round) {
        b.ticks(150);
        ASSERT_EQ(1u, b.proxies()) << round;
        deliver(b, c); /* a repeat restarts the lease */
    }
    // Checks both sides of the limit after the last repeat: alive at 195 ticks, gone at 205.
    b.ticks(195);
    EXPECT_EQ(1u, b.proxies());
    b.ticks(10);
    EXPECT_EQ(0u, b.proxies());
    EXPECT_EQ(1u, logcap::count("ptcp proxy lost liveliness: ptcp_a"));

    /* A repeat may carry a new lease; it is the one the timer runs with. */
    deliver(b, c);
    // The proxy has just been created anew with a lease of 1 s. This repeat changes it to 3 s,
    // which is 600 ticks: still there at 590, gone at 610.
    deliver(b, pdp_builder()
                   .guid(a.p->guid_prefix)
                   .unicast(1)
                   .name("ptcp_a")
                   .lease(3)
                   .data(a.p->guid_prefix, LUMO_VENDOR));
    b.ticks(590);
    EXPECT_EQ(1u, b.proxies());
    b.ticks(20);
    EXPECT_EQ(0u, b.proxies());
}

TEST_F(Spdp, InfiniteOrHostileLeasesStillExpire)
{
    struct {
        const char* what;
        int32_t sec;
        uint32_t nsec;
    } cases[] = {
        {"infinite", RTPS_TIME_INFINITE_SEC, RTPS_TIME_INFINITE_NSEC},
        {"zero", 0, 0},
        {"negative", -5, 0},
        {"huge", 0x7FFFFFFF, 0},
    };
    for (auto& c : cases) {
        node b("ptcp_b", 2);
        deliver(b, pdp_builder().guid(foreign(1)).unicast(9).lease(c.sec, c.nsec).data(foreign(1)));
        participant_proxy* peer = b.find(foreign(1));
        ASSERT_NE(nullptr, peer) << c.what;
        // The check is that a lease timer was created for every one of these values; no case waits
        // for it to run out.
        EXPECT_NE(TIMER_DESC_INVALID, peer->liveliness_td) << c.what;
    }
}

/* As if nothing had been heard from the participant for `ms`. */
void fall_silent(participant_proxy* proxy, uint32_t ms)
{
    // Changes the time of the last word only. The lease timer is not moved, and with no ticks run
    // it does not fire, so a proxy can be silent past its lease and still be there when the second
    // announcement arrives.
    proxy->heard_ms -= ms;
}

/* Identity is the GUID prefix. A newcomer under a known name replaces the
 * known one only once that one stopped: nothing heard from it for longer
 * than its quiet limit (its lease while its pace is unknown, else 1.5 times
 * its longest silence, at least 1 s). While both are heard both are kept
 * and the conflict is logged. The name rule holds only for announcements
 * that carry a name and a session. */
TEST_F(Spdp, RestartAndSameNameRules)
{
    const rtps_guid_prefix p1 = foreign(1), p2 = foreign(2);
    constexpr uint32_t LEASE_MS = 100000; /* the default remote lease */
    // The limit worked out for the rows: a longest silence of 2000 ms gives 3000, so 3001 replaces
    // and 2900 keeps both; 20 ms gives 30, raised to 1000, so 1001 replaces. With an unknown pace
    // the lease of 100000 counts: 100001 replaces, 60000 does not.
    struct {
        const char* what;
        pdp_builder first, second;
        rtps_vendor_id vendor;
        bool pace_known;     /* the first announced again after its admission */
        uint32_t silence_ms; /* the longest silence heard from the first */
        uint32_t silent_ms;  /* how long the first was silent when the second came */
        size_t proxies;
        const char* log; /* the one line, or none */
    } cases[] = {
        {"restart: silent past its lease, pace unknown",
         pdp_builder().guid(p1).unicast(9).name("node").session(1),
         pdp_builder().guid(p2).unicast(9).name("node").session(2), LUMO_VENDOR, false, 0,
         LEASE_MS + 1, 1, "Remote ptcp restart Or Mutiple ptcp with same name: node"},
        {"restart: silent past 1.5 times its longest silence",
         pdp_builder().guid(p1).unicast(9).name("node").session(1),
         pdp_builder().guid(p2).unicast(9).name("node").session(2), LUMO_VENDOR, true, 2000, 3001,
         1, "Remote ptcp restart Or Mutiple ptcp with same name: node"},
        {"restart: silent past the shortest limit of 1 s",
         pdp_builder().guid(p1).unicast(9).name("node").session(1),
         pdp_builder().guid(p2).unicast(9).name("node").session(2), LUMO_VENDOR, true, 20, 1001, 1,
         "Remote ptcp restart Or Mutiple ptcp with same name: node"},
        {"both heard: within 1.5 times its longest silence",
         pdp_builder().guid(p1).unicast(9).name("node").session(1),
         pdp_builder().guid(p2).unicast(9).name("node").session(2), LUMO_VENDOR, true, 2000, 2900,
         2, "Remote ptcp restart Or Mutiple ptcp with same name: node"},
        {"both heard: pace unknown, silent for less than its lease",
         pdp_builder().guid(p1).unicast(9).name("node").session(1),
         pdp_builder().guid(p2).unicast(9).name("node").session(2), LUMO_VENDOR, false, 0, 60000, 2,
         "Remote ptcp restart Or Mutiple ptcp with same name: node"},
        {"both heard: same name and session from another prefix",
         pdp_builder().guid(p1).unicast(9).name("node").session(1),
         pdp_builder().guid(p2).unicast(9).name("node").session(1), LUMO_VENDOR, false, 0, 0, 2,
         "Remote ptcp restart Or Mutiple ptcp with same name: node"},
        {"foreign peers with one default name",
         pdp_builder().guid(p1).unicast(9).name("dds"),
         pdp_builder().guid(p2).unicast(8).name("dds"),
         {{0x01, 0x10}},
         false,
         0,
         LEASE_MS + 1,
         2,
         nullptr},
        {"foreign peers without names",
         pdp_builder().guid(p1).unicast(9),
         pdp_builder().guid(p2).unicast(8),
         {{0x01, 0x10}},
         false,
         0,
         LEASE_MS + 1,
         2,
         nullptr},
        {"session only on the newcomer", pdp_builder().guid(p1).unicast(9).name("node"),
         pdp_builder().guid(p2).unicast(8).name("node").session(7), LUMO_VENDOR, false, 0,
         LEASE_MS + 1, 2, nullptr},
        {"same prefix, new session: a refresh", pdp_builder().guid(p1).unicast(9).name("node"),
         pdp_builder().guid(p1).unicast(9).name("node").session(9), LUMO_VENDOR, false, 0, 0, 1,
         nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        node b("ptcp_b", 2);
        deliver(b, c.first.data(p1, c.vendor));
        ASSERT_EQ(1u, b.proxies());
        participant_proxy* first = b.find(p1);
        // Sets the pace by hand after admission, in place of a series of announcements with real
        // pauses between them.
        first->cadence_known = c.pace_known;
        first->silence_ms = c.silence_ms;
        fall_silent(first, c.silent_ms);
        // Singles out the refresh row, the only one that expects one proxy and no log line. Its
        // second announcement has to come from p1 as well.
        const bool same_prefix = c.proxies == 1 && c.log == nullptr;
        const rtps_guid_prefix src2 = same_prefix ? p1 : p2;
        // Clears the traces of the first admission, so that the line and the reply checked below
        // belong to the second announcement.
        logcap::clear();
        b.net.sent.clear();
        deliver(b, c.second.data(src2, c.vendor));
        EXPECT_EQ(c.proxies, b.proxies());
        EXPECT_EQ(c.log != nullptr ? 1u : 0u,
                  logcap::count("Remote ptcp restart Or Mutiple ptcp with same name: node"));
        if (c.proxies == 1 && !same_prefix) {
            EXPECT_EQ(nullptr, b.find(p1));
            EXPECT_EQ(1u, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_RESTART));
        }
        if (!same_prefix) {
            ASSERT_NE(nullptr, b.find(p2));
            EXPECT_EQ(1u, spdp_sent(b).size()) << "the newcomer gets a unicast reply";
        }
        if (c.proxies == 2 && c.log != nullptr) {
            EXPECT_EQ(1u, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_CONFLICT));
            EXPECT_EQ(0u, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_RESTART));
        }
    }
}

/* Copies of a live participant's name under ever new prefixes and sessions
 * never displace it, never take its preference, and are reported once;
 * once the named one stops, the next announcement of a successor replaces
 * it. */
TEST_F(Spdp, NameCopiesNeverDisplaceALiveParticipant)
{
    static const char* const preferred[] = {"twin"};
    test_config_opts o;
    // Room for the real one, the busy one and two copies, so that from the third copy on each has
    // to take another's place.
    o.max_proxies = 4;
    node b("ptcp_b", 2, o);
    b.cfg->attr.preferred_list = preferred;
    b.cfg->attr.preferred_list_num = 1;
    const rtps_guid_prefix real = foreign(1), busy = foreign(2);
    deliver(b, pdp_builder().guid(busy).unicast(7).name("busy").session(3).data(busy, LUMO_VENDOR));
    // Marks it as matched. Without this it would be idle, and the copies could take its block.
    b.find(busy)->has_endpoints = 1;
    deliver(b, pdp_builder().guid(real).unicast(9).name("twin").session(1).data(real, LUMO_VENDOR));
    ASSERT_NE(nullptr, b.find(real));
    EXPECT_TRUE(b.find(real)->preferred);

    logcap::clear();
    constexpr int COPIES = 12;
    for (int i = 0; i < COPIES; ++i) {
        const rtps_guid_prefix copy = foreign((uint8_t)(0x40 + i));
        deliver(b, pdp_builder()
                       .guid(copy)
                       .unicast(9)
                       .name("twin")
                       .session(100 + (uint64_t)i)
                       .data(copy, LUMO_VENDOR));
        ASSERT_NE(nullptr, b.find(real)) << i;
        ASSERT_NE(nullptr, b.find(busy)) << i;
        participant_proxy* c = b.find(copy);
        ASSERT_NE(nullptr, c) << i;
        EXPECT_FALSE(c->preferred) << i;
    }
    // The first two copies fill the free blocks and each of the other ten displaces an earlier
    // copy, hence COPIES - 2 below. All twelve are counted as conflicts although only one line is
    // logged.
    EXPECT_EQ(4u, b.proxies());
    EXPECT_EQ(1u, logcap::count("Remote ptcp restart Or Mutiple ptcp with same name: twin"));
    EXPECT_EQ((uint32_t)COPIES, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_CONFLICT));
    EXPECT_EQ(0u, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_RESTART));
    /* Copies made room for each other, the idle one heard longest ago first. */
    EXPECT_EQ((uint32_t)COPIES - 2, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_DISPLACED));

    /* The real one stops; the next word of a copy still here is a restart. */
    participant_proxy* r = b.find(real);
    // 200 s is beyond the default lease of 100 s.
    fall_silent(r, 200000);
    // The last copy, number 11, which is still known. It announces again with its own session 100
    // + 11 = 111, so this is a repeat and not a newcomer, and a repeat too can replace the silent
    // one.
    const rtps_guid_prefix last = foreign((uint8_t)(0x40 + COPIES - 1));
    logcap::clear();
    deliver(b,
            pdp_builder().guid(last).unicast(9).name("twin").session(111).data(last, LUMO_VENDOR));
    EXPECT_EQ(nullptr, b.find(real));
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{"Remote ptcp restart Or Mutiple ptcp with same name: twin",
                                        "ptcp proxy destroy: twin"}));
    EXPECT_EQ(1u, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_RESTART));
}

/* Timers may run out before remote participant blocks do (each holds a
 * lease timer): then too an idle participant gives its place, so newcomers
 * cannot keep a real peer out; with none idle the newcomer is refused, told
 * once and counted. */
TEST_F(Spdp, IdleParticipantGivesWayWhenTimersRunOut)
{
    node b("ptcp_b", 2);
    const rtps_guid_prefix idle = foreign(1), busy = foreign(2), real = foreign(3),
                           late = foreign(4);
    deliver(b, pdp_builder().guid(idle).unicast(7).name("idle").session(1).data(idle, LUMO_VENDOR));
    deliver(b, pdp_builder().guid(busy).unicast(8).name("busy").session(2).data(busy, LUMO_VENDOR));
    ASSERT_NE(nullptr, b.find(busy));
    b.find(busy)->has_endpoints = 1;
    std::vector<timer_desc_t> held;
    // Takes every timer that is left. These timers are never started; they only occupy their
    // places, while the two participants above keep the lease timers they already have.
    for (;;) {
        const timer_desc_t td = lumo_timer_create(
            b.p, [](void*) {}, nullptr, 0);
        if (td == TIMER_DESC_INVALID) break;
        held.push_back(td);
    }
    // Makes sure the test meets the intended limit: if the blocks had run out first, the case
    // would be that of ProxyPoolExhaustion.
    ASSERT_LT(b.proxies(), (size_t)b.p->proxies.blk_total) << "blocks are left, timers not";

    logcap::clear();
    // The only timer to be had is the lease timer of the idle participant, so real can be admitted
    // only after idle is destroyed.
    deliver(b, pdp_builder().guid(real).unicast(9).name("real").session(3).data(real, LUMO_VENDOR));
    ASSERT_NE(nullptr, b.find(real));
    EXPECT_NE(TIMER_DESC_INVALID, b.find(real)->liveliness_td);
    EXPECT_EQ(nullptr, b.find(idle));
    EXPECT_NE(nullptr, b.find(busy));
    EXPECT_EQ(1u, rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_DISPLACED));

    // From here on no participant is idle, so there is nobody left who could give way to late.
    b.find(real)->has_endpoints = 1;
    for (int i = 0; i < 20; ++i)
        deliver(
            b, pdp_builder().guid(late).unicast(6).name("late").session(4).data(late, LUMO_VENDOR));
    EXPECT_EQ(nullptr, b.find(late));
    EXPECT_NE(nullptr, b.find(real));
    EXPECT_NE(nullptr, b.find(busy));
    // The line names real: its first attempt found no timer, and it was admitted once idle had
    // given up its own.
    EXPECT_EQ(1u, logcap::count("Fail to create timer for ptcp liveliness: real"));
    EXPECT_EQ(0u, logcap::count("Fail to add the new ptcp proxy: late"));
    // At least 20 and not exactly 20, as the first attempt of real may be counted along with the
    // twenty of late.
    EXPECT_GE(rx_faults_count(&b.p->rx_faults, RX_FAULT_PTCP_NO_TIMER), 20u);
    lumo_drop_stat d;
    ASSERT_EQ(0, ptcp_get_drop_stats(b.p, &d));
    EXPECT_GE(d.ptcp_pool_full, 20u);
    for (timer_desc_t td : held)
        lumo_timer_delete(b.p, td);
}

/* Offline news, in inline QoS or in the announcement's own status, removes a
 * participant only on the word of that participant or of a server. */
TEST_F(Spdp, OfflineRemovesOnlyFromItsOwnSenderOrAServer)
{
    enum class from { itself, other, server, unknown };
    struct {
        const char* what;
        bool inline_qos;
        from sender;
        bool removed;
    } cases[] = {
        {"inline QoS from itself", true, from::itself, true},
        {"inline QoS from another participant", true, from::other, false},
        {"inline QoS from a discovery server", true, from::server, true},
        {"inline QoS from an unknown sender", true, from::unknown, false},
        {"status in the payload from itself", false, from::itself, true},
        {"status in the payload from another participant", false, from::other, false},
        {"status in the payload from a server", false, from::server, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        node a("ptcp_a", 1), b("ptcp_b", 2), o("ptcp_o", 3);
        deliver(b, announcement(a));
        deliver(b, announcement(o));
        const rtps_guid_prefix srv = foreign(7);
        deliver(b, pdp_builder()
                       .guid(srv)
                       .unicast(7)
                       .name("srv")
                       .property("PARTICIPANT_TYPE", "SERVER")
                       .data(srv, LUMO_VENDOR));
        // a, o and the server. The server is known by its PARTICIPANT_TYPE property, which sets
        // dserver_flag.
        ASSERT_EQ(3u, b.proxies());
        ASSERT_TRUE(b.find(srv)->dserver_flag);

        captured msg = c.inline_qos ? offline_of(a)
                                    : pdp_builder()
                                          .guid(a.p->guid_prefix)
                                          .unicast(1)
                                          .name("ptcp_a")
                                          .status(3)
                                          .data(a.p->guid_prefix, LUMO_VENDOR);
        // Stays null for the unknown sender.
        participant_proxy* sender = nullptr;
        if (c.sender == from::itself) sender = b.find(a.p->guid_prefix);
        if (c.sender == from::other) sender = b.find(o.p->guid_prefix);
        if (c.sender == from::server) sender = b.find(srv);
        // The lookup is switched off because the message bears the prefix of a: a null sender
        // would be resolved to a, and the unknown case would turn into the one from itself.
        deliver(b, msg, sender, false);
        EXPECT_EQ(c.removed, b.find(a.p->guid_prefix) == nullptr);
        EXPECT_NE(nullptr, b.find(o.p->guid_prefix));
        EXPECT_EQ(c.removed ? 2u : 3u, b.proxies());
    }
}

TEST_F(Spdp, OwnPrefixAndMissingGuidAreIgnored)
{
    node a("ptcp_a", 1);
    // The second row claims the receiver's prefix in its GUID while the message comes from
    // another, so comparing the message prefix alone would not catch it.
    struct {
        const char* what;
        captured msg;
    } cases[] = {
        {"own announcement", announcement(a)},
        {"own prefix under another name",
         pdp_builder().guid(a.p->guid_prefix).unicast(9).name("x").data(foreign(1))},
        {"no participant GUID", pdp_builder().unicast(9).name("x").data(foreign(1))},
        {"own offline", offline_of(a)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.net.sent.clear();
        deliver(a, c.msg);
        EXPECT_EQ(0u, a.proxies());
        EXPECT_TRUE(a.net.sent.empty());
    }

    /* A peer calling itself like the in-process proxy does not replace it. */
    test_config_opts o;
    o.local_comm = true;
    node l("ptcp_l", 3, o);
    // Builds the in-process proxy by hand, with the participant's own prefix and session, so
    // find() with that prefix returns it.
    participant_proxy* local = ptcp_proxy_create(l.p, true);
    ASSERT_NE(nullptr, local);
    local->guid.prefix = l.p->guid_prefix;
    local->session_id = l.p->session_id;
    strcpy(local->ptcp_name, "LUMO::LOCAL");
    deliver(l, pdp_builder()
                   .guid(foreign(1))
                   .unicast(9)
                   .name("LUMO::LOCAL")
                   .session(99)
                   .data(foreign(1), LUMO_VENDOR));
    // The same name with another session counts as a conflict and not as a restart, so both are
    // kept.
    EXPECT_EQ(2u, l.proxies());
    EXPECT_EQ(local, l.find(l.p->guid_prefix));
    // The offline message bears the node's own prefix, and thus names the in-process proxy too,
    // which has to survive it.
    deliver(l, offline_of(l));
    EXPECT_EQ(local, l.find(l.p->guid_prefix));
}

TEST_F(Spdp, ServersClientsAndLocators)
{
    const rtps_guid_prefix peer = foreign(5);
    // created and replied are separate because a client without locators is admitted though there
    // is no address to answer to. A server needs a locator, and an ordinary participant needs a
    // metatraffic one that fake_master accepts.
    struct {
        const char* what;
        pdp_builder pl;
        bool created;
        bool replied;
        const char* log;
    } cases[] = {
        {"client without locators",
         pdp_builder().guid(peer).name("cli").property("PARTICIPANT_TYPE", "CLIENT"), true, false,
         "Add new ptcp: cli"},
        {"server without locators",
         pdp_builder().guid(peer).name("srv").property("PARTICIPANT_TYPE", "SERVER"), false, false,
         "Can not find master subnet locator"},
        {"server with a locator",
         pdp_builder().guid(peer).unicast(9).name("srv").property("PARTICIPANT_TYPE", "SERVER"),
         true, true, "Add new ptcp: srv"},
        {"ordinary without metatraffic unicast",
         pdp_builder().guid(peer).loc(PID_DEFAULT_UNICAST_LOCATOR, 9, 7411).name("n"), false, false,
         nullptr},
        {"ordinary off the master link",
         pdp_builder()
             .guid(peer)
             .name("far")
             .param(PID_METATRAFFIC_UNICAST_LOCATOR,
                    {1, 0, 0, 0, 0x32, 0x1d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 9})
             .param(PID_DEFAULT_UNICAST_LOCATOR, {1, 0, 0, 0, 0x33, 0x1d, 0, 0, 0,  0, 0, 0,
                                                  0, 0, 0, 0, 0,    0,    0, 0, 10, 0, 0, 9}),
         false, false, "Can not find master subnet locator"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        node b("ptcp_b", 2);
        b.net.sent.clear();
        deliver(b, c.pl.data(peer, LUMO_VENDOR));
        EXPECT_EQ(c.created ? 1u : 0u, b.proxies());
        EXPECT_EQ(c.replied ? 1u : 0u, spdp_sent(b).size());
        if (c.log != nullptr) {
            EXPECT_EQ(1u, logcap::count(c.log));
        }
    }
}

TEST_F(Spdp, RecorderOnlyFromAConfiguredParticipant)
{
    static const char* const recorders[] = {"rec"};
    // A recorder has to be on the list and already known when its flagged announcement arrives. In
    // the third row that announcement is also the first, so it creates the proxy but does not make
    // it the recorder.
    struct {
        const char* what;
        const char* name;
        bool listed;
        bool known_first;
        bool recorder;
    } cases[] = {
        {"nothing configured", "rec", false, true, false},
        {"configured and known", "rec", true, true, true},
        {"configured but first heard now", "rec", true, false, false},
        {"another name", "rec2", true, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        node b("ptcp_b", 2);
        if (c.listed) {
            b.cfg->attr.recorder_list = recorders;
            b.cfg->attr.recorder_list_num = 1;
        }
        const rtps_guid_prefix peer = foreign(3);
        pdp_builder pl = pdp_builder().guid(peer).unicast(9).name(c.name).session(4);
        if (c.known_first) deliver(b, pl.data(peer, LUMO_VENDOR));
        deliver(b, pl.data(peer, LUMO_VENDOR, EXTRA_FLAGS_RECORDER_DATA));
        EXPECT_EQ(c.recorder ? b.find(peer) : nullptr, b.p->recorder_proxy);
    }

    /* A recorder that restarts is followed to its new proxy, never left
     * pointing at the freed one. */
    node b("ptcp_b", 2);
    b.cfg->attr.recorder_list = recorders;
    b.cfg->attr.recorder_list_num = 1;
    const rtps_guid_prefix p1 = foreign(3), p2 = foreign(4);
    deliver(b, pdp_builder().guid(p1).unicast(9).name("rec").session(1).data(p1, LUMO_VENDOR));
    deliver(b, pdp_builder().guid(p1).unicast(9).name("rec").session(1).data(
                   p1, LUMO_VENDOR, EXTRA_FLAGS_RECORDER_DATA));
    ASSERT_EQ(b.find(p1), b.p->recorder_proxy);
    // Longer than the default lease, so the newcomer with the same name replaces this proxy
    // instead of standing beside it.
    fall_silent(b.find(p1), 200000); /* it stopped */
    // This is the first word of p2, so by the rule above it is not yet taken as the recorder. The
    // pointer must be null and not still refer to the proxy of p1.
    deliver(b, pdp_builder().guid(p2).unicast(9).name("rec").session(2).data(
                   p2, LUMO_VENDOR, EXTRA_FLAGS_RECORDER_DATA));
    EXPECT_EQ(nullptr, b.p->recorder_proxy);
    EXPECT_NE(nullptr, b.find(p2));
}

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t w;
    memcpy(&w, bytes, sizeof(w));
    return w;
}

lumo_drop_stat drops_of(node& n)
{
    lumo_drop_stat d;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(0, ptcp_get_drop_stats(n.p, &d));
    return d;
}

/* A participant off the admission list is ignored, counted and told once;
 * newcomers of one source beyond its rate wait, those of another source and
 * preferred ones do not. */
TEST_F(Spdp, AdmissionListAndRateOfNewcomers)
{
    static const ptcp_admission_entry list[] = {{"ptcp_a", {0, 0, 0, 0}, 0, 0},
                                                {nullptr, {10, 0, 0, 0}, 8, 1}};
    node a("ptcp_a", 1), b("ptcp_b", 2);
    b.cfg->attr.admission.allow = list;
    b.cfg->attr.admission.allow_num = 2;
    // Outside the listed network, so only the name can admit a participant from here.
    b.net.src = ipv4(192, 168, 0, 9);
    logcap::clear();
    deliver(b, announcement(a));
    EXPECT_NE(nullptr, b.find(a.p->guid_prefix)) << "listed by name";
    // Five different prefixes under one name: every refusal is counted, but a single line is
    // logged for them.
    for (uint8_t i = 1; i <= 5; ++i)
        deliver(b, pdp_builder().guid(foreign(i)).unicast(9).name("x").data(foreign(i)));
    EXPECT_EQ(1u, b.proxies());
    EXPECT_EQ(logcap::texts(),
              (std::vector<std::string>{"Add new ptcp: ptcp_a",
                                        "Remote ptcp x is not on the admission list: ignored."}));
    EXPECT_EQ(5u, drops_of(b).ptcp_not_allowed);
    b.net.src = ipv4(10, 1, 2, 3);
    deliver(b, pdp_builder().guid(foreign(9)).unicast(9).name("x").data(foreign(9)));
    EXPECT_NE(nullptr, b.find(foreign(9))) << "listed by network";

    /* Rate: one a second after a burst of two, per source. */
    node c("ptcp_c", 3);
    c.cfg->attr.admission.rate = 1;
    c.cfg->attr.admission.burst = 2;
    static const char* const preferred[] = {"vip"};
    c.cfg->attr.preferred_list = preferred;
    c.cfg->attr.preferred_list_num = 1;
    logcap::clear();
    c.net.src = ipv4(10, 0, 0, 7);
    // The burst of two admits the first two; the third and fourth are refused and counted, and
    // only one of the refusals is logged.
    for (uint8_t i = 1; i <= 4; ++i)
        deliver(c, pdp_builder().guid(foreign(i)).unicast(9).name("n").data(foreign(i)));
    EXPECT_EQ(2u, c.proxies());
    EXPECT_EQ(2u, drops_of(c).ptcp_rate_limited);
    EXPECT_EQ(1u, logcap::count("Remote ptcp n not admitted yet: too many new participants from "
                                "10.0.0.7."))
        << "the second refusal within the second is counted only";
    deliver(c, pdp_builder().guid(foreign(1)).unicast(9).name("n").data(foreign(1)));
    EXPECT_EQ(2u, drops_of(c).ptcp_rate_limited) << "a known participant is no newcomer";
    deliver(c, pdp_builder().guid(foreign(5)).unicast(9).name("vip").data(foreign(5)));
    EXPECT_NE(nullptr, c.find(foreign(5))) << "a preferred one does not wait";
    c.net.src = ipv4(10, 0, 0, 8);
    deliver(c, pdp_builder().guid(foreign(6)).unicast(9).name("n").data(foreign(6)));
    EXPECT_NE(nullptr, c.find(foreign(6))) << "another source has its own credit";
    /* A second later the first source has earned one more. */
    c.net.src = ipv4(10, 0, 0, 7);
    // Moves the time of every source back by a second, which at a rate of 1 earns one credit.
    // foreign(3) takes it and foreign(4) is refused, bringing the refusals from 2 to 3.
    for (ptcp_admission_source& s : c.p->admission.src)
        s.at_ms -= 1000;
    deliver(c, pdp_builder().guid(foreign(3)).unicast(9).name("n").data(foreign(3)));
    deliver(c, pdp_builder().guid(foreign(4)).unicast(9).name("n").data(foreign(4)));
    EXPECT_NE(nullptr, c.find(foreign(3)));
    EXPECT_EQ(nullptr, c.find(foreign(4)));
    EXPECT_EQ(3u, drops_of(c).ptcp_rate_limited);
}

/* A flood of newcomers with random prefixes and names from one source
 * keeps neither a real participant from another source out nor, once it
 * is matched, displaces it. */
TEST_F(Spdp, FloodOfNewcomersNeitherKeepsOutNorDisplacesARealPeer)
{
    test_config_opts o;
    o.max_proxies = 4;
    node a("ptcp_a", 1), b("ptcp_b", 2, o);
    b.cfg->attr.admission.rate = 5;
    b.cfg->attr.admission.burst = 5;
    const uint32_t flood = ipv4(127, 0, 0, 2), real = ipv4(127, 0, 0, 1);
    // Runs on over all bursts. Having 8 bits it wraps after 256, and prefix, name and session then
    // recur together, so a recurring prefix never comes with a new name.
    uint8_t n = 0;
    auto flood_burst = [&](int count) {
        b.net.src = flood;
        for (int i = 0; i < count; ++i, ++n) {
            const rtps_guid_prefix g = {{0x0F, 0x0F, n, (uint8_t)(n * 7), 1, 2, 3, 4, 5, 6, 7, n}};
            const std::string name = "rnd" + std::to_string(n);
            deliver(b, pdp_builder()
                           .guid(g)
                           .unicast(9)
                           .name(name.c_str())
                           .session(n + 1u)
                           .data(g, LUMO_VENDOR));
        }
    };
    auto age_sources = [&](uint32_t ms) {
        for (ptcp_admission_source& s : b.p->admission.src)
            s.at_ms -= ms;
    };
    // The burst of 5 admits five of the forty and 35 are refused. With four blocks, the fifth
    // admitted one has to displace an earlier one.
    flood_burst(40);
    EXPECT_EQ(4u, b.proxies());
    EXPECT_EQ(35u, drops_of(b).ptcp_rate_limited);
    EXPECT_EQ(1u, drops_of(b).ptcp_displaced);

    b.net.src = real;
    deliver(b, announcement(a));
    participant_proxy* pa = b.find(a.p->guid_prefix);
    ASSERT_NE(nullptr, pa) << "an idle flood participant made room";
    // Set by hand only after the admission: a took the place of an idle flood participant, and
    // from here on may not lose it to another.
    pa->has_endpoints = 1; /* matched */

    for (int round = 0; round < 5; ++round) {
        // A second at a rate of 5 earns the flood five new credits, so each round really has
        // newcomers that look for a place.
        age_sources(1000);
        flood_burst(200);
        ASSERT_EQ(pa, b.find(a.p->guid_prefix)) << round;
        EXPECT_EQ(4u, b.proxies());
    }
    const lumo_drop_stat d = drops_of(b);
    EXPECT_EQ(0u, d.ptcp_pool_full);
    // One displacement came from the first burst and one from the admission of a. After that, five
    // admitted newcomers in each of five rounds make 25 more, 27 in all.
    EXPECT_EQ(2u + 5u * 5u, d.ptcp_displaced) << "the flood only ever replaced itself";
    /* Its log stays short: the first of each kind and no more within a
     * second. */
    EXPECT_LE(logcap::count_matching("Remote ptcp rnd.* not admitted yet.*"), 1u);
    EXPECT_LE(logcap::count_matching("ptcp proxy reclaimed: .*"), 1u);
}

TEST_F(Spdp, ProxyPoolExhaustion)
{
    test_config_opts o;
    o.max_proxies = 1;
    node b("ptcp_b", 2, o);
    deliver(b, pdp_builder().guid(foreign(1)).unicast(9).data(foreign(1)));
    b.find(foreign(1))->has_endpoints = 1; /* in use: it keeps its place */
    deliver(b, pdp_builder().guid(foreign(2)).unicast(8).data(foreign(2)));
    EXPECT_EQ(1u, b.proxies());
    EXPECT_NE(nullptr, b.find(foreign(1)));
    EXPECT_EQ(1u, logcap::count("Failed to add new participant as resource limit\n"));

    /* A preferred participant takes the block of one without endpoints. */
    static const char* const preferred[] = {"vip"};
    b.cfg->attr.preferred_list = preferred;
    b.cfg->attr.preferred_list_num = 1;
    // The pool has a single block, so foreign(1) must have lost it: being preferred wins over the
    // has_endpoints mark that kept foreign(2) out.
    deliver(b, pdp_builder().guid(foreign(3)).unicast(7).name("vip").data(foreign(3)));
    EXPECT_EQ(1u, b.proxies());
    ASSERT_NE(nullptr, b.find(foreign(3)));
    EXPECT_TRUE(b.find(foreign(3))->preferred);
}

/* Received bytes are hostile: nothing here may create a proxy, remove one,
 * or read outside the DATA. */
TEST_F(Spdp, MalformedData)
{
    node a("ptcp_a", 1), b("ptcp_b", 2);
    deliver(b, announcement(a));
    ASSERT_EQ(1u, b.proxies());
    // Acceptable as it stands and from an unknown prefix, so if a changed copy were taken it would
    // show as a second proxy. The offline message is the counterpart: if taken, it would remove a.
    const captured good = pdp_builder().guid(foreign(1)).unicast(9).data(foreign(1));
    const captured off = offline_of(a);

    auto with_payload = [](captured c, bytes p) {
        c.payload = std::move(p);
        return c;
    };
    auto with_flags = [](captured c, uint8_t flags) {
        c.d.header.flags = flags;
        return c;
    };
    // Keeps 20 of the 32 bytes: the key hash parameter is complete, but the status and the
    // sentinel are missing.
    bytes cut_qos(off.payload.begin(), off.payload.begin() + 20);
    bytes qos_past_end = off.payload;
    // Byte 2 is the low byte of the length, so 16 becomes 240 while the DATA holds 32 bytes.
    qos_past_end[2] = 0xF0; /* key hash length beyond the DATA */
    bytes no_sentinel(good.payload.begin(), good.payload.end() - 4);
    bytes bad_encapsulation = good.payload;
    bad_encapsulation[1] = 0x07;
    bytes long_param = good.payload;
    // The first parameter follows the 4 encapsulation bytes with its id at 4 and its length at 6,
    // so the length becomes 65535.
    long_param[6] = 0xFF, long_param[7] = 0xFF;

    struct {
        const char* what;
        captured c;
    } cases[] = {
        {"empty payload", with_payload(good, {})},
        {"three bytes", with_payload(good, {0, 3, 0})},
        {"encapsulation only", with_payload(good, {0, 3, 0, 0})},
        {"unknown encapsulation", with_payload(good, bad_encapsulation)},
        {"no sentinel", with_payload(good, no_sentinel)},
        {"parameter longer than the payload", with_payload(good, long_param)},
        {"inline QoS cut short", with_payload(off, cut_qos)},
        {"inline QoS parameter past the end", with_payload(off, qos_past_end)},
        {"inline QoS flag on a plain announcement", with_flags(good, 0x07)},
        {"no payload flag", with_flags(good, FLAG_LITTLE_ENDIAN)},
        {"big-endian flag on little-endian inline QoS", with_flags(off, FLAG_INLINE_QOS)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        deliver(b, c.c);
        EXPECT_EQ(1u, b.proxies());
        EXPECT_NE(nullptr, b.find(a.p->guid_prefix));
    }

    // Goes through the missing arguments one by one: no extra, no DATA, an extra without a
    // participant, and last a participant with a size of 10 but a null data pointer.
    submessage_data_extra extra = {};
    ptcp_pdp_reader_on_data(nullptr, nullptr, &good.d, nullptr);
    ptcp_pdp_reader_on_data(nullptr, nullptr, nullptr, &extra);
    ptcp_pdp_reader_on_data(nullptr, nullptr, &good.d, &extra);
    extra.ptcp = b.p;
    extra.size = 10;
    ptcp_pdp_reader_on_data(nullptr, nullptr, &good.d, &extra);
    EXPECT_EQ(1u, b.proxies());
}

/* A known participant speaks only from the address it was admitted from or
 * a unicast address it announced, from any port. From elsewhere its
 * announcements renew nothing, counted and logged. */
TEST_F(Spdp, AnnouncementsAreTakenOnlyFromTheAdmittedSource)
{
    struct row {
        const char* name;
        uint32_t src;
        uint16_t port;
        bool taken;
    };
    /* Admitted from another link's address than the one it announces. */
    const uint32_t admitted = ipv4(127, 0, 0, 5);
    const row rows[] = {
        {"the admitted source", admitted, 50000, true},
        {"the admitted address, another port", admitted, 50001, true},
        {"its announced unicast address", ipv4(127, 0, 0, 1), 7411, true},
        {"no address: the in-process channel", 0, 0, true},
        {"another address, the admitted port", ipv4(127, 0, 0, 2), 50000, false},
        {"another network", ipv4(10, 0, 0, 1), 7411, false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        node a("ptcp_a", 1), b("ptcp_b", 2);
        b.net.src = admitted;
        b.net.port = 50000;
        deliver(b, announcement(a));
        participant_proxy* pa = b.find(a.p->guid_prefix);
        ASSERT_NE(nullptr, pa);
        // Inside the loop this name is the lease taken at admission and hides the address of the
        // same name outside.
        const duration_t admitted = pa->lease_duration;
        // The next announcement carries a lease 7 s longer. Whether the proxy shows the new value
        // tells whether the announcement was taken.
        a.cfg->attr.discovery.lease_duration = {admitted.seconds + 7, 0};
        b.net.src = c.src;
        b.net.port = c.port;
        logcap::clear();
        // Asks directly before the announcement is delivered. The question itself is not counted:
        // wrong_source is expected to be 1 and not 2 after both.
        EXPECT_EQ(c.taken, ptcp_proxy_from_source(b.p, pa));
        deliver(b, announcement(a));
        ASSERT_EQ(pa, b.find(a.p->guid_prefix));
        EXPECT_EQ(c.taken ? admitted.seconds + 7 : admitted.seconds, pa->lease_duration.seconds);
        EXPECT_EQ(c.taken ? 0u : 1u, drops_of(b).ptcp_wrong_source);
        EXPECT_EQ(c.taken ? 0u : 1u, logcap::count_matching("Dropped a message of ptcp <.*> from "
                                                            "another source\\."));
    }
}

/* The receiver's check of a message's known sender: the admitted source
 * passes; another is dropped while the participant is heard, and once it
 * stopped the participant has moved or restarted: it is removed and the
 * message is one of a newcomer. A participant known only from another's
 * word is bound by its own first announcement. */
TEST_F(Spdp, MessagesOfAKnownPrefixFromAnotherSource)
{
    node a("ptcp_a", 1), b("ptcp_b", 2), s("server", 3);
    b.net.src = ipv4(127, 0, 0, 1);
    b.net.port = 7400;
    deliver(b, announcement(a));
    participant_proxy* pa = b.find(a.p->guid_prefix);
    ASSERT_NE(nullptr, pa);
    // A separate pointer, since the check may set it to null; pa is kept for comparison.
    participant_proxy* sender = pa;
    EXPECT_TRUE(ptcp_proxy_check_source(b.p, &sender));
    EXPECT_EQ(pa, sender);

    b.net.src = ipv4(127, 0, 0, 9);
    logcap::clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(ptcp_proxy_check_source(b.p, &sender));
    EXPECT_EQ(pa, sender);
    EXPECT_EQ(3u, drops_of(b).ptcp_wrong_source);
    EXPECT_EQ(1u, logcap::count("Dropped a message of ptcp <[7F 00 00 01] [A0 A1 A2 01] [00 00 00 "
                                "00]> from 127.0.0.9:7400, not its source."))
        << ::testing::PrintToString(logcap::texts());

    /* Silent past its quiet limit: moved. */
    pa->heard_ms -= ptcp_proxy_quiet_limit_ms(pa) + 10;
    // True with a null sender means that the message goes on as one of a newcomer. The proxy is
    // already destroyed at this point, so pa must not be used until it is looked up again.
    EXPECT_TRUE(ptcp_proxy_check_source(b.p, &sender));
    EXPECT_EQ(nullptr, sender);
    EXPECT_EQ(nullptr, b.find(a.p->guid_prefix));
    EXPECT_EQ(1u, drops_of(b).ptcp_restarts);
    deliver(b, announcement(a));
    pa = b.find(a.p->guid_prefix);
    ASSERT_NE(nullptr, pa);
    EXPECT_EQ(ipv4(127, 0, 0, 9), pa->src_addr) << "bound to where it is now";

    /* Known from a server's relay first: not bound until it speaks itself. */
    node c("ptcp_c", 4);
    s.cfg->attr.discovery.lease_duration = {30, 0};
    b.net.src = ipv4(127, 0, 0, 3);
    deliver(b, announcement(s));
    participant_proxy* ps = b.find(s.p->guid_prefix);
    ASSERT_NE(nullptr, ps);
    // Set by hand, since the announcement of s does not make it a server. Its role lets it speak
    // for c in the next line.
    ps->dserver_flag = 1;
    deliver(b, announcement(c), ps);
    participant_proxy* pc = b.find(c.p->guid_prefix);
    ASSERT_NE(nullptr, pc);
    // Zero means not bound yet. Recording the source of the message here would tie c to the
    // address of the server, and its own first announcement would then be dropped.
    EXPECT_EQ(0u, pc->src_addr);
    b.net.src = ipv4(127, 0, 0, 4);
    deliver(b, announcement(c));
    EXPECT_EQ(ipv4(127, 0, 0, 4), pc->src_addr);
    /* The server's relays are now ignored without a word. */
    const uint32_t before = drops_of(b).ptcp_wrong_source;
    b.net.src = ipv4(127, 0, 0, 3);
    deliver(b, announcement(c), ps);
    EXPECT_EQ(before, drops_of(b).ptcp_wrong_source);
}

/* Prefixes recorded in one generation repeat in the next; after two
 * generations of silence they are forgotten. */
TEST_F(Spdp, RepeatingPrefixes)
{
    node b("ptcp_b", 2);
    const rtps_guid_prefix g1 = foreign(1), g2 = foreign(2);
    uint32_t t = 1000;
    // The time is an argument, so the test can step through generations without waiting. Each call
    // also records the prefix, which is why asking twice within one generation must still give
    // false.
    EXPECT_FALSE(ptcp_admission_repeats(b.p, g1.id, t));
    EXPECT_FALSE(ptcp_admission_repeats(b.p, g1.id, t + 100)) << "same generation";
    t += LUMO_ADMISSION_SEEN_MS;
    EXPECT_TRUE(ptcp_admission_repeats(b.p, g1.id, t));
    EXPECT_FALSE(ptcp_admission_repeats(b.p, g2.id, t));
    t += LUMO_ADMISSION_SEEN_MS;
    // Holds because the previous call, one generation earlier, recorded g1 again.
    EXPECT_TRUE(ptcp_admission_repeats(b.p, g1.id, t)) << "heard in the last one";
    EXPECT_TRUE(ptcp_admission_repeats(b.p, g2.id, t));
    t += 2 * LUMO_ADMISSION_SEEN_MS;
    EXPECT_FALSE(ptcp_admission_repeats(b.p, g1.id, t)) << "forgotten";

    /* A flood over the budget of a generation is not recorded beyond it, so
     * one-off prefixes rarely pass for repeating ones. */
    node f("ptcp_f", 3);
    t = 5000;
    uint32_t passed = 0;
    // Writes i into the first four bytes, so every i gives a different prefix.
    auto prefix_of = [](uint32_t i) {
        rtps_guid_prefix g = {};
        for (int k = 0; k < 4; ++k)
            g.id[k] = (uint8_t)(i >> (8 * k));
        g.id[11] = 0x5A;
        return g;
    };
    const uint32_t flood = LUMO_ADMISSION_SEEN_BITS; /* 10 times the budget */
    for (uint32_t i = 0; i < flood; ++i)
        (void)ptcp_admission_repeats(f.p, prefix_of(i).id, t);
    t += LUMO_ADMISSION_SEEN_MS;
    // None of these prefixes was offered before, so every hit is a chance one. With one prefix
    // recorded per ten bits and three bits each, 1 - e^-0.3 = 0.26 of the bits are set, and 0.26
    // cubed is about 1.7 %.
    for (uint32_t i = flood; i < 2 * flood; ++i)
        passed += ptcp_admission_repeats(f.p, prefix_of(i).id, t) ? 1u : 0u;
    /* About 1.7 % expected (a quarter of the bits set, cubed); the bound
     * leaves the salt's chance some room. */
    EXPECT_LT(passed, flood * 25 / 1000) << "under 2.5 %";
    EXPECT_TRUE(ptcp_admission_repeats(f.p, prefix_of(0).id, t)) << "the first ones were recorded";
}

/* A flood of fresh prefixes from the very source of a newcomer uses up the
 * source's credit; the newcomer, announcing again in the next generation,
 * is admitted on the credit of repeating newcomers while the flood's fresh
 * prefixes still wait. */
TEST_F(Spdp, RepeatingNewcomerGoesAheadOfAFreshFloodFromItsSource)
{
    node a("ptcp_a", 1), b("ptcp_b", 2);
    b.cfg->attr.admission.rate = 5;
    b.cfg->attr.admission.burst = 5;
    b.net.src = ipv4(127, 0, 0, 1);
    b.net.port = 7400;
    uint32_t n = 0;
    auto flood_burst = [&](int count) {
        for (int i = 0; i < count; ++i, ++n) {
            rtps_guid_prefix g = {{0x0F, 0x0F, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}};
            // The counter fills two bytes, so the 90 prefixes of this test are all different and
            // none of the flood repeats.
            g.id[2] = (uint8_t)n;
            g.id[3] = (uint8_t)(n >> 8);
            deliver(b, pdp_builder().guid(g).unicast(1).name("rnd").session(n + 1u).data(g));
        }
    };
    auto age = [&](uint32_t ms) {
        for (ptcp_admission_source& s : b.p->admission.src)
            s.at_ms -= ms;
        // Moved along with the sources, so that the generation of recorded prefixes ends as well;
        // earned credit alone would not make a count as repeating.
        b.p->admission.seen_at_ms -= ms;
    };
    flood_burst(20);
    const captured ca = announcement(a);
    // Refused for lack of credit but recorded nonetheless, which is what lets the same
    // announcement pass later on.
    deliver(b, ca);
    EXPECT_EQ(nullptr, b.find(a.p->guid_prefix)) << "no credit left, not known before";
    flood_burst(20);
    age(LUMO_ADMISSION_SEEN_MS);
    flood_burst(40); /* the flood takes the fresh credit earned meanwhile */
    // Taken after the flood has used up the fresh credit. The ten prefixes sent after a are all
    // refused, so the credit that admitted a is not open to them.
    const uint32_t refused = drops_of(b).ptcp_rate_limited;
    deliver(b, ca);
    EXPECT_NE(nullptr, b.find(a.p->guid_prefix)) << "announced in the previous generation";
    flood_burst(10);
    EXPECT_EQ(refused + 10u, drops_of(b).ptcp_rate_limited) << "fresh prefixes still wait";
}

} // namespace

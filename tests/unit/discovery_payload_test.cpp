// test-labels: cross
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/entities/participant_attr.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/core/transport/transport.h"
#include "lumo/rtps/discovery.h"
#include "mcdr/mcdr.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Collects hex digits in pairs and skips other characters, so the expected strings can be split by
// spaces at field borders. A byte is stored when its second digit arrives, so an odd last digit
// would be dropped without notice.
bytes from_hex(const char* hex)
{
    bytes out;
    unsigned v = 0;
    int nibbles = 0;
    for (const char* p = hex; *p; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else
            continue;
        // The first digit of a pair ends up in the high half: for "7F", v is 7 after one digit and
        // 0x7F after two.
        v = (v << 4) | (unsigned)d;
        if (++nibbles == 2) {
            out.push_back((uint8_t)v);
            v = 0;
            nibbles = 0;
        }
    }
    return out;
}

/* ---- a transport that writes and judges locators like the UDP one with
 * interfaces 127.0.0.1, 127.0.0.2, ... (mask 255.255.255.0) ---- */

struct fake_transport {
    // Must stay the first member. The code under test receives &trans.ops, and
    // fake_serialize_locator casts that pointer back to the whole fake_transport to reach links.
    transport ops;
    // The number of interfaces to announce; link i gets the address 127.0.0.(1 + i).
    uint8_t links;
};

int32_t fake_serialize_locator(transport* self, lumo_cdr* cdr, const endpoint_attr* attr,
                               uint16_t pid)
{
    auto* t = reinterpret_cast<fake_transport*>(self);
    locator_t loc;
    if (pid == PID_METATRAFFIC_MULTICAST_LOCATOR) {
        locator_init(&loc, LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7400);
        return cdr_serialize_locator(cdr, &loc, pid);
    }
    uint16_t port = pid == PID_METATRAFFIC_UNICAST_LOCATOR ? 7410 : 7411;
    // An endpoint announces a single link unless its backup_enabled is set, and a null attr counts
    // as no backup. With links = 3, PID_UNICAST_LOCATOR gives one locator without backup and three
    // with it, while the participant's own unicast ids give three in both cases.
    int n = (pid == PID_UNICAST_LOCATOR && !(attr && attr->backup_enabled)) ? 1 : t->links;
    for (int i = 0; i < n; i++) {
        locator_init(&loc, LOCATOR_KIND_UDPv4, 127, 0, 0, (uint8_t)(1 + i), port);
        if (cdr_serialize_locator(cdr, &loc, pid) != 0) return -2;
    }
    return 0;
}

int32_t fake_detect_reachable(transport*, const locator_t* loc)
{
    if (loc->kind != LOCATOR_KIND_UDPv4) return 0;
    if (loc->ipv4_addr[0] == 239) return 0;
    return loc->ipv4_addr[0] == 127 && loc->ipv4_addr[1] == 0 && loc->ipv4_addr[2] == 0 ? 1 : -5;
}

// Sets just the two callbacks that the discovery code needs here. The rest of ops stays null from
// the zero initialization, so a writer or reader that starts to use another callback needs a fake
// for it added here.
fake_transport make_transport(uint8_t links)
{
    fake_transport t = {};
    t.ops.serialize_locator = fake_serialize_locator;
    t.ops.detect_reachable = fake_detect_reachable;
    t.links = links;
    return t;
}

// These twelve bytes come back unchanged in the golden strings as 7F000001 AABBCCDD 00000000, so a
// change here means changing those strings too.
const rtps_guid_prefix PREFIX = {
    {0x7F, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x00}};
// Differs from the 0F 02 that the PDP writer announces. Parsing with this vendor makes the readers
// skip vendor-specific parameters and treat duration fractions in the standard way.
const rtps_vendor_id FOREIGN_VENDOR = {{0x01, 0x10}};

// A complete local participant for the writers. The local member holds pointers to its sibling
// members pdp, edp and trans, so a fixture must be used where it was built: a copy would still
// point into the source object.
struct local_fixture {
    discovery_pdp pdp = DISCOVERY_PDP_TEMPLATE_INIT;
    discovery_edp edp = DISCOVERY_EDP_TEMPLATE_INIT;
    fake_transport trans;
    discovery_local local = {};

    explicit local_fixture(uint8_t links = 1, const char* name = "app2_127.0.0.1")
        : trans(make_transport(links))
    {
        local.name = name;
        local.guid_prefix = PREFIX;
        local.lease_duration = {20, 0};
        // The two halves differ so that their order shows on the wire. The high word goes first
        // and each word is little-endian: 0A000000 0B000000.
        local.session_id = 0x0000000A0000000BULL;
        local.edp_type = DYNAMIC_EDP;
        // Taken from the same argument as the fake transport's links, so the participant's
        // description and the locators really written agree.
        local.link_count = links;
        local.pdp_template = &pdp;
        local.edp_template = &edp;
        local.trans = &trans.ops;
        // Hands the participant's prefix to the endpoint template and must come before an endpoint
        // is serialized from it. The PDP template needs no such call here, since the prefix is
        // also set in local.
        discovery_package_template_init(&edp, &PREFIX);
    }
};

/* Runs a writer into a buffer of `size` bytes; gives the bytes written. */
bytes write_with(size_t size, const std::function<int32_t(lumo_cdr_t*)>& fn, int32_t* ret)
{
    // The fill value is not zero, so a byte that a writer counts but forgets to set shows up as EE
    // in a golden comparison instead of passing for padding.
    bytes buf(size, 0xEE);
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, buf.data(), buf.size());
    *ret = fn(&cdr);
    // Cuts the buffer to the position the writer reached. After a failed write this is whatever
    // had been written so far, which is why the failure tests look at ret and not at the bytes.
    buf.resize(mcdr_buffer_length(&cdr));
    return buf;
}

/* ---- builder of received parameter lists ---- */

struct pl_builder {
    // Starts with the encapsulation header for a little-endian parameter list, 00 03 followed by
    // two option bytes. cursor_over skips these four bytes; code that needs a bare value clears b
    // first.
    bytes b = {0x00, 0x03, 0x00, 0x00};
    // Selects the byte order of the numbers added from now on. It does not touch the header
    // already in b, so a big-endian list needs both this flag and a 00 02 header.
    bool le = true;

    pl_builder& u16(uint16_t v)
    {
        if (le)
            b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8)});
        else
            b.insert(b.end(), {(uint8_t)(v >> 8), (uint8_t)v});
        return *this;
    }
    pl_builder& u32(uint32_t v)
    {
        if (le)
            b.insert(b.end(),
                     {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
        else
            b.insert(b.end(),
                     {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
        return *this;
    }
    pl_builder& raw(const bytes& v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // Pads by the total size of b, which equals padding the value because b starts with four or
    // zero bytes and each parameter header takes four. A 3-byte value gets one zero, an 8-byte
    // value none.
    void pad()
    {
        while (b.size() % 4)
            b.push_back(0);
    }
    /* A parameter; `len` overrides the announced length. */
    pl_builder& param(uint16_t pid, const bytes& value, int len = -1)
    {
        // Only the announced length follows len; the bytes appended are those of value. A
        // parameter can therefore claim 200 bytes while carrying 8. Without len the unpadded size
        // is announced, so {1, 0} is sent with length 2 and followed by two padding bytes.
        u16(pid).u16((uint16_t)(len < 0 ? value.size() : (size_t)len)).raw(value);
        pad();
        return *this;
    }
    pl_builder& param_u32(uint16_t pid, uint32_t v)
    {
        // Unlike param, which copies raw bytes, this writes the value in the builder's byte order,
        // so the same call serves little-endian and big-endian lists.
        u16(pid).u16(4).u32(v);
        return *this;
    }
    /* String with count = strlen + 1 (or `count`), optionally without NUL. */
    pl_builder& str(uint16_t pid, const std::string& s, int count = -1, bool nul = true)
    {
        // Builds the characters, NUL and padding first, because the parameter length covers them.
        // For "abc" the body is 61 62 63 00, the length 8 and the count 4. The count argument
        // changes just the string's own count field, so it can contradict a parameter length that
        // stays true.
        bytes body(s.begin(), s.end());
        if (nul) body.push_back(0);
        while (body.size() % 4)
            body.push_back(0);
        u16(pid).u16((uint16_t)(4 + body.size()));
        u32(count < 0 ? (uint32_t)s.size() + 1 : (uint32_t)count).raw(body);
        return *this;
    }
    pl_builder& loc(uint16_t pid, uint32_t kind, uint32_t port, std::initializer_list<uint8_t> ip,
                    int len = 24)
    {
        // Lays out a 24-byte locator: four bytes of kind, four of port, twelve zeros and the IPv4
        // address in the last four. A len of 20 cuts off exactly the address.
        bytes v;
        pl_builder tmp;
        // The scratch builder has to take over the byte order, or kind and port would be
        // little-endian inside a big-endian list. Its default header is cleared because a value is
        // wanted, not a message.
        tmp.le = le;
        tmp.b.clear();
        tmp.u32(kind).u32(port);
        v = tmp.b;
        // Kind and port fill 8 bytes; growing to 20 adds the twelve zero bytes that come before an
        // IPv4 address.
        v.resize(20, 0);
        v.insert(v.end(), ip.begin(), ip.end());
        if (len < (int)v.size()) v.resize((size_t)len); /* a short parameter really is short */
        return param(pid, v, len);
    }
    pl_builder& sentinel()
    {
        return u16(PID_SENTINEL).u16(0);
    }
};

/* Parses after the encapsulation header, in the builder's byte order. */
lumo_cdr_t cursor_over(bytes& data, bool le = true)
{
    lumo_cdr_t cdr;
    // The cursor starts after the four header bytes and reads the vector in place, so data must
    // outlive it and must not be resized meanwhile. The byte order comes from the argument, not
    // from the header. The non-const reference keeps a temporary from being passed.
    mcdr_init_buffer_offset_endian(&cdr, data.data(), data.size(), 4, le);
    return cdr;
}

// How many interface pairs a parsed participant can hold. The tests rely on 2: a third usable
// locator has to meet a full table.
constexpr uint8_t PAIRS = 2;

// Runs the participant reader in its constructor and keeps the outcome in public members for the
// checks. info and props point into this object's own arrays, so it should be used in place and
// not copied.
struct pdp_parse {
    fake_transport trans = make_transport(1);
    // Metatraffic and default locators alternate: index 2 * i is the metatraffic locator of pair i
    // and 2 * i + 1 its default one. The array is left uninitialized, so the reader itself must
    // mark unused slots as invalid.
    locator_t pairs[2 * PAIRS];
    // Room for four properties, which is the capacity given to the reader. The row with a count of
    // 5 depends on this size.
    rtps_property props_storage[4] = {};
    rtps_property_info props = {props_storage, 0, 4};
    pdp_info info = {};
    uint32_t status = 0;
    bool ok = false;

    // Takes the builder by reference because the cursor reads straight from its bytes. The vendor
    // defaults to this system's own, which lets vendor-specific parameters through.
    pdp_parse(pl_builder& pl, rtps_vendor_id vendor = VENDOR_ID)
    {
        info.uc_pairs = pairs;
        info.pair_count = PAIRS;
        discovery_rx_ctx ctx = {&trans.ops, LOCATOR_KIND_UDPv4, vendor};
        lumo_cdr_t cdr = cursor_over(pl.b, pl.le);
        ok = cdr_deserialize_ptcp_proxy(&cdr, &ctx, &info, &props, &status);
    }
    const locator_t& meta(int i) const
    {
        return pairs[2 * i];
    }
    const locator_t& dfl(int i) const
    {
        return pairs[2 * i + 1];
    }
};

// Compares the kind, the first and last address bytes and the port. The last byte is enough to
// tell the tests' 127.0.0.x addresses apart.
bool is_udp(const locator_t& l, uint8_t last, uint16_t port)
{
    return l.kind == LOCATOR_KIND_UDPv4 && l.ipv4_addr[0] == 127 && l.ipv4_addr[3] == last &&
           l.port == port;
}

/* The locators of an ordinary usable PDP. */
pl_builder& good_locators(pl_builder& pl)
{
    return pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, 1})
        .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, 1});
}

// Builds the value of a property list: a count, then name and value strings in turn. A count
// argument replaces the real number of entries, so a row can announce more than it sends.
bytes property_list(const std::vector<std::pair<std::string, std::string>>& entries, int count = -1)
{
    pl_builder v;
    v.b.clear();
    v.u32(count < 0 ? (uint32_t)entries.size() : (uint32_t)count);
    for (auto& e : entries) {
        for (const std::string& s : {e.first, e.second}) {
            bytes body(s.begin(), s.end());
            body.push_back(0);
            while (body.size() % 4)
                body.push_back(0);
            // The string length announced here includes the padding, unlike the count in
            // pl_builder::str. "PARTICIPANT_TYPE" has 16 characters and a NUL, 17 bytes, and is
            // sent with length 20.
            v.u32((uint32_t)body.size()).raw(body);
        }
    }
    return v.b;
}

/* ======================= writers ======================= */

TEST(DiscoveryWriter, PdpGoldenBytes)
{
    // Pins the exact layout of a participant announcement, including the order of its parameters.
    // Other implementations read these bytes, so a difference here is a change of the wire format.
    local_fixture f;
    int32_t ret;
    bytes out = write_with(
        512, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, nullptr, 0); }, &ret);
    ASSERT_EQ(ret, 0);
    // In the locators the port 7411 is 0x1CF3 and appears as F31C0000, 7410 as F21C0000 and 7400
    // as E81C0000. The name has 14 characters, so its count is 15 and its padded text 16 bytes,
    // which with the count field gives the length 0x14.
    bytes expected = from_hex("00030000"
                              "15000400 02030000"
                              "16000400 0F020000"
                              "07900400 02010002"
                              "58000400 3F6C0000"
                              "02000800 14000000 00000000"
                              "50001000 7F000001 AABBCCDD 00000000 000001C1"
                              "06900800 0A000000 0B000000"
                              "31001800 01000000 F31C0000 000000000000000000000000 7F000001"
                              "32001800 01000000 F21C0000 000000000000000000000000 7F000001"
                              "33001800 01000000 E81C0000 000000000000000000000000 EFFF0001"
                              "62001400 0F000000 61707032 5F313237 2E302E30 2E310000"
                              "01000000");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size(), 192u);
    // The sum is 4 for the header, 32 for four 4-byte parameters, 12 for the lease, 20 for the
    // GUID, 12 for the session id, 84 for three locators, 24 for the name and 4 for the sentinel.
    // The length function must reach it without writing.
    EXPECT_EQ(cdr_serialize_spdp_pdp_length(&f.local, nullptr, 0), 192u);
    EXPECT_EQ(cdr_serialize_spdp_pdp_length(nullptr, nullptr, 0), 0u);
    // A count of zero adds nothing to the length, whether the property pointer is null or points
    // to an array.
    rtps_property none[1] = {};
    EXPECT_EQ(cdr_serialize_spdp_pdp_length(&f.local, none, 0), 192u);
}

TEST(DiscoveryWriter, SecurityParametersGoBeforeTheSentinel)
{
    local_fixture f;
    // A parameter that is already serialized: id 0x1005, length 8 and eight value bytes. The
    // writer inserts it as it stands, which is why its size must be a multiple of four.
    const uint8_t sec[] = {0x05, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80};
    f.local.security_params = sec;
    f.local.security_params_len = sizeof(sec);
    int32_t ret;
    bytes out = write_with(
        512, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, nullptr, 0); }, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(out.size(), 192u + sizeof(sec));
    EXPECT_EQ(cdr_serialize_spdp_pdp_length(&f.local, nullptr, 0), out.size());
    // Counted from the end, the last four bytes are the sentinel and the twelve before them the
    // security parameters. Anything placed after the sentinel would be ignored by a reader.
    EXPECT_EQ(bytes(out.end() - 4 - sizeof(sec), out.end() - 4), bytes(sec, sec + sizeof(sec)));
    EXPECT_EQ(bytes(out.end() - 4, out.end()), from_hex("01000000"));
    /* a parameter list must stay four-byte aligned */
    f.local.security_params_len = sizeof(sec) - 1;
    // 11 bytes would put the sentinel on an odd offset, so the writer refuses with -2.
    write_with(
        512, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, nullptr, 0); }, &ret);
    EXPECT_EQ(ret, -2);
}

TEST(DiscoveryWriter, OfflineAndLivelinessGoldenBytes)
{
    int32_t ret;
    bytes pdp = write_with(
        64, [](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp_offline(c, &PREFIX); }, &ret);
    ASSERT_EQ(ret, 0);
    // A participant leaves with its participant GUID (id 0x0050), an endpoint below with its key
    // hash (id 0x0070). The status value is 00 00 00 03 even in this little-endian list, because
    // it is a sequence of four octets with the flags in the last one.
    EXPECT_EQ(pdp, from_hex("00030000 50001000 7F000001 AABBCCDD 00000000 000001C1"
                            "71000400 00000003 01000000"));

    rtps_entity_id eid = ENTITYID_INIT(0x00, 0x00, 0x01, 0x03);
    bytes edp = write_with(
        64, [&](lumo_cdr_t* c) { return cdr_serialize_sedp_edp_offline(c, &PREFIX, eid); }, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(edp, from_hex("00030000 70001000 7F000001 AABBCCDD 00000000 00000103"
                            "71000400 00000003 01000000"));
    EXPECT_EQ(edp.size(), cdr_serialize_sedp_offline_edp_length());

    // Sixteen different values, so a swapped or shifted byte in the copied handle cannot go
    // unnoticed.
    uint8_t handle[16];
    for (int i = 0; i < 16; i++)
        handle[i] = (uint8_t)(i + 1);
    bytes live = write_with(
        64, [&](lumo_cdr_t* c) { return cdr_serialize_liveliness_msg(c, handle); }, &ret);
    ASSERT_EQ(ret, 0);
    // 28 bytes: the header, the handle in its own order and eight zero bytes. No sentinel closes
    // this message.
    EXPECT_EQ(live, from_hex("00030000 0102030405060708090A0B0C0D0E0F10 0000000000000000"));
}

TEST(DiscoveryWriter, EdpTemplateGoldenBytes)
{
    // Pins the bytes of an endpoint announcement. The attributes get distinct, mostly non-zero
    // values so that a field written at the wrong offset or left at the template's value changes
    // the result.
    local_fixture f;
    static const type_plugin type = {"LUMO::HelloWorld", nullptr, nullptr, nullptr, "35AE", 0};
    endpoint_attr attr = {};
    strcpy(attr.topic_name, "domain_0_topic_0Topic");
    attr.type = &type;
    attr.qos.reliability_kind = RELIABLE;
    attr.qos.durability_kind = DURABILITY_KIND_TRANSIENT_LOCAL;
    attr.qos.ownership_kind = OWNERSHIP_KIND_EXCLUSIVE;
    attr.qos.liveliness_kind = LIVELINESS_KIND_MANUAL_BY_TOPIC;
    attr.deadline.duration = {1, 500};
    attr.liveliness.lease_duration = RTPS_TIME_INFINITE;
    attr.ownership_strength.value = 0x1234;
    attr.e2e.e2e_protection = true;
    attr.agent_flag = 7;
    rtps_entity_id eid = ENTITYID_INIT(0x00, 0x00, 0x01, 0x03);
    int32_t ret;
    bytes out = write_with(
        512, [&](lumo_cdr_t* c) { return cdr_serialize_sedp_edp(c, &f.local, &attr, eid); }, &ret);
    ASSERT_EQ(ret, 0);
    // Stops the test before the iterators below would run past the end of a short result.
    ASSERT_GE(out.size(), 128u);
    // The first 128 bytes hold the parameters of fixed size, from the two GUIDs to the agent flag.
    // What follows depends on the number of links and on the lengths of the names, so it is
    // compared separately.
    bytes head(out.begin(), out.begin() + 128);
    // Values to recognise: 500 nanoseconds appear as F4010000, the infinite lease as FFFFFF7F
    // FFFFFFFF, the strength 0x1234 as 34120000, and RELIABLE as 2. The key hash and the endpoint
    // GUID carry the same sixteen bytes.
    EXPECT_EQ(head, from_hex("00030000"
                             "70001000 7F000001AABBCCDD00000000 00000103"
                             "5A001000 7F000001AABBCCDD00000000 00000103"
                             "1A000C00 02000000 00000000 00000000"
                             "1D000400 01000000"
                             "23000800 01000000 F4010000"
                             "1B000C00 02000000 FFFFFF7F FFFFFFFF"
                             "1F000400 01000000"
                             "06000400 34120000"
                             "01900400 01000000"
                             "0C900400 07000000"));
    bytes tail(out.begin() + 128, out.end());
    // The topic has 21 characters: count 22 (0x16), padded to 24, plus the count field gives the
    // length 0x1C. The type name has 16 characters: count 0x11, padded to 20, length 0x18. The
    // checksum has a count of 5, is padded to 8 and has the length 0x0C.
    EXPECT_EQ(tail, from_hex("2F001800 01000000 F31C0000 000000000000000000000000 7F000001"
                             "05001C00 16000000 646F6D61696E5F305F746F7069635F30546F706963 00 0000"
                             "07001800 11000000 4C554D4F3A3A48656C6C6F576F726C6400 000000"
                             "05900C00 05000000 33354145 00000000"
                             "01000000"));
    EXPECT_EQ(out.size(), cdr_serialize_sedp_edp_length(&f.local, &attr));
}

// The length function and the writer compute the size independently, so each special case in one
// needs its twin in the other. The rows vary what the size depends on: type, checksum, topic
// length and number of locators.
TEST(DiscoveryWriter, EdpAnnouncedLengthMatchesBytesWritten)
{
    static const type_plugin named = {"LUMO::HelloWorld", nullptr, nullptr, nullptr, "35AE", 0};
    static const type_plugin unnamed = {nullptr, nullptr, nullptr, nullptr, "1", 0};
    static const type_plugin no_crc = {"T", nullptr, nullptr, nullptr, "", 0};
    // Five characters fill the checksum array and leave no room for a NUL, so code that measured
    // it with strlen would run past its end.
    static const type_plugin crc_unterminated = {
        "T", nullptr, nullptr, nullptr, {'A', 'B', 'C', 'D', 'E'}, 0};
    struct row {
        const char* what;
        const type_plugin* type;
        size_t topic_len;
        bool backup;
        uint8_t links;
    };
    // The last two rows share three links and differ in backup alone, so the length has to count
    // three locators in the first of them and one in the second.
    const row rows[] = {
        {"named type", &named, 21, false, 1},
        {"no type plug-in", nullptr, 5, false, 1},
        {"type without a name", &unnamed, 5, false, 1},
        {"empty checksum", &no_crc, 1, false, 1},
        {"checksum filling its array", &crc_unterminated, 3, false, 1},
        {"empty topic", &named, 0, false, 1},
        {"longest topic", &named, MAX_TOPICNAME_LENGTH - 1, false, 1},
        {"backup over three links", &named, 8, true, 3},
        {"one link of three", &named, 8, false, 3},
    };
    for (const row& r : rows) {
        local_fixture f(r.links);
        // Zeroing the attributes first gives the topic its NUL, since memset below writes just
        // topic_len characters. With length 0 the topic is an empty string and still has to be
        // announced.
        endpoint_attr attr = {};
        memset(attr.topic_name, 't', r.topic_len);
        attr.type = r.type;
        attr.backup_enabled = r.backup;
        int32_t ret;
        bytes out = write_with(
            1024,
            [&](lumo_cdr_t* c) {
                return cdr_serialize_sedp_edp(c, &f.local, &attr, ENTITYID_UNKNOWN);
            },
            &ret);
        EXPECT_EQ(ret, 0) << r.what;
        EXPECT_EQ(out.size(), cdr_serialize_sedp_edp_length(&f.local, &attr)) << r.what;
        // Parameters start on four-byte borders, so a total that is no multiple of four means that
        // some padding was left out.
        EXPECT_EQ(out.size() % 4, 0u) << r.what;
    }

    /* A topic that fills its array without a NUL cannot be announced. */
    local_fixture f;
    endpoint_attr attr = {};
    memset(attr.topic_name, 'x', sizeof(attr.topic_name));
    int32_t ret;
    write_with(
        1024,
        [&](lumo_cdr_t* c) { return cdr_serialize_sedp_edp(c, &f.local, &attr, ENTITYID_UNKNOWN); },
        &ret);
    // Both functions must refuse the same input: the writer returns -2 and the length function 0,
    // so a caller that sizes its buffer first learns of it before writing.
    EXPECT_EQ(ret, -2);
    EXPECT_EQ(cdr_serialize_sedp_edp_length(&f.local, &attr), 0u);
}

TEST(DiscoveryWriter, PdpAnnouncedLengthMatchesBytesWritten)
{
    rtps_property props[PROPERTY_LIST_MAX_COUNT] = {};
    for (int i = 0; i < PROPERTY_LIST_MAX_COUNT; i++) {
        snprintf(props[i].name, sizeof(props[i].name), "RA%d", i * 997);
        snprintf(props[i].value, sizeof(props[i].value), "0.%d.%d.4", i, i * 7);
    }
    // A good entry, an unterminated one and one with the longest name and an empty value. The bad
    // entry stands in the middle so that skipping it must not lose the entry after it.
    rtps_property broken[3] = {};
    strcpy(broken[0].name, "WA1");
    strcpy(broken[0].value, "0.0.1.3");
    memset(broken[1].name, 'N', PROPERTY_MAX_LEN); /* no NUL: left out */
    strcpy(broken[2].name, "123456789012345");     /* 15 characters: the longest */
    strcpy(broken[2].value, "");

    struct row {
        const char* what;
        uint16_t edp_type;
        const rtps_property* props;
        int32_t count;
        uint8_t links;
        const char* name;
    };
    // Covers the two EDP types, since properties count for STATIC_EDP and are ignored for
    // DYNAMIC_EDP even with a positive count, and also names of several lengths, including the
    // empty one.
    const row rows[] = {
        {"dynamic", DYNAMIC_EDP, props, 0, 1, "app2_127.0.0.1"},
        {"dynamic ignores properties", DYNAMIC_EDP, props, 5, 1, "p"},
        {"static, one property", STATIC_EDP, props, 1, 1, "app2_127.0.0.1"},
        {"static, a full packet", STATIC_EDP, props, PROPERTY_COUNT_PERPKT, 2, "x"},
        {"static, all properties", STATIC_EDP, props, PROPERTY_LIST_MAX_COUNT, 1, ""},
        {"static, no properties", STATIC_EDP, props, 0, 1, "abc"},
        {"static, unterminated property", STATIC_EDP, broken, 3, 1, "abc"},
        {"three links", DYNAMIC_EDP, props, 0, 3, "abcd"},
    };
    for (const row& r : rows) {
        local_fixture f(r.links, r.name);
        f.local.edp_type = r.edp_type;
        int32_t ret;
        bytes out = write_with(
            4096,
            [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, r.props, r.count); },
            &ret);
        EXPECT_EQ(ret, 0) << r.what;
        EXPECT_EQ(out.size(), cdr_serialize_spdp_pdp_length(&f.local, r.props, r.count)) << r.what;
    }
    EXPECT_EQ(calc_property_msg_length(broken, 3), 4u + (4 + 4 + 4 + 8) + (4 + 16 + 4 + 4));
    EXPECT_EQ(calc_property_msg_length(props, 0), 4u);
    // A negative count is treated like zero: just the count field remains.
    EXPECT_EQ(calc_property_msg_length(props, -3), 4u);
}

TEST(DiscoveryWriter, StaticWithoutPropertiesLogsOnceAndStillAnnounces)
{
    local_fixture f;
    f.local.edp_type = STATIC_EDP;
    // The capture is shared by the tests, so it is emptied right before the call whose messages
    // are compared.
    logcap::clear();
    int32_t ret;
    bytes out = write_with(
        512, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, nullptr, 0); }, &ret);
    EXPECT_EQ(ret, 0);
    // The whole captured list is compared, so a second message or any change to this text fails
    // the test.
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"Invaild parameter."});
    // The same size as the dynamic announcement with this name: without properties no property
    // list is added, not even an empty one.
    EXPECT_EQ(out.size(), 192u);
}

TEST(DiscoveryWriter, ShortBufferFailsEveryWriter)
{
    static const type_plugin type = {"T", nullptr, nullptr, nullptr, "35AE", 0};
    local_fixture f;
    rtps_property props[2] = {{"RA1", "0.0.1.4"}, {"WA2", "0.0.2.3"}};
    endpoint_attr attr = {};
    strcpy(attr.topic_name, "topic");
    attr.type = &type;
    uint8_t handle[16] = {};
    struct row {
        const char* what;
        uint32_t size;
        std::function<int32_t(lumo_cdr_t*)> fn;
    };
    // Must be set before the rows are built, because the PDP length in the first row is computed
    // at that moment and includes properties for STATIC_EDP alone.
    f.local.edp_type = STATIC_EDP;
    // The fixed sizes add up as follows. Offline messages: header 4, GUID 20, status 8, sentinel
    // 4, so 36. Liveliness: 4 + 16 + 8 = 28. Name: parameter header 4, count 4, "abcdefg" with its
    // NUL 8, so 16. Locator: 4 + 24 = 28.
    const row rows[] = {
        {"pdp", cdr_serialize_spdp_pdp_length(&f.local, props, 2),
         [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, props, 2); }},
        {"edp", cdr_serialize_sedp_edp_length(&f.local, &attr),
         [&](lumo_cdr_t* c) {
             return cdr_serialize_sedp_edp(c, &f.local, &attr, ENTITYID_UNKNOWN);
         }},
        {"offline pdp", 36,
         [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp_offline(c, &PREFIX); }},
        {"offline edp", 36,
         [&](lumo_cdr_t* c) {
             return cdr_serialize_sedp_edp_offline(c, &PREFIX, ENTITYID_UNKNOWN);
         }},
        {"liveliness", 28, [&](lumo_cdr_t* c) { return cdr_serialize_liveliness_msg(c, handle); }},
        {"name", 16,
         [&](lumo_cdr_t* c) { return cdr_serialize_name(c, "abcdefg", PID_ENTITY_NAME); }},
        {"locator", 28,
         [&](lumo_cdr_t* c) {
             locator_t l;
             locator_init(&l, LOCATOR_KIND_UDPv4, 1, 2, 3, 4, 5);
             return cdr_serialize_locator(c, &l, PID_UNICAST_LOCATOR);
         }},
    };
    for (const row& r : rows) {
        int32_t ret;
        write_with(r.size, r.fn, &ret);
        // Checks that the size is exact first. Without this a row with too small a size would pass
        // the failure checks below for the wrong reason.
        EXPECT_EQ(ret, 0) << r.what << " at its exact size";
        // One byte short makes the last write fail, half the size hits the middle, and zero fails
        // the first write. All three have to give -2 and not a shortened message.
        for (uint32_t size : {r.size - 1, r.size / 2, 0u}) {
            logcap::clear();
            write_with(size, r.fn, &ret);
            EXPECT_EQ(ret, -2) << r.what << " in " << size << " bytes";
        }
    }
    logcap::clear();
    int32_t ret;
    // The part before the first locator takes 80 bytes, as the golden bytes show, so 79 fails in
    // it and leaves exactly one message in the log.
    write_with(
        79, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, props, 2); }, &ret);
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"buffer remaining is not enough"});

    // A null stream gives -1, which keeps a wrong call apart from a buffer that is too small,
    // reported as -2.
    EXPECT_EQ(cdr_serialize_spdp_pdp(nullptr, &f.local, props, 2), -1);
    EXPECT_EQ(cdr_serialize_sedp_edp(nullptr, &f.local, &attr, ENTITYID_UNKNOWN), -1);
    EXPECT_EQ(cdr_serialize_liveliness_msg(nullptr, handle), -1);
    EXPECT_EQ(cdr_serialize_name(nullptr, "a", 5), -1);
}

/* ======================= readers ======================= */

TEST(DiscoveryReader, PdpRoundTrip)
{
    // Two links fill both pairs of pdp_parse, and STATIC_EDP makes the writer include the
    // properties that are compared at the end.
    local_fixture f(2);
    f.local.edp_type = STATIC_EDP;
    rtps_property props[2] = {{"RA12", "0.1.2.4"}, {"WE7", "0.0.7.3"}};
    int32_t ret;
    bytes out = write_with(
        1024, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, props, 2); }, &ret);
    ASSERT_EQ(ret, 0);

    pl_builder pl;
    // Replaces the builder's default header too, because the writer's output already starts with
    // its own.
    pl.b = out;
    pdp_parse p(pl);
    ASSERT_TRUE(p.ok);
    EXPECT_STREQ(p.info.ptcp_name, "app2_127.0.0.1");
    EXPECT_EQ(p.info.proto_ver.major, 2);
    EXPECT_EQ(p.info.proto_ver.minor, 3);
    EXPECT_EQ(p.info.vendor_id.id[0], 0x0F);
    EXPECT_EQ(p.info.vendor_id.id[1], 0x02);
    EXPECT_TRUE(rtps_guid_prefix_equal(&p.info.guid.prefix, &PREFIX));
    EXPECT_TRUE(rtps_entity_id_equal(&p.info.guid.eid, &ENTITYID_BUILD_IN_PARTICIPANT));
    EXPECT_EQ(p.info.avail_builtin_eps, 0x6C3Fu);
    EXPECT_EQ(p.info.lease_duration.seconds, 20);
    EXPECT_EQ(p.info.session_id, 0x0000000A0000000BULL);
    // Compared as raw memory against the bytes on the wire, so the test does not depend on how
    // zol_version is declared.
    const uint8_t version[4] = {2, 1, 0, 2};
    EXPECT_EQ(memcmp(&p.info.zol_version, version, 4), 0);
    EXPECT_TRUE(is_udp(p.meta(0), 1, 7410));
    EXPECT_TRUE(is_udp(p.dfl(0), 1, 7411));
    EXPECT_TRUE(is_udp(p.meta(1), 2, 7410));
    EXPECT_TRUE(is_udp(p.dfl(1), 2, 7411));
    EXPECT_EQ(p.info.meta_mc_loc.port, 7400);
    EXPECT_FALSE(p.info.dserver_flag || p.info.dclient_flag);
    ASSERT_EQ(p.props.valid_count, 2);
    EXPECT_STREQ(p.props_storage[0].name, "RA12");
    EXPECT_STREQ(p.props_storage[1].value, "0.0.7.3");
}

TEST(DiscoveryReader, EdpRoundTrip)
{
    // Uses values that differ from the reader's defaults, such as BEST_EFFORT where a publication
    // defaults to RELIABLE. A parameter that got lost on the way would otherwise look right.
    local_fixture f;
    static const type_plugin type = {"LUMO::HelloWorld", nullptr, nullptr, nullptr, "35AE", 0};
    endpoint_attr attr = {};
    strcpy(attr.topic_name, "domain_0_topic_0Topic");
    attr.type = &type;
    attr.qos.reliability_kind = BEST_EFFORT;
    attr.qos.durability_kind = DURABILITY_KIND_TRANSIENT_LOCAL;
    attr.qos.ownership_kind = OWNERSHIP_KIND_EXCLUSIVE;
    attr.qos.liveliness_kind = LIVELINESS_KIND_MANUAL_BY_PARTICIPANT;
    attr.deadline.duration = {3, 4};
    attr.liveliness.lease_duration = {5, 6};
    attr.ownership_strength.value = 9;
    attr.e2e.e2e_protection = true;
    attr.agent_flag = 0xABCD;
    rtps_entity_id eid = ENTITYID_INIT(0x00, 0x01, 0x02, 0x04);
    int32_t ret;
    bytes out = write_with(
        512, [&](lumo_cdr_t* c) { return cdr_serialize_sedp_edp(c, &f.local, &attr, eid); }, &ret);
    ASSERT_EQ(ret, 0);

    discovery_rx_ctx ctx = {&f.trans.ops, LOCATOR_KIND_UDPv4, VENDOR_ID};
    endpoint_info info;
    lumo_cdr_t cdr = cursor_over(out);
    ASSERT_TRUE(sedp_edp_deserialize(&cdr, &ctx, &info, true));
    EXPECT_STREQ(info.topic_name, attr.topic_name);
    EXPECT_STREQ(info.type_name, "LUMO::HelloWorld");
    EXPECT_STREQ(info.crc16, "35AE");
    EXPECT_EQ(info.qos.reliability_kind, BEST_EFFORT);
    EXPECT_EQ(info.qos.durability_kind, 1);
    EXPECT_EQ(info.qos.ownership_kind, 1);
    EXPECT_EQ(info.qos.liveliness_kind, 1);
    EXPECT_EQ(info.deadline.duration.seconds, 3);
    EXPECT_EQ(info.deadline.duration.nanosec, 4u);
    EXPECT_EQ(info.liveliness.lease_duration.seconds, 5);
    EXPECT_EQ(info.ownership_strength, 9u);
    EXPECT_TRUE(info.e2e.e2e_protection);
    EXPECT_EQ(info.agent_flag, 0xABCDu);
    EXPECT_TRUE(rtps_entity_id_equal(&info.ep_guid.eid, &eid));
    // The GUID travels twice, as endpoint GUID and as key hash, and is read into two separate
    // fields that must agree.
    EXPECT_TRUE(rtps_guid_equal(&info.ep_guid, &info.guid_from_key_hash));
    EXPECT_TRUE(is_udp(info.uc, 1, 7411));
    // A single unicast locator means no backup link. No multicast locator is written, so the
    // reader has to mark that field as invalid.
    EXPECT_EQ(info.backup_enabled, 0);
    EXPECT_EQ(info.mc.kind, LOCATOR_KIND_INVALID_U16);
}

TEST(DiscoveryReader, PdpMalformedInputs)
{
    // One row is one received list with the vendor it comes from. ok is the expected verdict and
    // check looks at the parsed fields; it runs for refused lists as well, so a row can state what
    // a refusal must leave unset.
    struct row {
        const char* what;
        std::function<void(pl_builder&)> build;
        rtps_vendor_id vendor;
        bool ok;
        std::function<void(const pdp_parse&)> check;
    };
    const auto none = [](const pdp_parse&) {};
    const row rows[] = {
        {"empty", [](pl_builder&) {}, VENDOR_ID, false, none},
        {"three bytes",
         [](pl_builder& pl) {
             // Less than the four bytes of a parameter header, so the reader cannot even take an
             // id and a length.
             pl.raw({0x01, 0x00, 0x00});
         },
         VENDOR_ID, false, none},
        {"no sentinel", [](pl_builder& pl) { good_locators(pl); }, VENDOR_ID, false, none},
        {"length past the data",
         [](pl_builder& pl) {
             // The parameter claims 200 bytes and 8 follow. Its end is unknown, so the whole list
             // is refused instead of this one parameter.
             good_locators(pl).param(PID_ENTITY_NAME, {1, 0, 0, 0, 'a', 0, 0, 0}, 200);
         },
         VENDOR_ID, false, none},
        {"protocol major 1",
         [](pl_builder& pl) {
             // The locators alone would make the participant usable, so the refusal comes from the
             // protocol version.
             pl.param(PID_PROTOCOL_VERSION, {1, 0, 0, 0});
             good_locators(pl).sentinel();
         },
         VENDOR_ID, false, none},
        {"no unicast locator", [](pl_builder& pl) { pl.sentinel(); }, VENDOR_ID, false, none},
        {"lease shorter than its value is skipped",
         [](pl_builder& pl) {
             // A lease needs eight bytes and gets four. It is skipped and the default of 100
             // seconds stays, so the participant is still accepted.
             good_locators(pl).param(PID_PARTICIPANT_LEASE_DURATION, {5, 0, 0, 0}).sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) { EXPECT_EQ(p.info.lease_duration.seconds, 100); }},
        {"length longer than the value is walked over",
         [](pl_builder& pl) {
             // 20 bytes for a 16-byte GUID. The endpoint set after it is found only when the
             // reader moves on by the announced length and not by the size of the value it uses.
             bytes guid(20, 0x11);
             good_locators(pl)
                 .param(PID_PARTICIPANT_GUID, guid)
                 .param_u32(PID_BUILTIN_ENDPOINT_SET, 0x3F)
                 .sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             EXPECT_EQ(p.info.guid.prefix.id[0], 0x11);
             EXPECT_EQ(p.info.avail_builtin_eps, 0x3Fu);
         }},
        {"locator parameter of 20 bytes is skipped",
         [](pl_builder& pl) {
             pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, 9}, 20);
             good_locators(pl).sentinel();
         },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_TRUE(is_udp(p.meta(0), 1, 7410)); }},
        {"name without NUL",
         [](pl_builder& pl) {
             // Four characters with the count 4 leave no NUL inside the string. A participant name
             // is informative, so a bad one becomes empty and the announcement stays valid; the
             // endpoint reader refuses a bad topic name instead.
             good_locators(pl).str(PID_ENTITY_NAME, "abcd", 4, false).sentinel();
         },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_STREQ(p.info.ptcp_name, ""); }},
        {"name count 0",
         [](pl_builder& pl) { good_locators(pl).str(PID_ENTITY_NAME, "abc", 0).sentinel(); },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_STREQ(p.info.ptcp_name, ""); }},
        {"name over capacity",
         [](pl_builder& pl) {
             // 64 characters and the NUL need 65 bytes, one more than the name holds. The name is
             // dropped, not cut; 63 characters are the longest that fit.
             good_locators(pl).str(PID_ENTITY_NAME, std::string(64, 'n')).sentinel();
         },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_STREQ(p.info.ptcp_name, ""); }},
        {"name count beyond the parameter",
         [](pl_builder& pl) { good_locators(pl).str(PID_ENTITY_NAME, "abc", 40).sentinel(); },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_STREQ(p.info.ptcp_name, ""); }},
        {"name of 63 characters",
         [](pl_builder& pl) {
             good_locators(pl).str(PID_ENTITY_NAME, std::string(63, 'n')).sentinel();
         },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_EQ(strlen(p.info.ptcp_name), 63u); }},
        {"unknown parameters of independent peers",
         [](pl_builder& pl) {
             // Ids that this reader does not know, one of them in the vendor-specific range from
             // 0x8000 up. They have to be stepped over by length so that the locators after them
             // are still found.
             pl.param(0x0075, bytes(12, 0xAB))            /* type information */
                 .param(0x0073, {1, 0, 0, 0, 0, 0, 0, 0}) /* data representation */
                 .param(0x8007, {1, 2, 3, 4})             /* another vendor's */
                 .param(PID_PAD, {0, 0, 0, 0});
             good_locators(pl).sentinel();
         },
         FOREIGN_VENDOR, true, none},
        {"session id from a foreign vendor is skipped",
         [](pl_builder& pl) {
             // The id lies in the vendor-specific range, where another vendor may give it a
             // different meaning, so its value must not be taken over.
             good_locators(pl).param(PID_SESSION_ID, {1, 0, 0, 0, 2, 0, 0, 0}).sentinel();
         },
         FOREIGN_VENDOR, true, [](const pdp_parse& p) { EXPECT_EQ(p.info.session_id, 0u); }},
        {"session id from this system",
         [](pl_builder& pl) {
             good_locators(pl).param(PID_SESSION_ID, {1, 0, 0, 0, 2, 0, 0, 0}).sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) { EXPECT_EQ(p.info.session_id, 0x0000000100000002ULL); }},
        {"server property makes a PDP usable without locators",
         [](pl_builder& pl) {
             // A server is accepted with no locator at all. Its property name needs 17 bytes and
             // the longest one kept has 15 characters, so the flag is set from the received text
             // while the entry itself is not stored.
             pl.param(PID_PROPERTY_LIST, property_list({{"PARTICIPANT_TYPE", "SERVER"}}))
                 .sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             EXPECT_TRUE(p.info.dserver_flag);
             EXPECT_EQ(p.props.valid_count, 0) << "17 bytes do not fit the name array";
         }},
        {"client property, short name",
         [](pl_builder& pl) {
             // This name has 15 characters and fits, so it sets the flag and is also stored. As
             // with a server, no locator is needed.
             pl.param(PID_PROPERTY_LIST, property_list({{"PARTICIPANTTYPE", "CLIENT"}})).sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             EXPECT_TRUE(p.info.dclient_flag);
             EXPECT_EQ(p.props.valid_count, 1);
         }},
        {"server wins over client",
         [](pl_builder& pl) {
             // The client entry comes first, so the reader has already seen a client when the
             // server entry arrives; the later one must also take back the client flag.
             pl.param(PID_PROPERTY_LIST, property_list({{"PARTICIPANTTYPE", "CLIENT"},
                                                        {"PARTICIPANT_TYPE", "SERVER"}}))
                 .sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             EXPECT_TRUE(p.info.dserver_flag);
             EXPECT_FALSE(p.info.dclient_flag);
         }},
        {"properties of a foreign vendor are skipped",
         [](pl_builder& pl) {
             // The count of 99 would be refused if the list were read. Here the property list is
             // skipped for its vendor, and the refusal comes from the lack of locators, with the
             // server flag still unset.
             pl.param(PID_PROPERTY_LIST, property_list({{"PARTICIPANT_TYPE", "SERVER"}}, 99))
                 .sentinel();
         },
         FOREIGN_VENDOR, false, [](const pdp_parse& p) { EXPECT_FALSE(p.info.dserver_flag); }},
        {"property count above capacity",
         [](pl_builder& pl) {
             // The count of 5 exceeds the storage of 4 and the whole announcement is refused,
             // although its locators are good and just one entry follows.
             good_locators(pl).param(PID_PROPERTY_LIST, property_list({{"a", "b"}}, 5)).sentinel();
         },
         VENDOR_ID, false, none},
        {"property string past the parameter",
         [](pl_builder& pl) {
             bytes v = property_list({{"a", "b"}});
             // Offset 4 is right after the entry count. A string of 60 bytes would end outside the
             // parameter, so the list is refused.
             v[4] = 60; /* first string length */
             good_locators(pl).param(PID_PROPERTY_LIST, v).sentinel();
         },
         VENDOR_ID, false, none},
        {"property without NUL is not kept",
         [](pl_builder& pl) {
             bytes v = property_list({{"abc", "v"}, {"ok", "v"}});
             // The index skips the count, the string length and the three letters of "abc". An
             // unterminated name drops its own entry alone: the lengths are intact, so "ok" is
             // still found and stored first.
             v[4 + 4 + 3] = 'x'; /* overwrite the first name's NUL */
             good_locators(pl).param(PID_PROPERTY_LIST, v).sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             ASSERT_EQ(p.props.valid_count, 1);
             EXPECT_STREQ(p.props_storage[0].name, "ok");
         }},
        {"locator kinds 16 and IPv6 around a good UDPv4",
         [](pl_builder& pl) {
             pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 16, 7410, {127, 0, 0, 5})
                 .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, 1})
                 .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 2, 7410, {127, 0, 0, 6})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 2, 7411, {127, 0, 0, 6})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, 1})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 16, 7411, {127, 0, 0, 5})
                 .loc(PID_METATRAFFIC_MULTICAST_LOCATOR, 2, 7400, {239, 255, 0, 1})
                 .sentinel();
         },
         FOREIGN_VENDOR, true,
         [](const pdp_parse& p) {
             EXPECT_TRUE(is_udp(p.meta(0), 1, 7410));
             EXPECT_TRUE(is_udp(p.dfl(0), 1, 7411));
             EXPECT_EQ(p.meta(1).kind, LOCATOR_KIND_INVALID_U16);
             EXPECT_EQ(p.info.meta_mc_loc.kind, LOCATOR_KIND_INVALID_U16);
         }},
        {"this system's LOCAL and IPC kinds from the network",
         [](pl_builder& pl) {
             // Kinds 3 and 32 are known to the locator reader but do not match the UDPv4 transport
             // of this parse, so no usable locator is left.
             pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 3, 0, {0, 0, 0, 0})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 32, 0, {0, 0, 0, 0})
                 .sentinel();
         },
         VENDOR_ID, false, none},
        {"metatraffic UDS only",
         [](pl_builder& pl) {
             // The default locator is good, but without a usable metatraffic locator discovery
             // traffic cannot reach the peer, so the participant is refused.
             pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 64, 7410, {127, 0, 0, 1})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, 1})
                 .sentinel();
         },
         VENDOR_ID, false, none},
        {"unreachable after usable",
         [](pl_builder& pl) {
             pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, 1})
                 .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, 2})
                 .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {10, 0, 0, 1})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {10, 0, 0, 1})
                 .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, 3})
                 .sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             EXPECT_TRUE(is_udp(p.meta(0), 1, 7410));
             EXPECT_TRUE(is_udp(p.meta(1), 2, 7410));
             EXPECT_TRUE(is_udp(p.dfl(0), 3, 7411));
         }},
        {"extra usable locators replace the last pair",
         [](pl_builder& pl) {
             // Three usable addresses for two pairs: .1 goes to pair 0, .2 to pair 1, and .3 then
             // overwrites pair 1. Nothing is written past the array and the list is still
             // accepted.
             for (uint8_t i = 1; i <= 3; i++)
                 pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, i});
             pl.loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, 1}).sentinel();
         },
         VENDOR_ID, true,
         [](const pdp_parse& p) {
             EXPECT_TRUE(is_udp(p.meta(0), 1, 7410));
             EXPECT_TRUE(is_udp(p.meta(1), 3, 7410));
         }},
        {"status info",
         [](pl_builder& pl) {
             // Here the four octets are read as one number in the list's byte order, so 00 00 00
             // 03 becomes 0x03000000. cdr_deserialize_inlineqos returns 3 for the same bytes, so
             // the two results cannot be tested with the same masks.
             good_locators(pl).param(PID_STATUS_INFO, {0, 0, 0, 3}).sentinel();
         },
         VENDOR_ID, true, [](const pdp_parse& p) { EXPECT_EQ(p.status, 0x03000000u); }},
    };
    for (const row& r : rows) {
        pl_builder pl;
        r.build(pl);
        pdp_parse p(pl, r.vendor);
        EXPECT_EQ(p.ok, r.ok) << r.what;
        // Names the row for the checks that follow, since the expectations inside check carry no
        // row text of their own.
        SCOPED_TRACE(r.what);
        r.check(p);
    }
}

TEST(DiscoveryReader, PdpBigEndianList)
{
    pl_builder pl;
    // Three things have to agree: the flag, the 00 02 header below, and the cursor, which
    // pdp_parse creates with pl.le.
    pl.le = false;
    pl.b = {0x00, 0x02, 0x00, 0x00};
    // The version is two single octets and is passed as raw bytes, the same in either byte order.
    // The other values go through u16 and u32 and are swapped.
    pl.param(PID_PROTOCOL_VERSION, {2, 3, 0, 0})
        .param_u32(PID_BUILTIN_ENDPOINT_SET, 0x6C3F)
        .str(PID_ENTITY_NAME, "be");
    good_locators(pl).sentinel();
    pdp_parse p(pl);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.info.avail_builtin_eps, 0x6C3Fu);
    EXPECT_STREQ(p.info.ptcp_name, "be");
    EXPECT_TRUE(is_udp(p.meta(0), 1, 7410));
}

/* Every cut of a valid announcement lacks its sentinel and is refused; bytes
 * changed at random never take a reader outside its input (sanitizer runs). */
TEST(DiscoveryReader, TruncatedAndScrambledAnnouncements)
{
    local_fixture f(2);
    f.local.edp_type = STATIC_EDP;
    rtps_property props[2] = {{"RA12", "0.1.2.4"}, {"PARTICIPANTTYPE", "SERVER"}};
    static const type_plugin type = {"LUMO::HelloWorld", nullptr, nullptr, nullptr, "35AE", 0};
    endpoint_attr attr = {};
    strcpy(attr.topic_name, "topic");
    attr.type = &type;
    int32_t ret;
    const bytes pdp = write_with(
        1024, [&](lumo_cdr_t* c) { return cdr_serialize_spdp_pdp(c, &f.local, props, 2); }, &ret);
    const bytes edp = write_with(
        1024,
        [&](lumo_cdr_t* c) { return cdr_serialize_sedp_edp(c, &f.local, &attr, ENTITYID_UNKNOWN); },
        &ret);
    discovery_rx_ctx ctx = {&f.trans.ops, LOCATOR_KIND_UDPv4, VENDOR_ID};
    // Takes the inputs by value and hands them to fresh builders, so a run cannot change the two
    // announcements that later cuts and scrambles start from.
    auto parse_both = [&](bytes pdp_in, bytes edp_in, bool* pdp_ok, bool* edp_ok) {
        pl_builder a, b;
        a.b = pdp_in;
        b.b = edp_in;
        pdp_parse p(a);
        *pdp_ok = p.ok;
        endpoint_info info;
        lumo_cdr_t cdr = cursor_over(b.b);
        *edp_ok = sedp_edp_deserialize(&cdr, &ctx, &info, true);
    };
    logcap::clear();
    // Starts at 4 because cursor_over skips the header. The loop goes on until the longer message
    // is covered; the shorter one then repeats its longest cut, size - 1, so that neither is ever
    // passed whole.
    for (size_t cut = 4; cut < pdp.size() || cut < edp.size(); cut++) {
        bool pdp_ok, edp_ok;
        parse_both(bytes(pdp.begin(), pdp.begin() + std::min(cut, pdp.size() - 1)),
                   bytes(edp.begin(), edp.begin() + std::min(cut, edp.size() - 1)), &pdp_ok,
                   &edp_ok);
        EXPECT_FALSE(pdp_ok) << cut;
        EXPECT_FALSE(edp_ok) << cut;
    }
    // A fixed seed and unsigned arithmetic, which wraps in a defined way, give the same sequence
    // in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 2000; round++) {
        bytes a = pdp, b = edp;
        for (int k = 0; k < 4; k++) {
            // The offset leaves the four header bytes alone. The value is taken from the upper
            // bits because the low bits of such a generator repeat after few steps.
            a[4 + next() % (a.size() - 4)] = (uint8_t)(next() >> 16);
            b[4 + next() % (b.size() - 4)] = (uint8_t)(next() >> 16);
        }
        bool pdp_ok, edp_ok;
        // The verdicts are not checked: a change inside a name, for instance, can leave a valid
        // list. What counts is that no read goes out of bounds.
        parse_both(a, b, &pdp_ok, &edp_ok);
    }
    // Drops the messages collected over all these refused inputs, so that they do not stay behind
    // in the shared capture.
    logcap::clear();
}

TEST(DiscoveryReader, IpcTransportUsesOnlyIpcLocators)
{
    pl_builder pl;
    // UDPv4 and IPC locators are mixed in both groups, with the order turned round in the second,
    // so choosing by position instead of by kind would fail.
    pl.loc(PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, {127, 0, 0, 1})
        .loc(PID_METATRAFFIC_UNICAST_LOCATOR, 32, 99, {1, 2, 3, 4})
        .loc(PID_DEFAULT_UNICAST_LOCATOR, 32, 99, {1, 2, 3, 4})
        .loc(PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, 1})
        .sentinel();
    pdp_info info = {};
    locator_t pairs[2];
    info.uc_pairs = pairs;
    info.pair_count = 1;
    rtps_property storage[1];
    rtps_property_info props = {storage, 0, 1};
    // There is no transport to ask about reachability, so the IPC case must work from the locator
    // kind alone.
    discovery_rx_ctx ctx = {nullptr, LOCATOR_KIND_IPC, VENDOR_ID};
    lumo_cdr_t cdr = cursor_over(pl.b);
    ASSERT_TRUE(cdr_deserialize_ptcp_proxy(&cdr, &ctx, &info, &props, nullptr));
    for (const locator_t& l : pairs) {
        EXPECT_EQ(l.kind, LOCATOR_KIND_IPC);
        // The wire carries port 99, but the result has to be 0. cdr_deserialize_locator leaves the
        // port of this kind untouched, so the value must be set by the participant reader.
        EXPECT_EQ(l.port, 0) << "an IPC locator carries no port";
    }
}

TEST(DiscoveryReader, PdpFieldsNeverLeakFromThePreviousParse)
{
    // The first list fills the name, the session id, the client flag and a property, which are the
    // fields the second list leaves out. It has no locators and is accepted as a client.
    pl_builder first;
    first.str(PID_ENTITY_NAME, "first").param(PID_SESSION_ID, {1, 0, 0, 0, 1, 0, 0, 0});
    first.param(PID_PROPERTY_LIST, property_list({{"PARTICIPANTTYPE", "CLIENT"}})).sentinel();
    pl_builder second;
    good_locators(second).sentinel();

    pdp_parse p(first);
    ASSERT_TRUE(p.info.dclient_flag);
    discovery_rx_ctx ctx = {&p.trans.ops, LOCATOR_KIND_UDPv4, VENDOR_ID};
    lumo_cdr_t cdr = cursor_over(second.b);
    // Parses into the same info, props and status as before. Callers can reuse these objects, so
    // the reader has to reset them itself: the lease returns to 100 seconds and the property count
    // to 0.
    ASSERT_TRUE(cdr_deserialize_ptcp_proxy(&cdr, &ctx, &p.info, &p.props, &p.status));
    EXPECT_STREQ(p.info.ptcp_name, "");
    EXPECT_EQ(p.info.session_id, 0u);
    EXPECT_FALSE(p.info.dclient_flag);
    EXPECT_EQ(p.info.lease_duration.seconds, 100);
    EXPECT_EQ(p.props.valid_count, 0);
}

TEST(DiscoveryReader, EdpDefaultsWhenQosIsLeftOut)
{
    pl_builder pl;
    pl.str(PID_TOPIC_NAME, "t").str(PID_TYPE_NAME, "T").sentinel();
    fake_transport trans = make_transport(1);
    discovery_rx_ctx ctx = {&trans.ops, LOCATOR_KIND_UDPv4, FOREIGN_VENDOR};
    // The default reliability depends on the side that announces: a writer that says nothing is
    // RELIABLE and a reader BEST_EFFORT. The other defaults are the same for both.
    for (bool publication : {true, false}) {
        endpoint_info info;
        // Fills the structure with a pattern so that a default which the reader forgets to set
        // cannot pass by being zero already.
        memset(&info, 0xA5, sizeof(info));
        // A parse uses up its cursor, so each pass needs a new one over the same bytes.
        lumo_cdr_t cdr = cursor_over(pl.b);
        ASSERT_TRUE(sedp_edp_deserialize(&cdr, &ctx, &info, publication));
        EXPECT_EQ(info.qos.reliability_kind, publication ? RELIABLE : BEST_EFFORT);
        EXPECT_EQ(info.qos.durability_kind, DURABILITY_KIND_VOLATILE);
        EXPECT_EQ(info.qos.ownership_kind, OWNERSHIP_KIND_SHARED);
        EXPECT_EQ(info.qos.liveliness_kind, LIVELINESS_KIND_AUTOMATIC);
        EXPECT_TRUE(duration_is_infinite(&info.deadline.duration));
        EXPECT_TRUE(duration_is_infinite(&info.liveliness.lease_duration));
        EXPECT_FALSE(info.e2e.e2e_protection);
        EXPECT_EQ(info.agent_flag, 0u);
        EXPECT_STREQ(info.crc16, "");
        EXPECT_EQ(info.uc.kind, LOCATOR_KIND_INVALID_U16);
        // With no unicast locator the field is 1. The malformed-input rows show the other cases: 0
        // after one usable locator and 1 after two.
        EXPECT_EQ(info.backup_enabled, 1);
    }
}

/* Durations of other vendors carry 2^-32 s fractions; ours nanoseconds. */
TEST(DiscoveryReader, ForeignDurationFractionsBecomeNanoseconds)
{
    // Builds the eight bytes of a duration, seconds and then the fraction, without the header that
    // a new builder starts with.
    const auto dur = [](int32_t sec, uint32_t frac) {
        pl_builder v;
        v.b.clear();
        v.u32((uint32_t)sec).u32(frac);
        return v.b;
    };
    struct {
        rtps_vendor_id vendor;
        // For a foreign vendor the fraction is divided by 2^32: 0x80000000 is one half, 500000000
        // ns, and 0x40000000 one quarter, 250000000 ns. For this system's vendor the number
        // already is nanoseconds and passes unchanged.
        uint32_t frac_in, ns_out;
    } const cases[] = {
        {FOREIGN_VENDOR, 0x80000000u, 500000000u},
        {FOREIGN_VENDOR, 0x40000000u, 250000000u},
        {VENDOR_ID, 250000000u, 250000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frac_in);
        pl_builder pdp;
        good_locators(pdp).param(PID_PARTICIPANT_LEASE_DURATION, dur(10, c.frac_in)).sentinel();
        pdp_parse p(pdp, c.vendor);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.info.lease_duration.seconds, 10);
        EXPECT_EQ(p.info.lease_duration.nanosec, c.ns_out);

        pl_builder edp;
        // The liveliness value has a four-byte kind in front of its lease, so the duration starts
        // at offset 4, unlike in the deadline parameter.
        bytes live = {0, 0, 0, 0};
        for (uint8_t b : dur(3, c.frac_in))
            live.push_back(b);
        edp.param(PID_DEADLINE, dur(1, c.frac_in)).param(PID_LIVELINESS, live).sentinel();
        fake_transport trans = make_transport(1);
        discovery_rx_ctx ctx = {&trans.ops, LOCATOR_KIND_UDPv4, c.vendor};
        endpoint_info info;
        lumo_cdr_t cdr = cursor_over(edp.b);
        ASSERT_TRUE(sedp_edp_deserialize(&cdr, &ctx, &info, true));
        EXPECT_EQ(info.deadline.duration.seconds, 1);
        EXPECT_EQ(info.deadline.duration.nanosec, c.ns_out);
        EXPECT_EQ(info.liveliness.lease_duration.seconds, 3);
        EXPECT_EQ(info.liveliness.lease_duration.nanosec, c.ns_out);
    }

    /* The infinite marker of other vendors stays infinite. */
    pl_builder edp;
    // The marker has to be recognised before the fraction is converted. Converted like any other
    // fraction, 0xFFFFFFFF would become 999999999 ns and the duration would no longer compare as
    // infinite.
    edp.param(PID_DEADLINE, dur(0x7FFFFFFF, 0xFFFFFFFFu)).sentinel();
    fake_transport trans = make_transport(1);
    discovery_rx_ctx ctx = {&trans.ops, LOCATOR_KIND_UDPv4, FOREIGN_VENDOR};
    endpoint_info info;
    lumo_cdr_t cdr = cursor_over(edp.b);
    ASSERT_TRUE(sedp_edp_deserialize(&cdr, &ctx, &info, false));
    EXPECT_TRUE(duration_is_infinite(&info.deadline.duration));
}

TEST(DiscoveryReader, EdpMalformedInputs)
{
    // As in the participant table, a row is a list, its vendor and the verdict, here with the log
    // text as well. A null log means that the messages are not checked, not that there must be
    // none.
    struct row {
        const char* what;
        std::function<void(pl_builder&)> build;
        rtps_vendor_id vendor;
        bool ok;
        const char* log; /* expected log text, or null */
        std::function<void(const endpoint_info&)> check;
    };
    const auto none = [](const endpoint_info&) {};
    const auto udp = [](pl_builder& pl, uint8_t last) {
        pl.loc(PID_UNICAST_LOCATOR, 1, 7411, {127, 0, 0, last});
    };
    const row rows[] = {
        {"empty", [](pl_builder&) {}, VENDOR_ID, false, nullptr, none},
        {"no sentinel", [](pl_builder& pl) { pl.str(PID_TOPIC_NAME, "t"); }, VENDOR_ID, false,
         nullptr, none},
        {"length past the data",
         [](pl_builder& pl) {
             // Claims 64 bytes and carries 4, which ends the parse with a log entry. A parameter
             // that is merely too short for its type is skipped instead, as rows further down
             // show.
             pl.param(PID_DURABILITY, {1, 0, 0, 0}, 64);
         },
         VENDOR_ID, false, "Data length in cdr is invalid.\n", none},
        {"topic of 63 characters",
         [](pl_builder& pl) { pl.str(PID_TOPIC_NAME, std::string(63, 'a')).sentinel(); }, VENDOR_ID,
         true, nullptr, [](const endpoint_info& i) { EXPECT_EQ(strlen(i.topic_name), 63u); }},
        {"topic of 64 characters",
         [](pl_builder& pl) { pl.str(PID_TOPIC_NAME, std::string(64, 'a')).sentinel(); }, VENDOR_ID,
         false, "the topic name is too long in edp\n", none},
        {"topic without NUL",
         [](pl_builder& pl) { pl.str(PID_TOPIC_NAME, "abcd", 4, false).sentinel(); }, VENDOR_ID,
         false, "the topic name is malformed in edp\n", none},
        {"topic count 0", [](pl_builder& pl) { pl.str(PID_TOPIC_NAME, "ab", 0).sentinel(); },
         VENDOR_ID, false, nullptr, none},
        {"topic count beyond the parameter",
         [](pl_builder& pl) { pl.str(PID_TOPIC_NAME, "ab", 30).sentinel(); }, VENDOR_ID, false,
         nullptr, none},
        {"type of 128 characters",
         [](pl_builder& pl) { pl.str(PID_TYPE_NAME, std::string(128, 'a')).sentinel(); }, VENDOR_ID,
         false, "the type name is too long in edp\n", none},
        {"type without NUL",
         [](pl_builder& pl) { pl.str(PID_TYPE_NAME, "abc", 3, false).sentinel(); }, VENDOR_ID,
         false, nullptr, none},
        {"checksum of 4 characters",
         [](pl_builder& pl) { pl.str(PID_CRC16_IDL, "35AE").sentinel(); }, VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) { EXPECT_STREQ(i.crc16, "35AE"); }},
        {"checksum of 5 characters",
         [](pl_builder& pl) { pl.str(PID_CRC16_IDL, "35AE1").sentinel(); }, VENDOR_ID, false,
         "Fail to deserialize crc16 for it's too long.\n", none},
        {"reliability shorter than its kind is skipped",
         [](pl_builder& pl) {
             // Two bytes cannot hold the four-byte kind, so the value 1 in them is ignored and the
             // publication default RELIABLE stays.
             pl.param(PID_RELIABILITY, {1, 0}).sentinel();
         },
         VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) { EXPECT_EQ(i.qos.reliability_kind, RELIABLE); }},
        {"liveliness without its lease is skipped",
         [](pl_builder& pl) { pl.param_u32(PID_LIVELINESS, 2).sentinel(); }, VENDOR_ID, true,
         nullptr, [](const endpoint_info& i) { EXPECT_EQ(i.qos.liveliness_kind, 0); }},
        {"reliability with its max blocking time, then more",
         [](pl_builder& pl) {
             // The value has twelve bytes and only the kind is looked at here. The durability
             // after it is read correctly when the reader skips the eight bytes of blocking time
             // as well.
             pl.param(PID_RELIABILITY, {1, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9})
                 .param_u32(PID_DURABILITY, 1)
                 .sentinel();
         },
         VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_EQ(i.qos.reliability_kind, BEST_EFFORT);
             EXPECT_EQ(i.qos.durability_kind, 1);
         }},
        {"vendor parameters from a foreign vendor are skipped",
         [](pl_builder& pl) {
             // The three ids are vendor-specific, so a foreign list leaves the fields at their
             // defaults. The next row sends the same bytes as this system and gets all three
             // values.
             pl.param_u32(PID_E2E_PROTECTION, 1)
                 .param_u32(PID_AGENT_ENDPOINT, 5)
                 .str(PID_CRC16_IDL, "FFFF")
                 .sentinel();
         },
         FOREIGN_VENDOR, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_FALSE(i.e2e.e2e_protection);
             EXPECT_EQ(i.agent_flag, 0u);
             EXPECT_STREQ(i.crc16, "");
         }},
        {"vendor parameters from this system",
         [](pl_builder& pl) {
             pl.param_u32(PID_E2E_PROTECTION, 1)
                 .param_u32(PID_AGENT_ENDPOINT, 5)
                 .str(PID_CRC16_IDL, "FFFF")
                 .sentinel();
         },
         VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_TRUE(i.e2e.e2e_protection);
             EXPECT_EQ(i.agent_flag, 5u);
             EXPECT_STREQ(i.crc16, "FFFF");
         }},
        {"unknown parameters of independent peers",
         [](pl_builder& pl) {
             pl.param(0x0075, bytes(40, 0x01))
                 .param(0x0073, {1, 0, 0, 0, 1, 0, 0, 0})
                 .param(0x4014, {0, 0, 0, 0});
             pl.str(PID_TOPIC_NAME, "t").sentinel();
         },
         FOREIGN_VENDOR, true, nullptr,
         [](const endpoint_info& i) { EXPECT_STREQ(i.topic_name, "t"); }},
        {"one unicast locator",
         [&](pl_builder& pl) {
             udp(pl, 1);
             pl.sentinel();
         },
         VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_TRUE(is_udp(i.uc, 1, 7411));
             EXPECT_EQ(i.backup_enabled, 0);
         }},
        {"two unicast locators",
         [&](pl_builder& pl) {
             // The later locator wins in uc, and the second usable one turns backup_enabled on.
             udp(pl, 1);
             udp(pl, 2);
             pl.sentinel();
         },
         VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_TRUE(is_udp(i.uc, 2, 7411));
             EXPECT_EQ(i.backup_enabled, 1);
         }},
        {"kinds 16 and IPv6 around a good UDPv4",
         [&](pl_builder& pl) {
             // The other kinds neither replace the good locator nor count as a second link, so
             // backup_enabled stays 0. The IPv6 multicast locator leaves mc invalid.
             pl.loc(PID_UNICAST_LOCATOR, 16, 7411, {127, 0, 0, 7});
             udp(pl, 1);
             pl.loc(PID_UNICAST_LOCATOR, 2, 7411, {127, 0, 0, 8});
             pl.loc(PID_MULTICAST_LOCATOR, 2, 7401, {239, 255, 0, 1});
             pl.sentinel();
         },
         FOREIGN_VENDOR, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_TRUE(is_udp(i.uc, 1, 7411));
             EXPECT_EQ(i.backup_enabled, 0);
             EXPECT_EQ(i.mc.kind, LOCATOR_KIND_INVALID_U16);
         }},
        {"unreachable after usable",
         [&](pl_builder& pl) {
             udp(pl, 1);
             // The fake transport answers -5 for this address. Had it been counted, uc would hold
             // an unreachable address and the endpoint would look as if it had a backup link.
             pl.loc(PID_UNICAST_LOCATOR, 1, 7411, {192, 168, 1, 1});
             pl.sentinel();
         },
         VENDOR_ID, true, nullptr,
         [](const endpoint_info& i) {
             EXPECT_TRUE(is_udp(i.uc, 1, 7411));
             EXPECT_EQ(i.backup_enabled, 0);
         }},
        {"multicast locator",
         [](pl_builder& pl) {
             // The fake transport returns 0, not 1, for a 239.x address, and the locator is kept
             // all the same, so multicast must not be held to the reachability rule for unicast.
             pl.loc(PID_MULTICAST_LOCATOR, 1, 7401, {239, 255, 0, 1}).sentinel();
         },
         VENDOR_ID, true, nullptr, [](const endpoint_info& i) { EXPECT_EQ(i.mc.port, 7401); }},
        {"key hash of another length is skipped",
         [](pl_builder& pl) { pl.param(PID_KEY_HASH, bytes(20, 0x22)).sentinel(); }, VENDOR_ID,
         true, nullptr,
         [](const endpoint_info& i) { EXPECT_EQ(i.guid_from_key_hash.prefix.id[0], 0); }},
    };
    for (const row& r : rows) {
        pl_builder pl;
        r.build(pl);
        fake_transport trans = make_transport(1);
        discovery_rx_ctx ctx = {&trans.ops, LOCATOR_KIND_UDPv4, r.vendor};
        endpoint_info info;
        lumo_cdr_t cdr = cursor_over(pl.b);
        // Has to come before the parse, because the comparison below expects this row's message
        // and nothing else.
        logcap::clear();
        rx_faults_reset(nullptr); /* each row is the first of its kind */
        EXPECT_EQ(sedp_edp_deserialize(&cdr, &ctx, &info, true), r.ok) << r.what;
        if (r.log) {
            EXPECT_EQ(logcap::texts(), std::vector<std::string>{r.log}) << r.what;
        }
        SCOPED_TRACE(r.what);
        // The fields are checked for accepted lists alone; info starts uninitialized, and after a
        // refusal its contents are not relied on.
        if (r.ok) r.check(info);
    }
}

TEST(DiscoveryReader, InlineQos)
{
    // The function returns the status directly and has no separate error result, so a malformed
    // list gives 0, the same as a list without a status. key0 is the first byte expected in the
    // GUID.
    struct row {
        const char* what;
        std::function<void(pl_builder&)> build;
        uint32_t status;
        uint8_t key0;
    };
    const row rows[] = {
        {"disposed and unregistered",
         [](pl_builder& pl) {
             // The status is read as octets with the flags in the last one, so 00 00 00 03 gives 3
             // although the list is little-endian.
             pl.param(PID_KEY_HASH, bytes(16, 0x42))
                 .param(PID_STATUS_INFO, {0, 0, 0, 3})
                 .sentinel();
         },
         3, 0x42},
        {"no status", [](pl_builder& pl) { pl.param(PID_KEY_HASH, bytes(16, 0x42)).sentinel(); }, 0,
         0x42},
        {"no sentinel",
         [](pl_builder& pl) {
             // The status parameter itself is complete, but without the sentinel nothing from the
             // list may be used.
             pl.param(PID_STATUS_INFO, {0, 0, 0, 3});
         },
         0, 0},
        {"length past the data",
         [](pl_builder& pl) {
             pl.param(PID_STATUS_INFO, {0, 0, 0, 3}, 8);
         },
         0, 0},
        {"status of another length",
         [](pl_builder& pl) {
             // Eight bytes instead of four: the parameter is skipped, not cut down to its first
             // half.
             pl.param(PID_STATUS_INFO, {0, 0, 0, 3, 0, 0, 0, 0}).sentinel();
         },
         0, 0},
        {"unknown parameter first",
         [](pl_builder& pl) {
             // The unknown parameter must be stepped over by its length for the status after it to
             // be found.
             pl.param(0x0075, bytes(8, 1)).param(PID_STATUS_INFO, {0, 0, 0, 1}).sentinel();
         },
         1, 0},
    };
    for (const row& r : rows) {
        pl_builder pl;
        r.build(pl);
        rtps_guid guid;
        // Starts from a pattern that appears in no expected value, so a first byte of 0 proves
        // that the function cleared the GUID when no key hash was accepted.
        memset(&guid, 0x77, sizeof(guid));
        lumo_cdr_t cdr = cursor_over(pl.b);
        EXPECT_EQ(cdr_deserialize_inlineqos(&cdr, &guid), r.status) << r.what;
        EXPECT_EQ(guid.prefix.id[0], r.key0) << r.what;
    }
}

TEST(DiscoveryReader, LocatorKinds)
{
    struct row {
        uint32_t kind;
        uint32_t port;
        uint16_t want_kind;
        uint16_t want_port;
    };
    // A UDPv4 port of 0, or 70000, which does not fit in 16 bits, makes the locator invalid. The
    // kinds 3, 32 and 64 keep their kind and leave the port alone, so 0xBEEF, the value set before
    // the call, is expected back.
    const row rows[] = {
        {1, 7410, 1, 7410},
        {1, 0, LOCATOR_KIND_INVALID_U16, 0},
        {1, 70000, LOCATOR_KIND_INVALID_U16, 0},
        {2, 7410, LOCATOR_KIND_INVALID_U16, 0},
        {16, 7410, LOCATOR_KIND_INVALID_U16, 0},
        {3, 1, 3, 0xBEEF},
        {32, 1, 32, 0xBEEF},
        {64, 1, 64, 0xBEEF},
        {0xFFFFFFFF, 1, LOCATOR_KIND_INVALID_U16, 0},
    };
    for (const row& r : rows) {
        pl_builder pl;
        pl.b.clear();
        // The 24 bytes of a locator without a parameter header: kind, port, twelve zeros and the
        // address. The function starts reading at the value.
        pl.u32(r.kind).u32(r.port).raw(bytes(12, 0)).raw({10, 1, 2, 3});
        lumo_cdr_t cdr;
        mcdr_init_buffer(&cdr, pl.b.data(), pl.b.size());
        locator_t loc = {0, 0xBEEF, {9, 9, 9, 9}};
        // An unsupported kind or port is no read error: the call returns 0 and reports it through
        // the kind. It also uses all 24 bytes, as checked below, so the caller can go on with the
        // next parameter.
        EXPECT_EQ(cdr_deserialize_locator(&cdr, &loc), 0);
        EXPECT_EQ(loc.kind, r.want_kind) << r.kind << "/" << r.port;
        // For an invalid locator the port has no meaning and is not compared.
        if (r.want_kind != LOCATOR_KIND_INVALID_U16) {
            EXPECT_EQ(loc.port, r.want_port);
        }
        if (r.want_kind == 1) {
            EXPECT_EQ(loc.ipv4_addr[3], 3);
        }
        EXPECT_EQ(mcdr_buffer_length(&cdr), 24u);
    }
    // One byte less than a locator. The read fails with -2, while a null target below gives -1,
    // the same split between the two errors as in the writers.
    uint8_t shortbuf[23] = {1};
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, shortbuf, sizeof(shortbuf));
    locator_t loc;
    EXPECT_EQ(cdr_deserialize_locator(&cdr, &loc), -2);
    EXPECT_EQ(cdr_deserialize_locator(&cdr, nullptr), -1);
}

TEST(DiscoveryReader, MissingArguments)
{
    pl_builder pl;
    pl.sentinel();
    lumo_cdr_t cdr = cursor_over(pl.b);
    discovery_rx_ctx ctx = {nullptr, LOCATOR_KIND_UDPv4, VENDOR_ID};
    pdp_info info = {};
    // Describes an empty property store: no array and a capacity of 0. That is a permitted
    // argument, unlike the null pointer passed in its place below.
    rtps_property_info props = {nullptr, 0, 0};
    endpoint_info ep;
    // Missing arguments are answered with false, or with 0 by the inline QoS reader, so callers
    // need no check of their own before the call.
    EXPECT_FALSE(cdr_deserialize_ptcp_proxy(nullptr, &ctx, &info, &props, nullptr));
    EXPECT_FALSE(cdr_deserialize_ptcp_proxy(&cdr, &ctx, &info, nullptr, nullptr));
    EXPECT_FALSE(sedp_edp_deserialize(&cdr, nullptr, &ep, true));
    EXPECT_EQ(cdr_deserialize_inlineqos(&cdr, nullptr), 0u);
    /* No pairs to fill: parsed, but not usable. */
    EXPECT_FALSE(cdr_deserialize_ptcp_proxy(&cdr, &ctx, &info, &props, nullptr));
}

} // namespace

// test-labels: cross
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/discovery/ep_match.h"
#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/rtps/discovery.h"

namespace
{

constexpr duration_t INF = RTPS_TIME_INFINITE_INIT;
// The second member holds nanoseconds: 50000000 ns is 50 ms.
constexpr duration_t MS50 = {0, 50000000};
constexpr duration_t MS100 = {0, 100000000};

// Generates a const builder that changes one field in a copy. The original stays as it was, so the
// shared constant D can serve every table row, and calls can be chained, as in
// D.with_dur(...).with_e2e(true).
#define SIDE_WITH(fn, field, T)                                                                    \
    side fn(T v) const                                                                             \
    {                                                                                              \
        side c = *this;                                                                            \
        c.field = v;                                                                               \
        return c;                                                                                  \
    }

/* One endpoint in neutral terms; turned into an endpoint_attr (local or
 * static) or an endpoint_info (announced) as each operation needs. The
 * builders return a changed copy so table rows read as one expression. */
struct side {
    // The text members are borrowed pointers, so the strings behind them must outlive the side and
    // any local endpoint built from it. The defaults let a single change break a match: a reliable
    // reader meets a best-effort writer, and a volatile writer meets a transient-local reader.
    const char* topic = "Demo_Topic";
    const char* type = "Demo::Sample";
    const char* crc = "1A2B";
    uint32_t agent = 0;
    uint8_t rel = BEST_EFFORT;
    uint8_t dur = DURABILITY_KIND_TRANSIENT_LOCAL;
    uint8_t own = OWNERSHIP_KIND_SHARED;
    uint8_t liv = LIVELINESS_KIND_AUTOMATIC;
    duration_t deadline = INF;
    duration_t lease = INF;
    bool e2e = false;

    SIDE_WITH(with_rel, rel, uint8_t)
    SIDE_WITH(with_dur, dur, uint8_t)
    SIDE_WITH(with_own, own, uint8_t)
    SIDE_WITH(with_liv, liv, uint8_t)
    SIDE_WITH(with_deadline, deadline, duration_t)
    SIDE_WITH(with_lease, lease, duration_t)
    SIDE_WITH(with_e2e, e2e, bool)
    SIDE_WITH(with_agent, agent, uint32_t)
    SIDE_WITH(with_topic, topic, const char*)
    SIDE_WITH(with_type, type, const char*)
};

/* Copies at most `cap` bytes; the destination is already zeroed, so a text of
 * `cap` characters fills the field without a terminator. */
void fill_text(char* dst, size_t cap, const char* src)
{
    // strnlen never reads past `cap` bytes, and the terminator is not copied. A shorter text ends
    // properly only because the caller zeroed the field.
    memcpy(dst, src, strnlen(src, cap));
}

// After to_attr, attr.type points at the `type` next to it. A plain copy of the struct would still
// point into the original.
struct local_ep {
    type_plugin type{};
    endpoint_attr_t attr;
};

/* Built from the defaults of ep_attr_init, so the baseline also shows that two
 * default endpoints of one topic are compatible. */
void to_attr(const side& s, local_ep* out)
{
    // Start from a blank plug-in so that nothing from an earlier use of `out` remains. The type
    // name is then stored as a pointer, while the checksum text is copied into its field.
    out->type = type_plugin{};
    out->type.name = s.type;
    fill_text(out->type.crc16, sizeof(out->type.crc16), s.crc);
    memset(&out->attr, 0, sizeof(out->attr));
    // The defaults go in before the row's values, so ep_attr_init cannot overwrite what the row
    // asks for.
    ep_attr_init(&out->attr, s.topic);
    out->attr.type = &out->type;
    out->attr.agent_flag = s.agent;
    out->attr.qos.reliability_kind = s.rel;
    out->attr.qos.durability_kind = s.dur;
    out->attr.qos.ownership_kind = s.own;
    out->attr.qos.liveliness_kind = s.liv;
    out->attr.deadline.duration = s.deadline;
    out->attr.liveliness.lease_duration = s.lease;
    out->attr.e2e.e2e_protection = s.e2e;
}

endpoint_info to_info(const side& s)
{
    endpoint_info info;
    // Zeroing comes first because fill_text writes no terminator. It also keeps fields the side
    // does not describe from holding random bytes.
    memset(&info, 0, sizeof(info));
    fill_text(info.topic_name, sizeof(info.topic_name), s.topic);
    fill_text(info.type_name, sizeof(info.type_name), s.type);
    fill_text(info.crc16, sizeof(info.crc16), s.crc);
    info.agent_flag = s.agent;
    info.qos.reliability_kind = s.rel;
    info.qos.durability_kind = s.dur;
    info.qos.ownership_kind = s.own;
    info.qos.liveliness_kind = s.liv;
    info.deadline.duration = s.deadline;
    info.liveliness.lease_duration = s.lease;
    info.e2e.e2e_protection = s.e2e;
    return info;
}

// Holds a local reader together with everything it points to: r.attr refers to `attr`, whose type
// refers to `ep`. The object must stay in place, because a copy would keep pointers into the
// source.
struct local_reader {
    local_ep ep;
    reader_attr attr{};
    reader r{};
    explicit local_reader(const side& s)
    {
        to_attr(s, &ep);
        // The endpoint attributes are copied, so r sees attr.ep_attr and not ep.attr. Tests that
        // change an attribute have to change it in attr.ep_attr.
        attr.ep_attr = ep.attr;
        attr.ep_attr.type = &ep.type;
        r.attr = &attr;
    }
};

// The writer counterpart of local_reader, with the same internal pointers and the same need to
// stay in place.
struct local_writer {
    local_ep ep;
    writer_attr attr{};
    writer w{};
    explicit local_writer(const side& s)
    {
        to_attr(s, &ep);
        attr.ep_attr = ep.attr;
        attr.ep_attr.type = &ep.type;
        w.attr = &attr;
    }
};

/* Null `reason`: no line at all. Otherwise exactly one information line,
 * "<reason> for topic <topic>!" and a line break. */
void expect_log(const char* reason, const char* topic)
{
    if (reason == nullptr) {
        EXPECT_TRUE(logcap::empty()) << logcap::dump();
        return;
    }
    // The text is compared in full, topic and line break included. The list check rules out extra
    // lines, and the count by level then shows that the one line was logged as information.
    const std::string want = std::string(reason) + " for topic " + topic + "!\n";
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{want});
    EXPECT_EQ(logcap::count(LUMO_LOG_LEVEL_INFO, want), 1u);
}

// A false `match` with a null `reason` is a valid combination: differing agent flag, topic or type
// refuse the pair without a log line, while a QoS or e2e conflict names its cause.
struct rule_case {
    const char* name;
    side w;
    side r;
    bool match;
    const char* reason; /* null: silent */
};

// D and the constants below must stay above RULES. Objects in one source file are initialised in
// order of definition, and the table calls builders on D and copies these values.
const side D{};
// Only the exact infinite value counts as infinite. The largest second count with 0 ns is finite,
// so an infinite offer against it is refused.
const duration_t MAX_SEC_0NS = {0x7FFFFFFF, 0};
// One of the largest finite values, with the same seconds as MAX_SEC_0NS but more nanoseconds. As
// an offer it is longer than MAX_SEC_0NS and must be refused, which shows the two are compared as
// plain numbers.
const duration_t NEAR_INF = {0x7FFFFFFF, 0xFFFFFFFE};
const char* const REL = "INCOMPATIBLE Reliability QoS";
const char* const DUR = "INCOMPATIBLE Durability QoS";
const char* const DL = "INCOMPATIBLE Deadline QoS";
const char* const OWN = "INCOMPATIBLE Ownership kind QoS";
const char* const LIV = "INCOMPATIBLE Liveliness kind QoS";
const char* const LEASE = "INCOMPATIBLE Liveliness lease_duration";
const char* const E2E = "INCOMPATIBLE e2e config";

// The first side is the writer's offer, the second the reader's request. Reliability, durability
// and liveliness may be offered stronger than requested but not weaker. Deadline and lease may not
// be longer than requested: 100 ms against 50 ms fails, 50 against 100 passes. Ownership and e2e
// must be equal. Most conflicts appear in both directions, so a reversed comparison is caught.
const rule_case RULES[] = {
    {"defaults", D, D, true, nullptr},
    {"reliability be vs reliable", D, D.with_rel(RELIABLE), false, REL},
    {"reliability reliable vs be", D.with_rel(RELIABLE), D, true, nullptr},
    {"reliability both reliable", D.with_rel(RELIABLE), D.with_rel(RELIABLE), true, nullptr},
    {"durability volatile vs transient", D.with_dur(DURABILITY_KIND_VOLATILE), D, false, DUR},
    {"durability transient vs volatile", D, D.with_dur(DURABILITY_KIND_VOLATILE), true, nullptr},
    {"deadline 100 vs 50", D.with_deadline(MS100), D.with_deadline(MS50), false, DL},
    {"deadline 50 vs 100", D.with_deadline(MS50), D.with_deadline(MS100), true, nullptr},
    {"deadline equal", D.with_deadline(MS50), D.with_deadline(MS50), true, nullptr},
    {"deadline inf vs 100", D, D.with_deadline(MS100), false, DL},
    {"deadline 100 vs inf", D.with_deadline(MS100), D, true, nullptr},
    {"deadline ns larger on equal seconds", D.with_deadline({3, 2}), D.with_deadline({3, 1}), false,
     DL},
    {"deadline seconds win over ns", D.with_deadline({2, 999999999}), D.with_deadline({3, 0}), true,
     nullptr},
    {"deadline max seconds 0 ns is finite", D.with_deadline(MAX_SEC_0NS), D, true, nullptr},
    {"deadline inf vs max seconds 0 ns", D, D.with_deadline(MAX_SEC_0NS), false, DL},
    {"deadline near-infinite compares by value", D.with_deadline(NEAR_INF),
     D.with_deadline(MAX_SEC_0NS), false, DL},
    {"ownership shared vs exclusive", D, D.with_own(OWNERSHIP_KIND_EXCLUSIVE), false, OWN},
    {"ownership exclusive vs shared", D.with_own(OWNERSHIP_KIND_EXCLUSIVE), D, false, OWN},
    {"ownership both exclusive", D.with_own(OWNERSHIP_KIND_EXCLUSIVE),
     D.with_own(OWNERSHIP_KIND_EXCLUSIVE), true, nullptr},
    {"liveliness automatic vs by topic", D, D.with_liv(LIVELINESS_KIND_MANUAL_BY_TOPIC), false,
     LIV},
    {"liveliness by topic vs automatic", D.with_liv(LIVELINESS_KIND_MANUAL_BY_TOPIC), D, true,
     nullptr},
    {"liveliness by participant vs by topic", D.with_liv(LIVELINESS_KIND_MANUAL_BY_PARTICIPANT),
     D.with_liv(LIVELINESS_KIND_MANUAL_BY_TOPIC), false, LIV},
    {"lease ns larger on equal seconds", D.with_lease({10, 6}), D.with_lease({10, 5}), false,
     LEASE},
    {"lease inf vs finite", D, D.with_lease({10, 0}), false, LEASE},
    {"lease finite vs inf", D.with_lease({10, 0}), D, true, nullptr},
    {"lease shorter offered", D.with_lease({1, 0}), D.with_lease({2, 0}), true, nullptr},
    {"e2e writer only", D.with_e2e(true), D, false, E2E},
    {"e2e reader only", D, D.with_e2e(true), false, E2E},
    {"e2e both", D.with_e2e(true), D.with_e2e(true), true, nullptr},
    {"agent differs", D.with_agent(1), D, false, nullptr},
    {"agent both set", D.with_agent(7), D.with_agent(7), true, nullptr},
    {"topic differs", D.with_topic("Other_Topic"), D, false, nullptr},
    {"topic prefix", D.with_topic("Demo_Topic2"), D, false, nullptr},
    {"type differs", D, D.with_type("Demo::Other"), false, nullptr},
    {"type differs before qos", D.with_type("Demo::Other"), D.with_rel(RELIABLE), false, nullptr},
    /* The first failing check ends the test: one line only. */
    {"reliability before durability and e2e", D.with_dur(DURABILITY_KIND_VOLATILE).with_e2e(true),
     D.with_rel(RELIABLE), false, REL},
    {"deadline before ownership", D.with_deadline(MS100).with_own(OWNERSHIP_KIND_EXCLUSIVE),
     D.with_deadline(MS50), false, DL},
    {"lease before e2e", D.with_lease({5, 0}).with_e2e(true), D.with_lease({4, 0}), false, LEASE},
};

/* Every rule holds the same way whichever side is local, and between two
 * local descriptions. */
TEST(EpMatch, RuleTableInAllThreeRoles)
{
    // Each row is built as local objects and as announcements, then judged three times: both sides
    // local, local reader with announced writer, and local writer with announced reader. The
    // result and the log line must be the same each time.
    for (const rule_case& c : RULES) {
        SCOPED_TRACE(c.name);
        const side& ws = c.w;
        const side& rs = c.r;

        local_writer lw(ws);
        local_reader lr(rs);
        endpoint_info winfo = to_info(ws);
        endpoint_info rinfo = to_info(rs);

        logcap::clear();
        EXPECT_EQ(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr), c.match);
        expect_log(c.reason, ws.topic);

        // The log is cleared before every call, since expect_log accepts at most one line and
        // would otherwise also see the one from the previous role.
        logcap::clear();
        EXPECT_EQ(reader_match_ep_info(&lr.r, &winfo), c.match);
        expect_log(c.reason, ws.topic);

        logcap::clear();
        EXPECT_EQ(writer_match_ep_info(&lw.w, &rinfo), c.match);
        expect_log(c.reason, ws.topic);
    }
}

/* Only a reader facing an announced writer checks the IDL checksum, and a
 * mismatch never stops the match on its own. */
TEST(EpMatch, Crc16)
{
    // `remote` is an array and not a pointer so that a row can hold raw field bytes. A brace list
    // of characters adds no terminator, which a string literal always does.
    struct row {
        const char* name;
        const char remote[MAX_CRC16_LENGTH]; /* as it sits in the received field */
        const char* local;
        bool e2e_mismatch;
        bool match;
        std::vector<std::string> lines;
    };
    // Logged when the texts differ, also when just one of them is empty. Two empty checksums are
    // equal and stay silent.
    const char* crc_line = "Fail to IDL File crc16 checking for topic Demo_Topic!\n";
    const row rows[] = {
        {"equal", "1A2B", "1A2B", false, true, {}},
        {"different", "FFFF", "1A2B", false, true, {crc_line}},
        {"missing remote", "", "1A2B", false, true, {crc_line}},
        {"both missing", "", "", false, true, {}},
        {"remote unterminated", {'1', 'A', '2', 'B', 'C'}, "1A2B", false, true, {crc_line}},
        {"then e2e fails",
         "FFFF",
         "1A2B",
         true,
         false,
         {crc_line, "INCOMPATIBLE e2e config for topic Demo_Topic!\n"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        side ws, rs;
        rs.crc = c.local;
        // Only the reader gets e2e, so a true flag makes the pair incompatible, since the writer
        // side keeps its default of false.
        rs.e2e = c.e2e_mismatch;
        local_reader lr(rs);
        endpoint_info winfo = to_info(ws);
        // Replaces the checksum written by to_info with the row's bytes, copying the full field so
        // that text without a terminator arrives unchanged.
        memcpy(winfo.crc16, c.remote, sizeof(winfo.crc16));

        logcap::clear();
        EXPECT_EQ(reader_match_ep_info(&lr.r, &winfo), c.match);
        // The order of lines counts. In the last row the checksum line comes before the e2e line,
        // so the checksum is compared ahead of the e2e check.
        EXPECT_EQ(logcap::texts(), c.lines);
    }

    /* A QoS failure ends the test before the checksum is looked at. */
    side ws, rs;
    // The pair now has two differences, reliability and checksum. Only the reliability line may
    // appear.
    rs.rel = RELIABLE;
    ws.crc = "FFFF";
    local_reader lr(rs);
    endpoint_info winfo = to_info(ws);
    logcap::clear();
    EXPECT_FALSE(reader_match_ep_info(&lr.r, &winfo));
    expect_log("INCOMPATIBLE Reliability QoS", "Demo_Topic");

    /* Writers and local pairs never compare checksums. */
    local_writer lw(ws);
    // The writer still carries checksum FFFF while both readers have the default 1A2B, so the
    // silence below shows the difference is not looked at.
    endpoint_info rinfo = to_info(side{});
    local_reader lr2{side{}};
    logcap::clear();
    EXPECT_TRUE(writer_match_ep_info(&lw.w, &rinfo));
    EXPECT_TRUE(ep_attr_match(&lw.attr.ep_attr, &lr2.attr.ep_attr));
    EXPECT_TRUE(logcap::empty());
}

/* Text fields are compared within their capacity only. */
TEST(EpMatch, TextBounds)
{
    // One character below the capacity leaves room for the terminator, so these are the longest
    // names a field can hold as complete text. type128 and type200 go past that limit.
    const std::string topic63(MAX_TOPICNAME_LENGTH - 1, 't');
    const std::string type127(MAX_TYPENAME_LENGTH - 1, 'y');
    const std::string type128(MAX_TYPENAME_LENGTH, 'y');
    const std::string type200(200, 'y');

    /* Longest names that fit match in every role. */
    side s;
    // The side keeps only the pointers, which is why the strings are declared outside the blocks
    // and live until the end of the test.
    s.topic = topic63.c_str();
    s.type = type127.c_str();
    {
        local_writer lw(s);
        local_reader lr(s);
        endpoint_info info = to_info(s);
        EXPECT_TRUE(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr));
        EXPECT_TRUE(reader_match_ep_info(&lr.r, &info));
        EXPECT_TRUE(writer_match_ep_info(&lw.w, &info));
    }

    /* A received topic filling its field without a terminator. */
    {
        local_reader lr(s);
        local_writer lw(s);
        endpoint_info info = to_info(s);
        // Overwrites the terminator as well. The field now starts with the same characters as the
        // local topic, so a comparison that stopped one byte early would wrongly accept it.
        memset(info.topic_name, 't', sizeof(info.topic_name));
        EXPECT_FALSE(reader_match_ep_info(&lr.r, &info));
        EXPECT_FALSE(writer_match_ep_info(&lw.w, &info));
    }

    /* A received type name of 128 characters equals the local 128-character
     * name in every byte of the field, yet it is not a complete text. */
    {
        side l = s;
        // A local type name is a pointer and has no field limit, so it can be longer than an
        // announcement can carry. This one has exactly as many characters as the received field
        // has bytes.
        l.type = type128.c_str();
        local_reader lr(l);
        local_writer lw(l);
        endpoint_info info = to_info(s);
        memset(info.type_name, 'y', sizeof(info.type_name));
        EXPECT_FALSE(reader_match_ep_info(&lr.r, &info));
        EXPECT_FALSE(writer_match_ep_info(&lw.w, &info));
    }

    /* A local type name longer than any announcement can carry. */
    {
        side l = s;
        // Both sides use the very same text and are still refused, so equality is not enough: the
        // name must also fit its field with a terminator.
        l.type = type200.c_str();
        local_writer lw(l);
        local_reader lr(l);
        EXPECT_FALSE(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr));
    }

    /* Two local topics filling their fields with the same bytes: whatever
     * follows the field must not decide the result. */
    {
        local_writer lw(s);
        local_reader lr(s);
        memset(lw.attr.ep_attr.topic_name, 't', MAX_TOPICNAME_LENGTH);
        memset(lr.attr.ep_attr.topic_name, 't', MAX_TOPICNAME_LENGTH);
        // With one shared type plug-in the types cannot differ, which leaves the unterminated
        // topics as the only cause for the refusal.
        lr.attr.ep_attr.type = lw.attr.ep_attr.type;
        logcap::clear();
        EXPECT_FALSE(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr));
        EXPECT_TRUE(logcap::empty());
    }

    /* No type plug-in counts as an empty type name. */
    {
        local_writer lw(s);
        local_reader lr(s);
        // First only the writer lacks a plug-in, so an empty name meets a real one and the pair is
        // refused. Once both lack it, the names are equal and the pair matches.
        lw.attr.ep_attr.type = nullptr;
        EXPECT_FALSE(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr));
        lr.attr.ep_attr.type = nullptr;
        EXPECT_TRUE(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr));
        // A plug-in that is present but has a null name is treated the same way, and so still
        // matches the writer without a plug-in.
        lr.ep.type.name = nullptr;
        lr.attr.ep_attr.type = &lr.ep.type;
        EXPECT_TRUE(ep_attr_match(&lw.attr.ep_attr, &lr.attr.ep_attr));
    }
}

TEST(EpMatch, MissingArguments)
{
    side s;
    local_writer lw(s);
    local_reader lr(s);
    endpoint_info info = to_info(s);
    // Value-initialised, so their `attr` pointers are null. They stand for endpoints that exist
    // but have no attributes.
    reader bare_reader{};
    writer bare_writer{};

    struct row {
        const char* name;
        // Every call takes all five objects and uses only what it needs. The lambdas capture
        // nothing, which is what lets them convert to a plain function pointer.
        bool (*call)(local_writer&, local_reader&, endpoint_info&, reader&, writer&);
    };
    // Each row leaves out one thing and keeps the other argument valid, so the refusal can only
    // come from the missing one.
    const row rows[] = {
        {"attr writer", [](local_writer&, local_reader& r, endpoint_info&, reader&,
                           writer&) { return ep_attr_match(nullptr, &r.attr.ep_attr); }},
        {"attr reader", [](local_writer& w, local_reader&, endpoint_info&, reader&,
                           writer&) { return ep_attr_match(&w.attr.ep_attr, nullptr); }},
        {"reader", [](local_writer&, local_reader&, endpoint_info& i, reader&,
                      writer&) { return reader_match_ep_info(nullptr, &i); }},
        {"reader info", [](local_writer&, local_reader& r, endpoint_info&, reader&,
                           writer&) { return reader_match_ep_info(&r.r, nullptr); }},
        {"reader without attr", [](local_writer&, local_reader&, endpoint_info& i, reader& br,
                                   writer&) { return reader_match_ep_info(&br, &i); }},
        {"writer", [](local_writer&, local_reader&, endpoint_info& i, reader&,
                      writer&) { return writer_match_ep_info(nullptr, &i); }},
        {"writer info", [](local_writer& w, local_reader&, endpoint_info&, reader&,
                           writer&) { return writer_match_ep_info(&w.w, nullptr); }},
        {"writer without attr", [](local_writer&, local_reader&, endpoint_info& i, reader&,
                                   writer& bw) { return writer_match_ep_info(&bw, &i); }},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        logcap::clear();
        // The same objects serve all rows, which works because a refused call has nothing to
        // change in them. The log is emptied before each call, so exactly one error line must come
        // from every row.
        EXPECT_FALSE(c.call(lw, lr, info, bare_reader, bare_writer));
        EXPECT_EQ(logcap::texts(), std::vector<std::string>{"Invaild parameter.\n"});
        EXPECT_EQ(logcap::count_level(LUMO_LOG_LEVEL_ERROR), 1u);
    }
}

} // namespace

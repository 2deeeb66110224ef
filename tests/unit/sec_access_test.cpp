// test-labels: cross
/* Access control documents: the bounded XML reader, the governance and
 * permissions readers with malformed documents, and the decisions. */
#include <gtest/gtest.h>

#include <string>

#include "lumo/core/security/sec_access.h"
#include "lumo/core/security/sec_xml.h"

namespace
{

// Drives the access control code from text to decision. Two well-formed documents, one for
// governance and one for permissions, serve as the base: one test each parses them and looks up
// rules or asks for decisions, and the malformed tests change one place through replaced() and
// expect the parser to refuse the result. Other tests cover the XML reader below the parsers, and
// the date, topic and subject comparisons that the decisions rest on. Edits to the base documents
// must keep the exact strings that the malformed tests search for.
const char GOVERNANCE[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- two domain rules -->
<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <domain_access_rules>
    <domain_rule>
      <domains><id>0</id><id_range><min>10</min><max>20</max></id_range></domains>
      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>
      <enable_join_access_control>true</enable_join_access_control>
      <discovery_protection_kind>NONE</discovery_protection_kind>
      <liveliness_protection_kind>SIGN</liveliness_protection_kind>
      <rtps_protection_kind>ENCRYPT_WITH_ORIGIN_AUTHENTICATION</rtps_protection_kind>
      <topic_access_rules>
        <topic_rule>
          <topic_expression>Square*</topic_expression>
          <enable_discovery_protection>true</enable_discovery_protection>
          <enable_liveliness_protection>false</enable_liveliness_protection>
          <enable_read_access_control>true</enable_read_access_control>
          <enable_write_access_control>TRUE</enable_write_access_control>
          <metadata_protection_kind>SIGN</metadata_protection_kind>
          <data_protection_kind>ENCRYPT</data_protection_kind>
        </topic_rule>
        <topic_rule>
          <topic_expression>*</topic_expression>
          <enable_read_access_control>false</enable_read_access_control>
          <data_protection_kind>NONE</data_protection_kind>
        </topic_rule>
      </topic_access_rules>
    </domain_rule>
    <domain_rule>
      <domains><id_range><min>30</min></id_range></domains>
      <allow_unauthenticated_participants>true</allow_unauthenticated_participants>
    </domain_rule>
  </domain_access_rules>
</dds>
)";

// The two grants are built to differ. The first denies by default and has a deny rule that
// overlaps its own Square* permission in domain 0. The second allows by default, has an escaped &
// in its subject and gives its end time with an offset from UTC.
const char PERMISSIONS[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<dds>
  <permissions>
    <grant name="ParticipantA">
      <subject_name>CN=alpha,O=Lumo Test,C=DE</subject_name>
      <validity>
        <not_before>2020-01-01T00:00:00</not_before>
        <not_after>2030-01-01T00:00:00</not_after>
      </validity>
      <deny_rule>
        <domains><id>0</id></domains>
        <publish><topics><topic>SquareSecret</topic></topics></publish>
      </deny_rule>
      <allow_rule>
        <domains><id>0</id><id_range><min>5</min><max>6</max></id_range></domains>
        <publish><topics><topic>Square*</topic><topic>Circle</topic></topics></publish>
        <subscribe><topics><topic>Tri?ngle</topic></topics></subscribe>
        <subscribe>
          <topics><topic>Partitioned</topic></topics>
          <partitions><partition>A</partition></partitions>
        </subscribe>
      </allow_rule>
      <default>DENY</default>
    </grant>
    <grant name="ParticipantB">
      <subject_name>CN=beta &amp; co,O=Lumo Test,C=DE</subject_name>
      <validity>
        <not_before>2020-01-01T00:00:00Z</not_before>
        <not_after>2030-01-01T00:00:00+01:00</not_after>
      </validity>
      <deny_rule>
        <domains><id>1</id></domains>
        <subscribe><topics><topic>*</topic></topics></subscribe>
      </deny_rule>
      <default>ALLOW</default>
    </grant>
  </permissions>
</dds>
)";

// Unreadable text marks the test as failed but still returns 0, so the tables that call this can
// always be built.
int64_t date(const char* s)
{
    int64_t t = 0;
    EXPECT_TRUE(sec_access_parse_date(s, &t)) << s;
    return t;
}

// Changes the first occurrence only, so a pattern that stands in both grants alters the first one.
// A pattern that is not found fails the test; otherwise a row could go on with an unchanged
// document.
std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(SecXml, EventsOfADocument)
{
    const char doc[] = "<?xml version='1.0'?><a x='1' y=\"2\"><!-- c --><b>t &amp; u</b><c/>"
                       "  <d>\n</d></a>\n<!-- after -->";
    sec_xml x;
    // The length leaves out the terminating NUL. The reader goes by this length and not by a
    // terminator.
    sec_xml_init(&x, doc, sizeof(doc) - 1);
    std::string trace;
    for (;;) {
        sec_xml_span t{};
        const sec_xml_event e = sec_xml_next(&x, &t);
        // At a start event the new element is on top of the reader's stack, at depth - 1. Names
        // and texts are spans into the document without a NUL, so they need both pointer and
        // length.
        if (e == SEC_XML_START) {
            trace += "<" + std::string(x.stack[x.depth - 1].p, x.stack[x.depth - 1].n) + ">";
        } else if (e == SEC_XML_END) {
            trace += "</>";
        } else if (e == SEC_XML_TEXT) {
            trace += "[" + std::string(t.p, t.n) + "]";
        } else {
            EXPECT_EQ(e, SEC_XML_DONE);
            break;
        }
    }
    // The declaration, the comments, the attributes and the blank text inside <d> produce no
    // events, and <c/> produces a start and an end. References such as &amp; come through
    // unreplaced; sec_xml_text_copy resolves them.
    EXPECT_EQ(trace, "<a><b>[t &amp; u]</><c></><d></></>");
    // Once the document is done, further calls keep answering so, and the text argument may be
    // null.
    EXPECT_EQ(sec_xml_next(&x, nullptr), SEC_XML_DONE);
}

TEST(SecXml, MalformedDocumentsEndInError)
{
    // Some rows are legal XML that this reader does not take: a DOCTYPE and a CDATA section are
    // both errors. Others break the form itself, for example a second root element, attributes
    // without a space between them, or text behind the root.
    const char* const cases[] = {
        "",
        "text",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "<a></a><b></b>",
        "<a x=1></a>",
        "<a x='1></a>",
        "<a x='<'></a>",
        "<a x='1'y='2'></a>",
        "<a><!-- open </a>",
        "<?xml ",
        "<!DOCTYPE a><a></a>",
        "<a><![CDATA[x]]></a>",
        "<1a></1a>",
        "<a></a>trailing",
        "<a/ >",
        "<a><b>",
        "<a></a",
        "<a>\x01</a>x",
    };
    for (const char* c : cases) {
        sec_xml x;
        sec_xml_init(&x, c, (uint32_t)strlen(c));
        sec_xml_event e;
        int guard = 0;
        // The guard ends the loop after 100 events, so a reader that never reached an end would
        // fail the check instead of hanging the test.
        do
            e = sec_xml_next(&x, nullptr);
        while (e != SEC_XML_ERROR && e != SEC_XML_DONE && ++guard < 100);
        EXPECT_EQ(e, SEC_XML_ERROR) << c;
    }
    /* deeper than followed */
    std::string deep;
    // The loop includes the limit, so it opens one element more than LUMO_SEC_XML_DEPTH.
    for (unsigned i = 0; i <= LUMO_SEC_XML_DEPTH; i++)
        deep += "<a>";
    for (unsigned i = 0; i <= LUMO_SEC_XML_DEPTH; i++)
        deep += "</a>";
    sec_xml x;
    sec_xml_init(&x, deep.data(), (uint32_t)deep.size());
    sec_xml_event e;
    // Only start events continue the loop, so the error has to come while elements are still being
    // opened and before the first closing tag.
    do
        e = sec_xml_next(&x, nullptr);
    while (e == SEC_XML_START);
    EXPECT_EQ(e, SEC_XML_ERROR);
}

TEST(SecXml, TextCopyReplacesReferencesAndKeepsBounds)
{
    const struct {
        const char* in;
        // The capacity includes the terminating NUL: "abc" fits into 4, "abcd" does not and is
        // refused instead of being cut.
        size_t cap;
        const char* out; /* null: refused */
    } cases[] = {
        {"a&lt;b&gt;&quot;&apos;&amp;", 32, "a<b>\"'&"},
        {"&#65;&#x42;", 8, "AB"},
        {"abc", 4, "abc"},
        {"abcd", 4, nullptr},
        {"&bogus;", 16, nullptr},
        {"&amp", 16, nullptr},
        {"&#0;", 16, nullptr},
        {"&#x7f;", 16, nullptr},
        {"&#12345678;", 16, nullptr},
        {"&#;", 16, nullptr},
        {"a\x01", 16, nullptr},
    };
    for (const auto& c : cases) {
        char out[32];
        const bool ok = sec_xml_text_copy(sec_xml_span{c.in, (uint32_t)strlen(c.in)}, out, c.cap);
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if (ok && c.out) {
            EXPECT_STREQ(out, c.out);
        }
    }
}

TEST(SecAccess, DatesAsUtcSeconds)
{
    EXPECT_EQ(date("1970-01-01T00:00:00"), 0);
    // This is the day after 29 February 2000, so it checks that the year 2000 counts as a leap
    // year: 11017 days of 86400 seconds.
    EXPECT_EQ(date("2000-03-01T00:00:00"), 951868800);
    // The value is 2^31, one more than a signed 32-bit number can hold.
    EXPECT_EQ(date("2038-01-19T03:14:08Z"), 2147483648LL);
    // An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and at -00:30 below it is
    // 12:30. The fraction of a second is dropped.
    EXPECT_EQ(date("2024-02-29T12:00:00.250+02:00"), 1709200800LL);
    EXPECT_EQ(date("2024-02-29T12:00:00-00:30"), 1709209800LL);
    // The calendar is checked as well as the form: 30 February, 29 February in 2023 and hour 24
    // are refused, as are a one-digit offset hour and a point with no digits after it.
    const char* const bad[] = {"",
                               "2024-02-30T00:00:00",
                               "2023-02-29T00:00:00",
                               "2024-13-01T00:00:00",
                               "2024-01-01 00:00:00",
                               "2024-01-01T24:00:00",
                               "2024-01-01T00:00:00X",
                               "2024-01-01T00:00:00+1:00",
                               "2024-01-01T00:00:00.",
                               "24-01-01T00:00:00"};
    for (const char* b : bad) {
        int64_t t;
        EXPECT_FALSE(sec_access_parse_date(b, &t)) << b;
    }
}

TEST(SecAccess, TopicExpressions)
{
    // Matching covers the whole name, so "Square" does not match "Square2", and ? stands for
    // exactly one character. A ] directly after [ belongs to the set, an unclosed [ matches
    // itself, and a backslash makes the next character literal. "*a*b" has to try later positions
    // for its stars and still fails, because the name ends in c.
    const struct {
        const char* e;
        const char* t;
        bool m;
    } cases[] = {
        {"*", "", true},
        {"*", "Square", true},
        {"Sq*", "Square", true},
        {"Sq*", "Circle", false},
        {"*re", "Square", true},
        {"S?uare", "Square", true},
        {"S?uare", "Suare", false},
        {"[A-Z]quare", "Square", true},
        {"[!A-Z]quare", "Square", false},
        {"[]]x", "]x", true},
        {"[ab", "[ab", true},
        {"a\\*", "a*", true},
        {"a\\*", "ab", false},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b", "xxaxxbxxc", false},
        {"Square", "Square2", false},
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec_access_topic_match(c.e, c.t), c.m) << c.e << " / " << c.t;
}

TEST(SecAccess, SubjectNamesCompareAsSets)
{
    // The order of the parts, the blanks after commas and the case of the attribute names do not
    // matter; the case of the values does. Both sides need the same number of parts, and one part
    // cannot match twice, so CN=a,CN=a differs from CN=a,O=a. The form with slashes is accepted
    // too. Text that is not a valid name is not equal even to itself.
    const struct {
        const char* a;
        const char* b;
        bool eq;
    } cases[] = {
        {"CN=alpha,O=Lumo Test,C=DE", "C=DE, O=Lumo Test, CN=alpha", true},
        {"cn=alpha,o=Lumo Test,c=DE", "CN=alpha,O=Lumo Test,C=DE", true},
        {"emailAddress=a@b,CN=x", "CN=x,E=a@b", true},
        {"CN=alpha,O=Lumo Test,C=DE", "CN=Alpha,O=Lumo Test,C=DE", false},
        {"CN=alpha,O=Lumo Test", "CN=alpha,O=Lumo Test,C=DE", false},
        {"CN=a,CN=a", "CN=a,O=a", false},
        {"CN=a\\,b,O=x", "O=x,CN=a\\,b", true},
        {"/C=DE/O=Lumo Test/CN=alpha", "CN=alpha,O=Lumo Test,C=DE", true},
        {"/C=DE/O=Lumo Test/CN=alpha", "CN=alpha,O=Lumo Test", false},
        {"/C=DE/O=a,b/CN=x", "CN=x,O=a\\,b,C=DE", false},
        {"/", "/", false},
        {"CN", "CN", false},
        {"", "", false},
        {"=x", "=x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec_access_subject_equal(c.a, c.b), c.eq) << c.a << " / " << c.b;
}

TEST(SecAccess, GovernanceIsRead)
{
    sec_governance g;
    ASSERT_TRUE(sec_access_parse_governance(GOVERNANCE, sizeof(GOVERNANCE) - 1, &g));
    ASSERT_EQ(g.rule_count, 2);
    // Domain 15 falls into the range 10 to 20 and domain 0 is listed by its id, so both lead to
    // the same rule. The lookups return pointers into the parsed record, which therefore has to
    // outlive them.
    const sec_gov_domain_rule* r = sec_access_gov_domain(&g, 15);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, sec_access_gov_domain(&g, 0));
    EXPECT_EQ(sec_access_gov_domain(&g, 9), nullptr);
    EXPECT_EQ(sec_access_gov_domain(&g, 21), nullptr);
    // The second rule gives only a minimum of 30, which leaves the range open upward to the
    // largest domain id.
    EXPECT_EQ(sec_access_gov_domain(&g, 0xffffffffu), &g.rules[1]);
    EXPECT_TRUE(g.rules[1].allow_unauthenticated_participants);
    EXPECT_FALSE(r->allow_unauthenticated_participants);
    EXPECT_TRUE(r->enable_join_access_control);
    EXPECT_EQ(r->discovery_protection_kind, SEC_PROT_NONE);
    EXPECT_EQ(r->liveliness_protection_kind, SEC_PROT_SIGN);
    EXPECT_EQ(r->rtps_protection_kind, SEC_PROT_ENCRYPT_WITH_ORIGIN_AUTHENTICATION);
    // SquareA matches both Square* and *, and the rule that comes first in the document wins.
    // Circle matches only the second. Specific expressions therefore have to stand before general
    // ones.
    const sec_gov_topic_rule* t = sec_access_gov_topic(&g, r, "SquareA");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->enable_discovery_protection && t->enable_read_access_control &&
                t->enable_write_access_control && !t->enable_liveliness_protection);
    EXPECT_EQ(t->metadata_protection_kind, SEC_PROT_SIGN);
    EXPECT_EQ(t->data_protection_kind, SEC_PROT_ENCRYPT);
    t = sec_access_gov_topic(&g, r, "Circle");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->expression, "*");
    // The second domain rule has no topic rules, so the lookup finds nothing and does not fall
    // back on those of the first.
    EXPECT_EQ(sec_access_gov_topic(&g, &g.rules[1], "Circle"), nullptr);
}

TEST(SecAccess, MalformedGovernanceIsRefused)
{
    const std::string g = GOVERNANCE;
    // Each row makes one change. 4294967296 is 2^32, one past the largest 32-bit domain id; other
    // rows reverse a range, give its minimum twice, or leave out a part that is required.
    // Protection kinds must be in capitals, and data protection does not take the kind with origin
    // authentication that the rtps setting accepts.
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"<dds ", "<sdd "}, /* root renamed: the closing tag no longer matches */
        {"<domains><id>0</id>", "<domains><id>x</id>"},
        {"<domains><id>0</id>", "<domains><id>-1</id>"},
        {"<domains><id>0</id>", "<domains><id>4294967296</id>"},
        {"<min>10</min><max>20</max>", "<min>20</min><max>10</max>"},
        {"<min>10</min><max>20</max>", "<min>10</min><min>11</min>"},
        {"<liveliness_protection_kind>SIGN<", "<liveliness_protection_kind>sign<"},
        {"<data_protection_kind>ENCRYPT<",
         "<data_protection_kind>ENCRYPT_WITH_ORIGIN_AUTHENTICATION<"},
        {"<enable_join_access_control>true<", "<enable_join_access_control>yes<"},
        {"<topic_expression>Square*</topic_expression>", ""},
        {"<domains><id_range><min>30</min></id_range></domains>", ""},
        {"<rtps_protection_kind>", "<rtps_protection>"},
        {"</domain_access_rules>", "</domain_access_rules><x>y</x>"},
    };
    sec_governance out;
    for (const auto& c : cases) {
        std::string d = g;
        // For the root row the closing tag is renamed too. The tags then still match, and the
        // refusal depends on the name of the root alone.
        if (std::string(c.from) == "<dds ") d = replaced(d, "</dds>", "</sdd>");
        d = replaced(d, c.from, c.to);
        EXPECT_FALSE(sec_access_parse_governance(d.data(), (uint32_t)d.size(), &out))
            << c.from << " -> " << c.to;
    }
    /* a document without rules, and one of more rules than kept */
    const char empty[] = "<dds><domain_access_rules/></dds>";
    EXPECT_FALSE(sec_access_parse_governance(empty, sizeof(empty) - 1, &out));
    std::string many = "<dds><domain_access_rules>";
    // The loop includes the limit and so writes one rule more than LUMO_SEC_MAX_DOMAIN_RULES.
    for (unsigned i = 0; i <= LUMO_SEC_MAX_DOMAIN_RULES; i++)
        many += "<domain_rule><domains><id>1</id></domains></domain_rule>";
    many += "</domain_access_rules></dds>";
    EXPECT_FALSE(sec_access_parse_governance(many.data(), (uint32_t)many.size(), &out));
    /* every prefix of the document is refused, none is read past its end */
    for (size_t n = 0; n + 2 < g.size(); n += 7) {
        // Lengths rise in steps of 7 and stop short of the last two bytes. The document ends in a
        // newline, so cutting only that would leave a complete document, which should be accepted.
        std::string cut = g.substr(0, n);
        EXPECT_FALSE(sec_access_parse_governance(cut.data(), (uint32_t)cut.size(), &out)) << n;
    }
}

TEST(SecAccess, PermissionsDecide)
{
    sec_permissions p;
    ASSERT_TRUE(sec_access_parse_permissions(PERMISSIONS, sizeof(PERMISSIONS) - 1, &p));
    ASSERT_EQ(p.grant_count, 2);
    // The subject is given in another order than in the document and still finds its grant. The
    // second lookup uses a plain &, so the reference in the document has to be resolved by then.
    const sec_perm_grant* a = sec_access_grant(&p, "C=DE,O=Lumo Test,CN=alpha");
    const sec_perm_grant* b = sec_access_grant(&p, "CN=beta & co,O=Lumo Test,C=DE");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sec_access_grant(&p, "CN=gamma,O=Lumo Test,C=DE"), nullptr);
    // Midnight at +01:00 is 23:00 UTC on the day before.
    EXPECT_EQ(b->not_after, date("2029-12-31T23:00:00"));

    // A fixed time is used in place of the clock, so the validity periods in the document do not
    // run out under the test.
    const int64_t now = date("2025-06-01T00:00:00");
    // A deny rule beats an allow rule, but only in its own domains: SquareSecret is refused in
    // domain 0 and allowed by Square* in domain 5. Partitioned is refused because its permission
    // is tied to a partition. For the first grant, a domain that no rule covers is refused as a
    // domain; the second falls back to its default and allows whatever its deny rule does not
    // name.
    const struct {
        const sec_perm_grant* g;
        uint32_t domain;
        const char* topic;
        sec_topic_kind kind;
        // The time at which the decision is made. The two rows with their own dates lie one second
        // outside the validity period, before it and after it.
        int64_t at;
        sec_access_refusal want;
    } cases[] = {
        {a, 0, "SquareA", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_OK},
        {a, 6, "Circle", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_OK},
        {a, 0, "SquareSecret", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_TOPIC_DENIED},
        {a, 5, "SquareSecret", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_OK},
        {a, 0, "SquareA", SEC_TOPIC_SUBSCRIBE, now, SEC_ACCESS_TOPIC_DENIED},
        {a, 0, "Triangle", SEC_TOPIC_SUBSCRIBE, now, SEC_ACCESS_OK},
        {a, 0, "Triangle", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_TOPIC_DENIED},
        {a, 0, "Partitioned", SEC_TOPIC_SUBSCRIBE, now, SEC_ACCESS_TOPIC_DENIED},
        {a, 1, "SquareA", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_DOMAIN_DENIED},
        {a, 7, "Circle", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_DOMAIN_DENIED},
        {a, 0, "SquareA", SEC_TOPIC_PUBLISH, date("2019-12-31T23:59:59"), SEC_ACCESS_NOT_YET_VALID},
        {a, 0, "SquareA", SEC_TOPIC_PUBLISH, date("2030-01-01T00:00:01"), SEC_ACCESS_EXPIRED},
        {b, 0, "Anything", SEC_TOPIC_SUBSCRIBE, now, SEC_ACCESS_OK},
        {b, 1, "Anything", SEC_TOPIC_SUBSCRIBE, now, SEC_ACCESS_TOPIC_DENIED},
        {b, 1, "Anything", SEC_TOPIC_PUBLISH, now, SEC_ACCESS_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec_access_check_topic(&p, c.g, c.domain, c.topic, c.kind, c.at), c.want)
            << (c.g == a ? "a " : "b ") << c.domain << " " << c.topic << " " << (int)c.kind;
    // This check looks at the domain and not at topics: the first grant covers domain 6 but not 2,
    // and the second allows 2 by its default.
    EXPECT_EQ(sec_access_check_participant(&p, a, 6, now), SEC_ACCESS_OK);
    EXPECT_EQ(sec_access_check_participant(&p, a, 2, now), SEC_ACCESS_DOMAIN_DENIED);
    EXPECT_EQ(sec_access_check_participant(&p, b, 2, now), SEC_ACCESS_OK);
}

TEST(SecAccess, MalformedPermissionsAreRefused)
{
    const std::string p = PERMISSIONS;
    // The rows show what a grant must have: a subject, both ends of the validity period, and
    // exactly one default, written in capitals. A date without a time is refused, and so are a
    // rule without domains, an unknown element, loose text between elements and an empty grant.
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"<subject_name>CN=alpha,O=Lumo Test,C=DE</subject_name>", ""},
        {"<not_before>2020-01-01T00:00:00</not_before>", ""},
        {"<not_after>2030-01-01T00:00:00</not_after>", "<not_after>2030-01-01</not_after>"},
        {"<default>DENY</default>", "<default>deny</default>"},
        {"<default>DENY</default>", ""},
        {"<default>DENY</default>", "<default>DENY</default><default>ALLOW</default>"},
        {"<domains><id>1</id></domains>", ""},
        {"<domains><id>1</id></domains>", "<domains><id>one</id></domains>"},
        {"<topic>Circle</topic>", "<topic>&unknown;</topic>"},
        {"<topic>Circle</topic>", "<topic>Circle</topic><x>y</x>"},
        {"<validity>", "<validity>text"},
        {"</grant>", "</grant><grant/>"},
    };
    sec_permissions out;
    for (const auto& c : cases) {
        const std::string d = replaced(p, c.from, c.to);
        EXPECT_FALSE(sec_access_parse_permissions(d.data(), (uint32_t)d.size(), &out))
            << c.from << " -> " << c.to;
    }
    // The name alone already has LUMO_SEC_NAME_MAX letters, so the whole subject is longer than
    // the limit and must be refused, not shortened.
    std::string longname = replaced(p, "CN=alpha", "CN=" + std::string(LUMO_SEC_NAME_MAX, 'a'));
    EXPECT_FALSE(sec_access_parse_permissions(longname.data(), (uint32_t)longname.size(), &out));
    // One topic is removed and another is replaced by LUMO_SEC_MAX_TOPIC_NAMES new ones. The names
    // in the other rules remain and come on top of these.
    std::string many = replaced(p, "<topic>Circle</topic>", "");
    std::string topics;
    for (unsigned i = 0; i < LUMO_SEC_MAX_TOPIC_NAMES; i++)
        topics += "<topic>t" + std::to_string(i) + "</topic>";
    many = replaced(many, "<topic>Square*</topic>", topics);
    EXPECT_FALSE(sec_access_parse_permissions(many.data(), (uint32_t)many.size(), &out));
    for (size_t n = 0; n + 2 < p.size(); n += 7) {
        // The cuts follow the same lengths as for the governance document and again never leave
        // just the last newline off.
        std::string cut = p.substr(0, n);
        EXPECT_FALSE(sec_access_parse_permissions(cut.data(), (uint32_t)cut.size(), &out)) << n;
    }
}

} // namespace

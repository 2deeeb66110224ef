/*
 * Loads the governance and permissions documents into fixed tables and decides from them who may
 * join a domain and use a topic. Both parsers walk the XML as start, text and end events and
 * refuse the whole document on an unexpected value, a missing mandatory part or a full table.
 * Rules hold slices, a first index and a count, into arrays shared by the document, so the entries
 * of one rule must lie next to each other. Once a document is parsed, a caller looks up the grant
 * by subject name and passes it to the participant or topic check; the governance lookups work by
 * domain and then by topic.
 */
#include "lumo/core/security/sec_access.h"

#include "lumo/core/security/sec_xml.h"
#include "lumo/utils/string.h"

namespace
{

/* Small values (numbers, booleans, kinds, dates) of a document. */
constexpr size_t VALUE_MAX = 48;

bool value(sec_xml_span t, char (&out)[VALUE_MAX])
{
    return sec_xml_text_copy(t, out, sizeof(out));
}

bool parse_u32(sec_xml_span t, uint32_t* out)
{
    char v[VALUE_MAX];
    if (!value(t, v) || v[0] == '\0') return false;
    // The sum is 64 bits wide so the limit can be tested after each digit without wrapping:
    // 4294967295 is accepted and 4294967296 refused. Signs, spaces and empty text are refused as
    // well.
    uint64_t n = 0;
    for (const char* c = v; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10u + (uint64_t)(*c - '0');
        if (n > 0xffffffffu) return false;
    }
    *out = (uint32_t)n;
    return true;
}

// Accepts exactly these spellings; "True" or "yes" is an error and not false. On failure the
// output is left untouched.
bool parse_bool(sec_xml_span t, bool* out)
{
    char v[VALUE_MAX];
    if (!value(t, v)) return false;
    if (lumo_strcmp(v, "true") == 0 || lumo_strcmp(v, "TRUE") == 0 || lumo_strcmp(v, "1") == 0)
        *out = true;
    else if (lumo_strcmp(v, "false") == 0 || lumo_strcmp(v, "FALSE") == 0 ||
             lumo_strcmp(v, "0") == 0)
        *out = false;
    else
        return false;
    return true;
}

bool parse_kind(sec_xml_span t, bool data_only, uint8_t* out)
{
    // The index in this table is the stored kind, so the order has to match the numbering the rest
    // of the program uses.
    static const char* const names[] = {"NONE", "SIGN", "ENCRYPT",
                                        "SIGN_WITH_ORIGIN_AUTHENTICATION",
                                        "ENCRYPT_WITH_ORIGIN_AUTHENTICATION"};
    char v[VALUE_MAX];
    if (!value(t, v)) return false;
    // Data protection knows only the first three kinds; the origin authentication ones are refused
    // for it.
    const uint8_t n = data_only ? 3 : 5;
    for (uint8_t i = 0; i < n; i++)
        if (lumo_strcmp(v, names[i]) == 0) {
            *out = i;
            return true;
        }
    return false;
}

/* Domain ids of a <domains> element: <id>n</id> and
 * <id_range><min>a</min><max>b</max></id_range> (either bound may be left
 * out: 0 and the largest id). */
struct domains_reader {
    // The ranges and their count belong to the whole document, while the slice belongs to the rule
    // being read. Both parsers refill this struct at the start of each domains element.
    sec_domain_range* ranges;
    uint16_t* count;
    sec_slice* slice;
    bool has_min, has_max;

    bool add(uint32_t lo, uint32_t hi)
    {
        if (*count >= LUMO_SEC_MAX_DOMAIN_RANGES || lo > hi) return false;
        // The slice is anchored at its first range: with 4 ranges in the table, two new ones give
        // first 4 and count 2. This works only because one rule's ranges are finished before the
        // next rule adds its own.
        if (slice->count == 0) slice->first = *count;
        ranges[*count] = {lo, hi};
        (*count)++;
        slice->count++;
        return true;
    }
    /* elem: the element under <domains> (depth d), sub: under it (d + 1) */
    bool start(const sec_xml* x, uint32_t d)
    {
        if (x->depth == d + 1 && sec_xml_at(x, d + 1, "id_range")) {
            // Enters the widest range first, and the min and max elements then narrow it. A bound
            // that is left out keeps its default without further work.
            if (!add(0, 0xffffffffu)) return false;
            has_min = has_max = false;
        }
        return true;
    }
    bool text(const sec_xml* x, uint32_t d, sec_xml_span t)
    {
        uint32_t v;
        if (x->depth == d + 1 && sec_xml_at(x, d + 1, "id")) return parse_u32(t, &v) && add(v, v);
        if (x->depth == d + 2 && sec_xml_at(x, d + 1, "id_range")) {
            // The last range in the table is the one that start added for this element, so the
            // index is at least 0.
            sec_domain_range& r = ranges[*count - 1];
            if (!parse_u32(t, &v)) return false;
            // A second min or max in the same range falls through to the refusal below instead of
            // overwriting the first.
            if (sec_xml_at(x, d + 2, "min") && !has_min) {
                r.min = v;
                has_min = true;
            } else if (sec_xml_at(x, d + 2, "max") && !has_max) {
                r.max = v;
                has_max = true;
            } else {
                return false;
            }
            // The order can be judged only when both bounds are known, since they may come either
            // way round. A min of 10 with a max of 5 is refused; a single bound always fits the
            // default on the other side.
            return !(has_min && has_max && r.min > r.max);
        }
        return false; /* text elsewhere under <domains> */
    }
};

// Both ends of a range belong to it, and an empty slice matches no domain.
bool in_domains(const sec_domain_range* ranges, sec_slice s, uint32_t domain_id)
{
    for (uint16_t i = 0; i < s.count; i++) {
        const sec_domain_range& r = ranges[s.first + i];
        if (domain_id >= r.min && domain_id <= r.max) return true;
    }
    return false;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to begin in March, which
// puts the leap day at the end. For 1970-01-01 the year becomes 1969, era 4, year 369 of the era,
// day 306: 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const uint32_t yoe = (uint32_t)(y - era * 400);
    // The cast of -3 relies on unsigned wraparound, so March gives month 0 while January gives 10
    // and February 11.
    const uint32_t doy = (153 * (m + (m > 2 ? (uint32_t)-3 : 9)) + 2) / 5 + d - 1;
    const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

// Stops at the first character that is not a digit, the terminator included, so it does not read
// past the end of a short string. Callers use small n, so the value cannot overflow.
bool digits(const char* s, uint32_t n, uint32_t* out)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (uint32_t)(s[i] - '0');
    }
    *out = v;
    return true;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* One attribute of a distinguished name: [kb, ke) '=' [vb, ve). */
struct dn_attr {
    // These pointers lead into the string being split and own nothing, so that string must outlive
    // them.
    const char *kb, *ke, *vb, *ve;
};

/* Splits a name at unquoted commas; false when malformed or too long. */
bool dn_split(const char* s, dn_attr* out, uint32_t cap, uint32_t* n)
{
    *n = 0;
    const char* p = s;
    /* "k=v,k=v" (RFC 4514), or "/k=v/k=v" as OpenSSL's one-line form */
    const char sep = *p == '/' ? '/' : ',';
    if (sep == '/') p++;
    for (;;) {
        while (*p == ' ')
            p++;
        // The end of the string after a separator is tolerated, so "CN=a," gives one attribute,
        // but a name without any attribute is refused.
        if (*p == '\0') return *n > 0;
        if (*n >= cap) return false;
        dn_attr& a = out[*n];
        a.kb = p;
        // Reaching a separator before the equals sign means a part without a value, which makes
        // the whole name malformed.
        while (*p && *p != '=' && *p != sep)
            p++;
        if (*p != '=') return false;
        a.ke = p;
        while (a.ke > a.kb && a.ke[-1] == ' ')
            a.ke--;
        if (a.ke == a.kb) return false;
        p++;
        while (*p == ' ')
            p++;
        a.vb = p;
        while (*p && *p != sep) {
            // A backslash takes the next character along, so "O=a\,b" stays one attribute. The
            // escape remains in the value, and a backslash at the very end does not carry the scan
            // past the terminator.
            if (*p == '\\' && p[1] != '\0') p++;
            p++;
        }
        a.ve = p;
        // Spaces at the end are dropped unless a backslash stands before the last one, since an
        // escaped space belongs to the value.
        while (a.ve > a.vb && a.ve[-1] == ' ' && !(a.ve - 1 > a.vb && a.ve[-2] == '\\'))
            a.ve--;
        (*n)++;
        if (*p == sep)
            p++;
        else
            return true;
    }
}

bool dn_key_equal(const dn_attr& a, const dn_attr& b)
{
    auto canon = [](const dn_attr& x, char* out, size_t cap) {
        size_t n = 0;
        for (const char* c = x.kb; c < x.ke && n + 1 < cap; c++)
            out[n++] = lower(*c);
        out[n] = '\0';
        /* the short and the long form of the e-mail attribute */
        if (lumo_strcmp(out, "e") == 0) lumo_strcpy(out, "emailaddress");
    };
    char ka[32], kb[32];
    // Longer keys count as different. Cutting them to the buffer instead would make two keys equal
    // that differ only after the cut.
    if (a.ke - a.kb >= 31 || b.ke - b.kb >= 31) return false;
    canon(a, ka, sizeof(ka));
    canon(b, kb, sizeof(kb));
    return lumo_strcmp(ka, kb) == 0;
}

// Values are compared byte for byte, case included, unlike keys. The lengths are tested first, so
// the comparison stays within both strings.
bool dn_value_equal(const dn_attr& a, const dn_attr& b)
{
    return a.ve - a.vb == b.ve - b.vb && lumo_memcmp(a.vb, b.vb, (size_t)(a.ve - a.vb)) == 0;
}

} // namespace

// Converts a date such as 2024-01-01T02:00:00+02:00 into seconds since 1970 in UTC; this one gives
// midnight of that day. The output is written only on success.
bool sec_access_parse_date(const char* s, int64_t* out)
{
    // The 19 characters up to the seconds have fixed positions, so this one length test covers the
    // indexing below.
    if (s == nullptr || out == nullptr || lumo_strlen(s) < 19) return false;
    uint32_t y, mo, d, h, mi, se;
    if (!digits(s, 4, &y) || s[4] != '-' || !digits(s + 5, 2, &mo) || s[7] != '-' ||
        !digits(s + 8, 2, &d) || s[10] != 'T' || !digits(s + 11, 2, &h) || s[13] != ':' ||
        !digits(s + 14, 2, &mi) || s[16] != ':' || !digits(s + 17, 2, &se))
        return false;
    static const uint8_t mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes the table, and February 29 needs the extra leap test
    // because the table allows it each year. Second 60 is accepted for leap seconds and counts as
    // the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
        h > 23 || mi > 59 || se > 60)
        return false;
    const char* p = s + 19;
    // A fraction needs at least one digit and is then ignored, as the result has whole seconds.
    if (*p == '.') {
        p++;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    // A date without a zone keeps offset 0 and is so read as UTC.
    int64_t offset = 0;
    if (*p == 'Z') {
        p++;
    } else if (*p == '+' || *p == '-') {
        uint32_t oh, om;
        if (!digits(p + 1, 2, &oh) || p[3] != ':' || !digits(p + 4, 2, &om) || oh > 23 || om > 59)
            return false;
        // A zone ahead of UTC shows a later clock, so its offset is subtracted in the end. The
        // sign must be read before p moves on.
        offset = (int64_t)(oh * 3600 + om * 60) * (*p == '+' ? 1 : -1);
        p += 6;
    }
    if (*p != '\0') return false;
    *out = days_from_civil(y, mo, d) * 86400 + (int64_t)(h * 3600 + mi * 60 + se) - offset;
    return true;
}

// Matches a whole topic name against a pattern with *, ?, bracket sets and backslash escapes. It
// runs without recursion and remembers only the latest star.
bool sec_access_topic_match(const char* e, const char* t)
{
    if (e == nullptr || t == nullptr) return false;
    const char* star_e = nullptr;
    const char* star_t = nullptr;
    while (*t) {
        if (*e == '*') {
            // The star first matches nothing; its place in the pattern and in the text is kept so
            // that a later mismatch can give it one more character.
            star_e = ++e;
            star_t = t;
            continue;
        }
        bool ok = false;
        const char* next = e + 1;
        if (*e == '?') {
            ok = true;
        } else if (*e == '[') {
            const char* p = e + 1;
            const bool neg = *p == '!' || *p == '^';
            if (neg) p++;
            bool in = false, closed = false;
            bool first = true;
            while (*p) {
                // A closing bracket directly after the opening one or after the negation is a
                // member of the set and does not end it.
                if (*p == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                const char lo = *p;
                char hi = lo;
                // A dash forms a range only between two characters. In "[a-]" it stands before the
                // closing bracket and is an ordinary member.
                if (p[1] == '-' && p[2] && p[2] != ']') {
                    hi = p[2];
                    p += 2;
                }
                if (*t >= lo && *t <= hi) in = true;
                p++;
            }
            if (closed) {
                ok = in != neg;
                next = p + 1;
            } else {
                // next still points just past the bracket, so the characters after it are matched
                // as normal pattern text.
                ok = *t == '['; /* an unclosed '[' stands for itself */
            }
        } else if (*e == '\\' && e[1]) {
            ok = e[1] == *t;
            next = e + 2;
        } else if (*e) {
            ok = *e == *t;
        }
        if (ok) {
            e = next;
            t++;
        } else if (star_e) {
            // Gives the latest star one more character and retries: for "a*c" on "abc", c fails
            // against b, the star takes b, and c then matches. Earlier stars need no retry,
            // because the latest can absorb whatever they would.
            e = star_e;
            t = ++star_t;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest, so "*" accepts even an empty name; the partition test
    // in sec_access_parse_permissions builds on this.
    while (*e == '*')
        e++;
    return *e == '\0';
}

// Compares names as sets of attributes, so "CN=a,O=b" equals "/O=b/CN=a". A name that cannot be
// split, or has more than 16 attributes, equals nothing, not even itself.
bool sec_access_subject_equal(const char* a, const char* b)
{
    constexpr uint32_t CAP = 16;
    dn_attr xa[CAP], xb[CAP];
    uint32_t na, nb;
    if (a == nullptr || b == nullptr || !dn_split(a, xa, CAP, &na) || !dn_split(b, xb, CAP, &nb) ||
        na != nb)
        return false;
    // Each attribute of b may be used once. Without this, "O=x,O=x" would match "O=x,O=y", since
    // both parts would find the same partner.
    bool used[CAP] = {};
    for (uint32_t i = 0; i < na; i++) {
        bool found = false;
        for (uint32_t j = 0; j < nb && !found; j++)
            if (!used[j] && dn_key_equal(xa[i], xb[j]) && dn_value_equal(xa[i], xb[j]))
                used[j] = found = true;
        if (!found) return false;
    }
    return true;
}

bool sec_access_parse_governance(const char* xml, uint32_t len, sec_governance* gov)
{
    if (gov == nullptr) return false;
    // Clearing the table gives settings missing from the document the value false, or NONE for the
    // kinds. After a failed parse the table may be partly filled and must not be used.
    lumo_memzero(gov, sizeof(*gov));
    sec_xml x;
    sec_xml_init(&x, xml, len);
    sec_gov_domain_rule* rule = nullptr;
    sec_gov_topic_rule* topic = nullptr;
    domains_reader dr{};
    bool has_domains = false, has_expression = false;
    for (;;) {
        sec_xml_span t{};
        const sec_xml_event ev = sec_xml_next(&x, &t);
        if (ev == SEC_XML_ERROR) return false;
        // A well-formed document without a single domain rule is still a failure.
        if (ev == SEC_XML_DONE) return gov->rule_count > 0;
        if (ev == SEC_XML_START) {
            if (x.depth == 1 && !sec_xml_at(&x, 1, "dds")) return false;
            if (x.depth == 3 && sec_xml_at(&x, 2, "domain_access_rules") &&
                sec_xml_at(&x, 3, "domain_rule")) {
                if (gov->rule_count >= LUMO_SEC_MAX_DOMAIN_RULES) return false;
                rule = &gov->rules[gov->rule_count++];
                has_domains = false;
            } else if (rule && x.depth == 4 && sec_xml_at(&x, 4, "domains")) {
                dr = {gov->ranges, &gov->range_count, &rule->domains, false, false};
                // Domains may appear once per rule; a second element is refused and not merged
                // into the first.
                if (has_domains) return false;
                has_domains = true;
            } else if (rule && x.depth >= 5 && sec_xml_at(&x, 4, "domains")) {
                if (!dr.start(&x, 4)) return false;
            } else if (rule && x.depth == 5 && sec_xml_at(&x, 4, "topic_access_rules") &&
                       sec_xml_at(&x, 5, "topic_rule")) {
                if (gov->topic_rule_count >= LUMO_SEC_MAX_TOPIC_RULES) return false;
                // The slice of topic rules is anchored at the first one. Only one domain rule is
                // open at a time, so its topic rules follow each other in the shared array.
                if (rule->topics.count == 0) rule->topics.first = gov->topic_rule_count;
                rule->topics.count++;
                topic = &gov->topic_rules[gov->topic_rule_count++];
                has_expression = false;
            }
        } else if (ev == SEC_XML_END) {
            // The depth at an end event still includes the closing element, so 3 is the domain
            // rule itself. Clearing the pointer keeps later elements outside it from being stored
            // there.
            if (x.depth == 3 && rule) {
                if (!has_domains) return false;
                rule = nullptr;
            } else if (x.depth == 5 && topic) {
                // A topic rule without an expression could not be matched to a topic, so the
                // document is refused.
                if (!has_expression) return false;
                topic = nullptr;
            }
        } else if (ev == SEC_XML_TEXT) {
            // Starts as failed, so text at a place no branch knows ends the parse. A misspelled
            // setting is then an error instead of silently keeping its default.
            bool ok = false;
            if (rule && x.depth >= 5 && sec_xml_at(&x, 4, "domains")) {
                ok = dr.text(&x, 4, t);
            } else if (rule && x.depth == 4) {
                if (sec_xml_at(&x, 4, "allow_unauthenticated_participants"))
                    ok = parse_bool(t, &rule->allow_unauthenticated_participants);
                else if (sec_xml_at(&x, 4, "enable_join_access_control"))
                    ok = parse_bool(t, &rule->enable_join_access_control);
                else if (sec_xml_at(&x, 4, "discovery_protection_kind"))
                    ok = parse_kind(t, false, &rule->discovery_protection_kind);
                else if (sec_xml_at(&x, 4, "liveliness_protection_kind"))
                    ok = parse_kind(t, false, &rule->liveliness_protection_kind);
                else if (sec_xml_at(&x, 4, "rtps_protection_kind"))
                    ok = parse_kind(t, false, &rule->rtps_protection_kind);
            } else if (topic && x.depth == 6) {
                if (sec_xml_at(&x, 6, "topic_expression")) {
                    ok = sec_xml_text_copy(t, topic->expression, sizeof(topic->expression));
                    has_expression = ok;
                } else if (sec_xml_at(&x, 6, "enable_discovery_protection")) {
                    ok = parse_bool(t, &topic->enable_discovery_protection);
                } else if (sec_xml_at(&x, 6, "enable_liveliness_protection")) {
                    ok = parse_bool(t, &topic->enable_liveliness_protection);
                } else if (sec_xml_at(&x, 6, "enable_read_access_control")) {
                    ok = parse_bool(t, &topic->enable_read_access_control);
                } else if (sec_xml_at(&x, 6, "enable_write_access_control")) {
                    ok = parse_bool(t, &topic->enable_write_access_control);
                } else if (sec_xml_at(&x, 6, "metadata_protection_kind")) {
                    ok = parse_kind(t, false, &topic->metadata_protection_kind);
                } else if (sec_xml_at(&x, 6, "data_protection_kind")) {
                    ok = parse_kind(t, true, &topic->data_protection_kind);
                }
            }
            if (!ok) return false; /* an unknown element with a value, or a bad value */
        }
    }
}

bool sec_access_parse_permissions(const char* xml, uint32_t len, sec_permissions* perm)
{
    if (perm == nullptr) return false;
    lumo_memzero(perm, sizeof(*perm));
    sec_xml x;
    sec_xml_init(&x, xml, len);
    sec_perm_grant* grant = nullptr;
    sec_perm_rule* rule = nullptr;
    domains_reader dr{};
    bool has_subject = false, has_before = false, has_after = false, has_default = false;
    bool has_validity = false;
    /* the criterion (<publish>/<subscribe>) being read */
    uint16_t crit_first = 0;
    bool crit_partitions = false, crit_default_partition = false;
    for (;;) {
        sec_xml_span t{};
        const sec_xml_event ev = sec_xml_next(&x, &t);
        if (ev == SEC_XML_ERROR) return false;
        if (ev == SEC_XML_DONE) return perm->grant_count > 0;
        const bool in_rule = rule && x.depth >= 5;
        // True for the whole content of a publish or subscribe element, not only for its start, so
        // the deeper branches can rely on it.
        const bool crit =
            in_rule && (sec_xml_at(&x, 5, "publish") || sec_xml_at(&x, 5, "subscribe"));
        if (ev == SEC_XML_START) {
            if (x.depth == 1 && !sec_xml_at(&x, 1, "dds")) return false;
            if (x.depth == 3 && sec_xml_at(&x, 2, "permissions") && sec_xml_at(&x, 3, "grant")) {
                if (perm->grant_count >= LUMO_SEC_MAX_GRANTS) return false;
                grant = &perm->grants[perm->grant_count++];
                // These flags describe the grant being read, so they start afresh with each one;
                // its end tests them.
                has_subject = has_before = has_after = has_default = has_validity = false;
            } else if (grant && x.depth == 4 &&
                       (sec_xml_at(&x, 4, "allow_rule") || sec_xml_at(&x, 4, "deny_rule"))) {
                if (perm->rule_count >= LUMO_SEC_MAX_RULES) return false;
                if (grant->rules.count == 0) grant->rules.first = perm->rule_count;
                grant->rules.count++;
                rule = &perm->rules[perm->rule_count++];
                rule->allow = sec_xml_at(&x, 4, "allow_rule");
            } else if (grant && x.depth == 4 && sec_xml_at(&x, 4, "validity")) {
                has_validity = true;
            } else if (in_rule && x.depth == 5 && sec_xml_at(&x, 5, "domains")) {
                if (rule->domains.count != 0) return false;
                dr = {perm->ranges, &perm->range_count, &rule->domains, false, false};
            } else if (in_rule && x.depth >= 6 && sec_xml_at(&x, 5, "domains")) {
                if (!dr.start(&x, 5)) return false;
            } else if (crit && x.depth == 5) {
                // Remembers where the topics of this criterion begin. Its partitions may come
                // after its topics, so what they mean for the topics is settled only at the
                // closing element.
                crit_first = perm->topic_count;
                crit_partitions = false;
                crit_default_partition = false;
            } else if (crit && x.depth == 6 && sec_xml_at(&x, 6, "partitions")) {
                crit_partitions = true;
            }
        } else if (ev == SEC_XML_END) {
            if (crit && x.depth == 5) {
                // A topic is usable in the default partition when no partitions were listed or one
                // of them matches the empty name. Partitions "P*" alone give false, while "P*"
                // together with "*" gives true.
                for (uint16_t i = crit_first; i < perm->topic_count; i++)
                    perm->topics[i].default_partition = !crit_partitions || crit_default_partition;
            } else if (rule && x.depth == 4) {
                // A rule without domains would never apply, so it is refused as a mistake in the
                // document.
                if (rule->domains.count == 0) return false;
                rule = nullptr;
            } else if (grant && x.depth == 3) {
                if (!has_subject || !has_before || !has_after || !has_default || !has_validity)
                    return false;
                grant = nullptr;
            }
        } else if (ev == SEC_XML_TEXT) {
            bool ok = false;
            char v[VALUE_MAX];
            if (in_rule && x.depth >= 6 && sec_xml_at(&x, 5, "domains")) {
                ok = dr.text(&x, 5, t);
            } else if (crit && x.depth == 7 && sec_xml_at(&x, 6, "topics") &&
                       sec_xml_at(&x, 7, "topic")) {
                // A full table leaves ok false, so the document fails instead of losing a topic
                // that a deny rule may have named.
                if (perm->topic_count < LUMO_SEC_MAX_TOPIC_NAMES) {
                    sec_perm_topic& tp = perm->topics[perm->topic_count];
                    ok = sec_xml_text_copy(t, tp.name, sizeof(tp.name));
                    tp.kind =
                        sec_xml_at(&x, 5, "publish") ? SEC_TOPIC_PUBLISH : SEC_TOPIC_SUBSCRIBE;
                    if (ok) {
                        if (rule->topics.count == 0) rule->topics.first = perm->topic_count;
                        // Confirms that the new topic directly follows the others of its rule;
                        // otherwise the slice would cover topics of another rule.
                        if (rule->topics.first + rule->topics.count != perm->topic_count)
                            return false; /* topics of a rule are contiguous */
                        rule->topics.count++;
                        perm->topic_count++;
                    }
                }
            } else if (crit && x.depth == 7 && sec_xml_at(&x, 6, "partitions") &&
                       sec_xml_at(&x, 7, "partition")) {
                char name[LUMO_SEC_NAME_MAX];
                ok = sec_xml_text_copy(t, name, sizeof(name));
                if (ok && sec_access_topic_match(name, "")) crit_default_partition = true;
            } else if (crit && x.depth > 7 && sec_xml_at(&x, 6, "data_tags")) {
                ok = true; /* tags are not used here */
            } else if (grant && x.depth == 4 && sec_xml_at(&x, 4, "subject_name")) {
                // A second subject name is refused, so the identity of a grant cannot change after
                // it was read. The dates and the default below are guarded the same way.
                ok = !has_subject &&
                     sec_xml_text_copy(t, grant->subject_name, sizeof(grant->subject_name));
                has_subject = true;
            } else if (grant && x.depth == 5 && sec_xml_at(&x, 4, "validity")) {
                if (sec_xml_at(&x, 5, "not_before")) {
                    ok = !has_before && value(t, v) && sec_access_parse_date(v, &grant->not_before);
                    has_before = true;
                } else if (sec_xml_at(&x, 5, "not_after")) {
                    ok = !has_after && value(t, v) && sec_access_parse_date(v, &grant->not_after);
                    has_after = true;
                }
            } else if (grant && x.depth == 4 && sec_xml_at(&x, 4, "default")) {
                ok = !has_default && value(t, v) &&
                     (lumo_strcmp(v, "ALLOW") == 0 || lumo_strcmp(v, "DENY") == 0);
                // Stays false unless the text was accepted and says ALLOW.
                grant->default_allow = ok && lumo_strcmp(v, "ALLOW") == 0;
                has_default = true;
            }
            if (!ok) return false;
        }
    }
}

// The first rule in document order that covers the domain wins, also when ranges overlap. The
// result points into gov and is null when no rule covers the domain.
const sec_gov_domain_rule* sec_access_gov_domain(const sec_governance* gov, uint32_t domain_id)
{
    if (gov == nullptr) return nullptr;
    for (uint16_t i = 0; i < gov->rule_count; i++)
        if (in_domains(gov->ranges, gov->rules[i].domains, domain_id)) return &gov->rules[i];
    return nullptr;
}

const sec_gov_topic_rule* sec_access_gov_topic(const sec_governance* gov,
                                               const sec_gov_domain_rule* rule, const char* topic)
{
    if (gov == nullptr || rule == nullptr) return nullptr;
    // Here too the first match decides: a rule for "*" placed before one for "Sensor" hides the
    // latter. Null means that no rule names the topic, and the caller has to handle that.
    for (uint16_t i = 0; i < rule->topics.count; i++) {
        const sec_gov_topic_rule& r = gov->topic_rules[rule->topics.first + i];
        if (sec_access_topic_match(r.expression, topic)) return &r;
    }
    return nullptr;
}

const sec_perm_grant* sec_access_grant(const sec_permissions* perm, const char* subject_name)
{
    if (perm == nullptr) return nullptr;
    // Returns the first grant for the subject and does not look at its dates;
    // sec_access_check_participant does that.
    for (uint16_t i = 0; i < perm->grant_count; i++)
        if (sec_access_subject_equal(perm->grants[i].subject_name, subject_name))
            return &perm->grants[i];
    return nullptr;
}

sec_access_refusal sec_access_check_participant(const sec_permissions* perm,
                                                const sec_perm_grant* grant, uint32_t domain_id,
                                                int64_t now)
{
    // The grant must not be null. Both limits are inclusive, so a time equal to not_after still
    // passes, and now must be in seconds since 1970 like the parsed dates.
    if (now < grant->not_before) return SEC_ACCESS_NOT_YET_VALID;
    if (now > grant->not_after) return SEC_ACCESS_EXPIRED;
    // A grant that allows by default may join any domain. Otherwise one allow rule covering the
    // domain is needed; deny rules are passed over here and take effect per topic.
    if (grant->default_allow) return SEC_ACCESS_OK;
    for (uint16_t i = 0; i < grant->rules.count; i++) {
        const sec_perm_rule& r = perm->rules[grant->rules.first + i];
        if (r.allow && in_domains(perm->ranges, r.domains, domain_id)) return SEC_ACCESS_OK;
    }
    return SEC_ACCESS_DOMAIN_DENIED;
}

sec_access_refusal sec_access_check_topic(const sec_permissions* perm, const sec_perm_grant* grant,
                                          uint32_t domain_id, const char* topic,
                                          sec_topic_kind kind, int64_t now)
{
    // Dates and domain come first, so an expired grant is reported as expired and not as a refused
    // topic.
    const sec_access_refusal p = sec_access_check_participant(perm, grant, domain_id, now);
    if (p != SEC_ACCESS_OK) return p;
    for (uint16_t i = 0; i < grant->rules.count; i++) {
        const sec_perm_rule& r = perm->rules[grant->rules.first + i];
        if (!in_domains(perm->ranges, r.domains, domain_id)) continue;
        for (uint16_t j = 0; j < r.topics.count; j++) {
            const sec_perm_topic& tp = perm->topics[r.topics.first + j];
            // The first topic entry that fits decides, by the rule it belongs to. With a deny rule
            // for "Secret" ahead of an allow rule for "*", Secret is refused and all else allowed;
            // in the reverse order Secret would be allowed too.
            if (tp.kind == kind && tp.default_partition && sec_access_topic_match(tp.name, topic))
                return r.allow ? SEC_ACCESS_OK : SEC_ACCESS_TOPIC_DENIED;
        }
    }
    // No rule named the topic, so the default of the grant applies. A participant admitted by an
    // allow rule is thus still refused topics its rules leave out when the default is DENY.
    return grant->default_allow ? SEC_ACCESS_OK : SEC_ACCESS_TOPIC_DENIED;
}

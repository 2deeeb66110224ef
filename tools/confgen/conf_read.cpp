// Reading the XML description into the model. Every element names the
// attributes and children it accepts; anything else is an error with its
// line, so a misspelt setting never silently falls back to a default.
#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include "confgen.h"

namespace confgen
{

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace
{

// One row of a table for Reader::choice: the exact spelling in the XML and the number stored for
// it.
struct Choice {
    const char* text;
    uint8_t value;
};

// Turns XML attributes into checked values. It keeps only the file name for messages; the elements
// come in as arguments. Errors are thrown, so callers test no results. The methods ending in _to
// leave their target alone when the attribute is missing, which is how the defaults in the model
// survive.
class Reader
{
  public:
    explicit Reader(const std::string& file) : file_(file) {}

    // Being noreturn, it lets boolean and choice end in a call to it without a return value.
    [[noreturn]] void fail(int line, const std::string& msg) const
    {
        throw Error(file_ + ":" + std::to_string(line) + ": " + msg);
    }

    // Every attribute must be one of `allowed`; no text content.
    void check(const XMLElement* e, std::initializer_list<const char*> allowed) const
    {
        for (const XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
            bool ok = false;
            for (const char* n : allowed)
                ok = ok || strcmp(n, a->Name()) == 0;
            // Reported at the attribute's own line, which can differ from the element's when a tag
            // spans several lines.
            if (!ok)
                fail(a->GetLineNum(),
                     std::string("unknown attribute '") + a->Name() + "' of <" + e->Name() + ">");
        }
        // Only text nodes matter here; child elements are judged by children() or by the caller,
        // and XML comments are ignored. CDATA counts as text in tinyxml2 and is refused as well.
        for (const XMLNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling()) {
            if (n->ToText() == nullptr) continue;
            const char* t = n->Value();
            // White space is let through, since it may come from indentation between child
            // elements.
            for (; *t != '\0'; ++t)
                if (!isspace(static_cast<unsigned char>(*t)))
                    fail(n->GetLineNum(), std::string("unexpected text in <") + e->Name() + ">");
        }
    }

    // Children in order; each name must be in `allowed`, and those in `once`
    // may appear at most once.
    std::vector<const XMLElement*> children(const XMLElement* e,
                                            std::initializer_list<const char*> allowed,
                                            std::initializer_list<const char*> once = {}) const
    {
        // The pointers returned belong to the XMLDocument that load_text holds, so they are good
        // only while it lives.
        std::vector<const XMLElement*> out;
        std::map<std::string, int> seen;
        for (const XMLElement* c = e->FirstChildElement(); c != nullptr;
             c = c->NextSiblingElement()) {
            bool ok = false;
            for (const char* n : allowed)
                ok = ok || strcmp(n, c->Name()) == 0;
            if (!ok)
                fail(c->GetLineNum(),
                     std::string("unknown element <") + c->Name() + "> in <" + e->Name() + ">");
            // A name that is allowed but not in `once` may repeat freely. For the others, the map
            // keeps the line of the first one so that the message can point to it.
            for (const char* n : once) {
                if (strcmp(n, c->Name()) != 0) continue;
                auto it = seen.find(n);
                if (it != seen.end())
                    fail(c->GetLineNum(), std::string("<") + n + "> appears twice in <" +
                                              e->Name() + "> (first at line " +
                                              std::to_string(it->second) + ")");
                seen[n] = c->GetLineNum();
            }
            out.push_back(c);
        }
        return out;
    }

    // Gives null when the attribute is missing; callers use that to keep a default.
    static const XMLAttribute* attr(const XMLElement* e, const char* name)
    {
        return e->FindAttribute(name);
    }

    // Never returns null. A missing attribute has no line of its own, so the element's line is
    // reported.
    const XMLAttribute* required(const XMLElement* e, const char* name) const
    {
        const XMLAttribute* a = e->FindAttribute(name);
        if (a == nullptr)
            fail(e->GetLineNum(),
                 std::string("<") + e->Name() + "> needs the attribute '" + name + "'");
        return a;
    }

    // Builds the subject of most messages, for example 'depth' of <history>.
    std::string where(const XMLAttribute* a, const XMLElement* e) const
    {
        return std::string("'") + a->Name() + "' of <" + e->Name() + ">";
    }

    // Accepts decimal digits, or hexadecimal after 0x, and nothing else: no sign, no blanks, no
    // suffix. "0x1F" is read as 1, then 1 * 16 + 15 = 31. Both bounds lo and hi are allowed
    // values.
    uint64_t number(const XMLElement* e, const XMLAttribute* a, uint64_t lo, uint64_t hi) const
    {
        const char* s = a->Value();
        uint64_t v = 0;
        bool ok = *s != '\0';
        int base = 10;
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s += 2;
            // Tested again after the prefix, because "0x" with no digits behind it would otherwise
            // count as 0.
            ok = *s != '\0';
        }
        for (; ok && *s != '\0'; ++s) {
            const int c = static_cast<unsigned char>(*s);
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && isxdigit(c))
                d = tolower(c) - 'a' + 10;
            else {
                ok = false;
                break;
            }
            // Asks whether v * base + d would pass 64 bits without computing it. On overflow v is
            // set to the largest value and the loop stops, so a caller with a lower upper bound
            // reports the number as out of range instead of using a wrapped one.
            if (v > (UINT64_MAX - (uint64_t)d) / (uint64_t)base) {
                v = UINT64_MAX;
                break;
            }
            v = v * (uint64_t)base + (uint64_t)d;
        }
        // Comes before the range test, so that text which is no number is not reported as out of
        // range.
        if (!ok)
            fail(a->GetLineNum(), where(a, e) + " is not a whole number: '" + a->Value() + "'");
        if (v < lo || v > hi)
            fail(a->GetLineNum(), where(a, e) + " = " + a->Value() + " is out of range (" +
                                      std::to_string(lo) + ".." + std::to_string(hi) + ")");
        return v;
    }

    // The range must fit T, because the cast cuts off higher bits without a word: a uint8_t target
    // needs an upper bound of at most 255.
    template <typename T>
    void number_to(const XMLElement* e, const char* name, T* out, uint64_t lo, uint64_t hi) const
    {
        if (const XMLAttribute* a = attr(e, name)) *out = static_cast<T>(number(e, a, lo, hi));
    }

    // Decimal only: for "0x10" strtoll stops at the x, and the leftover text makes it an error.
    int64_t signed_number(const XMLElement* e, const XMLAttribute* a, int64_t lo, int64_t hi) const
    {
        const char* s = a->Value();
        const bool neg = s[0] == '-';
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // make a good number fail.
        errno = 0;
        const long long v = strtoll(s, &end, 10);
        // The digit test refuses leading blanks and a plus sign, which strtoll would accept. A
        // lone "-" converts nothing, so end stays at its start and the value is refused. Overflow
        // also ends up here, through errno.
        if (*s == '\0' || *end != '\0' || errno != 0 || (!neg && !isdigit((unsigned char)s[0])))
            fail(a->GetLineNum(), where(a, e) + " is not a whole number: '" + a->Value() + "'");
        if (v < lo || v > hi)
            fail(a->GetLineNum(), where(a, e) + " = " + a->Value() + " is out of range (" +
                                      std::to_string(lo) + ".." + std::to_string(hi) + ")");
        return v;
    }

    // Only the two exact words count; "1", "yes" or "True" are errors.
    bool boolean(const XMLElement* e, const XMLAttribute* a) const
    {
        if (strcmp(a->Value(), "true") == 0) return true;
        if (strcmp(a->Value(), "false") == 0) return false;
        fail(a->GetLineNum(), where(a, e) + " is '" + a->Value() + "'; expected true or false");
    }

    void boolean_to(const XMLElement* e, const char* name, bool* out) const
    {
        if (const XMLAttribute* a = attr(e, name)) *out = boolean(e, a);
    }

    // The comparison is exact, including case. The list of names grows while searching, so by the
    // time the table is exhausted it holds every accepted word for the message.
    uint8_t choice(const XMLElement* e, const XMLAttribute* a,
                   std::initializer_list<Choice> table) const
    {
        std::string names;
        for (const Choice& c : table) {
            if (strcmp(c.text, a->Value()) == 0) return c.value;
            names += names.empty() ? "" : ", ";
            names += c.text;
        }
        fail(a->GetLineNum(), std::string("unknown ") + a->Name() + " '" + a->Value() + "' in <" +
                                  e->Name() + "> (expected one of: " + names + ")");
    }

    // "infinite", or a decimal number with a unit: s, ms, us or ns.
    Duration duration(const XMLElement* e, const XMLAttribute* a) const
    {
        const std::string s = a->Value();
        // Compared before any parsing, since it is the one accepted value without a number and a
        // unit.
        if (s == "infinite") return Duration::infinite();
        size_t i = 0;
        uint64_t whole = 0, frac = 0, frac_scale = 1;
        bool digits = false;
        // `digits` records a digit on either side of the point, so ".5s" is accepted but ".s" is
        // not. The loop stops once the whole part exceeds 1e12, before it can overflow; the test
        // further down then refuses the value.
        for (; i < s.size() && isdigit((unsigned char)s[i]); ++i, digits = true) {
            whole = whole * 10 + (uint64_t)(s[i] - '0');
            if (whole > 1000000000000ull) break;
        }
        if (i < s.size() && s[i] == '.') {
            for (++i; i < s.size() && isdigit((unsigned char)s[i]); ++i, digits = true) {
                // Holds frac to 12 digits and frac_scale to 1e12, which keeps the arithmetic below
                // within 64 bits.
                if (frac_scale < 1000000000000ull) {
                    frac = frac * 10 + (uint64_t)(s[i] - '0');
                    frac_scale *= 10;
                }
            }
        }
        // All that follows the number must be exactly the unit, so "20 s" and a bare "20" are both
        // errors.
        const std::string unit = s.substr(i);
        uint64_t ns_per = 0;
        if (unit == "s")
            ns_per = 1000000000ull;
        else if (unit == "ms")
            ns_per = 1000000ull;
        else if (unit == "us")
            ns_per = 1000ull;
        else if (unit == "ns")
            ns_per = 1ull;
        // ns_per is still 0 when the unit was not recognised, so one test covers a missing and an
        // unknown unit.
        if (!digits || ns_per == 0 || whole > 1000000000000ull)
            fail(a->GetLineNum(), where(a, e) + " is '" + s +
                                      "'; expected a duration such as 20s, 500ms, 0.5s or "
                                      "infinite");
        // Both scales are powers of ten, so no product leaves 64 bits (up to
        // 12 digits on either side of the point times a unit of 1e9 would).
        uint64_t frac_ns;
        // The unit divides evenly by the scale here. For "0.5s" frac is 5 and the scale 10, which
        // gives 5 * 100000000 = 500000000 ns.
        if (ns_per >= frac_scale) {
            frac_ns = frac * (ns_per / frac_scale);
        } else {
            // There are more decimals than the unit has nanosecond digits, so the surplus ones
            // must be zero. "0.5ns" gives div = 10 and 5 % 10 = 5, an error, while "1.0ns" passes.
            const uint64_t div = frac_scale / ns_per;
            if (frac % div != 0)
                fail(a->GetLineNum(), where(a, e) + " = " + s + " is finer than a nanosecond");
            frac_ns = frac / div;
        }
        // frac_ns < ns_per and (whole % per_sec) * ns_per <= 1e9 - ns_per.
        const uint64_t per_sec = 1000000000ull / ns_per;
        // Splits whole units into seconds and a rest. For "1500ms" per_sec is 1000, so sec is 1
        // and the rest of 500 becomes 500000000 ns.
        const uint64_t sec = whole / per_sec;
        // Also guarantees that the cast to int32_t below keeps the value.
        if (sec >= 0x7fffffffull)
            fail(a->GetLineNum(), where(a, e) + " = " + s + " is too long (use infinite)");
        return {(int32_t)sec, (uint32_t)((whole % per_sec) * ns_per + frac_ns)};
    }

    // Like number_to, leaves the default in place when the attribute is missing.
    void duration_to(const XMLElement* e, const char* name, Duration* out) const
    {
        if (const XMLAttribute* a = attr(e, name)) *out = duration(e, a);
    }

    // A text that goes into a fixed field of `field` bytes with its NUL.
    std::string text(const XMLElement* e, const XMLAttribute* a, const char* what,
                     size_t field) const
    {
        const std::string s = a->Value();
        if (s.empty()) fail(a->GetLineNum(), where(a, e) + " is empty");
        // A field of 0 means no limit, as for endpoint and file names. Otherwise one byte is kept
        // for the NUL, so a field of 108 takes 107. The count is in bytes, so a character that
        // takes several bytes in UTF-8 counts more than once.
        if (field != 0 && s.size() > field - 1)
            fail(a->GetLineNum(), std::string(what) + " '" + s + "' is longer than " +
                                      std::to_string(field - 1) + " characters");
        return s;
    }

    // Dotted decimal up to `end` (the character after the last number).
    static bool parse_ipv4(const char* s, char end, uint8_t out[4])
    {
        for (int i = 0; i < 4; ++i) {
            unsigned v = 0;
            int n = 0;
            // Reads up to four digits, one more than allowed, so that the n > 3 test can catch an
            // overlong number while v stays small. "1234" stops with n = 4 and is refused.
            for (; isdigit((unsigned char)*s) && n < 4; ++s, ++n)
                v = v * 10 + (unsigned)(*s - '0');
            // The first three numbers must be followed by a dot and the last by `end`, so missing
            // parts and trailing characters both fail. On failure `out` may already be partly
            // written; callers must not use it then.
            const bool sep_ok = i < 3 ? *s == '.' : *s == end;
            if (n == 0 || n > 3 || v > 255 || !sep_ok) return false;
            out[i] = (uint8_t)v;
            if (i < 3) ++s;
        }
        return true;
    }

    void ipv4(const XMLElement* e, const XMLAttribute* a, uint8_t out[4]) const
    {
        // With the NUL as the end character, the address must fill the whole attribute.
        if (!parse_ipv4(a->Value(), '\0', out))
            fail(a->GetLineNum(),
                 where(a, e) + " is not an IPv4 address: '" + std::string(a->Value()) + "'");
    }

    // "a.b.c.d/n": the network's address and its prefix length; no bit of
    // the address may lie beyond the prefix.
    void network(const XMLElement* e, const XMLAttribute* a, uint8_t out[4], uint8_t* len) const
    {
        const char* s = a->Value();
        const char* slash = strchr(s, '/');
        unsigned n = 0;
        // The order of the tests matters: slash is looked at only when one was found, and the
        // address must end exactly there. The last test demands at least one digit for the prefix
        // length.
        bool ok = slash != nullptr && parse_ipv4(s, '/', out) && isdigit((unsigned char)slash[1]);
        for (const char* p = ok ? slash + 1 : ""; ok && *p != '\0'; ++p) {
            // n is tested before the next digit is added, so it never grows past 329 however long
            // the text is. "24" goes 0, 2, 24 and passes; "240" reaches 240 and is caught by the
            // test after the loop.
            ok = isdigit((unsigned char)*p) && n <= 32;
            n = n * 10 + (unsigned)(*p - '0');
        }
        if (!ok || n > 32)
            fail(a->GetLineNum(),
                 where(a, e) + " is '" + s + "'; expected a network such as 192.168.1.0/24");
        for (unsigned i = 0; i < 4; ++i) {
            // The number of prefix bits that fall in byte i, from 0 to 8. For /20 the four bytes
            // get 8, 8, 4 and 0.
            const unsigned keep = n >= 8 * i + 8 ? 8u : n > 8 * i ? n - 8 * i : 0u;
            // Shifting 0xFF00 right by keep moves that many ones into the low byte: 4 gives 0xF0,
            // 0 gives 0x00 and 8 gives 0xFF.
            const unsigned mask = (0xFF00u >> keep) & 0xFFu;
            if ((out[i] & ~mask & 0xFFu) != 0)
                fail(a->GetLineNum(),
                     where(a, e) + " = " + s + " has address bits beyond its prefix length");
        }
        *len = (uint8_t)n;
    }

    const std::string& file() const
    {
        return file_;
    }

  private:
    std::string file_;
};

// A letter or underscore first, then letters, digits and underscores. Empty text is no identifier,
// so an empty hook attribute is an error and does not mean none.
bool is_identifier(const std::string& s)
{
    if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

// ---- QoS children, shared by local and remote endpoints ----

struct QosSeen {
    // These tell a value given in the XML from a default, which the Qos struct alone cannot show.
    // `history` stands for a given depth, not for the mere presence of the element. read_endpoint
    // derives the values whose flag is still false.
    bool history = false, max_samples = false, per_instance = false, announce = false;
    // Where to report an error about the history's size. The history element's line wins over that
    // of resource_limits whichever comes first; 0 means neither was there.
    int history_line = 0;
};

// Reads one QoS child into the endpoint. read_endpoint has already refused unknown and repeated
// names, so the chain needs no final else. A new QoS element must be added both here and to the
// allowed list there.
void read_qos_child(const Reader& rd, const XMLElement* c, Endpoint* ep, QosSeen* seen)
{
    Qos& q = ep->qos;
    const std::string n = c->Name();
    if (n == "reliability") {
        // Only a local writer may set nack_suppression; for a reader or a remote endpoint the
        // attribute is reported as unknown.
        if (ep->role == Role::Writer)
            rd.check(c, {"kind", "max_blocking_time", "nack_suppression"});
        else
            rd.check(c, {"kind", "max_blocking_time"});
        if (auto a = rd.attr(c, "kind"))
            q.reliability =
                rd.choice(c, a, {{"best_effort", REL_BEST_EFFORT}, {"reliable", REL_RELIABLE}});
        rd.duration_to(c, "max_blocking_time", &q.max_blocking_time);
        if (const XMLAttribute* a = rd.attr(c, "nack_suppression")) {
            const Duration d = rd.duration(c, a);
            // Whole milliseconds: 1.5s gives 1 * 1000 + 500 = 1500. The division drops any finer
            // part, so the test below looks at the remainder separately.
            const uint64_t ms = (uint64_t)d.sec * 1000u + d.nsec / 1000000u;
            if (d.is_infinite() || d.nsec % 1000000u != 0 || ms > 65535)
                rd.fail(a->GetLineNum(), rd.where(a, c) + " = " + a->Value() +
                                             " must be whole milliseconds up to 65535ms");
            // Tested after kind has been stored above, so the order of the attributes in the XML
            // makes no difference. Without a kind, the default for the role decides.
            if (q.reliability != REL_RELIABLE)
                rd.fail(a->GetLineNum(),
                        rd.where(a, c) + " applies to reliable writers only (kind is best_effort)");
            ep->nack_suppression_ms = (uint16_t)ms;
        }
    } else if (n == "durability") {
        rd.check(c, {"kind"});
        q.durability =
            rd.choice(c, rd.required(c, "kind"), {{"volatile", 0}, {"transient_local", 1}});
    } else if (n == "history") {
        rd.check(c, {"kind", "depth"});
        // Overwrites a line noted by resource_limits, while resource_limits only fills an empty
        // one.
        seen->history_line = c->GetLineNum();
        if (auto a = rd.attr(c, "kind"))
            q.history =
                rd.choice(c, a, {{"keep_last", HISTORY_KEEP_LAST}, {"keep_all", HISTORY_KEEP_ALL}});
        if (auto a = rd.attr(c, "depth")) {
            q.depth = (uint16_t)rd.number(c, a, 1, 65535);
            // Keeps read_endpoint from replacing the depth with max_samples when all samples are
            // kept.
            seen->history = true;
        }
    } else if (n == "resource_limits") {
        rd.check(c, {"max_samples", "max_instances", "max_samples_per_instance"});
        if (!seen->history_line) seen->history_line = c->GetLineNum();
        if (auto a = rd.attr(c, "max_samples")) {
            q.max_samples = (uint16_t)rd.number(c, a, 1, 65535);
            seen->max_samples = true;
        }
        rd.number_to(c, "max_instances", &q.max_instances, 1, 255);
        if (auto a = rd.attr(c, "max_samples_per_instance")) {
            q.max_samples_per_instance = (uint8_t)rd.number(c, a, 1, 255);
            seen->per_instance = true;
        }
    } else if (n == "deadline") {
        rd.check(c, {"period"});
        q.deadline = rd.duration(c, rd.required(c, "period"));
    } else if (n == "lifespan") {
        rd.check(c, {"duration"});
        q.lifespan = rd.duration(c, rd.required(c, "duration"));
    } else if (n == "liveliness") {
        rd.check(c, {"kind", "lease_duration", "announcement_period"});
        // resolve compares against the 2 of manual_by_topic when it counts timers, so the numbers
        // here and there must agree.
        if (auto a = rd.attr(c, "kind"))
            q.liveliness = rd.choice(
                c, a, {{"automatic", 0}, {"manual_by_participant", 1}, {"manual_by_topic", 2}});
        rd.duration_to(c, "lease_duration", &q.lease);
        if (auto a = rd.attr(c, "announcement_period")) {
            q.announcement_period = rd.duration(c, a);
            // Stops read_endpoint from deriving the period from the lease.
            seen->announce = true;
        }
    } else if (n == "ownership") {
        rd.check(c, {"kind", "strength"});
        if (auto a = rd.attr(c, "kind"))
            q.ownership = rd.choice(c, a, {{"shared", 0}, {"exclusive", 1}});
        rd.number_to(c, "strength", &q.strength, 0, 65535);
    } else if (n == "e2e") {
        rd.check(c, {"data_id", "min_data_length", "max_data_length", "max_delta_counter",
                     "liveliness_lease", "liveliness_kind", "deadline_counter"});
        E2e& e = q.e2e;
        // The element's presence alone turns protection on, even without any attribute.
        e.protection = true;
        rd.number_to(c, "data_id", &e.data_id, 0, 0xFFFFFFFFull);
        rd.number_to(c, "min_data_length", &e.min_data_length, 0, 65535);
        rd.number_to(c, "max_data_length", &e.max_data_length, 0, 65535);
        rd.number_to(c, "max_delta_counter", &e.max_delta_counter, 0, 65535);
        rd.duration_to(c, "liveliness_lease", &e.liveliness_lease);
        rd.number_to(c, "liveliness_kind", &e.liveliness_kind, 0, 65535);
        rd.number_to(c, "deadline_counter", &e.deadline_counter, 0, 65535);
        // Runs after both limits are read, so a single given limit is compared with the other's
        // default. Equal limits are fine and describe a fixed length.
        if (e.min_data_length > e.max_data_length)
            rd.fail(c->GetLineNum(), "<e2e> min_data_length " + std::to_string(e.min_data_length) +
                                         " is above max_data_length " +
                                         std::to_string(e.max_data_length));
    }
}

// Hook names: a C function, or none.
// <batching max_delay="1ms" max_bytes="8192"/>: samples written faster than
// they go out share datagrams.
void read_batching(const Reader& rd, const XMLElement* c, Endpoint* ep)
{
    rd.check(c, {"max_delay", "max_bytes"});
    const XMLAttribute* a = rd.required(c, "max_delay");
    const Duration d = rd.duration(c, a);
    // Whole microseconds: 1ms gives 1000. Anything finer is dropped by the division and refused by
    // the remainder test below.
    const uint64_t us = (uint64_t)d.sec * 1000000u + d.nsec / 1000u;
    if (d.is_infinite() || d.nsec % 1000u != 0 || us == 0 || us > 1000000u)
        rd.fail(a->GetLineNum(),
                rd.where(a, c) + " = " + a->Value() + " must be whole microseconds from 1us to 1s");
    ep->batch_delay_us = (uint32_t)us;
    // Optional, unlike max_delay; without it the endpoint's default stays.
    rd.number_to(c, "max_bytes", &ep->batch_bytes, 576, 65507);
}

// Stores each hook by its position in the table, so the order here must match the default lists in
// read_endpoint: six slots for a reader, two for a writer. Only local endpoints get here, since
// listener is not an allowed child of remote ones.
void read_listener(const Reader& rd, const XMLElement* c, Endpoint* ep)
{
    static const char* const reader_hooks[] = {
        "on_matched",           "on_data", "on_irq", "on_e2e_exception", "on_deadline_missed",
        "on_liveliness_changed"};
    static const char* const writer_hooks[] = {"on_matched", "on_deadline_missed"};
    const bool r = ep->role == Role::Reader;
    // Repeats the names of the tables above because check() takes a braced list. A new hook must
    // go into both, and into count below.
    if (r)
        rd.check(c, {"on_matched", "on_data", "on_irq", "on_e2e_exception", "on_deadline_missed",
                     "on_liveliness_changed"});
    else
        rd.check(c, {"on_matched", "on_deadline_missed"});
    const char* const* hooks = r ? reader_hooks : writer_hooks;
    const size_t count = r ? 6 : 2;
    for (size_t i = 0; i < count; ++i) {
        const XMLAttribute* a = rd.attr(c, hooks[i]);
        // A hook that is not mentioned keeps the default name set by read_endpoint. To get none,
        // it has to be written out as "none", which stores an empty name.
        if (a == nullptr) continue;
        std::string v = a->Value();
        if (v == "none")
            v.clear();
        else if (!is_identifier(v))
            rd.fail(a->GetLineNum(),
                    rd.where(a, c) + " is '" + v + "'; expected the name of a C function or none");
        ep->listener[i] = v;
    }
}

// Reads a local or remote endpoint in four stages: the role's attributes and defaults, the shared
// attributes, the child elements, and last the values derived from what was given. Defaults must
// be in place before the children are read, or they would overwrite the settings. Types and limits
// that need the whole configuration are left to resolve.
Endpoint read_endpoint(const Reader& rd, const XMLElement* e, Role role)
{
    Endpoint ep;
    ep.role = role;
    ep.line = e->GetLineNum();
    const bool local = ep.is_local();
    if (role == Role::Reader) {
        rd.check(e, {"name", "topic", "type", "user_id", "agent_flag", "period", "interface",
                     "backup_links", "crc16_check", "recorder", "max_matched_writers", "window",
                     "frag_buffers"});
        // The slots follow reader_hooks in read_listener. The two empty ones, on_irq and
        // on_deadline_missed, are hooks without a default function.
        ep.listener = {"Rte_Dds_Reader_On_Matched",
                       "Rte_Dds_Reader_On_Data",
                       "",
                       "Rte_Dds_Reader_On_E2e_Exception",
                       "",
                       "Rte_Dds_Reader_On_Liveliness_Changed"};
    } else if (role == Role::Writer) {
        rd.check(e, {"name", "topic", "type", "user_id", "agent_flag", "period", "interface",
                     "backup_links", "crc16_check", "recorder", "max_matched_readers", "window",
                     "enforce_unicast", "fragment_size"});
        if (const XMLAttribute* a = rd.attr(e, "fragment_size")) {
            ep.frag_size = (uint32_t)rd.number(e, a, 64, 65532);
            // A line other than 0 tells check_frag_size that the size is the writer's own.
            ep.frag_line = a->GetLineNum();
        }
        ep.listener = {"Rte_Dds_Writer_On_Matched", ""};
        // Set before the children are read, so a reliability element can still change it.
        ep.qos.reliability = REL_RELIABLE;
        ep.nack_suppression_ms = (uint16_t)core_sizes().nack_suppression_ms;
        ep.qos.max_blocking_time = Duration::ms(100);
    } else {
        // Remote endpoints accept just these attributes. They have no name, so messages about them
        // use the topic.
        rd.check(e, {"topic", "type", "user_id", "agent_flag", "period", "crc16_check"});
        if (role == Role::RemoteWriter) ep.qos.reliability = REL_RELIABLE;
    }

    if (local) ep.key = rd.text(e, rd.required(e, "name"), "endpoint name", 0);
    const XMLAttribute* topic = rd.required(e, "topic");
    ep.topic = rd.text(e, topic, "topic name", core_sizes().topic_name_max);
    // Kept apart from the element's line so that check_unique_topics can point to the attribute
    // itself.
    ep.topic_line = topic->GetLineNum();
    const XMLAttribute* type = rd.required(e, "type");
    ep.type.idl_name = rd.text(e, type, "type name", core_sizes().type_name_max);
    ep.type.line = type->GetLineNum();

    // A remote endpoint must have a user_id. For a local one it is optional here, but resolve
    // demands it when discovery is static.
    const XMLAttribute* uid = local ? rd.attr(e, "user_id") : rd.required(e, "user_id");
    if (uid != nullptr) {
        ep.user_id = (int16_t)rd.signed_number(e, uid, INT16_MIN, INT16_MAX);
        ep.has_user_id = true;
        ep.user_id_line = uid->GetLineNum();
    }
    rd.number_to(e, "agent_flag", &ep.agent_flag, 0, 0xFFFFFFFFull);
    if (const XMLAttribute* a = rd.attr(e, "period")) {
        const Duration d = rd.duration(e, a);
        // The same conversion as for nack_suppression: 20ms gives 20, and 0.5ms is refused because
        // of its remainder.
        const uint64_t ms = (uint64_t)d.sec * 1000u + d.nsec / 1000000u;
        if (d.is_infinite() || d.nsec % 1000000u != 0 || ms > 65535)
            rd.fail(a->GetLineNum(), rd.where(a, e) + " = " + a->Value() +
                                         " must be whole milliseconds up to 65535ms");
        ep.period_ms = (uint16_t)ms;
    }
    if (const XMLAttribute* a = rd.attr(e, "interface")) {
        // Only a first bound. resolve checks the index against the interfaces really configured,
        // which may come later in the document.
        ep.locator_selector = (uint8_t)rd.number(e, a, 0, 15);
        ep.locator_selector_line = a->GetLineNum();
    }
    rd.boolean_to(e, "backup_links", &ep.backup);
    rd.boolean_to(e, "crc16_check", &ep.crc16);
    if (const XMLAttribute* a = rd.attr(e, "recorder"))
        ep.recorder = rd.choice(e, a, {{"off", 0}, {"entrance", 1}, {"export", 2}});
    // Remote roles also take the second name, but check() has refused both names for them, so
    // nothing is read. The same goes for window and enforce_unicast below.
    rd.number_to(e, role == Role::Reader ? "max_matched_writers" : "max_matched_readers",
                 &ep.max_matched, 1, 65535);
    if (role == Role::Reader)
        if (const XMLAttribute* a = rd.attr(e, "frag_buffers"))
            ep.frag_buffers = (int32_t)rd.number(e, a, 0, 64);
    if (const XMLAttribute* a = rd.attr(e, "window")) {
        ep.window = (uint32_t)rd.number(e, a, 64, 1024);
        // Blocks are 8-byte aligned: a window of whole 64-bit steps is exactly
        // what the block holds.
        if (ep.window % 64 != 0)
            rd.fail(a->GetLineNum(),
                    rd.where(a, e) + " = " + a->Value() + " is not a multiple of 64");
    }
    rd.boolean_to(e, "enforce_unicast", &ep.enforce_unicast);

    // QoS children (and a local endpoint's listener), each at most once.
    QosSeen seen;
    // Built at run time because the accepted children depend on the role: listener for local
    // endpoints, batching for writers alone.
    std::vector<const char*> allowed = {"reliability",     "durability", "history",
                                        "resource_limits", "deadline",   "lifespan",
                                        "liveliness",      "ownership",  "e2e"};
    if (local) allowed.push_back("listener");
    if (role == Role::Writer) allowed.push_back("batching");
    std::map<std::string, int> first;
    for (const XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        bool ok = false;
        for (const char* n : allowed)
            ok = ok || strcmp(n, c->Name()) == 0;
        if (!ok)
            rd.fail(c->GetLineNum(),
                    std::string("unknown element <") + c->Name() + "> in <" + e->Name() + ">");
        // Unlike Reader::children, where only listed names are limited, every child here may
        // appear just once.
        auto it = first.find(c->Name());
        if (it != first.end())
            rd.fail(c->GetLineNum(), std::string("<") + c->Name() + "> appears twice in <" +
                                         e->Name() + "> (first at line " +
                                         std::to_string(it->second) + ")");
        first[c->Name()] = c->GetLineNum();
        // Unknown names were refused above, so whatever is neither listener nor batching is a QoS
        // element.
        if (strcmp(c->Name(), "listener") == 0)
            read_listener(rd, c, &ep);
        else if (strcmp(c->Name(), "batching") == 0)
            read_batching(rd, c, &ep);
        else
            read_qos_child(rd, c, &ep, &seen);
    }

    // Derived QoS values (documented in docs/configuration.md).
    Qos& q = ep.qos;
    // The best line for a complaint about history size; the endpoint's own line serves when
    // neither element was given.
    const int hline = seen.history_line ? seen.history_line : ep.line;
    // Keeping all samples has no depth to size the pool by, so max_samples is required and becomes
    // the number of blocks. A missing depth is set to the same number.
    if (q.history == HISTORY_KEEP_ALL) {
        if (!seen.max_samples)
            rd.fail(hline, std::string("<") + e->Name() + "> '" + (local ? ep.key : ep.topic) +
                               "' keeps all samples: give <resource_limits max_samples=...>, "
                               "which sizes its history");
        if (!seen.history) q.depth = q.max_samples;
        ep.history_blocks = q.max_samples;
    } else {
        // For keep_last a missing max_samples follows the depth, and the smaller of the two sets
        // the blocks: depth 10 with max_samples 4 gives 4, and depth 10 alone gives 10.
        if (!seen.max_samples) q.max_samples = q.depth;
        ep.history_blocks = q.depth < q.max_samples ? q.depth : q.max_samples;
    }
    if (!seen.per_instance) {
        const uint16_t per = q.history == HISTORY_KEEP_ALL ? q.max_samples : q.depth;
        // The field has 8 bits, so the value is held at 255 rather than wrapped: a depth of 1000
        // gives 255, where a bare cast would give 232.
        q.max_samples_per_instance = (uint8_t)(per > 255 ? 255 : per);
    }
    if (!seen.announce && !q.lease.is_infinite()) {
        // Half the lease, worked out in nanoseconds so that odd seconds are not lost: 5s gives
        // 2500000000 ns, stored as 2 s and 500000000 ns. An infinite lease is skipped and keeps
        // the default period.
        const uint64_t ns = ((uint64_t)q.lease.sec * 1000000000u + q.lease.nsec) / 2;
        q.announcement_period = {(int32_t)(ns / 1000000000u), (uint32_t)(ns % 1000000000u)};
    }
    return ep;
}

// Shared by diagnostics and recorder, which have the same form. Entries are added in document
// order and repeated names are kept. The line is stored with each name for later messages.
void read_allow_list(const Reader& rd, const XMLElement* e, std::vector<NameEntry>* out)
{
    rd.check(e, {});
    for (const XMLElement* c : rd.children(e, {"allow"})) {
        rd.check(c, {"participant"});
        const XMLAttribute* a = rd.required(c, "participant");
        out->push_back(
            {rd.text(c, a, "participant name", core_sizes().ptcp_name_max), a->GetLineNum()});
    }
}

uint32_t ring_size(const Reader& rd, const XMLElement* e, const XMLAttribute* a)
{
    const uint32_t v = (uint32_t)rd.number(e, a, 1024, 0x40000000u);
    // Subtracting 1 from a power of two flips its only set bit and those below it, so the AND is
    // 0: 4096 & 4095 is 0, but 3000 & 2999 is not. Zero would pass too; the lower bound of 1024
    // keeps it out.
    if ((v & (v - 1)) != 0)
        rd.fail(a->GetLineNum(), std::string("ring_size ") + a->Value() + " of <" + e->Name() +
                                     "> is not a power of two");
    return v;
}

void read_udp(const Reader& rd, const XMLElement* e, Config* cfg)
{
    rd.check(e, {"ring_size", "rx_buffer", "tx_buffer", "socket_buffer"});
    if (const XMLAttribute* a = rd.attr(e, "ring_size")) cfg->udp_ring = ring_size(rd, e, a);
    // Buffer sizes that are not given stay as they are; resolve takes 0 as the sign to use the
    // core's default.
    rd.number_to(e, "rx_buffer", &cfg->udp_rx, 576, 65507);
    rd.number_to(e, "tx_buffer", &cfg->udp_tx, 576, 65507);
    rd.number_to(e, "socket_buffer", &cfg->udp_sockbuf, 0, 0x40000000u);
    // Interfaces keep their document order, and an endpoint's interface attribute is an index into
    // that list. Reordering them changes which interface an endpoint uses.
    for (const XMLElement* c : rd.children(e, {"interface"})) {
        rd.check(c, {"address", "mask", "multicast"});
        Interface i;
        i.line = c->GetLineNum();
        rd.ipv4(c, rd.required(c, "address"), i.addr);
        if (const XMLAttribute* a = rd.attr(c, "mask")) rd.ipv4(c, a, i.mask);
        rd.boolean_to(c, "multicast", &i.multicast);
        // Tested before the entry is added, so exactly udp_links_max interfaces are accepted and
        // the next one fails at its own line.
        if (cfg->interfaces.size() == core_sizes().udp_links_max)
            rd.fail(i.line, "at most " + std::to_string(core_sizes().udp_links_max) +
                                " UDP interfaces are supported");
        cfg->interfaces.push_back(i);
    }
}

void read_admission(const Reader& rd, const XMLElement* e, Config* cfg)
{
    rd.check(e, {"rate", "burst"});
    // A rate of 0 is a valid setting, while a burst must be at least 1.
    rd.number_to(e, "rate", &cfg->admission_rate, 0, 65535);
    rd.number_to(e, "burst", &cfg->admission_burst, 1, 65535);
    for (const XMLElement* c : rd.children(e, {"allow"})) {
        rd.check(c, {"participant", "network"});
        AdmissionEntry a;
        a.line = c->GetLineNum();
        if (const XMLAttribute* n = rd.attr(c, "participant"))
            a.name = rd.text(c, n, "participant name", core_sizes().ptcp_name_max);
        if (const XMLAttribute* n = rd.attr(c, "network")) {
            rd.network(c, n, a.network, &a.prefix_len);
            a.has_network = true;
        }
        // An empty name can only mean a missing attribute, as text() refuses an empty one.
        if (a.name.empty() && !a.has_network)
            rd.fail(a.line, "<allow> in <admission> needs participant, network or both");
        cfg->admission.push_back(a);
    }
}

void read_discovery(const Reader& rd, const XMLElement* e, Config* cfg)
{
    rd.check(e, {"mode", "role", "lease_duration", "announce_period", "initial_announce_period",
                 "initial_announce_count"});
    if (const XMLAttribute* a = rd.attr(e, "mode"))
        cfg->static_edp = rd.choice(e, a, {{"dynamic", 0}, {"static", 1}}) == 1;
    if (const XMLAttribute* a = rd.attr(e, "role")) {
        // The numbers serve only to pick the text below; the model stores the role as a word.
        const uint8_t r = rd.choice(e, a, {{"participant", 0}, {"server", 1}, {"client", 2}});
        cfg->role = r == 0 ? "participant" : r == 1 ? "server" : "client";
    }
    rd.duration_to(e, "lease_duration", &cfg->lease);
    rd.duration_to(e, "announce_period", &cfg->announce_period);
    rd.duration_to(e, "initial_announce_period", &cfg->initial_announce_period);
    rd.number_to(e, "initial_announce_count", &cfg->initial_announce_count, 0, 65535);
    // `preferred` may be repeated to name several participants; the other two may appear once.
    for (const XMLElement* c : rd.children(e, {"builtin_heartbeat", "preferred", "admission"},
                                           {"builtin_heartbeat", "admission"})) {
        if (strcmp(c->Name(), "admission") == 0) {
            read_admission(rd, c, cfg);
            continue;
        }
        if (strcmp(c->Name(), "preferred") == 0) {
            rd.check(c, {"participant"});
            const XMLAttribute* a = rd.required(c, "participant");
            cfg->preferred.push_back(
                {rd.text(c, a, "participant name", core_sizes().ptcp_name_max), a->GetLineNum()});
            continue;
        }
        // The two other names have ended in continue, so only builtin_heartbeat gets here. A new
        // child element needs its own branch above this point.
        rd.check(c, {"per_max_samples", "period"});
        rd.number_to(c, "per_max_samples", &cfg->hb_per_max_samples, 1, 255);
        if (const XMLAttribute* a = rd.attr(c, "period")) {
            const Duration d = rd.duration(c, a);
            // A part finer than a millisecond is refused rather than rounded, and so is a period
            // of zero.
            if (d.is_infinite() || d.sec > 255 || d.nsec % 1000000u != 0 ||
                (d.sec == 0 && d.nsec == 0))
                rd.fail(a->GetLineNum(), rd.where(a, c) + " = " + a->Value() +
                                             " must be whole milliseconds from 1ms to 255s");
            cfg->hb_period = d;
        }
    }
    // Looks at the final values, so a default that was kept goes through the same test. Both tests
    // run only when the configuration has a discovery element.
    if (cfg->initial_announce_period.is_infinite() ||
        (cfg->initial_announce_period.sec == 0 && cfg->initial_announce_period.nsec == 0))
        rd.fail(e->GetLineNum(),
                "initial_announce_period of <discovery> must be finite and above 0");
    if (cfg->announce_period.is_infinite() ||
        (cfg->announce_period.sec == 0 && cfg->announce_period.nsec == 0))
        rd.fail(e->GetLineNum(), "announce_period of <discovery> must be finite and above 0");
}

// The two ends of the IPC channel: a socket path, or an abstract name
// written "@name" (a Unix socket address holds 107 characters).
void read_ipc_names(const Reader& rd, const XMLElement* c, Config* cfg)
{
    const XMLAttribute* l = rd.attr(c, "local");
    const XMLAttribute* p = rd.attr(c, "peer");
    // True when exactly one of the two is missing.
    if ((l == nullptr) != (p == nullptr))
        rd.fail(c->GetLineNum(), "<ipc> needs both local and peer, or neither");
    // With neither name given, the names in the model stay as they were.
    if (l == nullptr) return;
    for (const XMLAttribute* a : {l, p}) {
        // A field of 108 with its NUL leaves the 107 characters mentioned above. A leading "@"
        // counts as one of them.
        const std::string s = rd.text(c, a, "IPC name", 108);
        if (s == "@") rd.fail(a->GetLineNum(), "IPC name '@' has no abstract name after the '@'");
        (a == l ? cfg->ipc_local : cfg->ipc_peer) = s;
    }
    // Compares the text only, so two spellings of one path are taken as different names.
    if (cfg->ipc_local == cfg->ipc_peer)
        rd.fail(c->GetLineNum(), "<ipc> local and peer are the same name '" + cfg->ipc_local + "'");
}

// Reads the root element and its children in document order. An endpoint may stand before the
// types element, because type names are only stored here and looked up later by resolve.
void read_participant(const Reader& rd, const XMLElement* p, Config* cfg)
{
    rd.check(p, {"name", "domain", "participant_id", "writable_attributes", "fragment_size"});
    // resolve reports errors that concern the whole participant, such as pool sizes, at this line.
    cfg->line = p->GetLineNum();
    cfg->name = rd.text(p, rd.required(p, "name"), "participant name", core_sizes().ptcp_name_max);
    // The highest user unicast port, 7411 + 250 * d + 2 * 119, stays below 65400.
    rd.number_to(p, "domain", &cfg->domain, 0, 231);
    if (const XMLAttribute* a = rd.attr(p, "participant_id")) {
        // -1 stands for "auto". The upper bound of 119 and that of the domain belong together:
        // 7411 + 250 * 231 + 2 * 119 is 65399, just below the limit stated above.
        if (strcmp(a->Value(), "auto") == 0)
            cfg->participant_id = -1;
        else
            cfg->participant_id = (int)rd.number(p, a, 0, 119);
    }
    rd.boolean_to(p, "writable_attributes", &cfg->writable_attributes);
    // Serves as the default for writers without a size of their own; check_frag_size copies it to
    // them.
    rd.number_to(p, "fragment_size", &cfg->frag_size, 64, 65532);

    bool udp_seen = false;
    // The second list leaves out reader and writer, the only children that may be repeated.
    for (const XMLElement* c :
         rd.children(p,
                     {"types", "udp", "local", "ipc", "discovery", "limits", "diagnostics",
                      "recorder", "reader", "writer", "static_discovery"},
                     {"types", "udp", "local", "ipc", "discovery", "limits", "diagnostics",
                      "recorder", "static_discovery"})) {
        const std::string n = c->Name();
        if (n == "types") {
            rd.check(c, {});
            for (const XMLElement* i : rd.children(c, {"idl"})) {
                rd.check(i, {"file", "header"});
                // Allocated on its own so that its address stays the same when the list grows or
                // the Config is moved. resolve_type stores pointers to it, and load_text returns
                // the Config after that.
                auto f = std::make_unique<IdlFile>();
                f->line = i->GetLineNum();
                f->path = rd.text(i, rd.required(i, "file"), "IDL file name", 0);
                // Without a header attribute the name stays empty, and load_idl derives it from
                // the file's name.
                if (const XMLAttribute* h = rd.attr(i, "header"))
                    f->header = rd.text(i, h, "header name", 0);
                cfg->idl.push_back(std::move(f));
            }
        } else if (n == "udp") {
            udp_seen = true;
            read_udp(rd, c, cfg);
        } else if (n == "local") {
            rd.check(c, {"ring_size"});
            // The element's presence is the switch; ring_size only tunes it.
            cfg->local = true;
            if (const XMLAttribute* a = rd.attr(c, "ring_size"))
                cfg->local_ring = ring_size(rd, c, a);
        } else if (n == "ipc") {
            rd.check(c, {"ring_size", "rx_buffer", "tx_buffer", "local", "peer"});
            // Besides turning IPC on, this makes check_frag_size skip its comparison with the UDP
            // transmit buffer.
            cfg->ipc = true;
            if (const XMLAttribute* a = rd.attr(c, "ring_size"))
                cfg->ipc_ring = ring_size(rd, c, a);
            rd.number_to(c, "rx_buffer", &cfg->ipc_rx, 64, 65535);
            rd.number_to(c, "tx_buffer", &cfg->ipc_tx, 64, 65535);
            read_ipc_names(rd, c, cfg);
        } else if (n == "discovery") {
            read_discovery(rd, c, cfg);
        } else if (n == "limits") {
            rd.check(c, {"remote_participants", "timers"});
            rd.number_to(c, "remote_participants", &cfg->max_proxies, 1, 255);
            // The lower bound of 1 keeps 0 free as the sign that resolve should work out the
            // number itself.
            rd.number_to(c, "timers", &cfg->max_timers, 1, 255);
        } else if (n == "diagnostics") {
            read_allow_list(rd, c, &cfg->diag_allow);
        } else if (n == "recorder") {
            read_allow_list(rd, c, &cfg->recorder_allow);
        } else if (n == "reader") {
            cfg->readers.push_back(read_endpoint(rd, c, Role::Reader));
        } else if (n == "writer") {
            cfg->writers.push_back(read_endpoint(rd, c, Role::Writer));
        } else if (n == "static_discovery") {
            rd.check(c, {});
            for (const XMLElement* s : rd.children(c, {"remote_reader", "remote_writer"})) {
                // Decides both the list and the role, so the two cannot disagree.
                const bool r = strcmp(s->Name(), "remote_reader") == 0;
                (r ? cfg->static_readers : cfg->static_writers)
                    .push_back(read_endpoint(rd, s, r ? Role::RemoteReader : Role::RemoteWriter));
            }
        }
    }
    // Ensures that at least one interface exists by the time resolve checks the endpoints'
    // interface indices.
    if (!udp_seen || cfg->interfaces.empty())
        rd.fail(cfg->line, "the participant needs <udp> with at least one <interface address=...>");
}

// Gives short texts of our own for the parse errors a user is likely to cause. Other codes share
// the default text, so a new tinyxml2 code needs no change here.
const char* xml_error_text(tinyxml2::XMLError e)
{
    switch (e) {
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
        return "the document is empty";
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT:
        return "an end tag does not match its element";
    case tinyxml2::XML_ERROR_PARSING_ELEMENT:
        return "an element is not closed or is malformed";
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE:
        return "an attribute is malformed";
    case tinyxml2::XML_ERROR_PARSING_TEXT:
        return "text is malformed";
    case tinyxml2::XML_ERROR_PARSING_CDATA:
        return "a CDATA section is malformed";
    case tinyxml2::XML_ERROR_PARSING_COMMENT:
        return "a comment is malformed";
    case tinyxml2::XML_ERROR_PARSING_DECLARATION:
        return "a declaration is malformed";
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN:
        return "unknown markup";
    default:
        return "the document cannot be read";
    }
}

} // namespace

// Defined in conf_check.cpp and declared by hand, so a changed signature there must be repeated
// here or linking fails. It stands outside the unnamed namespace on purpose: inside, it would
// declare a different function.
void resolve(Config* cfg, const Options& opt, const std::string& text_dir);

// Parses, reads and resolves in that order, and throws on the first error, so a returned Config
// has passed every check. The XML document lives only during this call; the model holds its own
// copies of names and numbers. `file` is used for messages and for finding IDL files, and is not
// opened here.
Config load_text(const std::string& text, const std::string& file, const Options& opt)
{
    Reader rd(file);
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLError err = doc.Parse(text.data(), text.size());
    if (err != tinyxml2::XML_SUCCESS) {
        const int line = doc.ErrorLineNum() > 0 ? doc.ErrorLineNum() : 1;
        rd.fail(line, std::string("malformed XML: ") + xml_error_text(err));
    }
    const XMLElement* root = doc.RootElement();
    if (root == nullptr) rd.fail(1, "malformed XML: no root element");
    if (strcmp(root->Name(), "participant") != 0)
        rd.fail(root->GetLineNum(), std::string("unknown element <") + root->Name() +
                                        "> (the document's root is <participant>)");
    Config cfg;
    cfg.file = file;
    read_participant(rd, root, &cfg);
    // The file's directory is the first place to look for relative IDL paths. "conf/a.xml" gives
    // "conf" and "a.xml" gives ".". For "/a.xml" it is empty, which still works because load_idl
    // puts a slash in front of the IDL path.
    const size_t slash = file.find_last_of('/');
    resolve(&cfg, opt, slash == std::string::npos ? std::string(".") : file.substr(0, slash));
    return cfg;
}

// Reads the whole file and leaves the rest to load_text. An unreadable file is reported without a
// line number, as there is no line to point to. An empty file gets through to the XML parser,
// which reports an empty document.
Config load_file(const std::string& file, const Options& opt)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(file + ": cannot read the file");
    std::ostringstream s;
    s << in.rdbuf();
    return load_text(s.str(), file, opt);
}

} // namespace confgen

/* Entry point of the security fuzz target and its seeds (tests/fuzz and
 * the corpus replay test). The parsers of received or loaded security
 * input; all but the handshake run without the cryptographic library:
 *
 *   byte 0 % 7  0: governance document   1: permissions document
 *               2: token, little-endian   3: token, big-endian
 *               4: generic message payload 5: the XML reader alone
 *               6: handshake messages (sec_hs_fuzz.h; only with LUMO_SECURITY)
 *   rest        the input
 *
 * Properties checked (abort on failure): what a reader accepts lies within
 * the input and the fixed tables, every kept name is terminated, and the
 * decisions over an accepted permissions document run without fault. */
#ifndef LUMO_TESTS_SUPPORT_SEC_FUZZ_H
#define LUMO_TESTS_SUPPORT_SEC_FUZZ_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lumo/core/security/sec_access.h"
#include "lumo/core/security/sec_token.h"
#include "lumo/core/security/sec_xml.h"
#if LUMO_SECURITY
#include "sec_hs_fuzz.h"
#endif

namespace sec_fuzz
{

using bytes = std::vector<uint8_t>;
using seed = std::pair<std::string, bytes>;

// Feeds one byte string to the parser its first byte selects, and aborts the process when
// something the parser accepted breaks a bound. run() copies the bytes after the selector, calls
// the parser and hands an accepted result to the check helpers; a refused input is simply dropped.
// Tokens hold spans that point into that copy, so the helpers take its address and size. seeds()
// builds starting inputs in the same format through make(), which puts the selector in front.
// run() keeps its large results in static structs, so two threads must not call it at once.
inline void check(bool ok)
{
    if (!ok) abort();
}

// Looks at no more than `cap` bytes, so a name that fills its whole array without a zero gives
// false instead of being read past its end.
inline bool terminated(const char* s, size_t cap)
{
    return memchr(s, 0, cap) != nullptr;
}

// An empty span passes whatever its pointer is. The end may equal the end of the input: in 10
// bytes, a span at offset 6 with length 4 passes and one with length 5 aborts.
inline void check_span(sec_bytes b, const uint8_t* data, size_t size)
{
    check(b.n == 0 || (b.p >= data && b.p + b.n <= data + size));
}

inline void check_token(const sec_token& t, const uint8_t* data, size_t size)
{
    // The loops below index props and bins with these counts, so the counts have to be checked
    // first.
    check(t.prop_count <= LUMO_SEC_TOKEN_PROPS && t.bin_count <= LUMO_SEC_TOKEN_PROPS);
    check_span(t.class_id, data, size);
    for (uint8_t i = 0; i < t.prop_count; i++) {
        check_span(t.props[i].name, data, size);
        check_span(t.props[i].value, data, size);
    }
    for (uint8_t i = 0; i < t.bin_count; i++) {
        check_span(t.bins[i].name, data, size);
        check_span(t.bins[i].value, data, size);
    }
}

inline void check_slice(sec_slice s, uint16_t count)
{
    // With a table of 5 entries, first 3 and count 2 pass, while first 4 and count 2 give 6 and
    // abort. An empty slice passes with any first.
    check(s.count == 0 || (uint32_t)s.first + s.count <= count);
}

inline int run(const uint8_t* data, size_t size)
{
    // Without a first byte there is no selector. The upper limit also keeps 4 * n + 4 in the XML
    // case far inside 32 bits.
    if (size == 0 || size > 0xffffffu) return 0;
    // Every byte value picks a case: 9 % 7 is 2, the little-endian token.
    const uint8_t kind = data[0] % 7;
    const uint8_t* p = data + 1;
    // A lone selector byte gives n = 0; `in` is then empty and its data pointer may be null.
    const uint32_t n = (uint32_t)(size - 1);
    /* a copy of exactly the input's size, so that a read past it is seen */
    bytes in(p, p + n);
    // No zero follows the text, so the readers have to go by n alone.
    const char* text = reinterpret_cast<const char*>(in.data());
    switch (kind) {
    case 0: {
        // Static, so values from an earlier input remain in it; it is read only after the parser
        // has returned true.
        static sec_governance g;
        if (sec_access_parse_governance(text, n, &g)) {
            check(g.rule_count >= 1 && g.rule_count <= LUMO_SEC_MAX_DOMAIN_RULES);
            for (uint16_t i = 0; i < g.rule_count; i++) {
                check_slice(g.rules[i].domains, g.range_count);
                check_slice(g.rules[i].topics, g.topic_rule_count);
                // check_slice() lets an empty slice through, so a rule that names no domain has to
                // be caught here.
                check(g.rules[i].domains.count > 0);
            }
            for (uint16_t i = 0; i < g.topic_rule_count; i++)
                check(terminated(g.topic_rules[i].expression, LUMO_SEC_NAME_MAX));
            // The answers of both lookups are dropped; they run so that a fault inside them shows.
            const sec_gov_domain_rule* r = sec_access_gov_domain(&g, 0);
            (void)sec_access_gov_topic(&g, r, "Square");
        }
        break;
    }
    case 1: {
        static sec_permissions pm;
        if (sec_access_parse_permissions(text, n, &pm)) {
            // The lower bound matters as well: grants[0] is read after the loops.
            check(pm.grant_count >= 1 && pm.grant_count <= LUMO_SEC_MAX_GRANTS);
            for (uint16_t i = 0; i < pm.grant_count; i++) {
                const sec_perm_grant& gr = pm.grants[i];
                check(terminated(gr.subject_name, LUMO_SEC_NAME_MAX));
                // Has to come before the inner loop, which indexes pm.rules from this slice.
                check_slice(gr.rules, pm.rule_count);
                for (uint16_t j = 0; j < gr.rules.count; j++) {
                    check_slice(pm.rules[gr.rules.first + j].domains, pm.range_count);
                    check_slice(pm.rules[gr.rules.first + j].topics, pm.topic_count);
                }
                (void)sec_access_check_topic(&pm, &gr, 0, "Square", SEC_TOPIC_PUBLISH, 0);
                (void)sec_access_check_topic(&pm, &gr, 7, "Circle", SEC_TOPIC_SUBSCRIBE,
                                             gr.not_before);
            }
            for (uint16_t i = 0; i < pm.topic_count; i++)
                check(terminated(pm.topics[i].name, LUMO_SEC_NAME_MAX));
            (void)sec_access_grant(&pm, pm.grants[0].subject_name);
        }
        break;
    }
    case 2:
    case 3: {
        sec_cdr_in c;
        // The last argument selects little-endian, so kind 2 passes true and kind 3 false; the
        // rest of the case is shared.
        sec_cdr_in_init(&c, in.data(), n, kind == 2);
        // The spans in t point into `in` and dangle once run() returns, so t must not be read
        // before the next successful sec_token_read().
        static sec_token t;
        if (sec_token_read(&c, &t)) {
            // Bytes after the token are allowed; the position only has to stay within the input.
            check(c.pos <= n);
            check_token(t, in.data(), n);
        }
        break;
    }
    case 4: {
        static sec_generic_message m;
        if (sec_generic_message_read(in.data(), n, &m)) {
            check_span(m.message_class_id, in.data(), n);
            check_token(m.token, in.data(), n);
        }
        break;
    }
    case 6:
#if LUMO_SECURITY
        // The selector is already cut off, so the second byte of the fuzz input is the handshake's
        // byte 0. In a build without LUMO_SECURITY kind 6 does nothing.
        sec_hs_fuzz::run(in.data(), n);
#endif
        break;
    // Only kind 5 gets here, as the other results of % 7 have their own case.
    default: {
        sec_xml x;
        sec_xml_init(&x, text, n);
        // The cap ends the loop even if the reader stops advancing: 10 bytes of text allow 44
        // events.
        for (uint32_t steps = 0; steps < 4 * n + 4; steps++) {
            sec_xml_span s{};
            const sec_xml_event e = sec_xml_next(&x, &s);
            if (e == SEC_XML_DONE || e == SEC_XML_ERROR) break;
            // DONE and ERROR have left the loop by now, so the depth range applies only to events
            // within the document.
            check(x.depth >= 1 && x.depth <= LUMO_SEC_XML_DEPTH);
            if (e == SEC_XML_TEXT) {
                check(s.n > 0 && s.p >= text && s.p + s.n <= text + n);
                // A text may be longer than 64 bytes, so the copy is also tried with input that
                // does not fit.
                char out[64];
                (void)sec_xml_text_copy(s, out, sizeof(out));
            }
        }
        break;
    }
    }
    return 0;
}

// `kind` is stored as it is and has to match the cases of run(); values below 7 come through its %
// 7 unchanged.
inline seed make(const std::string& name, uint8_t kind, const bytes& b)
{
    bytes v{kind};
    v.insert(v.end(), b.begin(), b.end());
    return {name, v};
}

inline bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

inline std::vector<seed> seeds()
{
    const std::string gov =
        "<?xml version=\"1.0\"?>\n<dds><domain_access_rules><domain_rule><domains><id>0</id>"
        "<id_range><min>3</min><max>9</max></id_range></domains>"
        "<allow_unauthenticated_participants>false</allow_unauthenticated_participants>"
        "<enable_join_access_control>true</enable_join_access_control>"
        "<discovery_protection_kind>SIGN</discovery_protection_kind>"
        "<liveliness_protection_kind>NONE</liveliness_protection_kind>"
        "<rtps_protection_kind>ENCRYPT</rtps_protection_kind><topic_access_rules><topic_rule>"
        "<topic_expression>Sq*</topic_expression>"
        "<enable_discovery_protection>true</enable_discovery_protection>"
        "<enable_read_access_control>true</enable_read_access_control>"
        "<metadata_protection_kind>SIGN_WITH_ORIGIN_AUTHENTICATION</metadata_protection_kind>"
        "<data_protection_kind>ENCRYPT</data_protection_kind></topic_rule></topic_access_rules>"
        "</domain_rule></domain_access_rules></dds>\n";
    // Besides the plain elements this has an escaped ampersand, an end time with a zone offset, a
    // range with only a minimum, and a topic pattern with a set and a question mark.
    const std::string perm =
        "<?xml version=\"1.0\"?>\n<dds><permissions><grant name=\"a\">"
        "<subject_name>CN=alpha &amp; co,O=Lumo Test,C=DE</subject_name><validity>"
        "<not_before>2020-01-01T00:00:00</not_before>"
        "<not_after>2030-01-01T00:00:00+01:00</not_after></validity>"
        "<deny_rule><domains><id>0</id></domains><publish><topics><topic>Sq[a-z]?</topic>"
        "</topics></publish></deny_rule><allow_rule><domains><id_range><min>0</min></id_range>"
        "</domains><subscribe><topics><topic>*</topic></topics><partitions><partition>*"
        "</partition></partitions><data_tags><tag><name>x</name><value>y</value></tag>"
        "</data_tags></subscribe></allow_rule><default>DENY</default></grant></permissions>"
        "</dds>\n";
    const uint8_t v[] = {1, 2, 3};
    const sec_token_entry props[] = {{"dds.cert.sn", (const uint8_t*)"CN=alpha", 0},
                                     {"dds.cert.algo", (const uint8_t*)"EC-prime256v1", 0}};
    // Binary entries state their length: challenge1 takes all three bytes of v, dh1 only the first
    // two. The text properties above leave theirs at 0.
    const sec_token_entry bins[] = {{"challenge1", v, 3}, {"dh1", v, 2}};
    uint8_t buf[512];
    sec_cdr_out o;
    sec_cdr_out_init(&o, buf, sizeof(buf));
    sec_token_write(&o, SEC_AUTH_CLASS_ID, props, 2, bins, 2);
    // Copied out now because buf is used again for the generic message; o.pos is the number of
    // bytes written.
    const bytes token(buf, buf + o.pos);
    sec_generic_message m = {};
    m.sequence_number = 1;
    sec_cdr_out_init(&o, buf, sizeof(buf));
    sec_generic_message_write(&o, &m, SEC_HANDSHAKE_REQUEST_CLASS_ID, props, 1, bins, 2);
    const bytes msg(buf, buf + o.pos);
    return
    {
        make("governance", 0, text(gov)), make("permissions", 1, text(perm)),
            make("token_le", 2, token),
            make("token_be", 3, bytes{0, 0, 0, 2, 'A', 0,   0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      1, 0, 0, 0, 2,   'b', 0, 0, 0, 0, 0, 0, 1, 7}),
            make("generic_message", 4, msg),
            make("xml", 5,
                 text("<?xml version='1.0'?><a x='1'><!-- c --><b>t &amp; &#65;</b><c/></a>")),
#if LUMO_SECURITY
            /* the real messages of a handshake, unchanged (see sec_hs_fuzz.h) */
            make("hs_request", 6, bytes{6}), make("hs_reply", 6, bytes{4}),
            make("hs_final", 6, bytes{5}),
#endif
    };
}

} // namespace sec_fuzz

#endif

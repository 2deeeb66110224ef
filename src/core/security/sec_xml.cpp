/*
 * A pull parser for a small subset of XML that works in place and allocates nothing. After
 * sec_xml_init, each sec_xml_next call returns one start, text or end event, until the document is
 * done or an error ends it for good. The names of open elements are kept on a fixed stack as spans
 * into the buffer, so the buffer must outlive the parser; sec_xml_at compares against that stack
 * to tell the caller where it is. Attributes are checked for form and dropped. Text spans are raw,
 * and sec_xml_text_copy resolves their entities into a terminated string.
 */
#include "lumo/core/security/sec_xml.h"

#include "lumo/utils/string.h"

namespace
{

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool starts(const sec_xml* x, uint32_t at, const char* s)
{
    const size_t n = lumo_strlen(s);
    // at is checked first so that the subtraction cannot wrap; too few bytes left simply means no
    // match.
    return at <= x->len && x->len - at >= n && lumo_memcmp(x->buf + at, s, n) == 0;
}

/* Position just past the first end marker at or after at, or 0 when none
 * (a marker never ends at 0). */
uint32_t skip_past(const sec_xml* x, uint32_t at, const char* end)
{
    const size_t n = lumo_strlen(end);
    for (uint32_t i = at; i <= x->len && x->len - i >= n; i++)
        if (lumo_memcmp(x->buf + i, end, n) == 0) return i + (uint32_t)n;
    return 0;
}

uint32_t read_name(const sec_xml* x, uint32_t at)
{
    // Returning at unchanged means that no name starts here; callers test for that.
    if (at >= x->len || !is_name_start(x->buf[at])) return at;
    while (at < x->len && is_name_char(x->buf[at]))
        at++;
    return at;
}

sec_xml_event fail(sec_xml* x)
{
    x->pos = x->len;
    // With depth 0, sec_xml_at matches nothing after an error, so no old path is left to act on.
    x->depth = 0;
    x->root_done = false;
    x->pop = false;
    x->self_end = false;
    x->buf = nullptr; /* sticky */
    return SEC_XML_ERROR;
}

/* Comment or processing instruction at pos: skipped, true; false when it is
 * unterminated or something else that starts with "<!" or "<?". */
bool skip_misc(sec_xml* x, bool* skipped)
{
    *skipped = false;
    uint32_t e = 0;
    if (starts(x, x->pos, "<!--")) {
        // The search starts behind the four opening characters, so "<!-->" does not close itself
        // with its own dashes.
        e = skip_past(x, x->pos + 4, "-->");
    } else if (starts(x, x->pos, "<?")) {
        e = skip_past(x, x->pos + 2, "?>");
    } else if (starts(x, x->pos, "<!")) {
        return false; /* DOCTYPE, CDATA: not in these documents */
    } else {
        return true;
    }
    if (e == 0) return false;
    x->pos = e;
    *skipped = true;
    return true;
}

/* The attributes and end of a start tag from pos; sets self_end. */
bool read_tag_rest(sec_xml* x)
{
    for (;;) {
        const uint32_t before = x->pos;
        while (x->pos < x->len && is_space(x->buf[x->pos]))
            x->pos++;
        if (x->pos >= x->len) return false;
        const char c = x->buf[x->pos];
        if (c == '>') {
            x->pos++;
            return true;
        }
        if (c == '/') {
            if (!starts(x, x->pos, "/>")) return false;
            x->pos += 2;
            x->self_end = true;
            return true;
        }
        // pos still equals before when no space was skipped. This refuses a="1"b="2", while "<a>"
        // and "<a/>" have already returned above.
        if (x->pos == before) return false; /* an attribute follows the name without a space */
        const uint32_t e = read_name(x, x->pos);
        if (e == x->pos) return false;
        x->pos = e;
        while (x->pos < x->len && is_space(x->buf[x->pos]))
            x->pos++;
        if (x->pos >= x->len || x->buf[x->pos] != '=') return false;
        x->pos++;
        while (x->pos < x->len && is_space(x->buf[x->pos]))
            x->pos++;
        if (x->pos >= x->len || (x->buf[x->pos] != '"' && x->buf[x->pos] != '\'')) return false;
        // The value ends at the same kind of quote that opened it, so the other kind and '>' may
        // appear inside.
        const char q = x->buf[x->pos++];
        while (x->pos < x->len && x->buf[x->pos] != q) {
            if (x->buf[x->pos] == '<') return false;
            x->pos++;
        }
        if (x->pos >= x->len) return false;
        x->pos++;
    }
}

} // namespace

void sec_xml_init(sec_xml* x, const char* buf, uint32_t len)
{
    lumo_memzero(x, sizeof(*x));
    x->buf = buf;
    x->len = buf ? len : 0;
}

sec_xml_event sec_xml_next(sec_xml* x, sec_xml_span* text)
{
    if (x->buf == nullptr) return SEC_XML_ERROR;
    // "<a/>" yields START and, on the next call, END without consuming input, so callers handle it
    // like "<a></a>".
    if (x->self_end) {
        x->self_end = false;
        x->pop = true;
        return SEC_XML_END;
    }
    // The element is taken off one call after its END was returned, so while the caller handles
    // END, sec_xml_at still sees the closing element.
    if (x->pop) {
        x->pop = false;
        x->depth--;
        if (x->depth == 0) x->root_done = true;
    }
    for (;;) {
        if (x->depth == 0) {
            while (x->pos < x->len && is_space(x->buf[x->pos]))
                x->pos++;
            // Input that ends before any root element is an error, not an empty document.
            if (x->pos >= x->len) return x->root_done ? SEC_XML_DONE : fail(x);
            if (x->buf[x->pos] != '<') return fail(x);
        } else {
            // Text is returned trimmed, and a run of only spaces gives no event. pos is left at
            // '<', so the next call finds an empty run and goes on to the tag. A comment splits
            // text: "ab<!-- x -->cd" gives two events.
            const uint32_t start = x->pos;
            while (x->pos < x->len && x->buf[x->pos] != '<')
                x->pos++;
            if (x->pos >= x->len) return fail(x);
            uint32_t b = start, e = x->pos;
            while (b < e && is_space(x->buf[b]))
                b++;
            while (e > b && is_space(x->buf[e - 1]))
                e--;
            if (e > b) {
                if (text) {
                    text->p = x->buf + b;
                    text->n = e - b;
                }
                return SEC_XML_TEXT;
            }
        }
        /* at '<' */
        bool skipped = false;
        if (!skip_misc(x, &skipped)) return fail(x);
        // Back to the top, since text, spaces or another comment may follow.
        if (skipped) continue;
        if (starts(x, x->pos, "</")) {
            // Also keeps stack[depth - 1] below from indexing before the array.
            if (x->depth == 0) return fail(x);
            const uint32_t nb = x->pos + 2;
            const uint32_t ne = read_name(x, nb);
            const sec_xml_span& top = x->stack[x->depth - 1];
            if (ne - nb != top.n || lumo_memcmp(x->buf + nb, top.p, top.n) != 0) return fail(x);
            x->pos = ne;
            while (x->pos < x->len && is_space(x->buf[x->pos]))
                x->pos++;
            if (x->pos >= x->len || x->buf[x->pos] != '>') return fail(x);
            x->pos++;
            x->pop = true;
            return SEC_XML_END;
        }
        // Must come before the push below, which writes stack[depth].
        if (x->root_done || x->depth >= LUMO_SEC_XML_DEPTH)
            return fail(x); /* a second root, or deeper than followed */
        const uint32_t nb = x->pos + 1;
        const uint32_t ne = read_name(x, nb);
        if (ne == nb) return fail(x);
        x->pos = ne;
        if (!read_tag_rest(x)) return fail(x);
        // Pushed once the whole tag has parsed, so at START the new element is already the one at
        // level x->depth.
        x->stack[x->depth].p = x->buf + nb;
        x->stack[x->depth].n = ne - nb;
        x->depth++;
        return SEC_XML_START;
    }
}

bool sec_xml_at(const sec_xml* x, uint32_t d, const char* name)
{
    // Levels count from 1, the root element.
    if (d == 0 || d > x->depth) return false;
    const sec_xml_span& s = x->stack[d - 1];
    return lumo_strlen(name) == s.n && lumo_memcmp(s.p, name, s.n) == 0;
}

bool sec_xml_text_copy(sec_xml_span t, char* out, size_t cap)
{
    static const struct {
        // The names include the semicolon, so "&ampx" does not match "amp;".
        const char* name;
        char c;
    } ents[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    if (out == nullptr || cap == 0) return false;
    size_t o = 0;
    for (uint32_t i = 0; i < t.n;) {
        char c = t.p[i];
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters; this way UTF-8 passes through.
        if ((unsigned char)c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == '&') {
            const uint32_t rest = t.n - i - 1;
            const char* r = t.p + i + 1;
            bool found = false;
            for (const auto& e : ents) {
                const uint32_t n = (uint32_t)lumo_strlen(e.name);
                if (rest >= n && lumo_memcmp(r, e.name, n) == 0) {
                    c = e.c;
                    i += 1 + n;
                    found = true;
                    break;
                }
            }
            if (!found) {
                /* &#NN; or &#xHH; of a printable ASCII character */
                if (rest < 3 || r[0] != '#') return false;
                const bool hex = r[1] == 'x';
                uint32_t j = hex ? 2 : 1, v = 0, digits = 0;
                // "&#x41;" has r = "#x41;": j runs from 2 to 4, v becomes 65, and i advances by 1
                // + 4 + 1 = 6. Four digits at most keep v from overflowing, so a fifth, even after
                // leading zeros, is an error.
                for (; j < rest && r[j] != ';' && digits < 4; j++, digits++) {
                    const char d = r[j];
                    uint32_t dv;
                    if (d >= '0' && d <= '9')
                        dv = (uint32_t)(d - '0');
                    else if (hex && d >= 'a' && d <= 'f')
                        dv = (uint32_t)(d - 'a' + 10);
                    else if (hex && d >= 'A' && d <= 'F')
                        dv = (uint32_t)(d - 'A' + 10);
                    else
                        return false;
                    v = v * (hex ? 16u : 10u) + dv;
                }
                if (digits == 0 || j >= rest || r[j] != ';' || v < 0x20 || v > 0x7e) return false;
                c = (char)v;
                i += 1 + j + 1;
            }
        } else {
            i++;
        }
        // One byte stays reserved for the terminator: cap 4 holds three characters. Text that is
        // too long fails instead of being cut, and out is then left unterminated.
        if (o + 1 >= cap) return false;
        // The resolved character is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        out[o++] = c;
    }
    out[o] = '\0';
    return true;
}

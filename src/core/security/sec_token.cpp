/*
 * Reads and writes tokens (a class id, a list of string properties and a list of binary ones) and
 * the generic message that carries one, in CDR form. Both directions move a cursor whose ok flag
 * is sticky: after the first failure further reads and writes on it fail too, so calls can be
 * chained and the result tested once at the end. Reading takes either byte order and hands out
 * strings and octets as pointers into the input, which must outlive the token. Writing is little
 * endian, and a message is built as begin, token, end.
 */
#include "lumo/core/security/sec_token.h"

#include "lumo/utils/string.h"

namespace
{

bool in_align(sec_cdr_in* in, uint32_t a)
{
    // Counted from the start of buf, not from the address. With a = 4, pos 5 gives 3, and pos 8
    // gives 4, which the outer modulo turns into 0.
    const uint32_t pad = (a - in->pos % a) % a;
    // pos stays at or below len, so the subtraction cannot wrap, while a sum such as pos + pad
    // could.
    if (!in->ok || in->len - in->pos < pad) return in->ok = false;
    in->pos += pad;
    return true;
}

bool in_u32(sec_cdr_in* in, uint32_t* v)
{
    if (!in_align(in, 4) || in->len - in->pos < 4) return in->ok = false;
    const uint8_t* b = in->buf + in->pos;
    *v = in->little_endian
             ? (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24
             : (uint32_t)b[3] | (uint32_t)b[2] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[0] << 24;
    in->pos += 4;
    return true;
}

bool in_i64(sec_cdr_in* in, int64_t* v)
{
    if (!in_align(in, 8) || in->len - in->pos < 8) return in->ok = false;
    uint64_t u = 0;
    for (int i = 0; i < 8; i++) {
        // The most significant byte goes in first: index 7 down to 0 for little endian, 0 up to 7
        // for big endian.
        const uint8_t b = in->buf[in->pos + (in->little_endian ? 7 - i : i)];
        u = u << 8 | b;
    }
    *v = (int64_t)u;
    in->pos += 8;
    return true;
}

bool in_bytes(sec_cdr_in* in, uint32_t n, const uint8_t** p)
{
    if (!in->ok || in->len - in->pos < n) return in->ok = false;
    *p = in->buf + in->pos;
    in->pos += n;
    return true;
}

/* A terminated string, returned without its terminator; no NUL inside. */
bool in_string(sec_cdr_in* in, sec_bytes* s, bool allow_empty)
{
    uint32_t n;
    const uint8_t* p;
    // The length on the wire counts the terminator: "abc" arrives as 4 and is returned with n = 3.
    // Zero must be refused before p[n - 1] is formed.
    if (!in_u32(in, &n) || n == 0 || !in_bytes(in, n, &p)) return in->ok = false;
    if (p[n - 1] != 0 || lumo_memchr(p, 0, n - 1) != nullptr || (!allow_empty && n == 1))
        return in->ok = false;
    s->p = p;
    s->n = n - 1;
    return true;
}

bool in_octets(sec_cdr_in* in, sec_bytes* s)
{
    uint32_t n;
    const uint8_t* p = nullptr;
    if (!in_u32(in, &n) || !in_bytes(in, n, &p)) return in->ok = false;
    s->p = p;
    s->n = n;
    return true;
}

bool in_props(sec_cdr_in* in, sec_token_prop* props, uint8_t* count, bool bin)
{
    uint32_t n;
    // The count comes from the input, so it is bounded before it indexes props. *count is stored
    // after the last entry has parsed, so a list that breaks off leaves it unchanged.
    if (!in_u32(in, &n) || n > LUMO_SEC_TOKEN_PROPS) return in->ok = false;
    for (uint32_t i = 0; i < n; i++) {
        if (!in_string(in, &props[i].name, false)) return false;
        if (!(bin ? in_octets(in, &props[i].value) : in_string(in, &props[i].value, true)))
            return false;
    }
    *count = (uint8_t)n;
    return true;
}

void out_align(sec_cdr_out* out, uint32_t a)
{
    while (out->ok && out->pos % a != 0) {
        if (out->pos >= out->cap) {
            out->ok = false;
            return;
        }
        out->buf[out->pos++] = 0;
    }
}

void out_raw(sec_cdr_out* out, const void* p, uint32_t n)
{
    // All or nothing: a piece that does not fit leaves the buffer and pos as they were.
    if (!out->ok || out->cap - out->pos < n) {
        out->ok = false;
        return;
    }
    // An empty binary value may come with a null pointer, which must not reach the copy.
    if (n) lumo_memcpy(out->buf + out->pos, p, n);
    out->pos += n;
}

void out_u32(sec_cdr_out* out, uint32_t v)
{
    out_align(out, 4);
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    out_raw(out, b, 4);
}

void out_i64(sec_cdr_out* out, int64_t v)
{
    out_align(out, 8);
    const uint64_t u = (uint64_t)v;
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(u >> (8 * i));
    out_raw(out, b, 8);
}

void out_string(sec_cdr_out* out, const char* s)
{
    const size_t n = lumo_strlen(s);
    // The length field holds n + 1, which would wrap to 0 for n = 0xffffffff.
    if (n >= 0xffffffffu) {
        out->ok = false;
        return;
    }
    out_u32(out, (uint32_t)n + 1);
    out_raw(out, s, (uint32_t)n);
    const uint8_t z = 0;
    out_raw(out, &z, 1);
}

void out_props(sec_cdr_out* out, const sec_token_entry* e, uint32_t n, bool bin)
{
    out_u32(out, n);
    for (uint32_t i = 0; i < n; i++) {
        // in_props refuses an empty name, so writing one would give a token that this reader
        // rejects.
        if (e[i].name == nullptr || e[i].name[0] == '\0') {
            out->ok = false;
            return;
        }
        out_string(out, e[i].name);
        if (bin) {
            out_u32(out, e[i].len);
            out_raw(out, e[i].value, e[i].len);
        } else {
            // String values ignore len and rely on their terminator; null goes out as the empty
            // string, length 1 and a NUL.
            out_string(out, e[i].value ? (const char*)e[i].value : "");
        }
    }
}

} // namespace

void sec_cdr_in_init(sec_cdr_in* in, const uint8_t* buf, uint32_t len, bool little_endian)
{
    in->buf = buf;
    // A null buffer counts as empty, so the bounds checks fail before anything is dereferenced.
    in->len = buf ? len : 0;
    in->pos = 0;
    in->little_endian = little_endian;
    in->ok = true;
}

bool sec_token_read(sec_cdr_in* in, sec_token* out)
{
    // Clears what an earlier read left. When the binary list fails, the string properties are
    // already counted, so the token is usable only after a true return.
    out->prop_count = out->bin_count = 0;
    return in_string(in, &out->class_id, false) &&
           in_props(in, out->props, &out->prop_count, false) &&
           in_props(in, out->bins, &out->bin_count, true);
}

bool sec_bytes_is(sec_bytes b, const char* s)
{
    return s != nullptr && lumo_strlen(s) == b.n && (b.n == 0 || lumo_memcmp(b.p, s, b.n) == 0);
}

bool sec_token_find(const sec_token* t, const char* name, bool bin, sec_bytes* value)
{
    // When a name occurs twice in a list, the first entry wins.
    const sec_token_prop* p = bin ? t->bins : t->props;
    const uint8_t n = bin ? t->bin_count : t->prop_count;
    for (uint8_t i = 0; i < n; i++)
        if (sec_bytes_is(p[i].name, name)) {
            if (value) *value = p[i].value;
            return true;
        }
    return false;
}

bool sec_generic_message_read(const uint8_t* payload, uint32_t len, sec_generic_message* out)
{
    // The second header byte picks the byte order, 1 for little and 0 for big endian; the last two
    // are not examined.
    if (payload == nullptr || len < 4 || payload[0] != 0 || payload[1] > 1) return false;
    sec_cdr_in in;
    // The cursor starts behind the header, so offsets are those of the body: the sequence numbers
    // fall at 16 and 40 and need no padding, and the class id length is at 96.
    sec_cdr_in_init(&in, payload + 4, len - 4, payload[1] == 1);
    const uint8_t* p;
    // Wire order of the last three GUIDs; it has to match sec_generic_message_begin.
    uint8_t* const guids[] = {out->destination_participant_guid, out->destination_endpoint_guid,
                              out->source_endpoint_guid};
    if (!in_bytes(&in, 16, &p)) return false;
    lumo_memcpy(out->source_guid, p, 16);
    if (!in_i64(&in, &out->sequence_number) || !in_bytes(&in, 16, &p)) return false;
    lumo_memcpy(out->related_source_guid, p, 16);
    if (!in_i64(&in, &out->related_sequence_number)) return false;
    for (uint8_t* g : guids) {
        if (!in_bytes(&in, 16, &p)) return false;
        lumo_memcpy(g, p, 16);
    }
    uint32_t holders;
    // Exactly one token is accepted, as out has room for one. Bytes after it are not looked at.
    if (!in_string(&in, &out->message_class_id, false) || !in_u32(&in, &holders) || holders != 1)
        return false;
    return sec_token_read(&in, &out->token);
}

void sec_cdr_out_init(sec_cdr_out* out, uint8_t* buf, uint32_t cap)
{
    out->buf = buf;
    out->cap = buf ? cap : 0;
    out->pos = 0;
    out->ok = true;
}

bool sec_token_write(sec_cdr_out* out, const char* class_id, const sec_token_entry* props,
                     uint32_t prop_count, const sec_token_entry* bins, uint32_t bin_count)
{
    if (class_id == nullptr || class_id[0] == '\0' || prop_count > LUMO_SEC_TOKEN_PROPS ||
        bin_count > LUMO_SEC_TOKEN_PROPS)
        return out->ok = false;
    out_string(out, class_id);
    out_props(out, props, prop_count, false);
    out_props(out, bins, bin_count, true);
    return out->ok;
}

bool sec_binprops_write(sec_cdr_out* out, const sec_token_entry* bins, uint32_t bin_count)
{
    out_props(out, bins, bin_count, true);
    return out->ok;
}

bool sec_generic_message_begin(sec_cdr_out* out, const sec_generic_message* m, sec_cdr_out* body)
{
    static const uint8_t encapsulation[4] = {0x00, 0x01, 0x00, 0x00}; /* CDR_LE */
    out_raw(out, encapsulation, 4);
    /* alignment counts from the body, after the header */
    sec_cdr_out_init(body, out->ok ? out->buf + out->pos : nullptr,
                     out->ok ? out->cap - out->pos : 0);
    out_raw(body, m->source_guid, 16);
    out_i64(body, m->sequence_number);
    out_raw(body, m->related_source_guid, 16);
    out_i64(body, m->related_sequence_number);
    out_raw(body, m->destination_participant_guid, 16);
    out_raw(body, m->destination_endpoint_guid, 16);
    out_raw(body, m->source_endpoint_guid, 16);
    out_string(body, SEC_GENERIC_MESSAGE_CLASS_AUTH);
    // The count of tokens that follow. The caller must write exactly one into body before it calls
    // sec_generic_message_end.
    out_u32(body, 1);
    return out->ok && body->ok;
}

bool sec_generic_message_end(sec_cdr_out* out, const sec_cdr_out* body)
{
    if (!body->ok) return out->ok = false;
    // body wrote straight into out's buffer, so taking over its length is enough. Until then
    // out->pos still marks the start of the body, and a write to out between begin and end would
    // overwrite it.
    out->pos += body->pos;
    return out->ok;
}

bool sec_generic_message_write(sec_cdr_out* out, const sec_generic_message* m, const char* class_id,
                               const sec_token_entry* props, uint32_t prop_count,
                               const sec_token_entry* bins, uint32_t bin_count)
{
    sec_cdr_out body;
    // The results of begin and write can be dropped, because a failure stays in the ok flags that
    // end checks.
    sec_generic_message_begin(out, m, &body);
    sec_token_write(&body, class_id, props, prop_count, bins, bin_count);
    return sec_generic_message_end(out, &body);
}

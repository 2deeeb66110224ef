/* Discovery payloads: writers from the preformatted templates, and
 * table-driven readers of received parameter lists. */
#include "lumo/rtps/discovery.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "lumo/core/entities/participant_attr.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/core/transport/transport.h"
#include "lumo/utils/log.h"
#include "mcdr/mcdr.h"

// The templates are copied to the wire byte for byte, so their memory layout is the message
// layout. These checks stop the build when a changed field or different padding would shift a
// parameter.
static_assert(sizeof(discovery_pdp) == DISCOVERY_PDP_TEMPLATE_SIZE, "PDP template size");
static_assert(offsetof(discovery_pdp, ptcp_lease_duration_value) == 40, "PDP lease offset");
static_assert(offsetof(discovery_pdp, ptcp_guid_value) == 52, "PDP GUID offset");
static_assert(offsetof(discovery_pdp, session_id_value_hi) == 72, "PDP session offset");
static_assert(sizeof(discovery_edp) == DISCOVERY_EDP_TEMPLATE_SIZE, "EDP template size");
static_assert(offsetof(discovery_edp, guid_kind) == 28, "EDP GUID offset");
static_assert(offsetof(discovery_edp, reliability_kind) == 48, "EDP reliability offset");
static_assert(offsetof(discovery_edp, deadline_kind) == 72, "EDP deadline offset");
static_assert(offsetof(discovery_edp, lease_duration) == 88, "EDP lease offset");
static_assert(offsetof(discovery_edp, ownership_strength_value) == 108, "EDP strength offset");
static_assert(offsetof(discovery_edp, agent_value) == 124, "EDP agent offset");
static_assert(sizeof(rtps_property) == 2 * PROPERTY_MAX_LEN, "property size");

namespace
{

constexpr uint32_t LOCATOR_PARAM_SIZE = UDR_BUFF_SIZE_PER_LOCATOR;
// A sentinel is a bare parameter header: two bytes of pid and two of zero length.
constexpr uint32_t SENTINEL_SIZE = 4;
/* Largest string the writers put into one parameter. */
constexpr uint32_t NAME_MAX_CHARS = 0xFFF0;

/* Bytes of a string of n characters with its NUL, padded to 4. */
constexpr uint32_t padded_string(uint32_t n)
{
    // Adding 4 covers the NUL plus rounding up: 3 characters give 4 bytes, 4 characters give 8,
    // and an empty string still takes 4.
    return (n + 4u) & ~3u;
}

// Every writer here ends up in this function. A set error flag makes it refuse, so after one
// failure nothing more is appended and a chain of puts can be checked once at its end.
bool put(lumo_cdr_t* cdr, const void* data, size_t size)
{
    if (cdr->error) return false;
    return mcdr_buffer_append_data(cdr, data, size);
}

bool put_zero(lumo_cdr_t* cdr, size_t size)
{
    static const uint8_t zeros[16] = {};
    // Longer runs go out in pieces of at most 16: 40 bytes become 16, 16 and 8. A size of 0
    // succeeds without touching the buffer.
    while (size > 0) {
        size_t n = size < sizeof(zeros) ? size : sizeof(zeros);
        if (!put(cdr, zeros, n)) return false;
        size -= n;
    }
    return true;
}

bool put_u16(lumo_cdr_t* cdr, uint16_t v)
{
    // Built byte by byte, so the result is little-endian on any host: 0x1234 goes out as 34 12.
    const uint8_t b[2] = {(uint8_t)(v & 0xff), (uint8_t)(v >> 8)};
    return put(cdr, b, sizeof(b));
}

bool put_u32(lumo_cdr_t* cdr, uint32_t v)
{
    // 0x01020304 goes out as 04 03 02 01, whatever the host order.
    const uint8_t b[4] = {(uint8_t)(v & 0xff), (uint8_t)(v >> 8), (uint8_t)(v >> 16),
                          (uint8_t)(v >> 24)};
    return put(cdr, b, sizeof(b));
}

/* The templates hold host-order numbers; the payloads are little-endian.
 * A big-endian host turns each multi-byte field of the copy it has put. */
struct le_field {
    // One byte is enough for the offset, since the furthest listed field sits at 124 in the
    // endpoint template.
    uint8_t offset;
    uint8_t size;
};
#define LE_FIELD(T, m)                                                                             \
    le_field                                                                                       \
    {                                                                                              \
        (uint8_t) offsetof(T, m), (uint8_t)sizeof(((T*)nullptr)->m)                                \
    }
// A duration is two separate 32-bit numbers. Listing it as one 8-byte field would make the swap
// exchange seconds and nanoseconds.
#define LE_DURATION(T, m) LE_FIELD(T, m.seconds), LE_FIELD(T, m.nanosec)

// A numeric field added to the participant template must be added here too, or a big-endian host
// would send it reversed. The session id is listed as two words, each turned on its own, so the
// high word stays in front.
constexpr le_field pdp_le_fields[] = {
    LE_FIELD(discovery_pdp, encapsulation_options),
    LE_FIELD(discovery_pdp, protocol_version_pid),
    LE_FIELD(discovery_pdp, protocol_version_length),
    LE_FIELD(discovery_pdp, padding1),
    LE_FIELD(discovery_pdp, vendorid_pid),
    LE_FIELD(discovery_pdp, vendorid_length),
    LE_FIELD(discovery_pdp, padding2),
    LE_FIELD(discovery_pdp, lumo_version_pid),
    LE_FIELD(discovery_pdp, lumo_version_length),
    LE_FIELD(discovery_pdp, builtin_endpoint_set_pid),
    LE_FIELD(discovery_pdp, builtin_endpoint_set_length),
    LE_FIELD(discovery_pdp, builtin_endpoint_set_value),
    LE_FIELD(discovery_pdp, ptcp_lease_duration_pid),
    LE_FIELD(discovery_pdp, ptcp_lease_duration_length),
    LE_DURATION(discovery_pdp, ptcp_lease_duration_value),
    LE_FIELD(discovery_pdp, ptcp_guid_pid),
    LE_FIELD(discovery_pdp, ptcp_guid_length),
    LE_FIELD(discovery_pdp, session_id_pid),
    LE_FIELD(discovery_pdp, session_id_length),
    LE_FIELD(discovery_pdp, session_id_value_hi),
    LE_FIELD(discovery_pdp, session_id_value_lo),
};

// The key hash and the endpoint GUID are missing on purpose: they are byte sequences with no host
// order to convert.
constexpr le_field edp_le_fields[] = {
    LE_FIELD(discovery_edp, encapsulation_options),
    LE_FIELD(discovery_edp, key_hash_pid),
    LE_FIELD(discovery_edp, key_hash_pid_length),
    LE_FIELD(discovery_edp, guid_pid),
    LE_FIELD(discovery_edp, guid_pid_length),
    LE_FIELD(discovery_edp, reliability_pid),
    LE_FIELD(discovery_edp, reliability_pid_length),
    LE_FIELD(discovery_edp, reliability_kind),
    LE_FIELD(discovery_edp, reliability_reserve1),
    LE_FIELD(discovery_edp, reliability_reserve2),
    LE_FIELD(discovery_edp, durability_pid),
    LE_FIELD(discovery_edp, durability_pid_length),
    LE_FIELD(discovery_edp, durability_kind),
    LE_FIELD(discovery_edp, deadline_pid),
    LE_FIELD(discovery_edp, deadline_pid_length),
    LE_DURATION(discovery_edp, deadline_kind),
    LE_FIELD(discovery_edp, liveliness_pid),
    LE_FIELD(discovery_edp, liveliness_pid_length),
    LE_FIELD(discovery_edp, liveliness_kind),
    LE_DURATION(discovery_edp, lease_duration),
    LE_FIELD(discovery_edp, ownership_pid),
    LE_FIELD(discovery_edp, ownership_pid_length),
    LE_FIELD(discovery_edp, ownership_kind),
    LE_FIELD(discovery_edp, ownership_strength_pid),
    LE_FIELD(discovery_edp, ownership_strength_pid_length),
    LE_FIELD(discovery_edp, ownership_strength_value),
    LE_FIELD(discovery_edp, e2e_pid),
    LE_FIELD(discovery_edp, e2e_pid_length),
    LE_FIELD(discovery_edp, e2e_kind),
    LE_FIELD(discovery_edp, agent_pid),
    LE_FIELD(discovery_edp, agent_length),
    LE_FIELD(discovery_edp, agent_value),
};

/* Every byte of a template is either a listed field or a byte array. */
template <size_t N> constexpr size_t le_field_bytes(const le_field (&f)[N])
{
    size_t n = 0;
    for (size_t i = 0; i < N; i++)
        n += f[i].size;
    return n;
}
// The subtracted sizes are the byte-array fields that the table leaves out, such as the 16-byte
// GUID. Forgetting a new numeric field makes the sums differ and the build stop.
static_assert(le_field_bytes(pdp_le_fields) == DISCOVERY_PDP_TEMPLATE_SIZE - 2 - 2 - 2 - 4 - 16,
              "PDP template: every number listed");
// The two 16s are the key hash and the endpoint GUID.
static_assert(le_field_bytes(edp_le_fields) == DISCOVERY_EDP_TEMPLATE_SIZE - 2 - 16 - 16,
              "EDP template: every number listed");

/* Puts a template, its numbers little-endian. */
template <typename T, size_t N>
bool put_template(lumo_cdr_t* cdr, const T* t, const le_field (&fields)[N])
{
    // Remembered before the append moves the cursor. The swap below works on the copy in the
    // buffer, so the template itself stays in host order and can be filled again for the next
    // send.
    uint8_t* at = cdr->cur_pos;
    if (!put(cdr, t, sizeof(*t))) return false;
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        for (const le_field& f : fields)
            for (uint8_t i = 0; i < f.size / 2; i++) {
                // Swaps from both ends towards the middle: a 4-byte field exchanges bytes 0 and 3,
                // then 1 and 2.
                const uint8_t b = at[f.offset + i];
                at[f.offset + i] = at[f.offset + f.size - 1 - i];
                at[f.offset + f.size - 1 - i] = b;
            }
    }
    return true;
}

// The length counts only the value that follows, not these four header bytes.
bool put_param(lumo_cdr_t* cdr, uint16_t pid, uint16_t length)
{
    return put_u16(cdr, pid) && put_u16(cdr, length);
}

bool put_sentinel(lumo_cdr_t* cdr)
{
    return put_param(cdr, PID_SENTINEL, 0);
}

/* A string field of `cap` bytes: its length when it holds a NUL, else -1. */
int32_t bounded_len(const char* s, size_t cap)
{
    if (!s) return -1;
    // strnlen stops at cap, so reaching cap means no NUL was found. With cap 4, "abc" gives 3 and
    // four letters without a NUL give -1.
    size_t n = strnlen(s, cap);
    return n < cap ? (int32_t)n : -1;
}

bool property_is_valid(const rtps_property* p)
{
    return bounded_len(p->name, PROPERTY_MAX_LEN) >= 0 &&
           bounded_len(p->value, PROPERTY_MAX_LEN) >= 0;
}

// Both the length calculation and the writer ask this, so they agree on when a property list is
// sent at all.
bool property_count_ok(const rtps_property* property, int32_t count)
{
    return property && count > 0 && count <= PROPERTY_LIST_MAX_COUNT;
}

/* Value bytes of the property list parameter, without truncation.
 * Entries that are not terminated within their arrays are left out. */
uint32_t property_list_bytes(const rtps_property* property, int32_t count)
{
    uint32_t s = 0;
    // With nothing to list, only the 4-byte entry count remains.
    if (!property || count <= 0) return 4;
    for (int32_t i = 0; i < count; i++) {
        if (!property_is_valid(&property[i])) continue;
        // Each string costs a 4-byte length plus its padded text. One entry with name "ab" and
        // value "x" takes 8 + 8, and the final count word makes 20.
        s += 4 + padded_string((uint32_t)strlen(property[i].name));
        s += 4 + padded_string((uint32_t)strlen(property[i].value));
    }
    return s + 4;
}

uint32_t pdp_locator_count(const discovery_local* local)
{
    // Two unicast locators per link and one multicast: 2 links give 5. This has to agree with what
    // the transport puts for the three locator pids in cdr_serialize_spdp_pdp, or the computed
    // length is wrong.
    return local->trans ? 2u * local->link_count + 1u : 0u;
}

uint32_t edp_locator_count(const discovery_local* local, const endpoint_attr* attr)
{
    // An endpoint announces one unicast locator, or one per link when backup is enabled.
    if (!local->trans) return 0;
    return attr->backup_enabled ? local->link_count : 1u;
}

/* The strings an endpoint announcement carries, checked once for both the
 * writer and its length. */
struct edp_strings {
    // Topic and type point into the attributes rather than being copied, so this struct must not
    // outlive them.
    const char* topic;
    const char* type; /* null: no type name parameter */
    char crc16[MAX_CRC16_LENGTH];
    bool ok;
};

edp_strings edp_strings_of(const endpoint_attr* attr)
{
    // Zeroing first makes crc16 an empty string when the endpoint has no type.
    edp_strings s = {};
    s.topic = attr->topic_name;
    s.ok = bounded_len(attr->topic_name, MAX_TOPICNAME_LENGTH) >= 0;
    if (attr->type) {
        if (attr->type->name) {
            s.type = attr->type->name;
            if (bounded_len(s.type, MAX_TYPENAME_LENGTH) < 0) s.ok = false;
        }
        // Copies at most MAX_CRC16_LENGTH - 1 bytes, so the last zero always ends the string. An
        // overlong value is cut here, while an unterminated topic or type name clears ok and stops
        // the announcement.
        size_t n = strnlen(attr->type->crc16, MAX_CRC16_LENGTH - 1);
        memcpy(s.crc16, attr->type->crc16, n);
    }
    return s;
}

bool sender_is_own_vendor(const discovery_rx_ctx* ctx)
{
    // Compares the vendor in the receive context, not the one found in the parameter list, so the
    // answer does not depend on the order of the parameters.
    return ctx->vendor.id[0] == LUMO_VENDOR_ID_HIGH && ctx->vendor.id[1] == LUMO_VENDOR_ID_LOW;
}

/* A received locator is kept only when it has the kind this transport can
 * use and the transport can reach it. */
bool locator_is_usable(const discovery_rx_ctx* ctx, const locator_t* loc)
{
    if (loc->kind != ctx->locator_kind) return false;
    transport* t = ctx->trans;
    // Only a negative answer rules the locator out. Without a transport, or without this hook, the
    // matching kind alone is enough.
    if (t && t->detect_reachable && t->detect_reachable(t, loc) < 0) return false;
    return true;
}

uint16_t load_u16(const uint8_t* p, bool le)
{
    // The bytes 12 34 give 0x3412 when little-endian and 0x1234 otherwise. Reading single bytes
    // also works at unaligned addresses.
    return le ? (uint16_t)(p[0] | (p[1] << 8)) : (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t load_u32(const uint8_t* p, bool le)
{
    // Each byte is widened before the shift, because shifting a promoted int by 24 could run into
    // its sign bit.
    return le ? (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                    ((uint32_t)p[3] << 24)
              : ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
                    (uint32_t)p[3];
}

/* ---- parameter-list walk ---- */

enum pl_verdict { PL_NEXT, PL_ACCEPT, PL_REJECT };

// One row of a dispatch table. The first row with a matching pid is used, and handlers keep their
// results in st because a plain function pointer cannot capture anything. Only PL_REJECT ends the
// walk.
template <typename S> struct pl_rule {
    uint16_t pid;
    uint16_t min_len; /* shorter parameters are skipped without calling the handler */
    // The cursor is a private copy limited to this parameter; len is the announced length, which
    // may exceed min_len.
    pl_verdict (*handle)(S& st, lumo_cdr_t& value, uint16_t len);
};

struct pl_walk_opts {
    bool vendor_ok;      /* honour the vendor-specific range (bit 15 of the pid) */
    bool align;          /* each parameter starts 4-aligned */
    const char* bad_len; /* logged when a length runs past the data; null: silent */
    rx_fault_kind bad_len_kind;
};

// Running out of data without a sentinel counts as truncated, even when the last parameter ended
// exactly at the end of the buffer. The callers here accept nothing but PL_END_SENTINEL.
enum pl_end { PL_END_SENTINEL, PL_END_REJECTED, PL_END_TRUNCATED };

/* Walks the list until the sentinel. Each handler sees a cursor that ends
 * with its parameter; the walk always resumes at the value start plus the
 * announced length, whatever the handler read. */
template <typename S, size_t N>
pl_end pl_walk(lumo_cdr_t* cdr, S& st, const pl_rule<S> (&rules)[N], const pl_walk_opts& opts)
{
    // A parameter needs at least its 4-byte header; a shorter rest cannot hold one.
    while (!cdr->error && mcdr_buffer_remaining(cdr) >= 4) {
        const uint8_t* head = cdr->cur_pos;
        uint16_t pid = load_u16(head, cdr->is_le);
        uint16_t len = load_u16(head + 2, cdr->is_le);
        cdr->cur_pos += 4;
        // Checked before anything uses the length, and before the sentinel test, so even a
        // sentinel announcing more than is left ends as truncated.
        if (len > mcdr_buffer_remaining(cdr)) {
            if (opts.bad_len != nullptr)
                pr_rx(rx_faults_current(), opts.bad_len_kind, "%s", opts.bad_len);
            return PL_END_TRUNCATED;
        }
        if (pid == PID_SENTINEL) return PL_END_SENTINEL;

        uint8_t* value_start = cdr->cur_pos;
        // Pids from 0x8000 up are defined by each vendor for itself. Reading another vendor's with
        // these tables would give them a wrong meaning, so they are stepped over.
        bool vendor_pid = (pid & 0x8000u) != 0;
        if (!vendor_pid || opts.vendor_ok) {
            for (const pl_rule<S>& r : rules) {
                if (r.pid != pid) continue;
                if (len < r.min_len) break;
                // The handler works on a copy whose end is pulled in to the parameter, so a read
                // beyond it fails instead of taking bytes of the next one. An error raised on the
                // copy does not reach the outer cursor, and the walk goes on.
                lumo_cdr_t value = *cdr;
                value.end = value_start + len;
                value.last_data_size = 0;
                if (r.handle(st, value, len) == PL_REJECT) return PL_END_REJECTED;
                break;
            }
        }
        // Also passes over unknown, too short and partly read parameters, which lets peers send
        // extensions this table does not list.
        cdr->cur_pos = value_start + len;
        cdr->last_data_size = 0;
        if (opts.align) {
            // Bytes to the next multiple of 4: offset 22 gives 2, offset 24 gives 0. The step is
            // capped at what is left, so the cursor cannot pass the end.
            size_t pad = (4u - (mcdr_buffer_offset(cdr) & 3u)) & 3u;
            size_t left = mcdr_buffer_remaining(cdr);
            cdr->cur_pos += pad < left ? pad : left;
        }
    }
    return PL_END_TRUNCATED;
}

enum string_check { STR_OK, STR_MALFORMED, STR_TOO_LONG };

/* A received string: uint32 count n, then n bytes holding the NUL. Copied
 * into dst only when 1 <= n <= cap and the NUL lies within the n bytes. */
string_check read_string(lumo_cdr_t& v, char* dst, size_t cap)
{
    uint32_t n = 0;
    if (!mcdr_deserialize_uint32_t(&v, &n)) return STR_MALFORMED;
    size_t left = mcdr_buffer_remaining(&v);
    // Size is judged before content: a count of 300 for a 256-byte field is reported as too long
    // even if fewer bytes have arrived.
    if (n > cap) return STR_TOO_LONG;
    // The order of the tests matters: memchr runs only once n is known to lie within the remaining
    // bytes.
    if (n == 0 || n > left || !memchr(v.cur_pos, 0, n)) return STR_MALFORMED;
    // Clears the whole field first, so nothing of an earlier value stays behind a shorter string.
    // On the failure returns above, dst is left as it was.
    memset(dst, 0, cap);
    memcpy(dst, v.cur_pos, n);
    v.cur_pos += n;
    return STR_OK;
}

bool read_guid(lumo_cdr_t& v, rtps_guid* guid)
{
    // Read into a local first, so a failed read leaves the caller's GUID unchanged.
    rtps_guid g;
    if (!mcdr_deserialize_array_uint8_t(&v, (uint8_t*)&g, sizeof(g))) return false;
    *guid = g;
    return true;
}

bool read_duration(lumo_cdr_t& v, const discovery_rx_ctx* ctx, duration_t* d)
{
    int32_t sec = 0;
    uint32_t nsec = 0;
    // Both words must be there before *d is touched; otherwise the default set beforehand stays in
    // force.
    if (!mcdr_deserialize_int32_t(&v, &sec) || !mcdr_deserialize_uint32_t(&v, &nsec)) return false;
    d->seconds = sec;
    d->nanosec = nsec;
    // RTPS counts the second word in units of 1/2^32 second, so half a second arrives as
    // 0x80000000 and needs converting. Peers of our own vendor send nanoseconds, which are kept as
    // read.
    if (!sender_is_own_vendor(ctx)) rtps_time_fraction_to_ns(d);
    return true;
}

/* ---- participant announcement ---- */

struct pdp_state {
    // Working state for one participant announcement. The handlers fill info and props directly;
    // the remaining members matter only until the walk is over.
    const discovery_rx_ctx* ctx;
    pdp_info* info;
    rtps_property_info* props;
    // May be null when the caller does not want the status.
    uint32_t* status;
    uint8_t cursor[2]; /* pair index per unicast identifier: 0 metatraffic, 1 default */
    // Usable locators seen so far per identifier; this decides whether the cursor may still move.
    uint8_t count[2];
    // Roles found in the property list, turned into flags in info only after the whole list has
    // been accepted.
    bool saw_server;
    bool saw_client;
};

// Sets every default before parsing, so a parameter the peer leaves out keeps a defined value.
void pdp_info_reset(pdp_info* info)
{
    // The pair array belongs to the caller, so its pointer and size are saved across the memset.
    // Without an array the count becomes 0, and pdp_unicast then stores nothing.
    locator_t* pairs = info->uc_pairs;
    uint8_t pair_count = info->uc_pairs ? info->pair_count : 0;
    memset(info, 0, sizeof(*info));
    info->uc_pairs = pairs;
    info->pair_count = pair_count;
    info->proto_ver = PROTOCOLVERSION;
    info->vendor_id = VENDOR_UNKNOWN;
    info->guid = GUID_UNKNOWN;
    info->lease_duration = SPDP_DEFAULT_REMOTE_LEASE_DURATION;
    locator_set_invalid(&info->meta_mc_loc);
    locator_set_invalid(&info->dfl_mc_loc);
    // Each pair takes two neighbouring slots: metatraffic at 2 * i and default at 2 * i + 1.
    for (uint32_t i = 0; i < 2u * pair_count; i++)
        locator_set_invalid(&pairs[i]);
}

/* Unicast slot rule: a usable locator fills the slot under the cursor of its
 * identifier and moves the cursor to the next pair; at the last pair the
 * cursor stays, so later locators replace the last one. */
pl_verdict pdp_unicast(pdp_state& st, lumo_cdr_t& v, int which)
{
    locator_t loc = {};
    if (cdr_deserialize_locator(&v, &loc) != 0) return PL_NEXT;
    pdp_info* info = st.info;
    if (info->pair_count == 0 || !locator_is_usable(st.ctx, &loc)) return PL_NEXT;
    // With two pairs, the first default locator goes to slot 1 and the second to slot 3. The
    // cursor then stays, so a third overwrites slot 3.
    info->uc_pairs[2 * st.cursor[which] + which] = loc;
    // Stops at 255. Wrapping to 0 would make the test below true again and push the cursor beyond
    // the last pair.
    if (st.count[which] < 0xff) st.count[which]++;
    if (st.count[which] < info->pair_count) st.cursor[which]++;
    return PL_NEXT;
}

pl_verdict pdp_multicast(pdp_state& st, lumo_cdr_t& v, locator_t* slot)
{
    locator_t loc = {};
    if (cdr_deserialize_locator(&v, &loc) != 0) return PL_NEXT;
    // A later usable locator replaces an earlier one; an unusable one leaves the slot alone.
    if (locator_is_usable(st.ctx, &loc)) *slot = loc;
    return PL_NEXT;
}

bool is_participant_type(const char* name)
{
    // Two spellings of the property name are accepted, with and without the underscore.
    return strcmp(name, "PARTICIPANT_TYPE") == 0 || strcmp(name, "PARTICIPANTTYPE") == 0;
}

/* One property string: uint32 L, then L bytes. The bytes are inspected where
 * they lie; *text is set when they hold a NUL. Only a structural overrun of
 * the parameter fails. */
bool property_string(lumo_cdr_t& v, const char** text, uint32_t* len)
{
    uint32_t n = 0;
    if (!mcdr_deserialize_uint32_t(&v, &n)) return false;
    // The announced length must fit before the bytes are searched or skipped.
    if (n > mcdr_buffer_remaining(&v)) return false;
    *text = (n > 0 && memchr(v.cur_pos, 0, n)) ? (const char*)v.cur_pos : nullptr;
    *len = n;
    v.cur_pos += n;
    // The cursor was moved by hand over bytes, so the record of the last item's size is brought in
    // line before the next length word is read.
    v.last_data_size = 1;
    return true;
}

pl_verdict pdp_property_list(pdp_state& st, lumo_cdr_t& v, uint16_t)
{
    /* Property names are this system's own convention. */
    if (!sender_is_own_vendor(st.ctx)) return PL_NEXT;
    rtps_property_info* props = st.props;
    // Without storage for the properties, an announcement of our own vendor that carries a list is
    // refused as a whole. Other vendors have already left above.
    if (!props->property_list) return PL_REJECT;
    uint32_t count = 0;
    // More entries than the caller has room for reject the announcement rather than being cut
    // short.
    if (!mcdr_deserialize_uint32_t(&v, &count) || count > props->max_count) return PL_REJECT;
    for (uint32_t i = 0; i < count; i++) {
        const char *name, *value;
        uint32_t name_len, value_len;
        // Both strings are read even if the entry is dropped later, because the cursor has to
        // reach the next one.
        if (!property_string(v, &name, &name_len) || !property_string(v, &value, &value_len))
            return PL_REJECT;
        // The role is looked at before the size limits below, so it is recognised even when the
        // entry itself is not stored.
        if (name && value && is_participant_type(name)) {
            if (strcmp(value, "SERVER") == 0) st.saw_server = true;
            if (strcmp(value, "CLIENT") == 0) st.saw_client = true;
        }
        // An entry with a missing NUL or an oversized string is left out, and the rest of the list
        // still counts. This is milder than a length that overruns the parameter.
        if (!name || !value || name_len > PROPERTY_MAX_LEN || value_len > PROPERTY_MAX_LEN ||
            props->valid_count >= props->max_count)
            continue;
        rtps_property* p = &props->property_list[props->valid_count++];
        // Zeroing the slot first leaves no old bytes behind the shorter strings copied next.
        memset(p, 0, sizeof(*p));
        memcpy(p->name, name, name_len);
        memcpy(p->value, value, value_len);
    }
    return PL_NEXT;
}

// What the participant announcement understands. Most handlers ignore a failed read and keep the
// default from pdp_info_reset; only an old protocol version or a bad property list rejects the
// message. A repeated simple parameter overwrites the earlier value.
const pl_rule<pdp_state> pdp_rules[] = {
    {PID_PARTICIPANT_LEASE_DURATION, 8,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         read_duration(v, st.ctx, &st.info->lease_duration);
         return PL_NEXT;
     }},
    {PID_PROTOCOL_VERSION, 2,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         rtps_version ver = {};
         mcdr_deserialize_uint8_t(&v, &ver.major);
         mcdr_deserialize_uint8_t(&v, &ver.minor);
         st.info->proto_ver = ver;
         // Only a lower major version is refused; the minor version is stored without being
         // compared.
         return ver.major < PROTOCOL_VERSION_MAJOR ? PL_REJECT : PL_NEXT;
     }},
    {PID_VENDORID, 2,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         // Stored for the caller only. Vendor-dependent decoding uses the vendor in the receive
         // context.
         mcdr_deserialize_array_uint8_t(&v, st.info->vendor_id.id, 2);
         return PL_NEXT;
     }},
    {PID_METATRAFFIC_UNICAST_LOCATOR, 24,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) { return pdp_unicast(st, v, 0); }},
    {PID_DEFAULT_UNICAST_LOCATOR, 24,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) { return pdp_unicast(st, v, 1); }},
    {PID_METATRAFFIC_MULTICAST_LOCATOR, 24,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         return pdp_multicast(st, v, &st.info->meta_mc_loc);
     }},
    {PID_DEFAULT_MULTICAST_LOCATOR, 24,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         return pdp_multicast(st, v, &st.info->dfl_mc_loc);
     }},
    {PID_EXPECTS_INLINE_QOS, 1,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         uint8_t b = 0;
         mcdr_deserialize_uint8_t(&v, &b);
         st.info->expects_inline_qos = b != 0;
         return PL_NEXT;
     }},
    {PID_PARTICIPANT_GUID, 16,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         read_guid(v, &st.info->guid);
         return PL_NEXT;
     }},
    {PID_BUILTIN_ENDPOINT_SET, 4,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         mcdr_deserialize_uint32_t(&v, &st.info->avail_builtin_eps);
         return PL_NEXT;
     }},
    {PID_PROPERTY_LIST, 4, pdp_property_list},
    {PID_ENTITY_NAME, 4,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         /* A bad name is skipped; the name stays empty. */
         read_string(v, st.info->ptcp_name, sizeof(st.info->ptcp_name));
         return PL_NEXT;
     }},
    {PID_STATUS_INFO, 4,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t len) {
         // Read only at exactly four bytes and when the caller passed a place for it.
         if (len == 4 && st.status) mcdr_deserialize_uint32_t(&v, st.status);
         return PL_NEXT;
     }},
    {PID_SESSION_ID, 8,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         uint32_t hi = 0, lo = 0;
         // The high word comes first, as in the template: the words 1 and 2 give
         // 0x0000000100000002. Both must be read, or the id stays 0.
         if (mcdr_deserialize_uint32_t(&v, &hi) && mcdr_deserialize_uint32_t(&v, &lo))
             st.info->session_id = ((uint64_t)hi << 32) | lo;
         return PL_NEXT;
     }},
    {PID_ZOL_VERTION, 4,
     [](pdp_state& st, lumo_cdr_t& v, uint16_t) {
         mcdr_deserialize_array_uint8_t(&v, (uint8_t*)&st.info->zol_version, 4);
         return PL_NEXT;
     }},
};

/* ---- endpoint announcement ---- */

struct edp_state {
    // Working state for one endpoint announcement.
    const discovery_rx_ctx* ctx;
    endpoint_info* info;
    // Counts every usable unicast locator, although info keeps only the last one;
    // sedp_edp_deserialize derives backup_enabled from it.
    uint32_t uc_count;
};

// Turns a failed string into a rejected announcement, because endpoints are described by these
// names. A bad participant name, by contrast, is merely skipped.
pl_verdict edp_string(lumo_cdr_t& v, char* dst, size_t cap, const char* too_long,
                      const char* malformed)
{
    switch (read_string(v, dst, cap)) {
    case STR_OK:
        return PL_NEXT;
    case STR_TOO_LONG:
        pr_rx(rx_faults_current(), RX_FAULT_EDP_STRING, "%s", too_long);
        return PL_REJECT;
    default:
        pr_rx(rx_faults_current(), RX_FAULT_EDP_STRING, "%s", malformed);
        return PL_REJECT;
    }
}

uint16_t low2(uint32_t v)
{
    // Keeps the two lowest bits, so a stored kind is always 0 to 3: a received 6 becomes 2.
    return (uint16_t)(v & 3u);
}

// What the endpoint announcement understands. Malformed strings reject the message, while a failed
// read of any other value leaves the preset from endpoint_info_preset in place.
const pl_rule<edp_state> edp_rules[] = {
    {PID_TOPIC_NAME, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         return edp_string(v, st.info->topic_name, sizeof(st.info->topic_name),
                           "the topic name is too long in edp\n",
                           "the topic name is malformed in edp\n");
     }},
    {PID_TYPE_NAME, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         return edp_string(v, st.info->type_name, sizeof(st.info->type_name),
                           "the type name is too long in edp\n",
                           "the type name is malformed in edp\n");
     }},
    {PID_CRC16_IDL, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         return edp_string(v, st.info->crc16, sizeof(st.info->crc16),
                           "Fail to deserialize crc16 for it's too long.\n",
                           "Fail to deserialize crc16 for it's malformed.\n");
     }},
    {PID_RELIABILITY, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         uint32_t k = 0;
         // Assigned only after a successful read, so the preset is not replaced by 0.
         if (mcdr_deserialize_uint32_t(&v, &k)) st.info->qos.reliability_kind = low2(k);
         return PL_NEXT;
     }},
    {PID_DURABILITY, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         uint32_t k = 0;
         if (mcdr_deserialize_uint32_t(&v, &k)) st.info->qos.durability_kind = low2(k);
         return PL_NEXT;
     }},
    {PID_OWNERSHIP, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         uint32_t k = 0;
         if (mcdr_deserialize_uint32_t(&v, &k)) st.info->qos.ownership_kind = low2(k);
         return PL_NEXT;
     }},
    {PID_LIVELINESS, 12,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         // The 12 bytes are a 4-byte kind followed by an 8-byte duration, so the kind has to be
         // read first.
         uint32_t k = 0;
         if (mcdr_deserialize_uint32_t(&v, &k)) st.info->qos.liveliness_kind = low2(k);
         read_duration(v, st.ctx, &st.info->liveliness.lease_duration);
         return PL_NEXT;
     }},
    {PID_DEADLINE, 8,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         read_duration(v, st.ctx, &st.info->deadline.duration);
         return PL_NEXT;
     }},
    {PID_OWNERSHIP_STRENGTH, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         mcdr_deserialize_uint32_t(&v, &st.info->ownership_strength);
         return PL_NEXT;
     }},
    {PID_UNICAST_LOCATOR, 24,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         locator_t loc = {};
         // The last usable locator wins. Those the transport cannot use are neither stored nor
         // counted.
         if (cdr_deserialize_locator(&v, &loc) == 0 && locator_is_usable(st.ctx, &loc)) {
             st.info->uc = loc;
             st.uc_count++;
         }
         return PL_NEXT;
     }},
    {PID_MULTICAST_LOCATOR, 24,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         locator_t loc = {};
         if (cdr_deserialize_locator(&v, &loc) == 0 && locator_is_usable(st.ctx, &loc))
             st.info->mc = loc;
         return PL_NEXT;
     }},
    {PID_ENDPOINT_GUID, 16,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         read_guid(v, &st.info->ep_guid);
         return PL_NEXT;
     }},
    {PID_KEY_HASH, 16,
     [](edp_state& st, lumo_cdr_t& v, uint16_t len) {
         // Kept apart from the endpoint GUID above. An offline message from
         // cdr_serialize_sedp_edp_offline carries its GUID only here.
         if (len == 16) read_guid(v, &st.info->guid_from_key_hash);
         return PL_NEXT;
     }},
    {PID_STATUS_INFO, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t len) {
         if (len == 4) mcdr_deserialize_uint32_t(&v, &st.info->status_info);
         return PL_NEXT;
     }},
    {PID_E2E_PROTECTION, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         // Any value other than 0 switches protection on.
         uint32_t on = 0;
         if (mcdr_deserialize_uint32_t(&v, &on)) st.info->e2e.e2e_protection = on != 0;
         return PL_NEXT;
     }},
    {PID_AGENT_ENDPOINT, 4,
     [](edp_state& st, lumo_cdr_t& v, uint16_t) {
         mcdr_deserialize_uint32_t(&v, &st.info->agent_flag);
         return PL_NEXT;
     }},
};

/* RTPS defaults for every QoS a peer may leave out. */
void endpoint_info_preset(endpoint_info* info, bool is_publication)
{
    memset(info, 0, sizeof(*info));
    // The default depends on the side that is announced: a writer counts as reliable, a reader as
    // best effort.
    info->qos.reliability_kind = is_publication ? RELIABLE : BEST_EFFORT;
    info->qos.durability_kind = DURABILITY_KIND_VOLATILE;
    info->qos.ownership_kind = OWNERSHIP_KIND_SHARED;
    info->qos.liveliness_kind = LIVELINESS_KIND_AUTOMATIC;
    // The memset left these durations at zero, which is not the default; a peer that names no
    // deadline or lease has no limit.
    info->deadline.duration = RTPS_TIME_INFINITE;
    info->liveliness.lease_duration = RTPS_TIME_INFINITE;
    info->liveliness.announcement_period = RTPS_TIME_INFINITE;
    locator_set_invalid(&info->uc);
    locator_set_invalid(&info->mc);
}

/* ---- inline QoS ---- */

struct inlineqos_state {
    // The GUID is written straight to the caller, while the status is returned only when the list
    // ends properly.
    rtps_guid* guid;
    uint32_t status;
};

// Inline QoS uses only the key hash and the status; everything else in the list is stepped over.
const pl_rule<inlineqos_state> inlineqos_rules[] = {
    {PID_KEY_HASH, 16,
     [](inlineqos_state& st, lumo_cdr_t& v, uint16_t len) {
         if (len == 16) read_guid(v, st.guid);
         return PL_NEXT;
     }},
    {PID_STATUS_INFO, 4,
     [](inlineqos_state& st, lumo_cdr_t& v, uint16_t len) {
         /* The flags live in the last of the four octets. */
         if (len == 4) st.status = v.cur_pos[3];
         return PL_NEXT;
     }},
};

} // namespace

/* ======================= writers ======================= */

void discovery_package_template_init(discovery_edp* edp, const rtps_guid_prefix* prefix)
{
    if (!edp || !prefix) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return;
    }
    // Only the prefix is the same for all endpoints, so it is set once here.
    // cdr_serialize_sedp_edp fills in the entity id of both GUIDs for each endpoint it announces.
    edp->key_hash_value.prefix = *prefix;
    edp->guid_kind.prefix = *prefix;
}

uint32_t cdr_serialize_name_length(uint32_t len)
{
    // Header, character count and padded text: "abc" takes 4 + 4 + 4 = 12 bytes, "abcd" takes 16.
    return 4 + 4 + padded_string(len);
}

// Returns 0 on success, -1 for a missing argument and -2 when the string does not fit.
int32_t cdr_serialize_name(lumo_cdr_t* cdr, const char* str, uint16_t pid)
{
    if (!cdr || !str) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    size_t n = strlen(str);
    // The parameter length has 16 bits. At the limit of 0xFFF0 characters the value takes 0xFFF8
    // bytes, which still fits. Setting the error flag also stops later puts on this buffer.
    if (n > NAME_MAX_CHARS) {
        cdr->error = true;
        return -2;
    }
    uint32_t body = padded_string((uint32_t)n);
    // Room for the whole parameter is checked up front, so a full buffer does not end in half a
    // string.
    if (!mcdr_check_buffer(cdr, 8 + body)) return -2;
    // The count includes the NUL but not the padding: "abcd" is sent with length 12, count 5, the
    // four letters and four zeros.
    bool ok = put_param(cdr, pid, (uint16_t)(4 + body)) && put_u32(cdr, (uint32_t)n + 1) &&
              put(cdr, str, n) && put_zero(cdr, body - n);
    return ok ? 0 : -2;
}

uint32_t cdr_serialize_locator_length(void)
{
    return LOCATOR_PARAM_SIZE;
}

int32_t cdr_serialize_locator(lumo_cdr_t* cdr, const locator_t* loc, uint16_t pid)
{
    if (!cdr || !loc) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    // Puts 28 bytes in all: a 4-byte header and 24 bytes of value.
    if (!mcdr_check_buffer(cdr, LOCATOR_PARAM_SIZE)) return -2;
    // The address field has 16 bytes, and an IPv4 address sits in its last four, hence the 12
    // zeros. cdr_deserialize_locator reads it back from offset 20.
    bool ok = put_param(cdr, pid, 24) && put_u32(cdr, loc->kind) && put_u32(cdr, loc->port) &&
              put_zero(cdr, 12) && put(cdr, loc->ipv4_addr, 4);
    return ok ? 0 : -2;
}

uint32_t calc_property_msg_length(const rtps_property* property, int32_t count)
{
    return property_list_bytes(property, count) & 0xFFFFu;
}

// The two failures differ for the caller: -1 means there was no usable list and nothing was
// written, -2 means it did not fit.
int32_t cdr_serialize_static_property(lumo_cdr_t* cdr, const rtps_property* property, int32_t count)
{
    if (!cdr || !property_count_ok(property, count)) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    uint32_t len = property_list_bytes(property, count);
    // A list longer than 16 bits can express is refused instead of being sent with a shortened
    // length.
    if (len > 0xFFFFu || !mcdr_check_buffer(cdr, 4 + len)) return -2;
    uint32_t valid = 0;
    // Counts exactly the entries the loop below writes. Including a skipped one would send the
    // receiver looking for strings that are not there.
    for (int32_t i = 0; i < count; i++)
        valid += property_is_valid(&property[i]) ? 1 : 0;
    bool ok = put_param(cdr, PID_PROPERTY_LIST, (uint16_t)len) && put_u32(cdr, valid);
    for (int32_t i = 0; ok && i < count; i++) {
        const rtps_property* p = &property[i];
        if (!property_is_valid(p)) continue;
        /* The array bytes after the NUL are not sent: zeros take their place. */
        for (const char* s : {p->name, p->value}) {
            uint32_t n = (uint32_t)strlen(s);
            uint32_t l = padded_string(n);
            // Unlike names, a property string announces its padded length: "ab" is sent as 4, then
            // a, b and two zeros. The next length word therefore starts aligned, and the receiver
            // finds the end of the text by its NUL.
            ok = ok && put_u32(cdr, l) && put(cdr, s, n) && put_zero(cdr, l - n);
        }
    }
    return ok ? 0 : -2;
}

// Adds up what cdr_serialize_spdp_pdp will write, under the same conditions. A change to one of
// the two needs the same change in the other. A result of 0 means that no announcement can be
// made.
uint32_t cdr_serialize_spdp_pdp_length(const discovery_local* local, const rtps_property* property,
                                       int32_t count)
{
    /* A missing property array only means no properties, as in the writer. */
    if (!local) return 0;
    // A missing name counts as empty and still takes a 12-byte parameter.
    int32_t name_len = bounded_len(local->name ? local->name : "", MAX_PCTP_NAME_LEN);
    if (name_len < 0) return 0;
    uint32_t len = DISCOVERY_PDP_TEMPLATE_SIZE + LOCATOR_PARAM_SIZE * pdp_locator_count(local) +
                   cdr_serialize_name_length((uint32_t)name_len) + SENTINEL_SIZE;
    // The 4 is the parameter header. A list the writer would turn down adds nothing here either.
    if (local->edp_type == STATIC_EDP && property_count_ok(property, count))
        len += 4 + calc_property_msg_length(property, count);
    if (local->security_params != nullptr) len += local->security_params_len;
    return len;
}

// Writes the template, locators, name, optional properties, security parameters and sentinel, in
// that order. After -2, bytes already put stay in the buffer, so the caller must not send it.
int32_t cdr_serialize_spdp_pdp(lumo_cdr_t* cdr, const discovery_local* local,
                               const rtps_property* property, int32_t count)
{
    if (!cdr || !local || !local->pdp_template) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    const char* name = local->name ? local->name : "";
    if (bounded_len(name, MAX_PCTP_NAME_LEN) < 0) {
        pr_err(ERR_INVALID, "participant name is not terminated");
        return -2;
    }

    /* Template: the per-send fields, then one copy. */
    if (mcdr_buffer_remaining(cdr) < DISCOVERY_PDP_TEMPLATE_SIZE || cdr->error) {
        pr_err(ERR_NOMEM, "buffer remaining is not enough");
        return -2;
    }
    // The template is changed in place on every call, so two calls using the same one must not
    // overlap.
    discovery_pdp* t = local->pdp_template;
    t->ptcp_lease_duration_value = local->lease_duration;
    t->ptcp_guid_value.prefix = local->guid_prefix;
    t->ptcp_guid_value.eid = ENTITYID_BUILD_IN_PARTICIPANT;
    // The 64-bit id is split into two words, high first, to match the reader for PID_SESSION_ID.
    t->session_id_value_hi = (uint32_t)(local->session_id >> 32);
    t->session_id_value_lo = (uint32_t)local->session_id;
    if (!put_template(cdr, t, pdp_le_fields)) return -2;

    transport* trans = local->trans;
    if (trans && trans->serialize_locator) {
        // The null attribute pointer asks for the participant's own locators rather than those of
        // an endpoint. One call may put several, one for each link.
        for (uint16_t pid : {PID_DEFAULT_UNICAST_LOCATOR, PID_METATRAFFIC_UNICAST_LOCATOR,
                             PID_METATRAFFIC_MULTICAST_LOCATOR}) {
            if (trans->serialize_locator(trans, cdr, nullptr, pid) != 0 || cdr->error) return -2;
        }
    }

    if (cdr_serialize_name(cdr, name, PID_ENTITY_NAME) != 0) return -2;

    if (local->edp_type == STATIC_EDP) {
        int32_t ret = cdr_serialize_static_property(cdr, property, count);
        if (ret == -2) return -2;
        /* -1 was logged; the announcement goes out without properties. */
    }
    if (local->security_params != nullptr &&
        (local->security_params_len % 4 != 0 ||
         !put(cdr, local->security_params, local->security_params_len)))
        return -2;
    // Without the sentinel the receiver's walk ends as truncated and the whole announcement is
    // dropped.
    if (!put_sentinel(cdr) || cdr->error) return -2;
    return 0;
}

// Mirrors cdr_serialize_sedp_edp; both take their strings from edp_strings_of, so they reject the
// same endpoints. Returns 0 when no announcement can be made.
uint32_t cdr_serialize_sedp_edp_length(const discovery_local* local, const endpoint_attr* attr)
{
    if (!attr) {
        pr_err(ERR_INVALID, "attr is null");
        return 0;
    }
    if (!local) return 0;
    edp_strings s = edp_strings_of(attr);
    if (!s.ok) return 0;
    // The crc16 parameter is always counted, even when empty, because the writer always sends it.
    // The type name is added only if there is one.
    uint32_t len = DISCOVERY_EDP_TEMPLATE_SIZE +
                   LOCATOR_PARAM_SIZE * edp_locator_count(local, attr) + SENTINEL_SIZE +
                   cdr_serialize_name_length((uint32_t)strlen(s.topic)) +
                   cdr_serialize_name_length((uint32_t)strlen(s.crc16));
    if (s.type) len += cdr_serialize_name_length((uint32_t)strlen(s.type));
    return len;
}

int32_t cdr_serialize_sedp_edp(lumo_cdr_t* cdr, const discovery_local* local,
                               const endpoint_attr* attr, rtps_entity_id eid)
{
    if (!cdr || !local || !attr || !local->edp_template) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    edp_strings s = edp_strings_of(attr);
    if (!s.ok) {
        pr_err(ERR_INVALID, "topic or type name of endpoint %u is not terminated",
               (unsigned)attr->entity_id);
        return -2;
    }
    if (mcdr_buffer_remaining(cdr) < DISCOVERY_EDP_TEMPLATE_SIZE || cdr->error) return -2;

    // Shared by all endpoints and overwritten here, so every field that differs between endpoints
    // must be set below, or the value of the previous one would go out.
    discovery_edp* t = local->edp_template;
    // The key hash and the endpoint GUID carry the same identity, so both get the entity id.
    t->key_hash_value.eid = eid;
    t->guid_kind.eid = eid;
    t->reliability_kind = attr->qos.reliability_kind;
    t->durability_kind = attr->qos.durability_kind;
    t->liveliness_kind = attr->qos.liveliness_kind;
    t->ownership_kind = attr->qos.ownership_kind;
    t->deadline_kind = attr->deadline.duration;
    t->lease_duration = attr->liveliness.lease_duration;
    t->ownership_strength_value = attr->ownership_strength.value;
    // Reduced to exactly 0 or 1 for the wire.
    t->e2e_kind = attr->e2e.e2e_protection ? 1u : 0u;
    t->agent_value = attr->agent_flag;
    if (!put_template(cdr, t, edp_le_fields)) return -2;

    transport* trans = local->trans;
    // Passing the attributes lets the transport choose this endpoint's locators; their number has
    // to match edp_locator_count.
    if (trans && trans->serialize_locator &&
        trans->serialize_locator(trans, cdr, attr, PID_UNICAST_LOCATOR) != 0) {
        pr_err(ERR_NOMEM, "Fail to serialize locator of ptcp (%s)", local->name ? local->name : "");
        return -2;
    }
    if (cdr_serialize_name(cdr, s.topic, PID_TOPIC_NAME) != 0) {
        pr_err(ERR_NOMEM, "fail to serialize topic (%s)", s.topic);
        return -2;
    }
    if (s.type && cdr_serialize_name(cdr, s.type, PID_TYPE_NAME) != 0) {
        pr_err(ERR_NOMEM, "fail to serialize type (%s)", s.type);
        return -2;
    }
    if (cdr_serialize_name(cdr, s.crc16, PID_CRC16_IDL) != 0) {
        pr_err(ERR_NOMEM, "fail to serialize crc16 (%s)", s.crc16);
        return -2;
    }
    if (!put_sentinel(cdr) || cdr->error) return -2;
    return 0;
}

namespace
{

/* 00 03 00 00, a 16-byte GUID parameter, status info 3, sentinel. */
int32_t serialize_offline(lumo_cdr_t* cdr, uint16_t guid_pid, const rtps_guid_prefix* prefix,
                          rtps_entity_id eid)
{
    static const uint8_t encapsulation[4] = {0x00, 0x03, 0x00, 0x00};
    // Written as raw octets because the flags belong in the last one, where the inline QoS reader
    // looks. put_u32 would place the 3 in the first.
    static const uint8_t disposed_unregistered[4] = {0x00, 0x00, 0x00, 0x03};
    // The message takes 36 bytes: 4 of encapsulation, 20 for the GUID parameter, 8 for the status
    // and 4 for the sentinel.
    if (!mcdr_check_buffer(cdr, DISCOVERY_OFFLINE_SIZE)) return -2;
    // Prefix and entity id lie next to each other and are copied as bytes, with no order
    // conversion.
    rtps_guid guid = {*prefix, eid};
    bool ok = put(cdr, encapsulation, 4) && put_param(cdr, guid_pid, 16) &&
              put(cdr, &guid, sizeof(guid)) && put_param(cdr, PID_STATUS_INFO, 4) &&
              put(cdr, disposed_unregistered, 4) && put_sentinel(cdr);
    return ok && !cdr->error ? 0 : -2;
}

} // namespace

int32_t cdr_serialize_spdp_pdp_offline(lumo_cdr_t* cdr, const rtps_guid_prefix* prefix)
{
    if (!cdr || !prefix) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    return serialize_offline(cdr, PID_PARTICIPANT_GUID, prefix, ENTITYID_BUILD_IN_PARTICIPANT);
}

int32_t cdr_serialize_sedp_edp_offline(lumo_cdr_t* cdr, const rtps_guid_prefix* prefix,
                                       rtps_entity_id eid)
{
    if (!cdr || !prefix) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    // An endpoint is named by its key hash here, while the participant message uses its GUID
    // parameter.
    return serialize_offline(cdr, PID_KEY_HASH, prefix, eid);
}

uint32_t cdr_serialize_sedp_offline_edp_length(void)
{
    return DISCOVERY_OFFLINE_SIZE;
}

// Not a parameter list: after the encapsulation come the handle bytes as given and a zeroed
// reserve, without a sentinel.
int32_t cdr_serialize_liveliness_msg(lumo_cdr_t* cdr,
                                     const uint8_t instance_handle[INSTANCE_HANDLE_SIZE])
{
    static const uint8_t encapsulation[4] = {0x00, 0x03, 0x00, 0x00};
    if (!cdr || !instance_handle) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    if (!mcdr_check_buffer(cdr, MAX_ANNOUNCE_SIZE)) return -2;
    bool ok = put(cdr, encapsulation, 4) && put(cdr, instance_handle, INSTANCE_HANDLE_SIZE) &&
              put_zero(cdr, RESERVE_SIZE);
    return ok ? 0 : -2;
}

/* ======================= readers ======================= */

int32_t cdr_deserialize_locator(lumo_cdr_t* cdr, locator_t* loc)
{
    if (!cdr || !loc) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -1;
    }
    // Wants the full 24 bytes before reading, because the loads below do no checking of their own.
    if (cdr->error || mcdr_buffer_remaining(cdr) < sizeof(rtps_locator)) return -2;
    const uint8_t* p = cdr->cur_pos;
    uint32_t kind = load_u32(p, cdr->is_le);
    uint32_t port = load_u32(p + 4, cdr->is_le);
    // The locator is consumed before its kind is judged. Unknown kinds and bad ports therefore
    // also return 0, with loc marked invalid, and the caller has to check the kind.
    cdr->cur_pos += sizeof(rtps_locator);
    cdr->last_data_size = 4;
    switch (kind) {
    case LOCATOR_KIND_UDPv4:
        /* Port 0 and ports beyond 16 bits cannot be addressed. */
        if (port == 0 || port > 0xFFFFu) {
            locator_set_invalid(loc);
            break;
        }
        loc->kind = LOCATOR_KIND_UDPv4;
        loc->port = (uint16_t)port;
        // Skips the kind, the port and the 12 leading address bytes.
        memcpy(loc->ipv4_addr, p + 20, 4);
        break;
    case LOCATOR_KIND_LOCAL:
    case LOCATOR_KIND_IPC:
    case LOCATOR_KIND_UDS:
        // Only the kind is set for these; port and address stay as the caller left them, which is
        // why the callers here start from a zeroed locator.
        loc->kind = (uint16_t)kind;
        break;
    default:
        locator_set_invalid(loc);
        break;
    }
    return 0;
}

bool cdr_deserialize_ptcp_proxy(lumo_cdr_t* cdr, const discovery_rx_ctx* ctx, pdp_info* info,
                                rtps_property_info* props, uint32_t* status)
{
    if (!cdr || !ctx || !info || !props) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return false;
    }
    // Defaults come first, since the handlers write only what the peer sent. After a false return,
    // info may be partly filled and must not be used.
    pdp_info_reset(info);
    props->valid_count = 0;

    pdp_state st = {};
    st.ctx = ctx;
    st.info = info;
    st.props = props;
    st.status = status;
    // Vendor parameters are read only from our own vendor. The null text keeps a bad length
    // silent, so the fault kind beside it is not used.
    const pl_walk_opts opts = {sender_is_own_vendor(ctx), true, nullptr, RX_FAULT_KINDS};
    if (pl_walk(cdr, st, pdp_rules, opts) != PL_END_SENTINEL) return false;

    /* A discovery server or client is usable without unicast locators. */
    if (st.saw_server) {
        // If both roles were announced, the server role wins because it is tested first.
        info->dserver_flag = true;
        return true;
    }
    if (st.saw_client) {
        info->dclient_flag = true;
        return true;
    }
    // An ordinary peer needs the first pair complete, both metatraffic and default, or it could
    // not be reached for discovery or for data.
    return info->pair_count > 0 && locator_has_valid_kind(&info->uc_pairs[0]) &&
           locator_has_valid_kind(&info->uc_pairs[1]);
}

bool sedp_edp_deserialize(lumo_cdr_t* cdr, const discovery_rx_ctx* ctx, endpoint_info* info,
                          bool is_publication)
{
    if (!cdr || !ctx || !info) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return false;
    }
    // Has to run before the walk, which would otherwise have its results wiped.
    endpoint_info_preset(info, is_publication);
    edp_state st = {ctx, info, 0};
    const pl_walk_opts opts = {sender_is_own_vendor(ctx), true, "Data length in cdr is invalid.\n",
                               RX_FAULT_EDP_LENGTH};
    if (pl_walk(cdr, st, edp_rules, opts) != PL_END_SENTINEL) return false;
    // Exactly one usable unicast locator gives 0; none or several give 1.
    info->backup_enabled = st.uc_count == 1 ? 0 : 1;
    return true;
}

// Returns the status flags, or 0 when there are none or the list is damaged. The GUID is written
// during the walk, so it may be set even when the result is 0.
uint32_t cdr_deserialize_inlineqos(lumo_cdr_t* cdr, rtps_guid* guid)
{
    if (!cdr || !guid) return 0;
    *guid = GUID_UNKNOWN;
    inlineqos_state st = {guid, 0};
    /* Standard parameters only; the vendor flag does not matter here. */
    const pl_walk_opts opts = {false, false, "Data length in CDR is invalid.", RX_FAULT_QOS_LENGTH};
    return pl_walk(cdr, st, inlineqos_rules, opts) == PL_END_SENTINEL ? st.status : 0;
}

// Finds where a parameter list ends without interpreting it. Returns the number of bytes up to and
// including the sentinel, or -1 if none is found: a 16-byte key hash and a sentinel give 20 + 4 =
// 24.
int32_t cdr_parameter_list_end(const uint8_t* p, uint16_t size, bool le)
{
    if (p == nullptr) return -1;
    uint32_t off = 0;
    while (off + 4 <= size) {
        const uint16_t pid = load_u16(p + off, le);
        const uint16_t len = load_u16(p + off + 2, le);
        off += 4;
        // The loop condition keeps off at or below size, so the subtraction cannot wrap.
        if (len > size - off) return -1;
        off += len;
        // Tested after the length was added, so a sentinel that announces a value has it counted
        // in the result.
        if (pid == PID_SENTINEL) return (int32_t)off;
    }
    return -1;
}

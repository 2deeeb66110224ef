/*
 * Derives port numbers from domain and participant ids, and fills, classifies and compares
 * locators. The port functions return a negative error for an id or port out of range, and the
 * functions that fill a locator from a domain id pass that error on and mark the locator invalid.
 * The multicast group is parsed from its text at compile time, so a malformed setting stops the
 * build. Ports are kept in host order here; the UDP transport swaps them when it sends.
 */
#include "lumo/core/transport/locator.h"

#include <stddef.h>
#include <string.h>

#include "lumo/lumo_opts.h"
#include "lumo/utils/log.h"

namespace
{

/* The four bytes of a dotted IPv4 text as a little-endian word; 0 for
 * anything else. Lets the group be set once, as text, from the build. */
constexpr uint32_t ipv4_text_le(const char* s)
{
    uint32_t word = 0;
    for (int part = 0; part < 4; part++) {
        uint32_t v = 0;
        int digits = 0;
        // Stops after three digits, so a fourth is left standing where a dot or the end is
        // expected: "1234.1.1.1" reads 123, then meets '4' and is refused.
        for (; *s >= '0' && *s <= '9' && digits < 3; s++, digits++)
            v = v * 10 + (uint32_t)(*s - '0');
        if (digits == 0 || v > 255) return 0;
        word |= v << (8 * part);
        if (part < 3 && *s++ != '.') return 0;
    }
    return *s == '\0' ? word : 0;
}

static_assert(ipv4_text_le("239.255.0.1") == 0x0100FFEFu && ipv4_text_le("10.0.0.1") == 0x0100000Au,
              "dotted text to bytes in order");
static_assert(ipv4_text_le("1.2.3") == 0 && ipv4_text_le("1.2.3.4.5") == 0 &&
                  ipv4_text_le("1.2.3.256") == 0 && ipv4_text_le("1..2.3") == 0 &&
                  ipv4_text_le("1.2.3.4 ") == 0 && ipv4_text_le("1234.1.1.1") == 0 &&
                  ipv4_text_le("") == 0,
              "anything but four numbers up to 255 is refused");

constexpr uint32_t MULTICAST_GROUP_LE = ipv4_text_le(LUMO_MULTICAST_GROUP);
// The lowest byte is the first number of the address: 239 is 0xEF, and its upper half 0xE0 marks
// multicast. Text that the parser refused gives 0 and fails here too.
static_assert((MULTICAST_GROUP_LE & 0xF0u) == 0xE0u,
              "LUMO_MULTICAST_GROUP is a dotted IPv4 multicast address (224.0.0.0/4)");

/* Ports are computed in 32 bits and refused when they leave the 16-bit
 * range, instead of wrapping onto another domain's ports. */
int32_t port_of(uint32_t domain_id, uint32_t offset)
{
    // Tested before the multiplication, since a huge id could wrap the 32-bit product and come
    // back as a port that looks valid.
    if (domain_id > DOMAIN_ID_MAX) return -ERR_INVALID;
    const uint32_t port = RTPS_PORT_BASE + RTPS_PORT_DG * domain_id + offset;
    // 65535 still passes and 65536 is refused. A good port is never negative, so callers can tell
    // errors by the sign.
    if (port > 0xFFFFu) return -ERR_INVALID;
    return (int32_t)port;
}

int32_t unicast_port_of(uint32_t domain_id, uint32_t participant_id, uint32_t offset)
{
    // The participant limit is exclusive, while the domain limit in port_of is inclusive.
    if (participant_id >= PARTICIPANT_ID_MAX) return -ERR_INVALID;
    return port_of(domain_id, offset + RTPS_PORT_PG * participant_id);
}

bool locator_kind_is(const locator_t* loc, LocatorKind_t kind)
{
    return loc != NULL && loc->kind == (uint16_t)kind;
}

} // namespace

extern "C" {

const uint8_t mulicast_ip[4] = {(uint8_t)MULTICAST_GROUP_LE, (uint8_t)(MULTICAST_GROUP_LE >> 8),
                                (uint8_t)(MULTICAST_GROUP_LE >> 16),
                                (uint8_t)(MULTICAST_GROUP_LE >> 24)};
// Built with the same macro as the result of locator_get_ipv4_addr, so the two words can be
// compared directly.
const uint32_t mulicast_ip_uint32_le =
    IPV4_WORD((uint8_t)MULTICAST_GROUP_LE, (uint8_t)(MULTICAST_GROUP_LE >> 8),
              (uint8_t)(MULTICAST_GROUP_LE >> 16), (uint8_t)(MULTICAST_GROUP_LE >> 24));

int32_t locator_port_meta_multicast(uint32_t domain_id)
{
    return port_of(domain_id, RTPS_PORT_META_MC);
}

int32_t locator_port_user_multicast(uint32_t domain_id)
{
    return port_of(domain_id, RTPS_PORT_USER_MC);
}

int32_t locator_port_meta_unicast(uint32_t domain_id, uint32_t participant_id)
{
    return unicast_port_of(domain_id, participant_id, RTPS_PORT_META_UC);
}

int32_t locator_port_user_unicast(uint32_t domain_id, uint32_t participant_id)
{
    return unicast_port_of(domain_id, participant_id, RTPS_PORT_USER_UC);
}

void locator_init(locator_t* loc, int32_t kind, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                  uint16_t port)
{
    if (loc == NULL) return;
    loc->kind = (uint16_t)kind;
    loc->port = port;
    loc->ipv4_addr[0] = a;
    loc->ipv4_addr[1] = b;
    loc->ipv4_addr[2] = c;
    loc->ipv4_addr[3] = d;
}

void locator_set_invalid(locator_t* loc)
{
    // Only the kind changes. Address and port keep their old contents, so the kind has to be
    // looked at before they are used.
    if (loc != NULL) loc->kind = LOCATOR_KIND_INVALID_U16;
}

int32_t locator_init_meta_multicast(locator_t* loc, uint32_t domain_id)
{
    if (loc == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return -ERR_INVALID;
    }
    const int32_t port = locator_port_meta_multicast(domain_id);
    if (port < 0) {
        locator_set_invalid(loc);
        pr_err(ERR_INVALID, "Domain id %u has no valid port.\n", (unsigned)domain_id);
        return port;
    }
    locator_init(loc, LOCATOR_KIND_UDPv4, mulicast_ip[0], mulicast_ip[1], mulicast_ip[2],
                 mulicast_ip[3], (uint16_t)port);
    return 0;
}

int32_t locator_init_meta_uc_with_ip(locator_t* loc, const uint8_t* ip, uint32_t domain_id)
{
    if (loc == NULL || ip == NULL) {
        // Works whichever pointer is missing, because locator_set_invalid ignores NULL.
        locator_set_invalid(loc);
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return -ERR_INVALID;
    }
    // Uses the port of participant id 0; a participant that claimed another id listens on a
    // different port.
    const int32_t port = locator_port_meta_unicast(domain_id, 0);
    if (port < 0) {
        locator_set_invalid(loc);
        pr_err(ERR_INVALID, "Domain id %u has no valid port.\n", (unsigned)domain_id);
        return port;
    }
    locator_init(loc, LOCATOR_KIND_UDPv4, ip[0], ip[1], ip[2], ip[3], (uint16_t)port);
    return 0;
}

// Takes kind and address from src and replaces just the port, so the result is a multicast locator
// only if src held a group address. On an error dst is marked invalid and src is left alone.
int32_t locator_create_user_multicast(locator_t* dst, const locator_t* src, uint32_t domain_id)
{
    if (dst == NULL || src == NULL) {
        locator_set_invalid(dst);
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return -ERR_INVALID;
    }
    const int32_t port = locator_port_user_multicast(domain_id);
    if (port < 0) {
        locator_set_invalid(dst);
        pr_err(ERR_INVALID, "Domain id %u has no valid port.\n", (unsigned)domain_id);
        return port;
    }
    *dst = *src;
    dst->port = (uint16_t)port;
    return 0;
}

bool locator_is_local(const locator_t* loc)
{
    return locator_kind_is(loc, LOCATOR_KIND_LOCAL);
}

bool locator_has_valid_kind(const locator_t* loc)
{
    return locator_kind_is(loc, LOCATOR_KIND_UDPv4) || locator_kind_is(loc, LOCATOR_KIND_LOCAL) ||
           locator_kind_is(loc, LOCATOR_KIND_IPC);
}

bool locator_is_meta_multicast_port(const locator_t* loc, uint32_t domain_id)
{
    const int32_t port = locator_port_meta_multicast(domain_id);
    // Compares the port alone; neither address nor kind is looked at.
    return loc != NULL && port >= 0 && loc->port == port;
}

bool locator_is_user_multicast_port(const locator_t* loc, uint32_t domain_id)
{
    // This range test does its own port arithmetic without port_of, so it has to refuse a domain
    // id that is too large itself.
    if (loc == NULL || domain_id > DOMAIN_ID_MAX) return false;
    /* The user multicast ports sit between the SPDP port and the first
     * unicast port of the domain. */
    const uint32_t base = RTPS_PORT_BASE + RTPS_PORT_DG * domain_id;
    return loc->port >= base + RTPS_PORT_USER_MC && loc->port < base + RTPS_PORT_META_UC;
}

int32_t locator_get_port(const locator_t* loc)
{
    // -1 cannot be mistaken for a port, which is 16 bits and unsigned.
    return loc == NULL ? -1 : (int32_t)loc->port;
}

uint32_t locator_get_ipv4_addr(const locator_t* loc)
{
    if (loc == NULL) return 0;
    return IPV4_WORD(loc->ipv4_addr[0], loc->ipv4_addr[1], loc->ipv4_addr[2], loc->ipv4_addr[3]);
}

bool locator_is_zero_addr(const locator_t* loc)
{
    // The null test is needed because locator_get_ipv4_addr also returns 0 for NULL, which would
    // pass as a zero address.
    return loc != NULL && locator_get_ipv4_addr(loc) == 0;
}

bool locator_is_multicast(const locator_t* loc)
{
    // True for first bytes 224 to 239: 239 (0xEF) gives 0xE0, while 240 (0xF0) does not.
    return loc != NULL && (loc->ipv4_addr[0] & 0xF0u) == 0xE0u;
}

bool locator_is_same_address(const locator_t* loc, const locator_t* loca)
{
    return loc != NULL && loca != NULL && memcmp(loc->ipv4_addr, loca->ipv4_addr, 4) == 0;
}

void locator_dump(const locator_t* loc)
{
    (void)loc;
}

} // extern "C"

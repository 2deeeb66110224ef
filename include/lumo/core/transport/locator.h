/* Compact internal locator (kind, port, IPv4 address) and its helpers. The
 * 24-byte RTPS wire locator is produced from it only in discovery payloads. */
#ifndef LUMO_CORE_TRANSPORT_LOCATOR_H
#define LUMO_CORE_TRANSPORT_LOCATOR_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/errno.h"
#include "lumo/rte/Rte_Dds_Types.h" /* LocatorKind_t */
#include "lumo/rtps/locator.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RTPS port numbering: base + domain gain * domain + offset, unicast offsets
 * plus participant gain * participant id. */
#define RTPS_PORT_BASE 7400
#define RTPS_PORT_DG 250
#define RTPS_PORT_PG 2
#define RTPS_PORT_META_MC 0
#define RTPS_PORT_USER_MC 1
#define RTPS_PORT_META_UC 10
#define RTPS_PORT_USER_UC 11
#define DOMAIN_ID_MAX 232      /* highest domain id */
#define PARTICIPANT_ID_MAX 120 /* participant ids are below this */
#define RTPS_PORT_END (RTPS_PORT_BASE + RTPS_PORT_DG * DOMAIN_ID_MAX)

/* The word holding the address a.b.c.d in memory in that order, on a host of
 * either byte order: what the host's sockets take (lumo/port/net.h). */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define IPV4_WORD(a, b, c, d)                                                                      \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#else
#define IPV4_WORD(a, b, c, d)                                                                      \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
#endif

/* SPDP multicast group (LUMO_MULTICAST_GROUP, 239.255.0.1 by default), and
 * the same four bytes as an IPV4_WORD. */
extern const uint8_t mulicast_ip[4];
extern const uint32_t mulicast_ip_uint32_le;

/* The kind as stored in the 16-bit field. */
#define LOCATOR_KIND_INVALID_U16 ((uint16_t)0xFFFFu)

struct locator {
    uint16_t kind;
    uint16_t port;        /* host order */
    uint8_t ipv4_addr[4]; /* a.b.c.d, network order */
};
typedef struct locator locator_t;

#define LOCATOR_FMT "%d/%d.%d.%d.%d:%d"
#define LOCATOR_MEMBERS(loc)                                                                       \
    (int)(loc)->kind, (int)(loc)->ipv4_addr[0], (int)(loc)->ipv4_addr[1],                          \
        (int)(loc)->ipv4_addr[2], (int)(loc)->ipv4_addr[3], (int)(loc)->port

/* Port numbers of a domain and participant id; a negative ERR_INVALID when
 * the domain is above DOMAIN_ID_MAX, the participant id is not below
 * PARTICIPANT_ID_MAX, or the port would not fit 16 bits. */
int32_t locator_port_meta_multicast(uint32_t domain_id);
int32_t locator_port_user_multicast(uint32_t domain_id);
int32_t locator_port_meta_unicast(uint32_t domain_id, uint32_t participant_id);
int32_t locator_port_user_unicast(uint32_t domain_id, uint32_t participant_id);

void locator_init(locator_t* loc, int32_t kind, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                  uint16_t port);
void locator_set_invalid(locator_t* loc);

/* The initialisers below give 0, or a negative ERR_INVALID (locator left
 * invalid) for a null locator or a domain whose ports do not fit. */
int32_t locator_init_meta_multicast(locator_t* loc, uint32_t domain_id);
int32_t locator_init_meta_uc_with_ip(locator_t* loc, const uint8_t* ip, uint32_t domain_id);
int32_t locator_create_user_multicast(locator_t* dst, const locator_t* src, uint32_t domain_id);

bool locator_is_local(const locator_t* loc);
bool locator_has_valid_kind(const locator_t* loc);
bool locator_is_meta_multicast_port(const locator_t* loc, uint32_t domain_id);
bool locator_is_user_multicast_port(const locator_t* loc, uint32_t domain_id);
int32_t locator_get_port(const locator_t* loc);
/* The four address bytes as a word that holds them in memory in that order
 * (network order; the little-endian reading on a little-endian host); 0 for
 * null. */
uint32_t locator_get_ipv4_addr(const locator_t* loc);
bool locator_is_zero_addr(const locator_t* loc);
bool locator_is_multicast(const locator_t* loc);
bool locator_is_same_address(const locator_t* loc, const locator_t* loca);
void locator_dump(const locator_t* loc);

#ifdef __cplusplus
}
#endif

#endif

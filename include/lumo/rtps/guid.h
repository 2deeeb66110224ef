/* Identities: GUID prefix, entity id, GUID, version and vendor id. */
#ifndef LUMO_RTPS_GUID_H
#define LUMO_RTPS_GUID_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "lumo/core/types.h"
#include "lumo/rte/Rte_Dds_Types.h" /* rtps_guid_prefix, rtps_entity_id, rtps_guid */
#include "lumo/rtps/wire.h"
#include "lumo/utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Supplies the building blocks for RTPS identities: comparing, printing and numbering them, plus
   the constant ids of the built-in endpoints. The prefix, entity id and GUID records come from an
   included header, while the version and vendor records are declared here. GUID equality is built
   from the prefix and entity id tests, and the print helpers pair each format macro with its
   argument macro, so a change to one needs the same change in the other. C++ builds also check
   that the records have exactly their wire sizes. */
#define HOST_ID_OFF 0
/* The three offsets split the 12-byte prefix into 4-byte parts: bytes 0-3, 4-7 and 8-11. */
#define APP_ID_OFF 4
#define INSTANCE_ID_OFF 8

/* Two single bytes, so the record has no byte order to convert. */
struct rtps_version {
    uint8_t major;
    uint8_t minor;
};

struct rtps_vendor_id {
    uint8_t id[2];
};

#define LUMO_VENDOR_ID_HIGH 0x0F
#define LUMO_VENDOR_ID_LOW 0x02
#define PROTOCOL_VERSION_MAJOR 2
#define PROTOCOL_VERSION_MINOR 3

#define GUID_PREFIX_HOST_ID_FMT "[%02X %02X %02X %02X]"
#define GUID_PREFIX_APP_ID_FMT "[%02X %02X %02X %02X]"
#define GUID_PREFIX_INST_ID_FMT "[%02X %02X %02X %02X]"
/* Joins into one literal with twelve conversions, one for each argument that GUID_PREFIX_ARGS
   expands to. */
#define GUID_PREFIX_FMT                                                                            \
    GUID_PREFIX_HOST_ID_FMT " " GUID_PREFIX_APP_ID_FMT " " GUID_PREFIX_INST_ID_FMT
/* Key bytes first, kind after the colon: the SPDP participant writer prints as "00 01 00: C2". */
#define ENTITY_ID_FMT "%02X %02X %02X: %02X"
/* Argument lists matching the formats, for a pointer to the record. */
#define GUID_PREFIX_ARGS(p)                                                                        \
    (p)->id[0], (p)->id[1], (p)->id[2], (p)->id[3], (p)->id[4], (p)->id[5], (p)->id[6],            \
        (p)->id[7], (p)->id[8], (p)->id[9], (p)->id[10], (p)->id[11]
/* The argument is evaluated four times, so pass a plain pointer without side effects. */
#define ENTITY_ID_ARGS(e)                                                                          \
    (e)->entity_key[0], (e)->entity_key[1], (e)->entity_key[2], (e)->entity_kind

/* Brace initialiser of an entity id, usable in static tables. */
#define ENTITYID_INIT(k0, k1, k2, kind)                                                            \
    {                                                                                              \
        {(k0), (k1), (k2)}, (kind)                                                                 \
    }

static inline bool rtps_guid_prefix_equal(const struct rtps_guid_prefix* a,
                                          const struct rtps_guid_prefix* b)
{
    return memcmp(a->id, b->id, GUID_PREFIX_SIZE) == 0;
}

/* The kind counts as well as the key: the publications writer (00 00 03, c2) and reader (00 00 03,
   c7) are different entities. */
static inline bool rtps_entity_id_equal(const struct rtps_entity_id* a,
                                        const struct rtps_entity_id* b)
{
    return a->entity_key[0] == b->entity_key[0] && a->entity_key[1] == b->entity_key[1] &&
           a->entity_key[2] == b->entity_key[2] && a->entity_kind == b->entity_kind;
}

static inline bool rtps_guid_equal(const struct rtps_guid* a, const struct rtps_guid* b)
{
    /* The entity ids are compared only when the prefixes match. */
    return rtps_guid_prefix_equal(&a->prefix, &b->prefix) && rtps_entity_id_equal(&a->eid, &b->eid);
}

/* The 16-bit endpoint number of a user entity: key[1] high, key[2] low. */
static inline uint32_t rtps_entity_id_get_key(const struct rtps_entity_id* id)
{
    return ((uint32_t)id->entity_key[1] << 8) | id->entity_key[2];
}

/* Changes only the low two key bytes; entity_key[0] and entity_kind keep their values, so the
   caller must set those separately. Bits above 16 are dropped: 0x12345 is stored as 23 45 and
   reads back as 0x2345. */
static inline void rtps_entity_id_set_key(struct rtps_entity_id* id, uint32_t key)
{
    id->entity_key[1] = (uint8_t)((key >> 8) & 0xff);
    id->entity_key[2] = (uint8_t)(key & 0xff);
}

static inline void rtps_guid_prefix_print(const struct rtps_guid_prefix* p)
{
    pr_info("guid prefix: " GUID_PREFIX_FMT "\n", GUID_PREFIX_ARGS(p));
}

static inline void rtps_entity_id_print(const struct rtps_entity_id* e)
{
    pr_info("entity id: " ENTITY_ID_FMT "\n", ENTITY_ID_ARGS(e));
}

static inline void rtps_guid_print(const struct rtps_guid* g)
{
    pr_info("guid: " GUID_PREFIX_FMT " " ENTITY_ID_FMT "\n", GUID_PREFIX_ARGS(&g->prefix),
            ENTITY_ID_ARGS(&g->eid));
}

#ifdef __cplusplus
/* Padding or a widened field would break the wire layout, and here it stops the build. A build
   with only C sources does not run these checks. */
static_assert(sizeof(struct rtps_guid_prefix) == 12, "guid prefix wire size");
static_assert(sizeof(struct rtps_entity_id) == 4, "entity id wire size");
static_assert(sizeof(struct rtps_guid) == 16, "guid wire size");
static_assert(sizeof(struct rtps_version) == 2 && sizeof(struct rtps_vendor_id) == 2,
              "version and vendor wire size");
}
#endif

LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_UNKNOWN = ENTITYID_INIT(0x00, 0x00, 0x00, 0x00);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_BUILD_IN_PARTICIPANT =
    ENTITYID_INIT(0x00, 0x00, 0x01, 0xc1);
/* In the built-in discovery and message pairs, writer and reader share a key and differ only in
   kind, c2 against c7. */
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SEDP_BUILTIN_TOPIC_WRITER =
    ENTITYID_INIT(0x00, 0x00, 0x02, 0xc2);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SEDP_BUILTIN_TOPIC_READER =
    ENTITYID_INIT(0x00, 0x00, 0x02, 0xc7);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER =
    ENTITYID_INIT(0x00, 0x00, 0x03, 0xc2);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER =
    ENTITYID_INIT(0x00, 0x00, 0x03, 0xc7);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER =
    ENTITYID_INIT(0x00, 0x00, 0x04, 0xc2);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER =
    ENTITYID_INIT(0x00, 0x00, 0x04, 0xc7);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER =
    ENTITYID_INIT(0x00, 0x01, 0x00, 0xc2);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER =
    ENTITYID_INIT(0x00, 0x01, 0x00, 0xc7);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER =
    ENTITYID_INIT(0x00, 0x02, 0x00, 0xc2);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER =
    ENTITYID_INIT(0x00, 0x02, 0x00, 0xc7);
/* The diagnostic pairs use the kinds for topics without a key, c3 for writers and c4 for readers.
   Request and reply differ in the last key byte, so rtps_entity_id_get_key gives 0x0300 and
   0x0301. */
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_DIAG_REQUEST_WRITER =
    ENTITYID_INIT(0x00, 0x03, 0x00, 0xc3);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_DIAG_REQUEST_READER =
    ENTITYID_INIT(0x00, 0x03, 0x00, 0xc4);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_DIAG_REPLY_WRITER =
    ENTITYID_INIT(0x00, 0x03, 0x01, 0xc3);
LUMO_WIRE_CONST struct rtps_entity_id ENTITYID_DIAG_REPLY_READER =
    ENTITYID_INIT(0x00, 0x03, 0x01, 0xc4);

LUMO_WIRE_CONST struct rtps_guid_prefix GUIDPREFIX_UNKNOWN = {{0}};
/* The extra brace level is needed because the prefix is a record that itself wraps an array; bytes
   not listed are set to zero. */
LUMO_WIRE_CONST struct rtps_guid GUID_UNKNOWN = {{{0}}, ENTITYID_INIT(0, 0, 0, 0)};
LUMO_WIRE_CONST struct rtps_version PROTOCOLVERSION = {PROTOCOL_VERSION_MAJOR,
                                                       PROTOCOL_VERSION_MINOR};
LUMO_WIRE_CONST struct rtps_vendor_id VENDOR_ID = {{LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW}};
LUMO_WIRE_CONST struct rtps_vendor_id VENDOR_UNKNOWN = {{0x00, 0x00}};

#endif

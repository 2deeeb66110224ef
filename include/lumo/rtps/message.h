/* RTPS message framing: header, submessage records, ids, flags, parameter
 * ids, built-in endpoint bits, encapsulation schemes and the read cursor of
 * a received message. Every record's field order and widths are the wire
 * order and widths of the leading bytes of its submessage. */
#ifndef LUMO_RTPS_MESSAGE_H
#define LUMO_RTPS_MESSAGE_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/cdr/helpers.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/locator.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"
#include "lumo/rtps/wire.h"
#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTPS_PROTOCOL_NAME "RTPS"
#define RTPS_PROTOCOL_NAME_SIZE 4

struct message_header {
    char protocol_name[RTPS_PROTOCOL_NAME_SIZE];
    struct rtps_version protocol_version;
    struct rtps_vendor_id vendor_id;
    struct rtps_guid_prefix ptcp_guid_prefix;
};

/* octets_to_next_header: bytes of the submessage after these 4. */
struct submessage_header {
    uint8_t submessage_id;
    uint8_t flags;
    uint16_t octets_to_next_header;
};

enum submessage_id {
    PAD = 0x01,
    ACKNACK = 0x06,
    HEARTBEAT = 0x07,
    GAP = 0x08,
    INFO_TS = 0x09,
    INFO_SRC = 0x0c,
    INFO_REPLY_IP4 = 0x0d,
    INFO_DST = 0x0e,
    INFO_REPLY = 0x0f,
    NACK_FRAG = 0x12,
    HEARTBEAT_FRAG = 0x13,
    DATA = 0x15,
    DATA_FRAG = 0x16,
    INFO_E2E = 0xf0, /* vendor: E2E length and CRC of the next DATA */
};

#define FLAG_ENDIANESS 0x01
#define FLAG_BIG_ENDIAN 0x00
#define FLAG_LITTLE_ENDIAN 0x01
#define FLAG_LUMO_ENDIANESS FLAG_LITTLE_ENDIAN
#define FLAG_INVALIDATE 0x02
#define FLAG_INLINE_QOS 0x02
#define FLAG_NO_PAYLOAD 0x00
#define FLAG_DATA_PAYLOAD 0x04
#define FLAG_KEY_PAYLOAD 0x08 /* DATA: the payload is the serialized key only */
#define FLAG_FINAL 0x02
#define FLAG_HB_LIVELINESS 0x04

/* Purpose of a DATA payload, carried in extra_flags. */
#define EXTRA_FLAGS_NORMAL 0
#define EXTRA_FLAGS_RECORDER_DATA 1
#define EXTRA_FLAGS_RECORDER_CMD 2

/* The first 24 bytes of a DATA submessage. */
struct submessage_data {
    struct submessage_header header;
    uint16_t extra_flags;
    uint16_t octets_to_inlineqos;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn writer_sn;
};

/* The body of a received DATA behind its fixed part, split once by the
 * receiver: the inline QoS (a parameter list, sentinel included; empty
 * without FLAG_INLINE_QOS) and the serialized payload behind it. A list that
 * does not parse sets inline_qos_bad and leaves both parts empty. */
struct data_body {
    const uint8_t* inline_qos;
    const uint8_t* payload;
    uint16_t inline_qos_size;
    uint32_t payload_size; /* a reassembled sample may pass 64 KiB */
    bool inline_qos_bad;
};

/* The last INFO_E2E of a received message. The length keeps the full 32-bit
 * wire value so that an oversized announcement cannot pass the range check
 * after truncation. */
struct e2e_header {
    uint32_t length;
    uint32_t crc;
    bool enable;    /* an INFO_E2E was seen in this message */
    bool first_rcv; /* reserved */
};

/* The first 36 bytes of a DATA_FRAG submessage. */
struct submessage_data_frag {
    struct submessage_header header;
    uint16_t extra_flags;
    uint16_t octets_to_inlineqos;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn writer_sn;
    uint32_t fragment_starting_num; /* from 1 */
    uint16_t fragments_in_submessage;
    uint16_t fragment_size;
    uint32_t sample_size;
};

struct submessage_heartbeat {
    struct submessage_header header;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn first_sn;
    struct rtps_sn last_sn;
    int32_t msg_count;
};

/* On the wire only ceil(num_bits / 32) bitmap words are sent and msg_count
 * follows the last of them. */
struct submessage_acknack {
    struct submessage_header header;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn_set reader_sn_state;
    int32_t msg_count;
};

struct submessage_gap {
    struct submessage_header header;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn gap_start;
    struct rtps_sn_set gap_list;
};

struct submessage_time {
    struct submessage_header header;
    struct rtps_time rtps_timestamp;
};

struct submessage_e2e {
    struct submessage_header header;
    uint32_t length;
    uint32_t crc;
};

/* ---- fragmented samples, receive side ---- */

/* HEARTBEAT_FRAG: the writer holds fragments 1..last_fragment_num of writer_sn. */
struct submessage_heartbeat_frag {
    struct submessage_header header;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn writer_sn;
    uint32_t last_fragment_num;
    int32_t count;
};

/* The fragment numbers a NACK_FRAG asks for: bit i stands for base + i. */
#define FRAG_NUMBER_SET_BITS 256u
struct frag_number_set {
    uint32_t base;
    uint32_t num_bits;
    uint32_t bitmap[FRAG_NUMBER_SET_BITS / 32];
};

#define MSG_HEARTBEAT_FRAG_BODY_MIN 24

/* ---- end of fragmented samples, receive side ---- */

/* Read cursor over one received message. */
struct message_processing_info {
    uint8_t* data;
    uint16_t size;
    uint16_t next_pos;
};

/* Parameter ids. */
#define PID_PAD 0x0000
#define PID_SENTINEL 0x0001
#define PID_PARTICIPANT_LEASE_DURATION 0x0002
#define PID_TIME_BASED_FILTER 0x0004
#define PID_TOPIC_NAME 0x0005
#define PID_OWNERSHIP_STRENGTH 0x0006
#define PID_TYPE_NAME 0x0007
#define PID_METATRAFFIC_MULTICAST_IPADDRESS 0x000b
#define PID_DEFAULT_UNICAST_IPADDRESS 0x000c
#define PID_METATRAFFIC_UNICAST_PORT 0x000d
#define PID_DEFAULT_UNICAST_PORT 0x000e
#define PID_MULTICAST_IPADDRESS 0x0011
#define PID_PROTOCOL_VERSION 0x0015
#define PID_VENDORID 0x0016
#define PID_RELIABILITY 0x001a
#define PID_LIVELINESS 0x001b
#define PID_DURABILITY 0x001d
#define PID_DURABILITY_SERVICE 0x001e
#define PID_OWNERSHIP 0x001f
#define PID_PRESENTATION 0x0021
#define PID_DEADLINE 0x0023
#define PID_DESTINATION_ORDER 0x0025
#define PID_LATENCY_BUDGET 0x0027
#define PID_PARTITION 0x0029
#define PID_LIFESPAN 0x002b
#define PID_USER_DATA 0x002c
#define PID_GROUP_DATA 0x002d
#define PID_TOPIC_DATA 0x002e
#define PID_UNICAST_LOCATOR 0x002f
#define PID_MULTICAST_LOCATOR 0x0030
#define PID_DEFAULT_UNICAST_LOCATOR 0x0031
#define PID_METATRAFFIC_UNICAST_LOCATOR 0x0032
#define PID_METATRAFFIC_MULTICAST_LOCATOR 0x0033
#define PID_PARTICIPANT_MANUAL_LIVELINESS_COUNT 0x0034
#define PID_CONTENT_FILTER_PROPERTY 0x0035
#define PID_HISTORY 0x0040
#define PID_RESOURCE_LIMITS 0x0041
#define PID_EXPECTS_INLINE_QOS 0x0043
#define PID_PARTICIPANT_BUILTIN_ENDPOINTS 0x0044
#define PID_METATRAFFIC_UNICAST_IPADDRESS 0x0045
#define PID_METATRAFFIC_MULTICAST_PORT 0x0046
#define PID_DEFAULT_MULTICAST_LOCATOR 0x0048
#define PID_TRANSPORT_PRIORITY 0x0049
#define PID_PARTICIPANT_GUID 0x0050
#define PID_PARTICIPANT_ENTITYID 0x0051
#define PID_GROUP_GUID 0x0052
#define PID_GROUP_ENTITYID 0x0053
#define PID_BUILTIN_ENDPOINT_SET 0x0058
#define PID_PROPERTY_LIST 0x0059
#define PID_ENDPOINT_GUID 0x005a
#define PID_TYPE_MAX_SIZE_SERIALIZED 0x0060
#define PID_ENTITY_NAME 0x0062
#define PID_KEY_HASH 0x0070
#define PID_STATUS_INFO 0x0071

/* Vendor parameter ids. */
#define PID_E2E_PROTECTION 0x9001
#define PID_CRC16_IDL 0x9005
#define PID_SESSION_ID 0x9006
#define PID_ZOL_VERTION 0x9007
#define PID_AGENT_ENDPOINT 0x900c

/* Bits of PID_BUILTIN_ENDPOINT_SET. */
#define DISC_BIE_PARTICIPANT_ANNOUNCER 0x001u
#define DISC_BIE_PARTICIPANT_DETECTOR 0x002u
#define DISC_BIE_PUBLICATION_ANNOUNCER 0x004u
#define DISC_BIE_PUBLICATION_DETECTOR 0x008u
#define DISC_BIE_SUBSCRIPTION_ANNOUNCER 0x010u
#define DISC_BIE_SUBSCRIPTION_DETECTOR 0x020u
#define DISC_BIE_PARTICIPANT_PROXY_ANNOUNCER 0x040u
#define DISC_BIE_PARTICIPANT_PROXY_DETECTOR 0x080u
#define DISC_BIE_PARTICIPANT_STATE_ANNOUNCER 0x100u
#define DISC_BIE_PARTICIPANT_STATE_DETECTOR 0x200u
#define BIE_PARTICIPANT_MESSAGE_DATA_WRITER 0x400u
#define BIE_PARTICIPANT_MESSAGE_DATA_READER 0x800u
#define DISC_BIE_DIAG_REQUEST_WRITER 0x1000u
#define DISC_BIE_DIAG_REQUEST_READER 0x2000u
#define DISC_BIE_DIAG_REPLY_WRITER 0x4000u
#define DISC_BIE_DIAG_REPLY_READER 0x8000u

/* Encapsulation: 2 bytes identifier, 2 bytes options (the second one holds
 * the count of padding bytes appended to reach a multiple of 4). */
#define SCHEME_CDR_BE_INIT                                                                         \
    {                                                                                              \
        0x00, 0x00                                                                                 \
    }
#define SCHEME_CDR_LE_INIT                                                                         \
    {                                                                                              \
        0x00, 0x01                                                                                 \
    }
#define SCHEME_PL_CDR_BE_INIT                                                                      \
    {                                                                                              \
        0x00, 0x02                                                                                 \
    }
#define SCHEME_PL_CDR_LE_INIT                                                                      \
    {                                                                                              \
        0x00, 0x03                                                                                 \
    }
#define SCHEME_PL_CDR_LE_SIZE 2
#define ENCAPSULATION_HEADER_SIZE 4

/* Whole sizes, submessage header included. */
static inline uint16_t msg_get_header_raw_size(void)
{
    return 20;
}

static inline uint16_t msg_get_submsg_header_raw_size(void)
{
    return 4;
}

static inline uint16_t msg_get_submsg_data_raw_size(void)
{
    return 24;
}

static inline uint16_t msg_get_submsg_time_raw_size(void)
{
    return 12;
}

static inline uint16_t msg_get_submsg_heartbeat_raw_size(void)
{
    return 32;
}

static inline uint16_t msg_get_submsg_acknack_raw_size(const struct rtps_sn_set* set)
{
    return (uint16_t)(28 + rtps_sn_set_bitmap_size(set));
}

static inline uint16_t msg_get_submsg_acknack_max_size(void)
{
    return 28 + SNS_NITEMS * 4;
}

static inline uint16_t msg_get_submsg_gap_raw_size(const struct rtps_sn_set* set)
{
    return (uint16_t)(32 + rtps_sn_set_bitmap_size(set));
}

static inline uint16_t msg_get_submsg_gap_max_size(void)
{
    return 32 + SNS_NITEMS * 4;
}

static inline uint16_t msg_get_submsg_e2e_raw_size(void)
{
    return 12;
}

static inline uint8_t* msg_get_cur_pos(const struct message_processing_info* info)
{
    return info->data + info->next_pos;
}

/* 0 when the cursor has run past the end. */
static inline uint16_t msg_get_remaining_size(const struct message_processing_info* info)
{
    return info->next_pos < info->size ? (uint16_t)(info->size - info->next_pos) : 0;
}

/* Base 0 and no bits: a reader that has nothing yet asks for everything. */
static inline bool msg_acknack_is_preemtive(const struct submessage_acknack* msg)
{
    return rtps_sn_equal_zero(&msg->reader_sn_state.base) && msg->reader_sn_state.num_bits == 0;
}

/* Invalid when first <= 0, last < 0 or last < first - 1. */
static inline bool msg_submsg_heartbeat_is_invalid(const struct submessage_heartbeat* msg)
{
    if (!rtps_sn_is_nonnegative(&msg->first_sn) || rtps_sn_equal_zero(&msg->first_sn)) return true;
    if (!rtps_sn_is_nonnegative(&msg->last_sn)) return true;
    struct rtps_sn before_first = rtps_sn_sub_value(&msg->first_sn, 1);
    return rtps_sn_less(&msg->last_sn, &before_first);
}

/* Smallest body (bytes after the submessage header) of each kind the
 * receiver reads; a set adds 4 bytes per bitmap word. */
#define MSG_DATA_BODY_MIN 20
#define MSG_DATA_FRAG_BODY_MIN 32
#define MSG_HEARTBEAT_BODY_MIN 28
#define MSG_ACKNACK_BODY_MIN 24
#define MSG_GAP_BODY_MIN 28
#define MSG_TIME_BODY_MIN 8
#define MSG_E2E_BODY_MIN 8
#define MSG_INFO_DST_BODY_MIN 12
#define MSG_INFO_SRC_BODY_MIN 20

/* Submessage readers. Each takes the cursor standing on a submessage header
 * and does not move it. A reader gives false and copies nothing when the
 * submessage claims more bytes than are left or fewer than the fixed body of
 * its kind. Multi-byte fields are read in the byte order named by the
 * submessage's endianness flag (`hdr` as msg_des_submsg_header decoded it). */
bool msg_des_header(const struct message_processing_info* info, struct message_header* hdr);
bool msg_des_submsg_header(const struct message_processing_info* info,
                           struct submessage_header* hdr);
bool msg_des_submsg_data(const struct message_processing_info* info,
                         const struct submessage_header* hdr, struct submessage_data* msg);
/* DATA_FRAG: the fixed part only; the fragment numbers are not checked. */
bool msg_des_submsg_data_frag(const struct message_processing_info* info,
                              const struct submessage_header* hdr,
                              struct submessage_data_frag* msg);
bool msg_des_submsg_time_payload(const struct message_processing_info* info,
                                 const struct submessage_header* hdr, struct rtps_time* ts);
bool msg_des_submsg_heartbeat_payload(const struct message_processing_info* info,
                                      const struct submessage_header* hdr,
                                      struct submessage_heartbeat* msg);
/* A set of more than 256 bits is refused ("bitmap info error!"); bits past
 * num_bits are cleared. */
bool msg_des_submsg_acknack_payload(const struct message_processing_info* info,
                                    const struct submessage_header* hdr,
                                    struct submessage_acknack* msg);
bool msg_des_submsg_gap_payload(const struct message_processing_info* info,
                                const struct submessage_header* hdr, struct submessage_gap* msg);
bool msg_des_submsg_e2e_payload(const struct message_processing_info* info,
                                const struct submessage_header* hdr, struct submessage_e2e* msg);
/* INFO_DST: the destination prefix. */
bool msg_des_submsg_info_dst(const struct message_processing_info* info,
                             const struct submessage_header* hdr, struct rtps_guid_prefix* prefix);
/* INFO_SRC: version, vendor id and prefix of the new source into `src`. */
bool msg_des_submsg_info_src(const struct message_processing_info* info,
                             const struct submessage_header* hdr, struct message_header* src);

/* HEARTBEAT_FRAG: ids, number, last fragment number and count. */
bool msg_des_submsg_heartbeat_frag(const struct message_processing_info* info,
                                   const struct submessage_header* hdr,
                                   struct submessage_heartbeat_frag* msg);

/* Splits the `size` bytes behind a DATA's fixed part by its `flags`
 * (struct data_body). */
void msg_des_data_body(const uint8_t* data, uint16_t size, uint8_t flags, struct data_body* body);

/* Reads the encapsulation header of a parameter list: {00 03} selects
 * little-endian, {00 02} big-endian; any other identifier (or a short
 * buffer) sets the error flag and gives false. The options are skipped. */
bool msg_deser_config_opts(lumo_cdr_t* cdr);

/* ---- Fragmented samples, send side: HEARTBEAT_FRAG and NACK_FRAG ---- */

/* A set of fragment numbers (numbered from 1): bit i stands for base + i,
 * held like the sequence-number sets (word i / 32, mask 0x80000000 >> i % 32);
 * struct frag_number_set and struct submessage_heartbeat_frag are the
 * receive side's, above. */
#define FNS_NUM_BITS FRAG_NUMBER_SET_BITS
#define FNS_NITEMS ((FNS_NUM_BITS + 31) / 32)

/* NACK_FRAG: the fragments of writer_sn a reader misses. On the wire the set
 * carries ceil(num_bits / 32) words and count follows the last of them. */
struct submessage_nack_frag {
    struct submessage_header header;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct rtps_sn writer_sn;
    struct frag_number_set fragment_number_state;
    int32_t count;
};

#define MSG_HEARTBEAT_FRAG_SIZE 28 /* whole submessage */
#define MSG_NACK_FRAG_BODY_MIN 28  /* ids, sn, base, num_bits, count */
/* Bytes of a DATA_FRAG after its length field and before inline QoS or
 * payload; octets_to_inlineqos of every DATA_FRAG built here. */
#define MSG_DATA_FRAG_HEAD_SIZE 36
#define MSG_DATA_FRAG_OCTETS_TO_INLINEQOS 28

static inline bool frag_number_set_test(const struct frag_number_set* s, uint32_t i)
{
    return i < s->num_bits && (s->bitmap[i / 32] & (0x80000000u >> (i % 32))) != 0;
}

/* NACK_FRAG: a set of more than 256 bits or a base of 0 is refused; bits
 * past num_bits are cleared. */
bool msg_des_submsg_nack_frag(const struct message_processing_info* info,
                              const struct submessage_header* hdr,
                              struct submessage_nack_frag* msg);

#ifdef __cplusplus
static_assert(sizeof(struct message_header) == 20, "message header wire size");
static_assert(sizeof(struct submessage_header) == 4, "submessage header wire size");
static_assert(sizeof(struct submessage_data) == 24, "DATA fixed part");
static_assert(sizeof(struct submessage_data_frag) == 36, "DATA_FRAG fixed part");
static_assert(sizeof(struct submessage_heartbeat) == 32, "HEARTBEAT wire size");
static_assert(sizeof(struct submessage_acknack) == 60, "ACKNACK largest size");
static_assert(sizeof(struct submessage_gap) == 64, "GAP largest size");
static_assert(sizeof(struct submessage_time) == 12, "INFO_TS wire size");
static_assert(sizeof(struct submessage_e2e) == 12, "INFO_E2E wire size");
static_assert(sizeof(struct submessage_heartbeat_frag) == MSG_HEARTBEAT_FRAG_SIZE,
              "HEARTBEAT_FRAG wire size");
}
#endif

LUMO_WIRE_CONST uint8_t SCHEME_CDR_LE[2] = SCHEME_CDR_LE_INIT;
LUMO_WIRE_CONST uint8_t SCHEME_PL_CDR_LE[2] = SCHEME_PL_CDR_LE_INIT;

#endif

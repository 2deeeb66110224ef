/* Discovery payloads: the parameter lists carried by the built-in endpoints
 * (participant and endpoint announcements, their offline forms, liveliness
 * messages, inline QoS), their writers and their readers. */
#ifndef LUMO_RTPS_DISCOVERY_H
#define LUMO_RTPS_DISCOVERY_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/cdr/type_plugin.h"
#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/qos/qos.h"
#include "lumo/core/transport/locator.h"
#include "lumo/core/types.h"
#include "lumo/lumo_opts.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/time.h"
#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct transport;

#define DISCOVERY_PDP_TEMPLATE_SIZE 80
#define DISCOVERY_EDP_TEMPLATE_SIZE 128
#define DISCOVERY_OFFLINE_SIZE 36
#define RESERVE_SIZE 8
#define MAX_ANNOUNCE_SIZE 28
#define INSTANCE_HANDLE_SIZE 16

/* The diagnostic endpoints are announced when they are built in. */
#if LUMO_DIAG_REQUEST_READER_ENABLE
#define DISCOVERY_BIE_DIAG_REQUEST_READER DISC_BIE_DIAG_REQUEST_READER
#else
#define DISCOVERY_BIE_DIAG_REQUEST_READER 0u
#endif
#if LUMO_DIAG_REPLY_WRITER_ENABLE
#define DISCOVERY_BIE_DIAG_REPLY_WRITER DISC_BIE_DIAG_REPLY_WRITER
#else
#define DISCOVERY_BIE_DIAG_REPLY_WRITER 0u
#endif

/* Built-in endpoints this system announces. */
#define DISCOVERY_BUILTIN_ENDPOINT_SET                                                             \
    (DISC_BIE_PARTICIPANT_ANNOUNCER | DISC_BIE_PARTICIPANT_DETECTOR |                              \
     DISC_BIE_PUBLICATION_ANNOUNCER | DISC_BIE_PUBLICATION_DETECTOR |                              \
     DISC_BIE_SUBSCRIPTION_ANNOUNCER | DISC_BIE_SUBSCRIPTION_DETECTOR |                            \
     BIE_PARTICIPANT_MESSAGE_DATA_WRITER | BIE_PARTICIPANT_MESSAGE_DATA_READER |                   \
     DISCOVERY_BIE_DIAG_REQUEST_READER | DISCOVERY_BIE_DIAG_REPLY_WRITER)

/* Byte image of the first 80 bytes of every participant announcement
 * (numbers in host order, put little-endian). The fields marked "at send"
 * are patched per message. */
struct discovery_pdp {
    uint8_t encapsulation_kind[2];
    uint16_t encapsulation_options;
    uint16_t protocol_version_pid;
    uint16_t protocol_version_length;
    uint8_t protocol_version_major;
    uint8_t protocol_version_minor;
    uint16_t padding1;
    uint16_t vendorid_pid;
    uint16_t vendorid_length;
    uint8_t vendorid_value[2];
    uint16_t padding2;
    uint16_t lumo_version_pid;
    uint16_t lumo_version_length;
    uint8_t lumo_version_value[4];
    uint16_t builtin_endpoint_set_pid;
    uint16_t builtin_endpoint_set_length;
    uint32_t builtin_endpoint_set_value;
    uint16_t ptcp_lease_duration_pid;
    uint16_t ptcp_lease_duration_length;
    duration_t ptcp_lease_duration_value; /* at send */
    uint16_t ptcp_guid_pid;
    uint16_t ptcp_guid_length;
    struct rtps_guid ptcp_guid_value; /* prefix at send */
    uint16_t session_id_pid;
    uint16_t session_id_length;
    uint32_t session_id_value_hi; /* at send */
    uint32_t session_id_value_lo; /* at send */
};

/* Byte image of the first 128 bytes of every endpoint announcement. */
struct discovery_edp {
    uint8_t encapsulation_kind[2];
    uint16_t encapsulation_options;
    uint16_t key_hash_pid;
    uint16_t key_hash_pid_length;
    struct rtps_guid key_hash_value; /* prefix at discovery start, entity id at send */
    uint16_t guid_pid;
    uint16_t guid_pid_length;
    struct rtps_guid guid_kind; /* same GUID as key_hash_value */
    uint16_t reliability_pid;
    uint16_t reliability_pid_length;
    uint32_t reliability_kind;
    uint32_t reliability_reserve1;
    uint32_t reliability_reserve2;
    uint16_t durability_pid;
    uint16_t durability_pid_length;
    uint32_t durability_kind;
    uint16_t deadline_pid;
    uint16_t deadline_pid_length;
    duration_t deadline_kind;
    uint16_t liveliness_pid;
    uint16_t liveliness_pid_length;
    uint32_t liveliness_kind;
    duration_t lease_duration;
    uint16_t ownership_pid;
    uint16_t ownership_pid_length;
    uint32_t ownership_kind;
    uint16_t ownership_strength_pid;
    uint16_t ownership_strength_pid_length;
    uint32_t ownership_strength_value;
    uint16_t e2e_pid;
    uint16_t e2e_pid_length;
    uint32_t e2e_kind;
    uint16_t agent_pid;
    uint16_t agent_length;
    uint32_t agent_value;
};

/* Initial content of the templates, for the generated configuration. */
#define DISCOVERY_PDP_TEMPLATE_INIT                                                                \
    {                                                                                              \
        {0x00, 0x03}, 0, PID_PROTOCOL_VERSION, 4, 2, 3, 0, PID_VENDORID, 4,                        \
            {LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW}, 0, PID_ZOL_VERTION, 4, {2, 1, 0, 2},        \
            PID_BUILTIN_ENDPOINT_SET, 4, DISCOVERY_BUILTIN_ENDPOINT_SET,                           \
            PID_PARTICIPANT_LEASE_DURATION, 8, {0, 0}, PID_PARTICIPANT_GUID, 16,                   \
            {{{0}}, {{0x00, 0x00, 0x01}, 0xc1}}, PID_SESSION_ID, 8, 0, 0                           \
    }

#define DISCOVERY_EDP_TEMPLATE_INIT                                                                \
    {                                                                                              \
        {0x00, 0x03}, 0, PID_KEY_HASH, 16, {{{0}}, {{0}, 0}}, PID_ENDPOINT_GUID, 16,               \
            {{{0}}, {{0}, 0}}, PID_RELIABILITY, 12, 0, 0, 0, PID_DURABILITY, 4, 0, PID_DEADLINE,   \
            8, {0, 0}, PID_LIVELINESS, 12, 0, {0, 0}, PID_OWNERSHIP, 4, 0, PID_OWNERSHIP_STRENGTH, \
            4, 0, PID_E2E_PROTECTION, 4, 0, PID_AGENT_ENDPOINT, 4, 0                               \
    }

/* One property: name and value, each NUL-terminated within 16 bytes. */
struct rtps_property {
    char name[PROPERTY_MAX_LEN];
    char value[PROPERTY_MAX_LEN];
};

struct rtps_property_info {
    struct rtps_property* property_list;
    uint8_t valid_count;
    uint8_t max_count;
};

/* A remote endpoint as announced by an endpoint announcement. */
struct endpoint_info {
    char topic_name[MAX_TOPICNAME_LENGTH];
    char type_name[MAX_TYPENAME_LENGTH];
    uint32_t agent_flag;
    struct rtps_guid ep_guid;
    struct rtps_guid guid_from_key_hash;
    locator_t mc;
    locator_t uc;
    union ep_qos qos; /* same packing as endpoint_attr */
    struct history_policy history;
    struct reliability_policy reliability;
    struct deadline_policy deadline;
    struct liveliness_policy liveliness;
    struct e2e_policy e2e;
    uint32_t ownership_strength;
    uint32_t status_info;
    char crc16[MAX_CRC16_LENGTH];
    uint8_t locator_selector : 4;
    uint8_t backup_enabled : 1;
    uint8_t crc16_enabled : 1;
};

/* A remote participant as announced by a participant announcement. The
 * unicast locators go to caller-owned pairs: uc_pairs[2 * i] is the i-th
 * metatraffic unicast locator, uc_pairs[2 * i + 1] the i-th default one. */
struct pdp_info {
    char ptcp_name[MAX_PCTP_NAME_LEN];
    struct rtps_version proto_ver;
    struct rtps_vendor_id vendor_id;
    struct rtps_guid guid;
    uint32_t zol_version; /* the four bytes as received */
    uint32_t avail_builtin_eps;
    duration_t lease_duration;
    uint64_t session_id;
    bool expects_inline_qos;
    bool dserver_flag;
    bool dclient_flag;
    locator_t meta_mc_loc;
    locator_t dfl_mc_loc;
    locator_t* uc_pairs;
    uint8_t pair_count;
};

/* The local participant as the payload writers see it. */
struct discovery_local {
    const char* name;
    struct rtps_guid_prefix guid_prefix;
    duration_t lease_duration;
    uint64_t session_id;
    uint16_t edp_type;  /* DYNAMIC_EDP or STATIC_EDP */
    uint8_t link_count; /* locators per unicast identifier the transport writes */
    struct discovery_pdp* pdp_template;
    struct discovery_edp* edp_template;
    struct transport* trans;
    /* Parameters an authenticated participant adds to its announcement
     * (tokens, security info), serialized whole; null without security. */
    const uint8_t* security_params;
    uint32_t security_params_len; /* a multiple of 4 */
};

/* What the readers need to know about the message and the local transport. */
struct discovery_rx_ctx {
    struct transport* trans;      /* reachability test; null accepts every address */
    uint16_t locator_kind;        /* the one kind usable here: UDPv4, or IPC on that transport */
    struct rtps_vendor_id vendor; /* the sender's, from the RTPS header */
};

/* Writers: 0, -1 for a missing pointer, -2 when the stream is too small or
 * has failed. Lengths: the exact bytes the matching writer appends, header
 * included; 0 when the input cannot be written. */
void discovery_package_template_init(struct discovery_edp* edp,
                                     const struct rtps_guid_prefix* prefix);
int32_t cdr_serialize_spdp_pdp(lumo_cdr_t* cdr, const struct discovery_local* local,
                               const struct rtps_property* property, int32_t count);
uint32_t cdr_serialize_spdp_pdp_length(const struct discovery_local* local,
                                       const struct rtps_property* property, int32_t count);
uint32_t calc_property_msg_length(const struct rtps_property* property, int32_t count);
int32_t cdr_serialize_static_property(lumo_cdr_t* cdr, const struct rtps_property* property,
                                      int32_t count);
int32_t cdr_serialize_sedp_edp(lumo_cdr_t* cdr, const struct discovery_local* local,
                               const struct endpoint_attr* attr, struct rtps_entity_id eid);
uint32_t cdr_serialize_sedp_edp_length(const struct discovery_local* local,
                                       const struct endpoint_attr* attr);
int32_t cdr_serialize_spdp_pdp_offline(lumo_cdr_t* cdr, const struct rtps_guid_prefix* prefix);
int32_t cdr_serialize_sedp_edp_offline(lumo_cdr_t* cdr, const struct rtps_guid_prefix* prefix,
                                       struct rtps_entity_id eid);
uint32_t cdr_serialize_sedp_offline_edp_length(void);
int32_t cdr_serialize_liveliness_msg(lumo_cdr_t* cdr,
                                     const uint8_t instance_handle[INSTANCE_HANDLE_SIZE]);
int32_t cdr_serialize_name(lumo_cdr_t* cdr, const char* str, uint16_t pid);
/* Bytes cdr_serialize_name appends for a name of `len` characters. */
uint32_t cdr_serialize_name_length(uint32_t len);
int32_t cdr_serialize_locator(lumo_cdr_t* cdr, const locator_t* loc, uint16_t pid);
uint32_t cdr_serialize_locator_length(void);

/* Readers. They start just after the encapsulation header (read by the
 * caller), except the inline QoS reader. */
int32_t cdr_deserialize_locator(lumo_cdr_t* cdr, locator_t* loc);
bool cdr_deserialize_ptcp_proxy(lumo_cdr_t* cdr, const struct discovery_rx_ctx* ctx,
                                struct pdp_info* info, struct rtps_property_info* props,
                                uint32_t* status);
bool sedp_edp_deserialize(lumo_cdr_t* cdr, const struct discovery_rx_ctx* ctx,
                          struct endpoint_info* info, bool is_publication);
uint32_t cdr_deserialize_inlineqos(lumo_cdr_t* cdr, struct rtps_guid* guid);
/* Bytes of the parameter list at the start of `p` up to and including its
 * sentinel, or -1 when the list runs past `size` without one. */
int32_t cdr_parameter_list_end(const uint8_t* p, uint16_t size, bool le);

#ifdef __cplusplus
}
#endif

#endif

/* Message factory: writes the RTPS message header and the submessages this
 * system sends into an output stream. Every builder appends at the cursor
 * and gives true only when its whole submessage was written; on failure the
 * bytes already written stay, so callers that must not leave a partial
 * submessage build on a copy of the stream and adopt it on success.
 *
 * Every submessage is written little-endian with the endianness flag set and
 * ends on a 4-byte boundary of the stream: a DATA payload whose length is not
 * a multiple of 4 is followed by zero padding counted in the submessage
 * length. A submessage whose length would not fit 16 bits is refused. */
#ifndef LUMO_CORE_MESSAGES_MESSAGE_FACTORY_H
#define LUMO_CORE_MESSAGES_MESSAGE_FACTORY_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/cdr/type_plugin.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/message.h"
#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a DATA submessage after its length field and before the payload:
 * extra_flags, octets_to_inlineqos, reader id, writer id, sequence number. */
#define RTPS_MSG_DATA_BODY_SIZE 20
/* octets_to_inlineqos of every DATA: the payload follows the sequence number. */
#define RTPS_MSG_OCTETS_TO_INLINEQOS 16
/* Largest payload one DATA can carry (its length field is 16 bits). */
#define RTPS_MSG_DATA_MAX_PAYLOAD (0xFFFFu - RTPS_MSG_DATA_BODY_SIZE)

/* Payload producer of the wrapped DATA forms: appends to `cdr` and gives
 * true when it has nothing more to send. */
typedef bool (*rtps_msg_payload_fn)(lumo_cdr_t* cdr, void* arg);

/* Sends `length` bytes of a finished message; gives the transport's result. */
typedef int32_t (*rtps_msg_send_fn)(void* ctx, const uint8_t* buf, uint32_t length);

/* "RTPS", protocol version 2.3, vendor id and the sender's GUID prefix. */
bool rtps_msg_add_header(lumo_cdr_t* cdr, const struct rtps_guid_prefix* pprefix);

/* DATA with a caller's byte block as payload (flags 0x01, + 0x02 with inline
 * QoS, + 0x04 when `length` is not 0). A null entity id writes
 * ENTITYID_UNKNOWN. */
bool rtps_msg_add_submsg_data_raw(lumo_cdr_t* cdr, const struct rtps_sn* sn, const void* data,
                                  uint16_t length, bool contains_inline_qos,
                                  const struct rtps_entity_id* writer_id,
                                  const struct rtps_entity_id* reader_id);

/* ---- Fragmented samples ---- */

/* DATA_FRAG of one fragment, number `frag_num` (from 1) of a sample of
 * `sample_size` bytes cut in `frag_size` pieces: `length` payload bytes (the
 * last fragment may be shorter), padded to a word. An inline QoS list
 * (`qos_length` bytes, a multiple of 4, sentinel included) sets the Q flag. */
bool rtps_msg_add_submsg_data_frag(lumo_cdr_t* cdr, const struct rtps_sn* sn,
                                   const struct rtps_entity_id* writer_id,
                                   const struct rtps_entity_id* reader_id, uint32_t frag_num,
                                   uint16_t frag_size, uint32_t sample_size, const void* data,
                                   uint16_t length, const void* inline_qos, uint16_t qos_length);

/* HEARTBEAT_FRAG: fragments 1 .. last_frag_num of `sn` have been sent. */
bool rtps_msg_add_submsg_heartbeat_frag(lumo_cdr_t* cdr, const struct rtps_entity_id* reader_id,
                                        const struct rtps_entity_id* writer_id,
                                        const struct rtps_sn* sn, uint32_t last_frag_num,
                                        uint32_t count);

/* DATA whose payload `fn` appends; the length is filled in afterwards. The
 * callback's own result is not used, but a stream that failed while it wrote
 * gives false. */
bool rtps_msg_add_submsg_data_wrap(lumo_cdr_t* cdr, uint16_t extra_flags, const struct rtps_sn* sn,
                                   const struct rtps_entity_id* writer_id,
                                   const struct rtps_entity_id* reader_id, rtps_msg_payload_fn fn,
                                   void* arg);

/* A run of DATA messages: the stream holds the message header (and any
 * INFO_TS); each pass writes the next sequence number and `fn`'s payload
 * behind the same DATA header and sends the message with `send`, until `fn`
 * reports that it is done. `*sn` ends at the last number sent. The run stops
 * with false when the stream fails or a pass that is not the last appends
 * nothing. On success the stream holds the last message. */
bool rtps_msg_send_submsg_data_wrap(lumo_cdr_t* cdr, uint16_t extra_flags, struct rtps_sn* sn,
                                    const struct rtps_entity_id* writer_id,
                                    const struct rtps_entity_id* reader_id, rtps_msg_payload_fn fn,
                                    void* arg, rtps_msg_send_fn send, void* send_ctx);

/* The 24-byte head of a discovery DATA (flags 0x05, extra_flags 0): reader id
 * = `receiver`, writer id = `sender`, `data_length` payload bytes to follow. */
bool cdr_serialize_data_submessage_header(lumo_cdr_t* cdr, uint16_t data_length,
                                          const struct rtps_entity_id* sender,
                                          const struct rtps_entity_id* receiver,
                                          const struct rtps_sn* sn);

/* Participant announcement with `pktnum` properties starting at `property`. */
bool rtps_msg_add_submsg_data_spdp_pdp(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                                       const struct rtps_entity_id* receiver,
                                       const struct rtps_sn* sn, const struct discovery_local* ptcp,
                                       const struct rtps_property* property, int32_t pktnum);

/* Endpoint announcement of `attr` under entity id `eid`. */
bool rtps_msg_add_submsg_data_sedp_edp(lumo_cdr_t* cdr, const struct rtps_entity_id* sender,
                                       const struct rtps_entity_id* receiver,
                                       const struct rtps_sn* sn, const struct discovery_local* ptcp,
                                       const struct endpoint_attr* attr, struct rtps_entity_id eid);

/* Announcement that endpoint `guid` + `offline_eid` went away. */
bool rtps_msg_add_submsg_data_sedp_offline_edp(lumo_cdr_t* cdr, const struct rtps_entity_id* sender,
                                               const struct rtps_entity_id* receiver,
                                               const struct rtps_sn* sn,
                                               const struct rtps_guid_prefix* guid,
                                               struct rtps_entity_id offline_eid);

/* HEARTBEAT; flags 0x01, + FLAG_HB_LIVELINESS when `liveliness`. */
bool rtps_msg_add_submsg_heartbeat(lumo_cdr_t* cdr, const struct rtps_entity_id* reader_id,
                                   const struct rtps_entity_id* writer_id,
                                   const struct rtps_sn* first_sn, const struct rtps_sn* last_sn,
                                   uint32_t acknack_count, bool liveliness);
/* HEARTBEAT with FLAG_FINAL and / or FLAG_HB_LIVELINESS of `hb_flags`. */
bool rtps_msg_add_submsg_heartbeat_flags(lumo_cdr_t* cdr, const struct rtps_entity_id* reader_id,
                                         const struct rtps_entity_id* writer_id,
                                         const struct rtps_sn* first_sn,
                                         const struct rtps_sn* last_sn, uint32_t acknack_count,
                                         uint8_t hb_flags);

/* ACKNACK; the reader id is written first although the writer id comes
 * first here. A set of more than 256 bits is refused. */
bool rtps_msg_add_submsg_acknack(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                                 const struct rtps_entity_id* reader_id,
                                 const struct rtps_sn_set* sn_state, uint32_t acknack_count,
                                 bool final_flag);

/* NACK_FRAG asking for the fragments of `missing` of the writer's number
 * `sn`; argument order as for ACKNACK. A set of more than 256 bits or without
 * bits is refused. */
bool rtps_msg_add_submsg_nack_frag(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                                   const struct rtps_entity_id* reader_id, const struct rtps_sn* sn,
                                   const struct frag_number_set* missing, uint32_t count);

/* GAP; argument order as for ACKNACK. */
bool rtps_msg_add_submsg_gap(lumo_cdr_t* cdr, const struct rtps_entity_id* writer_id,
                             const struct rtps_entity_id* reader_id,
                             const struct rtps_sn* gap_start, const struct rtps_sn_set* gap_list);

/* INFO_DST naming the participant the following submessages are for; other
 * vendors look up the addressed writer of an ACKNACK through it. */
bool rtps_msg_add_submsg_info_dst(lumo_cdr_t* cdr, const struct rtps_guid_prefix* prefix);

/* INFO_TS; false without a log line when fewer than 12 bytes remain. */
bool rtps_msg_add_submsg_timestamp(lumo_cdr_t* cdr, const struct rtps_time* ts);

/* INFO_E2E for a serialized payload, its CRC computed at once. */
bool rtps_msg_add_submsg_e2e(lumo_cdr_t* cdr, const struct serialized_payload* payload,
                             const struct rtps_entity_id* reader_id,
                             const struct rtps_entity_id* writer_id, const struct rtps_sn* sn);

/* INFO_E2E with explicit length and CRC (CRC 0 when it is patched per
 * destination later). */
bool rtps_msg_add_submsg_e2e_raw(lumo_cdr_t* cdr, uint32_t length, uint32_t crc);

/* Writes, at the cursor, the CRC of `length` bytes of `data` addressed from
 * `writer_id` to `reader_id` with sequence number `sn`: the per-destination
 * patch of an INFO_E2E's CRC field. */
bool rtps_msg_update_submsg_e2e_crc(lumo_cdr_t* cdr, const uint8_t* data, uint32_t length,
                                    const struct rtps_entity_id* reader_id,
                                    const struct rtps_entity_id* writer_id,
                                    const struct rtps_sn* sn);

/* The forms over a writer's stored changes (rtps_msg_add_submsg_data,
 * rtps_msg_init_submsg_e2e, rtps_msg_update_submsg_e2e) live with the writer
 * (core/entities/writer.h), the sending run ptcp_send_submsg_data_wrap with
 * the participant: this layer knows no entity. */

#ifdef __cplusplus
}
#endif

#endif

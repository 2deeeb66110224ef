/* Recorder: a remote recorder asks local writers and readers to mirror their
 * user traffic to it. A mirrored copy is the RTPS message as sent or
 * received, its DATA relabelled (reader id ENTITYID_DIAG_REPLY_READER,
 * extra_flags EXTRA_FLAGS_RECORDER_DATA) and followed by an 8-byte trailer:
 *
 *   0  2  application id (third and fourth address byte, little-endian) of
 *         the sender: writer copy: this participant; reader copy: the recorder
 *   2  2  application id of the receiver: writer copy: the destination;
 *         reader copy: this participant
 *   4  4  entity id of the local writer (kind 0x03) or reader (kind 0x04)
 *
 * The trailer sits right behind the mirrored DATA; the DATA's length does not
 * count it. Copies go to the recorder's metatraffic unicast locator when the
 * transport reaches it. */
#ifndef LUMO_CORE_DIAG_RECORDER_H
#define LUMO_CORE_DIAG_RECORDER_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/transport/locator.h"
#include "lumo/rtps/message.h"
#include "mcdr/mcdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct writer;
struct reader;
struct writer_cache_change;

/* Recording modes and command codes. */
#define SOA_CMD_DISABLE 0
#define SOA_CMD_ENTRANCE 1
#define SOA_CMD_EXPORT 2
#define UNKNOWN_CMD 3

#define RECORDER_TRAILER_SIZE 8

/* Record of a command payload: cmd (uint16), count (uint16), then `count`
 * entity ids of 4 bytes. */
#define RECORDER_CMD_HEAD_SIZE 4

extern const uint16_t recorder_extra_flag;

/* Third address byte * 256 + fourth of an IPv4 address (a.b.c.d). */
uint16_t get_app_id_from_ip(const uint8_t addr[4]);

/* Applies a command payload, read in the given byte order: every record
 * sets the mode of the listed local writers (kind 0x03) and readers (0x04).
 * The walk ends at the payload's end or at a record that would reach past it. */
void recorder_request_on_data(struct participant* ptcp, const uint8_t* data, uint16_t size,
                              bool little_endian);

/* Echoes a command payload to the recorder with extra_flags 2: 0, -1 without
 * participant or recorder, or the reply channel's error. */
int32_t recorder_reply_data(struct participant* ptcp, const uint8_t* data, uint16_t size);
/* Reply builder appending the echoed bytes (arg: the payload's view). */
bool recorder_reply_request(lumo_cdr_t* cdr, void* arg);

/* Mirrors the message in `cdr` (header, INFO_TS, INFO_E2E, DATA at
 * `submessage_header_offset`) that went to `loc`: the copy is sent and the
 * stream and the DATA are given back unchanged. 0, -1 for missing arguments
 * or recorder, -ERR_NOBUFS when the trailer does not fit, else the send's
 * error. */
int32_t recorder_send_writer_record(struct participant* ptcp, lumo_cdr_t* cdr,
                                    struct writer_cache_change* wcc, const locator_t* loc,
                                    struct writer* w, uint32_t submessage_header_offset);

/* Mirrors the received message that `info` walks, whose DATA at the cursor
 * carries `data`/`size`; the copy is built in the transmit buffer, the
 * received bytes are not touched. 0, -1 for missing arguments or recorder,
 * a message that does not fit the transmit buffer with its trailer, or a
 * cursor not on that DATA; else the send's result. */
int32_t recorder_send_reader_record(struct participant* ptcp, struct message_processing_info* info,
                                    const uint8_t* data, uint16_t size, struct reader* r);

/* The writer's effective mode from its command mode and configured
 * recorder_cfg: export when either is 2, entrance when one is 1. */
uint8_t recorder_writer_mode(const struct writer* w);

#ifdef __cplusplus
}
#endif

#endif

/* Message receiver: checks a received RTPS message and hands its
 * submessages to the built-in and user endpoints.
 *
 * Received bytes are hostile. Every submessage is checked against the bytes
 * left and against the fixed body of its kind before anything is copied; a
 * submessage that does not fit is skipped and the walk goes on behind it.
 * Each submessage is read in the byte order its endianness flag names. */
#ifndef LUMO_CORE_MESSAGES_MESSAGE_RECEIVER_H
#define LUMO_CORE_MESSAGES_MESSAGE_RECEIVER_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/qos/e2e.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct reader_data;
struct writer;

/* Per-message state, zeroed at the start of every message. */
struct message_receiver {
    struct participant* ptcp;
    /* The sender (header prefix, or the last INFO_SRC), null when unknown.
     * The participant clears it when it destroys that proxy meanwhile. */
    struct participant_proxy* ptcp_proxy;
    struct message_header rtps_hdr; /* as received; INFO_SRC replaces the source */
    rtps_time_t info_ts;            /* last INFO_TS of this message */
    struct e2e_header info_e2e;     /* last INFO_E2E of this message */
    bool have_timestamp;
    bool have_e2e;  /* reserved, stays false */
    bool dst_other; /* an INFO_DST named another participant */
};

/* Consumers of the submessages. A null entry means nothing is done (a
 * built-in entry then consumes nothing). The built-in entries give true when
 * the submessage belonged to the built-in endpoints. */
struct msg_recv_ops {
    bool (*builtin_data)(struct message_receiver* mr, const struct submessage_data* data,
                         const uint8_t* payload, uint16_t size);
    bool (*builtin_heartbeat)(struct message_receiver* mr, const struct submessage_heartbeat* hb);
    bool (*builtin_gap)(struct message_receiver* mr, const struct submessage_gap* gap);
    bool (*builtin_acknack)(struct message_receiver* mr, const struct submessage_acknack* an);
    void (*reader_data)(struct reader* r, struct reader_data* data);
    bool (*reader_heartbeat)(struct reader* r, const struct submessage_heartbeat* hb,
                             struct participant_proxy* ptcp_proxy);
    bool (*reader_gap)(struct reader* r, const struct submessage_gap* gap,
                       struct participant_proxy* ptcp_proxy);
    void (*writer_acknack)(struct writer* w, const struct submessage_acknack* an,
                           struct participant_proxy* ptcp_proxy);
    bool (*e2e)(const struct submessage_e2e* e2e, struct e2e_header* header);
    void (*record)(struct reader* r, struct message_processing_info* info, const uint8_t* payload,
                   uint16_t size);
    /* DATA_FRAG, its fixed part checked: fragment numbers and sizes that
     * cannot describe a sample never get here. */
    bool (*builtin_data_frag)(struct message_receiver* mr, const struct submessage_data_frag* df);
    void (*reader_data_frag)(struct reader* r, const struct submessage_data_frag* df,
                             struct participant_proxy* ptcp_proxy);
};

/* The user endpoints' operations; the built-in entries are attached by the
 * built-in endpoint tables. */
extern const struct msg_recv_ops msg_recv_default_ops;

/* discard_own: drop messages whose header carries the participant's own
 * GUID prefix. False when the header is rejected, the message is the
 * participant's own, or a submessage header is cut short; true otherwise
 * (also when submessages inside were dropped). */
bool msg_recv_process(struct participant* ptcp, const uint8_t* data, uint16_t size,
                      bool discard_own);

/* msg_recv_process with other consumers. */
bool msg_recv_process_ops(const struct msg_recv_ops* ops, struct participant* ptcp,
                          const uint8_t* data, uint16_t size, bool discard_own);

#ifdef __cplusplus
}
#endif

#endif

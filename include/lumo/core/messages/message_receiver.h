/* Message receiver: checks a received RTPS message and hands its
 * submessages to the consumers its owner wires in.
 *
 * Received bytes are hostile. Every submessage is checked against the bytes
 * left and against the fixed body of its kind before anything is copied; a
 * submessage that does not fit is skipped and the walk goes on behind it.
 * Each submessage is read in the byte order its endianness flag names.
 *
 * The receiver is a parser: it knows no participant, endpoint or discovery
 * record. Its owner (the participant, core/entities/participant.h) gives it
 * the lookups of senders and endpoints and the consumers of each kind. */
#ifndef LUMO_CORE_MESSAGES_MESSAGE_RECEIVER_H
#define LUMO_CORE_MESSAGES_MESSAGE_RECEIVER_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/rtps/message.h"
#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct reader_data;
struct rx_faults;
struct writer;
struct writer_proxy;

/* What a DATA submessage hands to a user reader. */
struct reader_data {
    struct participant_proxy* ptcp_proxy; /* sender */
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    struct writer_proxy* wproxy; /* filled in by the reader */
    struct rtps_sn sn;
    struct rtps_time src_time; /* {0, 0} when the message had no INFO_TS */
    const uint8_t* data;       /* serialized payload, inline QoS first when flagged */
    uint32_t size;             /* a reassembled sample may pass 64 KiB */
    uint16_t e2e_counter;
    uint32_t e2e_status;
    const struct e2e_header* e2e_new; /* the message's last INFO_E2E */
    uint8_t data_flags;
    /* data and size split (msg_des_data_body); empty without a sample. */
    struct data_body body;
};

/* What a DATA_FRAG hands to a user reader: its fixed part, checked (the
 * fragment numbers and sizes are the reader's to judge), and its fragment
 * bytes with any inline QoS split off. */
struct reader_frag {
    struct participant_proxy* ptcp_proxy; /* sender */
    const struct submessage_data_frag* df;
    const uint8_t* data; /* the fragments, as many bytes as the submessage holds */
    uint16_t size;
    bool inline_qos_bad;              /* the inline QoS does not parse: data and size empty */
    struct rtps_time src_time;        /* {0, 0} when the message had no INFO_TS */
    const struct e2e_header* e2e_new; /* the message's last INFO_E2E */
};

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
    /* The DATA in progress, its inline QoS split from its payload. */
    struct data_body data_body;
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
     * cannot describe a sample never get here; body: its fragments with any
     * inline QoS split off. */
    bool (*builtin_data_frag)(struct message_receiver* mr, const struct submessage_data_frag* df,
                              const struct data_body* body);
    void (*reader_data_frag)(struct reader* r, const struct reader_frag* frag);
    bool (*reader_heartbeat_frag)(struct reader* r, const struct submessage_heartbeat_frag* hbf,
                                  struct participant_proxy* ptcp_proxy);
    /* NACK_FRAG for a user writer, its set checked. */
    void (*writer_nack_frag)(struct writer* w, const struct submessage_nack_frag* nf,
                             struct participant_proxy* ptcp_proxy);
};

/* What the receiver asks its owner: the sender by prefix (null when not
 * known), a sign of life of it, the local reader or writer by id, and the
 * readers that have a remote writer matched (the one after `after`, the
 * first for null). */
struct msg_recv_lookups {
    struct participant_proxy* (*sender)(struct participant* ptcp,
                                        const struct rtps_guid_prefix* prefix);
    void (*heard)(struct participant_proxy* proxy);
    struct reader* (*reader)(struct participant* ptcp, struct rtps_entity_id id);
    struct reader* (*next_matched_reader)(struct participant* ptcp, struct reader* after,
                                          struct participant_proxy* proxy,
                                          struct rtps_entity_id writer_id);
    struct writer* (*writer)(struct participant* ptcp, struct rtps_entity_id id);
    /* The message may speak for its known sender; it may clear *sender (the
     * sender is gone, the message comes from an unknown one). False: the
     * whole message is dropped. Null: every source may. */
    bool (*source_ok)(struct participant* ptcp, struct participant_proxy** sender);
};

/* The owner's side of one message. While the message is in progress
 * *sender_slot points at the receiver's sender, so that the owner can clear
 * it when it destroys that proxy; faults the parsers find go to `faults`. */
struct msg_recv_owner {
    struct participant* ptcp;
    const struct rtps_guid_prefix* own_prefix;
    struct rx_faults* faults;
    struct participant_proxy*** sender_slot;
    const struct msg_recv_lookups* lookups;
    const struct msg_recv_ops* ops;
};

/* discard_own: drop messages whose header carries the owner's own GUID
 * prefix. False when the header is rejected, the message is the owner's
 * own, or a submessage header is cut short; true otherwise (also when
 * submessages inside were dropped). */
bool msg_recv_run(const struct msg_recv_owner* owner, const uint8_t* data, uint16_t size,
                  bool discard_own);

#ifdef __cplusplus
}
#endif

#endif

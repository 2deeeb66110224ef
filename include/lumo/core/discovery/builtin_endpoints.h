/* Built-in endpoints of dynamic discovery: two constant tables of
 * descriptors whose hooks run the participant, endpoint, liveliness and
 * diagnostic exchanges, and the dispatcher the message receiver offers the
 * built-in submessages to. The per-remote state of each built-in pair lives
 * in the participant proxy (buildin_proxies). */
#ifndef LUMO_CORE_DISCOVERY_BUILTIN_ENDPOINTS_H
#define LUMO_CORE_DISCOVERY_BUILTIN_ENDPOINTS_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct message_receiver;

/* What a built-in reader's on_data gets beside the DATA submessage. */
struct submessage_data_extra {
    struct participant* ptcp;
    rtps_time_t info_ts;          /* INFO_TS of the message, zero without one */
    const uint8_t* data;          /* inline QoS when flagged, else the serialized payload */
    uint16_t size;                /* payload bytes */
    struct rtps_vendor_id vendor; /* the sender's, from the RTPS header */
    struct data_body body;        /* data and size split by the receiver */
};

struct buildin_writer;
struct buildin_reader;

typedef void (*buildin_writer_ptcp_fn)(const struct buildin_writer* entry, struct participant* ptcp,
                                       struct participant_proxy* proxy);
typedef void (*buildin_reader_ptcp_fn)(const struct buildin_reader* entry, struct participant* ptcp,
                                       struct participant_proxy* proxy);

/* A missing hook does nothing. */
struct buildin_writer {
    const char* name;
    struct rtps_entity_id eid;        /* own */
    struct rtps_entity_id remote_eid; /* the matching remote built-in reader */
    bool backup_link_enabled;
    buildin_writer_ptcp_fn on_ptcp_online;
    buildin_writer_ptcp_fn on_ptcp_offline;
    void (*on_acknack)(const struct buildin_writer* entry, struct participant_proxy* proxy,
                       const struct submessage_acknack* acknack);
};

struct buildin_reader {
    const char* name;
    struct rtps_entity_id eid;
    struct rtps_entity_id remote_eid; /* the matching remote built-in writer */
    bool backup_link_enabled;
    buildin_reader_ptcp_fn on_ptcp_online;
    buildin_reader_ptcp_fn on_ptcp_offline;
    /* proxy: the sender, null when unknown (participant announcements). */
    void (*on_data)(const struct buildin_reader* entry, struct participant_proxy* proxy,
                    const struct submessage_data* data, const struct submessage_data_extra* extra);
    void (*on_hearbeat)(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_heartbeat* hb);
    void (*on_gap)(const struct buildin_reader* entry, struct participant_proxy* proxy,
                   const struct submessage_gap* gap);
    /* proxy: the sender, known; extra: the fragments' bytes as data/size
     * and body. */
    void (*on_data_frag)(const struct buildin_reader* entry, struct participant_proxy* proxy,
                         const struct submessage_data_frag* df,
                         const struct submessage_data_extra* extra);
};

#define DPDE_WRITER_NUM 6
#define DPDE_READER_NUM 5

/* Writer entries. */
#define PDP_WRITER 0
#define PUB_WRITER 1
#define SUB_WRITER 2
#define P2P_WRITER 3
#define DIAG_REPLY_WRITER 5

/* Reader entries. */
#define PDP_READER 0
#define PUB_READER 1
#define SUB_READER 2
#define P2P_READER 3
#define DIAG_REQUEST_READER 4

extern const struct buildin_writer dpde_writers[DPDE_WRITER_NUM];
extern const struct buildin_reader dpde_readers[DPDE_READER_NUM];

/* ---- dispatcher (msg_recv_ops built-in entries) ----
 * bool ptcp_dpde_on_data(struct message_receiver* mr, const struct submessage_data* data,
 *                        const uint8_t* payload, uint16_t size);
 * bool ptcp_dpde_on_heartbeat(struct message_receiver* mr, const struct submessage_heartbeat* hb);
 * bool ptcp_dpde_on_gap(struct message_receiver* mr, const struct submessage_gap* gap);
 * bool ptcp_dpde_on_acknack(struct message_receiver* mr, const struct submessage_acknack* an);
 * True: the submessage belonged to the built-in endpoints (consumed). A
 * HEARTBEAT or DATA whose reader id is ENTITYID_UNKNOWN goes to the built-in
 * reader whose remote_eid is the writer id. */
bool ptcp_dpde_on_data(struct message_receiver* mr, const struct submessage_data* data,
                       const uint8_t* payload, uint16_t size);
bool ptcp_dpde_on_heartbeat(struct message_receiver* mr, const struct submessage_heartbeat* hb);
bool ptcp_dpde_on_gap(struct message_receiver* mr, const struct submessage_gap* gap);
bool ptcp_dpde_on_acknack(struct message_receiver* mr, const struct submessage_acknack* an);
/* DATA_FRAG towards a built-in reader: consumed; the entry's on_data_frag
 * runs for a known sender with the fragments (body, may be null: none). */
bool ptcp_dpde_on_data_frag(struct message_receiver* mr, const struct submessage_data_frag* df,
                            const struct data_body* body);

/* The reader entry for a submessage from writer_id to reader_id, or null. */
const struct buildin_reader* ptcp_dpde_find_reader(struct rtps_entity_id reader_id,
                                                   struct rtps_entity_id writer_id);

/* Runs the on_ptcp_online hooks of all writer entries, then of all reader
 * entries (dynamic mode only); the announcement reader calls it for a new
 * remote participant. */
void ptcp_dpde_on_remote_online(struct participant* ptcp, struct participant_proxy* proxy);
/* Runs the on_ptcp_offline hooks of the reader entries, then of the writer
 * entries (dynamic mode only). */
void ptcp_dpde_on_remote_offline(struct participant* ptcp, struct participant_proxy* proxy);

/* GAPs on the built-in readers are ignored. */
void ptcp_dpde_reader_on_gap(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_gap* gap);

/* The tables also point at the hooks of the liveliness (qos/wlp.h) and
 * diagnostic (diag/diag.h) services; the announcement reader's entry calls
 * ptcp_pdp_reader_on_data (spdp.h). With LUMO_DIAG_REQUEST_READER_ENABLE or
 * LUMO_DIAG_REPLY_WRITER_ENABLE 0 the diagnostic entries have no hooks and
 * are not announced. */

#ifdef __cplusplus
}
#endif

#endif

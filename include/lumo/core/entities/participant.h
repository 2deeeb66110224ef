/* Participant: root object of the middleware. Owns the timer wheel, the
 * transport, the pool of remote participants and the discovery state, and is
 * the entry point of receive processing and timer ticks. Readers and writers
 * are objects of the configuration that it finds by index, id, topic, type or
 * key (core/entities/ptcp_lookup.h); the remote participants' lifecycle is
 * core/discovery/ptcp_proxy.h. */
#ifndef LUMO_CORE_ENTITIES_PARTICIPANT_H
#define LUMO_CORE_ENTITIES_PARTICIPANT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/core/diag/diag.h"
#include "lumo/core/discovery/ptcp_admission.h"
#include "lumo/core/entities/participant_attr.h"
#include "lumo/core/history/frag.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/core/qos/wlp.h"
#include "lumo/core/transport/locator.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/sequence_number.h"
#include "lumo/rtps/time.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/mem_pool.h"
#include "lumo/utils/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lumo_drop_stat;
struct msg_recv_ops;
struct participant_proxy;
struct reader;
struct transport;
struct udp_info;
struct writer;

/* Name of rx_window_full in its summary log lines (utils/log_limit.h). */
#define PTCP_RX_WINDOW_FULL_WHAT "samples beyond a reliable receive window refused"

struct participant {
    const struct participant_attr* attr;
    struct rtps_guid_prefix guid_prefix;
    rtps_time_t start_time;
    uint64_t session_id;             /* seconds << 32 | nanoseconds, taken at enable */
    struct mem_pool writers;         /* empty: writers come from the configuration */
    struct mem_pool readers;         /* empty */
    struct mem_pool proxies;         /* remote participants, blocks of PTCP_PROXY_ELEM_SIZE */
    struct mem_pool remote_locators; /* empty */
    struct mem_pool timers;          /* storage of the timer wheel */
    struct transport* ptransport;    /* the transport made at initialisation */
    struct participant_proxy* pdp_received; /* scratch block for received SPDP */
    uint32_t timer_period_us;
    struct lumo_timer_wheel timer_wheel;
    timer_desc_t pdp_announce_td;
    timer_desc_t pub_writer_hb_td;
    timer_desc_t sub_writer_hb_td;
    timer_desc_t p2p_writer_hb_td;
    uint32_t pub_writer_hb_count;
    uint32_t sub_writer_hb_count;
    uint32_t p2p_writer_hb_count;
    /* Endpoint discovery heartbeats run quickly while a newcomer catches
     * up; the time since the last round to every remote participant. */
    uint32_t pub_writer_hb_elapsed_ms;
    uint32_t sub_writer_hb_elapsed_ms;
    bool pub_writer_hb_fast;
    bool sub_writer_hb_fast;
    struct wlp wlp_handler;
    struct participant_proxy* recorder_proxy;
    struct rtps_sn diag_request_sn;
    struct rtps_sn diag_reply_sn;
    struct discovery_pdp* pdp_template;
    struct discovery_edp* edp_template;
    struct rtps_property_info property;
    uint8_t announce_count;
    uint8_t id; /* participant id in the domain, claimed by the transport */
    bool boost;
    bool inited;
    bool started;
    bool dpde_inited;
    bool dpse_inited;
    bool dpde_started;
    bool dpse_started;
    /* The transport object of the configuration; ptransport is cleared at
     * tear-down, this stays so that the participant can be brought up again. */
    struct transport* trans_storage;
    /* Where the receiver keeps the sender of the message in progress, or
     * null; cleared when that remote participant goes away. */
    struct participant_proxy** msg_sender;
    locator_t builtin_mc_loc; /* ptcp_get_builtin_multicast */
    bool from_heap;           /* made by ptcp_create */
    /* Reliable samples refused for lying beyond their writer's receive
     * window; the transport counts the messages it loses. */
    struct lumo_log_limit rx_window_full;
    /* Faults in received data, by kind (messages/rx_fault.h). */
    struct rx_faults rx_faults;
    /* Credit of the sources of new remote participants. */
    struct ptcp_admission admission;
    /* Diagnostic requests refused and malformed (diag/diag.h). */
    struct diag_refusals diag;
    /* Endpoint announcements arriving in fragments, by sender's built-in
     * writer (the buildin_writer_proxy record). */
    struct frag_pool dpde_frags;
    uint64_t dpde_frag_mem[(FRAG_POOL_BYTES(LUMO_DPDE_FRAG_SLOTS, LUMO_DPDE_FRAG_MAX) + 7u) / 8u];
};
typedef struct participant participant_t;

/* Lifecycle. */
int32_t ptcp_init(struct participant* ptcp, const struct participant_attr* attr);
int32_t ptcp_enable(struct participant* ptcp);
void ptcp_deinit(struct participant* ptcp);
struct participant* ptcp_create(const struct participant_attr* attr);
bool ptcp_destroy(struct participant* ptcp);
/* Stop discovery, deinitialise every writer and reader, then ptcp_deinit;
 * the object itself stays (ptcp_destroy releases heap-made ones). */
void ptcp_shutdown(struct participant* ptcp);

/* Periodic work. The receive handlers give the packets left in their ring. */
uint32_t ptcp_recv_handler(struct participant* ptcp, uint32_t recv_max_pkg);
uint32_t ptcp_local_recv_handler(struct participant* ptcp, uint32_t recv_max_pkg);
/* Advances the timer wheel one tick; also logs the summaries of received
 * traffic lost since the last line (at most one line per kind and second). */
int32_t ptcp_timer_handler(struct participant* ptcp);
/* Received messages and samples the participant could not use, and the
 * remote participants it refused or replaced, counted since the program
 * started (struct lumo_drop_stat); -1 for a null argument. */
int32_t ptcp_get_drop_stats(const struct participant* ptcp, struct lumo_drop_stat* stats);
/* Calls of ptcp_timer_handler until the next one with work to do: the n - 1
 * before it only advance the clock. 1 while a writer's batch waits,
 * UINT32_MAX with no timer queued (0 for null). */
uint32_t ptcp_timer_idle_ticks(struct participant* ptcp);

/* Bytes 0-3 the first UDP interface address, 4-7 fresh entropy, 8-11 the id
 * as a little-endian int32. */
void ptcp_guid_prefix_generate(struct participant* ptcp);

/* Sending. */
struct lumo_cdr* ptcp_get_tx_buffer(struct participant* ptcp);
/* -1 for null arguments or length 0; otherwise the transport's result. With
 * link_bakup a locator of a remote participant's pair i is sent to on pairs
 * i, i+1, ... of that participant; any other locator is sent to once. */
int32_t ptcp_send_buffer_to(struct participant* ptcp, const uint8_t* buf, uint32_t length,
                            const locator_t* loc, bool link_bakup);
/* rtps_msg_send_submsg_data_wrap whose messages go to `loc` through the
 * participant's send operation. */
bool ptcp_send_submsg_data_wrap(struct participant* ptcp, const locator_t* loc, bool link_bakup,
                                lumo_cdr_t* cdr, uint16_t extra_flags, struct rtps_sn* sn,
                                const struct rtps_entity_id* writer_id,
                                const struct rtps_entity_id* reader_id, rtps_msg_payload_fn fn,
                                void* arg);

/* Receiving: the transport's callback, and the routing rule it applies. */
enum ptcp_rx_route {
    PTCP_RX_DROP = 0,
    PTCP_RX_KEEP_OWN = 1,    /* local channel: the participant talks to itself */
    PTCP_RX_DISCARD_OWN = 2, /* network: own messages are echoes */
};
enum ptcp_rx_route ptcp_recv_route(const struct participant* ptcp, const locator_t* loc);
/* The source address of the message being handed over, as its transport
 * tells it (network order; 0 when it has none). */
uint32_t ptcp_rx_source(const struct participant* ptcp);
/* Its source port (host order; 0 when the transport has none). */
uint16_t ptcp_rx_source_port(const struct participant* ptcp);
void ptcp_recv_cb(struct participant* ptcp, const uint8_t* buf, size_t len, locator_t* loc);
/* The receiver (messages/message_receiver.h) wired with this participant's
 * lookups: msg_recv_process with the participant's consumers, below, or
 * with other ones. Own messages are dropped with discard_own; false when the
 * header is rejected, the message is the participant's own, or a submessage
 * header is cut short. */
extern const struct msg_recv_ops ptcp_recv_ops;
bool msg_recv_process(struct participant* ptcp, const uint8_t* data, uint16_t size,
                      bool discard_own);
bool ptcp_recv_process(const struct msg_recv_ops* ops, struct participant* ptcp,
                       const uint8_t* data, uint16_t size, bool discard_own);

/* Links and configuration. */
uint32_t ptcp_local_locator_count(const struct participant* ptcp);
bool ptcp_local_transport_enabled(const struct participant* ptcp);
/* The configuration selects the IPC transport: its locators, not UDP's. */
bool transport_is_ipc(const struct participant* ptcp);
const struct udp_info* ptcp_locator_udp_ipaddr(const struct participant* ptcp, uint32_t index);
locator_t* ptcp_get_builtin_multicast(struct participant* ptcp);
uint8_t ptcp_get_max_user_readers(const struct participant* ptcp);
uint8_t ptcp_get_max_user_writers(const struct participant* ptcp);

/* Local endpoints: withdraw one from discovery and deinitialise it; the
 * object belongs to the configuration. False for null arguments or a failed
 * withdrawal from dynamic discovery. */
bool ptcp_remove_reader(struct participant* ptcp, struct reader* r);
bool ptcp_remove_writer(struct participant* ptcp, struct writer* w);

#ifdef __cplusplus
}
#endif

#endif

/* Writer liveliness protocol: writers promise a sign of life per lease,
 * readers with a finite lease supervise the writers they are matched with.
 *
 * Kinds (the endpoint's 2-bit liveliness kind):
 *   automatic       the participant announces periodically while such writers
 *                   exist; readers keep one timer each
 *   by participant  the application asserts (or writes); the participant then
 *                   announces for all of them; readers keep one timer each
 *   by topic        the application asserts or writes; readers keep one timer
 *                   per matched writer
 * Announcements travel from the P2P built-in writer to the P2P built-in
 * readers of every participant that has one, best-effort. */
#ifndef LUMO_CORE_QOS_WLP_H
#define LUMO_CORE_QOS_WLP_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/types.h"
#include "lumo/rte/Rte_Dds_Types.h" /* reader_liveliness_status */
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/sequence_number.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;
struct writer_proxy;

#define PAYLOAD_SIZE 0x10
#define ACTIVE_OFFSET 15
#define AUTOMAITC_ANNOUNCE_ACTIVE 1
#define MANUAL_ANNOUNCE_ACTIVE 2

/* Liveliness state of a writer, a reader or a writer proxy (2 bits). */
#define WLP_STATUS_NONE 0
#define WLP_STATUS_ALIVE 1
#define WLP_STATUS_EXPIRED 2

/* Results of the registration calls beside 0 and the errors. */
#define WLP_NOT_SUPERVISED (-11) /* infinite lease: nothing to do */

/* Smallest participant message: encapsulation, GUID prefix, kind and the
 * length of its data. */
#define WLP_MESSAGE_MIN_SIZE 24u

/* The instance handles are the local GUID prefix, three zero bytes and the
 * announcement kind at ACTIVE_OFFSET. */
struct wlp {
    struct rtps_sn writer_sn;
    timer_desc_t auto_td;
    timer_desc_t ptcp_td;
    int16_t auto_timer_refcnt;
    int16_t ptcp_timer_refcnt;
    uint32_t min_auto_ms;
    uint32_t min_ptcp_ms;
    uint8_t auto_instance_handle[INSTANCE_HANDLE_SIZE];
    uint8_t ptcp_instance_handle[INSTANCE_HANDLE_SIZE];
};

/* Durations as the timers take them: milliseconds computed in 64 bits,
 * negative as 0, at most what the timer wheel holds (and 32 bits). */
uint64_t wlp_duration_ms(const struct participant* ptcp, const duration_t* d);

/* ---- participant ---- */

/* 0, or -1 for a null participant. */
int32_t ptcp_wlp_init(struct participant* ptcp);
/* One liveliness message to every participant with a P2P reader. */
void send_liveliness_message(struct participant* ptcp,
                             const uint8_t instance_handle[INSTANCE_HANDLE_SIZE]);
/* Timer handlers; the argument is the participant. */
void auto_announce(void* ptcp);
void ptcp_liveliness_announce(void* ptcp);

/* ---- writers ---- */

/* 0; WLP_NOT_SUPERVISED for an infinite lease; -1 for a null writer, an
 * unknown kind or an announcement period that cannot serve the lease (0,
 * infinite or longer than it); -2 when a timer cannot be had; -8 for a
 * by-participant writer registered twice. */
int32_t wlp_add_local_writer(struct writer* w);
void wlp_delete_local_writer(struct writer* w);
/* A sample was committed (heartbeat false) or the application asserts
 * (heartbeat true: a reliable by-topic writer also sends a HEARTBEAT with
 * the liveliness flag). */
void wlp_writer_assert_liveliness(struct writer* w, bool heartbeat);
void writer_liveliness_expired(void* w);

/* ---- readers ---- */

/* Called when a writer proxy is added: 0, WLP_NOT_SUPERVISED, -1 or -2. */
int32_t wlp_add_local_reader(struct reader* r, struct writer_proxy* wproxy);
void wlp_delete_local_reader(struct reader* r, struct writer_proxy* wproxy);
/* Stops the reader's timer once no writer proxy is left. */
void wlp_reader_detach_writer(struct reader* r);
/* DATA or a liveliness HEARTBEAT of that writer arrived. */
void wlp_reader_assert_liveliness(struct reader* r, struct writer_proxy* wproxy);
void wlp_reader_match_writer(struct reader* r);
/* Restarts the timers of every reader of that kind that has one. */
void wlp_assert_all_reader_liveliness_by_kind(struct participant* ptcp, uint16_t kind);
void reader_liveliness_expired(void* r);
void writer_proxy_liveliness_expired(void* wproxy);
/* The reader's view: 0, or -1 for null arguments. */
int32_t wlp_reader_get_status(const struct reader* r, struct reader_liveliness_status* status);

/* Hooks of the participant-message pair in the built-in endpoint tables
 * (discovery/builtin_endpoints.h). */
struct buildin_reader;
struct buildin_writer;
struct participant_proxy;
struct submessage_acknack;
struct submessage_data;
struct submessage_data_extra;
struct submessage_heartbeat;
void p2p_writer_send_hearbeat(struct participant_proxy* proxy, bool liveliness);
void p2p_writer_on_ptcp_online(const struct buildin_writer* entry, struct participant* ptcp,
                               struct participant_proxy* proxy);
void p2p_writer_on_acknack(const struct buildin_writer* entry, struct participant_proxy* proxy,
                           const struct submessage_acknack* acknack);
void p2p_reader_on_ptcp_online(const struct buildin_reader* entry, struct participant* ptcp,
                               struct participant_proxy* proxy);
void p2p_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* proxy,
                        const struct submessage_data* data,
                        const struct submessage_data_extra* extra);
void p2p_reader_on_heartbeat(const struct buildin_reader* entry, struct participant_proxy* proxy,
                             const struct submessage_heartbeat* hb);

#ifdef __cplusplus
}
#endif

#endif

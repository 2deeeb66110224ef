/* Participant discovery: the local participant's periodic announcement on
 * the metatraffic multicast group (a fast phase, then a slow one), a unicast
 * reply to every newly discovered participant, and the reader that turns
 * received announcements into remote participants, refreshes their leases,
 * replaces restarted ones and removes those that go offline.
 *
 * A remote participant is identified by its GUID prefix. Newcomers pass the
 * admission rules first (ptcp_admission.h: the admission list, a bounded rate
 * per source address). The name rule applies only to announcements that
 * carry both a name and a session id (peers of other vendors usually send
 * neither): a newcomer under the name of a known participant with another
 * prefix replaces it only once that one has stopped (ptcp_proxy_stopped:
 * nothing heard from it for longer than its quiet limit) and is reported as
 * a restart; while the known one is still heard, both are kept, the
 * newcomer without the preference of the name, and the conflict is logged
 * once per participant whose name is copied. The announcement timer handler,
 * ptcp_spdp_announce_online and ptcp_spdp_announce_offline are declared
 * with discovery control in participant_proxy.h. */
#ifndef LUMO_CORE_DISCOVERY_SPDP_H
#define LUMO_CORE_DISCOVERY_SPDP_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;
struct participant_proxy;
struct reader;
struct writer;

/* Bytes of the inline QoS of the offline announcement: key hash, status
 * info, sentinel. */
#define SPDP_OFFLINE_INLINE_QOS_SIZE 32

/* Sends the local announcement to the target's first metatraffic unicast
 * locator, or to the domain's metatraffic multicast locator without a
 * target. In static mode the deleted writer or reader (or none) is passed on
 * to the property list. 0 when every message went out; negative otherwise
 * (logged only for wrong arguments or a message that cannot be built). */
int32_t ptcp_spdp_writer_send_pdp(struct participant* ptcp, struct participant_proxy* target,
                                  struct writer* w, struct reader* r);

/* The SPDP reader, also the hook of its entry in the built-in reader table:
 * one received DATA of the SPDP writer. `entry` is not used (tests pass
 * null). `sender` is the remote participant whose GUID prefix is the
 * message's source, or null. `extra` gives the participant, the DATA's bytes
 * after its fixed part (inline QoS first when the DATA has them) and the
 * message header's vendor id. A DATA whose inline QoS carry a non-zero
 * status info announces that the participant named by the key hash went
 * away. */
void ptcp_pdp_reader_on_data(const struct buildin_reader* entry, struct participant_proxy* sender,
                             const struct submessage_data* data,
                             const struct submessage_data_extra* extra);

/* A whole serialized announcement (encapsulation header first), as carried
 * by a DATA with `extra_flags`: parsed into the participant's scratch record
 * and processed. False when it was not usable or was the participant's own. */
bool ptcp_pdp_reader_process_payload(struct participant* ptcp, struct participant_proxy* sender,
                                     const uint8_t* payload, uint16_t size,
                                     struct rtps_vendor_id vendor, uint16_t extra_flags);

/* Handle the parsed announcement in the scratch record (pdp_received) of an
 * ordinary participant or discovery server (data_process), or of a
 * discovery client (dclient). A non-zero status removes the announced
 * participant, subject to ptcp_spdp_removal_allowed. */
void ptcp_pdp_reader_data_process(struct participant* ptcp, struct participant_proxy* sender,
                                  struct rtps_property_info* props, uint32_t status);
void ptcp_pdp_reader_process_dclient_pdp(struct participant* ptcp, struct participant_proxy* sender,
                                         struct rtps_property_info* props, uint32_t status);

/* Copies the scratch record into a new remote participant, starts its lease
 * and, unless it is a discovery client, replies with the local announcement
 * and brings the built-in endpoints online for it. Null when the pool is
 * exhausted or the lease cannot be started. */
struct participant_proxy* ptcp_spdp_create_ptcp_proxy(struct participant* ptcp,
                                                      struct rtps_property_info* props);

/* Whether a message from `sender` (null: unknown) may remove the
 * participant with GUID prefix `named`: only the participant itself or a
 * discovery server speaks for it. */
bool ptcp_spdp_removal_allowed(const struct participant_proxy* sender,
                               const struct rtps_guid_prefix* named);

/* Whether `sender` is a configured recorder (participant_attr recorder
 * list, by name); none is by default. */
bool ptcp_spdp_recorder_allowed(const struct participant* ptcp,
                                const struct participant_proxy* sender);

#ifdef __cplusplus
}
#endif

#endif

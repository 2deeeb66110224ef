/* Writer liveliness protocol: the per-participant state of liveliness
 * announcements. */
#ifndef LUMO_CORE_QOS_WLP_H
#define LUMO_CORE_QOS_WLP_H

#include <stdint.h>

#include "lumo/core/types.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/sequence_number.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAYLOAD_SIZE 0x10
#define ACTIVE_OFFSET 15
#define AUTOMAITC_ANNOUNCE_ACTIVE 1
#define MANUAL_ANNOUNCE_ACTIVE 2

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

#ifdef __cplusplus
}
#endif

#endif

/* Remote participants (participant proxies), the per-remote state of the
 * built-in endpoint exchange, and discovery control of the participant. */
#ifndef LUMO_CORE_DISCOVERY_PARTICIPANT_PROXY_H
#define LUMO_CORE_DISCOVERY_PARTICIPANT_PROXY_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/transport/locator.h"
#include "lumo/core/types.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/time.h"
#include "lumo/utils/bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;

#define MAX_SUPPORT_READERS 256
#define MAX_SUPPORT_WRITERS 256
#define BUILDIN_READER_PROXY_BITMAP_SIZE (MAX_SUPPORT_WRITERS / 32)
#define BUILDIN_WRITER_PROXY_BITMAP_SIZE (MAX_SUPPORT_READERS / 32)

/* What a local built-in writer knows of one remote built-in reader. */
struct buildin_reader_proxy {
    int32_t acknack_count;
    uint8_t durability_kind;
    uint8_t reliable : 1;
    uint8_t use_multicast : 1;
    uint16_t start_sn;
    uint16_t avail_bits;
    ulong_t sent_map[BUILDIN_READER_PROXY_BITMAP_SIZE];
};

/* What a local built-in reader knows of one remote built-in writer. */
struct buildin_writer_proxy {
    int32_t acknack_count;
    int32_t heartbeat_count;
    uint8_t use_multicast : 1;
    uint8_t suppress_unicast : 1;
    uint8_t unknown_eid : 1;
    uint8_t reliable : 1;
    uint16_t start_sn;
    uint16_t avail_bits;
    ulong_t recv_map[BUILDIN_WRITER_PROXY_BITMAP_SIZE];
};

struct buildin_proxies {
    struct buildin_writer_proxy pdp_reader;
    struct buildin_writer_proxy pub_reader;
    struct buildin_writer_proxy sub_reader;
    struct buildin_writer_proxy p2p_reader;
    struct buildin_writer_proxy request_reader;
    struct buildin_writer_proxy reply_reader;
    struct buildin_writer_proxy recorder_reader;
    struct buildin_reader_proxy pub_writer;
    struct buildin_reader_proxy sub_writer;
    struct buildin_reader_proxy p2p_writer;
    struct buildin_reader_proxy request_writer;
    struct buildin_reader_proxy reply_writer;
    struct buildin_reader_proxy recorder_writer;
};

struct participant_proxy {
    char ptcp_name[MAX_PCTP_NAME_LEN];
    struct participant* ptcp;
    struct rtps_version proto_ver;
    struct rtps_vendor_id vendor_id;
    struct rtps_guid guid;
    uint32_t zol_version;
    uint32_t avail_builtin_eps;
    uint8_t has_endpoints : 1;
    uint8_t preferred : 1;
    uint8_t expects_inline_qos : 1;
    uint8_t edp_sub_discov_hb : 1;
    uint8_t edp_pub_discov_hb : 1;
    uint8_t dserver_flag : 1;
    uint8_t dclient_flag : 1;
    uint8_t dfl_uc_selector;
    timer_desc_t liveliness_td;
    duration_t lease_duration;
    uint64_t session_id;
    struct buildin_proxies sddp_proxies;
    locator_t meta_mc_loc;
    locator_t dfl_mc_loc;
};

/* Unicast locators of one link. A proxy is followed in its block by one pair
 * per link of the local participant (ptcp_local_locator_count). */
struct ptcp_locator_pair {
    locator_t meta_uc_loc;
    locator_t dfl_uc_loc;
};

/* Bytes of a proxy block with `links` pairs. */
#define PTCP_PROXY_ELEM_SIZE(links)                                                                \
    (sizeof(struct participant_proxy) + (size_t)(links) * sizeof(struct ptcp_locator_pair))

/* Pair `idx` behind the record; the caller keeps idx below the block's pair
 * count (ptcp_proxy_get_locator_pair checks it). */
static inline struct ptcp_locator_pair* ptcp_proxy_pairs(struct participant_proxy* proxy)
{
    return (struct ptcp_locator_pair*)(void*)(proxy + 1);
}

/* The allocated remote participants of a participant, in storage order. */
#define foreach_ptcp_proxy(ptcp, proxy) foreach_mempool_avail_data(&(ptcp)->proxies, proxy)

/* Discovery control: 0, or -1. */
int32_t ptcp_discovery_init(struct participant* ptcp);
int32_t ptcp_discovery_start(struct participant* ptcp);
int32_t ptcp_discovery_stop(struct participant* ptcp);

/* Called when a remote participant goes away (online false); does nothing by
 * default. */
void ptcp_proxy_on_change(struct participant_proxy* proxy, bool online);

#ifdef __cplusplus
}
#endif

#endif

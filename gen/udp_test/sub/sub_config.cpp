/* Static configuration of the subscriber test program (see sub_config.h).
 * Layout follows the configuration generator: per-entity storage carries the
 * suffix _eid_<i>, pools are sized from the entity's QoS and the
 * participant's limits, attribute records are constant. */
#define __LUMO_CORE_SOURCE__

#include "sub_config.h"

#include <stddef.h>
#include <stdint.h>

#include "HelloWorldPlugin.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/lumo_opts.h"
#include "lumo/rtps/discovery.h"
#include "lumo/utils/mem_pool.h"
#include "lumo/utils/timer.h"

/* Generated tables name only the fields that are not zero. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

/* ---- block types ---- */

struct lumo_reader_cache_change_eid_0 {
    // The pool header comes first in each block type here; the size checks at the end of the file
    // subtract it to get the usable payload.
    struct mp_blk_hdr hdr;
    struct reader_cache_change cc;
    // Holds the serialized form, whose size differs from the 72 bytes of the in-memory struct, so
    // sizeof(LUMO_HelloWorld) must not be used here.
    uint8_t data[LUMO_HELLOWORLD_SIZE];
};

struct writer_proxy_pool_eid_0 {
    struct mp_blk_hdr hdr;
    struct writer_proxy proxy;
    // One bit per sequence number of the window: a 64-bit window takes one word where ulong_t has
    // 64 bits and two where it has 32.
    ulong_t bitmap[WRITER_PROXY_DEFAULT_WINDOW / BITS_PER_ULONG];
};

struct participant_timer_pool {
    struct mp_blk_hdr hdr;
    struct timer_handler timer;
};

/* One locator pair per configured UDP link (one here). */
struct participant_proxy_elem {
    // Has to stay the first member with the locators right behind it; a check at the end of the
    // file enforces this.
    struct participant_proxy proxy;
    locator_t meta_uc_loc;
    locator_t dfl_uc_loc;
};

struct participant_proxy_pool {
    struct mp_blk_hdr hdr;
    struct participant_proxy_elem elem;
};

/* ---- objects defined further down, referenced by the participant ---- */

extern const struct udp_info udp_info_list[1];
// C++ has no tentative definitions, so these objects need extern declarations before the
// participant's initializer can take their addresses.
extern uint8_t udp_ringbuff[LUMO_SUB_UDP_RINGBUFF_SIZE];
extern uint8_t udp_recv_buffer[LUMO_UDP_RXBUFSIZE];
extern uint8_t udp_send_buffer[LUMO_UDP_TXBUFSIZE];
// The extern also matters for linkage: a const object at namespace scope would otherwise be local
// to this file in C++.
extern const struct transport_info_udp udp_trans_info;
extern struct lumo_reader_cache_change_eid_0
    lumo_reader_history_eid_0[LUMO_SUB_READER_HISTORY_EID_0];
extern struct writer_proxy_pool_eid_0 lumo_writer_proxy_eid_0[LUMO_SUB_WRITER_PROXY_EID_0];
extern struct udp_transport lumo_transport;
extern struct discovery_pdp pdp_template;
extern struct discovery_edp edp_template;
extern struct participant_timer_pool participant_timer_list[LUMO_SUB_MAX_TIMERS];
extern struct participant_proxy_pool participant_proxy_list[LUMO_SUB_MAX_PROXIES];
extern struct participant_proxy_elem pdp_received;
extern struct rtps_property property_list[PROPERTY_LIST_MAX_COUNT];

/* ---- objects ---- */

struct participant lumo_ptcp = {
    .attr = &lumo_ptcp_attr,
    .proxies = MEM_POOL_STATIC_INIT(participant_proxy_list),
    .timers = MEM_POOL_STATIC_INIT(participant_timer_list),
    .ptransport = &lumo_transport.ops,
    .pdp_received = &pdp_received.proxy,
    .pdp_template = &pdp_template,
    .edp_template = &edp_template,
    .property = {property_list, 0, PROPERTY_LIST_MAX_COUNT},
};

const struct udp_info udp_info_list[1] = {
    {
        .addr = {127, 0, 0, 1},
        .mask = {255, 255, 255, 0},
        .addr_uint32_le = 0x0100007Fu,
        .mask_uint32_le = 0x00FFFFFFu,
    },
};

uint8_t udp_ringbuff[LUMO_SUB_UDP_RINGBUFF_SIZE];
uint8_t udp_recv_buffer[LUMO_UDP_RXBUFSIZE];
uint8_t udp_send_buffer[LUMO_UDP_TXBUFSIZE];

// Buffer sizes are taken with sizeof and follow the arrays, but info_cnt is written by hand and
// must equal the number of entries in udp_info_list.
const struct transport_info_udp udp_trans_info = {
    .buf_info = {sizeof(udp_ringbuff), udp_ringbuff},
    .rx_buf = {sizeof(udp_recv_buffer), udp_recv_buffer},
    .tx_buf = {sizeof(udp_send_buffer), udp_send_buffer},
    .info_cnt = 1,
    .info = udp_info_list,
};

// The depth of 5 in history and resource_limit has to agree with the block count of
// lumo_reader_history_eid_0, and both type fields must name the same plugin. Lifespan and deadline
// are infinite. Match, data and E2E exception events go to the adaptor's functions, while the two
// NULL listener entries install no callback.
const struct reader_attr lumo_reader_attrs[LUMO_SUB_READER_NUM] = {
    {
        .key = "r0",
        .type = &LUMO_HelloWorld_typeplugin,
        .ptcp = &lumo_ptcp,
        .ep_attr =
            {
                .topic_name = "domain_0_topic_0Topic",
                .type = &LUMO_HelloWorld_typeplugin,
                .agent_flag = 0,
                .period_ms = 0,
                .qos = {{BEST_EFFORT, DURABILITY_KIND_VOLATILE, OWNERSHIP_KIND_SHARED,
                         LIVELINESS_KIND_AUTOMATIC, 0, 0}},
                .history = {5},
                .ownership_strength = {0},
                .reliability = {{0, 0}},
                .liveliness = {{20, 0}, {10, 0}},
                .resource_limit = {5, 1, 5},
                .lifespan = {RTPS_TIME_INFINITE_INIT},
                .e2e =
                    {
                        .e2e_protection = false,
                        .e2e_liveliness_lease_duration = {0, 500000000u},
                        .e2e_liveliness_kind = 2,
                        .e2e_p04_min_data_length = 0,
                        .e2e_p04_max_data_length = 4090,
                        .e2e_p04_max_delta_counter = 10,
                        .e2e_deadline_counter = 2,
                    },
                .deadline = {RTPS_TIME_INFINITE_INIT},
                .entity_id = 1,
                .user_defined_id = 150,
                .locator_selector = 0,
                .backup_enabled = 0,
                .crc16_enabled = 0,
                .recorder_cfg = 0,
            },
        .max_matched_writers = LUMO_SUB_WRITER_PROXY_EID_0,
        .listener =
            {
                .on_matched = Rte_Dds_Reader_On_Matched,
                .on_data = Rte_Dds_Reader_On_Data,
                .on_irq = NULL,
                .on_e2e_exception = Rte_Dds_Reader_On_E2e_Exception,
                .on_deadline_missed = NULL,
            },
    },
};

// Static storage starts out zeroed, and both pools have a fixed number of blocks: one per kept
// sample here, one per matched writer in the next array.
struct lumo_reader_cache_change_eid_0 lumo_reader_history_eid_0[LUMO_SUB_READER_HISTORY_EID_0];
struct writer_proxy_pool_eid_0 lumo_writer_proxy_eid_0[LUMO_SUB_WRITER_PROXY_EID_0];

// The reader starts with an empty cache list and no owner. The three timer descriptors are set
// explicitly, since a field left out would be zero and not TIMER_DESC_INVALID.
struct reader lumo_readers[LUMO_SUB_READER_NUM] = {
    {
        .attr = &lumo_reader_attrs[0],
        .proxies = MEM_POOL_STATIC_INIT(lumo_writer_proxy_eid_0),
        .history = {.caches = {}, .cache_change = MEM_POOL_STATIC_INIT(lumo_reader_history_eid_0)},
        .owner = NULL,
        .lifespan_td = TIMER_DESC_INVALID,
        .deadline_td = TIMER_DESC_INVALID,
        .liveliness_td = TIMER_DESC_INVALID,
    },
};

// The counts must match the tables they describe: one reader, no writers, and no static endpoints
// because endpoint discovery is dynamic. Only the UDP transport is configured. With a lease of 20
// s and an announcement every 5 s, four announcement periods fit into one lease, so a single lost
// announcement does not use it up.
const struct participant_attr lumo_ptcp_attr = {
    .name = "app2_127.0.0.1",
    .domain_id = 0,
    .max_readers = 1,
    .max_writers = 0,
    .max_timers = LUMO_SUB_MAX_TIMERS,
    .max_proxies = LUMO_SUB_MAX_PROXIES,
    .max_topic_size = sizeof(LUMO_HelloWorld),
    .trans_info = {.local_comm = NULL, .udp = &udp_trans_info, .ipc_j6m = NULL},
    .discovery =
        {
            .lease_duration = {20, 0},
            .lease_duration_announce_period = {5, 0},
            .initial_announce_period = {3, 0},
            .initial_announce_count = 50,
            .edp_type = DYNAMIC_EDP,
            .hb_policy = {.heartbeats_per_max_samples = 5, .period_sec = 5, .period_msec = 0},
        },
    .reader_num = LUMO_SUB_READER_NUM,
    .writer_num = 0,
    .static_reader_num = 0,
    .static_writer_num = 0,
    .reader_attrs = lumo_reader_attrs,
    .writer_attrs = NULL,
    .static_reader_attrs = NULL,
    .static_writer_attrs = NULL,
    .readers = lumo_readers,
    .writers = NULL,
    .preferred_list_num = 0,
    .preferred_list = NULL,
};

struct udp_transport lumo_transport;
struct discovery_pdp pdp_template = DISCOVERY_PDP_TEMPLATE_INIT;
struct discovery_edp edp_template = DISCOVERY_EDP_TEMPLATE_INIT;
struct participant_timer_pool participant_timer_list[LUMO_SUB_MAX_TIMERS];
struct participant_proxy_pool participant_proxy_list[LUMO_SUB_MAX_PROXIES];
// A single record outside the proxy pool, with locator storage of its own, so it takes up none of
// the LUMO_SUB_MAX_PROXIES blocks.
struct participant_proxy_elem pdp_received;
// The participant's property entry refers to this array with a used count of 0 and
// PROPERTY_LIST_MAX_COUNT as its capacity.
struct rtps_property property_list[PROPERTY_LIST_MAX_COUNT];

// Each call returns the same static object, so the result is never NULL and must not be freed.
// Nothing is initialized here; callers pass the pointer to Rte_Dds_Init themselves.
extern "C" Rte_Dds_Participant Rte_Dds_GetParticipant(void)
{
    return &lumo_ptcp;
}

/* ---- sizing checks ---- */

static_assert(sizeof(LUMO_HelloWorld) == 72, "max_topic_size is the in-memory sample size");
// Uses >= and not ==, because the compiler may add padding at the end of the block.
static_assert(sizeof(struct lumo_reader_cache_change_eid_0) - MP_BLK_HDR_SIZE >=
                  sizeof(struct reader_cache_change) + LUMO_HELLOWORLD_SIZE,
              "a history block holds the change record and the largest serialized sample");
// Blocks lie back to back in the array, so a size that is no multiple of MP_BLK_ALIGN would
// misalign the second block even if the first one is aligned.
static_assert(sizeof(struct lumo_reader_cache_change_eid_0) % MP_BLK_ALIGN == 0,
              "history blocks stay aligned");
// The limit is 65535 bytes for the whole array, so with 5 blocks each may take at most 13107
// bytes. A deeper history or a larger sample type runs into this first.
static_assert(sizeof(lumo_reader_history_eid_0) <= UINT16_MAX, "pool size fits mem_size");
// Exact equality also rules out padding: after the header and the proxy record, 8 bytes must
// remain, and 8 * 8 = 64 bits.
static_assert(
    (sizeof(struct writer_proxy_pool_eid_0) - MP_BLK_HDR_SIZE - sizeof(struct writer_proxy)) * 8 ==
        WRITER_PROXY_DEFAULT_WINDOW,
    "the receive window behind each writer proxy is 64 sequence numbers");
static_assert(sizeof(lumo_writer_proxy_eid_0) <= UINT16_MAX, "pool size fits mem_size");
static_assert(offsetof(struct participant_proxy_elem, meta_uc_loc) ==
                  sizeof(struct participant_proxy),
              "the locator pairs follow the proxy record");
// The argument 1 is the number of UDP links. A second link needs a change here, in udp_info_list
// and info_cnt, and another locator pair in participant_proxy_elem.
static_assert(sizeof(struct participant_proxy_elem) >= PTCP_PROXY_ELEM_SIZE(1),
              "a proxy block holds the locator pair of every UDP link");
static_assert(sizeof(participant_proxy_list) <= UINT16_MAX, "pool size fits mem_size");
static_assert(sizeof(participant_timer_list) <= UINT16_MAX, "pool size fits mem_size");
// With at most 255 timers the indices run from 0 to 254, so they fit in 8 bits with one value to
// spare.
static_assert(LUMO_SUB_MAX_TIMERS <= 255, "timer handles are 8 bits");
// Clearing the lowest set bit leaves zero only for a power of two: 32768 & 32767 is 0, while 30000
// & 29999 is 29984.
static_assert((LUMO_SUB_UDP_RINGBUFF_SIZE & (LUMO_SUB_UDP_RINGBUFF_SIZE - 1)) == 0,
              "the receive ring is a power of two");
// Pins both pool sizes to the literal 5 used in the reader's QoS; to change the depth, edit the
// constant, the attributes and this check together.
static_assert(LUMO_SUB_READER_HISTORY_EID_0 == 5 && LUMO_SUB_WRITER_PROXY_EID_0 == 5,
              "reader 0 keeps 5 samples and tracks 5 remote writers");

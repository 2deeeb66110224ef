/* A hand-written static configuration for tests: one participant with its
 * attribute record, a UDP transport object over one or two loopback
 * interfaces, buffers, timer and remote-participant pools, two readers and
 * one writer. Each test_config is self-contained, so a test may bring up
 * several participants at once.
 *
 *   auto cfg = test_config_make();            // defaults: "test_ptcp", domain 0
 *   participant* p = &cfg->ptcp;              // ptcp_init(p, &cfg->attr) ...
 */
#ifndef LUMO_TESTS_SUPPORT_TEST_CONFIG_H
#define LUMO_TESTS_SUPPORT_TEST_CONFIG_H

#include <stdint.h>
#include <string.h>

#include <memory>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/transport/udp_transport.h"

/* Upper bound for the `links` option: setup copies that option into info_cnt as it is, while the
   info array and the locator pairs of each proxy block hold this many entries. */
#define TEST_CONFIG_LINKS_MAX 2
#define TEST_CONFIG_PROXIES_MAX 20
#define TEST_CONFIG_TIMERS 25
#define TEST_CONFIG_READERS 2
#define TEST_CONFIG_WRITERS 1

struct test_config_opts {
    const char* name = "test_ptcp";
    /* Goes into the attribute record unchanged; setup does not derive any port from it. */
    uint8_t domain_id = 0;
    uint8_t links = 1; /* interfaces 127.0.0.1, then 127.0.0.2 */
    /* The attribute record keeps this value as given, but the pool is capped at the array size.
       With 30, attr.max_proxies is 30 while the pool holds 20 blocks. */
    uint8_t max_proxies = TEST_CONFIG_PROXIES_MAX;
    bool local_comm = false;
    uint16_t edp_type = DYNAMIC_EDP;
    /* Only the pointer is stored, so the caller's array has to outlive the configuration. */
    const char* const* preferred_list = nullptr;
    size_t preferred_list_num = 0;
};

/* One pool block: the pool's header in front, the timer it carries behind it. */
struct test_timer_blk {
    struct mp_blk_hdr hdr;
    struct timer_handler timer;
};

/* Sized for the largest link count, so every variant fits. */
struct test_proxy_blk {
    struct mp_blk_hdr hdr;
    struct participant_proxy proxy;
    struct ptcp_locator_pair pairs[TEST_CONFIG_LINKS_MAX];
};

/* After setup the members point at each other (attr at the readers, udp at its buffers, ptcp at
   attr), so a test_config must not be copied or moved. Each pointer would still lead into the old
   object. */
struct test_config {
    struct participant ptcp;
    struct participant_attr attr;
    struct udp_info info[TEST_CONFIG_LINKS_MAX];
    struct transport_info_udp udp;
    struct transport_info_local local;
    struct udp_transport transport;
    struct type_plugin type;
    struct reader_attr reader_attrs[TEST_CONFIG_READERS];
    struct reader readers[TEST_CONFIG_READERS];
    struct writer_attr writer_attrs[TEST_CONFIG_WRITERS];
    struct writer writers[TEST_CONFIG_WRITERS];
    struct discovery_pdp pdp_template;
    struct discovery_edp edp_template;
    struct rtps_property props[PROPERTY_LIST_MAX_COUNT];
    struct test_timer_blk timers[TEST_CONFIG_TIMERS];
    struct test_proxy_blk proxies[TEST_CONFIG_PROXIES_MAX];
    /* A single proxy with room for its pairs, kept outside the pool, so it takes none of the
       blocks counted in `proxies`. */
    struct test_proxy_blk pdp_received;
    /* Setup reads the buffer sizes with sizeof, so changing a length here is enough. */
    uint8_t udp_ring[32768];
    uint8_t udp_rx[1500];
    uint8_t udp_tx[1500];
    uint8_t local_ring[8192];
};

/* Expects `c` to be zeroed, as test_config_make delivers it. Fields that are not assigned here
   keep whatever the memory held. Options are read once; changing them later has no effect. */
inline void test_config_setup(struct test_config* c, const test_config_opts& o = {})
{
    /* The initialisers are expanded once into constants and copied into each configuration further
       down, so one participant can change its templates without touching another's. */
    static const struct discovery_pdp pdp_init = DISCOVERY_PDP_TEMPLATE_INIT;
    static const struct discovery_edp edp_init = DISCOVERY_EDP_TEMPLATE_INIT;

    /* Both interfaces are filled whatever `links` says; info_cnt alone decides how many are in
       use. Index 1 yields the address ending in 2, in the same /8 network. */
    for (uint8_t i = 0; i < TEST_CONFIG_LINKS_MAX; ++i) {
        struct udp_info* inf = &c->info[i];
        const uint8_t addr[4] = {127, 0, 0, (uint8_t)(1 + i)};
        const uint8_t mask[4] = {255, 0, 0, 0};
        memcpy(inf->addr, addr, 4);
        memcpy(inf->mask, mask, 4);
        memcpy(&inf->addr_uint32_le, addr, 4); /* the bytes in memory order */
        memcpy(&inf->mask_uint32_le, mask, 4);
    }
    c->udp.buf_info = {sizeof(c->udp_ring), c->udp_ring};
    c->udp.rx_buf = {sizeof(c->udp_rx), c->udp_rx};
    c->udp.tx_buf = {sizeof(c->udp_tx), c->udp_tx};
    c->udp.info_cnt = o.links;
    c->udp.info = c->info;
    c->local.buf_info = {sizeof(c->local_ring), c->local_ring};

    c->type.name = "Test::Type";
    strcpy(c->type.crc16, "0000");

    /* Reader 0 shares topic_a with the only writer, and reader 1 has a topic without a local
       writer. Entity ids count from 1 separately for readers and writers, while the user-defined
       ids start at 100 and 200 and so stay distinct. */
    static const char* const reader_keys[TEST_CONFIG_READERS] = {"r0", "r1"};
    static const char* const reader_topics[TEST_CONFIG_READERS] = {"topic_a", "topic_b"};
    for (int i = 0; i < TEST_CONFIG_READERS; ++i) {
        struct reader_attr* ra = &c->reader_attrs[i];
        ep_attr_init(&ra->ep_attr, reader_topics[i]);
        ra->key = reader_keys[i];
        ra->type = &c->type;
        ra->ep_attr.type = &c->type;
        ra->ep_attr.entity_id = (uint16_t)(i + 1);
        ra->ep_attr.user_defined_id = (int16_t)(100 + i);
        ra->ptcp = &c->ptcp;
        ra->max_matched_writers = 0;
        c->readers[i].attr = ra;
        /* Set explicitly, so that no descriptor is taken for a running timer merely because the
           memory was zeroed. */
        c->readers[i].lifespan_td = TIMER_DESC_INVALID;
        c->readers[i].deadline_td = TIMER_DESC_INVALID;
        c->readers[i].liveliness_td = TIMER_DESC_INVALID;
    }
    for (int i = 0; i < TEST_CONFIG_WRITERS; ++i) {
        struct writer_attr* wa = &c->writer_attrs[i];
        ep_attr_init(&wa->ep_attr, "topic_a");
        wa->key = "w0";
        wa->type = &c->type;
        wa->ep_attr.type = &c->type;
        wa->ep_attr.entity_id = (uint16_t)(i + 1);
        wa->ep_attr.user_defined_id = (int16_t)(200 + i);
        wa->ptcp = &c->ptcp;
        c->writers[i].attr = wa;
        c->writers[i].lifespan_td = TIMER_DESC_INVALID;
        c->writers[i].deadline_td = TIMER_DESC_INVALID;
        c->writers[i].liveliness_td = TIMER_DESC_INVALID;
        c->writers[i].writer_status.heartbeat_td = TIMER_DESC_INVALID;
    }

    struct participant_attr* a = &c->attr;
    /* strncpy adds no terminator when the name fills the limit; the last byte is then the zero
       from the cleared memory. Longer names are cut. */
    strncpy(a->name, o.name, MAX_PARTICIPANT_NAME_LENGTH - 1);
    a->domain_id = o.domain_id;
    a->max_readers = TEST_CONFIG_READERS;
    a->max_writers = TEST_CONFIG_WRITERS;
    a->max_timers = TEST_CONFIG_TIMERS;
    a->max_proxies = o.max_proxies;
    a->max_topic_size = 64;
    a->trans_info.udp = &c->udp;
    a->trans_info.local_comm = o.local_comm ? &c->local : nullptr;
    a->trans_info.ipc_j6m = nullptr;
    /* Four announce periods of 5 fit into one lease of 20, so a single missed announcement does
       not end the lease. */
    a->discovery.lease_duration = {20, 0};
    a->discovery.lease_duration_announce_period = {5, 0};
    a->discovery.initial_announce_period = {3, 0};
    a->discovery.initial_announce_count = 50;
    a->discovery.edp_type = o.edp_type;
    a->discovery.hb_policy.heartbeats_per_max_samples = 5;
    a->discovery.hb_policy.period_sec = 5;
    a->reader_num = TEST_CONFIG_READERS;
    a->writer_num = TEST_CONFIG_WRITERS;
    a->reader_attrs = c->reader_attrs;
    a->writer_attrs = c->writer_attrs;
    a->readers = c->readers;
    a->writers = c->writers;
    a->preferred_list = o.preferred_list;
    a->preferred_list_num = o.preferred_list_num;

    c->pdp_template = pdp_init;
    c->edp_template = edp_init;

    /* The participant object as the configuration generator leaves it. */
    struct participant* p = &c->ptcp;
    p->attr = a;
    p->timers = MEM_POOL_STATIC_INIT(c->timers);
    /* Never more blocks than the array has: 3 stays 3, 30 becomes 20. */
    const uint16_t n =
        o.max_proxies <= TEST_CONFIG_PROXIES_MAX ? o.max_proxies : TEST_CONFIG_PROXIES_MAX;
    p->proxies = MEM_POOL_STATIC_INIT(c->proxies);
    /* The initialiser describes the whole array. Total, free count and byte size are cut down
       together, since they have to describe the same number of blocks: for n = 3, three blocks,
       all free, and three block sizes of memory. */
    p->proxies.blk_total = p->proxies.blk_free = n;
    p->proxies.mem_size = (uint16_t)(n * sizeof(c->proxies[0]));
    p->ptransport = &c->transport.ops;
    p->pdp_received = &c->pdp_received.proxy;
    p->pdp_template = &c->pdp_template;
    p->edp_template = &c->edp_template;
    /* An empty property list: storage, zero entries used, and the capacity. */
    p->property = {c->props, 0, PROPERTY_LIST_MAX_COUNT};
}

/* A zeroed configuration, set up. */
inline std::unique_ptr<struct test_config> test_config_make(const test_config_opts& o = {})
{
    /* The parentheses matter: they value-initialise the object, which gives the zeroed memory
       test_config_setup relies on. It lives on the heap, so its address stays the same when the
       unique_ptr is moved. */
    std::unique_ptr<struct test_config> c(new test_config());
    test_config_setup(c.get(), o);
    return c;
}

#endif

/* A participant without sockets for tests of the built-in endpoints: its
 * transport records every message, received messages are handed to its
 * receiver by hand, and it has `EPS` writers and readers at most whose
 * topics the test chooses. */
#ifndef LUMO_TESTS_SIM_NODE_H
#define LUMO_TESTS_SIM_NODE_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/sedp.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo/utils/timer.h"
#include "mcdr/mcdr.h"

namespace sim
{

// Runs one participant wholly in memory, with fixed arrays behind its pools and a transport that
// only stores what it is given. make_node() builds and sets up a node; a test then registers
// remote participants with add_peer(), passes message bytes to receive() and collects the output
// with take_sent(). Outgoing messages are built in the buffer from get_tx() and copied by sendto()
// into `sent`, so the output of one node can be given to another. The participant holds pointers
// into its node, so a node must not be copied or moved after setup().
constexpr int EPS = 12;
// Size of the pool from which add_peer() takes its records.
constexpr int PEERS = 4;
constexpr int TIMERS = 40;
// Size in bytes of the one buffer in which outgoing messages are built.
constexpr uint32_t TX = 1500;

// RTPS ids of the built-in publications and subscriptions endpoints; a writer and its reader
// differ only in the last byte.
const rtps_entity_id PUB_W = ENTITYID_INIT(0x00, 0x00, 0x03, 0xC2);
const rtps_entity_id PUB_R = ENTITYID_INIT(0x00, 0x00, 0x03, 0xC7);
const rtps_entity_id SUB_W = ENTITYID_INIT(0x00, 0x00, 0x04, 0xC2);
const rtps_entity_id SUB_R = ENTITYID_INIT(0x00, 0x00, 0x04, 0xC7);
const rtps_entity_id UNKNOWN_ID = ENTITYID_INIT(0, 0, 0, 0);
const rtps_vendor_id LUMO = {{LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW}};
const rtps_vendor_id FOREIGN = {{0x01, 0x10}};

/* The receiver with the built-in dispatch attached. */
msg_recv_ops live_ops()
{
    // Changes a copy, so the shared ptcp_recv_ops table keeps its own handlers.
    msg_recv_ops ops = ptcp_recv_ops;
    ops.builtin_data = ptcp_dpde_on_data;
    ops.builtin_heartbeat = ptcp_dpde_on_heartbeat;
    ops.builtin_gap = ptcp_dpde_on_gap;
    ops.builtin_acknack = ptcp_dpde_on_acknack;
    return ops;
}

// Owns a copy of the bytes, so it stays valid when the transmit buffer is used again.
struct sent_msg {
    locator_t loc;
    std::vector<uint8_t> bytes;
};

// Blocks for the static pools: the pool's header first, then the object, then the room that
// belongs to it, here 64 bytes of payload per sample.
struct hist_w_blk {
    mp_blk_hdr hdr;
    writer_cache_change wcc;
    uint8_t payload[64];
};
struct hist_r_blk {
    mp_blk_hdr hdr;
    reader_cache_change rcc;
    uint8_t payload[64];
};
typedef WRITER_PROXY_BLOCK(2) wp_blk;
struct rp_blk {
    mp_blk_hdr hdr;
    reader_proxy rp;
    uint32_t map[2];
};
struct proxy_blk {
    mp_blk_hdr hdr;
    participant_proxy pp;
    ptcp_locator_pair pair[1];
};
struct timer_blk {
    mp_blk_hdr hdr;
    timer_handler timer;
};

struct node;
// The callbacks get a transport pointer and cast it back to node_transport, which works only while
// ops is the first member.
struct node_transport {
    transport ops;
    node* owner;
};

// The plain members start zeroed, which the destructor relies on: before setup() both endpoint
// counts are 0 and ptcp.attr is null, so it releases nothing.
struct node {
    participant ptcp{};
    participant_attr attr{};
    transport_info_udp udp{};
    udp_info info[1]{};
    node_transport tr{};
    lumo_cdr_t tx_cdr{};
    uint8_t tx[TX]{};
    timer_blk timers[TIMERS]{};
    type_plugin type{};
    // Each node has its own copies of the templates, since setup() fills its own GUID prefix into
    // them.
    discovery_pdp pdp_t{};
    discovery_edp edp_t{};
    writer_attr wattrs[EPS]{};
    writer writers[EPS]{};
    reader_attr rattrs[EPS]{};
    reader readers[EPS]{};
    hist_w_blk whist[EPS][2]{};
    hist_r_blk rhist[EPS][2]{};
    wp_blk wps[EPS][3]{};
    rp_blk rps[EPS][3]{};
    proxy_blk proxies[PEERS]{};
    uint8_t id = 0;
    std::vector<sent_msg> sent;

    static lumo_cdr_t* get_tx(transport* self)
    {
        // The same buffer every time: a new message overwrites the last one, which is why sendto()
        // copies.
        return &reinterpret_cast<node_transport*>(self)->owner->tx_cdr;
    }
    static int32_t sendto(transport* self, const locator_t* dst, const uint8_t* buf, uint32_t len)
    {
        node* n = reinterpret_cast<node_transport*>(self)->owner;
        n->sent.push_back({*dst, std::vector<uint8_t>(buf, buf + len)});
        // Reports success for every message, so the participant never meets a send error here.
        return 0;
    }
    static int32_t serialize_locator(transport* self, lumo_cdr_t* cdr, const endpoint_attr*,
                                     uint16_t pid)
    {
        node* n = reinterpret_cast<node_transport*>(self)->owner;
        locator_t loc;
        // Node 1 announces port 7413 and node 2 port 7415. add_peer() uses the same formula for
        // the default locator, so a peer_id equal to the other node's id gives the same address.
        locator_init(&loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, (uint16_t)(7411 + 2 * n->id));
        return cdr_serialize_locator(cdr, &loc, pid);
    }

    /* `topics` of the writers and readers, in table order. */
    void setup(uint8_t node_id, const std::vector<std::string>& wtopics,
               const std::vector<std::string>& rtopics)
    {
        static const discovery_pdp pdp_init = DISCOVERY_PDP_TEMPLATE_INIT;
        static const discovery_edp edp_init = DISCOVERY_EDP_TEMPLATE_INIT;
        id = node_id;
        info[0] = {
            {127, 0, 0, 1}, {255, 0, 0, 0}, IPV4_WORD(127, 0, 0, 1), IPV4_WORD(255, 0, 0, 0)};
        udp.info_cnt = 1;
        udp.info = info;
        snprintf(attr.name, sizeof(attr.name), "node%u", node_id);
        attr.trans_info.udp = &udp;
        attr.discovery.edp_type = DYNAMIC_EDP;
        attr.discovery.lease_duration = {20, 0};
        // setup() fills one array slot per topic, so neither list may hold more than EPS names.
        attr.writer_num = (uint8_t)wtopics.size();
        attr.reader_num = (uint8_t)rtopics.size();
        attr.max_writers = attr.writer_num;
        attr.max_readers = attr.reader_num;
        attr.writers = writers;
        attr.readers = readers;
        attr.writer_attrs = wattrs;
        attr.reader_attrs = rattrs;
        ptcp.attr = &attr;
        // Node 1 gets the bytes 0x10 to 0x1b, node 2 0x20 to 0x2b. The value is cut to 8 bits, so
        // ids 0 and 16 would share a prefix; keep ids below 16.
        for (int i = 0; i < 12; ++i)
            ptcp.guid_prefix.id[i] = (uint8_t)(0x10 * node_id + i);
        ptcp.session_id = 0x1234;
        ptcp.start_time = {100, 0};
        ptcp.timers = MEM_POOL_STATIC_INIT(timers);
        ASSERT_EQ(0, lumo_timer_init(&ptcp, 5000));
        ptcp.proxies = MEM_POOL_STATIC_INIT(proxies);
        ASSERT_EQ(0, mem_pool_reset(&ptcp.proxies));
        /* as ptcp_init lays them */
        frag_pool_init(&ptcp.dpde_frags, ptcp.dpde_frag_mem, sizeof(ptcp.dpde_frag_mem),
                       LUMO_DPDE_FRAG_SLOTS, LUMO_DPDE_FRAG_MAX);
        pdp_t = pdp_init;
        edp_t = edp_init;
        // Takes the GUID prefix, so the loop that fills it must run earlier, and so must the copy
        // from edp_init.
        discovery_package_template_init(&edp_t, &ptcp.guid_prefix);
        ptcp.pdp_template = &pdp_t;
        ptcp.edp_template = &edp_t;
        ptcp.pub_writer_hb_count = ptcp.sub_writer_hb_count = 1;
        tr.owner = this;
        tr.ops.get_tx_buffer = get_tx;
        tr.ops.sendto = sendto;
        tr.ops.serialize_locator = serialize_locator;
        ptcp.ptransport = &tr.ops;
        mcdr_init_buffer(&tx_cdr, tx, TX);
        // Messages are written little-endian whatever the host's byte order.
        mcdr_buffer_set_little_endian(&tx_cdr, true);

        type.name = "Sedp::Type";
        strcpy(type.crc16, "ab12");

        for (size_t i = 0; i < wtopics.size(); ++i) {
            writer_attr* a = &wattrs[i];
            ep_attr_init(&a->ep_attr, wtopics[i].c_str());
            a->key = "w";
            a->type = &type;
            a->ep_attr.type = &type;
            // Writers count from 0x100 and readers from 0x200; with at most 12 of each, the two
            // ranges cannot meet.
            a->ep_attr.entity_id = (uint16_t)(0x100 + i);
            a->ptcp = &ptcp;
            // Equals the number of blocks each writer has in rps; change both together. The
            // readers' limit and wps go together in the same way.
            a->max_matched_readers = 3;
            writer* w = &writers[i];
            w->attr = a;
            w->proxies = MEM_POOL_STATIC_INIT(rps[i]);
            // Two blocks, so a writer's history has room for two samples at a time.
            w->history.cache_change = MEM_POOL_STATIC_INIT(whist[i]);
            // The descriptors are marked as unused explicitly and before writer_init(), rather
            // than left at the zero the struct starts with.
            w->lifespan_td = w->deadline_td = w->liveliness_td = TIMER_DESC_INVALID;
            w->writer_status.heartbeat_td = TIMER_DESC_INVALID;
            ASSERT_EQ(0, writer_init(w));
        }
        for (size_t i = 0; i < rtopics.size(); ++i) {
            reader_attr* a = &rattrs[i];
            ep_attr_init(&a->ep_attr, rtopics[i].c_str());
            a->key = "r";
            a->type = &type;
            a->ep_attr.type = &type;
            a->ep_attr.entity_id = (uint16_t)(0x200 + i);
            /* What other vendors' writers offer by default. */
            a->ep_attr.qos.durability_kind = DURABILITY_KIND_VOLATILE;
            a->ptcp = &ptcp;
            a->max_matched_writers = 3;
            reader* r = &readers[i];
            r->attr = a;
            r->proxies = MEM_POOL_STATIC_INIT(wps[i]);
            r->history.cache_change = MEM_POOL_STATIC_INIT(rhist[i]);
            r->lifespan_td = r->deadline_td = r->liveliness_td = TIMER_DESC_INVALID;
            ASSERT_EQ(0, reader_init(r));
        }
    }

    // Endpoints go first and the timers last, since readers and writers hold timer descriptors of
    // this participant.
    ~node()
    {
        for (int i = 0; i < attr.reader_num; ++i)
            reader_deinit(&readers[i]);
        for (int i = 0; i < attr.writer_num; ++i)
            writer_deinit(&writers[i]);
        if (ptcp.attr != nullptr) lumo_timer_deinit(&ptcp);
    }

    /* A remote participant record for `prefix`, as the announcement reader
     * leaves it. */
    participant_proxy* add_peer(const rtps_guid_prefix& prefix, uint8_t peer_id,
                                rtps_vendor_id vendor = LUMO)
    {
        // The pool is fixed in size, so this returns null when its records are used up, and
        // callers have to check.
        participant_proxy* p = static_cast<participant_proxy*>(mem_pool_alloc(&ptcp.proxies));
        if (p == nullptr) return nullptr;
        ptcp_proxy_reset(p, 1);
        p->ptcp = &ptcp;
        p->guid.prefix = prefix;
        p->guid.eid = ENTITYID_BUILD_IN_PARTICIPANT;
        p->vendor_id = vendor;
        // The peer claims the whole default set of built-in endpoints; a test that wants fewer has
        // to change the record afterwards.
        p->avail_builtin_eps = DISCOVERY_BUILTIN_ENDPOINT_SET;
        snprintf(p->ptcp_name, sizeof(p->ptcp_name), "peer%u", peer_id);
        ptcp_locator_pair* pair = ptcp_proxy_pairs(p);
        // Peer 2 gets port 7414 for discovery traffic and 7415 for user data.
        locator_init(&pair->meta_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                     (uint16_t)(7410 + 2 * peer_id));
        locator_init(&pair->dfl_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                     (uint16_t)(7411 + 2 * peer_id));
        return p;
    }

    bool receive(const std::vector<uint8_t>& m)
    {
        // Built on the first call and then shared by all nodes; it holds only handlers, while the
        // node's own state goes in through &ptcp.
        static const msg_recv_ops ops = live_ops();
        // The length is passed in 16 bits, so a message must not exceed 65535 bytes.
        return ptcp_recv_process(&ops, &ptcp, m.data(), (uint16_t)m.size(), true);
    }

    // Swapping leaves `sent` empty, so each message is returned once and the next call gives only
    // what was sent since.
    std::vector<sent_msg> take_sent()
    {
        std::vector<sent_msg> out;
        out.swap(sent);
        return out;
    }
};

std::unique_ptr<node> make_node(uint8_t id, const std::vector<std::string>& wtopics,
                                const std::vector<std::string>& rtopics)
{
    // On the heap, so the address stays fixed while the unique_ptr itself is moved; the pointers
    // stored by setup() depend on that.
    std::unique_ptr<node> n(new node());
    n->setup(id, wtopics, rtopics);
    return n;
}

// Numbers the names from 0: topics(3, "T") gives T0, T1 and T2, and a count of 0 gives an empty
// list.
std::vector<std::string> topics(int n, const char* prefix)
{
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i)
        t.push_back(std::string(prefix) + std::to_string(i));
    return t;
}

} // namespace sim

#endif

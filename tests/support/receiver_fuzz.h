/* Entry points of the fuzz targets and their seed messages. The libFuzzer
 * targets (tests/fuzz) and the corpus replay test (tests/unit) call the same
 * functions, so every kept input also runs in the g++ and sanitizer builds.
 *
 *   receiver: one datagram into msg_recv_process of a participant with
 *             readers, a writer and one known peer (no sockets: sends go to
 *             a transport that drops them);
 *   pdp:      a participant announcement payload into its reader;
 *   edp:      first byte selects publication / subscription / inline QoS,
 *             the rest is the payload. */
#ifndef LUMO_TESTS_SUPPORT_RECEIVER_FUZZ_H
#define LUMO_TESTS_SUPPORT_RECEIVER_FUZZ_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/messages/message_factory.h"
#include "lumo/core/messages/message_receiver.h"
#include "lumo/rtps/discovery.h"
#include "mcdr/mcdr.h"
#include "receiver_wire.h"
#include "test_config.h"

namespace receiver_fuzz
{

using bytes = std::vector<uint8_t>;
using seed = std::pair<std::string, bytes>;

// The seeds and ready_peer() both take the peer's identity from here, so a datagram whose header
// carries this prefix resolves to the known peer. It must differ from the 0x11 prefix the env
// constructor gives the local participant.
inline rtps_guid_prefix peer_prefix()
{
    rtps_guid_prefix p;
    memset(p.id, 0xAA, GUID_PREFIX_SIZE);
    return p;
}

// Discards the datagram and returns 0, so replies and samples provoked by an input never reach a
// socket.
inline int32_t drop_sendto(struct transport*, const locator_t*, const uint8_t*, uint32_t)
{
    return 0;
}

/* Serialized sample: encapsulation header, then the bytes as given. */
inline bool fuzz_serialize(void* sample, struct serialized_payload* p)
{
    const uint8_t head[4] = {0x00, 0x01, 0x00, 0x00};
    // 12 is the 4-byte header plus the 8 sample bytes. The capacity is checked before the first
    // write, so a payload that is too small is left untouched.
    if (p->length < 12) return false;
    memcpy(p->data, head, 4);
    memcpy(p->data + 4, sample, 8);
    p->recv_size = 12;
    return true;
}

// The caller's sample must have room for 8 bytes. A payload may be of any length: recv_size 9
// copies 5 bytes and leaves the last 3 zero, and recv_size 20 copies only 8.
inline bool fuzz_deserialize(void* sample, struct serialized_payload* p)
{
    memset(sample, 0, 8);
    // Without this test recv_size - 4 would go below zero for a payload shorter than the header.
    // The sample is already zeroed by then, so even a failure leaves defined bytes.
    if (p->recv_size < 4) return false;
    memcpy(sample, p->data + 4, p->recv_size - 4 < 8 ? p->recv_size - 4 : 8);
    return true;
}

// Must stay equal to the 8 bytes copied by fuzz_serialize and fuzz_deserialize and to the buffer
// that ready() reads samples into.
inline uint32_t fuzz_type_size(void)
{
    return 8;
}

// One pool block of the writer history, with the payload storage placed behind the change. 64
// bytes leave ample room for the 12-byte serialized samples.
struct env_hist_blk {
    struct mp_blk_hdr hdr;
    struct writer_cache_change wcc;
    uint8_t payload[64];
};
struct env_rhist_blk {
    struct mp_blk_hdr hdr;
    struct reader_cache_change rcc;
    uint8_t payload[64];
};
struct env_rp_blk {
    struct mp_blk_hdr hdr;
    struct reader_proxy rp;
    uint32_t map[2];
};
typedef WRITER_PROXY_BLOCK(2) env_wp_blk;

/* A participant whose two readers (1 reliable, 2 best-effort) have the
 * peer's writer 1 matched, and whose reliable writer 1 has the peer's
 * reader 1 matched and a few samples in its history. */
struct env;
struct env_sink {
    struct transport ops; /* first: the participant holds a pointer to it */
    env* owner;
};

// The object points into itself: sink.owner, the transmit stream and the pools refer to its own
// members. It must therefore never be copied or moved, which the_env() ensures by building it in
// place.
struct env {
    std::unique_ptr<test_config> cfg = test_config_make();
    env_sink sink = {};
    lumo_cdr_t tx_cdr;
    uint8_t tx[1500];
    env_hist_blk whist[4];
    // One row of four blocks per reader, so a full history in one reader does not take blocks from
    // the other.
    env_rhist_blk rhist[2][4];
    env_rp_blk rps[2];
    env_wp_blk wps[2][2];

    // The participant passes back only the transport pointer. The cast to env_sink works because
    // ops is the first member, and owner then leads to the stream.
    static lumo_cdr* get_tx(struct transport* self)
    {
        return &reinterpret_cast<env_sink*>(self)->owner->tx_cdr;
    }

    // Transport, timer, proxy pool and type callbacks are set up first, then the peer, then the
    // endpoints matched with it. Samples are submitted last, when sending and matching are ready.
    env()
    {
        participant* p = &cfg->ptcp;
        sink.ops.sendto = drop_sendto;
        sink.ops.get_tx_buffer = get_tx;
        sink.owner = this;
        mcdr_init_buffer(&tx_cdr, tx, sizeof(tx));
        lumo_timer_init(p, LUMO_TIMER_DEFAULT_RESOLUTION);
        mem_pool_reset(&p->proxies);
        p->timer_period_us = LUMO_TIMER_DEFAULT_RESOLUTION;
        p->ptransport = &sink.ops;
        memset(p->guid_prefix.id, 0x11, GUID_PREFIX_SIZE);
        cfg->type.serialize = fuzz_serialize;
        cfg->type.deserialize = fuzz_deserialize;
        cfg->type.type_size = fuzz_type_size;
        // May be null. The readers and the writer are still initialised in that case, but get no
        // matched proxy, and no samples are written.
        participant_proxy* peer = ready_peer();
        // Entity ids built the same way appear in the seeds as w1 and r1, which is how seed
        // traffic finds the matched proxies.
        const rtps_entity_id peer_writer = wire_eid(1, USER_DEFINED_WRITER_WITHOUT_KEY);
        const rtps_entity_id peer_reader = wire_eid(1, USER_DEFINED_READER_WITHOUT_KEY);

        // rhist and wps have two rows each, so TEST_CONFIG_READERS must not exceed 2.
        for (int i = 0; i < TEST_CONFIG_READERS; ++i) {
            reader* r = &cfg->readers[i];
            cfg->reader_attrs[i].ep_attr.qos.reliability_kind = i == 0 ? RELIABLE : BEST_EFFORT;
            // Only the reliable reader has E2E protection, so one input addressed to both readers
            // meets two different configurations.
            cfg->reader_attrs[i].ep_attr.e2e.e2e_protection = i == 0;
            // Equals the blocks in each row of wps. The peer's writer takes one, which leaves one
            // for a further match.
            cfg->reader_attrs[i].max_matched_writers = 2;
            r->history.cache_change = MEM_POOL_STATIC_INIT(rhist[i]);
            r->proxies = MEM_POOL_STATIC_INIT(wps[i]);
            // reader_init stands first in the condition so that it runs even without a peer. A
            // reader that fails to initialise is left without a writer proxy.
            if (reader_init(r) != 0 || peer == nullptr) continue;
            writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r->proxies));
            if (wp == nullptr) continue;
            writer_proxy_init(wp, peer, peer_writer, 0);
            reader_add_proxy(r, wp);
        }
        writer* w = &cfg->writers[0];
        cfg->writer_attrs[0].ep_attr.qos.reliability_kind = RELIABLE;
        cfg->writer_attrs[0].max_matched_readers = 2;
        /* its 12-byte samples go out in fragments: NACK_FRAG finds them */
        cfg->writer_attrs[0].frag_size = 4;
        w->history.cache_change = MEM_POOL_STATIC_INIT(whist);
        w->proxies = MEM_POOL_STATIC_INIT(rps);
        if (writer_init(w) == 0 && peer != nullptr) {
            reader_proxy* rp = reader_proxy_alloc(w);
            if (rp != nullptr) {
                reader_proxy_clear_sent_map(rp);
                reader_proxy_init(rp, peer, peer_reader, true, DURABILITY_KIND_VOLATILE);
                writer_add_proxy(w, rp);
            }
            // The reader is matched before this loop because it is volatile and would not be owed
            // samples written before its match. Three samples leave one of the four whist blocks
            // free.
            for (uint8_t v = 0; v < 3; ++v) {
                uint8_t sample[8] = {v, 1, 2, 3, 4, 5, 6, 7};
                writer_submit_sample(w, sample, 0);
            }
        }
    }

    // Looks the peer up before creating it, so repeated calls keep the existing proxy and its
    // state. Returns null when no proxy can be created.
    participant_proxy* ready_peer()
    {
        participant* p = &cfg->ptcp;
        const rtps_guid_prefix prefix = peer_prefix();
        participant_proxy* proxy = ptcp_get_proxy_with_guid_prefix(p, &prefix);
        if (proxy != nullptr) return proxy;
        proxy = ptcp_proxy_create(p, true);
        if (proxy == nullptr) return nullptr;
        proxy->ptcp = p;
        proxy->guid.prefix = prefix;
        proxy->lease_duration = {100, 0};
        // The default unicast locator gets the same address and port that seed_serialize_locator
        // announces for it, so a seed announcement agrees with what is already stored.
        locator_t* l = &ptcp_proxy_get_locator_pair(p, proxy, 0)->dfl_uc_loc;
        locator_init(l, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, 7411);
        return proxy;
    }

    /* The peer every seed comes from; made again if an input removed it. */
    participant* ready()
    {
        // Restores only the participant proxy. The reader and writer matches are made once in the
        // constructor and are not added again here. The result is ignored, so a run goes on even
        // without a peer.
        ready_peer();
        /* Samples taken now and then, so histories do not stay full. */
        reader* r;
        foreach_ptcp_reader(&cfg->ptcp, r)
        {
            uint8_t out[8];
            // Takes at most one sample from each reader per input. The content is not checked; the
            // call is there to free history space and to exercise the read path.
            reader_get_sample(r, out, sizeof(out), nullptr, true);
        }
        return &cfg->ptcp;
    }
};

// Built on the first call and then shared by later inputs. Histories, proxies and timers carry
// over, so what an input does can depend on the ones run before it.
inline env& the_env()
{
    static env e;
    return e;
}

inline int run_receiver(const uint8_t* data, size_t size)
{
    // The length is passed on as uint16_t: 65536 would be cut to 0 and no longer describe the
    // buffer.
    if (size > UINT16_MAX) return 0;
    participant* p = the_env().ready();
    bytes copy(data, data + size); /* exact size: over-reads are caught */
    // The last argument follows the parity of the length, so the fuzzer reaches both values
    // without spending an input byte on it.
    msg_recv_process(p, copy.data(), (uint16_t)size, size % 2 == 0);
    return 0;
}

// Needs no env: the payload is parsed into local storage only. The parser's result is dropped,
// since a rejected payload is as valid an outcome as an accepted one.
inline int run_pdp(const uint8_t* data, size_t size)
{
    bytes copy(data, data + size);
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, copy.data(), copy.size());
    if (!msg_deser_config_opts(&cdr)) return 0;
    // Two pairs of two locators each, matching the pair_count of 2 set below. Raising one means
    // raising the other.
    locator_t pairs[4];
    rtps_property storage[4];
    // Starts with no properties used and room for four, the size of storage.
    rtps_property_info props = {storage, 0, 4};
    pdp_info info;
    // Must come before uc_pairs and pair_count are set, or it would wipe them.
    memset(&info, 0, sizeof(info));
    info.uc_pairs = pairs;
    info.pair_count = 2;
    uint32_t status = 0;
    const discovery_rx_ctx ctx = {
        nullptr, LOCATOR_KIND_UDPv4, {{LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW}}};
    cdr_deserialize_ptcp_proxy(&cdr, &ctx, &info, &props, &status);
    return 0;
}

inline int run_edp(const uint8_t* data, size_t size)
{
    // The selector byte has to exist before data[0] is read and data + 1 is formed.
    if (size < 1) return 0;
    // The remainder maps every byte value to a mode: 0 is a publication, 1 a subscription, 2
    // inline QoS. A byte of 7 gives 1.
    const uint8_t mode = data[0] % 3;
    bytes copy(data + 1, data + size);
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, copy.data(), copy.size());
    if (!msg_deser_config_opts(&cdr)) return 0;
    if (mode == 2) {
        rtps_guid guid;
        cdr_deserialize_inlineqos(&cdr, &guid);
        return 0;
    }
    /* Alternate the sender's vendor: vendor parameters count only from us. */
    const discovery_rx_ctx ctx = {
        nullptr, LOCATOR_KIND_UDPv4, {{LUMO_VENDOR_ID_HIGH, (uint8_t)(size % 2 ? 0x02 : 0x10)}}};
    endpoint_info info;
    memset(&info, 0, sizeof(info));
    sedp_edp_deserialize(&cdr, &ctx, &info, mode == 0);
    return 0;
}

/* ---- seeds ---- */

inline int32_t seed_serialize_locator(struct transport*, struct lumo_cdr* cdr,
                                      const struct endpoint_attr*, uint16_t pid)
{
    locator_t loc;
    if (pid == PID_METATRAFFIC_MULTICAST_LOCATOR)
        locator_init(&loc, LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7400);
    else
        locator_init(&loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                     pid == PID_METATRAFFIC_UNICAST_LOCATOR ? 7410 : 7411);
    return cdr_serialize_locator(cdr, &loc, pid);
}

// Describes the peer as if it were the local side, so that the library's own serializers produce
// its announcements. local and attr point at sibling members, so an instance must stay where it
// was built and outlive the writers that use it.
struct seed_local {
    discovery_pdp pdp = DISCOVERY_PDP_TEMPLATE_INIT;
    discovery_edp edp = DISCOVERY_EDP_TEMPLATE_INIT;
    struct transport trans = {};
    discovery_local local = {};
    type_plugin type = {};
    endpoint_attr attr = {};

    seed_local()
    {
        trans.serialize_locator = seed_serialize_locator;
        local.name = "app2_127.0.0.1";
        local.guid_prefix = peer_prefix();
        local.lease_duration = {20, 0};
        local.session_id = 0x0000000A0000000BULL;
        local.edp_type = DYNAMIC_EDP;
        local.link_count = 1;
        local.pdp_template = &pdp;
        local.edp_template = &edp;
        local.trans = &trans;
        // Takes the prefix from local, so guid_prefix has to be assigned before this call.
        discovery_package_template_init(&edp, &local.guid_prefix);
        type.name = "LUMO::HelloWorld";
        strcpy(type.crc16, "35AE");
        // Runs before the assignments below so that they override what it sets.
        ep_attr_init(&attr, "domain_0_topic_0Topic");
        attr.type = &type;
        attr.qos.reliability_kind = RELIABLE;
        attr.e2e.e2e_protection = true;
    }
};

/* Runs a writer into a stream; the bytes written. */
template <typename Fn> bytes write_stream(Fn fn, size_t cap = 2048)
{
    // The stream writes straight into this buffer, so it may not be resized until fn has returned.
    // Shrinking it afterwards keeps the written bytes and drops the unused tail.
    bytes buf(cap);
    lumo_cdr_t cdr;
    mcdr_init_buffer(&cdr, buf.data(), buf.size());
    fn(&cdr);
    buf.resize(mcdr_buffer_length(&cdr));
    return buf;
}

inline rtps_sn sn_of(int64_t v)
{
    return rtps_sn_from_int64(v);
}

// The first five datagrams come from the library's message factory and the rest are laid out by
// hand with wire_msg, which can produce forms such as big-endian submessages. The lambdas capture
// by reference, which is fine because write_stream runs them at once.
inline std::vector<seed> receiver_seeds()
{
    seed_local s;
    const rtps_guid_prefix prefix = peer_prefix();
    const rtps_entity_id r1 = wire_eid(1, USER_DEFINED_READER_WITHOUT_KEY);
    const rtps_entity_id w1 = wire_eid(1, USER_DEFINED_WRITER_WITHOUT_KEY);
    const rtps_entity_id spdp_w = wire_eid(1, BUILD_IN_WRITER_WITH_KEY);
    const rtps_entity_id spdp_r = wire_eid(1, BUILD_IN_READER_WITH_KEY);
    const rtps_entity_id pub_w = wire_eid(3, BUILD_IN_WRITER_WITH_KEY);
    const rtps_entity_id pub_r = wire_eid(3, BUILD_IN_READER_WITH_KEY);
    // A 4-byte encapsulation header and the 8 bytes that fuzz_deserialize hands to the reader.
    const uint8_t sample[12] = {0x00, 0x01, 0x00, 0x00, 5, 0, 0, 0, 'h', 'e', 'y', 0};
    std::vector<seed> out;

    out.push_back({"data_e2e_ts", write_stream([&](lumo_cdr_t* c) {
                       rtps_msg_add_header(c, &prefix);
                       const rtps_time ts = {100, 5};
                       rtps_msg_add_submsg_timestamp(c, &ts);
                       // Placed ahead of the first DATA and given that payload's length, 12. The
                       // second DATA has no such submessage before it.
                       rtps_msg_add_submsg_e2e_raw(c, sizeof(sample), 0x12345678);
                       const rtps_sn sn = sn_of(1);
                       rtps_msg_add_submsg_data_raw(c, &sn, sample, sizeof(sample), false, &w1,
                                                    &r1);
                       const rtps_sn sn2 = sn_of(2);
                       // An unknown reader id addresses the matched readers of the writer, not one
                       // named reader.
                       rtps_msg_add_submsg_data_raw(c, &sn2, sample, sizeof(sample), false, &w1,
                                                    &ENTITYID_UNKNOWN);
                   })});
    out.push_back({"heartbeat_gap", write_stream([&](lumo_cdr_t* c) {
                       rtps_msg_add_header(c, &prefix);
                       const rtps_sn first = sn_of(1), last = sn_of(40);
                       rtps_msg_add_submsg_heartbeat(c, &r1, &w1, &first, &last, 3, false);
                       rtps_sn_set set;
                       const rtps_sn base = sn_of(10), start = sn_of(3);
                       // With start 3 and base 10 the GAP covers 3 to 9, plus the numbers added to
                       // the set. 12 is bit 2 and 45 is bit 35, so the bitmap needs a second
                       // 32-bit word, and 45 also lies past the HEARTBEAT's last number, 40.
                       rtps_sn_set_init(&set, &base);
                       const rtps_sn a = sn_of(12), b = sn_of(45);
                       rtps_sn_set_add(&set, &a);
                       rtps_sn_set_add(&set, &b);
                       rtps_msg_add_submsg_gap(c, &w1, &r1, &start, &set);
                   })});
    out.push_back({"acknack", write_stream([&](lumo_cdr_t* c) {
                       rtps_msg_add_header(c, &prefix);
                       rtps_sn_set set;
                       // Base 2 acknowledges sample 1, and the range to 40 sets 39 bits, again two
                       // words. The request runs far beyond the three samples env wrote.
                       const rtps_sn base = sn_of(2), from = sn_of(2), to = sn_of(40);
                       rtps_sn_set_init(&set, &base);
                       rtps_sn_set_add_range(&set, &from, &to);
                       rtps_msg_add_submsg_acknack(c, &w1, &r1, &set, 4, false);
                   })});
    const discovery_local* loc = &s.local;
    out.push_back({"spdp", write_stream([&](lumo_cdr_t* c) {
                       rtps_msg_add_header(c, &prefix);
                       const rtps_sn sn = sn_of(1);
                       rtps_msg_add_submsg_data_spdp_pdp(c, &spdp_w, &spdp_r, &sn, loc, nullptr, 0);
                   })});
    out.push_back({"sedp", write_stream([&](lumo_cdr_t* c) {
                       rtps_msg_add_header(c, &prefix);
                       const rtps_sn sn = sn_of(1);
                       rtps_msg_add_submsg_data_sedp_edp(c, &pub_w, &pub_r, &sn, loc, &s.attr, w1);
                   })});

    /* What independent peers send: big-endian, INFO_DST, INFO_SRC, vendor
     * submessages, ENTITYID_UNKNOWN, inline QoS, key-only DATA. */
    wire_msg m;
    // A closing false makes that submessage big-endian while the others keep the default order, so
    // the receiver has to switch order inside one datagram. The 33 bits of the GAP are one more
    // than a single bitmap word holds.
    m.header(prefix, 0x01, 0x10)
        .info_dst(GUIDPREFIX_UNKNOWN)
        .info_ts(7, 8, false)
        .data(ENTITYID_UNKNOWN, w1, 3, bytes(sample, sample + sizeof(sample)), false)
        .other(0x80, 8)
        .heartbeat(ENTITYID_UNKNOWN, w1, 1, 3, 9, false)
        .acknack(r1, w1, 1, 64, 0xF0F0F0F0, 2, false)
        .gap(r1, w1, 1, 4, 33, 0xFFFFFFFF, false);
    out.push_back({"peer_big_endian", m.b});
    wire_msg q;
    // In the DATA flags 0x06 is inline QoS (0x02) with data (0x04), and 0x08 is a key without
    // data. In the first body a 16-byte parameter and the sentinel 1, 0, 0, 0 come before the
    // payload's own encapsulation header.
    q.header(prefix)
        .info_src(prefix)
        .data(r1, w1, 5, {0,  0x70, 16, 0,  1, 2, 3, 4, 5,    6,    7, 8, 9, 10, 11, 12,
                          13, 14,   15, 16, 1, 0, 0, 0, 0x00, 0x01, 0, 0, 1, 2,  3,  4},
              true, 0x06)
        .data(r1, w1, 6, {0, 1, 0, 0, 9, 9, 9, 9}, true, 0x08)
        .e2e(12, 0xFFFFFFFF)
        .info_ts_invalidate()
        .data(r1, w1, 7, bytes(sample, sample + sizeof(sample)));
    out.push_back({"inline_qos_key_only", q.b});
    /* A big-endian peer's inline QoS: ids and lengths in the DATA's order. */
    wire_msg bq;
    // Set before the first param() call, since ids and lengths are written in the order in force
    // at that moment. The bytes collected here become the body of the DATA below; the sample's own
    // header still says little-endian.
    bq.le = false;
    bq.param(PID_KEY_HASH, 16, bytes(16, 0xAA)).param(PID_STATUS_INFO, 4, {0, 0, 0, 0});
    bq.param(PID_SENTINEL, 0, {}).bytes(sample, sizeof(sample));
    wire_msg b;
    b.header(prefix, 0x01, 0x10).data(r1, w1, 8, bq.b, false, 0x06);
    out.push_back({"inline_qos_big_endian", b.b});
    /* Fragments: of a user sample in both byte orders, of an endpoint
     * announcement, then the first fragment of the next sample and its
     * HEARTBEAT. */
    const bytes piece(sample, sample + 8);
    wire_msg fr;
    // Sample 2 is completed by its two fragments. The announcement stays incomplete: 300 bytes in
    // pieces of 16 need 19 fragments and only two, 32 bytes, arrive. Sample 3 also lacks its
    // second fragment when the HEARTBEAT reports numbers up to 3.
    fr.header(prefix, 0x01, 0x10)
        .data_frag(r1, w1, 2, 1, 1, 8, sizeof(sample), piece)
        .data_frag(ENTITYID_UNKNOWN, w1, 2, 2, 1, 8, sizeof(sample), {sample[8], 0, 0, 0}, false)
        .data_frag(ENTITYID_UNKNOWN, pub_w, 4, 1, 2, 16, 300, bytes(32, 0x5A))
        .data_frag(r1, w1, 3, 1, 1, 8, sizeof(sample), piece)
        .heartbeat(r1, w1, 1, 3, 11);
    out.push_back({"data_frag", fr.b});
    /* Requests for fragments of the local writer's samples, both byte
     * orders, one for a number it never gave out. */
    wire_msg nf;
    // Bitmaps count from the top bit, so 0xA0000000 from base 1 asks for fragments 1 and 3. The
    // second request spans 40 numbers from 2, well past the three fragments a sample has.
    nf.header(prefix, 0x01, 0x10)
        .nack_frag(r1, w1, 2, 1, 3, 0xA0000000, 1)
        .nack_frag(r1, w1, 3, 2, 40, 0xFFFFFFFF, 2, false)
        .nack_frag(r1, w1, 99, 1, 1, 0x80000000, 3);
    out.push_back({"nack_frag", nf.b});
    return out;
}

// Bare payloads without an RTPS header, because run_pdp starts reading at the encapsulation
// options. The seeds cover no properties, two properties, which fit run_pdp's four slots, and an
// offline notice that carries only the prefix.
inline std::vector<seed> pdp_seeds()
{
    seed_local s;
    rtps_property props[2] = {{"PARTICIPANT_TYP", "SERVER"}, {"RA12", "0.0.7.3"}};
    std::vector<seed> out;
    out.push_back({"pdp", write_stream([&](lumo_cdr_t* c) {
                       cdr_serialize_spdp_pdp(c, &s.local, nullptr, 0);
                   })});
    out.push_back({"pdp_props", write_stream([&](lumo_cdr_t* c) {
                       cdr_serialize_spdp_pdp(c, &s.local, props, 2);
                   })});
    out.push_back({"pdp_offline", write_stream([&](lumo_cdr_t* c) {
                       cdr_serialize_spdp_pdp_offline(c, &s.local.guid_prefix);
                   })});
    return out;
}

inline std::vector<seed> edp_seeds()
{
    seed_local s;
    const rtps_entity_id eid = wire_eid(1, USER_DEFINED_WRITER_WITHOUT_KEY);
    // Takes the payload by value, so the prefix byte goes into a copy and edp can be used for two
    // seeds. Modes 0 to 2 pass unchanged through the remainder in run_edp.
    auto with_mode = [](uint8_t mode, bytes b) {
        b.insert(b.begin(), mode);
        return b;
    };
    std::vector<seed> out;
    bytes edp =
        write_stream([&](lumo_cdr_t* c) { cdr_serialize_sedp_edp(c, &s.local, &s.attr, eid); });
    out.push_back({"publication", with_mode(0, edp)});
    out.push_back({"subscription", with_mode(1, edp)});
    // An offline notice goes to the inline QoS parser, which reads a GUID from it and not a full
    // endpoint description.
    out.push_back({"offline_inline_qos", with_mode(2, write_stream([&](lumo_cdr_t* c) {
                                                       cdr_serialize_sedp_edp_offline(
                                                           c, &s.local.guid_prefix, eid);
                                                   }))});
    return out;
}

} // namespace receiver_fuzz

#endif

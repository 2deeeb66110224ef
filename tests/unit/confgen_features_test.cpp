// test-labels: cross
/* A generated unit that uses every setting of the format away from its
 * default (tests/confgen/features_config.xml): each setting lands in the field the
 * core reads, and every pool holds what the description asked for. */
#include "features_config.cpp"

#include <string.h>

#include <gtest/gtest.h>

#include "pool_drain.h"

// Empty hooks with C linkage. The Endpoints test compares their addresses with the listener fields
// of the generated attributes and does not call them, so the bodies have nothing to do.
extern "C" void features_on_matched(struct reader*, struct reader_matched_status*) {}
extern "C" void features_on_irq(struct reader*, void*) {}
extern "C" void features_on_deadline(struct reader*, struct reader_deadline_missed_status*) {}
extern "C" void features_writer_deadline(struct writer*, struct writer_deadline_missed_status*) {}
extern "C" int features_c11_check(void);

namespace
{

// Compares the two fields as stored and does not normalize: 1 s + 0 ns and 0 s + 1000000000 ns are
// the same length of time but would not match.
bool is(const duration_t& d, int32_t sec, uint32_t nsec)
{
    return d.seconds == sec && d.nanosec == nsec;
}

// Reads the generated participant attributes directly; no participant is created here. Counts are
// checked with ASSERT before a list is indexed, so a list that came out too short ends the test
// instead of being read past its end.
TEST(ConfgenFeatures, Participant)
{
    EXPECT_EQ(features_c11_check(), 1);
    const participant_attr& a = lumo_ptcp_attr;
    EXPECT_STREQ(a.name, "features_ptcp");
    EXPECT_EQ(a.domain_id, 7);
    EXPECT_EQ(a.max_timers, 60);
    EXPECT_EQ(a.max_proxies, 8);
    // The larger in-memory struct of the two types, taken with sizeof. The pool checks in
    // PoolCapacities use the serialized sizes instead (LUMO_BASICTYPESTRUCT_SIZE and its like), so
    // the two must not be swapped.
    EXPECT_EQ(a.max_topic_size, std::max(sizeof(LUMO_BasicTypeStruct), sizeof(HelloWorld148)));

    const transport_info_udp& u = *a.trans_info.udp;
    EXPECT_EQ(u.buf_info.buffer_size, 65536u);
    EXPECT_EQ(u.rx_buf.buffer_size, 1472u);
    EXPECT_EQ(u.tx_buf.buffer_size, 1400u);
    EXPECT_EQ(u.socket_rcvbuf, 262144u);
    ASSERT_EQ(u.info_cnt, 2u);
    // Index 1 is the second interface. Checking it rather than the first shows that the list keeps
    // its order and that each address stays with its own mask.
    EXPECT_EQ(u.info[1].addr_uint32_le, IPV4_WORD(127, 0, 0, 2));
    EXPECT_EQ(u.info[1].mask_uint32_le, IPV4_WORD(255, 0, 0, 0));
    ASSERT_NE(a.trans_info.local_comm, nullptr);
    EXPECT_EQ(a.trans_info.local_comm->buf_info.buffer_size, 8192u);
    ASSERT_NE(a.trans_info.ipc_j6m, nullptr);
    EXPECT_EQ(a.trans_info.ipc_j6m->buf_info.buffer_size, 16384u);
    EXPECT_EQ(a.trans_info.ipc_j6m->rx_buf.buffer_size, 4000u);
    EXPECT_EQ(a.trans_info.ipc_j6m->tx_buf.buffer_size, 3000u);
    EXPECT_STREQ(a.trans_info.ipc_j6m->local_name, "@lumo-ipc-features");
    EXPECT_STREQ(a.trans_info.ipc_j6m->peer_name, "/tmp/lumo-ipc-features-peer");

    EXPECT_EQ(a.discovery.edp_type, STATIC_EDP);
    EXPECT_TRUE(duration_is_infinite(&a.discovery.lease_duration));
    EXPECT_TRUE(is(a.discovery.lease_duration_announce_period, 1, 0));
    EXPECT_TRUE(is(a.discovery.initial_announce_period, 0, 100000000u));
    EXPECT_EQ(a.discovery.initial_announce_count, 10);
    EXPECT_EQ(a.discovery.hb_policy.heartbeats_per_max_samples, 3);
    // The heartbeat period is stored in two parts that add up: 1 s and 500 ms make 1.5 s.
    EXPECT_EQ(a.discovery.hb_policy.period_sec, 1);
    EXPECT_EQ(a.discovery.hb_policy.period_msec, 500);

    ASSERT_EQ(a.preferred_list_num, 2u);
    EXPECT_STREQ(a.preferred_list[1], "ecu_b");
    ASSERT_EQ(a.recorder_list_num, 2u);
    EXPECT_STREQ(a.recorder_list[0], "lumo_record");
    ASSERT_EQ(a.diag_list_num, 1u);
    EXPECT_STREQ(a.diag_list[0], "lumo_monitor");

    EXPECT_EQ(a.admission.rate, 3);
    EXPECT_EQ(a.admission.burst, 7);
    ASSERT_EQ(a.admission.allow_num, 3u);
    // The three entries cover the three forms an entry can take: a participant name alone, a
    // network alone with a null name, and both together. `has_network` tells whether the network
    // fields count.
    const ptcp_admission_entry* al = a.admission.allow;
    EXPECT_STREQ(al[0].name, "ecu_a");
    EXPECT_EQ(al[0].has_network, 0);
    EXPECT_EQ(al[1].name, nullptr);
    EXPECT_EQ(al[1].has_network, 1);
    EXPECT_EQ(al[1].prefix_len, 16);
    // Compared as four raw bytes, since an address may contain zero bytes and a string comparison
    // would stop at the first of them.
    EXPECT_EQ(memcmp(al[1].network, "\x0a\x14\x00\x00", 4), 0);
    EXPECT_STREQ(al[2].name, "ecu_b");
    EXPECT_EQ(al[2].prefix_len, 25);
    EXPECT_EQ(memcmp(al[2].network, "\xc0\xa8\x01\x80", 4), 0);

    ASSERT_EQ(a.static_reader_num, 1);
    ASSERT_EQ(a.static_writer_num, 2);
    const endpoint_attr& sr = a.static_reader_attrs[0];
    const endpoint_attr& sw = a.static_writer_attrs[0];
    EXPECT_EQ(sr.user_defined_id, 30);
    EXPECT_STREQ(sr.topic_name, "perf/148");
    // Compares the address of the type plugin, so the entry must point at the plugin object
    // itself; a copy with equal contents would fail.
    EXPECT_EQ(sr.type, &HelloWorld148_typeplugin);
    EXPECT_EQ(sw.user_defined_id, 31);
    EXPECT_EQ(sw.type, &LUMO_BasicTypeStruct_typeplugin);
    EXPECT_EQ(sw.qos.reliability_kind, RELIABLE); /* a writer's default */
    EXPECT_EQ(sw.qos.ownership_kind, OWNERSHIP_KIND_EXCLUSIVE);
    EXPECT_EQ(sw.ownership_strength.value, 9);
    EXPECT_EQ(sw.history.depth, 4);
    EXPECT_TRUE(sw.e2e.e2e_protection);
    EXPECT_EQ(sw.crc16_enabled, 1);
    EXPECT_EQ(a.static_writer_attrs[1].user_defined_id, 32);
}

TEST(ConfgenFeatures, Endpoints)
{
    const reader_attr& ra = lumo_reader_attrs[0];
    const endpoint_attr& e = ra.ep_attr;
    EXPECT_STREQ(ra.key, "status");
    EXPECT_EQ(e.qos.reliability_kind, RELIABLE);
    EXPECT_EQ(e.qos.durability_kind, DURABILITY_KIND_TRANSIENT_LOCAL);
    EXPECT_EQ(e.qos.ownership_kind, OWNERSHIP_KIND_EXCLUSIVE);
    EXPECT_EQ(e.qos.liveliness_kind, LIVELINESS_KIND_MANUAL_BY_TOPIC);
    EXPECT_EQ(e.qos.history_kind, 1); /* keep all */
    // With keep-all history the depth and max_samples agree at 6, and PoolCapacities expects the
    // same 6 blocks in this reader's history pool.
    EXPECT_EQ(e.history.depth, 6);
    EXPECT_EQ(e.resource_limit.max_samples, 6);
    EXPECT_TRUE(is(e.deadline.duration, 0, 100000000u));
    EXPECT_TRUE(is(e.lifespan.duration, 2, 0));
    EXPECT_TRUE(is(e.liveliness.lease_duration, 1, 0));
    EXPECT_TRUE(is(e.liveliness.announcement_period, 0, 250000000u));
    EXPECT_TRUE(e.e2e.e2e_protection);
    EXPECT_EQ(e.e2e.e2e_p04_min_data_length, 4);
    EXPECT_EQ(e.e2e.e2e_p04_max_data_length, 600);
    EXPECT_EQ(e.e2e.e2e_p04_max_delta_counter, 3);
    EXPECT_TRUE(is(e.e2e.e2e_liveliness_lease_duration, 1, 0));
    EXPECT_EQ(e.e2e.e2e_liveliness_kind, 1);
    EXPECT_EQ(e.e2e.e2e_deadline_counter, 4);
    EXPECT_EQ(e.agent_flag, 0x5Au);
    EXPECT_EQ(e.period_ms, 20);
    EXPECT_EQ(e.entity_id, 1);
    // A negative id, so the field and the path to it must keep the sign.
    EXPECT_EQ(e.user_defined_id, -10);
    EXPECT_EQ(e.locator_selector, 1);
    EXPECT_EQ(e.backup_enabled, 1);
    EXPECT_EQ(e.crc16_enabled, 1);
    EXPECT_EQ(e.recorder_cfg, 1);
    EXPECT_EQ(ra.max_matched_writers, 3);
    EXPECT_EQ(ra.listener.on_matched, &features_on_matched);
    // A null hook differs from one left to its default. This reader has no on_data function at
    // all, while the second reader, all defaults, gets Rte_Dds_Reader_On_Data.
    EXPECT_EQ(ra.listener.on_data, nullptr);
    EXPECT_EQ(ra.listener.on_irq, &features_on_irq);
    EXPECT_EQ(ra.listener.on_e2e_exception, &Rte_Dds_Reader_On_E2e_Exception);
    EXPECT_EQ(ra.listener.on_deadline_missed, &features_on_deadline);

    /* The second reader: everything by default, entity number 2. */
    const endpoint_attr& h = lumo_reader_attrs[1].ep_attr;
    EXPECT_EQ(h.entity_id, 2);
    // Compares all the QoS kinds under the mask in one word. A stray non-zero bit in any of them,
    // not just a wrong reliability, makes this fail.
    EXPECT_EQ(h.qos.value & EP_QOS_KINDS_MASK, (unsigned)BEST_EFFORT);
    EXPECT_EQ(h.history.depth, 1);
    EXPECT_TRUE(duration_is_infinite(&h.liveliness.lease_duration));
    EXPECT_EQ(lumo_reader_attrs[1].listener.on_data, &Rte_Dds_Reader_On_Data);

    const writer_attr& wa = lumo_writer_attrs[0];
    EXPECT_STREQ(wa.key, "big");
    EXPECT_EQ(wa.type, &HelloWorld148_typeplugin);
    EXPECT_EQ(wa.ep_attr.qos.reliability_kind, BEST_EFFORT);
    EXPECT_EQ(wa.ep_attr.ownership_strength.value, 7);
    EXPECT_EQ(wa.ep_attr.recorder_cfg, 2);
    EXPECT_TRUE(wa.enforce_unicast);
    EXPECT_EQ(wa.nack_suppression_ms, LUMO_NACK_SUPPRESSION_MS); /* not given: the default */
    EXPECT_EQ(wa.batch_max_delay_us, 2000u);
    EXPECT_EQ(wa.batch_buf_size, 1200u);
    // A batch size without storage behind it would be of no use to the writer, so the buffer must
    // come with the 1200 bytes given above.
    EXPECT_NE(wa.batch_buf, nullptr);
    EXPECT_EQ(wa.max_matched_readers, 5);
    EXPECT_EQ(wa.listener.on_matched, &Rte_Dds_Writer_On_Matched);
    EXPECT_EQ(wa.listener.on_deadline_missed, &features_writer_deadline);
}

// Compares the generated storage with the limits checked in the tests above: 6 history samples, 3
// matched writers, 5 matched readers, 8 remote participants and 60 timers. If an attribute and its
// pool are sized from different numbers, the difference shows up here.
TEST(ConfgenFeatures, PoolCapacities)
{
    // Each row gives a label, a pool, its expected number of blocks and the bytes one block must
    // hold. A block is the struct plus its variable tail: a writer proxy with a 128-bit window
    // needs 128 / 8 = 16 more bytes, and a history block needs the serialized size of its type.
    pool_cases_check({
        {"keep-all history", &lumo_readers[0].history.cache_change, 6,
         sizeof(reader_cache_change) + LUMO_BASICTYPESTRUCT_SIZE},
        {"writer proxies", &lumo_readers[0].proxies, 3, sizeof(writer_proxy) + 128 / 8},
        {"default reader history", &lumo_readers[1].history.cache_change, 1,
         sizeof(reader_cache_change) + LUMO_HELLOWORLD_SIZE},
        {"writer history", &lumo_writers[0].history.cache_change, 2,
         sizeof(writer_cache_change) + HELLOWORLD148_SIZE},
        {"reader proxies", &lumo_writers[0].proxies, 5, READER_PROXY_ELEM_SIZE(192)},
        {"remote participants, two links", &lumo_ptcp.proxies, 8, PTCP_PROXY_ELEM_SIZE(2)},
        {"timers", &lumo_ptcp.timers, 60, sizeof(timer_handler)},
    });

    // The pool is reset first, so the allocation below starts from a known state and does not
    // depend on what the table check left behind.
    ASSERT_EQ(mem_pool_reset(&lumo_readers[0].proxies), 0);
    writer_proxy* wp = (writer_proxy*)mem_pool_alloc(&lumo_readers[0].proxies);
    ASSERT_NE(wp, nullptr);
    // Read from a block that has just been allocated, with nothing set in between, so the 128 must
    // come from the reset and allocation themselves. It matches the 128 / 8 bytes counted in the
    // table.
    EXPECT_EQ(writer_proxy_window_size(wp), 128u);
    mem_pool_free(wp);

    ASSERT_EQ(mem_pool_reset(&lumo_writers[0].proxies), 0);
    // Reader proxies have their own allocation and release functions, which take the writer rather
    // than its pool. The 192 bits are the size given to READER_PROXY_ELEM_SIZE in the table.
    reader_proxy* rp = reader_proxy_alloc(&lumo_writers[0]);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(reader_proxy_get_sent_map_bits(rp), 192u);
    reader_proxy_free(rp);

    /* Reassembly buffers: one per matched writer and one more, within the
     * history, each of the history block's sample size. */
    const struct {
        const reader* r;
        // Expected buffer count. The first reader matches 3 writers, so 3 + 1 = 4, which fits its
        // history of 6. The second has a history of 1, and that limit holds the count at 1.
        uint16_t n;
        uint32_t cap;
    } frags[] = {{&lumo_readers[0], 4, LUMO_BASICTYPESTRUCT_SIZE},
                 {&lumo_readers[1], 1, LUMO_HELLOWORLD_SIZE}};
    for (const auto& c : frags) {
        frag_pool p;
        // frag_pool_init returns how many buffers it could lay out. It works on the storage and
        // slots the generator gave this reader, so storage too small for `n` samples of `cap`
        // bytes would lower the result.
        EXPECT_EQ(frag_pool_init(&p, c.r->attr->frag_buf, c.r->attr->frag_buf_size,
                                 c.r->attr->frag_slots, c.cap),
                  c.n);
    }
}

} // namespace

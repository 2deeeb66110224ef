/* The subscriber's static configuration as the participant finds it: the
 * values of its records and the capacity of every pool. */
#include "sub_config.cpp" /* generated from gen/udp_test/sub/sub_config.xml */

#include <string.h>

#include <gtest/gtest.h>

#include "pool_drain.h"

namespace
{

TEST(SubConfig, ParticipantRecords)
{
    EXPECT_EQ(Rte_Dds_GetParticipant(), &lumo_ptcp);
    EXPECT_FALSE(lumo_ptcp.inited);
    EXPECT_FALSE(lumo_ptcp.started);

    const participant_attr& a = *lumo_ptcp.attr;
    EXPECT_EQ(&a, &lumo_ptcp_attr);
    EXPECT_STREQ(a.name, "app2_127.0.0.1");
    EXPECT_EQ(a.domain_id, 0);
    EXPECT_EQ(a.max_readers, 1);
    EXPECT_EQ(a.max_writers, 0);
    EXPECT_EQ(a.max_timers, 25);
    EXPECT_EQ(a.max_proxies, 20);
    EXPECT_EQ(a.max_topic_size, 72u);
    EXPECT_EQ(a.trans_info.local_comm, nullptr);
    EXPECT_EQ(a.trans_info.ipc_j6m, nullptr);
    EXPECT_EQ(a.discovery.lease_duration.seconds, 20);
    EXPECT_EQ(a.discovery.lease_duration_announce_period.seconds, 5);
    EXPECT_EQ(a.discovery.initial_announce_period.seconds, 3);
    EXPECT_EQ(a.discovery.initial_announce_count, 50);
    EXPECT_EQ(a.discovery.edp_type, DYNAMIC_EDP);
    EXPECT_EQ(a.discovery.hb_policy.heartbeats_per_max_samples, 5);
    EXPECT_EQ(a.discovery.hb_policy.period_sec, 5);
    EXPECT_EQ(a.discovery.hb_policy.period_msec, 0);
    EXPECT_EQ(a.reader_num, 1);
    EXPECT_EQ(a.writer_num, 0);
    EXPECT_EQ(a.reader_attrs, lumo_reader_attrs);
    EXPECT_EQ(a.readers, lumo_readers);
    EXPECT_EQ(a.writer_attrs, nullptr);
    EXPECT_EQ(a.writers, nullptr);
    EXPECT_EQ(a.static_reader_num + a.static_writer_num, 0);
    EXPECT_EQ(a.preferred_list_num, 0u);

    const transport_info_udp& u = *a.trans_info.udp;
    EXPECT_EQ(u.buf_info.buffer_size, 32768u);
    EXPECT_EQ(u.rx_buf.buffer_size, 1500u);
    EXPECT_EQ(u.tx_buf.buffer_size, 1500u);
    ASSERT_EQ(u.info_cnt, 1u);
    const uint8_t addr[4] = {127, 0, 0, 1}, mask[4] = {255, 255, 255, 0};
    EXPECT_EQ(memcmp(u.info[0].addr, addr, 4), 0);
    EXPECT_EQ(memcmp(u.info[0].mask, mask, 4), 0);
    EXPECT_EQ(u.info[0].addr_uint32_le, 0x0100007Fu);
    EXPECT_EQ(u.info[0].mask_uint32_le, 0x00FFFFFFu);
    EXPECT_EQ(u.buf_info.buffer, udp_ringbuff);
    EXPECT_EQ(u.rx_buf.buffer, udp_recv_buffer);
    EXPECT_EQ(u.tx_buf.buffer, udp_send_buffer);
    EXPECT_EQ(u.info, udp_info_list);

    EXPECT_EQ(lumo_ptcp.ptransport, &lumo_transport.ops);
    EXPECT_EQ(lumo_ptcp.pdp_template, &pdp_template);
    EXPECT_EQ(lumo_ptcp.edp_template, &edp_template);
    EXPECT_EQ(lumo_ptcp.property.property_list, property_list);
    EXPECT_EQ(lumo_ptcp.property.max_count, PROPERTY_LIST_MAX_COUNT);
    EXPECT_EQ(lumo_ptcp.property.valid_count, 0);
    EXPECT_EQ(lumo_ptcp.pdp_received, &pdp_received.proxy);
    EXPECT_EQ(lumo_ptcp.writers.blk_total + lumo_ptcp.readers.blk_total, 0);
}

TEST(SubConfig, ReaderRecords)
{
    const reader& r = lumo_readers[0];
    const reader_attr& ra = lumo_reader_attrs[0];
    EXPECT_EQ(r.attr, &ra);
    EXPECT_STREQ(ra.key, "r0");
    EXPECT_EQ(ra.ptcp, &lumo_ptcp);
    ASSERT_EQ(ra.type, ra.ep_attr.type);
    EXPECT_STREQ(ra.type->name, "LUMO::HelloWorld");
    EXPECT_STREQ(ra.type->crc16, "560F");
    EXPECT_STREQ(ra.ep_attr.topic_name, "domain_0_topic_0Topic");
    EXPECT_FALSE(reader_is_reliable(&r));
    EXPECT_EQ(ra.ep_attr.qos.reliability_kind, BEST_EFFORT);
    EXPECT_EQ(ra.ep_attr.qos.value & ~0x3u & EP_QOS_KINDS_MASK, 0u);
    EXPECT_EQ(ra.ep_attr.history.depth, 5);
    EXPECT_EQ(ra.ep_attr.resource_limit.max_samples, 5);
    EXPECT_EQ(ra.ep_attr.resource_limit.max_instances, 1);
    EXPECT_EQ(ra.ep_attr.resource_limit.max_samples_per_instance, 5);
    EXPECT_EQ(ra.ep_attr.liveliness.lease_duration.seconds, 20);
    EXPECT_EQ(ra.ep_attr.liveliness.announcement_period.seconds, 10);
    EXPECT_TRUE(duration_is_infinite(&ra.ep_attr.lifespan.duration));
    EXPECT_TRUE(duration_is_infinite(&ra.ep_attr.deadline.duration));
    EXPECT_FALSE(ra.ep_attr.e2e.e2e_protection);
    EXPECT_EQ(ra.ep_attr.e2e.e2e_liveliness_lease_duration.seconds, 0);
    EXPECT_EQ(ra.ep_attr.e2e.e2e_liveliness_lease_duration.nanosec, 500000000u);
    EXPECT_EQ(ra.ep_attr.e2e.e2e_liveliness_kind, 2);
    EXPECT_EQ(ra.ep_attr.e2e.e2e_p04_max_data_length, 4090);
    EXPECT_EQ(ra.ep_attr.e2e.e2e_p04_max_delta_counter, 10);
    EXPECT_EQ(ra.ep_attr.e2e.e2e_deadline_counter, 2);
    EXPECT_EQ(ra.ep_attr.user_defined_id, 150);
    /* The fields the test configuration leaves at zero. */
    EXPECT_EQ(ra.ep_attr.agent_flag | ra.ep_attr.period_ms | ra.ep_attr.ownership_strength.value |
                  ra.ep_attr.e2e.e2e_p04_min_data_length,
              0u);
    EXPECT_EQ(ra.ep_attr.reliability.max_blocking_time.seconds, 0);
    EXPECT_EQ(ra.ep_attr.reliability.max_blocking_time.nanosec, 0u);
    EXPECT_EQ(ra.ep_attr.locator_selector + ra.ep_attr.backup_enabled + ra.ep_attr.crc16_enabled +
                  ra.ep_attr.recorder_cfg,
              0);
    EXPECT_EQ(ra.max_matched_writers, 5);
    EXPECT_EQ(ra.listener.on_matched, &Rte_Dds_Reader_On_Matched);
    EXPECT_EQ(ra.listener.on_data, &Rte_Dds_Reader_On_Data);
    EXPECT_EQ(ra.listener.on_e2e_exception, &Rte_Dds_Reader_On_E2e_Exception);
    EXPECT_EQ(ra.listener.on_irq, nullptr);
    EXPECT_EQ(ra.listener.on_deadline_missed, nullptr);
    EXPECT_EQ(r.lifespan_td, TIMER_DESC_INVALID);
    EXPECT_EQ(r.deadline_td, TIMER_DESC_INVALID);
    EXPECT_EQ(r.liveliness_td, TIMER_DESC_INVALID);

    /* Endpoint number 1, reader without key. */
    const rtps_entity_id eid = reader_get_eid(&r);
    const uint8_t want[4] = {0x00, 0x00, 0x01, 0x04};
    EXPECT_EQ(memcmp(eid.entity_key, want, 3), 0);
    EXPECT_EQ(eid.entity_kind, want[3]);
}

TEST(SubConfig, PoolCapacities)
{
    pool_cases_check({
        {"reader history", &lumo_readers[0].history.cache_change, 5,
         sizeof(reader_cache_change) + LUMO_HELLOWORLD_SIZE},
        {"writer proxies", &lumo_readers[0].proxies, 5,
         sizeof(writer_proxy) + WRITER_PROXY_DEFAULT_WINDOW / 8},
        {"remote participants", &lumo_ptcp.proxies, 20, PTCP_PROXY_ELEM_SIZE(1)},
        {"timers", &lumo_ptcp.timers, 25, sizeof(timer_handler)},
    });

    /* Every writer proxy tracks a window of 64 sequence numbers. */
    ASSERT_EQ(mem_pool_reset(&lumo_readers[0].proxies), 0);
    writer_proxy* wp = (writer_proxy*)mem_pool_alloc(&lumo_readers[0].proxies);
    ASSERT_NE(wp, nullptr);
    EXPECT_EQ(writer_proxy_window_size(wp), 64u);
    mem_pool_free(wp);
}

} // namespace

// test-labels: cross
/* The subscriber's static configuration read as the middleware reads it:
 * which participant it brings up, the reader it finds for the topic and
 * that reader's QoS, and pools whose capacities follow from that QoS and
 * from the participant's limits. */
#include "sub_config.cpp" /* generated from gen/udp_test/sub/sub_config.xml */

#include <string.h>

#include "lumo/core/entities/ptcp_lookup.h"

#include <gtest/gtest.h>

#include "pool_drain.h"

namespace
{

bool seconds_are(const duration_t& d, int32_t s)
{
    return d.seconds == s && d.nanosec == 0;
}

/* The participant "app2_127.0.0.1" in domain 0 on one loopback interface,
 * discovering dynamically, not yet started. */
TEST(SubConfig, Participant)
{
    participant* p = (participant*)Rte_Dds_GetParticipant();
    ASSERT_EQ(p, &lumo_ptcp);
    EXPECT_FALSE(p->inited);
    EXPECT_FALSE(p->started);
    const participant_attr& a = *p->attr;
    EXPECT_STREQ(a.name, "app2_127.0.0.1");
    EXPECT_EQ(a.domain_id, 0);

    /* One reader of the test topic, no writer, no static discovery tables. */
    EXPECT_EQ(a.reader_num, 1);
    EXPECT_EQ(a.max_readers, 1);
    EXPECT_EQ(a.writer_num + a.max_writers, 0);
    EXPECT_EQ(a.writer_attrs, nullptr);
    EXPECT_EQ(a.writers, nullptr);
    EXPECT_EQ(a.static_reader_num + a.static_writer_num, 0);
    EXPECT_EQ(a.preferred_list_num, 0u);
    EXPECT_EQ(ptcp_get_reader_with_topic(p, "domain_0_topic_0Topic"), &lumo_readers[0]);
    EXPECT_EQ(ptcp_get_writer_with_topic(p, "domain_0_topic_0Topic"), nullptr);
    /* Samples are taken into a buffer of the type's in-memory size. */
    EXPECT_EQ(a.max_topic_size, sizeof(LUMO_HelloWorld));
    EXPECT_EQ(a.max_topic_size, 72u);

    /* Announced every 5 s after 50 announcements 3 s apart, leased for 20 s;
     * endpoints found through SEDP, whose heartbeats go every 5 s or 5 samples. */
    EXPECT_EQ(a.discovery.edp_type, DYNAMIC_EDP);
    EXPECT_TRUE(seconds_are(a.discovery.lease_duration, 20));
    EXPECT_TRUE(seconds_are(a.discovery.lease_duration_announce_period, 5));
    EXPECT_TRUE(seconds_are(a.discovery.initial_announce_period, 3));
    EXPECT_EQ(a.discovery.initial_announce_count, 50);
    EXPECT_EQ(a.discovery.hb_policy.heartbeats_per_max_samples, 5);
    EXPECT_EQ(a.discovery.hb_policy.period_sec, 5);
    EXPECT_EQ(a.discovery.hb_policy.period_msec, 0);

    /* UDP only, on 127.0.0.1/24; the little-endian forms are the same bytes. */
    EXPECT_EQ(a.trans_info.local_comm, nullptr);
    EXPECT_EQ(a.trans_info.ipc_j6m, nullptr);
    const transport_info_udp& u = *a.trans_info.udp;
    ASSERT_EQ(u.info_cnt, 1u);
    const uint8_t addr[4] = {127, 0, 0, 1}, mask[4] = {255, 255, 255, 0};
    EXPECT_EQ(memcmp(u.info[0].addr, addr, 4), 0);
    EXPECT_EQ(memcmp(u.info[0].mask, mask, 4), 0);
    EXPECT_EQ(u.info[0].addr_uint32_le, IPV4_WORD(127, 0, 0, 1));
    EXPECT_EQ(u.info[0].mask_uint32_le, IPV4_WORD(255, 255, 255, 0));
    /* The packet ring must be a power of two; datagrams up to 1500 bytes. */
    EXPECT_EQ(u.buf_info.buffer_size, 32768u);
    EXPECT_EQ(u.buf_info.buffer_size & (u.buf_info.buffer_size - 1), 0u);
    EXPECT_EQ(u.rx_buf.buffer_size, 1500u);
    EXPECT_EQ(u.tx_buf.buffer_size, 1500u);

    /* What start-up fills in is there to be filled. */
    EXPECT_EQ(p->ptransport, &lumo_transport.ops);
    EXPECT_EQ(p->pdp_template, &pdp_template);
    EXPECT_EQ(p->edp_template, &edp_template);
    EXPECT_EQ(p->property.property_list, property_list);
    EXPECT_EQ(p->property.max_count, PROPERTY_LIST_MAX_COUNT);
    EXPECT_EQ(p->property.valid_count, 0);
    EXPECT_EQ(p->pdp_received, &pdp_received.proxy);
    EXPECT_EQ(u.buf_info.buffer, udp_ringbuff);
    EXPECT_EQ(u.rx_buf.buffer, udp_recv_buffer);
    EXPECT_EQ(u.tx_buf.buffer, udp_send_buffer);
    EXPECT_EQ(p->writers.blk_total + p->readers.blk_total, 0);
}

/* The reader of "domain_0_topic_0Topic" (LUMO::HelloWorld): best effort,
 * volatile, shared, keep last 5, no deadline or lifespan, no E2E, wired to
 * the application hooks. */
TEST(SubConfig, Reader)
{
    reader* r = ptcp_get_reader_with_topic(&lumo_ptcp, "domain_0_topic_0Topic");
    ASSERT_NE(r, nullptr);
    const reader_attr& ra = *r->attr;
    const endpoint_attr& ep = ra.ep_attr;
    EXPECT_EQ(r->attr, &lumo_ptcp_attr.reader_attrs[0]);
    EXPECT_STREQ(ra.key, "r0");
    EXPECT_EQ(ra.ptcp, &lumo_ptcp);
    ASSERT_EQ(ra.type, ep.type);
    EXPECT_STREQ(reader_get_typename(r), "LUMO::HelloWorld");
    EXPECT_STREQ(ra.type->crc16, "560F");
    EXPECT_STREQ(reader_get_topicname(r), "domain_0_topic_0Topic");

    /* Endpoint number 1, reader without key; user id 150 for static tables. */
    const rtps_entity_id eid = reader_get_eid(r);
    const uint8_t want[4] = {0x00, 0x00, 0x01, 0x04};
    EXPECT_EQ(memcmp(eid.entity_key, want, 3), 0);
    EXPECT_EQ(eid.entity_kind, want[3]);
    EXPECT_EQ(ep.user_defined_id, 150);

    EXPECT_FALSE(reader_is_reliable(r));
    EXPECT_EQ(ep.qos.reliability_kind, BEST_EFFORT);
    EXPECT_EQ(ep.qos.durability_kind, 0);
    EXPECT_EQ(ep.qos.ownership_kind, 0);
    EXPECT_EQ(ep.qos.liveliness_kind, 0);
    EXPECT_EQ(ep.qos.history_kind, 0);
    EXPECT_EQ(ep.qos.value & ~0x3u & EP_QOS_KINDS_MASK, 0u); /* all but reliability 0 */
    EXPECT_EQ(ep.history.depth, 5);
    EXPECT_EQ(ep.resource_limit.max_samples, 5);
    EXPECT_EQ(ep.resource_limit.max_instances, 1);
    EXPECT_EQ(ep.resource_limit.max_samples_per_instance, 5);
    EXPECT_TRUE(seconds_are(ep.liveliness.lease_duration, 20));
    EXPECT_TRUE(seconds_are(ep.liveliness.announcement_period, 10));
    /* No deadline or lifespan: the reader starts without those timers. */
    EXPECT_TRUE(duration_is_infinite(&ep.lifespan.duration));
    EXPECT_TRUE(duration_is_infinite(&ep.deadline.duration));
    EXPECT_EQ(r->lifespan_td, TIMER_DESC_INVALID);
    EXPECT_EQ(r->deadline_td, TIMER_DESC_INVALID);
    EXPECT_EQ(r->liveliness_td, TIMER_DESC_INVALID);

    /* E2E off; the profile it would use. */
    EXPECT_FALSE(ep.e2e.e2e_protection);
    EXPECT_EQ(ep.e2e.e2e_liveliness_lease_duration.seconds, 0);
    EXPECT_EQ(ep.e2e.e2e_liveliness_lease_duration.nanosec, 500000000u);
    EXPECT_EQ(ep.e2e.e2e_liveliness_kind, 2);
    EXPECT_EQ(ep.e2e.e2e_p04_min_data_length, 0);
    EXPECT_EQ(ep.e2e.e2e_p04_max_data_length, 4090);
    EXPECT_EQ(ep.e2e.e2e_p04_max_delta_counter, 10);
    EXPECT_EQ(ep.e2e.e2e_deadline_counter, 2);

    /* Matches, samples and E2E exceptions reach the application. */
    EXPECT_EQ(ra.listener.on_matched, &Rte_Dds_Reader_On_Matched);
    EXPECT_EQ(ra.listener.on_data, &Rte_Dds_Reader_On_Data);
    EXPECT_EQ(ra.listener.on_e2e_exception, &Rte_Dds_Reader_On_E2e_Exception);
    EXPECT_EQ(ra.listener.on_irq, nullptr);
    EXPECT_EQ(ra.listener.on_deadline_missed, nullptr);
}

/* Every pool holds what the QoS and the limits ask for: 5 samples of at most
 * 80 serialized bytes, 5 remote writers with a window of 64 numbers each,
 * 20 remote participants, 25 timers. */
TEST(SubConfig, PoolCapacitiesFollowTheQos)
{
    reader& r = lumo_readers[0];
    const reader_attr& ra = *r.attr;
    const participant_attr& a = lumo_ptcp_attr;
    ASSERT_EQ(ra.ep_attr.history.depth, ra.ep_attr.resource_limit.max_samples);
    ASSERT_EQ(ra.type->type_size(), (uint32_t)LUMO_HELLOWORLD_SIZE);
    struct {
        const char* name;
        mem_pool* pool;
        size_t blocks;   /* from the configuration's own fields */
        size_t expected; /* the specified number */
        size_t min_data;
    } const cases[] = {
        {"reader history", &r.history.cache_change, ra.ep_attr.history.depth, 5,
         sizeof(reader_cache_change) + ra.type->type_size()},
        {"writer proxies", &r.proxies, ra.max_matched_writers, 5,
         sizeof(writer_proxy) + WRITER_PROXY_DEFAULT_WINDOW / 8},
        {"remote participants", &lumo_ptcp.proxies, a.max_proxies, 20,
         PTCP_PROXY_ELEM_SIZE(a.trans_info.udp->info_cnt)},
        {"timers", &lumo_ptcp.timers, a.max_timers, 25, sizeof(timer_handler)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.blocks, tc.expected);
        EXPECT_EQ(tc.pool->blk_total, tc.blocks);
        EXPECT_EQ(pool_drain(tc.pool, tc.min_data), tc.blocks);
    }

    /* Every writer proxy tracks a window of 64 sequence numbers. */
    ASSERT_EQ(mem_pool_reset(&r.proxies), 0);
    writer_proxy* wp = (writer_proxy*)mem_pool_alloc(&r.proxies);
    ASSERT_NE(wp, nullptr);
    EXPECT_EQ(writer_proxy_window_size(wp), 64u);
    mem_pool_free(wp);
}

} // namespace

// test-labels: cross
/* The companion publisher's static configuration read as the middleware
 * reads it: the participant, the writer it finds for the topic with its QoS,
 * and pools whose capacities follow from that QoS and the limits. */
#include "pub_config.cpp" /* generated from gen/udp_test/pub/pub_config.xml */

#include <string.h>

#include "lumo/core/entities/ptcp_lookup.h"

#include <gtest/gtest.h>

#include "pool_drain.h"

namespace
{

/* "app1_127.0.0.1" in domain 0 with one writer of the subscriber's topic. */
TEST(PubConfig, ParticipantAndWriter)
{
    participant* p = (participant*)Rte_Dds_GetParticipant();
    ASSERT_EQ(p, &lumo_ptcp);
    const participant_attr& a = *p->attr;
    EXPECT_STREQ(a.name, "app1_127.0.0.1");
    EXPECT_EQ(a.domain_id, 0);
    EXPECT_EQ(a.reader_num + a.max_readers, 0);
    EXPECT_EQ(a.writer_num, 1);
    EXPECT_EQ(a.max_writers, 1);
    EXPECT_EQ(a.discovery.edp_type, DYNAMIC_EDP);

    writer* w = ptcp_get_writer_with_topic(p, "domain_0_topic_0Topic");
    ASSERT_EQ(w, &lumo_writers[0]);
    EXPECT_EQ(w->attr, &lumo_writer_attrs[0]);
    EXPECT_STREQ(writer_get_typename(w), "LUMO::HelloWorld");
    /* Best effort until pub_test chooses otherwise before start-up; volatile. */
    EXPECT_FALSE(writer_is_reliable(w));
    EXPECT_TRUE(writer_is_volatile(w));
    EXPECT_EQ(w->attr->listener.on_matched, &Rte_Dds_Writer_On_Matched);
    EXPECT_EQ(w->writer_status.heartbeat_td, TIMER_DESC_INVALID);
    EXPECT_EQ(w->lifespan_td, TIMER_DESC_INVALID);
    EXPECT_EQ(w->deadline_td, TIMER_DESC_INVALID);
    EXPECT_EQ(w->liveliness_td, TIMER_DESC_INVALID);

    /* Endpoint number 1, writer without key: what the subscriber matches. */
    const rtps_entity_id eid = writer_get_eid(w);
    const uint8_t want[4] = {0x00, 0x00, 0x01, 0x03};
    EXPECT_EQ(memcmp(eid.entity_key, want, 3), 0);
    EXPECT_EQ(eid.entity_kind, want[3]);
}

TEST(PubConfig, PoolCapacitiesFollowTheQos)
{
    writer& w = lumo_writers[0];
    const endpoint_attr& ep = w.attr->ep_attr;
    const participant_attr& a = lumo_ptcp_attr;
    ASSERT_EQ(ep.history.depth, ep.resource_limit.max_samples);
    struct {
        const char* name;
        mem_pool* pool;
        size_t blocks;   /* from the configuration's own fields */
        size_t expected; /* the configured number */
        size_t min_data;
    } const cases[] = {
        {"writer history", &w.history.cache_change, ep.history.depth, 5,
         sizeof(writer_cache_change) + w.attr->type->type_size()},
        {"reader proxies", &w.proxies, w.attr->max_matched_readers, 20, READER_PROXY_ELEM_SIZE(64)},
        {"remote participants", &lumo_ptcp.proxies, a.max_proxies, 24,
         PTCP_PROXY_ELEM_SIZE(a.trans_info.udp->info_cnt)},
        {"timers", &lumo_ptcp.timers, a.max_timers, 36, sizeof(timer_handler)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.blocks, tc.expected);
        EXPECT_EQ(tc.pool->blk_total, tc.blocks);
        EXPECT_EQ(pool_drain(tc.pool, tc.min_data), tc.blocks);
    }

    /* Each reader proxy tracks 64 sequence numbers and knows its writer. */
    ASSERT_EQ(mem_pool_reset(&w.proxies), 0);
    reader_proxy* rp = reader_proxy_alloc(&w);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(reader_proxy_get_sent_map_bits(rp), 64u);
    EXPECT_EQ(reader_proxy_get_writer(rp), &w);
    reader_proxy_free(rp);
}

} // namespace

/* The companion publisher's static configuration: its records and the
 * capacity of every pool. */
#include "pub_config.cpp" /* generated from gen/udp_test/pub/pub_config.xml */

#include <string.h>

#include <gtest/gtest.h>

#include "pool_drain.h"

namespace
{

TEST(PubConfig, Records)
{
    EXPECT_EQ(Rte_Dds_GetParticipant(), &lumo_ptcp);
    const participant_attr& a = *lumo_ptcp.attr;
    EXPECT_STREQ(a.name, "app1_127.0.0.1");
    EXPECT_EQ(a.domain_id, 0);
    EXPECT_EQ(a.reader_num + a.max_readers, 0);
    EXPECT_EQ(a.writer_num, 1);
    EXPECT_EQ(a.max_writers, 1);
    EXPECT_EQ(a.writers, lumo_writers);

    const writer& w = lumo_writers[0];
    EXPECT_EQ(w.attr, &lumo_writer_attrs[0]);
    EXPECT_STREQ(w.attr->ep_attr.topic_name, "domain_0_topic_0Topic");
    EXPECT_STREQ(w.attr->type->name, "LUMO::HelloWorld");
    EXPECT_FALSE(writer_is_reliable(&w)); /* pub_test chooses before start-up */
    EXPECT_TRUE(writer_is_volatile(&w));
    EXPECT_EQ(w.attr->listener.on_matched, &Rte_Dds_Writer_On_Matched);
    EXPECT_EQ(w.writer_status.heartbeat_td, TIMER_DESC_INVALID);
    EXPECT_EQ(w.lifespan_td, TIMER_DESC_INVALID);
    EXPECT_EQ(w.deadline_td, TIMER_DESC_INVALID);
    EXPECT_EQ(w.liveliness_td, TIMER_DESC_INVALID);

    const rtps_entity_id eid = writer_get_eid(&w);
    const uint8_t want[4] = {0x00, 0x00, 0x01, 0x03};
    EXPECT_EQ(memcmp(eid.entity_key, want, 3), 0);
    EXPECT_EQ(eid.entity_kind, want[3]);
}

TEST(PubConfig, PoolCapacities)
{
    pool_cases_check({
        {"writer history", &lumo_writers[0].history.cache_change, 5,
         sizeof(writer_cache_change) + LUMO_HELLOWORLD_SIZE},
        {"reader proxies", &lumo_writers[0].proxies, 5, READER_PROXY_ELEM_SIZE(64)},
        {"remote participants", &lumo_ptcp.proxies, 20, PTCP_PROXY_ELEM_SIZE(1)},
        {"timers", &lumo_ptcp.timers, 25, sizeof(timer_handler)},
    });

    ASSERT_EQ(mem_pool_reset(&lumo_writers[0].proxies), 0);
    reader_proxy* rp = reader_proxy_alloc(&lumo_writers[0]);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(reader_proxy_get_sent_map_bits(rp), 64u);
    EXPECT_EQ(reader_proxy_get_writer(rp), &lumo_writers[0]);
    reader_proxy_free(rp);
}

} // namespace

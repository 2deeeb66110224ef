/* A definition of a hook or of a link-time default in a static library that
 * nothing else references replaces the default, whether the library comes
 * before or after the core on the link line: this file is linked both ways
 * (hook_override_before_test, hook_override_after_test) with
 * hook_override_lib.cpp. The variables are defined here so that the test
 * itself references nothing of that library. */
#include <gtest/gtest.h>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/netio/utils.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "test_config.h"

extern "C" {
int hook_override_rx_instance = -1;
const char* hook_override_prehook_topic = nullptr;
struct participant_proxy* hook_override_gone_proxy = nullptr;
}

TEST(HookOverride, ApplicationHooksFromALibraryReplaceTheDefaults)
{
    Rte_Dds_Reader_On_Data(nullptr, 7);
    EXPECT_EQ(7, hook_override_rx_instance);

    static const char topic[] = "hook_topic";
    udp_transmit_hook_set_topicname(topic);
    udp_transmit_prev_hook();
    udp_transmit_post_hook();
    EXPECT_EQ(topic, hook_override_prehook_topic);
}

TEST(HookOverride, HookOfACoreModuleFromALibraryReplacesTheDefault)
{
    auto cfg = test_config_make();
    participant* p = &cfg->ptcp;
    ASSERT_EQ(0, lumo_timer_init(p, LUMO_TIMER_DEFAULT_RESOLUTION));
    ASSERT_EQ(0, mem_pool_reset(&p->proxies));
    participant_proxy* proxy = ptcp_proxy_create(p, false);
    ASSERT_NE(nullptr, proxy);
    proxy->ptcp = p;
    proxy->liveliness_td = TIMER_DESC_INVALID;

    ptcp_proxy_destroy(proxy);
    EXPECT_EQ(proxy, hook_override_gone_proxy) << "the proxy lifecycle ran the library's hook";
    lumo_timer_deinit(p);
}

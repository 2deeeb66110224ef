// test-labels: threads
/* Two participants of one process exchange samples over real UDP on the
 * loopback of the private namespace: a writer in A, a reader in B, matched by
 * hand as discovery would. A's sends pass a filter that loses chosen DATA;
 * the reliable protocol repairs the losses. The writer's time runs through
 * its timer wheel; the only waits are for datagrams to cross the loopback. */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo_aux/lumo_aux.h"
#include "reader_fixture.h" /* rf_deserialize */
#include "test_config.h"
#include "writer_fixture.h" /* wf_serialize, wf_parse */

namespace
{

using namespace std::chrono_literals;

// Sizes both history pools. stored() subtracts from it, so it must match the length of rhist; 8
// also leaves room for the six samples of the reliable test.
constexpr uint16_t DEPTH = 8;

// A pool element as the history expects it: block header, cache change, then room for the
// serialized sample.
struct wr_hist_blk {
    struct mp_blk_hdr hdr;
    struct writer_cache_change wcc;
    uint8_t payload[64];
};
struct rd_hist_blk {
    struct mp_blk_hdr hdr;
    struct reader_cache_change rcc;
    uint8_t payload[64];
};
struct rp_blk {
    struct mp_blk_hdr hdr;
    struct reader_proxy rp;
    uint32_t map[2];
};
typedef WRITER_PROXY_BLOCK(2) wp_blk;

/* Loses the DATA submessages a test names, on A's way out. */
struct loss_filter {
    // The transport's own send function, saved by bring_up. lossy_sendto forwards to it and
    // TearDown puts it back.
    int32_t (*sendto)(struct transport*, const locator_t*, const uint8_t*, uint32_t) = nullptr;
    std::function<bool(int64_t)> lose_data;
    int lost = 0;
};
// Global because the transport takes a plain function pointer, which cannot carry a capture.
loss_filter filter;

// Loss works on whole datagrams: one named DATA drops everything that travels with it, and lost
// goes up once because the first match returns. The caller gets 0 instead of the result of the
// real send.
int32_t lossy_sendto(struct transport* self, const locator_t* dst, const uint8_t* buf, uint32_t len)
{
    if (filter.lose_data) {
        std::vector<uint8_t> m(buf, buf + len);
        for (const wf_submsg& s : wf_parse(m)) {
            if (s.id == DATA && filter.lose_data(wf_data_sn(m, s))) {
                filter.lost++;
                return 0; /* gone on the wire */
            }
        }
    }
    return filter.sendto(self, dst, buf, len);
}

// Reads four bytes as little-endian whatever the host order: 65 00 00 00 in hex gives 101. The
// caller must make sure that off + 3 is inside the vector.
uint32_t uint_of(const std::vector<uint8_t>& b, size_t off)
{
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
           (uint32_t)b[off + 3] << 24;
}

class ReceiverUdp : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A function-local static, so the loop is created once and outlives the individual tests.
        static lumo_event_loop* loop = lumo_event_loop_create(5);
        ASSERT_NE(nullptr, loop);
    }

    void bring_up(bool reliable)
    {
        test_config_opts oa, ob;
        oa.name = "udp_writer";
        ob.name = "udp_reader";
        a = test_config_make(oa);
        b = test_config_make(ob);
        for (test_config* c : {a.get(), b.get()}) {
            c->type.serialize = wf_serialize;
            c->type.deserialize = rf_deserialize;
            c->type.type_size = wf_type_size;
        }
        // A must come up before B: ids 0 and 1 fix the user ports 7411 and 7413 that are passed to
        // remote() below.
        ASSERT_EQ(0, ptcp_init(&a->ptcp, &a->attr));
        ASSERT_EQ(0, ptcp_init(&b->ptcp, &b->attr));
        ASSERT_EQ(0, a->ptcp.id);
        ASSERT_EQ(1, b->ptcp.id);

        /* One writer in A, one reader in B. */
        writer* w = &a->writers[0];
        a->writer_attrs[0].ep_attr.qos.reliability_kind = reliable ? RELIABLE : BEST_EFFORT;
        a->writer_attrs[0].max_matched_readers = 2;
        a->attr.discovery.hb_policy.heartbeats_per_max_samples = 100;
        a->attr.discovery.hb_policy.period_sec = 0;
        a->attr.discovery.hb_policy.period_msec = 100;
        // The pools run on arrays inside the fixture, so writer and reader must be shut down
        // before the fixture goes away; TearDown does that.
        w->history.cache_change = MEM_POOL_STATIC_INIT(whist);
        w->proxies = MEM_POOL_STATIC_INIT(rps);
        ASSERT_EQ(0, writer_init(w));
        a->attr.writer_num = 1;

        reader* r = &b->readers[0];
        b->reader_attrs[0].ep_attr.qos.reliability_kind = reliable ? RELIABLE : BEST_EFFORT;
        b->reader_attrs[0].max_matched_writers = 2;
        r->history.cache_change = MEM_POOL_STATIC_INIT(rhist);
        r->proxies = MEM_POOL_STATIC_INIT(wps);
        ASSERT_EQ(0, reader_init(r));
        b->attr.reader_num = 1;

        /* Each knows the other, as discovery would leave it. */
        participant_proxy* to_b = remote(&a->ptcp, b->ptcp.guid_prefix, 7413);
        participant_proxy* to_a = remote(&b->ptcp, a->ptcp.guid_prefix, 7411);
        ASSERT_NE(nullptr, to_b);
        ASSERT_NE(nullptr, to_a);

        reader_proxy* rp = reader_proxy_alloc(w);
        ASSERT_NE(nullptr, rp);
        reader_proxy_clear_sent_map(rp);
        ASSERT_EQ(
            0, reader_proxy_init(rp, to_b, reader_get_eid(r), reliable, DURABILITY_KIND_VOLATILE));
        writer_add_proxy(w, rp);
        // No discovery runs here, so the match count is raised by hand along with the proxy, on
        // the reader side too.
        w->matched_count++;

        writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r->proxies));
        ASSERT_NE(nullptr, wp);
        writer_proxy_init(wp, to_a, writer_get_eid(w), 0);
        ASSERT_TRUE(reader_add_proxy(r, wp));
        r->matched_count++;

        // Clears the loss rule and count of an earlier test. The real sendto has to be saved
        // before the swap, or lossy_sendto would end up calling itself.
        filter = {};
        filter.sendto = a->ptcp.ptransport->sendto;
        a->ptcp.ptransport->sendto = lossy_sendto;
    }

    // Runs even when bring_up stopped halfway, hence the null checks. The real sendto goes back
    // first: a test's loss rule may refer to locals that are gone by now, and the shutdown below
    // must not reach it.
    void TearDown() override
    {
        if (a && a->ptcp.ptransport != nullptr && filter.sendto != nullptr)
            a->ptcp.ptransport->sendto = filter.sendto;
        if (a) {
            writer_deinit(&a->writers[0]);
            ptcp_deinit(&a->ptcp);
        }
        if (b) {
            reader_deinit(&b->readers[0]);
            ptcp_deinit(&b->ptcp);
        }
    }

    // Registers a hand-made remote participant with p, or returns null when no proxy is to be had.
    // The port is the user one; the metatraffic port is one lower, so 7413 goes with 7412.
    participant_proxy* remote(participant* p, const rtps_guid_prefix& prefix, uint16_t port)
    {
        participant_proxy* pp = ptcp_proxy_create(p, false);
        if (pp == nullptr) return nullptr;
        pp->ptcp = p;
        pp->guid.prefix = prefix;
        pp->lease_duration = {100, 0};
        ptcp_locator_pair* pair = ptcp_proxy_get_locator_pair(p, pp, 0);
        locator_init(&pair->dfl_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, port);
        locator_init(&pair->meta_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1, (uint16_t)(port - 1));
        return pp;
    }

    rtps_sn submit(uint32_t value)
    {
        wf_sample s = {value, 12};
        return writer_submit_sample(&a->writers[0], &s, 0);
    }

    /* Runs both participants (A's clock one tick per pass) until B's reader
     * holds `n` samples or the passes run out. */
    bool run_until_stored(size_t n, int passes)
    {
        // B reads before A, so an answer B sends can reach A in the same pass. What A's timer
        // sends is read in the next pass. Each pass sleeps at least 1 ms, so 3000 passes allow
        // three seconds or more.
        for (int i = 0; i < passes; ++i) {
            ptcp_recv_handler(&b->ptcp, 0);
            ptcp_recv_handler(&a->ptcp, 0);
            if (stored() >= n) return true;
            ptcp_timer_handler(&a->ptcp);
            std::this_thread::sleep_for(1ms);
        }
        return stored() >= n;
    }

    // Counts pool blocks in use: with 5 of 8 free, 3 samples are stored.
    size_t stored()
    {
        return (size_t)(DEPTH - mem_pool_free_blk_cnt(&b->readers[0].history.cache_change));
    }

    // Reads until the reader has nothing more to give, keeping the order of delivery. The
    // submitted value sits at offset 4 of the received bytes.
    std::vector<uint32_t> take_values()
    {
        std::vector<uint32_t> out;
        rf_sample s;
        while (reader_get_sample(&b->readers[0], &s, 0, nullptr, true)) {
            std::vector<uint8_t> bytes(s.bytes, s.bytes + s.seen_size);
            out.push_back(uint_of(bytes, 4));
        }
        return out;
    }

    std::unique_ptr<test_config> a, b;
    wr_hist_blk whist[DEPTH]{};
    rd_hist_blk rhist[DEPTH]{};
    rp_blk rps[2]{};
    wp_blk wps[2]{};
};

TEST_F(ReceiverUdp, BestEffortSamplesArriveExceptTheLostOne)
{
    bring_up(false);
    // Sequence numbers start at 1, so 2 is the sample with value 102. Nothing repairs it in
    // best-effort mode, which is why the wait below is for three samples and not four.
    filter.lose_data = [](int64_t sn) { return sn == 2; };
    for (uint32_t v = 101; v <= 104; ++v)
        submit(v);
    EXPECT_TRUE(run_until_stored(3, 3000));
    EXPECT_EQ(1, filter.lost);
    EXPECT_EQ(std::vector<uint32_t>({101, 103, 104}), take_values());
}

TEST_F(ReceiverUdp, ReliableLossesAreRepaired)
{
    bring_up(true);
    /* 2 and 4 are lost on their first way out. */
    std::set<int64_t> once = {2, 4};
    // erase returns 1 the first time a number is seen and 0 afterwards, so the DATA for 2 and 4 is
    // dropped once and its resend passes.
    filter.lose_data = [&](int64_t sn) { return once.erase(sn) == 1; };
    for (uint32_t v = 201; v <= 206; ++v)
        submit(v);
    // Six stored samples are possible only once 202 and 204 have been sent again. The order check
    // then shows that the late repairs were slotted into place, and the reader must not count them
    // as lost.
    EXPECT_TRUE(run_until_stored(6, 5000));
    EXPECT_EQ(2, filter.lost);
    EXPECT_EQ(std::vector<uint32_t>({201, 202, 203, 204, 205, 206}), take_values());
    EXPECT_EQ(0u, b->readers[0].lost_sample);
}

} // namespace

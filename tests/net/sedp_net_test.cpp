// test-labels: threads
/* Two participants on real sockets (private network namespace) find each
 * other by their announcements, exchange their endpoints over the built-in
 * endpoints, match writer and reader both ways, and a sample gets through. */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "lumo/core/discovery/sedp.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo_aux/lumo_aux.h"
#include "reader_fixture.h" /* rf_deserialize */
#include "test_config.h"
#include "writer_fixture.h" /* wf_serialize */

using namespace std::chrono_literals;

namespace
{

// Number of history blocks per endpoint. The test also uses it as the free count of an untouched
// reader history.
constexpr int DEPTH = 4;

// A participant with the storage of its two endpoints. The pools are set up over the member
// arrays, so the destructor shuts the endpoints down before these arrays disappear.
struct node {
    std::unique_ptr<test_config> cfg;
    wf_hist_blk whist[DEPTH]{};
    wf_rp_blk rps[2]{};
    rf_hist_blk rhist[DEPTH]{};
    rf_wp_blk wps[2]{};
    bool up = false;

    explicit node(const char* name)
    {
        test_config_opts o;
        o.name = name;
        cfg = test_config_make(o);
        // Replaces the configured type's functions by those of the writer and reader fixtures, so
        // the test knows the byte layout it checks later.
        cfg->type.serialize = wf_serialize;
        cfg->type.deserialize = rf_deserialize;
        cfg->type.type_size = wf_type_size;
        /* One writer and one reader on topic_a; the second reader stays
         * unmatched. */
        writer* w = &cfg->writers[0];
        cfg->writer_attrs[0].max_matched_readers = 2;
        w->history.cache_change = MEM_POOL_STATIC_INIT(whist);
        w->proxies = MEM_POOL_STATIC_INIT(rps);
        reader* r = &cfg->readers[0];
        cfg->reader_attrs[0].max_matched_writers = 2;
        r->history.cache_change = MEM_POOL_STATIC_INIT(rhist);
        r->proxies = MEM_POOL_STATIC_INIT(wps);
        // Announces one reader only, which matches the single reader that start initializes.
        cfg->attr.reader_num = 1;
    }

    ~node()
    {
        if (!up) return;
        writer_deinit(&cfg->writers[0]);
        reader_deinit(&cfg->readers[0]);
        ptcp_deinit(&cfg->ptcp);
    }

    void start()
    {
        // The participant comes first because the endpoints are created on it, and enabling comes
        // last, when both exist.
        ASSERT_EQ(0, ptcp_init(&cfg->ptcp, &cfg->attr));
        // Set at once, so the destructor cleans up even if a later step of start fails.
        up = true;
        ASSERT_EQ(0, writer_init(&cfg->writers[0]));
        ASSERT_EQ(0, reader_init(&cfg->readers[0]));
        ASSERT_EQ(0, ptcp_enable(&cfg->ptcp));
    }

    participant* ptcp()
    {
        return &cfg->ptcp;
    }
    writer* w()
    {
        return &cfg->writers[0];
    }
    reader* r()
    {
        return &cfg->readers[0];
    }
};

class SedpNet : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Created once for the suite and kept until the process ends, so all its tests share one
        // loop.
        static lumo_event_loop* loop = lumo_event_loop_create(5);
        ASSERT_NE(nullptr, loop);
    }

    /* Runs both participants, one timer tick per 5 ms, until `done` or the
     * time runs out. */
    template <typename Pred> bool run_until(node* a, node* b, Pred done, std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            ptcp_recv_handler(a->ptcp(), 0);
            ptcp_recv_handler(b->ptcp(), 0);
            // Tested between receiving and the timers, so a state just reached ends the run before
            // another tick can change it.
            if (done()) return true;
            ptcp_timer_handler(a->ptcp());
            ptcp_timer_handler(b->ptcp());
            std::this_thread::sleep_for(5ms);
        }
        // One more look after the deadline, since the last timer tick may have brought the awaited
        // state.
        return done();
    }
};

TEST_F(SedpNet, TwoParticipantsDiscoverAndMatchBothWays)
{
    node a("sedp_a"), b("sedp_b");
    a.start();
    b.start();
    // A fatal assertion inside start returns only from start, so the test has to stop here itself.
    ASSERT_FALSE(HasFatalFailure());

    // All four counts must be 1 at the same moment, as the two directions and the two ends of each
    // match may complete at different times.
    auto matched = [&] {
        return a.w()->matched_count == 1 && b.r()->matched_count == 1 &&
               b.w()->matched_count == 1 && a.r()->matched_count == 1;
    };
    ASSERT_TRUE(run_until(&a, &b, matched, 20s))
        << "a.w " << a.w()->matched_count << " b.r " << b.r()->matched_count << " b.w "
        << b.w()->matched_count << " a.r " << a.r()->matched_count;

    participant_proxy* b_in_a = ptcp_get_proxy_with_guid_prefix(a.ptcp(), &b.ptcp()->guid_prefix);
    participant_proxy* a_in_b = ptcp_get_proxy_with_guid_prefix(b.ptcp(), &a.ptcp()->guid_prefix);
    ASSERT_NE(nullptr, b_in_a);
    ASSERT_NE(nullptr, a_in_b);
    // Looks up the exact endpoints, because a count of 1 alone does not tell which remote endpoint
    // was matched.
    EXPECT_NE(nullptr, reader_get_proxy(b.r(), a_in_b, writer_get_eid(a.w())));
    EXPECT_NE(nullptr, writer_get_proxy(a.w(), b_in_a, reader_get_eid(b.r())));

    /* The match carries data. */
    wf_sample s = {0xC0FFEE, 12};
    writer_submit_sample(a.w(), &s, 0);
    // A stored sample takes a block from the reader's pool, so a free count below 4 shows its
    // arrival without reading it.
    auto stored = [&] { return mem_pool_free_blk_cnt(&b.r()->history.cache_change) < DEPTH; };
    ASSERT_TRUE(run_until(&a, &b, stored, 5s));
    rf_sample got;
    ASSERT_TRUE(reader_get_sample(b.r(), &got, 0, nullptr, true));
    // The next line reads bytes 4 to 7, so at least 8 must be present. In little-endian order they
    // are EE FF C0 00.
    ASSERT_GE(got.seen_size, 8u);
    EXPECT_EQ(0xC0FFEEu, rf_le32(got.bytes + 4));

    /* A withdrawn writer leaves the remote reader. */
    EXPECT_TRUE(sedp_delete_writer(a.ptcp(), a.w()));
    // The remote reader drops the match only after the withdrawal has reached its participant, so
    // both sides have to keep running.
    auto unmatched = [&] { return b.r()->matched_count == 0; };
    EXPECT_TRUE(run_until(&a, &b, unmatched, 5s));
}

} // namespace

// test-labels: cross
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/history/history_cache.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/history/writer_cache.h"

namespace
{

// Folds the sequence number struct into one integer, so the expectations can compare it and print
// both values on a mismatch.
int64_t sn_of(const struct rtps_sn& sn)
{
    return rtps_sn_to_int64(&sn);
}

struct rtps_sn sn_from(int64_t v)
{
    return rtps_sn_from_int64(v);
}

// The value is -4294967296, below the numbers the caches hold. The tests expect it wherever a
// number is asked for and there is none, and also pass it in as a lookup key and as a trim bound.
constexpr int64_t UNKNOWN = -(int64_t(1) << 32); /* RTPS_SN_UNKNOWN as a number */

// Block header, record and payload lie behind each other in one slot, so the payload can be found
// from the record's address alone. WriterNumbersLookupsAndFullCache checks that address against
// data.
struct wslot {
    struct mp_blk_hdr hdr;
    struct writer_cache_change wcc;
    uint8_t data[24];
};

struct rslot {
    struct mp_blk_hdr hdr;
    struct reader_cache_change rcc;
    uint8_t data[24];
};

// The count of five is part of the tests: five adds fill the writer and the sixth allocation has
// to fail. The trim and count checks name the number as well.
wslot wslots[5];
// Six slots, because ReaderRemoveAndDetachWriter fills the reader with exactly six changes before
// it expects a refusal.
rslot rslots[6];

/* One writer and one reader over static slots, as the configuration makes them. */
class HistoryTest : public ::testing::Test
{
  protected:
    // The writer and the reader keep pointers to these attribute structs, so they live in the
    // fixture beside them. A test can change wattr later and the writer sees it without a new
    // init.
    writer_attr wattr = {};
    reader_attr rattr = {};
    writer w = {};
    reader r = {};

    // Attributes and pool descriptors have to be in place before the two init calls, which check
    // the pool and use the topic name in their failure message. gtest builds a new fixture for
    // each test, so last_used_sn starts at 0, while the slot arrays are static and have to be
    // refilled here.
    void SetUp() override
    {
        logcap::clear();
        memset(wslots, 0xA5, sizeof(wslots)); /* slots are not cleared by the cache */
        memset(rslots, 0xA5, sizeof(rslots));
        strcpy(wattr.ep_attr.topic_name, "wtopic");
        strcpy(rattr.ep_attr.topic_name, "rtopic");
        // Best effort keeps writer_cache_del_oldest_cc away from the reader proxies, whose pool
        // stays zeroed in most of this fixture's tests. The proxy test sets its own kind and pool.
        wattr.ep_attr.qos.reliability_kind = BEST_EFFORT;
        w.attr = &wattr;
        r.attr = &rattr;
        // The macro serves as an initializer, hence the named local that is then assigned. The
        // assignment copies the descriptor, while the slots themselves stay in the static array.
        struct mem_pool wmp = MEM_POOL_STATIC_INIT(wslots);
        struct mem_pool rmp = MEM_POOL_STATIC_INIT(rslots);
        w.history.cache_change = wmp;
        r.history.cache_change = rmp;
        ASSERT_EQ(writer_cache_init(&w, 0), 0);
        ASSERT_EQ(reader_cache_init(&r, 0), 0);
    }

    // Deinit frees the changes still linked and returns the number of slots taken outside the
    // list. A test may therefore leave changes in the cache, but has to free each one it allocated
    // and did not add. The block counts then confirm that the whole pool came back.
    void TearDown() override
    {
        EXPECT_EQ(writer_cache_deinit(&w), 0);
        EXPECT_EQ(reader_cache_deinit(&r), 0);
        EXPECT_EQ(w.history.cache_change.blk_free, w.history.cache_change.blk_total);
        EXPECT_EQ(r.history.cache_change.blk_free, r.history.cache_change.blk_total);
    }

    // Returns nullptr when the pool is used up. The number is given by writer_cache_add_cc, which
    // counts on from last_used_sn. The returned pointer stays usable until the cache drops the
    // change.
    struct writer_cache_change* add_w()
    {
        struct writer_cache_change* wcc = writer_cache_alloc_cc(&w);
        if (wcc != nullptr) writer_cache_add_cc(&w, wcc);
        return wcc;
    }

    // Walks the list from oldest to newest, so one comparison checks the content and the order
    // together.
    std::vector<int64_t> w_sns()
    {
        std::vector<int64_t> out;
        struct cache_change* cc;
        lumo_list_for_each_entry(cc, &w.history.caches, history_node) out.push_back(sn_of(cc->sn));
        return out;
    }

    // Here the caller picks the number, as a remote writer would. Source, number and source time
    // have to be set before reader_cache_add_cc, because they decide where the change is inserted.
    struct reader_cache_change* add_r(struct writer_proxy* src, int64_t sn, int32_t sec)
    {
        struct reader_cache_change* rcc = reader_cache_change_alloc(&r);
        if (rcc == nullptr) return nullptr;
        rcc->source = src;
        rcc->cc.sn = sn_from(sn);
        rcc->ts_sent = {sec, 0};
        reader_cache_add_cc(&r, rcc);
        return rcc;
    }
};

/* Distinct addresses stand for writer proxies; their content is never read. */
struct fake_proxy {
    // Read back by r_order to print which writer a change came from.
    char name;
};
fake_proxy proxy_a{'A'}, proxy_b{'B'}, proxy_c{'C'};
// The object behind the pointer is a single byte, so code under test may compare or store the
// address but must not follow it.
struct writer_proxy* const A = (struct writer_proxy*)&proxy_a;
struct writer_proxy* const B = (struct writer_proxy*)&proxy_b;
struct writer_proxy* const C = (struct writer_proxy*)&proxy_c;

// Gives the delivery order as text, for example "B1 C7 -2": writer letter and number, with '-' for
// a change whose source was cleared. An empty list gives an empty string.
std::string r_order(const struct reader* r)
{
    std::string out;
    const struct reader_cache_change* c;
    lumo_list_for_each_entry(c, &r->history.caches, cc.history_node)
    {
        if (!out.empty()) out += ' ';
        out += c->source ? ((const fake_proxy*)c->source)->name : '-';
        out += std::to_string(sn_of(c->cc.sn));
    }
    return out;
}

TEST_F(HistoryTest, WriterNumbersLookupsAndFullCache)
{
    EXPECT_TRUE(hc_is_empty(&w.history));
    EXPECT_EQ(sn_of(hc_get_min_seq(&w.history)), UNKNOWN);
    EXPECT_EQ(sn_of(hc_get_max_seq(&w.history)), UNKNOWN);
    EXPECT_EQ(writer_cache_get_oldest_cc(&w), nullptr);

    for (int i = 0; i < 3; i++)
        ASSERT_NE(add_w(), nullptr);
    // Numbering starts at 1 because the counter is raised from 0 with the first add.
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(sn_of(w.last_used_sn), 3);
    EXPECT_EQ(sn_of(hc_get_min_seq(&w.history)), 1);
    EXPECT_EQ(sn_of(hc_get_max_seq(&w.history)), 3);
    EXPECT_EQ(hc_get_cur_count(&w.history), 3);
    EXPECT_EQ(hc_get_max_count(&w.history), 5);
    // add_w sets no time, so a positive value has to come from the cache.
    EXPECT_GT(writer_cache_get_oldest_cc(&w)->ts.seconds, 0);

    // With 1, 2 and 3 stored, a successor is reported just for a stored number that has one.
    // Asking for 0 gives UNKNOWN and not 1, and 3 is found but has nothing behind it.
    struct {
        int64_t sn;
        int64_t next;
        bool found;
    } const cases[] = {
        {0, UNKNOWN, false}, {1, 2, true},        {2, 3, true},
        {3, UNKNOWN, true},  {4, UNKNOWN, false}, {UNKNOWN, UNKNOWN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sn);
        EXPECT_EQ(sn_of(writer_cache_get_next_sn(&w, sn_from(c.sn))), c.next);
        struct cache_change* cc = writer_cache_get_cc(&w, sn_from(c.sn));
        EXPECT_EQ(cc != nullptr, c.found);
        if (cc != nullptr) {
            EXPECT_EQ(sn_of(cc->sn), c.sn);
        }
    }

    /* Two more fill the five slots; a sixth is refused and nothing changes. */
    ASSERT_NE(add_w(), nullptr);
    struct writer_cache_change* last = add_w();
    ASSERT_NE(last, nullptr);
    /* The payload area is the slot's bytes right behind the record. */
    EXPECT_EQ(writer_cache_get_cc_payload(last),
              ((wslot*)((uint8_t*)last - offsetof(wslot, wcc)))->data);
    EXPECT_TRUE(writer_cache_is_full(&w));
    // The refused allocation must not use up a number either: the add after the next deletion gets
    // 6.
    EXPECT_EQ(writer_cache_alloc_cc(&w), nullptr);
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{1, 2, 3, 4, 5}));

    /* Dropping the oldest frees a slot; numbering continues. */
    writer_cache_del_oldest_cc(&w);
    EXPECT_FALSE(writer_cache_is_full(&w));
    ASSERT_NE(add_w(), nullptr);
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(sn_of(writer_cache_get_min_sn(&w)), 2);
    // The pointer is still valid, since last is number 5 and the deletion above took number 1.
    cache_change_update_trans_status(last, 102);
    EXPECT_EQ(last->send_status, 102);
    writer_cache_clean(&w);
    EXPECT_TRUE(hc_is_empty(&w.history));
}

TEST_F(HistoryTest, WriterTrimUpTo)
{
    // The bound itself is kept: 3 removes 1 and 2 and leaves 3, 4, 5, so 6 is needed to empty the
    // cache. UNKNOWN is a large negative number as an integer and removes nothing.
    struct {
        int64_t bound;
        std::vector<int64_t> left;
    } const cases[] = {
        {0, {1, 2, 3, 4, 5}},       {1, {1, 2, 3, 4, 5}}, {3, {3, 4, 5}}, {5, {5}}, {6, {}},
        {UNKNOWN, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        // The expected lists assume the numbers 1 to 5, so the counter goes back to 0 before each
        // round.
        w.last_used_sn = sn_from(0);
        for (int i = 0; i < 5; i++)
            ASSERT_NE(add_w(), nullptr);
        writer_cache_del_cc_upto(&w, sn_from(c.bound));
        EXPECT_EQ(w_sns(), c.left);
        // The count comes from the taken slots and the list from the links, so this catches a
        // change that was unlinked but not freed, or the reverse.
        EXPECT_EQ(hc_get_cur_count(&w.history), c.left.size());
        writer_cache_clean(&w);
        EXPECT_EQ(w.history.cache_change.blk_free, 5);
    }

    /* Trimming an empty cache and trimming twice change nothing. */
    writer_cache_del_cc_upto(&w, sn_from(10));
    writer_cache_del_oldest_cc(&w);
    EXPECT_TRUE(hc_is_empty(&w.history));
}

TEST_F(HistoryTest, GenericPopAndReleaseHook)
{
    for (int i = 0; i < 4; i++)
        ASSERT_NE(add_w(), nullptr);
    // Popping unlinks the change and hands it to the caller, who has to release it. Until then its
    // slot counts as taken.
    struct cache_change* first = hc_pop_first_cc(&w.history);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sn_of(first->sn), 1);
    EXPECT_FALSE(cache_change_is_linked(first));
    EXPECT_EQ(hc_get_cur_count(&w.history), 4); /* popped, slot still taken */
    writer_cache_release_cc(first);
    EXPECT_EQ(hc_get_cur_count(&w.history), 3);

    // A lambda passed as a plain function pointer cannot capture, so the record of released
    // numbers has to be static. It is cleared because it would survive a repeated run in the same
    // process.
    static std::vector<int64_t> released;
    released.clear();
    // The hook owns each change it receives and has to give the slot back. Number 1 was popped
    // above and bound 4 is kept, which leaves 2 and 3 to release, in that order.
    hc_del_changes_upto(&w.history, sn_from(4), [](struct cache_change* cc) {
        EXPECT_FALSE(cache_change_is_linked(cc)); /* unlinked before release */
        released.push_back(sn_of(cc->sn));
        mem_pool_free(cc);
    });
    EXPECT_EQ(released, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{4}));
}

// Proxy slot laid out like the change slots, with the words of the sent map directly behind the
// proxy.
struct pslot {
    struct mp_blk_hdr hdr;
    struct reader_proxy rp;
    uint32_t map[2];
};
pslot pslots[1];

/* Only a reliable writer tells its reader proxies that the oldest change went. */
TEST_F(HistoryTest, DelOldestReportsToProxiesOfReliableWriter)
{
    // Three changes are added and number 1 is deleted. The reliable writer moves the proxy's low
    // mark to 2, while for best effort it stays at 1 although the change is gone.
    struct {
        uint8_t kind;
        int64_t lowmark_after;
    } const cases[] = {{RELIABLE, 2}, {BEST_EFFORT, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        wattr.ep_attr.qos.reliability_kind = c.kind;
        struct mem_pool pmp = MEM_POOL_STATIC_INIT(pslots);
        w.proxies = pmp;
        // SetUp prepares the history pools but not this one, so it has to be reset before a proxy
        // can be allocated from it.
        ASSERT_EQ(mem_pool_reset(&w.proxies), 0);
        struct reader_proxy* rp = reader_proxy_alloc(&w);
        ASSERT_NE(rp, nullptr);
        ASSERT_EQ(reader_proxy_init(rp, nullptr, ENTITYID_UNKNOWN, true, 0), 0);
        reader_proxy_clear_sent_map(rp);
        w.last_used_sn = sn_from(0);
        for (int i = 0; i < 3; i++) {
            struct writer_cache_change* wcc = add_w();
            ASSERT_NE(wcc, nullptr);
            // The proxy learns of a change through this call, made here for each add, so that it
            // tracks 1 to 3 before the deletion.
            ASSERT_EQ(reader_proxy_add_change(rp, &wcc->cc.sn), 0);
        }
        writer_cache_del_oldest_cc(&w);
        EXPECT_EQ(w_sns(), (std::vector<int64_t>{2, 3}));
        EXPECT_EQ(sn_of(rp->changes_lowmark), c.lowmark_after);
        reader_proxy_free(rp);
        writer_cache_clean(&w);
    }
}

/* Delivery order: per writer by sequence number, across writers by source time. */
TEST_F(HistoryTest, ReaderOrderedInsert)
{
    struct ins {
        struct writer_proxy* src;
        int64_t sn;
        int32_t sec;
    };
    // In "late old sample", A2 (time 1) and B1 (time 2) are stored when A1 arrives with time 3.
    // Time alone would put A1 last, but it has to precede A2, so it moves ahead of both: "A1 A2
    // B1". In "interleaved writers", A3 with time 2 would belong before A2, yet has to stay behind
    // it and lands between A2 and B2.
    struct {
        const char* name;
        std::vector<ins> inserts;
        const char* order;
    } const cases[] = {
        {"one writer out of order", {{A, 3, 1}, {A, 1, 1}, {A, 2, 1}}, "A1 A2 A3"},
        {"same writer ignores time", {{A, 1, 10}, {A, 2, 3}}, "A1 A2"},
        {"equal sn goes behind", {{A, 2, 1}, {A, 2, 1}}, "A2 A2"},
        {"writers by source time", {{A, 1, 10}, {B, 1, 5}, {C, 1, 10}, {A, 2, 3}}, "B1 C1 A1 A2"},
        {"late old sample of one writer passes others",
         {{A, 2, 1}, {B, 1, 2}, {A, 1, 3}},
         "A1 A2 B1"},
        {"older same-writer changes with higher numbers",
         {{A, 3, 1}, {B, 1, 2}, {A, 2, 4}, {A, 1, 5}},
         "A1 A2 A3 B1"},
        {"between two changes of the same writer",
         {{A, 1, 1}, {A, 3, 2}, {B, 1, 3}, {A, 2, 4}},
         "A1 A2 A3 B1"},
        {"interleaved writers",
         {{A, 1, 1}, {B, 1, 2}, {A, 2, 3}, {B, 2, 4}, {A, 3, 2}},
         "A1 B1 A2 A3 B2"},
        {"infinite source time is latest", {{A, 1, RTPS_TIME_INFINITE_SEC}, {B, 1, 100}}, "B1 A1"},
    };
    // Ties differ by writer. C1 with the same time as A1 goes in front of it, whereas a second A2
    // goes behind the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& i : c.inserts) {
            struct reader_cache_change* rcc = reader_cache_change_alloc(&r);
            ASSERT_NE(rcc, nullptr);
            rcc->source = i.src;
            rcc->cc.sn = sn_from(i.sn);
            // Infinite time is a pair of constants, so the nanoseconds have to be set together
            // with the seconds.
            rcc->ts_sent = {i.sec, i.sec == RTPS_TIME_INFINITE_SEC ? RTPS_TIME_INFINITE_NSEC : 0};
            reader_cache_add_cc(&r, rcc);
            EXPECT_GT(rcc->cc.ts.seconds, 0);
        }
        EXPECT_EQ(r_order(&r), c.order);
        /* The newest change of a writer carries its highest number. */
        int64_t a_max = UNKNOWN;
        // The expected maximum is taken from the inputs and not from the list. UNKNOWN works as
        // the start value because the numbers inserted are all higher.
        for (const auto& i : c.inserts)
            if (i.src == A && i.sn > a_max) a_max = i.sn;
        EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, A)), a_max);
        // Frees the slots for the next case, which also needs an empty list for its expected
        // order.
        reader_cache_clean(&r);
        EXPECT_TRUE(hc_is_empty(&r.history));
    }
}

TEST_F(HistoryTest, ReaderRemoveAndDetachWriter)
{
    // The source times rise from 1 to 6, so the list has the order of these calls: A1 B1 A2 A3 C7
    // B2. A's changes include the head and two neighbours, B's later become head and tail, and C's
    // is the sole entry at the end.
    ASSERT_NE(add_r(A, 1, 1), nullptr);
    ASSERT_NE(add_r(B, 1, 2), nullptr);
    ASSERT_NE(add_r(A, 2, 3), nullptr);
    ASSERT_NE(add_r(A, 3, 4), nullptr);
    ASSERT_NE(add_r(C, 7, 5), nullptr);
    ASSERT_NE(add_r(B, 2, 6), nullptr);
    EXPECT_TRUE(reader_cache_is_full(&r));
    EXPECT_EQ(reader_cache_change_alloc(&r), nullptr);
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, A)), 3);
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, B)), 2);
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, C)), 7);

    /* Removing a writer's changes during the walk, first, middle and last ones. */
    reader_cache_remove_cc_with_wproxy(&r, A);
    EXPECT_EQ(r_order(&r), "B1 C7 B2");
    EXPECT_EQ(hc_get_cur_count(&r.history), 3);
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, A)), UNKNOWN);
    reader_cache_remove_cc_with_wproxy(&r, B);
    EXPECT_EQ(r_order(&r), "C7");
    reader_cache_remove_cc_with_wproxy(&r, C);
    EXPECT_TRUE(hc_is_empty(&r.history));
    EXPECT_EQ(reader_cache_get_oldest_cc(&r), nullptr);
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, C)), UNKNOWN);

    /* A writer going offline leaves its samples, detached and deliverable. */
    ASSERT_NE(add_r(A, 1, 1), nullptr);
    ASSERT_NE(add_r(B, 4, 2), nullptr);
    ASSERT_NE(add_r(A, 2, 3), nullptr);
    // Clears the source of A's changes but keeps them at their places, so no stored change refers
    // to the proxy afterwards.
    reader_cache_update_on_wproxy_offline(&r, A);
    EXPECT_EQ(r_order(&r), "-1 B4 -2");
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(&r, A)), UNKNOWN);
    reader_cache_remove_cc_with_wproxy(&r, A); /* nothing of A is left to remove */
    // Detached changes have a null source themselves. A null proxy must not match them, or
    // undelivered samples would be dropped.
    reader_cache_remove_cc_with_wproxy(&r, nullptr);
    EXPECT_EQ(r_order(&r), "-1 B4 -2");

    /* Taking in delivery order. */
    struct reader_cache_change* oldest = reader_cache_get_oldest_cc(&r);
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(sn_of(oldest->cc.sn), 1);
    EXPECT_EQ(reader_cache_change_payload(oldest),
              ((rslot*)((uint8_t*)oldest - offsetof(rslot, rcc)))->data);
    reader_cache_del_oldest_cc(&r);
    EXPECT_EQ(r_order(&r), "B4 -2");
    // Destroy unlinks and frees in one step, shown here on the tail of the list.
    reader_cache_change_destroy(to_reader_cache_change(hc_get_last_cc(&r.history)));
    EXPECT_EQ(r_order(&r), "B4");
    EXPECT_EQ(hc_get_cur_count(&r.history), 1);
    reader_cache_del_oldest_cc(&r);
    // The second call meets an empty list and has to do nothing.
    reader_cache_del_oldest_cc(&r);
    EXPECT_TRUE(hc_is_empty(&r.history));
}

/* Misuse that would corrupt the list is refused; freeing a linked change
 * unlinks it. */
TEST_F(HistoryTest, SlotMisuseKeepsListSound)
{
    struct writer_cache_change* a = add_w();
    struct writer_cache_change* b = add_w();
    ASSERT_TRUE(a && b);

    writer_cache_add_cc(&w, a); /* already linked */
    EXPECT_TRUE(logcap::has("Writer [wtopic] change is not a free slot of its history."));
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{1, 2}));
    // A refused add must not use up a number.
    EXPECT_EQ(sn_of(w.last_used_sn), 2);

    // This change is free and unlinked, so the reason left to refuse it is that its slot belongs
    // to the reader's pool.
    struct reader_cache_change* foreign = reader_cache_change_alloc(&r);
    ASSERT_NE(foreign, nullptr);
    writer_cache_add_cc(&w, (struct writer_cache_change*)foreign); /* another pool's slot */
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{1, 2}));
    reader_cache_change_free(foreign);

    writer_cache_free_cc(a); /* still linked: unlinked first */
    EXPECT_EQ(w_sns(), (std::vector<int64_t>{2}));
    EXPECT_EQ(hc_get_cur_count(&w.history), 1);
    writer_cache_free_cc(a); /* twice: ignored */
    // Giving the same slot back twice would otherwise raise the free count beyond the slots really
    // free.
    EXPECT_EQ(hc_get_cur_count(&w.history), 1);

    struct reader_cache_change* x = add_r(A, 1, 1);
    ASSERT_NE(x, nullptr);
    reader_cache_add_cc(&r, x);
    EXPECT_EQ(r_order(&r), "A1");
    reader_cache_change_free(x);
    EXPECT_TRUE(hc_is_empty(&r.history));
    EXPECT_EQ(r_order(&r), "");

    /* A reused slot carries no stale links. */
    struct writer_cache_change* again = writer_cache_alloc_cc(&w);
    ASSERT_NE(again, nullptr);
    // Slot memory is not cleared, so the allocation itself has to reset the links. With leftover
    // links the change would look linked and adding it would be refused.
    EXPECT_FALSE(cache_change_is_linked(&again->cc));
    writer_cache_free_cc(again);
}

TEST_F(HistoryTest, DeinitReportsLeak)
{
    ASSERT_NE(add_w(), nullptr);
    struct writer_cache_change* loose = writer_cache_alloc_cc(&w);
    ASSERT_NE(loose, nullptr);
    // Two slots are taken, one linked and one loose. Deinit frees the linked one itself and
    // reports the other, hence 1.
    EXPECT_EQ(writer_cache_deinit(&w), 1);
    EXPECT_TRUE(logcap::has("Writer [wtopic] history cache leak 1."));
    // The loose change can still be freed after deinit. TearDown depends on that, because it runs
    // deinit again and expects no leak.
    writer_cache_free_cc(loose);

    struct reader_cache_change* rloose = reader_cache_change_alloc(&r);
    ASSERT_NE(add_r(A, 1, 1), nullptr);
    EXPECT_EQ(reader_cache_deinit(&r), 1);
    EXPECT_TRUE(logcap::has("Reader [rtopic] history cache leak 1."));
    reader_cache_change_free(rloose);
}

struct tiny_slot {
    struct mp_blk_hdr hdr;
    uint8_t bytes[16]; /* smaller than any change record */
};
tiny_slot tiny[2];
// Real memory for the rows that test another defect, so that they are not refused for a missing
// buffer.
alignas(8) uint8_t raw[64];

TEST(HistoryInit, UnusablePoolsAreRefused)
{
    writer_attr wattr = {};
    reader_attr rattr = {};
    strcpy(wattr.ep_attr.topic_name, "wbad");
    strcpy(rattr.ep_attr.topic_name, "rbad");
    const struct mem_pool tiny_mp = MEM_POOL_STATIC_INIT(tiny);
    const struct mem_pool pools[] = {
        {nullptr, 64, 2, 2, 24, nullptr, 0}, /* no memory */
        {raw, 64, 0, 0, 24, nullptr, 0},     /* no slots */
        {raw, 64, 2, 2, 0, nullptr, 0},      /* no block size */
        tiny_mp,                             /* slots below the record size */
    };
    for (const auto& mp : pools) {
        // The trace shows the row index, computed from addresses. This needs the loop variable to
        // be a reference into pools and not a copy.
        SCOPED_TRACE(&mp - pools);
        // Without this, the message of an earlier row would satisfy the log checks of the next
        // one.
        logcap::clear();
        writer w = {};
        w.attr = &wattr;
        w.history.cache_change = mp;
        EXPECT_LT(writer_cache_init(&w, 0), 0);
        EXPECT_TRUE(logcap::has("Fail to init writer cache change pool of [wbad]."));
        reader r = {};
        r.attr = &rattr;
        r.history.cache_change = mp;
        EXPECT_LT(reader_cache_init(&r, 0), 0);
        EXPECT_TRUE(logcap::has("Fail to init reader cache change pool of [rbad]."));
    }
    EXPECT_LT(writer_cache_init(nullptr, 0), 0);
    EXPECT_LT(reader_cache_init(nullptr, 0), 0);
}

// Queries on null answer like an empty cache: empty, not full, count 0, nullptr or UNKNOWN. The
// calls without a result pass if they return at all.
TEST(HistoryNull, EveryOperationToleratesNull)
{
    EXPECT_TRUE(hc_is_empty(nullptr));
    EXPECT_FALSE(hc_is_full(nullptr));
    EXPECT_EQ(hc_get_cur_count(nullptr), 0);
    EXPECT_EQ(hc_get_max_count(nullptr), 0);
    EXPECT_EQ(hc_get_first_cc(nullptr), nullptr);
    EXPECT_EQ(hc_pop_first_cc(nullptr), nullptr);
    EXPECT_EQ(sn_of(hc_get_min_seq(nullptr)), UNKNOWN);
    EXPECT_EQ(sn_of(hc_get_max_seq(nullptr)), UNKNOWN);
    EXPECT_EQ(hc_get_cc_by_sn(nullptr, sn_from(1)), nullptr);
    EXPECT_EQ(sn_of(hc_get_next_seq(nullptr, sn_from(1))), UNKNOWN);
    hc_del_changes_upto(nullptr, sn_from(1), nullptr);
    history_cache_init(nullptr);

    // The same result as for a cache without leaks, so callers cannot tell the two apart.
    EXPECT_EQ(writer_cache_deinit(nullptr), 0);
    writer_cache_clean(nullptr);
    EXPECT_FALSE(writer_cache_is_full(nullptr));
    EXPECT_EQ(writer_cache_alloc_cc(nullptr), nullptr);
    writer_cache_free_cc(nullptr);
    writer_cache_release_cc(nullptr);
    writer_cache_add_cc(nullptr, nullptr);
    EXPECT_EQ(writer_cache_get_oldest_cc(nullptr), nullptr);
    EXPECT_EQ(writer_cache_get_cc(nullptr, sn_from(1)), nullptr);
    EXPECT_EQ(sn_of(writer_cache_get_min_sn(nullptr)), UNKNOWN);
    EXPECT_EQ(sn_of(writer_cache_get_next_sn(nullptr, sn_from(1))), UNKNOWN);
    writer_cache_del_oldest_cc(nullptr);
    writer_cache_del_cc_upto(nullptr, sn_from(1));
    cache_change_update_trans_status(nullptr, 1);

    EXPECT_EQ(reader_cache_deinit(nullptr), 0);
    reader_cache_clean(nullptr);
    EXPECT_FALSE(reader_cache_is_full(nullptr));
    EXPECT_EQ(reader_cache_change_alloc(nullptr), nullptr);
    reader_cache_change_free(nullptr);
    reader_cache_change_destroy(nullptr);
    reader_cache_add_cc(nullptr, nullptr);
    EXPECT_EQ(reader_cache_get_oldest_cc(nullptr), nullptr);
    reader_cache_del_oldest_cc(nullptr);
    // The proxy is a valid pointer here, so the null reader alone is what the call has to cope
    // with.
    EXPECT_EQ(sn_of(reader_cache_get_max_sn_with_wproxy(nullptr, A)), UNKNOWN);
    reader_cache_remove_cc_with_wproxy(nullptr, A);
    reader_cache_update_on_wproxy_offline(nullptr, A);
}

} // namespace

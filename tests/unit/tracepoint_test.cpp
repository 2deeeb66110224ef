// test-labels: cross
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumo/utils/tracepoint.h"

namespace
{

// Tests a list of checkpoints, callbacks registered under a number and a name. checkpoint_hook()
// walks the entries of one number, and checkpoint_find_fn() looks one up by name. The callbacks
// append to the shared vector calls, which SetUp() empties and tests clear between steps, and
// who() reduces it to the order of the callers. Return values matter: a callback that returns 0
// ends the walk.
struct call {
    std::string who;
    std::string key;
    int32_t id;
    void* args;
};
std::vector<call> calls;

// R is the callback's result, so the same body can let the walk continue (1) or end it (0). Each
// value gives a separate function with its own address.
template <int R> int32_t cb_a(const void* buff, int32_t size)
{
    if (buff == nullptr) { /* CHECKPOINT_STRING passes nothing */
        EXPECT_EQ(size, 0);
        calls.push_back({"a", "", 0, nullptr});
        return R;
    }
    EXPECT_EQ(size, (int32_t)sizeof(struct checkpoint_args));
    auto* a = (const struct checkpoint_args*)buff;
    // A null key is stored as an empty string, because std::string cannot be built from a null
    // pointer.
    calls.push_back({"a", a->key ? a->key : "", a->id, a->args});
    return R;
}
template <int R> int32_t cb_b(const void*, int32_t)
{
    calls.push_back({"b", "", 0, nullptr});
    return R;
}
int32_t cb_c(const void*, int32_t)
{
    calls.push_back({"c", "", 0, nullptr});
    // Neither 0 nor 1: any non-zero result has to let the walk go on.
    return 7;
}

std::vector<std::string> who()
{
    std::vector<std::string> out;
    for (auto& c : calls)
        out.push_back(c.who);
    return out;
}

struct CheckpointTest : ::testing::Test {
    std::vector<struct checkpoint*> registered;
    void SetUp() override
    {
        calls.clear();
    }
    void TearDown() override
    {
        for (auto* cp : registered)
            checkpoint_unregister(cp);
    }
    void add(struct checkpoint* cp)
    {
        ASSERT_EQ(checkpoint_register(cp), 0);
        registered.push_back(cp);
    }
};

TEST_F(CheckpointTest, Labels)
{
    // The label is the sum of the characters, 65 + 66 = 131. Order does not matter, so different
    // names can share a number.
    EXPECT_EQ(checkpoint_covert_tag("AB"), 131u);
    EXPECT_EQ(checkpoint_covert_tag(""), 0u);
    EXPECT_EQ(checkpoint_covert_tag(nullptr), 0u);
    EXPECT_EQ(checkpoint_covert_tag("\xff"), 0xFFFFFFFFu) << "characters are signed";
    EXPECT_EQ(checkpoint_covert_tag("BA"), checkpoint_covert_tag("AB"));
}

TEST_F(CheckpointTest, NothingRegistered)
{
    EXPECT_EQ(checkpoint_hook(5, "f", 1, nullptr), 0);
    EXPECT_TRUE(calls.empty());
    // An unknown name yields a callable default that returns 0, so callers can use the result
    // without a null check.
    checkpoint_cb_t fn = checkpoint_find_fn("unknown");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(nullptr, 0), 0);
}

TEST_F(CheckpointTest, OrderAndResults)
{
    struct checkpoint a1 = {10, "a1", cb_a<1>, {}};
    struct checkpoint b1 = {10, "b1", cb_b<1>, {}};
    struct checkpoint c20 = {20, "c20", cb_c, {}};
    struct checkpoint nofn = {5, "nofn", nullptr, {}};
    struct checkpoint low = {3, "low", cb_c, {}};
    /* registered out of order: the list sorts by number, equal ones by arrival */
    add(&c20);
    add(&a1);
    add(&nofn);
    add(&b1);
    add(&low);

    // The list is 3, 5, 10, 10, 20. A walk that meets a higher number returns -1, and one that
    // runs off the end returns 0. So 15 stops at 20 with -1, while 25 passes everything and gives
    // 0.
    struct {
        uint32_t num;
        int32_t rc;
        std::vector<std::string> called;
    } cases[] = {
        {10, -1, {"a", "b"}},                           /* both non-zero, then reaches 20 */
        {20, 0, {"c"}},                                 /* end of list */
        {15, -1, {}},         {25, 0, {}}, {5, -1, {}}, /* entries without fn are skipped */
        {1, -1, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.num);
        calls.clear();
        EXPECT_EQ(checkpoint_hook(c.num, "file.cpp", 42, &calls), c.rc);
        EXPECT_EQ(who(), c.called);
    }
    calls.clear();
    checkpoint_hook(10, "file.cpp", 42, &calls);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].key, "file.cpp");
    EXPECT_EQ(calls[0].id, 42);
    EXPECT_EQ(calls[0].args, &calls);

    /* A callback that returns 0 ends the walk. */
    struct checkpoint a0 = {20, "a0", cb_a<0>, {}};
    // Same number as a0 and queued behind it, so it would appear in who() if the walk went on
    // after the 0.
    struct checkpoint b_after = {20, "b_after", cb_b<1>, {}};
    checkpoint_unregister(&c20);
    add(&a0);
    add(&b_after);
    calls.clear();
    EXPECT_EQ(checkpoint_hook(20, "f", 1, nullptr), 0);
    EXPECT_EQ(who(), (std::vector<std::string>{"a"}));
}

TEST_F(CheckpointTest, DuplicatesAndStrangersAreRefused)
{
    struct checkpoint a = {10, "a", cb_a<1>, {}};
    struct checkpoint b = {10, "b", cb_b<1>, {}};
    add(&a);
    EXPECT_EQ(checkpoint_register(&a), -1);
    EXPECT_EQ(checkpoint_register(nullptr), -1);
    EXPECT_EQ(checkpoint_unregister(&b), -1);
    EXPECT_EQ(checkpoint_unregister(nullptr), -1);
    add(&b);
    calls.clear();
    checkpoint_hook(10, "f", 1, nullptr);
    EXPECT_EQ(who(), (std::vector<std::string>{"a", "b"})) << "a is listed once";
    EXPECT_EQ(checkpoint_unregister(&a), 0);
    EXPECT_EQ(checkpoint_unregister(&a), -1);
    registered = {&b};
    calls.clear();
    checkpoint_hook(10, "f", 1, nullptr);
    EXPECT_EQ(who(), (std::vector<std::string>{"b"}));
}

TEST_F(CheckpointTest, FindByNameAndMarkingMacros)
{
    // Number and name come from the same string, so this entry can be reached by label number as
    // well as by name.
    struct checkpoint named = {
        checkpoint_covert_tag("RX_THREAD_START"), "RX_THREAD_START", cb_a<0>, {}};
    // Its low number puts it first in the list, so the lookup by name has to step over a null
    // name.
    struct checkpoint unnamed = {1, nullptr, cb_c, {}};
    add(&unnamed);
    add(&named);
    EXPECT_EQ(checkpoint_find_fn("RX_THREAD_START"), (checkpoint_cb_t)cb_a<0>);
    EXPECT_EQ(checkpoint_find_fn(nullptr), (checkpoint_cb_t)checkpoint_hook_default);

    int param = 0;
    // Two passes through the same macro line must give two calls, so the second use of a call site
    // is covered as well.
    for (int i = 0; i < 2; i++)
        CHECKPOINT_PARAM("RX_THREAD_START", &param);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].key.find("tracepoint_test.cpp"), std::string::npos);
    EXPECT_EQ(calls[0].args, &param);
    calls.clear();
    CHECKPOINT_LABEL("RX_THREAD_START");
    CHECKPOINT_HOOK(checkpoint_covert_tag("RX_THREAD_START"));
    CHECKPOINT_STRING("RX_THREAD_START");
    EXPECT_EQ(who(), (std::vector<std::string>{"a", "a", "a"}));
    EXPECT_EQ(calls[2].key, "");
}

} // namespace

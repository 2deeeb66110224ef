// test-labels: cross
#include <gtest/gtest.h>

#include <string.h>

#include "lumo/utils/rand.h"
#include "lumo/utils/string.h"

namespace
{

// Checks string, memory and random helpers against fixed results, including null pointers and zero
// lengths. Comparison results are first reduced to -1, 0 or 1, since the C standard fixes only
// their sign. The memory checks share two buffers, so their order matters.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(StringTest, ComparisonsFollowTheStandardAndRefuseNull)
{
    struct {
        const char *l, *r;
        // Bounds only the lumo_strncmp call: with 2, "abc" and "abd" compare equal there, while
        // lumo_strcmp gives -1.
        size_t n;
        int cmp, ncmp;
    } cases[] = {
        {"abc", "abc", 3, 0, 0},       {"abc", "abd", 2, -1, 0},  {"b", "a", 1, 1, 1},
        {"", "a", 1, -1, -1},          {nullptr, "a", 1, -1, -1}, {"a", nullptr, 1, -1, -1},
        {nullptr, nullptr, 0, -1, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.l ? c.l : "null") << " / " << (c.r ? c.r : "null"));
        EXPECT_EQ(sign(lumo_strcmp(c.l, c.r)), c.cmp);
        EXPECT_EQ(sign(lumo_strncmp(c.l, c.r, c.n)), c.ncmp);
    }
}

TEST(StringTest, MemoryAndCopyHelpers)
{
    char buf[16] = "hello";
    EXPECT_EQ(lumo_strlen(buf), 5u);
    EXPECT_EQ(lumo_strlen(nullptr), 0u);
    EXPECT_STREQ(lumo_strcat(buf, "!!"), "hello!!");
    char dst[16];
    EXPECT_STREQ(lumo_strcpy(dst, buf), "hello!!");
    // The x fill exposes both the zero padding up to 4 bytes and any write past them.
    memset(dst, 'x', sizeof(dst));
    lumo_strncpy(dst, "ab", 4);
    EXPECT_EQ(memcmp(dst, "ab\0\0x", 5), 0);
    // The ranges overlap; a plain ascending byte copy would leave "hhhhhh".
    lumo_memmove(buf + 1, buf, 5);
    EXPECT_EQ(memcmp(buf, "hhello", 6), 0);
    EXPECT_EQ(lumo_memchr(buf, 'l', 6), buf + 3);
    EXPECT_EQ(lumo_memchr(buf, 'z', 6), nullptr);
    EXPECT_EQ(lumo_memchr(nullptr, 'z', 0), nullptr);
    lumo_memzero(buf, 3);
    EXPECT_EQ(memcmp(buf, "\0\0\0llo", 6), 0);
    EXPECT_EQ(lumo_memcpy(dst, nullptr, 0), dst);
    EXPECT_EQ(lumo_memcmp(nullptr, nullptr, 0), 0);
    EXPECT_LT(lumo_memcmp("a", "b", 1), 0);
}

TEST(RandTest, DiffersAcrossTime)
{
    uint32_t a = lumo_rand();
    uint32_t b = a;
    // Repeated equal values are tolerated; the first different one ends the loop.
    for (int i = 0; i < 1000000 && b == a; i++)
        b = lumo_rand();
    EXPECT_NE(a, b);
}

} // namespace

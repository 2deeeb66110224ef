/* The cryptographic library's fixed arena: the allocator's own rules, and
 * the library's start-up, an identity and the signed documents served from
 * it alone. */
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "lumo/security/sec_arena.h"
#include "lumo/security/sec_doc.h"
#include "lumo/security/sec_identity.h"
#include "sec_pki.h"

namespace
{

/* Before anything of the library runs: a static object of this file. */
const int32_t arena_installed = sec_arena_init();

TEST(SecArena, TheLibraryAllocatesFromTheArenaOnly)
{
    ASSERT_EQ(arena_installed, 0);
    EXPECT_TRUE(sec_arena_active());
    EXPECT_EQ(sec_arena_init(), 0); /* again: nothing changes */
    void* p = OPENSSL_malloc(100);
    ASSERT_NE(p, nullptr);
    sec_arena_stats before;
    sec_arena_stats_get(&before);
    EXPECT_GT(before.used, 100u);
    OPENSSL_free(p);
    sec_arena_stats after;
    sec_arena_stats_get(&after);
    EXPECT_EQ(before.used - after.used, 16u + 112u); /* header and the rounded block */
}

TEST(SecArena, BlocksSplitMergeAndRunOut)
{
    sec_arena_stats s0;
    sec_arena_stats_get(&s0);
    /* neighbours freed in any order merge back into one block */
    void* a = sec_arena_alloc(1000);
    void* b = sec_arena_alloc(1000);
    void* c = sec_arena_alloc(1000);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    memset(a, 0xa5, 1000);
    memset(c, 0x5a, 1000);
    sec_arena_free(b);
    sec_arena_free(a);
    void* big = sec_arena_alloc(2000); /* fits only where a and b were */
    EXPECT_EQ(big, a);
    /* growing in place into a free neighbour keeps the contents */
    sec_arena_free(c);
    void* g = sec_arena_realloc(big, 4000);
    EXPECT_EQ(g, big);
    void* moved = sec_arena_alloc(16);
    void* h = sec_arena_realloc(g, 100000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(((unsigned char*)h)[0], 0xa5);
    sec_arena_free(moved);
    sec_arena_free(h);
    /* foreign and repeated frees are ignored */
    int local = 0;
    sec_arena_free(&local);
    sec_arena_free(h);
    sec_arena_free(nullptr);
    sec_arena_stats s1;
    sec_arena_stats_get(&s1);
    EXPECT_EQ(s1.used, s0.used);

    /* run out: the requests fail and are counted, freeing gives it all back */
    std::vector<void*> held;
    for (;;) {
        void* p = sec_arena_alloc(32768);
        if (p == nullptr) break;
        held.push_back(p);
    }
    EXPECT_EQ(sec_arena_alloc(LUMO_SEC_ARENA_SIZE), nullptr);
    EXPECT_EQ(sec_arena_alloc(0xffffffffu), nullptr);
    sec_arena_stats s2;
    sec_arena_stats_get(&s2);
    EXPECT_EQ(s2.failures, s1.failures + 3);
    EXPECT_GE(s2.peak, s2.used);
    for (void* p : held)
        sec_arena_free(p);
    sec_arena_stats s3;
    sec_arena_stats_get(&s3);
    EXPECT_EQ(s3.used, s0.used);
    void* all = sec_arena_alloc(LUMO_SEC_ARENA_SIZE - s0.used - 16u - 64u * 1024u);
    EXPECT_NE(all, nullptr) << "the freed blocks merged back";
    sec_arena_free(all);
}

TEST(SecArena, IdentityAndDocumentsWithinTheArena)
{
    using namespace sec_pki;
    const long day = 86400;
    const key ca_key = make_key(key_kind::ec_p256);
    const cert ca = make_cert("CA", ca_key, nullptr, -day, day, true);
    const key k = make_key(key_kind::rsa_2048);
    const cert c = make_cert("alpha", k, &ca, -day, day, false, 2);
    const std::string ca_pem = ca.pem(), pem = c.pem(), key_pem = k.pem();
    const std::string perm =
        sign_smime("<dds><permissions><grant><subject_name>CN=alpha,O=Lumo Test,C=DE"
                   "</subject_name><validity><not_before>2020-01-01T00:00:00</not_before>"
                   "<not_after>2100-01-01T00:00:00</not_after></validity>"
                   "<default>ALLOW</default></grant></permissions></dds>",
                   ca);
    sec_arena_stats s0;
    sec_arena_stats_get(&s0);
    sec_identity id;
    ASSERT_EQ(sec_identity_load(&id, ca_pem.data(), ca_pem.size(), pem.data(), pem.size(),
                                key_pem.data(), key_pem.size(), (int64_t)time(nullptr)),
              SEC_ID_OK);
    static sec_permissions pm;
    EXPECT_EQ(sec_doc_load_permissions(ca_pem.data(), ca_pem.size(), perm.data(), perm.size(),
                                       (int64_t)time(nullptr), &pm),
              SEC_DOC_OK);
    sec_arena_stats held;
    sec_arena_stats_get(&held);
    RecordProperty("arena_used_bytes", (int)held.used);
    RecordProperty("identity_and_permissions_bytes", (int)(held.used - s0.used));
    sec_identity_release(&id);
    sec_arena_stats s1;
    sec_arena_stats_get(&s1);
    EXPECT_EQ(s1.failures, s0.failures);
    EXPECT_LT(s1.peak, (uint32_t)LUMO_SEC_ARENA_SIZE);
}

} // namespace

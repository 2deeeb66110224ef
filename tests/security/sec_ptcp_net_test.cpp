/* A participant with security starts only with a valid identity and signed
 * documents that let it join its domain and use its topics; each refusal
 * has its log line and counter. The PKI and documents are made here into a
 * temporary directory; nothing of them is printed. */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/security/sec_ptcp.h"
#include "lumo/core/security/sec_token.h"
#include "lumo/errno.h"
#include "lumo/security/sec_arena.h"
#include "lumo/security/sec_handshake.h"
#include "sec_pki.h"
#include "test_config.h"

using namespace sec_pki;

namespace
{

/* The library allocates from its arena from the start, as in a program. */
const int32_t arena_installed = sec_arena_init();

// Seconds in a day. Certificate validity is given as offsets from now, so -DAY to DAY is valid at
// present, while -2 * DAY to -DAY ended yesterday.
constexpr long DAY = 86400;

// The argument is pasted in as raw XML, so a caller can name several domains, as in
// "<id>0</id><id>1</id>". Join, read and write access control are all on, which leaves the
// decision to the permissions grant. Every protection kind is NONE, and expect_announcement relies
// on that when it compares the security masks.
std::string governance(const char* domains)
{
    // The std::string around the first literal is needed: two plain character pointers cannot be
    // joined with +.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dds><domain_access_rules>"
                       "<domain_rule><domains>") +
           domains +
           "</domains><allow_unauthenticated_participants>false"
           "</allow_unauthenticated_participants><enable_join_access_control>true"
           "</enable_join_access_control><discovery_protection_kind>NONE"
           "</discovery_protection_kind><liveliness_protection_kind>NONE"
           "</liveliness_protection_kind><rtps_protection_kind>NONE</rtps_protection_kind>"
           "<topic_access_rules><topic_rule><topic_expression>*</topic_expression>"
           "<enable_discovery_protection>false</enable_discovery_protection>"
           "<enable_liveliness_protection>false</enable_liveliness_protection>"
           "<enable_read_access_control>true</enable_read_access_control>"
           "<enable_write_access_control>true</enable_write_access_control>"
           "<metadata_protection_kind>NONE</metadata_protection_kind>"
           "<data_protection_kind>NONE</data_protection_kind></topic_rule>"
           "</topic_access_rules></domain_rule></domain_access_rules></dds>\n";
}

// The start of validity is fixed in 2020, so not_after alone decides whether the grant is current:
// 2100 holds, 2021 has expired. The default is DENY, so whatever the given rules do not allow is
// refused.
std::string permissions(const char* subject, const char* not_after, const char* rules)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dds><permissions>"
                       "<grant name=\"g\"><subject_name>") +
           subject +
           "</subject_name><validity><not_before>2020-01-01T00:00:00</not_before>"
           "<not_after>" +
           not_after + "</not_after></validity>" + rules +
           "<default>DENY</default></grant></permissions></dds>\n";
}

// Covers domain 0 only. A participant in domain 1 falls through to the grant's DENY even when the
// governance has a rule for that domain.
const char ALL_TOPICS[] = "<allow_rule><domains><id>0</id></domains>"
                          "<publish><topics><topic>*</topic></topics></publish>"
                          "<subscribe><topics><topic>*</topic></topics></subscribe></allow_rule>";

// Owns the path strings whose c_str() pointers go into the security attributes, so it has to
// outlive the participant's start.
struct files {
    std::string dir;
    std::string ca, cert, key, pca, gov, perm;
};

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before ptcp_init reads it. An existing file is replaced. Binary mode keeps the line ends of
// signed documents as they were signed.
void put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The casts come before the shifts so that a top byte of 0x80 is not shifted into the sign of an
// int: 00 00 00 80 gives 0x80000000.
uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The announcement's security parameters: the two tokens and the info,
 * each a whole parameter of four-byte multiples. */
void expect_announcement(const char* cert_sn)
{
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    // Asked without a participant, the call must still find the announcement of the secured one
    // that is running, so this belongs between ptcp_init and ptcp_deinit.
    ASSERT_TRUE(sec_ptcp_announcement(nullptr, &p, &n));
    // The order counts: the loop compares each parameter with the entry at the same place here.
    const uint16_t want[] = {PID_IDENTITY_TOKEN, PID_PERMISSIONS_TOKEN,
                             PID_PARTICIPANT_SECURITY_INFO};
    uint32_t at = 0;
    for (uint16_t pid : want) {
        // The four header bytes must lie inside the buffer before they are read; the value gets
        // the same check once its length is known.
        ASSERT_LE(at + 4, n);
        EXPECT_EQ(p[at] | p[at + 1] << 8, pid);
        const uint32_t len = (uint32_t)(p[at + 2] | p[at + 3] << 8);
        ASSERT_EQ(len % 4, 0u);
        ASSERT_LE(at + 4 + len, n);
        const uint8_t* v = p + at + 4;
        if (pid == PID_PARTICIPANT_SECURITY_INFO) {
            ASSERT_EQ(len, 8u);
            EXPECT_EQ(le32(v), 0x80000000u) << "valid, nothing protected";
            EXPECT_EQ(le32(v + 4), 0x80000000u);
        } else {
            sec_cdr_in in;
            sec_cdr_in_init(&in, v, len, true);
            sec_token t;
            ASSERT_TRUE(sec_token_read(&in, &t));
            sec_bytes b;
            if (pid == PID_IDENTITY_TOKEN) {
                EXPECT_TRUE(sec_bytes_is(t.class_id, SEC_AUTH_CLASS_ID));
                ASSERT_TRUE(sec_token_find(&t, "dds.cert.sn", false, &b));
                EXPECT_TRUE(sec_bytes_is(b, cert_sn));
            } else {
                EXPECT_TRUE(sec_bytes_is(t.class_id, SEC_ACCESS_CLASS_ID));
                // Only the presence of this property is required; its value is not compared.
                EXPECT_TRUE(sec_token_find(&t, "dds.perm_ca.sn", false, &b));
            }
        }
        // Steps over the header and the value: the info parameter with its 8 bytes takes 12.
        at += 4 + len;
    }
    // Nothing may follow the third parameter, not even a list end mark.
    EXPECT_EQ(at, n);
}

/* The started participant's side of a handshake (its loaded identity and
 * documents) authenticates a remote "beta" of the same PKI, both ways. */
void expect_handshake(const participant* ptcp, const cert& ca, const cert& pca,
                      const std::string& beta_perm)
{
    // Available only while the participant is up; the test checks that it is null after
    // ptcp_deinit.
    const sec_hs_local* us = sec_ptcp_hs_local(ptcp);
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(memcmp(us->guid, ptcp->guid_prefix.id, 12), 0);
    // beta has a key of its own, and its certificate comes from the same identity CA, so each side
    // can verify the other.
    const key bk = make_key(key_kind::ec_p256);
    const std::string bc = make_cert("beta", bk, &ca, -DAY, DAY, false, 40).pem();
    const std::string bkey = bk.pem(), ca_pem = ca.pem(), pca_pem = pca.pem();
    sec_identity bid;
    ASSERT_EQ(sec_identity_load(&bid, ca_pem.data(), ca_pem.size(), bc.data(), bc.size(),
                                bkey.data(), bkey.size(), (int64_t)time(nullptr)),
              SEC_ID_OK);
    // Twelve prefix bytes and the participant entity id 00 00 01 c1. The prefix in pdata is
    // derived from beta's identity, and the entity id is then copied behind it unchanged.
    uint8_t candidate[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 0xc1};
    uint8_t pdata[16];
    ASSERT_TRUE(sec_identity_guid_prefix(&bid, candidate, pdata));
    memcpy(pdata + 12, candidate + 12, 4);
    // Holds pointers into the strings above, to bid and to pdata, so all of them must live until
    // both rounds are over. The guid is left zero here and filled from pdata below, before a
    // handshake uses it.
    sec_hs_local beta = {&bid,
                         bc.data(),
                         bc.size(),
                         beta_perm.data(),
                         beta_perm.size(),
                         pca_pem.data(),
                         pca_pem.size(),
                         pdata,
                         16,
                         {},
                         0,
                         SEC_KAGREE_DH,
                         nullptr,
                         nullptr,
                         0};
    memcpy(beta.guid, pdata, 16);
    // Either side may open the handshake, so the exchange runs once in each direction with fresh
    // records.
    for (bool beta_starts : {true, false}) {
        SCOPED_TRACE(beta_starts ? "beta starts" : "the participant starts");
        sec_handshake hp{}, hb{};
        const sec_hs_local* first = beta_starts ? &beta : us;
        const sec_hs_local* second = beta_starts ? us : &beta;
        // hp is the participant's record and hb is beta's in both rounds; h1 and h2 follow the
        // role instead. The checks after the exchange therefore need not know who started.
        sec_handshake* h1 = beta_starts ? &hb : &hp;
        sec_handshake* h2 = beta_starts ? &hp : &hb;
        // The starter names the guid it wants to reach, and the other side is told which guid to
        // expect before the first message arrives.
        ASSERT_EQ(sec_hs_begin(h1, first, second->guid), SEC_HS_OK);
        sec_hs_await(h2, first->guid);
        std::vector<uint8_t> buf(3u * LUMO_SEC_FILE_MAX);
        // Takes one message from one side to the other: written to buf, read back as a token, then
        // handed to the receiver. A failed write or read gives its own error code, so the caller's
        // comparison with SEC_HS_OK fails. The buffer is reused by the next message, so the token
        // is used only inside this call.
        const auto carry = [&](sec_handshake* from, const sec_hs_local* fl, sec_handshake* to,
                               const sec_hs_local* tl) {
            sec_cdr_out o;
            sec_cdr_out_init(&o, buf.data(), (uint32_t)buf.size());
            if (!sec_hs_write(from, fl, &o)) return SEC_HS_INTERNAL;
            sec_cdr_in in;
            // Only the bytes actually written are offered to the reader, not the whole buffer.
            sec_cdr_in_init(&in, buf.data(), o.pos, true);
            sec_token t;
            if (!sec_token_read(&in, &t)) return SEC_HS_MALFORMED;
            return sec_hs_receive(to, tl, &t, (int64_t)time(nullptr));
        };
        // Three messages complete the exchange: starter to responder, the answer back, and the
        // starter's last one. Each depends on the state left by the one before, so the order
        // cannot change.
        EXPECT_EQ(carry(h1, first, h2, second), SEC_HS_OK);
        EXPECT_EQ(carry(h2, second, h1, first), SEC_HS_OK);
        EXPECT_EQ(carry(h1, first, h2, second), SEC_HS_OK);
        EXPECT_EQ(hp.state, SEC_HS_AUTHENTICATED);
        EXPECT_EQ(hb.state, SEC_HS_AUTHENTICATED);
        EXPECT_EQ(memcmp(hp.shared_secret, hb.shared_secret, 32), 0);
        EXPECT_STREQ(hp.remote_subject, "CN=beta,O=Lumo Test,C=DE");
        /* beta may use every topic: each of the participant's endpoints */
        ASSERT_GT(us->topic_count, 0u);
        // i is the position in the participant's own topic list. Without the check above, an empty
        // list would skip this loop and prove nothing.
        for (uint16_t i = 0; i < us->topic_count; i++)
            EXPECT_TRUE(sec_hs_topic_allowed(&hp, i)) << us->topics[i];
        sec_hs_release(&hp);
        sec_hs_release(&hb);
    }
    // Released only after both rounds, since beta refers to it throughout.
    sec_identity_release(&bid);
}

TEST(SecPtcp, StartsOnlyWhenEverythingHolds)
{
    ASSERT_EQ(arena_installed, 0);
    const std::string dir = ::testing::TempDir() + "/lumo_sec_ptcp";
    std::string mk = "mkdir -p " + dir;
    // With -p a directory left by an earlier run is no error.
    ASSERT_EQ(system(mk.c_str()), 0);

    const key ca_key = make_key(key_kind::ec_p256);
    const cert ca = make_cert("Identity CA", ca_key, nullptr, -DAY, 3650 * DAY, true);
    const key pca_key = make_key(key_kind::ec_p256);
    const cert pca = make_cert("Permissions CA", pca_key, nullptr, -DAY, 3650 * DAY, true, 2);
    const key other_key = make_key(key_kind::ec_p256);
    // Bears the same name as the real identity CA but has another key, so a certificate from it
    // can be told apart only by its signature.
    const cert other = make_cert("Identity CA", other_key, nullptr, -DAY, 3650 * DAY, true, 3);
    const key k = make_key(key_kind::ec_p256);
    // The certificates of the refused cases are made for the same key k, so a mismatch between key
    // and certificate cannot be what refuses them.
    const cert id = make_cert("alpha", k, &ca, -DAY, 365 * DAY, false, 10);
    const char* subject = "CN=alpha,O=Lumo Test,C=DE";

    const std::string good_gov = sign_smime(governance("<id>0</id>"), pca);
    const std::string good_perm =
        sign_smime(permissions(subject, "2100-01-01T00:00:00", ALL_TOPICS), pca);
    std::string tampered = good_perm;
    // Both strings are 16 characters long, so one byte changes and everything behind it stays in
    // place. The first match is the publish topic. If the signed text did not hold it readably,
    // replace would throw.
    tampered.replace(tampered.find("<topic>*</topic>"), 16, "<topic>?</topic>");

    // Each refused case departs from the good set in one respect, so the expected line and counter
    // belong to that cause. For "denied domain" the governance does list domain 1, and the refusal
    // comes from the grant. For "denied topic" the grant names only topic_a, so subscribing
    // topic_b is what fails.
    const struct {
        const char* what;
        uint8_t domain;
        std::string cert, gov, perm;
        bool missing_key;
        int32_t rc;
        std::string line;
        // A pointer to member lets one loop check a different counter for each case; null means
        // that none is compared.
        uint32_t sec_ptcp_stats::*counter;
    } cases[] = {
        {"everything holds", 0, id.pem(), good_gov, good_perm, false, 0,
         std::string("Security: authenticated as ") + "CN=alpha,O=Lumo Test,C=DE", nullptr},
        {"certificate of another CA", 0, make_cert("alpha", k, &other, -DAY, DAY, false, 11).pem(),
         good_gov, good_perm, false, -ERR_ACCESS,
         "Security: identity refused: not signed by the CA", &sec_ptcp_stats::identity_refused},
        {"expired certificate", 0, make_cert("alpha", k, &ca, -2 * DAY, -DAY, false, 12).pem(),
         good_gov, good_perm, false, -ERR_ACCESS, "Security: identity refused: expired",
         &sec_ptcp_stats::identity_refused},
        {"tampered certificate signature", 0, tampered_pem(id), good_gov, good_perm, false,
         -ERR_ACCESS, "Security: identity refused: not signed by the CA",
         &sec_ptcp_stats::identity_refused},
        {"no key file", 0, id.pem(), good_gov, good_perm, true, -ERR_ACCESS,
         "Security: cannot read private key file " + dir + "/key.pem",
         &sec_ptcp_stats::identity_refused},
        {"governance signed by another CA", 0, id.pem(),
         sign_smime(governance("<id>0</id>"), other), good_perm, false, -ERR_ACCESS,
         "Security: governance refused: signature not valid under the permissions CA",
         &sec_ptcp_stats::governance_refused},
        {"governance without the domain", 0, id.pem(), sign_smime(governance("<id>7</id>"), pca),
         good_perm, false, -ERR_ACCESS, "Security: governance refused: no rule for domain 0",
         &sec_ptcp_stats::governance_refused},
        {"tampered permissions", 0, id.pem(), good_gov, tampered, false, -ERR_ACCESS,
         "Security: permissions refused: signature not valid under the permissions CA",
         &sec_ptcp_stats::permissions_refused},
        {"permissions of another subject", 0, id.pem(), good_gov,
         sign_smime(permissions("CN=beta,O=Lumo Test,C=DE", "2100-01-01T00:00:00", ALL_TOPICS),
                    pca),
         false, -ERR_ACCESS,
         "Security: permissions refused: no grant for CN=alpha,O=Lumo Test,C=DE",
         &sec_ptcp_stats::permissions_refused},
        {"denied domain", 1, id.pem(), sign_smime(governance("<id>0</id><id>1</id>"), pca),
         good_perm, false, -ERR_ACCESS, "Security: access denied: domain 1 (domain denied)",
         &sec_ptcp_stats::access_denied},
        {"grant expired", 0, id.pem(), good_gov,
         sign_smime(permissions(subject, "2021-01-01T00:00:00", ALL_TOPICS), pca), false,
         -ERR_ACCESS, "Security: access denied: domain 0 (grant expired)",
         &sec_ptcp_stats::access_denied},
        {"denied topic", 0, id.pem(), good_gov,
         sign_smime(permissions(subject, "2100-01-01T00:00:00",
                                "<allow_rule><domains><id>0</id></domains>"
                                "<publish><topics><topic>topic_a</topic></topics></publish>"
                                "<subscribe><topics><topic>topic_a</topic></topics></subscribe>"
                                "</allow_rule>"),
                    pca),
         false, -ERR_ACCESS, "Security: access denied: subscribing topic_b (topic denied)",
         &sec_ptcp_stats::access_denied},
    };
    // Every case writes all its files anew, so none depends on what the case before left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files f{dir,
                dir + "/ca.pem",
                dir + "/cert.pem",
                dir + "/key.pem",
                dir + "/pca.pem",
                dir + "/gov.p7s",
                dir + "/perm.p7s"};
        put(f.ca, ca.pem());
        put(f.cert, c.cert);
        // The case before has left its key in the directory; without this removal the "no key
        // file" case would find it.
        std::remove(f.key.c_str());
        if (!c.missing_key) put(f.key, k.pem());
        put(f.pca, pca.pem());
        put(f.gov, c.gov);
        put(f.perm, c.perm);
        // Declared before cfg, which keeps a pointer to it, and so destroyed after it.
        const participant_security_attr sec = {f.ca.c_str(),  f.cert.c_str(), f.key.c_str(),
                                               f.pca.c_str(), f.gov.c_str(),  f.perm.c_str()};
        test_config_opts o;
        o.domain_id = c.domain;
        auto cfg = test_config_make(o);
        cfg->attr.security = &sec;
        sec_ptcp_stats before, after;
        sec_ptcp_stats_get(&before);
        // Cleared just before the start, so that the count below covers this case alone.
        logcap::clear();
        const int32_t rc = ptcp_init(&cfg->ptcp, &cfg->attr);
        sec_ptcp_stats_get(&after);
        EXPECT_EQ(rc, c.rc);
        if (!c.line.empty()) {
            EXPECT_EQ(logcap::count(c.line), 1u);
        }
        if (c.counter) {
            // The counters run on from case to case, so the difference is checked: exactly one
            // more for this refusal.
            EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
        }
        EXPECT_EQ(after.arena_failures, 0u);
        for (const std::string& t : logcap::texts())
            EXPECT_EQ(t.find("PRIVATE"), std::string::npos) << "no key in the log";
        if (rc == 0) {
            /* the prefix is the certificate's: a 1 bit, then its subject's hash */
            uint8_t h[SHA256_DIGEST_LENGTH];
            const std::string der = id.subject_der();
            SHA256((const uint8_t*)der.data(), der.size(), h);
            // The hash is moved right by one bit to make room for the leading 1. With h[0] = 0xA3
            // and h[1] = 0x40 the first byte is 0x80 | 0x51 = 0xD1 and the second 0x80 | 0x20 =
            // 0xA0.
            EXPECT_EQ(cfg->ptcp.guid_prefix.id[0], 0x80 | (h[0] >> 1));
            EXPECT_EQ(cfg->ptcp.guid_prefix.id[1], (uint8_t)((h[0] << 7) | (h[1] >> 1)));
            /* a second one in the process is refused */
            auto second = test_config_make(o);
            // The same valid attributes are used again while the first participant is up, so only
            // its presence can cause the refusal.
            second->attr.security = &sec;
            EXPECT_EQ(ptcp_init(&second->ptcp, &second->attr), -ERR_EXIST);
            // The token gives the subject with slashes and the country first; the log and the
            // grants write the same name with commas, starting at CN.
            expect_announcement("/C=DE/O=Lumo Test/CN=alpha");
            expect_handshake(&cfg->ptcp, ca, pca,
                             sign_smime(permissions("CN=beta,O=Lumo Test,C=DE",
                                                    "2100-01-01T00:00:00", ALL_TOPICS),
                                        pca));
            // The announcement and handshake checks need the running participant, so it ends only
            // here; afterwards both lookups must come back empty.
            ptcp_deinit(&cfg->ptcp);
            EXPECT_FALSE(sec_ptcp_announcement(&cfg->ptcp, nullptr, nullptr));
            EXPECT_EQ(sec_ptcp_hs_local(&cfg->ptcp), nullptr);
        }
    }
    // Reached even when a check in a case fails, because the loop itself uses only EXPECT and an
    // ASSERT in a helper leaves just that helper.
    std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace

/* Identity certificates under the identity CA and the GUID prefix derived
 * from them; access control documents signed by the permissions CA. The
 * PKI is made here (tests/support/sec_pki.h), nothing of it is printed. */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <string>

#include "lumo/core/security/sec_token.h"
#include "lumo/security/sec_doc.h"
#include "lumo/security/sec_identity.h"
#include "sec_pki.h"

using namespace sec_pki;

namespace
{

constexpr long DAY = 86400;

/* One PKI for the whole file: RSA keys take a while to make. */
struct pki {
    key ca_key = make_key(key_kind::ec_p256);
    cert ca = make_cert("Identity CA", ca_key, nullptr, -DAY, 3650 * DAY, true);
    key other_key = make_key(key_kind::ec_p256);
    cert other_ca = make_cert("Identity CA", other_key, nullptr, -DAY, 3650 * DAY, true, 2);
    key ec = make_key(key_kind::ec_p256);
    key rsa = make_key(key_kind::rsa_2048);
    key p384 = make_key(key_kind::ec_p384);
    key rsa1024 = make_key(key_kind::rsa_1024);
};

const pki& the_pki()
{
    static const pki p;
    return p;
}

int64_t now()
{
    return (int64_t)time(nullptr);
}

TEST(SecIdentity, CertificatesUnderTheCa)
{
    const pki& p = the_pki();
    const cert ec = make_cert("alpha", p.ec, &p.ca, -DAY, DAY, false, 10);
    const cert rsa = make_cert("beta", p.rsa, &p.ca, -DAY, DAY, false, 11);
    const struct {
        const char* what;
        std::string ca;
        std::string cert;
        std::string key;
        int64_t at;
        sec_identity_result want;
        uint8_t algo;
    } cases[] = {
        {"ECDSA P-256", p.ca.pem(), ec.pem(), p.ec.pem(), now(), SEC_ID_OK, SEC_ALGO_ECDSA_P256},
        {"RSA-2048", p.ca.pem(), rsa.pem(), p.rsa.pem(), now(), SEC_ID_OK, SEC_ALGO_RSA_2048},
        {"another CA of the same name", p.other_ca.pem(), ec.pem(), p.ec.pem(), now(),
         SEC_ID_UNTRUSTED, 0},
        {"expired", p.ca.pem(), make_cert("alpha", p.ec, &p.ca, -2 * DAY, -DAY, false, 12).pem(),
         p.ec.pem(), now(), SEC_ID_EXPIRED, 0},
        {"checked after its end", p.ca.pem(), ec.pem(), p.ec.pem(), now() + 2 * DAY, SEC_ID_EXPIRED,
         0},
        {"not yet valid", p.ca.pem(),
         make_cert("alpha", p.ec, &p.ca, DAY, 2 * DAY, false, 13).pem(), p.ec.pem(), now(),
         SEC_ID_NOT_YET_VALID, 0},
        {"tampered signature", p.ca.pem(), tampered_pem(ec), p.ec.pem(), now(), SEC_ID_UNTRUSTED,
         0},
        {"self-signed", p.ca.pem(), make_cert("alpha", p.ec, nullptr, -DAY, DAY, false, 14).pem(),
         p.ec.pem(), now(), SEC_ID_UNTRUSTED, 0},
        {"P-384 key", p.ca.pem(), make_cert("gamma", p.p384, &p.ca, -DAY, DAY, false, 15).pem(),
         p.p384.pem(), now(), SEC_ID_ALGORITHM, 0},
        {"RSA-1024 key", p.ca.pem(),
         make_cert("delta", p.rsa1024, &p.ca, -DAY, DAY, false, 16).pem(), p.rsa1024.pem(), now(),
         SEC_ID_ALGORITHM, 0},
        {"another certificate's key", p.ca.pem(), ec.pem(), p.rsa.pem(), now(), SEC_ID_BAD_KEY, 0},
        {"no key", p.ca.pem(), ec.pem(), "", now(), SEC_ID_BAD_KEY, 0},
        {"garbage key", p.ca.pem(), ec.pem(), "-----BEGIN PRIVATE KEY-----\nAAAA\n", now(),
         SEC_ID_BAD_KEY, 0},
        {"garbage certificate", p.ca.pem(), "-----BEGIN CERTIFICATE-----\nAAAA\n", p.ec.pem(),
         now(), SEC_ID_BAD_CERT, 0},
        {"garbage CA", "not a certificate", ec.pem(), p.ec.pem(), now(), SEC_ID_BAD_CA, 0},
    };
    for (const auto& c : cases) {
        sec_identity id;
        const sec_identity_result r =
            sec_identity_load(&id, c.ca.data(), c.ca.size(), c.cert.data(), c.cert.size(),
                              c.key.data(), c.key.size(), c.at);
        EXPECT_EQ(r, c.want) << c.what << ": " << sec_identity_result_text(r);
        if (r == SEC_ID_OK) {
            EXPECT_EQ(id.algo, c.algo) << c.what;
            EXPECT_TRUE(sec_access_subject_equal(
                id.subject_name, c.algo == SEC_ALGO_RSA_2048 ? "CN=beta,O=Lumo Test,C=DE"
                                                             : "CN=alpha,O=Lumo Test,C=DE"))
                << id.subject_name;
            sec_identity_release(&id);
        } else {
            EXPECT_EQ(id.cert, nullptr) << c.what;
            EXPECT_EQ(id.key, nullptr) << c.what;
        }
    }
}

TEST(SecIdentity, RemoteCertificatesAsAHandshakeCarriesThem)
{
    const pki& p = the_pki();
    const cert own = make_cert("alpha", p.ec, &p.ca, -DAY, DAY, false, 20);
    const std::string ca = p.ca.pem(), pem = own.pem(), k = p.ec.pem();
    sec_identity id;
    ASSERT_EQ(sec_identity_load(&id, ca.data(), ca.size(), pem.data(), pem.size(), k.data(),
                                k.size(), now()),
              SEC_ID_OK);
    const cert peer = make_cert("beta", p.rsa, &p.ca, -DAY, DAY, false, 21);
    const std::string peer_pem = peer.pem();
    char subject[LUMO_SEC_NAME_MAX];
    uint8_t algo = 0;
    EXPECT_EQ(sec_identity_verify_remote(&id, (const uint8_t*)peer_pem.data(), peer_pem.size(),
                                         now(), subject, sizeof(subject), &algo),
              SEC_ID_OK);
    EXPECT_EQ(algo, SEC_ALGO_RSA_2048);
    EXPECT_TRUE(sec_access_subject_equal(subject, "CN=beta,O=Lumo Test,C=DE")) << subject;
    /* DER works too; a subject that does not fit the caller's buffer is refused */
    unsigned char* der = nullptr;
    const int n = i2d_X509(peer.c.get(), &der);
    EXPECT_EQ(
        sec_identity_verify_remote(&id, der, (size_t)n, now(), subject, sizeof(subject), &algo),
        SEC_ID_OK);
    EXPECT_EQ(sec_identity_verify_remote(&id, der, (size_t)n, now(), subject, 8, &algo),
              SEC_ID_BAD_CERT);
    EXPECT_EQ(
        sec_identity_verify_remote(&id, der, (size_t)n / 2, now(), subject, sizeof(subject), &algo),
        SEC_ID_BAD_CERT);
    OPENSSL_free(der);
    const std::string foreign = make_cert("beta", p.rsa, &p.other_ca, -DAY, DAY, false, 22).pem();
    EXPECT_EQ(sec_identity_verify_remote(&id, (const uint8_t*)foreign.data(), foreign.size(), now(),
                                         subject, sizeof(subject), &algo),
              SEC_ID_UNTRUSTED);
    sec_identity_release(&id);
}

TEST(SecIdentity, GuidPrefixFromTheSubject)
{
    /* SHA-256("abc") = ba7816bf 8f01cfea ...: a 1 bit, then its first 47 bits */
    const uint8_t cand[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 1, 0xc1};
    uint8_t prefix[12];
    ASSERT_TRUE(sec_identity_guid_prefix_of((const uint8_t*)"abc", 3, cand, prefix));
    const uint8_t head[6] = {0xdd, 0x3c, 0x0b, 0x5f, 0xc7, 0x80};
    EXPECT_EQ(memcmp(prefix, head, 6), 0);
    uint8_t hk[32];
    SHA256(cand, 16, hk);
    EXPECT_EQ(memcmp(prefix + 6, hk, 6), 0);

    /* the same certificate gives the same head whatever the candidate;
     * another subject another head */
    const pki& p = the_pki();
    const cert a = make_cert("alpha", p.ec, &p.ca, -DAY, DAY, false, 30);
    const std::string ca = p.ca.pem(), pem = a.pem(), k = p.ec.pem();
    sec_identity id;
    ASSERT_EQ(sec_identity_load(&id, ca.data(), ca.size(), pem.data(), pem.size(), k.data(),
                                k.size(), now()),
              SEC_ID_OK);
    uint8_t p1[12], p2[12], p3[12];
    uint8_t cand2[16];
    memcpy(cand2, cand, 16);
    cand2[11] ^= 1;
    ASSERT_TRUE(sec_identity_guid_prefix(&id, cand, p1));
    ASSERT_TRUE(sec_identity_guid_prefix(&id, cand2, p2));
    EXPECT_EQ(memcmp(p1, p2, 6), 0);
    EXPECT_NE(memcmp(p1 + 6, p2 + 6, 6), 0);
    EXPECT_EQ(p1[0] & 0x80, 0x80);
    const std::string der = a.subject_der();
    ASSERT_TRUE(sec_identity_guid_prefix_of((const uint8_t*)der.data(), der.size(), cand, p3));
    EXPECT_EQ(memcmp(p1, p3, 12), 0);
    const std::string other = make_cert("beta", p.ec, &p.ca, -DAY, DAY, false, 31).subject_der();
    ASSERT_TRUE(sec_identity_guid_prefix_of((const uint8_t*)other.data(), other.size(), cand, p3));
    EXPECT_NE(memcmp(p1, p3, 6), 0);
    sec_identity_release(&id);
}

TEST(SecIdentity, TokensNameTheCertificatesAsAFastDdsPeerDoes)
{
    const pki& p = the_pki();
    const struct {
        const key& k;
        const char* algo;
    } cases[] = {{p.ec, "ECDSA-SHA256"}, {p.rsa, "RSASSA-PSS-SHA256"}};
    for (const auto& c : cases) {
        const cert own = make_cert("alpha", c.k, &p.ca, -DAY, DAY, false, 50);
        const std::string ca = p.ca.pem(), pem = own.pem(), k = c.k.pem();
        sec_identity id;
        ASSERT_EQ(sec_identity_load(&id, ca.data(), ca.size(), pem.data(), pem.size(), k.data(),
                                    k.size(), now()),
                  SEC_ID_OK);
        uint8_t buf[512];
        sec_cdr_out out;
        sec_cdr_out_init(&out, buf, sizeof(buf));
        ASSERT_TRUE(sec_identity_write_token(&id, &out));
        sec_cdr_in in;
        sec_cdr_in_init(&in, buf, out.pos, true);
        sec_token t;
        ASSERT_TRUE(sec_token_read(&in, &t));
        EXPECT_TRUE(sec_bytes_is(t.class_id, SEC_AUTH_CLASS_ID));
        const std::pair<const char*, const char*> want[] = {
            {"dds.cert.sn", "/C=DE/O=Lumo Test/CN=alpha"},
            {"dds.cert.algo", c.algo},
            {"dds.ca.sn", "/C=DE/O=Lumo Test/CN=Identity CA"},
            {"dds.ca.algo", "ECDSA-SHA256"}};
        ASSERT_EQ(t.prop_count, 4);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_TRUE(sec_bytes_is(t.props[i].name, want[i].first)) << i;
            EXPECT_TRUE(sec_bytes_is(t.props[i].value, want[i].second)) << want[i].first;
        }
        /* too small a buffer: refused */
        sec_cdr_out_init(&out, buf, 40);
        EXPECT_FALSE(sec_identity_write_token(&id, &out));
        sec_identity_release(&id);
    }
    const std::string ca = p.ca.pem();
    uint8_t buf[256];
    sec_cdr_out out;
    sec_cdr_out_init(&out, buf, sizeof(buf));
    ASSERT_TRUE(sec_identity_write_permissions_token(ca.data(), ca.size(), &out));
    sec_cdr_in in;
    sec_cdr_in_init(&in, buf, out.pos, true);
    sec_token t;
    ASSERT_TRUE(sec_token_read(&in, &t));
    EXPECT_TRUE(sec_bytes_is(t.class_id, SEC_ACCESS_CLASS_ID));
    sec_bytes v;
    ASSERT_TRUE(sec_token_find(&t, "dds.perm_ca.sn", false, &v));
    EXPECT_TRUE(sec_bytes_is(v, "/C=DE/O=Lumo Test/CN=Identity CA"));
    ASSERT_TRUE(sec_token_find(&t, "dds.perm_ca.algo", false, &v));
    EXPECT_TRUE(sec_bytes_is(v, "ECDSA-SHA256"));
    sec_cdr_out_init(&out, buf, sizeof(buf));
    EXPECT_FALSE(sec_identity_write_permissions_token("junk", 4, &out));
}

const char GOV[] = "<?xml version=\"1.0\"?>\n<dds><domain_access_rules><domain_rule>"
                   "<domains><id>0</id></domains>"
                   "<rtps_protection_kind>NONE</rtps_protection_kind>"
                   "</domain_rule></domain_access_rules></dds>\n";
const char PERM[] = "<dds><permissions><grant name=\"a\">"
                    "<subject_name>CN=alpha,O=Lumo Test,C=DE</subject_name>"
                    "<validity><not_before>2020-01-01T00:00:00</not_before>"
                    "<not_after>2100-01-01T00:00:00</not_after></validity>"
                    "<allow_rule><domains><id>0</id></domains>"
                    "<publish><topics><topic>*</topic></topics></publish></allow_rule>"
                    "<default>DENY</default></grant></permissions></dds>";

TEST(SecDoc, SignedDocumentsUnderThePermissionsCa)
{
    const pki& p = the_pki();
    /* the identity CA stands in for the permissions CA, the other for a foreign one */
    const std::string ca = p.ca.pem();
    const std::string gov = sign_smime(GOV, p.ca);
    const std::string perm = sign_smime(PERM, p.ca);
    std::string tampered = perm;
    tampered.replace(tampered.find("CN=alpha"), 8, "CN=alphx");
    const cert expired_signer = make_cert("Perm CA", p.ca_key, nullptr, -2 * DAY, -DAY, true, 40);
    const struct {
        const char* what;
        std::string doc;
        bool governance;
        sec_doc_result want;
    } cases[] = {
        {"governance", gov, true, SEC_DOC_OK},
        {"permissions", perm, false, SEC_DOC_OK},
        {"signed by another CA", sign_smime(PERM, p.other_ca), false, SEC_DOC_BAD_SIGNATURE},
        {"content changed after signing", tampered, false, SEC_DOC_BAD_SIGNATURE},
        {"signer expired", sign_smime(PERM, expired_signer), false, SEC_DOC_BAD_SIGNATURE},
        {"the bare document", PERM, false, SEC_DOC_BAD_SMIME},
        {"empty", "", false, SEC_DOC_BAD_SMIME},
        {"cut in half", perm.substr(0, perm.size() / 2), false, SEC_DOC_BAD_SMIME},
        {"signed but not a governance", sign_smime(PERM, p.ca), true, SEC_DOC_MALFORMED},
        {"signed but malformed", sign_smime("<dds><permissions>", p.ca), false, SEC_DOC_MALFORMED},
        {"signed but too large", sign_smime(std::string(LUMO_SEC_FILE_MAX + 1, ' '), p.ca), false,
         SEC_DOC_TOO_LARGE},
    };
    for (const auto& c : cases) {
        sec_doc_result r;
        if (c.governance) {
            sec_governance g;
            r = sec_doc_load_governance(ca.data(), ca.size(), c.doc.data(), c.doc.size(), now(),
                                        &g);
            if (r == SEC_DOC_OK) {
                EXPECT_EQ(g.rule_count, 1);
            }
        } else {
            sec_permissions pm;
            r = sec_doc_load_permissions(ca.data(), ca.size(), c.doc.data(), c.doc.size(), now(),
                                         &pm);
            if (r == SEC_DOC_OK) {
                ASSERT_EQ(pm.grant_count, 1);
                EXPECT_STREQ(pm.grants[0].subject_name, "CN=alpha,O=Lumo Test,C=DE");
            }
        }
        EXPECT_EQ(r, c.want) << c.what << ": " << sec_doc_result_text(r);
    }
    sec_permissions pm;
    EXPECT_EQ(sec_doc_load_permissions("x", 1, perm.data(), perm.size(), now(), &pm),
              SEC_DOC_BAD_CA);
}

} // namespace

/* Test PKI made in the test process: keys, CA and identity certificates,
 * S/MIME signed documents, all as PEM text in memory. Nothing here is
 * printed; every key lives only as long as the test. */
#ifndef LUMO_TESTS_SEC_PKI_H
#define LUMO_TESTS_SEC_PKI_H

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace sec_pki
{

// Makes keys, X.509 certificates and signed documents with OpenSSL and returns them as text. A
// test calls make_key(), then make_cert() with a null issuer for a CA, and then make_cert() again
// with that CA as issuer. Each cert keeps its own key, so it can later issue other certificates or
// sign through sign_smime(). Copies of a key or cert share one OpenSSL object, which is freed with
// the last copy.
enum class key_kind { ec_p256, ec_p384, rsa_2048, rsa_1024 };

struct key {
    std::shared_ptr<EVP_PKEY> k;
    std::string pem() const
    {
        BIO* b = BIO_new(BIO_s_mem());
        // No cipher or passphrase is given, so the key is written unencrypted.
        PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* p = nullptr;
        // p points into the BIO's own memory, so the string has to be built before BIO_free().
        const long n = BIO_get_mem_data(b, &p);
        std::string s(p, (size_t)n);
        BIO_free(b);
        return s;
    }
};

inline key make_key(key_kind kind)
{
    EVP_PKEY* k = nullptr;
    switch (kind) {
    case key_kind::ec_p256:
        k = EVP_EC_gen("P-256");
        break;
    case key_kind::ec_p384:
        k = EVP_EC_gen("P-384");
        break;
    case key_kind::rsa_2048:
        k = EVP_RSA_gen(2048);
        break;
    case key_kind::rsa_1024:
        k = EVP_RSA_gen(1024);
        break;
    }
    return key{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

// k is the key of the certificate's subject, not that of its issuer.
struct cert {
    std::shared_ptr<X509> c;
    key k;
    std::string pem() const
    {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, c.get());
        char* p = nullptr;
        const long n = BIO_get_mem_data(b, &p);
        std::string s(p, (size_t)n);
        BIO_free(b);
        return s;
    }
    std::string subject_der() const
    {
        unsigned char* der = nullptr;
        // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free() below.
        const int n = i2d_X509_NAME(X509_get_subject_name(c.get()), &der);
        std::string s(reinterpret_cast<char*>(der), (size_t)n);
        OPENSSL_free(der);
        return s;
    }
};

/* A certificate for subject CN=cn,O=Lumo Test,C=DE valid from now+from_s
 * to now+to_s, signed by issuer (self-signed when null). */
inline cert make_cert(const std::string& cn, const key& k, const cert* issuer, long from_s,
                      long to_s, bool ca, long serial = 1)
{
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Offsets are in seconds and may be negative: -86400 starts the validity one day ago, and a
    // negative to_s gives an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(x), from_s);
    X509_gmtime_adj(X509_getm_notAfter(x), to_s);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, (const unsigned char*)"DE", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"Lumo Test", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0);
    // A self-signed certificate copies its own subject here, so the name entries must be complete
    // by now.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->c.get()) : n);
    X509_set_pubkey(x, k.k.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->c.get() : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "CA:FALSE");
    // X509_add_ext() stores a copy, so the extension is still ours to free.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    if (ca) {
        e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                                "critical,keyCertSign,cRLSign,digitalSignature");
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    // "hash" is computed from the public key of x, so this has to follow X509_set_pubkey().
    e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    // The signature covers all fields set above, so it has to be the last step.
    X509_sign(x, issuer ? issuer->k.k.get() : k.k.get(), EVP_sha256());
    return cert{std::shared_ptr<X509>(x, X509_free), k};
}

/* The certificate with one bit of its signature flipped. */
inline std::string tampered_pem(const cert& c)
{
    // Works on a duplicate, so the caller's certificate keeps its valid signature.
    X509* x = X509_dup(c.c.get());
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    ASN1_BIT_STRING* s = const_cast<ASN1_BIT_STRING*>(sig);
    // Changes the lowest bit of the middle byte, such as byte 35 of 71; the signed fields stay as
    // they were.
    s->data[s->length / 2] ^= 0x01;
    cert t{std::shared_ptr<X509>(x, X509_free), c.k};
    return t.pem();
}

/* The document signed as S/MIME text (multipart/signed, detached), as
 * "openssl smime -sign -text" makes it. */
inline std::string sign_smime(const std::string& doc, const cert& signer)
{
    BIO* in = BIO_new_mem_buf(doc.data(), (int)doc.size());
    // Both calls need the same flags: PKCS7_TEXT puts a text/plain header in the signed content,
    // and the digest matches only if the written content has it too.
    const int flags = PKCS7_DETACHED | PKCS7_TEXT;
    PKCS7* p7 = PKCS7_sign(signer.c.get(), signer.k.k.get(), nullptr, in, flags);
    // Signing has read this BIO to its end, so writing needs a fresh one over the same text.
    BIO_free(in);
    in = BIO_new_mem_buf(doc.data(), (int)doc.size());
    BIO* out = BIO_new(BIO_s_mem());
    SMIME_write_PKCS7(out, p7, in, flags);
    char* p = nullptr;
    const long n = BIO_get_mem_data(out, &p);
    std::string s(p, (size_t)n);
    BIO_free(out);
    BIO_free(in);
    PKCS7_free(p7);
    return s;
}

} // namespace sec_pki

#endif

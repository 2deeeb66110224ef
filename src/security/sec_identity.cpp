/*
 * Loads and checks the local identity, verifies remote certificates against the same CA, and
 * derives GUID prefixes and token contents from certificate subjects. Local and remote
 * certificates pass through the same parsing, chain check and algorithm check, so both sides are
 * held to the same rules. A successful load gives the structure ownership of the CA, the
 * certificate and the private key until it is released; the other functions borrow them.
 */
#include "lumo/security/sec_identity.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "lumo/core/security/sec_token.h"

namespace
{

X509* read_cert(const void* data, size_t len)
{
    // The length is later cast to int for the memory BIO, so larger values are refused.
    if (data == nullptr || len == 0 || len > INT32_MAX) return nullptr;
    BIO* b = BIO_new_mem_buf(data, (int)len);
    if (b == nullptr) return nullptr;
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (c == nullptr) {
        /* a handshake may carry the certificate in DER */
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // The parser advances p, so a local pointer is passed and the caller's data pointer is not
        // disturbed.
        c = d2i_X509(nullptr, &p, (long)len);
    }
    BIO_free(b);
    return c;
}

/* The algorithm of a certificate's key, and of its signature under the CA. */
sec_identity_algo algo_of(X509* c)
{
    // A borrowed pointer that belongs to the certificate and must not be freed.
    EVP_PKEY* k = X509_get0_pubkey(c);
    if (k == nullptr) return SEC_ALGO_NONE;
    // The signature kind is that of the issuer's key and may differ from the certificate's own: a
    // P-256 certificate signed by an RSA CA with SHA-256 is accepted.
    const int sig = X509_get_signature_nid(c);
    if (sig != NID_ecdsa_with_SHA256 && sig != NID_sha256WithRSAEncryption) return SEC_ALGO_NONE;
    // The size must be exactly 2048 bits; a 3072-bit key yields SEC_ALGO_NONE.
    if (EVP_PKEY_is_a(k, "RSA") && EVP_PKEY_get_bits(k) == 2048) return SEC_ALGO_RSA_2048;
    if (EVP_PKEY_is_a(k, "EC")) {
        char group[32];
        size_t n = 0;
        // The same curve goes by two names, so both are accepted.
        if (EVP_PKEY_get_utf8_string_param(k, "group", group, sizeof(group), &n) &&
            (strcmp(group, "prime256v1") == 0 || strcmp(group, "P-256") == 0))
            return SEC_ALGO_ECDSA_P256;
    }
    return SEC_ALGO_NONE;
}

// Validity is judged at the caller's time, not the system clock. The result starts as out of
// memory, which is what remains when the setup before the actual check fails.
sec_identity_result verify(X509* ca, X509* c, int64_t now)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    sec_identity_result r = SEC_ID_NO_MEMORY;
    // The store takes its own reference to the CA, so the caller still owns and frees its own. No
    // intermediate certificates are supplied, so the chain has to be built from the CA alone.
    if (store && ctx && X509_STORE_add_cert(store, ca) == 1 &&
        X509_STORE_CTX_init(ctx, store, c, nullptr) == 1) {
        X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_time(p, (time_t)now);
        if (X509_verify_cert(ctx) == 1) {
            r = SEC_ID_OK;
        } else {
            // The time errors can concern the CA as well as the certificate, since the whole chain
            // is checked.
            switch (X509_STORE_CTX_get_error(ctx)) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
                r = SEC_ID_EXPIRED;
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                r = SEC_ID_NOT_YET_VALID;
                break;
            case X509_V_ERR_OUT_OF_MEM:
                r = SEC_ID_NO_MEMORY;
                break;
            default:
                r = SEC_ID_UNTRUSTED;
                break;
            }
        }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return r;
}

bool subject_text(X509* c, char* out, size_t cap)
{
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr || cap == 0) return false;
    // The handshake looks up a permissions grant by this text, so changing the flags changes which
    // names match. With the escape flag removed, a UTF-8 letter stays as its bytes instead of
    // becoming \C3\A9.
    bool ok = X509_NAME_print_ex(b, X509_get_subject_name(c), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0;
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    // Leaves a byte for the terminator: a capacity of 256 takes at most 255 characters. A longer
    // name is refused, not cut, because a shortened one could equal another subject.
    ok = ok && n >= 0 && (size_t)n < cap;
    if (ok) {
        // p points into the BIO, so the text is copied before the BIO is freed.
        memcpy(out, p, (size_t)n);
        out[n] = '\0';
    }
    BIO_free(b);
    return ok;
}

} // namespace

sec_identity_result sec_identity_load(sec_identity* id, const char* ca_pem, size_t ca_len,
                                      const char* cert_pem, size_t cert_len, const char* key_pem,
                                      size_t key_len, int64_t now)
{
    // Overwrites the structure without freeing anything, so an identity that is already loaded
    // must be released first.
    memset(id, 0, sizeof(*id));
    X509* ca = read_cert(ca_pem, ca_len);
    if (ca == nullptr) return SEC_ID_BAD_CA;
    X509* c = read_cert(cert_pem, cert_len);
    if (c == nullptr) {
        X509_free(ca);
        return SEC_ID_BAD_CERT;
    }
    sec_identity_result r = verify(ca, c, now);
    const sec_identity_algo a = algo_of(c);
    // A failed chain check takes precedence over the algorithm, and the private key is not read
    // unless both are in order.
    if (r == SEC_ID_OK && a == SEC_ALGO_NONE) r = SEC_ID_ALGORITHM;
    EVP_PKEY* k = nullptr;
    if (r == SEC_ID_OK) {
        BIO* b = key_pem && key_len > 0 && key_len <= INT32_MAX
                     ? BIO_new_mem_buf(key_pem, (int)key_len)
                     : nullptr;
        if (b) {
            k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
            BIO_free(b);
        }
        // Confirms that the key belongs to the certificate; otherwise remotes could not verify
        // signatures made with it.
        if (k == nullptr || X509_check_private_key(c, k) != 1) r = SEC_ID_BAD_KEY;
    }
    if (r == SEC_ID_OK && !subject_text(c, id->subject_name, sizeof(id->subject_name)))
        r = SEC_ID_BAD_CERT;
    // The structure has received no pointers yet, so the local objects are freed here and it is
    // left zeroed, which sec_identity_release accepts.
    if (r != SEC_ID_OK) {
        EVP_PKEY_free(k);
        X509_free(c);
        X509_free(ca);
        memset(id, 0, sizeof(*id));
        return r;
    }
    id->ca = ca;
    id->cert = c;
    id->key = k;
    id->algo = (uint8_t)a;
    return SEC_ID_OK;
}

// Clearing the pointers makes a second release harmless. Handshakes borrow the private key for
// signing, so none may still be writing messages with this identity.
void sec_identity_release(sec_identity* id)
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(id->key));
    X509_free(static_cast<X509*>(id->cert));
    X509_free(static_cast<X509*>(id->ca));
    memset(id, 0, sizeof(*id));
}

// subject_name and algo may be null when not wanted, and on failure neither is written. A good
// result says nothing about possession of the private key; the handshake's signature settles that.
sec_identity_result sec_identity_verify_remote(const sec_identity* id, const uint8_t* cert,
                                               size_t len, int64_t now, char* subject_name,
                                               size_t cap, uint8_t* algo)
{
    if (id == nullptr || id->ca == nullptr) return SEC_ID_BAD_CA;
    X509* c = read_cert(cert, len);
    if (c == nullptr) return SEC_ID_BAD_CERT;
    sec_identity_result r = verify(static_cast<X509*>(id->ca), c, now);
    const sec_identity_algo a = algo_of(c);
    if (r == SEC_ID_OK && a == SEC_ALGO_NONE) r = SEC_ID_ALGORITHM;
    if (r == SEC_ID_OK && subject_name && !subject_text(c, subject_name, cap)) r = SEC_ID_BAD_CERT;
    if (r == SEC_ID_OK && algo) *algo = (uint8_t)a;
    X509_free(c);
    return r;
}

bool sec_identity_guid_prefix_of(const uint8_t* subject_der, size_t len,
                                 const uint8_t candidate[16], uint8_t prefix[12])
{
    uint8_t hs[SHA256_DIGEST_LENGTH], hk[SHA256_DIGEST_LENGTH];
    if (subject_der == nullptr || len == 0 || SHA256(subject_der, len, hs) == nullptr ||
        SHA256(candidate, 16, hk) == nullptr)
        return false;
    /* a 1 bit, then 47 bits of the subject's hash */
    prefix[0] = (uint8_t)(0x80u | (hs[0] >> 1));
    // The hash is shifted right by one bit across the bytes. If it begins A3 5C, byte 0 is 80 | 51
    // = D1, and byte 1 takes the low bit of A3 as its top bit: 80 | 2E = AE.
    for (int i = 1; i < 6; i++)
        prefix[i] = (uint8_t)((hs[i - 1] << 7) | (hs[i] >> 1));
    // These six bytes depend on the candidate alone, which lets participants that share a
    // certificate have different prefixes.
    memcpy(prefix + 6, hk, 6);
    return true;
}

bool sec_identity_guid_prefix(const sec_identity* id, const uint8_t candidate[16],
                              uint8_t prefix[12])
{
    if (id == nullptr || id->cert == nullptr) return false;
    unsigned char* der = nullptr;
    // Encodes the subject the same way as the handshake does for a remote, so a prefix made here
    // passes the comparison there. The library allocates the buffer.
    const int n = i2d_X509_NAME(X509_get_subject_name(static_cast<X509*>(id->cert)), &der);
    if (n <= 0) return false;
    const bool ok = sec_identity_guid_prefix_of(der, (size_t)n, candidate, prefix);
    OPENSSL_free(der);
    return ok;
}

namespace
{

/* One-line name and signature algorithm of a certificate, for a token. */
bool name_and_algo(X509* c, char* name, size_t cap, const char** algo)
{
    // Writes at most cap bytes including the terminator, so a longer name is cut, unlike in
    // subject_text.
    if (X509_NAME_oneline(X509_get_subject_name(c), name, (int)cap) == nullptr) return false;
    switch (algo_of(c)) {
    case SEC_ALGO_ECDSA_P256:
        *algo = "ECDSA-SHA256";
        return true;
    case SEC_ALGO_RSA_2048:
        *algo = "RSASSA-PSS-SHA256";
        return true;
    default:
        return false;
    }
}

} // namespace

bool sec_identity_write_token(const sec_identity* id, sec_cdr_out* out)
{
    if (id == nullptr || id->cert == nullptr || out == nullptr) return false;
    char sn[LUMO_SEC_NAME_MAX], ca_sn[LUMO_SEC_NAME_MAX];
    const char *algo = nullptr, *ca_algo = nullptr;
    // The CA goes through the same algorithm check as the certificate, so a CA key of another kind
    // means that no token is written.
    if (!name_and_algo(static_cast<X509*>(id->cert), sn, sizeof(sn), &algo) ||
        !name_and_algo(static_cast<X509*>(id->ca), ca_sn, sizeof(ca_sn), &ca_algo))
        return false;
    // The lengths stay 0 for these text values, which are zero-terminated strings. They point into
    // the local buffers, which therefore have to live until the token is written.
    const sec_token_entry props[] = {{"dds.cert.sn", (const uint8_t*)sn, 0},
                                     {"dds.cert.algo", (const uint8_t*)algo, 0},
                                     {"dds.ca.sn", (const uint8_t*)ca_sn, 0},
                                     {"dds.ca.algo", (const uint8_t*)ca_algo, 0}};
    return sec_token_write(out, SEC_AUTH_CLASS_ID, props, 4, nullptr, 0);
}

bool sec_identity_write_permissions_token(const char* ca_pem, size_t len, sec_cdr_out* out)
{
    X509* ca = read_cert(ca_pem, len);
    // The certificate may be null here, which the free accepts, or may have been read while out is
    // null, in which case it has to be freed.
    if (ca == nullptr || out == nullptr) {
        X509_free(ca);
        return false;
    }
    char sn[LUMO_SEC_NAME_MAX];
    const char* algo = nullptr;
    bool ok = name_and_algo(ca, sn, sizeof(sn), &algo);
    if (ok) {
        const sec_token_entry props[] = {{"dds.perm_ca.sn", (const uint8_t*)sn, 0},
                                         {"dds.perm_ca.algo", (const uint8_t*)algo, 0}};
        ok = sec_token_write(out, SEC_ACCESS_CLASS_ID, props, 2, nullptr, 0);
    }
    X509_free(ca);
    return ok;
}

const char* sec_identity_result_text(sec_identity_result r)
{
    switch (r) {
    case SEC_ID_OK:
        return "accepted";
    case SEC_ID_BAD_CA:
        return "CA unreadable";
    case SEC_ID_BAD_CERT:
        return "certificate unreadable";
    case SEC_ID_UNTRUSTED:
        return "not signed by the CA";
    case SEC_ID_EXPIRED:
        return "expired";
    case SEC_ID_NOT_YET_VALID:
        return "not yet valid";
    case SEC_ID_ALGORITHM:
        return "unsupported algorithm";
    case SEC_ID_BAD_KEY:
        return "private key unreadable or not the certificate's";
    case SEC_ID_NO_MEMORY:
        return "out of memory";
    }
    return "unknown";
}

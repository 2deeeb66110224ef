/*
 * Authenticates a remote participant and agrees a secret with it in three messages, and keeps a
 * pool of such exchanges, one slot per remote GUID. The request carries credentials and a public
 * value, the reply adds the other side's and a signature, and the final closes with the
 * requester's signature. A received token is dispatched on its class and the handshake's state,
 * while an outgoing one is rebuilt from that state, so a resend needs no stored message. The pool
 * adds deadlines, resends and counters. Serialized bytes and the remote's permissions pass through
 * two file-wide buffers, so calls on different handshakes must not overlap.
 */
#include "lumo/security/sec_handshake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "lumo/core/security/sec_access.h"
#include "lumo/security/sec_doc.h"

namespace
{

/* Credentials are hashed and signatures made over CDR written here; the
 * largest is a certificate and a permissions document of a remote. */
uint8_t scratch[2u * LUMO_SEC_FILE_MAX + 4096u];
/* The remote's permissions, read while its request or reply is checked. */
sec_permissions remote_perm;

// Everything but SEC_KAGREE_DH maps to the ECDH name, the same default that sec_hs_begin applies
// to the configured choice, so the name sent and the kind of key made agree.
const char* kagree_name(uint8_t k)
{
    return k == SEC_KAGREE_DH ? SEC_KAGREE_DH_MODP_2048 : SEC_KAGREE_ECDH_P256;
}

// Anything that is not RSA is named ECDSA, SEC_ALGO_NONE included, so the algorithm must have been
// accepted before this is called. It names our own credentials and is also what a remote's
// declared algorithm is compared with.
const char* dsign_name(uint8_t algo)
{
    return algo == SEC_ALGO_RSA_2048 ? SEC_DSIGN_RSA_PSS : SEC_DSIGN_ECDSA;
}

// Points at the string without copying it and leaves the terminating zero out of the length, so
// neither hashes nor comparisons include that zero.
sec_bytes text(const char* s)
{
    return sec_bytes{(const uint8_t*)s, (uint32_t)strlen(s)};
}

sec_token_entry entry(const char* name, sec_bytes b)
{
    return sec_token_entry{name, b.p, b.n};
}

// The entry borrows the bytes, which must stay in place until the properties are written. The
// length is fixed at this moment, so a signature's entry can be built only after signing.
sec_token_entry entry(const char* name, const uint8_t* p, uint32_t n)
{
    return sec_token_entry{name, p, n};
}

/* SHA-256 of binary properties as CDR. */
bool hash_props(const sec_token_entry* e, uint32_t n, uint8_t out[32])
{
    // Uses the shared scratch buffer, whose contents are needed only until the digest is taken.
    // The hash depends on the names and order of the entries as well as on their values.
    sec_cdr_out o;
    sec_cdr_out_init(&o, scratch, sizeof(scratch));
    return sec_binprops_write(&o, e, n) && SHA256(scratch, o.pos, out) != nullptr;
}

/* hash_c of one side's credentials. */
bool hash_credentials(sec_bytes c_id, sec_bytes c_perm, sec_bytes pdata, sec_bytes dsign,
                      sec_bytes kagree, uint8_t out[32])
{
    // Both sides must serialize these five in the same order, since a receiver recomputes the hash
    // from the properties it was sent and compares.
    const sec_token_entry e[] = {entry("c.id", c_id), entry("c.perm", c_perm),
                                 entry("c.pdata", pdata), entry("c.dsign_algo", dsign),
                                 entry("c.kagree_algo", kagree)};
    return hash_props(e, 5, out);
}

bool own_hash(const sec_hs_local* l, uint8_t kagree, uint8_t out[32])
{
    // Takes the same fields of the local configuration that sec_hs_write sends. They must not
    // change between this hash and the last resend, or the remote recomputes a different value and
    // refuses the message.
    return hash_credentials(sec_bytes{(const uint8_t*)l->cert_pem, (uint32_t)l->cert_len},
                            sec_bytes{(const uint8_t*)l->perm, (uint32_t)l->perm_len},
                            sec_bytes{l->pdata, l->pdata_len}, text(dsign_name(l->id->algo)),
                            text(kagree_name(kagree)), out);
}

// Returns a new key owned by the caller, or null on failure. Callers store it in the handshake at
// once, so that fail() and sec_hs_release can free it.
EVP_PKEY* new_ephemeral(uint8_t kagree)
{
    if (kagree == SEC_KAGREE_ECDH) return EVP_EC_gen("P-256");
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* k = nullptr;
    // A writable array because the parameter constructor takes a non-const pointer; the size of 0
    // passed with it makes the library measure the string.
    char group[] = "dh_2048_256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end()};
    // The group can be set only after the keygen init and must be set before generating. A failure
    // anywhere in the chain gives null.
    if (c == nullptr || EVP_PKEY_keygen_init(c) <= 0 || EVP_PKEY_CTX_set_params(c, params) <= 0 ||
        EVP_PKEY_generate(c, &k) <= 0)
        k = nullptr;
    EVP_PKEY_CTX_free(c);
    return k;
}

// Writes the raw encoding of the public key, without algorithm or group; the receiver knows those
// from c.kagree_algo. A value above LUMO_SEC_DH_PUBLIC_MAX is refused before the copy, leaving out
// and len untouched.
bool public_of(EVP_PKEY* k, uint8_t* out, uint16_t* len)
{
    // The library allocates this buffer. Starting from null lets the free below run on failure
    // too.
    unsigned char* p = nullptr;
    const size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
    const bool ok = p != nullptr && n > 0 && n <= LUMO_SEC_DH_PUBLIC_MAX;
    if (ok) {
        memcpy(out, p, n);
        *len = (uint16_t)n;
    }
    OPENSSL_free(p);
    return ok;
}

/* The secret agreed from the own key and the remote's public value; the
 * library checks the value (on the curve, within the group). */
bool derive(EVP_PKEY* own, const uint8_t* pub, uint32_t n, uint8_t secret[32])
{
    // The remote's value arrives as bare bytes, so an empty key first takes its group from our own
    // key and then reads the bytes in that group.
    EVP_PKEY* peer = EVP_PKEY_new();
    EVP_PKEY_CTX* c = nullptr;
    uint8_t raw[LUMO_SEC_DH_PUBLIC_MAX];
    // Goes in as the capacity of raw and comes back as the length of the secret, which is what
    // gets hashed.
    size_t raw_len = sizeof(raw);
    bool ok = peer != nullptr && EVP_PKEY_copy_parameters(peer, own) == 1 &&
              EVP_PKEY_set1_encoded_public_key(peer, pub, n) == 1 &&
              (c = EVP_PKEY_CTX_new(own, nullptr)) != nullptr && EVP_PKEY_derive_init(c) == 1;
    // Without padding a DH secret loses its leading zero bytes: one that begins with a single zero
    // would be 255 bytes instead of 256 and hash to something else than at a peer that pads.
    if (ok && EVP_PKEY_is_a(own, "DH")) ok = EVP_PKEY_CTX_set_dh_pad(c, 1) == 1;
    // Hashing brings both kinds of agreement to the same 32 bytes, from 32 raw bytes for P-256 or
    // 256 for DH.
    ok = ok && EVP_PKEY_derive_set_peer(c, peer) == 1 && EVP_PKEY_derive(c, raw, &raw_len) == 1 &&
         SHA256(raw, raw_len, secret) != nullptr;
    // Runs on failure as well. The library's cleanse is used because a plain memset of a buffer
    // about to go out of scope may be optimized away.
    OPENSSL_cleanse(raw, sizeof(raw));
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    return ok;
}

// Signer and verifier both come through here, so padding, salt length (32 bytes, as the SHA-256
// digest) and mask function agree. It needs the context that the digest init has just set up.
bool set_pss(EVP_PKEY_CTX* pc)
{
    return EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pc, EVP_sha256()) == 1;
}

/* Signs or verifies binary properties as CDR with a key of an identity. */
bool sign_props(EVP_PKEY* key, const sec_token_entry* e, uint32_t n, uint8_t* sig, size_t* sig_len)
{
    // sig_len holds the capacity of sig on entry and the signature's length on success. The whole
    // CDR stays in scratch until the signature is made, so nothing in between may use that buffer.
    sec_cdr_out o;
    sec_cdr_out_init(&o, scratch, sizeof(scratch));
    if (!sec_binprops_write(&o, e, n)) return false;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    // Set by the init call below and owned by m, so it is not freed separately.
    EVP_PKEY_CTX* pc = nullptr;
    bool ok = m != nullptr && EVP_DigestSignInit(m, &pc, EVP_sha256(), nullptr, key) == 1 &&
              (!EVP_PKEY_is_a(key, "RSA") || set_pss(pc)) &&
              EVP_DigestSign(m, sig, sig_len, scratch, o.pos) == 1;
    EVP_MD_CTX_free(m);
    return ok;
}

// Rebuilds the signed bytes from the entries instead of taking them from the message, so names and
// order must match those the signer used.
bool verify_props(EVP_PKEY* key, const sec_token_entry* e, uint32_t n, sec_bytes sig)
{
    sec_cdr_out o;
    sec_cdr_out_init(&o, scratch, sizeof(scratch));
    if (!sec_binprops_write(&o, e, n) || sig.n == 0) return false;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = nullptr;
    // Verification can return 0 for a wrong signature and a negative value for an error; comparing
    // with 1 treats both as a refusal.
    bool ok = m != nullptr && EVP_DigestVerifyInit(m, &pc, EVP_sha256(), nullptr, key) == 1 &&
              (!EVP_PKEY_is_a(key, "RSA") || set_pss(pc)) &&
              EVP_DigestVerify(m, sig.p, sig.n, scratch, o.pos) == 1;
    EVP_MD_CTX_free(m);
    return ok;
}

// Lengths are compared first, so memcmp never reads past the shorter value, and two empty values
// are equal without their pointers being touched.
bool eq(sec_bytes b, const uint8_t* p, uint32_t n)
{
    return b.n == n && (n == 0 || memcmp(b.p, p, n) == 0);
}

/* A certificate as a handshake carries it: PEM, else DER. */
X509* read_cert(sec_bytes b)
{
    // The memory BIO takes an int length, so a size that would turn negative in the cast is
    // refused here.
    if (b.n == 0 || b.n > INT32_MAX) return nullptr;
    BIO* bio = BIO_new_mem_buf(b.p, (int)b.n);
    X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (c == nullptr) {
        // d2i_X509 advances the pointer it is given, hence the local copy.
        const unsigned char* p = b.p;
        c = d2i_X509(nullptr, &p, (long)b.n);
    }
    return c;
}

/* The remote side's credentials of a request or a reply, checked. */
struct creds {
    // Pointers and lengths without ownership: the received token's bytes must stay in place while
    // these are hashed and checked.
    sec_bytes c_id, c_perm, pdata, dsign, kagree;
};

bool find_bin(const sec_token* t, const char* name, sec_bytes* v)
{
    return sec_token_find(t, name, true, v);
}

// Runs the checks in order: properties present, key agreement known, certificate valid under our
// CA, declared signature algorithm, GUID, permissions. The handshake is written only once they
// have passed, so a refusal leaves its fields alone; remote_perm may have been overwritten by
// then. On success remote_key holds the key with which the caller must still verify a signature,
// because credentials alone do not prove possession of the private key.
sec_hs_result check_credentials(sec_handshake* hs, const sec_hs_local* l, const sec_token* t,
                                int64_t now, creds* c, uint8_t* kagree)
{
    if (!find_bin(t, "c.id", &c->c_id) || !find_bin(t, "c.perm", &c->c_perm) ||
        !find_bin(t, "c.pdata", &c->pdata) || !find_bin(t, "c.dsign_algo", &c->dsign) ||
        !find_bin(t, "c.kagree_algo", &c->kagree))
        return SEC_HS_MALFORMED;
    // A match needs equal length and bytes. The answering side adopts the kind found here, while
    // the requesting side compares it with what it proposed.
    if (eq(c->kagree, text(SEC_KAGREE_ECDH_P256).p, (uint32_t)strlen(SEC_KAGREE_ECDH_P256)))
        *kagree = SEC_KAGREE_ECDH;
    else if (eq(c->kagree, text(SEC_KAGREE_DH_MODP_2048).p,
                (uint32_t)strlen(SEC_KAGREE_DH_MODP_2048)))
        *kagree = SEC_KAGREE_DH;
    else
        return SEC_HS_ALGORITHM;

    char subject[LUMO_SEC_NAME_MAX];
    uint8_t algo = 0;
    if (sec_identity_verify_remote(l->id, c->c_id.p, c->c_id.n, now, subject, sizeof(subject),
                                   &algo) != SEC_ID_OK)
        return SEC_HS_IDENTITY;
    // The algorithm follows from the certificate's key, and the declared one must agree with it:
    // an RSA certificate with the ECDSA name is refused.
    const char* ds = dsign_name(algo);
    if (!eq(c->dsign, (const uint8_t*)ds, (uint32_t)strlen(ds))) return SEC_HS_ALGORITHM;

    /* the remote's GUID prefix starts with its subject's hash */
    X509* x = read_cert(c->c_id);
    // The certificate is parsed a second time because the verification hands back just the subject
    // text and the algorithm, while the encoded subject and the key are needed below.
    if (x == nullptr) return SEC_HS_IDENTITY;
    unsigned char* der = nullptr;
    const int der_len = i2d_X509_NAME(X509_get_subject_name(x), &der);
    uint8_t prefix[12];
    const bool prefix_ok =
        der_len > 0 && sec_identity_guid_prefix_of(der, (size_t)der_len, hs->remote_guid, prefix);
    OPENSSL_free(der);
    if (!prefix_ok) {
        X509_free(x);
        return SEC_HS_NO_MEMORY;
    }
    // Only the first 6 of the 12 prefix bytes depend on the subject. The other 6 come from hashing
    // the remote's original candidate GUID, which is not known here, so they are not compared.
    if (memcmp(prefix, hs->remote_guid, 6) != 0) {
        X509_free(x);
        return SEC_HS_GUID;
    }
    // This takes its own reference to the key, so the certificate can go at once. From here on pub
    // is either stored in the handshake or freed.
    EVP_PKEY* pub = X509_get_pubkey(x);
    X509_free(x);
    if (pub == nullptr) return SEC_HS_NO_MEMORY;

    /* its permissions: signed by our permissions CA, a grant for its
     * subject that lets it join our domain now */
    uint32_t perm_len = c->c_perm.n;
    // Zeros after the document are not part of its text: 1201 bytes ending in one zero are loaded
    // as 1200. The credentials hash still covers the property as it was carried, zeros included.
    while (perm_len > 0 && c->c_perm.p[perm_len - 1] == 0)
        perm_len--;
    sec_hs_result r = SEC_HS_OK;
    const sec_perm_grant* g = nullptr;
    // The grant is looked up by the subject text of the verified certificate, which ties the
    // permissions document to this identity. A missing grant and an unreadable document give the
    // same result; a grant that does not admit the domain gives SEC_HS_ACCESS.
    if (sec_doc_load_permissions(l->perm_ca_pem, l->perm_ca_len, (const char*)c->c_perm.p, perm_len,
                                 now, &remote_perm) != SEC_DOC_OK ||
        (g = sec_access_grant(&remote_perm, subject)) == nullptr)
        r = SEC_HS_PERMISSIONS;
    else if (sec_access_check_participant(&remote_perm, g, l->domain_id, now) != SEC_ACCESS_OK)
        r = SEC_HS_ACCESS;
    if (r != SEC_HS_OK) {
        EVP_PKEY_free(pub);
        return r;
    }
    /* what its grant allows of our topics, decided now: the document is
     * not kept */
    memset(hs->remote_topics, 0, sizeof(hs->remote_topics));
    // The bitmap has room for SEC_HS_MAX_TOPICS bits. Topics beyond that are not checked here, and
    // sec_hs_topic_allowed answers false for them.
    const uint16_t n = l->topic_count < SEC_HS_MAX_TOPICS ? l->topic_count : SEC_HS_MAX_TOPICS;
    // A bit's position is the topic's index in the local list, so later queries must use the same
    // order. Topic 37 is bit 5 of word 1, as 37 / 32 is 1 with 5 left over. Null lists or names
    // leave their bits clear.
    for (uint16_t i = 0; i < n && l->topics != nullptr && l->topic_kinds != nullptr; i++)
        if (l->topics[i] != nullptr &&
            sec_access_check_topic(&remote_perm, g, l->domain_id, l->topics[i],
                                   (sec_topic_kind)l->topic_kinds[i], now) == SEC_ACCESS_OK)
            hs->remote_topics[i / 32] |= 1u << (i % 32);
    // An earlier request may have left a key here, so it is freed before the handshake takes
    // ownership of the new one. The free accepts null.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->remote_key));
    hs->remote_key = pub;
    hs->remote_algo = algo;
    memcpy(hs->remote_subject, subject, sizeof(subject));
    return SEC_HS_OK;
}

/* Fixed-size binary property; false when absent or of another size. */
bool find_fixed(const sec_token* t, const char* name, uint32_t n, sec_bytes* v)
{
    // The copies of challenges and public values into the handshake rely on this size check for
    // their bounds.
    return find_bin(t, name, v) && v->n == n;
}

bool find_public(const sec_token* t, const char* name, uint8_t kagree, sec_bytes* v)
{
    // An uncompressed P-256 point is one format byte and two coordinates of 32 bytes, 65 in all; a
    // value in a 2048-bit group takes 2048 / 8 = 256 bytes.
    const uint32_t want = kagree == SEC_KAGREE_ECDH ? 65u : 256u;
    return find_fixed(t, name, want, v);
}

// Ends the handshake and hands the result back, so callers can return it directly. Nulling the
// pointers keeps a later release from freeing the keys twice. The remote's GUID stays, so the pool
// still finds the failed entry until its deadline.
sec_hs_result fail(sec_handshake* hs, sec_hs_result r)
{
    hs->state = SEC_HS_FAILED;
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->dh_key));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->remote_key));
    hs->dh_key = hs->remote_key = nullptr;
    OPENSSL_cleanse(hs->shared_secret, sizeof(hs->shared_secret));
    return r;
}

// The answering side. It checks the request, makes its own key and challenge, and derives the
// secret; sec_hs_write then builds the reply from what is stored here.
sec_hs_result on_request(sec_handshake* hs, const sec_hs_local* l, const sec_token* t, int64_t now)
{
    sec_bytes dh1, ch1, h1;
    creds c;
    uint8_t kagree = 0;
    sec_hs_result r = SEC_HS_OK;
    // Looked up first because it tells a repeated request from a new one. A repeat must keep the
    // stored key and challenge: fresh ones would make a final already on its way fail to match.
    if (!find_fixed(t, "challenge1", 32, &ch1)) return SEC_HS_MALFORMED;
    /* the same request again: our reply was lost, write it again */
    if (hs->state == SEC_HS_PENDING_FINAL && eq(ch1, hs->challenge1, 32)) return SEC_HS_OK;
    /* state left as it was until the request proves well formed and its
     * credentials hold */
    if ((r = check_credentials(hs, l, t, now, &c, &kagree)) != SEC_HS_OK) return fail(hs, r);
    // The expected length depends on the key agreement, which is known only after the credentials
    // have been read.
    if (!find_public(t, "dh1", kagree, &dh1)) return fail(hs, SEC_HS_MALFORMED);
    uint8_t hash[32];
    if (!hash_credentials(c.c_id, c.c_perm, c.pdata, c.dsign, c.kagree, hash))
        return fail(hs, SEC_HS_MALFORMED);
    // The request may leave hash_c1 out. The value kept is the one computed here, so the signature
    // in the final covers the credentials that were really received.
    if (find_bin(t, "hash_c1", &h1) && !eq(h1, hash, 32)) return fail(hs, SEC_HS_HASH);

    // Frees the key of our own crossing request, or of an earlier request that this one replaces.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->dh_key));
    EVP_PKEY* own = new_ephemeral(kagree);
    // Stored before it is tested, so the failure path below finds and frees it.
    hs->dh_key = own;
    hs->kagree = kagree;
    // Matters when our own request gives way to the remote's: sec_hs_write lets only the initiator
    // send a final.
    hs->initiator = false;
    memcpy(hs->hash_c1, hash, 32);
    memcpy(hs->challenge1, ch1.p, 32);
    memcpy(hs->dh1, dh1.p, dh1.n);
    hs->dh1_len = (uint16_t)dh1.n;
    // Our hash is made with the remote's choice of key agreement, not the configured one, since
    // the reply names hs->kagree.
    if (own == nullptr || !public_of(own, hs->dh2, &hs->dh2_len) ||
        RAND_bytes(hs->challenge2, 32) != 1 || !own_hash(l, kagree, hs->hash_c2))
        return fail(hs, SEC_HS_NO_MEMORY);
    // The secret exists from here on, but the remote has not yet proved that it holds its
    // certificate's key. It must not be used before the state is SEC_HS_AUTHENTICATED.
    if (!derive(own, hs->dh1, hs->dh1_len, hs->shared_secret)) return fail(hs, SEC_HS_CHALLENGE);
    hs->state = SEC_HS_PENDING_FINAL;
    return SEC_HS_OK;
}

// The requesting side. Echoed values are compared with ours, then the signature is verified, and
// only after that are the remote's challenge and public value stored and the secret derived.
sec_hs_result on_reply(sec_handshake* hs, const sec_hs_local* l, const sec_token* t, int64_t now)
{
    sec_bytes dh1, dh2, ch1, ch2, h1, h2, sig;
    creds c;
    uint8_t kagree = 0;
    /* a reply to another request (an old one, or forged) changes nothing */
    if (!find_fixed(t, "challenge1", 32, &ch1) || !eq(ch1, hs->challenge1, 32))
        return SEC_HS_CHALLENGE;
    sec_hs_result r = check_credentials(hs, l, t, now, &c, &kagree);
    if (r != SEC_HS_OK) return fail(hs, r);
    // Our ephemeral key is already of the proposed kind, so the reply cannot switch to another.
    if (kagree != hs->kagree) return fail(hs, SEC_HS_ALGORITHM);
    if (!find_public(t, "dh1", kagree, &dh1) || !find_public(t, "dh2", kagree, &dh2) ||
        !find_fixed(t, "challenge2", 32, &ch2) || !find_fixed(t, "hash_c1", 32, &h1) ||
        !find_bin(t, "signature", &sig))
        return fail(hs, SEC_HS_MALFORMED);
    // The reply must repeat our public value and credentials hash; together with the signature
    // this shows that the remote answered the request we sent and not an altered one.
    if (!eq(dh1, hs->dh1, hs->dh1_len) || !eq(h1, hs->hash_c1, 32))
        return fail(hs, SEC_HS_CHALLENGE);
    uint8_t hash[32];
    if (!hash_credentials(c.c_id, c.c_perm, c.pdata, c.dsign, c.kagree, hash))
        return fail(hs, SEC_HS_MALFORMED);
    if (find_bin(t, "hash_c2", &h2) && !eq(h2, hash, 32)) return fail(hs, SEC_HS_HASH);
    // The order must equal that of the signed part in the reply branch of sec_hs_write. The hash
    // computed above is used, not the one carried, which may be absent.
    const sec_token_entry signed_part[] = {entry("hash_c2", hash, 32), entry("challenge2", ch2),
                                           entry("dh2", dh2),          entry("challenge1", ch1),
                                           entry("dh1", dh1),          entry("hash_c1", h1)};
    if (!verify_props(static_cast<EVP_PKEY*>(hs->remote_key), signed_part, 6, sig))
        return fail(hs, SEC_HS_SIGNATURE);
    memcpy(hs->hash_c2, hash, 32);
    memcpy(hs->challenge2, ch2.p, 32);
    memcpy(hs->dh2, dh2.p, dh2.n);
    hs->dh2_len = (uint16_t)dh2.n;
    if (!derive(static_cast<EVP_PKEY*>(hs->dh_key), hs->dh2, hs->dh2_len, hs->shared_secret))
        return fail(hs, SEC_HS_CHALLENGE);
    // From this state on sec_hs_write produces the final, so the caller has to send it after this
    // returns SEC_HS_OK.
    hs->state = SEC_HS_AUTHENTICATED;
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->remote_key));
    hs->remote_key = nullptr;
    /* the final is signed with the identity's key when it is (re)sent; the
     * ephemeral key has done its part */
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->dh_key));
    hs->dh_key = nullptr;
    return SEC_HS_OK;
}

// The final carries no credentials: the key and hash stored by on_request stand for them. Missing
// or foreign values leave the handshake waiting, while a wrong signature over our own values ends
// it.
sec_hs_result on_final(sec_handshake* hs, const sec_token* t)
{
    sec_bytes dh1, dh2, ch1, ch2, h1, h2, sig;
    const uint32_t pub = hs->kagree == SEC_KAGREE_ECDH ? 65u : 256u;
    if (!find_fixed(t, "challenge1", 32, &ch1) || !find_fixed(t, "challenge2", 32, &ch2) ||
        !find_fixed(t, "dh1", pub, &dh1) || !find_fixed(t, "dh2", pub, &dh2) ||
        !find_fixed(t, "hash_c1", 32, &h1) || !find_fixed(t, "hash_c2", 32, &h2) ||
        !find_bin(t, "signature", &sig))
        return SEC_HS_MALFORMED;
    /* a final of another exchange changes nothing */
    if (!eq(ch1, hs->challenge1, 32) || !eq(ch2, hs->challenge2, 32) ||
        !eq(dh1, hs->dh1, hs->dh1_len) || !eq(dh2, hs->dh2, hs->dh2_len) ||
        !eq(h1, hs->hash_c1, 32) || !eq(h2, hs->hash_c2, 32))
        return SEC_HS_CHALLENGE;
    // The requester's values come first here and the replier's come first in a reply, so a
    // signature made for one message does not verify as the other.
    const sec_token_entry signed_part[] = {entry("hash_c1", h1), entry("challenge1", ch1),
                                           entry("dh1", dh1),    entry("challenge2", ch2),
                                           entry("dh2", dh2),    entry("hash_c2", h2)};
    if (!verify_props(static_cast<EVP_PKEY*>(hs->remote_key), signed_part, 6, sig))
        return fail(hs, SEC_HS_SIGNATURE);
    hs->state = SEC_HS_AUTHENTICATED;
    // The secret was derived when the request came in, so neither key is needed any longer.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->remote_key));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->dh_key));
    hs->remote_key = hs->dh_key = nullptr;
    return SEC_HS_OK;
}

} // namespace

extern "C" {

// The lower GUID, compared as unsigned bytes, starts. Both sides get the same answer from swapped
// arguments: 81... against 90... makes the first side start. Equal GUIDs make neither start.
bool sec_hs_starts(const uint8_t a[16], const uint8_t b[16])
{
    return memcmp(a, b, 16) < 0;
}

void sec_hs_await(sec_handshake* hs, const uint8_t remote_guid[16])
{
    // Frees whatever keys the handshake holds, so it must be zeroed or in use before, not
    // uninitialized. It also wipes the stored GUID, so remote_guid must not point into this
    // handshake.
    sec_hs_release(hs);
    memcpy(hs->remote_guid, remote_guid, 16);
    hs->state = SEC_HS_PENDING_REQUEST;
}

sec_hs_result sec_hs_begin(sec_handshake* hs, const sec_hs_local* l, const uint8_t remote_guid[16])
{
    sec_hs_release(hs);
    memcpy(hs->remote_guid, remote_guid, 16);
    hs->initiator = true;
    hs->kagree = l->kagree == SEC_KAGREE_DH ? SEC_KAGREE_DH : SEC_KAGREE_ECDH;
    EVP_PKEY* k = new_ephemeral(hs->kagree);
    // Held by the handshake before the checks, so fail() can free it when a later step goes wrong.
    hs->dh_key = k;
    if (k == nullptr || !public_of(k, hs->dh1, &hs->dh1_len) ||
        RAND_bytes(hs->challenge1, 32) != 1 || !own_hash(l, hs->kagree, hs->hash_c1))
        return fail(hs, SEC_HS_NO_MEMORY);
    hs->state = SEC_HS_PENDING_REPLY;
    return SEC_HS_OK;
}

// The state alone selects the message: request while awaiting a reply, reply while awaiting a
// final, final once authenticated as initiator. The handshake is not changed, so this serves first
// sends and resends alike.
bool sec_hs_write(sec_handshake* hs, const sec_hs_local* l, sec_cdr_out* out)
{
    const sec_bytes c_id{(const uint8_t*)l->cert_pem, (uint32_t)l->cert_len};
    const sec_bytes c_perm{(const uint8_t*)l->perm, (uint32_t)l->perm_len};
    const sec_bytes pdata{l->pdata, l->pdata_len};
    const sec_bytes dsign = text(dsign_name(l->id->algo));
    const sec_bytes kagree = text(kagree_name(hs->kagree));
    // These point into the handshake, and some are not filled yet in the earlier states; each case
    // below lists those that its message needs.
    const sec_token_entry ch1 = entry("challenge1", hs->challenge1, 32);
    const sec_token_entry ch2 = entry("challenge2", hs->challenge2, 32);
    const sec_token_entry dh1 = entry("dh1", hs->dh1, hs->dh1_len);
    const sec_token_entry dh2 = entry("dh2", hs->dh2, hs->dh2_len);
    const sec_token_entry h1 = entry("hash_c1", hs->hash_c1, 32);
    const sec_token_entry h2 = entry("hash_c2", hs->hash_c2, 32);
    EVP_PKEY* key = static_cast<EVP_PKEY*>(l->id->key);
    // Room for either kind: an RSA-2048 signature is 256 bytes and a DER-encoded P-256 one at most
    // 72.
    uint8_t sig[512];
    size_t sig_len = sizeof(sig);
    switch (hs->state) {
    case SEC_HS_PENDING_REPLY: {
        // The request is not signed. Its sender proves possession of its key with the final, which
        // signs the same hash, challenge and public value.
        const sec_token_entry bins[] = {entry("c.id", c_id),
                                        entry("c.perm", c_perm),
                                        entry("c.pdata", pdata),
                                        entry("c.dsign_algo", dsign),
                                        entry("c.kagree_algo", kagree),
                                        h1,
                                        dh1,
                                        ch1};
        return sec_token_write(out, SEC_HANDSHAKE_REQUEST_CLASS_ID, nullptr, 0, bins, 8);
    }
    case SEC_HS_PENDING_FINAL: {
        // The signature is made again for each send. PSS uses a random salt and ECDSA usually a
        // random number, so a resent reply may differ in its signature bytes while the signed
        // values stay the same.
        const sec_token_entry part[] = {h2, ch2, dh2, ch1, dh1, h1};
        if (!sign_props(key, part, 6, sig, &sig_len)) return false;
        const sec_token_entry bins[] = {entry("c.id", c_id),
                                        entry("c.perm", c_perm),
                                        entry("c.pdata", pdata),
                                        entry("c.dsign_algo", dsign),
                                        entry("c.kagree_algo", kagree),
                                        h2,
                                        ch2,
                                        dh2,
                                        ch1,
                                        dh1,
                                        h1,
                                        entry("signature", sig, (uint32_t)sig_len)};
        return sec_token_write(out, SEC_HANDSHAKE_REPLY_CLASS_ID, nullptr, 0, bins, 12);
    }
    case SEC_HS_AUTHENTICATED: {
        // The answering side has received the final by now and has nothing left to send.
        if (!hs->initiator) return false;
        const sec_token_entry part[] = {h1, ch1, dh1, ch2, dh2, h2};
        if (!sign_props(key, part, 6, sig, &sig_len)) return false;
        const sec_token_entry bins[] = {
            h1, ch1, dh1, ch2, dh2, h2, entry("signature", sig, (uint32_t)sig_len)};
        return sec_token_write(out, SEC_HANDSHAKE_FINAL_CLASS_ID, nullptr, 0, bins, 7);
    }
    default:
        return false;
    }
}

bool sec_hs_write_message(sec_handshake* hs, const sec_hs_local* l, const sec_generic_message* m,
                          sec_cdr_out* out)
{
    sec_cdr_out body;
    sec_generic_message_begin(out, m, &body);
    // A failure is passed on through the body's flag, and the message is still closed by the call
    // below.
    if (!sec_hs_write(hs, l, &body)) body.ok = false;
    return sec_generic_message_end(out, &body);
}

sec_hs_result sec_hs_receive(sec_handshake* hs, const sec_hs_local* l, const sec_token* t,
                             int64_t now)
{
    if (hs == nullptr || l == nullptr || t == nullptr) return SEC_HS_INTERNAL;
    if (sec_bytes_is(t->class_id, SEC_HANDSHAKE_REQUEST_CLASS_ID)) {
        /* a request while ours is out is taken only from a remote that
         * should have started */
        const bool ours_out =
            hs->state == SEC_HS_PENDING_REPLY && sec_hs_starts(l->guid, hs->remote_guid);
        // When requests cross, the side with the lower GUID refuses the other's and waits for its
        // reply, while the other side drops its own and answers. A request is also taken while a
        // final is awaited, because our reply may have been lost or the remote may have begun
        // again.
        if (hs->state != SEC_HS_PENDING_REQUEST && hs->state != SEC_HS_PENDING_FINAL &&
            !(hs->state == SEC_HS_PENDING_REPLY && !ours_out))
            return SEC_HS_UNEXPECTED;
        return on_request(hs, l, t, now);
    }
    if (sec_bytes_is(t->class_id, SEC_HANDSHAKE_REPLY_CLASS_ID)) {
        /* our final was lost: the same reply again is answered with it */
        sec_bytes ch1, ch2;
        // Both challenges must match the finished exchange. Nothing is stored, so the signature is
        // not verified again, and the caller can write the final once more.
        if (hs->state == SEC_HS_AUTHENTICATED && hs->initiator &&
            find_fixed(t, "challenge1", 32, &ch1) && eq(ch1, hs->challenge1, 32) &&
            find_fixed(t, "challenge2", 32, &ch2) && eq(ch2, hs->challenge2, 32))
            return SEC_HS_OK;
        if (hs->state != SEC_HS_PENDING_REPLY) return SEC_HS_UNEXPECTED;
        return on_reply(hs, l, t, now);
    }
    if (sec_bytes_is(t->class_id, SEC_HANDSHAKE_FINAL_CLASS_ID)) {
        // A repeated final after success is refused here and leaves the authenticated state as it
        // is.
        if (hs->state != SEC_HS_PENDING_FINAL) return SEC_HS_UNEXPECTED;
        return on_final(hs, t);
    }
    return SEC_HS_MALFORMED;
}

bool sec_hs_topic_allowed(const sec_handshake* hs, uint16_t index)
{
    // The bits are set as soon as the credentials pass, before the signature is verified, so the
    // state has to be tested too. For index 37, word 1 is shifted right by 5 and its lowest bit
    // taken.
    return hs != nullptr && hs->state == SEC_HS_AUTHENTICATED && index < SEC_HS_MAX_TOPICS &&
           (hs->remote_topics[index / 32] >> (index % 32) & 1u) != 0;
}

// The keys are freed first because the wipe erases their pointers. The wipe also clears the shared
// secret, so whoever needs it must copy it beforehand. A second release finds null pointers and
// does no harm.
void sec_hs_release(sec_handshake* hs)
{
    if (hs == nullptr) return;
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->dh_key));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(hs->remote_key));
    OPENSSL_cleanse(hs, sizeof(*hs));
    hs->state = SEC_HS_FREE;
}

void sec_hs_pool_init(sec_hs_pool* pool)
{
    // Gives the slots null key pointers, which sec_hs_release depends on. Calling it on a pool in
    // use would lose the keys it holds.
    memset(pool, 0, sizeof(*pool));
}

void sec_hs_pool_deinit(sec_hs_pool* pool)
{
    for (sec_hs_slot& s : pool->slots)
        sec_hs_release(&s.hs);
    memset(&pool->stats, 0, sizeof(pool->stats));
}

// Failed handshakes are found as well, so callers have to look at the state. The pointer refers to
// a slot that can serve another remote after a release, so it should not be kept across a tick or
// a close.
sec_handshake* sec_hs_pool_find(sec_hs_pool* pool, const uint8_t remote_guid[16])
{
    for (sec_hs_slot& s : pool->slots)
        if (s.hs.state != SEC_HS_FREE && memcmp(s.hs.remote_guid, remote_guid, 16) == 0)
            return &s.hs;
    return nullptr;
}

namespace
{

// Compares addresses, which confirms that the handshake lies in this pool before its slot's timers
// are touched.
sec_hs_slot* slot_of(sec_hs_pool* pool, sec_handshake* hs)
{
    for (sec_hs_slot& s : pool->slots)
        if (&s.hs == hs) return &s;
    return nullptr;
}

/* Deadline and resends for the state just entered. */
void arm(sec_hs_slot* s, int64_t now_ms)
{
    s->resends = 0;
    s->next_resend_ms = now_ms + LUMO_SEC_HS_RESEND_MS;
    // Once authenticated a handshake has no deadline and stays until it is closed. A failed one
    // gets a deadline too, and holds its slot until then.
    if (s->hs.state != SEC_HS_AUTHENTICATED) s->deadline_ms = now_ms + LUMO_SEC_HS_TIMEOUT_MS;
}

} // namespace

// Returns the existing handshake when there is one, whatever its state. started is true only when
// this call made a request, which the caller then has to send. Null means that no slot is free.
sec_handshake* sec_hs_pool_open(sec_hs_pool* pool, const sec_hs_local* local,
                                const uint8_t remote_guid[16], int64_t now_ms, bool* started)
{
    *started = false;
    sec_handshake* hs = sec_hs_pool_find(pool, remote_guid);
    if (hs != nullptr) return hs;
    sec_hs_slot* s = nullptr;
    for (sec_hs_slot& f : pool->slots)
        if (f.hs.state == SEC_HS_FREE) {
            s = &f;
            break;
        }
    if (s == nullptr) {
        pool->stats.pool_full++;
        return nullptr;
    }
    if (sec_hs_starts(local->guid, remote_guid)) {
        if (sec_hs_begin(&s->hs, local, remote_guid) != SEC_HS_OK) {
            /* held as failed: no key could be made now */
            pool->stats.failed++;
            // Keeping the failed entry puts off the next attempt: until the deadline, further
            // opens for this remote return it without making a key.
            s->deadline_ms = now_ms + LUMO_SEC_HS_TIMEOUT_MS;
            return &s->hs;
        }
        *started = true;
    } else {
        // The remote has the lower GUID and will send the request; this slot waits for it under
        // the same timeout.
        sec_hs_await(&s->hs, remote_guid);
    }
    pool->stats.started++;
    arm(s, now_ms);
    return &s->hs;
}

// Takes two clocks: now decides whether certificates and permissions are valid, and now_ms drives
// deadlines and resends.
sec_hs_result sec_hs_pool_receive(sec_hs_pool* pool, sec_handshake* hs, const sec_hs_local* local,
                                  const sec_token* token, int64_t now, int64_t now_ms)
{
    sec_hs_slot* s = hs ? slot_of(pool, hs) : nullptr;
    if (s == nullptr || hs->state == SEC_HS_FREE) return SEC_HS_UNEXPECTED;
    if (hs->state == SEC_HS_FAILED) return SEC_HS_UNEXPECTED;
    // Timers and counters follow changes of state. A repeated message, or a new request while a
    // final is awaited, leaves the state equal and so does not extend the deadline.
    const uint8_t before = hs->state;
    const sec_hs_result r = sec_hs_receive(hs, local, token, now);
    if (hs->state != before) {
        arm(s, now_ms);
        if (hs->state == SEC_HS_AUTHENTICATED) pool->stats.authenticated++;
        if (hs->state == SEC_HS_FAILED) pool->stats.failed++;
    }
    return r;
}

// Has to be called regularly, since nothing else frees timed-out slots or causes resends. A final
// is not resent from here; it goes out again when the remote repeats its reply.
void sec_hs_pool_tick(sec_hs_pool* pool, int64_t now_ms,
                      void (*resend)(void* ctx, sec_handshake* hs), void* ctx)
{
    for (sec_hs_slot& s : pool->slots) {
        const uint8_t st = s.hs.state;
        const bool pending = st == SEC_HS_PENDING_REQUEST || st == SEC_HS_PENDING_REPLY ||
                             st == SEC_HS_PENDING_FINAL;
        if ((pending || st == SEC_HS_FAILED) && now_ms >= s.deadline_ms) {
            // A failed handshake was counted when it failed, so its expiry adds nothing.
            if (pending) pool->stats.timed_out++;
            sec_hs_release(&s.hs);
            continue;
        }
        /* the waiting side has nothing out to resend */
        if ((st == SEC_HS_PENDING_REPLY || st == SEC_HS_PENDING_FINAL) &&
            now_ms >= s.next_resend_ms && s.resends < LUMO_SEC_HS_RESENDS) {
            // The next time is counted from now, so a tick that comes several intervals late
            // causes one resend, not several. After LUMO_SEC_HS_RESENDS of them the slot just
            // waits for its deadline.
            s.resends++;
            s.next_resend_ms = now_ms + LUMO_SEC_HS_RESEND_MS;
            pool->stats.resent++;
            if (resend) resend(ctx, &s.hs);
        }
    }
}

bool sec_hs_pool_authenticated(sec_hs_pool* pool, const uint8_t remote_guid[16])
{
    const sec_handshake* hs = sec_hs_pool_find(pool, remote_guid);
    return hs != nullptr && hs->state == SEC_HS_AUTHENTICATED;
}

// Wipes the secret along with the rest, and does nothing for an unknown remote. It is the way to
// free an authenticated slot, which does not time out.
void sec_hs_pool_close(sec_hs_pool* pool, const uint8_t remote_guid[16])
{
    sec_handshake* hs = sec_hs_pool_find(pool, remote_guid);
    if (hs != nullptr) sec_hs_release(hs);
}

const char* sec_hs_result_text(sec_hs_result r)
{
    switch (r) {
    case SEC_HS_OK:
        return "taken";
    case SEC_HS_MALFORMED:
        return "malformed message";
    case SEC_HS_UNEXPECTED:
        return "unexpected message";
    case SEC_HS_IDENTITY:
        return "certificate not valid under the identity CA";
    case SEC_HS_GUID:
        return "GUID not derived from its certificate";
    case SEC_HS_PERMISSIONS:
        return "permissions refused";
    case SEC_HS_ACCESS:
        return "domain denied";
    case SEC_HS_ALGORITHM:
        return "unsupported algorithm";
    case SEC_HS_HASH:
        return "hash of its credentials differs";
    case SEC_HS_CHALLENGE:
        return "challenge or public key differs";
    case SEC_HS_SIGNATURE:
        return "signature not valid";
    case SEC_HS_NO_MEMORY:
        return "out of memory";
    case SEC_HS_INTERNAL:
        return "internal error";
    }
    return "unknown";
}

} /* extern "C" */

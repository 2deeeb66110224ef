/* Identity of a participant: its certificate under the identity CA, its
 * private key, and the GUID prefix derived from the certificate. Keys and
 * certificates are held as the cryptographic library's objects (in its
 * arena) behind opaque pointers; the private key never leaves this module
 * and is never logged. Plain C layout. */
#ifndef LUMO_SECURITY_SEC_IDENTITY_H
#define LUMO_SECURITY_SEC_IDENTITY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a certificate or key is refused; 0 when accepted. */
enum sec_identity_result {
    SEC_ID_OK = 0,
    SEC_ID_BAD_CA = 1,        /* the CA does not read as a certificate */
    SEC_ID_BAD_CERT = 2,      /* the certificate does not read */
    SEC_ID_UNTRUSTED = 3,     /* no chain to the CA, or a bad signature */
    SEC_ID_EXPIRED = 4,       /* past its end of validity (or a certificate of its chain) */
    SEC_ID_NOT_YET_VALID = 5, /* before its start of validity */
    SEC_ID_ALGORITHM = 6,     /* a key other than ECDSA P-256 or RSA-2048 */
    SEC_ID_BAD_KEY = 7,       /* the private key does not read or is not the certificate's */
    SEC_ID_NO_MEMORY = 8      /* the library's arena ran out */
};

/* Signature algorithm of an identity. */
enum sec_identity_algo { SEC_ALGO_NONE = 0, SEC_ALGO_RSA_2048 = 1, SEC_ALGO_ECDSA_P256 = 2 };

struct sec_identity {
    void* ca;   /* identity CA (X509) */
    void* cert; /* own certificate (X509) */
    void* key;  /* own private key (EVP_PKEY) */
    uint8_t algo;
    char subject_name[LUMO_SEC_NAME_MAX]; /* "k=v,k=v" of the certificate */
};

/* Loads and checks the identity: the CA (PEM), the certificate (PEM) valid
 * under it at time now (seconds since 1970, UTC), the key (PEM) that
 * belongs to it. On failure nothing is kept. The key text is the caller's
 * to wipe. */
enum sec_identity_result sec_identity_load(struct sec_identity* id, const char* ca_pem,
                                           size_t ca_len, const char* cert_pem, size_t cert_len,
                                           const char* key_pem, size_t key_len, int64_t now);
void sec_identity_release(struct sec_identity* id);

/* Checks a remote certificate (PEM or DER, as a handshake carries it)
 * under the local identity CA at time now; on success fills the subject
 * name (cap bytes) and the algorithm. */
enum sec_identity_result sec_identity_verify_remote(const struct sec_identity* id,
                                                    const uint8_t* cert, size_t len, int64_t now,
                                                    char* subject_name, size_t cap, uint8_t* algo);

/* The GUID prefix of a participant with this certificate: bit 0 set, the
 * next 47 bits the first bits of SHA-256 of the certificate's subject name
 * (DER), the last 6 bytes the first bytes of SHA-256 of the candidate GUID
 * (the 16 bytes the participant would have had without security). */
bool sec_identity_guid_prefix(const struct sec_identity* id, const uint8_t candidate[16],
                              uint8_t prefix[12]);
/* The same from a subject name in DER and a candidate GUID; also checks a
 * remote participant's prefix against its certificate. */
bool sec_identity_guid_prefix_of(const uint8_t* subject_der, size_t len,
                                 const uint8_t candidate[16], uint8_t prefix[12]);

struct sec_cdr_out;

/* The identity token this participant announces (PID_IDENTITY_TOKEN):
 * class "DDS:Auth:PKI-DH:1.0", properties dds.cert.sn, dds.cert.algo,
 * dds.ca.sn, dds.ca.algo, names in OpenSSL's one-line form and algorithms
 * "ECDSA-SHA256" or "RSASSA-PSS-SHA256", as a Fast DDS peer writes them. */
bool sec_identity_write_token(const struct sec_identity* id, struct sec_cdr_out* out);
/* The permissions token (PID_PERMISSIONS_TOKEN) of a permissions CA (PEM):
 * class "DDS:Access:Permissions:1.0", dds.perm_ca.sn, dds.perm_ca.algo. */
bool sec_identity_write_permissions_token(const char* ca_pem, size_t len, struct sec_cdr_out* out);

/* Text of a result for the log. */
const char* sec_identity_result_text(enum sec_identity_result r);

#ifdef __cplusplus
}
#endif

#endif

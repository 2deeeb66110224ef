/* Signed access control documents: S/MIME (CMS) signatures checked under
 * the permissions CA, then the governance or permissions read from the
 * signed content. Plain C layout. */
#ifndef LUMO_SECURITY_SEC_DOC_H
#define LUMO_SECURITY_SEC_DOC_H

#include <stddef.h>
#include <stdint.h>

#include "lumo/core/security/sec_access.h"

#ifdef __cplusplus
extern "C" {
#endif

enum sec_doc_result {
    SEC_DOC_OK = 0,
    SEC_DOC_BAD_CA = 1,        /* the permissions CA does not read */
    SEC_DOC_BAD_SMIME = 2,     /* not an S/MIME signed message */
    SEC_DOC_BAD_SIGNATURE = 3, /* content changed, or not signed under the CA */
    SEC_DOC_TOO_LARGE = 4,     /* content beyond LUMO_SEC_FILE_MAX */
    SEC_DOC_MALFORMED = 5,     /* the content is not a valid document */
    SEC_DOC_NO_MEMORY = 6
};

/* Checks the signature of an S/MIME message under the CA (PEM) at time now
 * and copies the signed content (its MIME text header removed) into out
 * (cap bytes); *out_len is its length. */
enum sec_doc_result sec_doc_verify(const char* ca_pem, size_t ca_len, const char* smime,
                                   size_t smime_len, int64_t now, char* out, size_t cap,
                                   size_t* out_len);

enum sec_doc_result sec_doc_load_governance(const char* ca_pem, size_t ca_len, const char* smime,
                                            size_t smime_len, int64_t now,
                                            struct sec_governance* gov);
enum sec_doc_result sec_doc_load_permissions(const char* ca_pem, size_t ca_len, const char* smime,
                                             size_t smime_len, int64_t now,
                                             struct sec_permissions* perm);

const char* sec_doc_result_text(enum sec_doc_result r);

#ifdef __cplusplus
}
#endif

#endif

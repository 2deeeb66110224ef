/*
 * Checks S/MIME signed documents against a single CA certificate and turns their content into
 * governance or permissions settings. sec_doc_verify does the OpenSSL part and copies out the
 * signed text; the two load functions run it on the shared static buffer and pass the text to the
 * matching parser only if the signature held. Both loaders overwrite that buffer without a lock,
 * so they must not run at the same time.
 */
#include "lumo/security/sec_doc.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <strings.h>

#include "lumo/lumo_opts.h"

namespace
{

/* The signed content of the last document, read at start-up or during a
 * handshake only (the application thread). */
char content[LUMO_SEC_FILE_MAX];

/* Removes the MIME header that a text signature ("-text") puts before the
 * document: "Content-Type: text/plain" lines up to the first empty line. */
size_t strip_mime_header(char* p, size_t n)
{
    static const char ct[] = "Content-Type:";
    // sizeof counts the closing zero, hence the - 1: 13 characters are compared, in any case.
    if (n < sizeof(ct) - 1 || strncasecmp(p, ct, sizeof(ct) - 1) != 0) return n;
    for (size_t i = 0; i + 1 < n; i++) {
        size_t skip = 0;
        if (p[i] == '\n' && p[i + 1] == '\n')
            skip = i + 2;
        else if (i + 3 < n && memcmp(p + i, "\r\n\r\n", 4) == 0)
            skip = i + 4;
        if (skip) {
            // With "Content-Type: text/plain" and CRLF line ends, i is 24 and skip 28, so 128
            // bytes become 100. The ranges may overlap, which memcpy would not allow.
            memmove(p, p + skip, n - skip);
            return n - skip;
        }
    }
    // A header with no empty line after it stays in place.
    return n;
}

} // namespace

sec_doc_result sec_doc_verify(const char* ca_pem, size_t ca_len, const char* smime,
                              size_t smime_len, int64_t now, char* out, size_t cap, size_t* out_len)
{
    // BIO_new_mem_buf takes an int length, and a negative one would make it look for a closing
    // zero instead.
    if (ca_pem == nullptr || ca_len == 0 || ca_len > INT32_MAX) return SEC_DOC_BAD_CA;
    if (smime == nullptr || smime_len == 0 || smime_len > INT32_MAX) return SEC_DOC_BAD_SMIME;
    BIO* cb = BIO_new_mem_buf(ca_pem, (int)ca_len);
    X509* ca = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    if (ca == nullptr) return SEC_DOC_BAD_CA;
    // Stays the result if any of the set-up steps below fails, except for an unreadable S/MIME
    // text.
    sec_doc_result r = SEC_DOC_NO_MEMORY;
    BIO* in = BIO_new_mem_buf(smime, (int)smime_len);
    BIO* detached = nullptr;
    // detached is set only when the content travels beside the signature; otherwise it stays null
    // and CMS_verify takes the content from cms.
    CMS_ContentInfo* cms = in ? SMIME_read_CMS(in, &detached) : nullptr;
    X509_STORE* store = X509_STORE_new();
    BIO* mem = BIO_new(BIO_s_mem());
    if (in && cms == nullptr) {
        r = SEC_DOC_BAD_SMIME;
    } else if (cms && store && mem && X509_STORE_add_cert(store, ca) == 1) {
        X509_VERIFY_PARAM* p = X509_STORE_get0_param(store);
        // Certificate dates are judged at the caller's time, not by the system clock. p belongs to
        // the store and is not freed here.
        X509_VERIFY_PARAM_set_time(p, (time_t)now);
        /* the permissions CA signs the documents itself: no e-mail purpose */
        X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
        // The store holds only ca, so the signer must chain to it; the signer's certificate comes
        // from the message.
        if (CMS_verify(cms, nullptr, store, detached, mem, 0) != 1) {
            r = SEC_DOC_BAD_SIGNATURE;
        } else {
            char* data = nullptr;
            const long n = BIO_get_mem_data(mem, &data);
            // Compared before the MIME header is removed, so the header counts towards cap.
            if (n < 0 || (size_t)n > cap) {
                r = SEC_DOC_TOO_LARGE;
            } else {
                // data points into mem, so the copy must come before the frees. No closing zero is
                // added: out_len is the only end mark.
                memcpy(out, data, (size_t)n);
                *out_len = strip_mime_header(out, (size_t)n);
                r = SEC_DOC_OK;
            }
        }
    }
    // These calls accept null, so one exit serves each outcome. The store holds its own reference
    // to ca.
    BIO_free(mem);
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
    BIO_free(detached);
    BIO_free(in);
    X509_free(ca);
    return r;
}

sec_doc_result sec_doc_load_governance(const char* ca_pem, size_t ca_len, const char* smime,
                                       size_t smime_len, int64_t now, sec_governance* gov)
{
    size_t n = 0;
    const sec_doc_result r =
        sec_doc_verify(ca_pem, ca_len, smime, smime_len, now, content, sizeof(content), &n);
    if (r != SEC_DOC_OK) return r;
    // SEC_DOC_MALFORMED therefore means a valid signature over text the parser refused.
    return sec_access_parse_governance(content, (uint32_t)n, gov) ? SEC_DOC_OK : SEC_DOC_MALFORMED;
}

sec_doc_result sec_doc_load_permissions(const char* ca_pem, size_t ca_len, const char* smime,
                                        size_t smime_len, int64_t now, sec_permissions* perm)
{
    size_t n = 0;
    const sec_doc_result r =
        sec_doc_verify(ca_pem, ca_len, smime, smime_len, now, content, sizeof(content), &n);
    if (r != SEC_DOC_OK) return r;
    return sec_access_parse_permissions(content, (uint32_t)n, perm) ? SEC_DOC_OK
                                                                    : SEC_DOC_MALFORMED;
}

// With no default label, a compiler can warn when a new result lacks its text; values outside the
// list give "unknown".
const char* sec_doc_result_text(sec_doc_result r)
{
    switch (r) {
    case SEC_DOC_OK:
        return "accepted";
    case SEC_DOC_BAD_CA:
        return "permissions CA unreadable";
    case SEC_DOC_BAD_SMIME:
        return "not an S/MIME signed document";
    case SEC_DOC_BAD_SIGNATURE:
        return "signature not valid under the permissions CA";
    case SEC_DOC_TOO_LARGE:
        return "document too large";
    case SEC_DOC_MALFORMED:
        return "document malformed";
    case SEC_DOC_NO_MEMORY:
        return "out of memory";
    }
    return "unknown";
}

/*
 * Decides at start-up whether the process's one participant may run with security, and keeps what
 * later announcements and handshakes need. sec_ptcp_init reads six files, then checks identity,
 * governance, permissions and topics in that order, because the grant is found by the identity's
 * subject name and topics are judged against that grant. It then replaces the participant's GUID
 * prefix, builds the announcement bytes and fills hs_local with pointers into the static buffers
 * here. Refusals go through refuse, which counts them and releases the identity. The announcement
 * and hs_local are handed out only while st.loaded is set.
 */
#include "lumo/core/security/sec_ptcp.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lumo/core/entities/participant.h"
#include "lumo/core/security/sec_access.h"
#include "lumo/core/security/sec_token.h"
#include "lumo/errno.h"
#include "lumo/security/sec_arena.h"
#include "lumo/security/sec_doc.h"
#include "lumo/security/sec_handshake.h"
#include "lumo/security/sec_identity.h"
#include "lumo/utils/log.h"

namespace
{

/* The files, read at start-up only. One participant per process carries
 * security; its state lives here. */
struct file_buf {
    // Holds at most LUMO_SEC_FILE_MAX - 1 bytes of content, because read_file takes a completely
    // filled buffer as the sign of a file that is too long.
    char data[LUMO_SEC_FILE_MAX];
    size_t len;
};
// The certificate, permissions and permissions CA buffers stay in use after init, since hs_local
// points into them. key_file is wiped as soon as the identity has been loaded.
file_buf ca_file, cert_file, key_file, pca_file, gov_file, perm_file;

struct state {
    bool loaded;
    sec_identity id;
    sec_governance gov;
    sec_permissions perm;
    // Found by lookups in perm and gov during init; both are cleared again in sec_ptcp_deinit.
    const sec_perm_grant* grant;
    const sec_gov_domain_rule* domain_rule;
};
state st;
// Neither init nor deinit resets the counters, so they add up over repeated attempts.
sec_ptcp_stats stats;

/* This side of the handshakes; c.pdata is the participant's GUID for now. */
sec_hs_local hs_local;
uint8_t hs_pdata[16];
// Runs parallel to hs_kinds: entry i of both describes one local endpoint. The names are borrowed
// from the participant's attributes, which must therefore outlive the use of hs_local.
const char* hs_topics[SEC_HS_MAX_TOPICS];
uint8_t hs_kinds[SEC_HS_MAX_TOPICS];
uint16_t hs_topic_count;
static_assert(SEC_HS_MAX_TOPICS >= 2 * 255, "every endpoint a participant can have");

/* The announcement's security parameters, made once. */
uint8_t announce[LUMO_SEC_ANNOUNCE_MAX];
uint32_t announce_len;

void put_u16_le(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_u32_le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

/* One parameter whose value body() writes as little-endian CDR, padded to
 * four bytes; false when it does not fit. */
template <typename F> bool put_param(uint16_t pid, F body)
{
    // Besides reserving the four header bytes, this test keeps the capacity computed below from
    // wrapping under zero.
    if (announce_len + 4 > sizeof(announce)) return false;
    sec_cdr_out out;
    // The value is written behind a gap left for the header, because its length is known only
    // after body() and the padding are done.
    sec_cdr_out_init(&out, announce + announce_len + 4,
                     (uint32_t)sizeof(announce) - announce_len - 4);
    if (!body(&out)) return false;
    while (out.pos % 4 != 0) {
        if (out.pos >= out.cap) return false;
        out.buf[out.pos++] = 0;
    }
    // The header's length field has 16 bits.
    if (out.pos > 0xFFFFu) return false;
    // A 13-byte value is padded to 16, the header then says 16 and announce_len grows by 20.
    // announce_len moves only after everything fitted, so a failed parameter is not counted in it.
    put_u16_le(announce + announce_len, pid);
    put_u16_le(announce + announce_len + 2, (uint16_t)out.pos);
    announce_len += 4 + out.pos;
    return true;
}

/* Participant and plugin attributes from the domain's protection kinds. */
void security_info(const sec_gov_domain_rule* r, uint32_t* attrs, uint32_t* plugin)
{
    struct kind {
        uint8_t prot;
        uint32_t protected_bit, encrypted_bit, origin_bit;
    };
    const kind kinds[] = {
        {r->rtps_protection_kind, SEC_PARTICIPANT_ATTR_RTPS_PROTECTED,
         SEC_PLUGIN_ATTR_RTPS_ENCRYPTED, SEC_PLUGIN_ATTR_RTPS_ORIGIN_AUTHENTICATED},
        {r->discovery_protection_kind, SEC_PARTICIPANT_ATTR_DISCOVERY_PROTECTED,
         SEC_PLUGIN_ATTR_DISCOVERY_ENCRYPTED, SEC_PLUGIN_ATTR_DISCOVERY_ORIGIN_AUTHENTICATED},
        {r->liveliness_protection_kind, SEC_PARTICIPANT_ATTR_LIVELINESS_PROTECTED,
         SEC_PLUGIN_ATTR_LIVELINESS_ENCRYPTED, SEC_PLUGIN_ATTR_LIVELINESS_ORIGIN_AUTHENTICATED},
    };
    *attrs = SEC_PARTICIPANT_ATTR_VALID;
    *plugin = SEC_PARTICIPANT_ATTR_VALID;
    // With rtps at ENCRYPT, discovery at SIGN_WITH_ORIGIN_AUTHENTICATION and liveliness at NONE,
    // attrs gets the rtps and discovery protected bits, and plugin gets the rtps encrypted bit and
    // the discovery origin bit. NONE adds nothing to either mask.
    for (const kind& k : kinds) {
        if (k.prot == SEC_PROT_NONE) continue;
        *attrs |= k.protected_bit;
        if (k.prot == SEC_PROT_ENCRYPT || k.prot == SEC_PROT_ENCRYPT_WITH_ORIGIN_AUTHENTICATION)
            *plugin |= k.encrypted_bit;
        if (k.prot == SEC_PROT_SIGN_WITH_ORIGIN_AUTHENTICATION ||
            k.prot == SEC_PROT_ENCRYPT_WITH_ORIGIN_AUTHENTICATION)
            *plugin |= k.origin_bit;
    }
}

bool make_announcement()
{
    announce_len = 0;
    uint32_t attrs, plugin;
    security_info(st.domain_rule, &attrs, &plugin);
    // The && chain fixes the order of the parameters in the buffer and stops at the first that
    // fails. What was written until then stays unseen, because init then refuses and st.loaded
    // remains false.
    return put_param(PID_IDENTITY_TOKEN,
                     [](sec_cdr_out* o) { return sec_identity_write_token(&st.id, o); }) &&
           put_param(PID_PERMISSIONS_TOKEN,
                     [](sec_cdr_out* o) {
                         return sec_identity_write_permissions_token(pca_file.data, pca_file.len,
                                                                     o);
                     }) &&
           put_param(PID_PARTICIPANT_SECURITY_INFO, [attrs, plugin](sec_cdr_out* o) {
               // This body bypasses the CDR writer's own functions, so it has to check the
               // capacity and set pos itself.
               if (o->cap < 8) return false;
               put_u32_le(o->buf, attrs);
               put_u32_le(o->buf + 4, plugin);
               o->pos = 8;
               return true;
           });
}

/* false when the file cannot be read whole; the name goes to the log, the
 * content never. */
bool read_file(const char* path, file_buf* out, const char* what)
{
    out->len = 0;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        pr_err(ERR_NOENT, "Security: cannot read %s file %s", what, path ? path : "(none)");
        return false;
    }
    out->len = fread(out->data, 1, sizeof(out->data), f);
    // One spare byte tells a file that fits from one that was cut off: a file of exactly
    // LUMO_SEC_FILE_MAX bytes fills the buffer and is refused.
    const bool whole = out->len < sizeof(out->data) && !ferror(f);
    fclose(f);
    if (!whole) {
        pr_err(ERR_OVERFLOW, "Security: %s file %s is larger than %u bytes", what, path,
               (unsigned)LUMO_SEC_FILE_MAX - 1u);
        // The rejected content may be part of the private key, so it is wiped and not merely
        // marked empty.
        OPENSSL_cleanse(out->data, sizeof(out->data));
        out->len = 0;
    }
    return whole;
}

const char* refusal_text(sec_access_refusal r)
{
    switch (r) {
    case SEC_ACCESS_OK:
        return "allowed";
    case SEC_ACCESS_NOT_YET_VALID:
        return "grant not yet valid";
    case SEC_ACCESS_EXPIRED:
        return "grant expired";
    case SEC_ACCESS_DOMAIN_DENIED:
        return "domain denied";
    case SEC_ACCESS_TOPIC_DENIED:
        return "topic denied";
    }
    // Reached for a value outside the enumerators. Keeping it out of a default label lets
    // compilers warn when a new enumerator has no case.
    return "unknown";
}

// Callers must log before calling this, since the message may use st.id. It also runs before any
// identity was loaded, so sec_identity_release must accept a zeroed one. The caller sees the same
// error code for each refusal; the counter tells them apart.
int32_t refuse(uint32_t* counter)
{
    (*counter)++;
    sec_identity_release(&st.id);
    st.loaded = false;
    return -ERR_ACCESS;
}

/* Every configured endpoint's topic, as publisher or subscriber. */
bool topics_allowed(const participant_attr* attr, int64_t now)
{
    // One index runs over the readers and then the writers: with 2 readers and 1 writer, i = 2 is
    // writer 0. The first denied topic ends the check, and a participant without endpoints passes.
    for (uint32_t i = 0; i < attr->reader_num + attr->writer_num; i++) {
        const bool reader = i < attr->reader_num;
        const char* topic = reader ? attr->reader_attrs[i].ep_attr.topic_name
                                   : attr->writer_attrs[i - attr->reader_num].ep_attr.topic_name;
        const sec_access_refusal r =
            sec_access_check_topic(&st.perm, st.grant, attr->domain_id, topic,
                                   reader ? SEC_TOPIC_SUBSCRIBE : SEC_TOPIC_PUBLISH, now);
        if (r != SEC_ACCESS_OK) {
            pr_err(ERR_ACCESS, "Security: access denied: %s %s (%s)",
                   reader ? "subscribing" : "publishing", topic, refusal_text(r));
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int32_t sec_ptcp_init(struct participant* ptcp)
{
    if (ptcp == nullptr || ptcp->attr == nullptr || ptcp->attr->security == nullptr)
        return -ERR_INVALID;
    const participant_attr* attr = ptcp->attr;
    const participant_security_attr* s = attr->security;
    // Tested before any buffer is touched, and returned directly: going through refuse would
    // release the identity of the participant already running.
    if (st.loaded) {
        pr_err(ERR_EXIST, "Security: another participant of this process is authenticated");
        return -ERR_EXIST;
    }
    // Has to precede the loading of keys and documents, whose allocations it is meant to bound. A
    // failure is only a warning and start-up goes on.
    if (sec_arena_init() != 0)
        pr_warn("Security: the cryptographic library was used before the participant started; "
                "its allocations are not bounded by its arena");
    // Taken once, so that certificate, documents, grant and topics are all judged at the same
    // instant.
    const int64_t now = (int64_t)time(nullptr);

    if (!read_file(s->identity_ca, &ca_file, "identity CA") ||
        !read_file(s->identity_certificate, &cert_file, "identity certificate") ||
        !read_file(s->private_key, &key_file, "private key")) {
        OPENSSL_cleanse(key_file.data, sizeof(key_file.data));
        return refuse(&stats.identity_refused);
    }
    // The key is in memory from here on, so each early return before sec_identity_load has to wipe
    // it.
    if (!read_file(s->permissions_ca, &pca_file, "permissions CA") ||
        !read_file(s->governance, &gov_file, "governance")) {
        OPENSSL_cleanse(key_file.data, sizeof(key_file.data));
        return refuse(&stats.governance_refused);
    }
    if (!read_file(s->permissions, &perm_file, "permissions")) {
        OPENSSL_cleanse(key_file.data, sizeof(key_file.data));
        return refuse(&stats.permissions_refused);
    }

    const sec_identity_result ir =
        sec_identity_load(&st.id, ca_file.data, ca_file.len, cert_file.data, cert_file.len,
                          key_file.data, key_file.len, now);
    // Wiped before the result is looked at, so success and failure both leave no key text in the
    // buffer.
    OPENSSL_cleanse(key_file.data, sizeof(key_file.data));
    key_file.len = 0;
    if (ir != SEC_ID_OK) {
        pr_err(ERR_ACCESS, "Security: identity refused: %s", sec_identity_result_text(ir));
        return refuse(&stats.identity_refused);
    }
    const sec_doc_result gr = sec_doc_load_governance(pca_file.data, pca_file.len, gov_file.data,
                                                      gov_file.len, now, &st.gov);
    if (gr != SEC_DOC_OK) {
        pr_err(ERR_ACCESS, "Security: governance refused: %s", sec_doc_result_text(gr));
        return refuse(&stats.governance_refused);
    }
    st.domain_rule = sec_access_gov_domain(&st.gov, attr->domain_id);
    if (st.domain_rule == nullptr) {
        pr_err(ERR_ACCESS, "Security: governance refused: no rule for domain %u",
               (unsigned)attr->domain_id);
        return refuse(&stats.governance_refused);
    }
    // Loaded against the same permissions CA as the governance document.
    const sec_doc_result pr = sec_doc_load_permissions(pca_file.data, pca_file.len, perm_file.data,
                                                       perm_file.len, now, &st.perm);
    if (pr != SEC_DOC_OK) {
        pr_err(ERR_ACCESS, "Security: permissions refused: %s", sec_doc_result_text(pr));
        return refuse(&stats.permissions_refused);
    }
    // The subject name comes from the loaded identity, which ties the grant to the certificate
    // holder.
    st.grant = sec_access_grant(&st.perm, st.id.subject_name);
    if (st.grant == nullptr) {
        pr_err(ERR_ACCESS, "Security: permissions refused: no grant for %s", st.id.subject_name);
        return refuse(&stats.permissions_refused);
    }
    const sec_access_refusal ar =
        sec_access_check_participant(&st.perm, st.grant, attr->domain_id, now);
    if (ar != SEC_ACCESS_OK) {
        pr_err(ERR_ACCESS, "Security: access denied: domain %u (%s)", (unsigned)attr->domain_id,
               refusal_text(ar));
        return refuse(&stats.access_denied);
    }
    if (!topics_allowed(attr, now)) return refuse(&stats.access_denied);

    /* The candidate is the GUID the participant would have had. */
    uint8_t candidate[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0xc1};
    memcpy(candidate, ptcp->guid_prefix.id, 12);
    uint8_t prefix[12];
    // Written to a separate array, so the participant keeps its old prefix if the derivation
    // fails.
    if (!sec_identity_guid_prefix(&st.id, candidate, prefix)) {
        pr_err(ERR_NOMEM, "Security: no GUID prefix from the certificate");
        return refuse(&stats.identity_refused);
    }
    memcpy(ptcp->guid_prefix.id, prefix, 12);
    if (!make_announcement()) {
        pr_err(ERR_OVERFLOW, "Security: the announcement's tokens exceed %u bytes",
               (unsigned)LUMO_SEC_ANNOUNCE_MAX);
        return refuse(&stats.identity_refused);
    }
    // Built from the new prefix and the candidate's last four bytes, so handshakes carry the GUID
    // the participant now has.
    memcpy(hs_pdata, prefix, 12);
    memcpy(hs_pdata + 12, candidate + 12, 4);
    /* a remote must be allowed to publish what we read, to subscribe
     * what we write */
    hs_topic_count = 0;
    // The kinds are the reverse of those in topics_allowed: 2 readers and 1 writer give PUBLISH,
    // PUBLISH, SUBSCRIBE.
    for (uint32_t i = 0; i < attr->reader_num + attr->writer_num; i++) {
        const bool reader = i < attr->reader_num;
        hs_topics[hs_topic_count] =
            reader ? attr->reader_attrs[i].ep_attr.topic_name
                   : attr->writer_attrs[i - attr->reader_num].ep_attr.topic_name;
        hs_kinds[hs_topic_count++] = reader ? SEC_TOPIC_PUBLISH : SEC_TOPIC_SUBSCRIBE;
    }
    // Initialised by position, so the values must follow the field order of sec_hs_local. The
    // empty braces stand for guid, which is an array and is copied in afterwards.
    hs_local = sec_hs_local{&st.id,
                            cert_file.data,
                            cert_file.len,
                            perm_file.data,
                            perm_file.len,
                            pca_file.data,
                            pca_file.len,
                            hs_pdata,
                            16,
                            {},
                            attr->domain_id,
                            SEC_KAGREE_ECDH,
                            hs_topics,
                            hs_kinds,
                            hs_topic_count};
    memcpy(hs_local.guid, hs_pdata, 16);
    // Set after everything the accessors return is complete.
    st.loaded = true;
    pr_info("Security: authenticated as %s", st.id.subject_name);
    pr_info("ptcp guid_prefix: [%02X %02X %02X %02X] [%02X %02X %02X %02X] [%02X %02X %02X %02X]",
            GUID_PREFIX_ARGS(&ptcp->guid_prefix));
    return 0;
}

extern "C" void sec_ptcp_deinit(struct participant* ptcp)
{
    (void)ptcp;
    sec_identity_release(&st.id);
    st.loaded = false;
    announce_len = 0;
    st.grant = nullptr;
    st.domain_rule = nullptr;
}

extern "C" bool sec_ptcp_announcement(const struct participant* ptcp, const uint8_t** params,
                                      uint32_t* len)
{
    (void)ptcp;
    // Both outputs are optional, and when there is nothing to announce they are set to null and 0,
    // so no stale pointer remains with the caller.
    const bool on = st.loaded && announce_len > 0;
    if (params != nullptr) *params = on ? announce : nullptr;
    if (len != nullptr) *len = on ? announce_len : 0;
    return on;
}

extern "C" const sec_hs_local* sec_ptcp_hs_local(const struct participant* ptcp)
{
    (void)ptcp;
    return st.loaded ? &hs_local : nullptr;
}

extern "C" void sec_ptcp_stats_get(struct sec_ptcp_stats* out)
{
    if (out == nullptr) return;
    *out = stats;
    // The arena keeps its own failure count, so it is fetched at each call and put over the copied
    // field.
    sec_arena_stats a;
    sec_arena_stats_get(&a);
    out->arena_failures = a.failures;
}

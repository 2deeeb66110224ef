/* The three-message handshake of authentication (request, reply, final)
 * between this participant and one remote participant: the identities and
 * permissions of both sides checked, an ephemeral key agreement (ECDH
 * P-256 or DH MODP-2048) signed with the identities' keys (ECDSA-SHA256 or
 * RSASSA-PSS-SHA256), and the shared secret and challenges kept for the
 * cryptographic plugin. This module computes and checks messages; sending,
 * resending and giving up belong to its caller. Messages are tokens
 * (sec_token.h); every received one is hostile. Plain C layout. */
#ifndef LUMO_SECURITY_SEC_HANDSHAKE_H
#define LUMO_SECURITY_SEC_HANDSHAKE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/core/security/sec_token.h"
#include "lumo/lumo_opts.h"
#include "lumo/security/sec_identity.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_KAGREE_ECDH_P256 "ECDH+prime256v1-CEUM"
#define SEC_KAGREE_DH_MODP_2048 "DH+MODP-2048-256"
#define SEC_DSIGN_ECDSA "ECDSA-SHA256"
#define SEC_DSIGN_RSA_PSS "RSASSA-PSS-SHA256"

enum sec_kagree { SEC_KAGREE_ECDH = 0, SEC_KAGREE_DH = 1 };

/* Where a handshake with one remote stands. */
enum sec_hs_state {
    SEC_HS_FREE = 0,
    SEC_HS_PENDING_REQUEST = 1, /* the remote starts: its request is awaited */
    SEC_HS_PENDING_REPLY = 2,   /* our request went out, its reply is awaited */
    SEC_HS_PENDING_FINAL = 3,   /* our reply went out, the final is awaited */
    SEC_HS_AUTHENTICATED = 4,
    SEC_HS_FAILED = 5
};

/* Why a received message is refused; 0 when taken. */
enum sec_hs_result {
    SEC_HS_OK = 0,
    SEC_HS_MALFORMED = 1,   /* class, a property missing or of a wrong size */
    SEC_HS_UNEXPECTED = 2,  /* not the message this state awaits */
    SEC_HS_IDENTITY = 3,    /* certificate not valid under the identity CA */
    SEC_HS_GUID = 4,        /* the GUID is not the one its certificate gives */
    SEC_HS_PERMISSIONS = 5, /* permissions not signed by the CA, or no grant */
    SEC_HS_ACCESS = 6,      /* the grant does not let it join the domain */
    SEC_HS_ALGORITHM = 7,   /* an algorithm other than the ones supported */
    SEC_HS_HASH = 8,        /* hash of its credentials differs */
    SEC_HS_CHALLENGE = 9,   /* a challenge or public key not the one sent */
    SEC_HS_SIGNATURE = 10,  /* signature does not verify */
    SEC_HS_NO_MEMORY = 11,  /* the library's arena ran out */
    SEC_HS_INTERNAL = 12
};

/* This participant's side, shared by all its handshakes. */
struct sec_hs_local {
    const struct sec_identity* id;
    const char* cert_pem; /* c.id: own certificate as PEM */
    size_t cert_len;
    const char* perm; /* c.perm: own signed permissions document */
    size_t perm_len;
    const char* perm_ca_pem; /* to check the remote's permissions */
    size_t perm_ca_len;
    const uint8_t* pdata; /* c.pdata: own participant data as announced */
    uint32_t pdata_len;
    uint8_t guid[16];
    uint32_t domain_id;
    uint8_t kagree; /* sec_kagree this side proposes when it starts */
    /* The topics of this side's endpoints, each with what a remote would do
     * with it to match (sec_topic_kind: PUBLISH for a topic we read,
     * SUBSCRIBE for one we write); a remote's grant is checked for each at
     * its handshake. */
    const char* const* topics;
    const uint8_t* topic_kinds;
    uint16_t topic_count;
};

#define SEC_HS_MAX_TOPICS (MAX_SUPPORT_READERS + MAX_SUPPORT_WRITERS)

/* State of the handshake with one remote participant. Public keys are kept
 * as sent: uncompressed point (65 bytes) or the DH value (256 bytes). */
struct sec_handshake {
    uint8_t state;  /* sec_hs_state */
    uint8_t kagree; /* sec_kagree in use */
    uint8_t remote_algo;
    bool initiator;
    uint8_t remote_guid[16];
    void* dh_key;     /* own ephemeral key (EVP_PKEY), until the secret is made */
    void* remote_key; /* remote's public key (EVP_PKEY) until its last signature */
    uint8_t challenge1[32];
    uint8_t challenge2[32];
    uint8_t hash_c1[32];
    uint8_t hash_c2[32];
    uint8_t dh1[LUMO_SEC_DH_PUBLIC_MAX];
    uint8_t dh2[LUMO_SEC_DH_PUBLIC_MAX];
    uint16_t dh1_len;
    uint16_t dh2_len;
    uint8_t shared_secret[32]; /* SHA-256 of the agreed value */
    /* bit i: the remote's grant allows local->topics[i] */
    uint32_t remote_topics[(SEC_HS_MAX_TOPICS + 31) / 32];
    char remote_subject[LUMO_SEC_NAME_MAX];
};

/* As the side that starts (its GUID the lower): a fresh key and challenge;
 * the state becomes PENDING_REPLY. */
enum sec_hs_result sec_hs_begin(struct sec_handshake* hs, const struct sec_hs_local* local,
                                const uint8_t remote_guid[16]);
/* As the side that waits: the state becomes PENDING_REQUEST. */
void sec_hs_await(struct sec_handshake* hs, const uint8_t remote_guid[16]);

/* The token of the message this side last sent (request in PENDING_REPLY,
 * reply in PENDING_FINAL, final once AUTHENTICATED as initiator); it may be
 * written again to resend. */
bool sec_hs_write(struct sec_handshake* hs, const struct sec_hs_local* local,
                  struct sec_cdr_out* out);

/* The same as the payload of a generic message of the stateless
 * endpoints: m gives its GUIDs and sequence numbers. */
bool sec_hs_write_message(struct sec_handshake* hs, const struct sec_hs_local* local,
                          const struct sec_generic_message* m, struct sec_cdr_out* out);

/* A received handshake token, by its class: a request (state
 * PENDING_REQUEST, or a restart of the remote), a reply (PENDING_REPLY) or
 * a final (PENDING_FINAL). On SEC_HS_OK the state has moved on and, for a
 * request or a reply, sec_hs_write gives the answer. On a refusal of the
 * remote's credentials or signature the state is FAILED; a message the
 * state does not await leaves it as it was. */
enum sec_hs_result sec_hs_receive(struct sec_handshake* hs, const struct sec_hs_local* local,
                                  const struct sec_token* token, int64_t now);

/* True when the remote has authenticated and its grant allows it to
 * publish or subscribe (as its kind says) the topic local->topics[index]. */
bool sec_hs_topic_allowed(const struct sec_handshake* hs, uint16_t index);

/* Releases the library's objects; the state becomes FREE. */
void sec_hs_release(struct sec_handshake* hs);

/* True when a starts the handshake with b (the lower GUID). */
bool sec_hs_starts(const uint8_t a[16], const uint8_t b[16]);

const char* sec_hs_result_text(enum sec_hs_result r);

/* The handshakes with remote participants, a static pool: one slot per
 * remote, its last message resent while pending, given up after its
 * time-out, a failed remote held (and not tried again) for that time.
 * Times are milliseconds of a monotonic clock. */
struct sec_hs_slot {
    struct sec_handshake hs;
    int64_t deadline_ms; /* give up (pending) or free (failed) */
    int64_t next_resend_ms;
    uint8_t resends;
};

struct sec_hs_pool_stats {
    uint32_t started;
    uint32_t authenticated;
    uint32_t failed;
    uint32_t timed_out;
    uint32_t resent;
    uint32_t pool_full;
};

struct sec_hs_pool {
    struct sec_hs_slot slots[LUMO_SEC_MAX_HANDSHAKES];
    struct sec_hs_pool_stats stats;
};

void sec_hs_pool_init(struct sec_hs_pool* pool);
/* Releases every slot. */
void sec_hs_pool_deinit(struct sec_hs_pool* pool);
/* The slot of a remote, or null. */
struct sec_handshake* sec_hs_pool_find(struct sec_hs_pool* pool, const uint8_t remote_guid[16]);
/* The handshake with a newly discovered remote: its slot when it has one,
 * else a free slot where this side starts (the lower GUID) or waits; null
 * when the pool is full (counted). *started tells that a request is to be
 * sent now. */
struct sec_handshake* sec_hs_pool_open(struct sec_hs_pool* pool, const struct sec_hs_local* local,
                                       const uint8_t remote_guid[16], int64_t now_ms,
                                       bool* started);
/* A received token for a remote's slot (null when it has none: dropped).
 * A reply or final once authenticated or failed counts; the slot's
 * deadline and resends follow the new state. */
enum sec_hs_result sec_hs_pool_receive(struct sec_hs_pool* pool, struct sec_handshake* hs,
                                       const struct sec_hs_local* local,
                                       const struct sec_token* token, int64_t now, int64_t now_ms);
/* Resends and time-outs due at now_ms: resend(ctx, hs) for each message
 * to send again; pending ones past their deadline are freed, and failed
 * ones whose hold has passed. */
void sec_hs_pool_tick(struct sec_hs_pool* pool, int64_t now_ms,
                      void (*resend)(void* ctx, struct sec_handshake* hs), void* ctx);
/* True when the remote has authenticated: only then is it matched. */
bool sec_hs_pool_authenticated(struct sec_hs_pool* pool, const uint8_t remote_guid[16]);
/* The remote left: its slot is freed. */
void sec_hs_pool_close(struct sec_hs_pool* pool, const uint8_t remote_guid[16]);

#ifdef __cplusplus
}
#endif

#endif

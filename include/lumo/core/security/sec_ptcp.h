/* The participant's security at start-up. With attr->security set,
 * ptcp_init hands over to sec_ptcp_init after the transport is up: it loads
 * the identity and the signed documents, checks that the participant may
 * join its domain and publish and subscribe its topics, and gives it the
 * GUID prefix derived from its certificate. The security module (built
 * with LUMO_SECURITY) defines these; without it a default refuses a
 * participant that asks for security. */
#ifndef LUMO_CORE_SECURITY_SEC_PTCP_H
#define LUMO_CORE_SECURITY_SEC_PTCP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct participant;

/* Refusals and failures, counted since start. */
struct sec_ptcp_stats {
    uint32_t identity_refused;    /* own certificate or key */
    uint32_t governance_refused;  /* signature or content */
    uint32_t permissions_refused; /* signature, content, no grant for the subject */
    uint32_t access_denied;       /* domain, topic or validity of the grant */
    uint32_t arena_failures;      /* allocations the library's arena could not serve */
};

/* 0, or a negated ERR_* number: the participant must not start. */
int32_t sec_ptcp_init(struct participant* ptcp);
/* Releases what sec_ptcp_init kept. */
void sec_ptcp_deinit(struct participant* ptcp);
void sec_ptcp_stats_get(struct sec_ptcp_stats* out);

/* The parameters an authenticated participant adds to its SPDP
 * announcement (PID_IDENTITY_TOKEN, PID_PERMISSIONS_TOKEN,
 * PID_PARTICIPANT_SECURITY_INFO), serialized once at start-up; false when
 * the participant carries no security. */
bool sec_ptcp_announcement(const struct participant* ptcp, const uint8_t** params, uint32_t* len);

struct sec_hs_local;
/* This participant's side of its handshakes (lumo/security/sec_handshake.h):
 * its loaded identity, certificate, signed permissions, permissions CA,
 * GUID and domain; null when it carries no security. Defined by the
 * security module only. */
const struct sec_hs_local* sec_ptcp_hs_local(const struct participant* ptcp);

/* Bits of PID_PARTICIPANT_SECURITY_INFO. */
#define SEC_PARTICIPANT_ATTR_VALID 0x80000000u
#define SEC_PARTICIPANT_ATTR_RTPS_PROTECTED 0x1u
#define SEC_PARTICIPANT_ATTR_DISCOVERY_PROTECTED 0x2u
#define SEC_PARTICIPANT_ATTR_LIVELINESS_PROTECTED 0x4u
#define SEC_PLUGIN_ATTR_RTPS_ENCRYPTED 0x1u
#define SEC_PLUGIN_ATTR_DISCOVERY_ENCRYPTED 0x2u
#define SEC_PLUGIN_ATTR_LIVELINESS_ENCRYPTED 0x4u
#define SEC_PLUGIN_ATTR_RTPS_ORIGIN_AUTHENTICATED 0x8u
#define SEC_PLUGIN_ATTR_DISCOVERY_ORIGIN_AUTHENTICATED 0x10u
#define SEC_PLUGIN_ATTR_LIVELINESS_ORIGIN_AUTHENTICATED 0x20u

#ifdef __cplusplus
}
#endif

#endif

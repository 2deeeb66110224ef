/* Access control documents: the governance (what a domain protects) and the
 * permissions (what each subject may do), read after their signature has
 * been verified, into fixed tables, and the decisions taken from them.
 * Dates are seconds since 1970-01-01 UTC. Plain C layout. */
#ifndef LUMO_CORE_SECURITY_SEC_ACCESS_H
#define LUMO_CORE_SECURITY_SEC_ACCESS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protection kinds of the governance, in the order of their strength. */
enum sec_protection {
    SEC_PROT_NONE = 0,
    SEC_PROT_SIGN = 1,
    SEC_PROT_ENCRYPT = 2,
    SEC_PROT_SIGN_WITH_ORIGIN_AUTHENTICATION = 3,
    SEC_PROT_ENCRYPT_WITH_ORIGIN_AUTHENTICATION = 4
};

/* Domain ids min..max, both included. */
struct sec_domain_range {
    uint32_t min;
    uint32_t max;
};

/* A slice of one of a document's tables. */
struct sec_slice {
    uint16_t first;
    uint16_t count;
};

struct sec_gov_topic_rule {
    char expression[LUMO_SEC_NAME_MAX];
    bool enable_discovery_protection;
    bool enable_liveliness_protection;
    bool enable_read_access_control;
    bool enable_write_access_control;
    uint8_t metadata_protection_kind; /* sec_protection */
    uint8_t data_protection_kind;     /* NONE, SIGN or ENCRYPT */
};

struct sec_gov_domain_rule {
    struct sec_slice domains; /* of sec_governance.ranges */
    struct sec_slice topics;  /* of sec_governance.topic_rules */
    bool allow_unauthenticated_participants;
    bool enable_join_access_control;
    uint8_t discovery_protection_kind;
    uint8_t liveliness_protection_kind;
    uint8_t rtps_protection_kind;
};

struct sec_governance {
    struct sec_gov_domain_rule rules[LUMO_SEC_MAX_DOMAIN_RULES];
    struct sec_gov_topic_rule topic_rules[LUMO_SEC_MAX_TOPIC_RULES];
    struct sec_domain_range ranges[LUMO_SEC_MAX_DOMAIN_RANGES];
    uint16_t rule_count;
    uint16_t topic_rule_count;
    uint16_t range_count;
};

enum sec_topic_kind { SEC_TOPIC_PUBLISH = 0, SEC_TOPIC_SUBSCRIBE = 1 };

struct sec_perm_topic {
    char name[LUMO_SEC_NAME_MAX]; /* a topic expression */
    uint8_t kind;                 /* sec_topic_kind */
    /* The criterion names no partition, or one the default partition (the
     * only one this system's endpoints are in) matches. */
    bool default_partition;
};

struct sec_perm_rule {
    bool allow;
    struct sec_slice domains; /* of sec_permissions.ranges */
    struct sec_slice topics;  /* of sec_permissions.topics */
};

struct sec_perm_grant {
    char subject_name[LUMO_SEC_NAME_MAX];
    int64_t not_before;
    int64_t not_after;
    bool default_allow;
    struct sec_slice rules; /* of sec_permissions.rules */
};

struct sec_permissions {
    struct sec_perm_grant grants[LUMO_SEC_MAX_GRANTS];
    struct sec_perm_rule rules[LUMO_SEC_MAX_RULES];
    struct sec_domain_range ranges[LUMO_SEC_MAX_DOMAIN_RANGES];
    struct sec_perm_topic topics[LUMO_SEC_MAX_TOPIC_NAMES];
    uint16_t grant_count;
    uint16_t rule_count;
    uint16_t range_count;
    uint16_t topic_count;
};

/* Reads a governance / permissions document (its XML content, the
 * signature already verified); false for a malformed document, an unknown
 * value, a missing required element or more entries than the tables hold.
 * The record is filled only as far as it was read. */
bool sec_access_parse_governance(const char* xml, uint32_t len, struct sec_governance* gov);
bool sec_access_parse_permissions(const char* xml, uint32_t len, struct sec_permissions* perm);

/* "YYYY-MM-DDThh:mm:ss", optionally with fractional seconds and "Z" or a
 * "+hh:mm"/"-hh:mm" offset (none: UTC); false when malformed. */
bool sec_access_parse_date(const char* s, int64_t* out);

/* Topic expression match as fnmatch without flags: '*', '?', '[set]',
 * '[!set]' with ranges, '\' quoting the next character outside a set. */
bool sec_access_topic_match(const char* expression, const char* topic);

/* Two distinguished names "k=v, k=v" (or OpenSSL's one-line "/k=v/k=v")
 * equal as sets of attributes (the key without case, the value exactly as
 * written, spaces around both ignored); false for a malformed name. */
bool sec_access_subject_equal(const char* a, const char* b);

/* The governance's rule for a domain, or null. */
const struct sec_gov_domain_rule* sec_access_gov_domain(const struct sec_governance* gov,
                                                        uint32_t domain_id);
/* The governance's topic rule for a topic within a domain rule, or null. */
const struct sec_gov_topic_rule* sec_access_gov_topic(const struct sec_governance* gov,
                                                      const struct sec_gov_domain_rule* rule,
                                                      const char* topic);

/* The grant for a subject, or null. */
const struct sec_perm_grant* sec_access_grant(const struct sec_permissions* perm,
                                              const char* subject_name);

/* Why a grant refuses; 0 when it allows. */
enum sec_access_refusal {
    SEC_ACCESS_OK = 0,
    SEC_ACCESS_NOT_YET_VALID = 1,
    SEC_ACCESS_EXPIRED = 2,
    SEC_ACCESS_DOMAIN_DENIED = 3,
    SEC_ACCESS_TOPIC_DENIED = 4
};

/* Whether a grant lets its subject join a domain at time now: within its
 * validity, and some allow rule names the domain or the default allows. */
enum sec_access_refusal sec_access_check_participant(const struct sec_permissions* perm,
                                                     const struct sec_perm_grant* grant,
                                                     uint32_t domain_id, int64_t now);
/* Whether a grant lets its subject publish or subscribe a topic in a
 * domain at time now: the first rule whose domains hold the domain and
 * whose criteria of that kind match the topic (in the default partition)
 * decides, else the default. */
enum sec_access_refusal sec_access_check_topic(const struct sec_permissions* perm,
                                               const struct sec_perm_grant* grant,
                                               uint32_t domain_id, const char* topic,
                                               enum sec_topic_kind kind, int64_t now);

#ifdef __cplusplus
}
#endif

#endif

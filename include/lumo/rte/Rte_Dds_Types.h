/* Records that the application interface hands across: identities,
 * sequence numbers, locator kinds, transfer and match status, sample
 * information and endpoint statistics. Plain C11 with no other header of
 * the system: the core headers that use these records include this one. */
#ifndef LUMO_RTE_RTE_DDS_TYPES_H
#define LUMO_RTE_RTE_DDS_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- identities ---- */

#define GUID_PREFIX_SIZE 12

struct rtps_guid_prefix {
    uint8_t id[GUID_PREFIX_SIZE];
};
typedef struct rtps_guid_prefix rtps_guid_prefix_t;

/* Wire order: key[0], key[1], key[2], kind. */
struct rtps_entity_id {
    uint8_t entity_key[3];
    uint8_t entity_kind;
};
typedef struct rtps_entity_id rtps_entity_id_t;

struct rtps_guid {
    struct rtps_guid_prefix prefix;
    struct rtps_entity_id eid;
};
typedef struct rtps_guid rtps_guid_t;

/* ---- sequence number ---- */

/* 64-bit value high * 2^32 + low; on the wire high first, then low. */
struct rtps_sn {
    int32_t high;
    uint32_t low;
};
typedef struct rtps_sn rtps_sn_t;

/* ---- locator kind ---- */

typedef enum {
    LOCATOR_KIND_INVALID = -1, /* 0xFFFF in the 16-bit kind field */
    LOCATOR_KIND_RESERVED = 0,
    LOCATOR_KIND_UDPv4 = 1,
    LOCATOR_KIND_UDPv6 = 2,
    LOCATOR_KIND_LOCAL = 3, /* in-process channel */
    LOCATOR_KIND_IPC = 32,  /* J6M IPC channel */
    LOCATOR_KIND_UDS = 64,
    LOCATOR_KIND_MAX = 65,
} LocatorKind_t;

/* ---- writer and matching status ---- */

/* Last transfer result of a change (TRANS_CODE_* of the writer). */
typedef uint16_t TransferStatus;

struct reader_matched_status {
    uint16_t current_count;       /* matched remote endpoints now */
    int16_t current_count_change; /* since the last report */
};

struct writer_matched_status {
    uint16_t current_count;
    int16_t current_count_change;
};

/* Liveliness of the writers a reader is matched with, as its lease
 * supervises them. Automatic and by-participant readers judge all their
 * writers together; by-topic readers judge each writer and count them. */
#define READER_LIVELINESS_UNKNOWN 0   /* not supervised, or no sign of life yet */
#define READER_LIVELINESS_ALIVE 1     /* a sign of life within the lease */
#define READER_LIVELINESS_NOT_ALIVE 2 /* the lease ran out */

struct reader_liveliness_status {
    uint8_t state;            /* READER_LIVELINESS_* */
    uint8_t per_writer;       /* 1: the counts below are kept (by topic) */
    uint16_t alive_count;     /* matched writers alive */
    uint16_t not_alive_count; /* matched writers whose lease ran out */
};

/* ---- samples, peers and statistics ---- */

/* A remote endpoint. remote_name points into the remote participant's record
 * in the proxy pool: it stays valid only until the next call of the receive
 * or timer handler, which may expire that participant. Copy it to keep it. */
struct lumo_entity_info {
    struct rtps_guid guid;   /* remote endpoint */
    const char* remote_name; /* name of the remote participant, or null */
};

struct lumo_e2e_info {
    uint32_t e2e_status; /* E2E_P04STATUS_* of the sample's check */
    uint16_t counter;    /* E2E counter of the sample */
};

struct sample_info {
    struct lumo_entity_info info_src;
    struct lumo_e2e_info info_e2e;
    struct rtps_sn sn_info;     /* sequence number of the sample */
    LocatorKind_t locator_kind; /* kind of the locator the sample came from */
};

struct lumo_endpoint_stat {
    size_t instances;
    size_t remotes_online;
    size_t total_remotes_online;
    size_t total_remotes_offline;
    size_t deadline_timeout;
    size_t sample_lost;
    size_t sample_committed;
    size_t sample_rejected;
    size_t event_bitmap;
};

/* Received traffic a participant lost or refused, counted since the program
 * started. Each counter runs freely and wraps at 2^32: compare two readings
 * by their difference. */
struct lumo_drop_stat {
    uint32_t rx_ring_full;        /* UDP datagrams lost: the packet ring was full */
    uint32_t rx_oversize;         /* UDP datagrams longer than the receive buffer */
    uint32_t local_ring_full;     /* in-process messages lost: the local ring was full */
    uint32_t beyond_window;       /* reliable samples refused: beyond the receive window */
    uint32_t diag_refused;        /* diagnostic requests from participants not allowed */
    uint32_t diag_malformed;      /* diagnostic requests dropped as malformed */
    uint32_t bad_submessages;     /* submessages that could not be used (malformed, refused) */
    uint32_t bad_samples;         /* samples cut, unreadable or failing the E2E check */
    uint32_t bad_discovery;       /* discovery data refused (malformed, unknown, no room) */
    uint32_t ptcp_not_allowed;    /* announcements of participants off the admission list */
    uint32_t ptcp_rate_limited;   /* newcomers refused: their source admitted too many lately */
    uint32_t ptcp_pool_full;      /* newcomers refused: every remote participant is in use */
    uint32_t ptcp_displaced;      /* idle remote participants that made room for a newcomer */
    uint32_t ptcp_name_conflicts; /* newcomers carrying the name of a live participant */
    uint32_t ptcp_restarts;       /* participants replaced by their restarted successor */
    uint32_t ptcp_wrong_source;   /* messages of known participants from an address not theirs */
};

#ifdef __cplusplus
}
#endif

#endif

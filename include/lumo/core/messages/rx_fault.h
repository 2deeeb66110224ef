/* Faults in received data: every error or warning that bytes from the
 * network can cause (a malformed submessage or parameter list, a refused or
 * restarted remote participant, ...) is counted by kind in the records of
 * the participant that received them, and logged at a limited rate: the
 * first occurrence of a kind with its own line, later ones summed up in at
 * most one line per second (utils/log_limit.h), for example
 * "invalid heartbeats: 20345 more (20346 in all)".
 *
 *   pr_rx(&ptcp->rx_faults, RX_FAULT_HEARTBEAT, "heartbeat is invalid");
 *
 * Code that parses without knowing its participant (submessage and
 * parameter-list readers) counts in rx_faults_current(): the records of the
 * participant whose message this thread is processing, or a record set of
 * the program when none is. The participant reads the counts into its drop
 * statistics (ptcp_get_drop_stats) by group. Plain C layout. */
#ifndef LUMO_CORE_MESSAGES_RX_FAULT_H
#define LUMO_CORE_MESSAGES_RX_FAULT_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/utils/log.h"
#include "lumo/utils/log_limit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the counts are read as (struct lumo_drop_stat). */
enum rx_fault_group {
    RX_GROUP_SUBMSG,      /* submessages that could not be used */
    RX_GROUP_SAMPLE,      /* samples that could not be used as sent */
    RX_GROUP_DISCOVERY,   /* discovery data refused */
    RX_GROUP_NOT_ALLOWED, /* announcements of participants off the admission list */
    RX_GROUP_RATE,        /* newcomers refused: their source admitted too many lately */
    RX_GROUP_POOL_FULL,   /* newcomers refused: no room among the remote participants */
    RX_GROUP_DISPLACED,   /* remote participants that gave up their place */
    RX_GROUP_CONFLICT,    /* announcements of a name a live participant holds */
    RX_GROUP_RESTART,     /* participants replaced by a successor of the same name */
    RX_GROUP_SOURCE,      /* messages of known participants from a source not theirs */
    RX_GROUPS
};

/* One kind per log line (a few lines of one meaning share a kind). */
enum rx_fault_kind {
    RX_FAULT_BITMAP,              /* sequence number set of more than 256 bits */
    RX_FAULT_GAP,                 /* GAP refused by its reader */
    RX_FAULT_E2E_SUBMSG,          /* INFO_E2E refused */
    RX_FAULT_HEARTBEAT,           /* HEARTBEAT with an impossible range */
    RX_FAULT_INLINE_QOS,          /* DATA whose inline QoS cannot be walked */
    RX_FAULT_SAMPLE_SIZE,         /* sample longer than its reader's slots */
    RX_FAULT_DESERIALIZE,         /* sample its type cannot read */
    RX_FAULT_E2E_CHECK,           /* sample failing the E2E length or CRC check */
    RX_FAULT_E2E_COUNTER,         /* E2E counter out of sequence */
    RX_FAULT_EDP_LENGTH,          /* endpoint announcement with a parameter past its end */
    RX_FAULT_QOS_LENGTH,          /* inline QoS with a parameter past its end */
    RX_FAULT_EDP_STRING,          /* endpoint announcement with a name too long or malformed */
    RX_FAULT_EDP_OWNER,           /* endpoint announcement of an unknown participant */
    RX_FAULT_EDP_FOREIGN_OFFLINE, /* endpoint withdrawn by another participant */
    RX_FAULT_EDP_UNKNOWN_OFFLINE, /* withdrawal of an endpoint not known */
    RX_FAULT_EDP_REQUEST,         /* request for endpoint announcements that do not exist */
    RX_FAULT_EP_NO_ROOM,          /* remote endpoint without a free proxy block */
    RX_FAULT_EP_ADD,              /* remote writer its reader did not take */
    RX_FAULT_STATIC_NO_ROOM,      /* static remote endpoint without room */
    RX_FAULT_STATIC_STATUS,       /* static endpoint property of an unknown status */
    RX_FAULT_STATIC_PROPERTY,     /* malformed static endpoint property */
    RX_FAULT_PDP_FOREIGN_OFFLINE, /* participant withdrawn by another one */
    RX_FAULT_RECORDER,            /* recorder announcement from one not configured */
    RX_FAULT_NO_MASTER_LINK,      /* announcement without a locator on the master link */
    RX_FAULT_PTCP_NOT_ALLOWED,    /* participant not on the admission list */
    RX_FAULT_PTCP_RATE,           /* newcomer over its source's admission rate */
    RX_FAULT_PTCP_POOL_FULL,      /* newcomer without a free or displaceable block */
    RX_FAULT_PTCP_DISPLACED,      /* remote participant giving its block to a newcomer */
    RX_FAULT_PTCP_CONFLICT,       /* newcomer with the name of a live participant */
    RX_FAULT_PTCP_RESTART,        /* stopped participant replaced by its successor */
    RX_FAULT_ACKNACK_UNKNOWN,     /* ACKNACK of a reader its writer does not know */
    RX_FAULT_PTCP_NO_TIMER,       /* remote participant without a lease timer */
    RX_FAULT_FRAGMENTED,          /* sample sent in fragments to a reader that keeps none */
    RX_FAULT_PTCP_SOURCE,         /* message of a known participant from another source */
    RX_FAULT_HB_FOLLOWED,         /* reliable reader reset to its writer's heartbeats */
    /* fragmented samples */
    RX_FAULT_FRAG_SIZE,     /* sample larger than its reader can ever hold */
    RX_FAULT_FRAG_NUMBER,   /* fragment numbered past its sample */
    RX_FAULT_FRAG_LENGTH,   /* fragment sizes that do not add up as announced */
    RX_FAULT_FRAG_CONFLICT, /* fragment received twice with different bytes */
    RX_FAULT_FRAG_NO_ROOM,  /* fragmented sample without a free reassembly buffer */
    RX_FAULT_KINDS
};

struct rx_faults {
    struct lumo_log_limit rec[RX_FAULT_KINDS];
};

/* Events of a kind, and of a group, counted so far (wrapping at 2^32). A
 * null set stands for the program's own everywhere. */
uint32_t rx_faults_count(const struct rx_faults* f, enum rx_fault_kind kind);
uint32_t rx_faults_group_count(const struct rx_faults* f, enum rx_fault_group group);
/* The record of a kind; a null set means the program's own. */
struct lumo_log_limit* rx_faults_record(struct rx_faults* f, enum rx_fault_kind kind);
/* Counts an event that is not to be logged at all (one reported otherwise
 * already); it never shows in a summary either. */
void rx_faults_note(struct rx_faults* f, enum rx_fault_kind kind);
/* Counts an event and tells whether it is the first of its kind: a kind
 * logged only once. */
bool rx_faults_first(struct rx_faults* f, enum rx_fault_kind kind);

/* The set faults of parsed data are counted in on this thread. enter makes
 * f current and gives the set it replaces, for leave. */
struct rx_faults* rx_faults_current(void);
struct rx_faults* rx_faults_enter(struct rx_faults* f);
void rx_faults_leave(struct rx_faults* previous);

/* Forgets every count of f (null: the program's set). */
void rx_faults_reset(struct rx_faults* f);

/* Logs the summaries that are due in f (null: the program's own set), so
 * that the end of a burst is told too. Called once per timer tick. */
void rx_faults_flush(struct rx_faults* f);

#ifdef __cplusplus
}

/* Per kind: its summary name, its log level and error code, its group. */
struct rx_fault_desc {
    const char* what;
    uint8_t level;
    uint8_t err;
    uint8_t group;
};

inline constexpr rx_fault_desc RX_FAULT_DESC[RX_FAULT_KINDS] = {
    {"sequence number sets over 256 bits dropped", LUMOLOG_ERR, ERR_FAULT, RX_GROUP_SUBMSG},
    {"GAPs refused", LUMOLOG_WARN, 0, RX_GROUP_SUBMSG},
    {"INFO_E2E submessages refused", LUMOLOG_WARN, 0, RX_GROUP_SUBMSG},
    {"invalid heartbeats", LUMOLOG_ERR, ERR_INVALID, RX_GROUP_SUBMSG},
    {"samples with malformed inline QoS", LUMOLOG_ERR, ERR_FAULT, RX_GROUP_SUBMSG},
    {"samples longer than the reader's slots cut", LUMOLOG_WARN, 0, RX_GROUP_SAMPLE},
    {"samples that failed to deserialize", LUMOLOG_ERR, ERR_MCDR, RX_GROUP_SAMPLE},
    {"samples failing the E2E check", LUMOLOG_ERR, ERR_FAULT, RX_GROUP_SAMPLE},
    {"E2E counters out of sequence", LUMOLOG_ERR, ERR_FAULT, RX_GROUP_SAMPLE},
    {"endpoint announcements with a parameter past the end", LUMOLOG_ERR, ERR_INVALID,
     RX_GROUP_DISCOVERY},
    {"inline QoS with a parameter past the end", LUMOLOG_ERR, ERR_INVALID, RX_GROUP_DISCOVERY},
    {"endpoint announcements with a bad name", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"endpoint announcements of unknown participants", LUMOLOG_ERR, ERR_NOENT, RX_GROUP_DISCOVERY},
    {"endpoint withdrawals by another participant ignored", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"withdrawals of unknown endpoints", LUMOLOG_ERR, ERR_NOENT, RX_GROUP_DISCOVERY},
    {"requests for unknown endpoint announcements", LUMOLOG_ERR, ERR_FAULT, RX_GROUP_DISCOVERY},
    {"remote endpoints without a free proxy", LUMOLOG_ERR, ERR_NOMEM, RX_GROUP_DISCOVERY},
    {"remote writers not taken", LUMOLOG_ERR, ERR_FAULT, RX_GROUP_DISCOVERY},
    {"static remote endpoints without room", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"static endpoint properties of an unknown status", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"malformed static endpoint properties", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"participant withdrawals by another participant ignored", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"recorder announcements ignored", LUMOLOG_WARN, 0, RX_GROUP_DISCOVERY},
    {"announcements without a locator on the master link", LUMOLOG_ERR, ERR_NOENT,
     RX_GROUP_DISCOVERY},
    {"announcements of participants not on the admission list", LUMOLOG_INFO, 0,
     RX_GROUP_NOT_ALLOWED},
    {"new participants over their source's admission rate", LUMOLOG_WARN, 0, RX_GROUP_RATE},
    {"new participants refused for lack of room", LUMOLOG_ERR, ERR_NOMEM, RX_GROUP_POOL_FULL},
    {"remote participants displaced by newcomers", LUMOLOG_INFO, 0, RX_GROUP_DISPLACED},
    {"newcomers with the name of a live participant", LUMOLOG_INFO, 0, RX_GROUP_CONFLICT},
    {"participants replaced after a restart", LUMOLOG_INFO, 0, RX_GROUP_RESTART},
    {"acknacks of unknown readers dropped", LUMOLOG_INFO, 0, RX_GROUP_SUBMSG},
    {"remote participants refused for lack of timers", LUMOLOG_ERR, ERR_NOMEM, RX_GROUP_POOL_FULL},
    {"fragmented samples not received", LUMOLOG_WARN, 0, RX_GROUP_SAMPLE},
    {"messages of known participants from another source dropped", LUMOLOG_WARN, 0,
     RX_GROUP_SOURCE},
    {"reliable readers that followed their writer back", LUMOLOG_WARN, 0, RX_GROUP_SUBMSG},
    {"fragmented samples too large for their reader", LUMOLOG_WARN, 0, RX_GROUP_SAMPLE},
    {"fragments numbered past their sample", LUMOLOG_WARN, 0, RX_GROUP_SUBMSG},
    {"fragments whose sizes do not add up", LUMOLOG_WARN, 0, RX_GROUP_SUBMSG},
    {"fragments resent with different bytes", LUMOLOG_WARN, 0, RX_GROUP_SAMPLE},
    {"fragmented samples without a reassembly buffer", LUMOLOG_WARN, 0, RX_GROUP_SAMPLE},
};

#define RX_FAULT_LOG_(kind, fmt, ...)                                                              \
    do {                                                                                           \
        switch (RX_FAULT_DESC[kind].level) {                                                       \
        case LUMOLOG_ERR:                                                                          \
            pr_err(RX_FAULT_DESC[kind].err, fmt, ##__VA_ARGS__);                                   \
            break;                                                                                 \
        case LUMOLOG_WARN:                                                                         \
            pr_warn(fmt, ##__VA_ARGS__);                                                           \
            break;                                                                                 \
        default:                                                                                   \
            pr_info(fmt, ##__VA_ARGS__);                                                           \
            break;                                                                                 \
        }                                                                                          \
    } while (0)

/* One event of `kind` in the set `faults` (null: the program's): its own
 * line at most once a second, else a summary, else nothing. */
#define pr_rx(faults, kind, fmt, ...)                                                              \
    do {                                                                                           \
        struct lumo_log_limit* rx_l_ = rx_faults_record((faults), (kind));                         \
        uint32_t rx_p_ = 0;                                                                        \
        switch (lumo_log_limit_event(rx_l_, lumo_log_limit_now_ms(), &rx_p_)) {                    \
        case LUMO_LOG_LIMIT_LINE:                                                                  \
            RX_FAULT_LOG_(kind, fmt, ##__VA_ARGS__);                                               \
            break;                                                                                 \
        case LUMO_LOG_LIMIT_SUMMARY:                                                               \
            RX_FAULT_LOG_(kind, LUMO_LOG_LIMIT_SUMMARY_FMT, RX_FAULT_DESC[kind].what,              \
                          (unsigned)rx_p_, (unsigned)lumo_log_limit_count(rx_l_));                 \
            break;                                                                                 \
        default:                                                                                   \
            break;                                                                                 \
        }                                                                                          \
    } while (0)

/* One event of a kind logged only the first time. */
#define pr_rx_once(faults, kind, fmt, ...)                                                         \
    do {                                                                                           \
        if (rx_faults_first((faults), (kind))) RX_FAULT_LOG_(kind, fmt, ##__VA_ARGS__);            \
    } while (0)

#endif /* __cplusplus */

#endif

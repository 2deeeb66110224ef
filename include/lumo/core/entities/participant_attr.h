/* Constant configuration of one participant, emitted by the configuration
 * generator. */
#ifndef LUMO_CORE_ENTITIES_PARTICIPANT_ATTR_H
#define LUMO_CORE_ENTITIES_PARTICIPANT_ATTR_H

#include <stddef.h>
#include <stdint.h>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/qos/qos.h"
#include "lumo/core/transport/transport.h"
#include "lumo/lumo_opts.h"
#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Endpoint discovery kinds. */
#define DYNAMIC_EDP 0
#define STATIC_EDP 1

struct participant_discovery_attr {
    duration_t lease_duration;                 /* announced lease */
    duration_t lease_duration_announce_period; /* SPDP period after the initial phase */
    duration_t initial_announce_period;
    uint16_t initial_announce_count;   /* announcements at the initial period */
    uint16_t edp_type;                 /* DYNAMIC_EDP or STATIC_EDP */
    struct heartbeat_policy hb_policy; /* of the built-in writers */
};

/* One entry of the admission list: a remote participant is admitted when it
 * matches every part an entry has (its name, the network its announcement
 * came from). */
struct ptcp_admission_entry {
    const char* name;   /* participant name; null: any */
    uint8_t network[4]; /* source network, with prefix_len leading bits */
    uint8_t prefix_len; /* 0..32 */
    uint8_t has_network;
};

/* Admission of new remote participants. A zeroed record admits everyone at
 * any rate. */
struct participant_admission_attr {
    size_t allow_num; /* 0: every participant may be admitted */
    const struct ptcp_admission_entry* allow;
    uint16_t rate;  /* new participants per second and source address; 0: no limit */
    uint16_t burst; /* admitted at once from a source that was quiet; at least 1 */
};

/* Files of authentication and access control, read at start-up by the
 * security module (paths as the program opens them). The private key is
 * read, used and wiped; it is never logged. */
struct participant_security_attr {
    const char* identity_ca;          /* PEM certificate of the identity CA */
    const char* identity_certificate; /* PEM certificate of this participant */
    const char* private_key;          /* PEM private key of that certificate */
    const char* permissions_ca;       /* PEM certificate of the permissions CA */
    const char* governance;           /* S/MIME signed governance document */
    const char* permissions;          /* S/MIME signed permissions document */
};

struct participant_attr {
    char name[MAX_PARTICIPANT_NAME_LENGTH];
    uint8_t domain_id;
    uint8_t max_readers;
    uint8_t max_writers;
    uint8_t max_timers;    /* blocks of the timer pool */
    uint8_t max_proxies;   /* blocks of the remote-participant pool */
    size_t max_topic_size; /* largest in-memory sample of any topic */
    struct transport_info trans_info;
    struct participant_discovery_attr discovery;
    uint8_t reader_num;
    uint8_t writer_num;
    uint8_t static_reader_num;
    uint8_t static_writer_num;
    const struct reader_attr* reader_attrs;
    const struct writer_attr* writer_attrs;
    const struct endpoint_attr* static_reader_attrs; /* remote endpoints known in advance */
    const struct endpoint_attr* static_writer_attrs;
    struct reader* readers; /* entity objects, pre-built with their pools */
    struct writer* writers;
    size_t preferred_list_num;
    const char* const* preferred_list; /* preferred remote participants by name */
    /* Remote participants (by name) whose announcement may name them the
     * recorder that receives mirrored traffic; none when empty. */
    size_t recorder_list_num;
    const char* const* recorder_list;
    /* Remote participants (by name) whose diagnostic queries are answered;
     * nobody's when empty. */
    size_t diag_list_num;
    const char* const* diag_list;
    struct participant_admission_attr admission;
    /* Authentication and access control; null: off. */
    const struct participant_security_attr* security;
};
typedef struct participant_attr participant_attr_t;

#ifdef __cplusplus
}
#endif

#endif

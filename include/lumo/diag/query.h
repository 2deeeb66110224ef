/* Diagnostic queries: the command kinds a monitoring tool sends to the
 * diagnostic request reader, the records the replies carry, and the monitoring
 * side's request writer and reply parser (core/diag/query_interface.cpp).
 *
 * Requests and replies are CDR, little-endian. A reply payload starts with the
 * 60-byte header (QUERY_HEADER_LENGTH) that echoes the request's identity and
 * command; byte 0 is 1 while more reply messages follow. */
#ifndef LUMO_DIAG_QUERY_H
#define LUMO_DIAG_QUERY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/rte/Rte_Dds_Types.h" /* rtps_guid */

#ifdef __cplusplus
extern "C" {
#endif

/* Command kinds (int32 on the wire). */
#define GET_PTCP_WR_INFO 0x40001001   /* all local writers and readers */
#define GET_WR_MATCH_GUIDS 0x40001002 /* the remote endpoints matched with one endpoint */
#define GET_W_SEND_INFO 0x40001003    /* send counters of a writer */
#define GET_R_RECV_INFO 0x40001004    /* receive counters of a reader */
#define GET_TOPIC_INFO 0x40001005     /* the one local endpoint of a topic */

/* Reply header: 8 + 16 + 8 + 16 + 4 + 1 + 3 + 4 bytes. */
#define HEADER_LENGTH 60
#define QUERY_HEADER_LENGTH HEADER_LENGTH
/* Largest reply message of the endpoint list. */
#define MAX_DIAG_LENGTH 1024
/* What the monitoring side's parser keeps of one reply. */
#define MAX_WR_NUM 200
#define MAX_MATCH_NUM 10

/* Bounds of the strings of a request, NUL included. */
#define QUERY_REQUEST_STRING_MAX 256
#define QUERY_TOPIC_NAME_MAX 64
#define QUERY_TYPE_NAME_MAX 128
#define QUERY_PTCP_NAME_MAX 64

enum statistic_entity_type {
    STATICTIC_ENTITY_WRITER = 0,
    STATICTIC_ENTITY_READER = 1,
};

struct writer_reader_info {
    uint8_t type; /* statistic_entity_type */
    int32_t matched;
    struct rtps_guid guid;
    char topic_name[QUERY_TOPIC_NAME_MAX];
    char type_name[QUERY_TYPE_NAME_MAX];
};

struct send_info {
    uint32_t send_payload_length_avg;
    uint32_t send_count;
    uint32_t send_throughput;
    int64_t last_pkt_timestamp;
    int64_t first_pkt_timestamp;
};

struct recv_info {
    uint32_t recv_count_size;
    struct rtps_guid recv_count_guid;
    uint64_t recv_count;
    uint32_t lost_count_size;
    struct rtps_guid lost_count_guid;
    uint64_t lost_count;
    uint32_t avg_latancy_size;
    uint32_t avg_throughput_size;
    uint32_t last_pkt_timestamp_size;
    uint32_t first_pkt_timestamp_size;
    uint32_t take_count_total;
    uint32_t untake_count;
    uint32_t rejected_count;
};

struct topic_info {
    uint8_t type; /* statistic_entity_type */
    struct rtps_guid guid;
    uint32_t send_count;
    uint32_t recv_count;
    uint32_t lost_count;
    uint32_t rejected_count;
    char ptcp_name[QUERY_PTCP_NAME_MAX];
};

/* ---- the monitoring side ---- */

/* What a request asks: the command and its target (a GUID for the first four
 * commands, a topic name for GET_TOPIC_INFO). */
struct query_request {
    struct rtps_guid writer_guid; /* the requester's request writer */
    struct rtps_guid reader_guid; /* the requester's reply reader */
    int32_t sn_high;
    uint32_t sn_low;
    int32_t command;
    struct rtps_guid target;
    char topic_name[QUERY_TOPIC_NAME_MAX];
};

/* The fixed part of every reply. */
struct query_reply_header {
    bool more;       /* another reply message follows */
    int32_t sn_high; /* the request's sequence number */
    uint32_t sn_low;
    int32_t command;
};

/* One reply message, parsed. `count` is what the message announced, `kept`
 * the entries stored (at most MAX_WR_NUM / MAX_MATCH_NUM); `has_body` is
 * false for a header-only reply (the participant found nothing). */
struct query_reply {
    struct query_reply_header header;
    bool has_body;
    uint32_t count;
    uint32_t kept;
    union {
        struct writer_reader_info endpoints[MAX_WR_NUM];
        struct rtps_guid matches[MAX_MATCH_NUM];
        struct send_info send;
        struct recv_info recv;
        struct topic_info topic;
    } body;
};

/* Writes a request payload (requester GUIDs, sequence number, command and
 * target) at the stream's cursor: true when all of it fitted. */
struct lumo_cdr;
bool query_interface_serialize_request(struct lumo_cdr* cdr, const struct query_request* req);
/* Reads one reply payload. False when it is shorter than its header, a
 * string overruns its bound or the payload, or the body is cut short. */
bool query_interface_parse_reply(const uint8_t* payload, size_t size, struct query_reply* out);

/* A DATA submessage found in a received message. */
struct query_data_view {
    size_t submsg_offset; /* of the DATA's submessage header in the message */
    size_t submsg_end;    /* offset behind the DATA */
    bool little_endian;   /* the DATA's E flag */
    uint16_t extra_flags;
    struct rtps_entity_id reader_id;
    struct rtps_entity_id writer_id;
    int32_t sn_high;
    uint32_t sn_low;
    const uint8_t* payload; /* serialized payload (inline QoS skipped), or null */
    size_t payload_size;
};

/* The next DATA submessage of an RTPS message from *offset on (0 at the
 * start: the header is checked and skipped); *offset moves past it. False at
 * the end or at the first malformed submessage. */
bool query_interface_next_data(const uint8_t* msg, size_t len, size_t* offset,
                               struct query_data_view* out);

#ifdef __cplusplus
}
#endif

#endif

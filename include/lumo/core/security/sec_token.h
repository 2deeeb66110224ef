/* Security tokens (DataHolder: a class id, properties and binary
 * properties) and the participant generic message of the stateless
 * built-in endpoints that carries them during a handshake, as CDR. A read
 * token refers into the received bytes (nothing is copied); lengths and
 * counts are checked against the bytes present and the fixed tables. The
 * writer always writes little-endian. Plain C layout. */
#ifndef LUMO_CORE_SECURITY_SEC_TOKEN_H
#define LUMO_CORE_SECURITY_SEC_TOKEN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter ids of the SPDP announcement of an authenticated participant. */
#define PID_IDENTITY_TOKEN 0x1001u
#define PID_PERMISSIONS_TOKEN 0x1002u
#define PID_PARTICIPANT_SECURITY_INFO 0x1005u
#define PID_IDENTITY_STATUS_TOKEN 0x1006u

/* The stateless built-in endpoints that carry the handshake. */
#define ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER 0x000201c3u
#define ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER 0x000201c4u

/* Class ids. */
#define SEC_AUTH_CLASS_ID "DDS:Auth:PKI-DH:1.0"
#define SEC_AUTH_REQUEST_CLASS_ID "DDS:Auth:PKI-DH:1.0+AuthReq"
#define SEC_HANDSHAKE_REQUEST_CLASS_ID "DDS:Auth:PKI-DH:1.0+Req"
#define SEC_HANDSHAKE_REPLY_CLASS_ID "DDS:Auth:PKI-DH:1.0+Reply"
#define SEC_HANDSHAKE_FINAL_CLASS_ID "DDS:Auth:PKI-DH:1.0+Final"
#define SEC_ACCESS_CLASS_ID "DDS:Access:Permissions:1.0"
#define SEC_GENERIC_MESSAGE_CLASS_AUTH "dds.sec.auth"
#define SEC_GENERIC_MESSAGE_CLASS_AUTH_REQUEST "dds.sec.auth_request"

/* A byte range of a received message; text without its terminator. */
struct sec_bytes {
    const uint8_t* p;
    uint32_t n;
};

struct sec_token_prop {
    struct sec_bytes name;
    struct sec_bytes value;
};

struct sec_token {
    struct sec_bytes class_id;
    uint8_t prop_count;
    uint8_t bin_count;
    struct sec_token_prop props[LUMO_SEC_TOKEN_PROPS];
    struct sec_token_prop bins[LUMO_SEC_TOKEN_PROPS];
};

/* A CDR cursor over received bytes; alignment counts from buf. */
struct sec_cdr_in {
    const uint8_t* buf;
    uint32_t len;
    uint32_t pos;
    bool little_endian;
    bool ok; /* sticky: false after the first fault */
};

void sec_cdr_in_init(struct sec_cdr_in* in, const uint8_t* buf, uint32_t len, bool little_endian);

/* Reads one DataHolder at the cursor. Property names and values must be
 * terminated strings; class id and names must not be empty. */
bool sec_token_read(struct sec_cdr_in* in, struct sec_token* out);
/* The value of a property (binary when bin), or false when absent. */
bool sec_token_find(const struct sec_token* t, const char* name, bool bin, struct sec_bytes* value);
/* True when a text equals a terminated string. */
bool sec_bytes_is(struct sec_bytes b, const char* s);

/* Participant generic message: who sent it, to whom, what it answers, the
 * kind of message and its token (handshake messages carry exactly one). */
struct sec_generic_message {
    uint8_t source_guid[16];
    int64_t sequence_number;
    uint8_t related_source_guid[16];
    int64_t related_sequence_number;
    uint8_t destination_participant_guid[16];
    uint8_t destination_endpoint_guid[16];
    uint8_t source_endpoint_guid[16];
    struct sec_bytes message_class_id;
    struct sec_token token;
};

/* Reads a generic message from a serialized payload (its 4-byte
 * encapsulation header first: CDR_BE or CDR_LE); false when malformed or
 * when it does not carry exactly one token. */
bool sec_generic_message_read(const uint8_t* payload, uint32_t len,
                              struct sec_generic_message* out);

/* Writes little-endian CDR into a caller's buffer. */
struct sec_cdr_out {
    uint8_t* buf;
    uint32_t cap;
    uint32_t pos;
    bool ok; /* sticky: false once something did not fit */
};

void sec_cdr_out_init(struct sec_cdr_out* out, uint8_t* buf, uint32_t cap);
/* A DataHolder: class id, then the properties and binary properties given
 * as name/value pairs (names terminated strings; property values terminated
 * strings, binary values of their length). */
struct sec_token_entry {
    const char* name;
    const uint8_t* value;
    uint32_t len; /* binary values; text values use their string length */
};
bool sec_token_write(struct sec_cdr_out* out, const char* class_id,
                     const struct sec_token_entry* props, uint32_t prop_count,
                     const struct sec_token_entry* bins, uint32_t bin_count);
/* A sequence of binary properties alone, as the handshake hashes and signs
 * them. */
bool sec_binprops_write(struct sec_cdr_out* out, const struct sec_token_entry* bins,
                        uint32_t bin_count);
/* A generic message payload in two steps, for a token written by its own
 * writer: begin writes all before the token and gives the cursor to write
 * it with; end takes what was written into out. */
bool sec_generic_message_begin(struct sec_cdr_out* out, const struct sec_generic_message* m,
                               struct sec_cdr_out* body);
bool sec_generic_message_end(struct sec_cdr_out* out, const struct sec_cdr_out* body);
/* A whole generic message payload: the encapsulation header (CDR_LE), the
 * fixed part from m (its class id and token are not used: the class is
 * "dds.sec.auth") and one token from the class id
 * and entries given. */
bool sec_generic_message_write(struct sec_cdr_out* out, const struct sec_generic_message* m,
                               const char* class_id, const struct sec_token_entry* props,
                               uint32_t prop_count, const struct sec_token_entry* bins,
                               uint32_t bin_count);

#ifdef __cplusplus
}
#endif

#endif

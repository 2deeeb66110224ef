/* Type plug-ins: the descriptor through which the middleware knows a user
 * type, and the serialized payload that its functions fill and read. */
#ifndef LUMO_CORE_CDR_TYPE_PLUGIN_H
#define LUMO_CORE_CDR_TYPE_PLUGIN_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the encapsulation header in front of every serialized sample. */
#define SERIALIZED_PAYLOAD_HEADER_SIZE 4

struct serialized_payload {
    uint32_t recv_size; /* serialized bytes, header included */
    uint32_t length;    /* capacity of data */
    uint8_t* data;      /* header, then the CDR body */
};

typedef bool (*type_plugin_serialize_fn)(void* sample, struct serialized_payload* payload);
typedef bool (*type_plugin_deserialize_fn)(void* sample, struct serialized_payload* payload);
typedef uint32_t (*type_plugin_type_size_fn)(void);

struct type_plugin {
    const char* name; /* IDL scopes joined by "::" */
    type_plugin_serialize_fn serialize;
    type_plugin_deserialize_fn deserialize;
    type_plugin_type_size_fn type_size;
    char crc16[MAX_CRC16_LENGTH];
    uint32_t sample_size; /* sizeof the record deserialize fills; 0: not told */
};

/* Layout of a generated record in serialization order, flattened over nested
 * structures and arrays: lets tools and tests walk any generated type. */
struct type_plugin_field {
    uint32_t offset;        /* byte offset in the record (a sequence: of its elements) */
    uint32_t count;         /* primitive: consecutive elements; string: capacity with NUL;
                               sequence: its bound */
    uint8_t size;           /* primitive or element size 1, 2, 4 or 8; 0 for a string */
    uint8_t sequence;       /* 1: a bounded sequence, elements in use given by its length */
    uint32_t length_offset; /* sequence: byte offset of its uint32 length in the record */
};

/* One entry per generated type with a descriptor. */
struct type_plugin_entry {
    const struct type_plugin* plugin;
    uint32_t sample_size;                   /* sizeof the record */
    uint32_t size_constant;                 /* the generated <T>_SIZE */
    const struct type_plugin_field* fields; /* null for large arrays of structures */
    uint32_t field_count;
};

#ifdef __cplusplus
}
#endif

#endif

/* Small types and limits shared by the whole core. */
#ifndef LUMO_CORE_TYPES_H
#define LUMO_CORE_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/rtps/time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entity kinds (last byte of an entity id). */
#define USER_DEFINED_UNKNOWN 0x00
#define USER_DEFINED_WRITER_WITH_KEY 0x02
#define USER_DEFINED_WRITER_WITHOUT_KEY 0x03
#define USER_DEFINED_READER_WITHOUT_KEY 0x04
#define USER_DEFINED_READER_WITH_KEY 0x07
#define BUILD_IN_UNKNOWN 0xc0
#define BUILD_IN_PARTICIPANT 0xc1
#define BUILD_IN_WRITER_WITH_KEY 0xc2
#define BUILD_IN_WRITER_WITHOUT_KEY 0xc3
#define BUILD_IN_READER_WITHOUT_KEY 0xc4
#define BUILD_IN_READER_WITH_KEY 0xc7
#define VENDOR_SPEC_UNKNOWN 0x40
#define VENDOR_SPEC_PARTICIPANT 0x41
#define VENDOR_SPEC_WRITER_WITH_KEY 0x42
#define VENDOR_SPEC_WRITER_WITHOUT_KEY 0x43
#define VENDOR_SPEC_READER_WITHOUT_KEY 0x44
#define VENDOR_SPEC_READER_WITH_KEY 0x47

/* 8-bit handle of a timer slot; TIMER_DESC_INVALID names no timer. */
typedef uint8_t timer_desc_t;

/* INSTANCE_INVALID names no instance. */
typedef int8_t instance_id;

#ifdef __cplusplus
}
#endif

#endif

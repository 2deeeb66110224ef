/* One home for the wire layout that several modules patch or read in place:
 * how constant wire objects are defined, the message header's size and the
 * offsets inside the submessages. Offsets count from the first byte of the
 * submessage, its 4-byte header included. */
#ifndef LUMO_RTPS_WIRE_H
#define LUMO_RTPS_WIRE_H

/* Constant objects. C++ gets compile-time constants; C one copy per unit. */
#ifndef LUMO_WIRE_CONST
#ifdef __cplusplus
#define LUMO_WIRE_CONST inline constexpr
#else
#define LUMO_WIRE_CONST static const __attribute__((unused))
#endif
#endif

#define RTPS_HEADER_SIZE 20

/* DATA: extra flags, reader id, and the fixed part up to the payload. */
#define DATA_EXTRA_FLAGS_OFFSET 4
#define DATA_READER_ID_OFFSET 8
#define DATA_FIXED_SIZE 24

/* HEARTBEAT: reader id, and its whole size (ids, two numbers, count). */
#define HEARTBEAT_READER_ID_OFFSET 4
#define HEARTBEAT_SIZE 32

/* INFO_E2E: the CRC behind the length. */
#define INFO_E2E_CRC_OFFSET 8

#endif

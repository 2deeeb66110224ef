/* What the echo server and client share: the loop period, the body formats
 * and the command-line number parser.
 *
 * Bodies are CDR, little-endian:
 *   RPC_TYPE_NORM_REQ    string text        -> RPC_TYPE_NORM_RES string text
 *   RPC_TYPE_STREAM_REQ  string "count N"   -> N x RPC_TYPE_STREAM_RES
 *                                              (uint32 i, string "part i of N"),
 *                                              then RPC_TYPE_STREAM_STOP (uint32 N)
 *   anything else                           -> RPC_TYPE_FAIL (int32 RPC_ERRNO_INVALID) */
#ifndef RPC_ECHO_H
#define RPC_ECHO_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumo/core/netio/utils.h"
#include "lumo_aux/lumo_cmdline.h"
#include "rpc/rpc.h"

#define ECHO_LOOP_PERIOD_MS 5u
#define ECHO_DEFAULT_PORT 7650u
#define ECHO_COUNT_MAX 1000u
#define ECHO_TEXT_MAX 256u
#define ECHO_FRAME_MAX 512u
#define ECHO_RX_BUFFER 4096u
#define ECHO_EXIT_USAGE 2
#define ECHO_BODY_LEN_OFFSET 12u /* of the header field body_len */

/* An option with a value: IPv4 address text (`address` set) or a whole
 * number in [lo, hi]. */
struct echo_option {
    const char* name;
    const char** address;
    uint32_t* number;
    uint32_t lo, hi;
};

/* 0 to run, 1 after --help, ECHO_EXIT_USAGE for a bad command line. */
static inline int echo_parse_options(int argc, char** argv, const struct echo_option* opts,
                                     size_t n_opts, void (*usage)(FILE*, const char*))
{
    for (int i = 1; i < argc; i += 2) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout, argv[0]);
            return 1;
        }
        const struct echo_option* o = NULL;
        for (size_t k = 0; k < n_opts && o == NULL; k++)
            if (strcmp(a, opts[k].name) == 0) o = &opts[k];
        if (o == NULL) {
            fprintf(stderr, "%s: unknown option '%s'\n", argv[0], a);
            usage(stderr, argv[0]);
            return ECHO_EXIT_USAGE;
        }
        const char* val = i + 1 < argc ? argv[i + 1] : NULL;
        uint8_t addr[4];
        const bool ok =
            val != NULL && (o->address != NULL ? lumo_inet_aton(val, addr) == 1
                                               : lumo_parse_u32(val, o->lo, o->hi, o->number));
        if (!ok) {
            fprintf(stderr, "%s: bad or missing value for %s\n", argv[0], a);
            return ECHO_EXIT_USAGE;
        }
        if (o->address != NULL) *o->address = val;
    }
    return 0;
}

/* Starts a message in `buf`; the body follows through `s`. */
static inline bool echo_frame_begin(lumo_cdr_t* s, uint8_t* buf, uint32_t size, uint32_t msg_type,
                                    uint32_t sn)
{
    mcdr_init_buffer(s, buf, size);
    return rpc_header_serialize(s, msg_type, sn, 0) == 0;
}

/* Patches the body length in; the message size, or 0 if anything failed. */
static inline uint32_t echo_frame_end(lumo_cdr_t* s)
{
    if (mcdr_buffer_has_error(s)) return 0;
    const uint32_t total = (uint32_t)mcdr_buffer_length(s);
    lumo_cdr_t len;
    mcdr_init_buffer_offset(&len, mcdr_get_buffer(s), total, ECHO_BODY_LEN_OFFSET);
    return mcdr_serialize_uint32_t(&len, total - RPC_HEADER_SIZE) ? total : 0;
}

#endif

/* Admission of new remote participants: the configured admission list
 * (participant names and source networks) and a bounded rate of newcomers
 * per source address, so that one sender cannot fill the pool of remote
 * participants faster than idle ones give way (participant_attr.admission).
 *
 * Source addresses are IPv4 addresses as 32-bit words in network order (the
 * bytes a.b.c.d in memory order); 0 stands for a message without one (local
 * channel, IPC). */
#ifndef LUMO_CORE_DISCOVERY_PTCP_ADMISSION_H
#define LUMO_CORE_DISCOVERY_PTCP_ADMISSION_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct participant;

/* Sources with an account of their own; newcomers from any further source
 * share one more. */
#define PTCP_ADMISSION_SOURCES 8

struct ptcp_admission_source {
    uint32_t addr;
    uint32_t at_ms;         /* when credit was last brought up to date */
    uint32_t credit;        /* admissions in thousandths */
    uint32_t credit_repeat; /* the same for newcomers that announced before */
    uint8_t used;
};

struct ptcp_admission {
    struct ptcp_admission_source src[PTCP_ADMISSION_SOURCES + 1]; /* the last one is shared */
    /* Prefixes of newcomers heard lately (lumo_opts.h): two generations of
     * bits, `seen_cur` the one being filled since `seen_at_ms`. */
    uint8_t seen[2][LUMO_ADMISSION_SEEN_BITS / 8];
    uint32_t seen_salt; /* 0: not drawn yet */
    uint32_t seen_at_ms;
    uint32_t seen_count; /* prefixes recorded in the current generation */
    uint8_t seen_cur;
};

/* The participant named `name` (may be empty) whose announcement came from
 * src_addr is on the admission list, or the list is empty. */
bool ptcp_admission_allowed(const struct participant* ptcp, const char* name, uint32_t src_addr);
/* Records a newcomer's prefix (12 bytes) at now_ms and tells whether it
 * repeats: it was recorded in the previous generation already. */
bool ptcp_admission_repeats(struct participant* ptcp, const uint8_t prefix[12], uint32_t now_ms);
/* A newcomer from src_addr may be admitted now (its source has credit; a
 * repeating one has a credit of its own first); charge takes one admission
 * off that credit once it was. */
bool ptcp_admission_ready(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms,
                          bool repeats);
void ptcp_admission_charge(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms,
                           bool repeats);
/* Forgets every source: all have their full burst again. */
void ptcp_admission_reset(struct participant* ptcp);

#ifdef __cplusplus
}
#endif

#endif

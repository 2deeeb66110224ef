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

#ifdef __cplusplus
extern "C" {
#endif

struct participant;

/* Sources with an account of their own; newcomers from any further source
 * share one more. */
#define PTCP_ADMISSION_SOURCES 8

struct ptcp_admission_source {
    uint32_t addr;
    uint32_t at_ms;  /* when credit was last brought up to date */
    uint32_t credit; /* admissions in thousandths */
    uint8_t used;
};

struct ptcp_admission {
    struct ptcp_admission_source src[PTCP_ADMISSION_SOURCES + 1]; /* the last one is shared */
};

/* The participant named `name` (may be empty) whose announcement came from
 * src_addr is on the admission list, or the list is empty. */
bool ptcp_admission_allowed(const struct participant* ptcp, const char* name, uint32_t src_addr);
/* A newcomer from src_addr may be admitted now (its source has credit);
 * charge takes one admission off the credit once it was. */
bool ptcp_admission_ready(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms);
void ptcp_admission_charge(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms);
/* Forgets every source: all have their full burst again. */
void ptcp_admission_reset(struct participant* ptcp);

#ifdef __cplusplus
}
#endif

#endif

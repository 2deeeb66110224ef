/* Time-based number for identifiers; not a pseudo-random sequence. */
#ifndef LUMO_UTILS_RAND_H
#define LUMO_UTILS_RAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* (seconds << 16) | nanoseconds of the current time, in 32 bits. */
uint32_t lumo_rand(void);

#ifdef __cplusplus
}
#endif

#endif

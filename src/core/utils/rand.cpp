/*
 * Mixes the current seconds and nanoseconds into one 32-bit value.
 */
#include "lumo/utils/rand.h"

#include "lumo/utils/time.h"

extern "C" uint32_t lumo_rand(void)
{
    int32_t sec = 0;
    uint32_t nsec = 0;
    lumo_get_time(&sec, &nsec);
    return ((uint32_t)sec << 16) | nsec;
}

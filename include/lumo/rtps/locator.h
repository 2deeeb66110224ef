/* Wire form of a locator. Kinds, ports and the internal record live with
 * the transports. */
#ifndef LUMO_RTPS_LOCATOR_H
#define LUMO_RTPS_LOCATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 24 bytes in this order; an IPv4 address is the last 4 bytes of address. */
struct rtps_locator {
    uint32_t kind;
    uint32_t port;
    uint8_t address[16];
};

/* PID, length, locator: what one locator parameter takes in a list. */
#define UDR_BUFF_SIZE_PER_LOCATOR (2 + 2 + 24)

#ifdef __cplusplus
static_assert(sizeof(struct rtps_locator) == 24, "locator wire size");
}
#endif

#endif

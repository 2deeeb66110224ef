/* Port: the inter-processor channel of the IPC transport.
 *
 * Core to host (application thread): open and close the channel, send one
 * message. The host side forwards a send to the driver's j6_ipc_lumo_sendto.
 * Host to core (the driver's receive context: the socket thread on the POSIX
 * host, an interrupt on a chip): one call per received message. It copies
 * the message before it returns, never blocks and never logs; the driver
 * calls it from one context at a time.
 *
 * On a chip the driver is the platform's; the POSIX host brings one over a
 * Unix-domain datagram socket (src/adapter/posix/src/lumo_adapter_ipc_uds.cpp).
 * A build without a driver links defaults that open nothing and send
 * nothing. */
#ifndef LUMO_PORT_IPC_H
#define LUMO_PORT_IPC_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- core to host ---- */

/* Opens the channel between this program's end `local_name` and the peer's
 * end `peer_name` (host names: on POSIX a socket path, or an abstract name
 * written with a leading '@'). 0, or a negative error that the host has
 * logged. Opening an open channel closes it first. */
int32_t lumo_ipc_j6m_open(const char* local_name, const char* peer_name);
/* Closes the channel; once it returns, no receive indication of it runs.
 * Closing a closed channel does nothing. */
void lumo_ipc_j6m_close(void);
/* One message of `size` bytes (at most LUMO_IPC_TXBUFSIZE) to the peer:
 * 0, or a negative error. */
int32_t lumo_ipc_j6m_send(const uint8_t* buff, uint16_t size);

/* ---- the driver, behind the host side ---- */

int32_t j6_ipc_lumo_open(const char* local_name, const char* peer_name);
void j6_ipc_lumo_close(void);
/* 0 when the message left whole, or was lost on the way as a datagram can
 * be (the peer not there, or without room); negative when it could not be
 * sent at all. */
int32_t j6_ipc_lumo_sendto(const uint8_t* buff, uint16_t size);

/* ---- host to core ---- */

/* Results of the receive indication. */
#define LUMO_IPC_RX_QUEUED 0  /* handed to the transport */
#define LUMO_IPC_RX_IGNORED 1 /* no IPC transport exists: nothing done */
/* Anything else is a negative error: the message was dropped and counted
 * (-ERR_MSGSIZE longer than the receive buffer, -ERR_NOBUFS ring full,
 * -ERR_INVALID no data). */

/* The driver's entry for each received message. */
int32_t j6_ipc_lumo_rx_indication(const uint8_t* data, uint32_t len);
/* The same, as a flag: true when the message was not queued. */
bool lumo_ipc_j6m_rx_indication(const uint8_t* buff, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif

/* The IPC buffer sizes answer to both their names, whichever one a build
 * sets. Compiled three times by the build: with nothing set, with the
 * specified name set and with the older J6M name set. */
#include "lumo/lumo_opts.h"

#ifndef IPC_EXPECT_TX
#define IPC_EXPECT_TX 4090
#define IPC_EXPECT_RX 4090
#endif

_Static_assert(LUMO_IPC_TXBUFSIZE == IPC_EXPECT_TX, "LUMO_IPC_TXBUFSIZE");
_Static_assert(LUMO_IPC_RXBUFSIZE == IPC_EXPECT_RX, "LUMO_IPC_RXBUFSIZE");
_Static_assert(LUMO_IPC_J6M_TXBUFSIZE == IPC_EXPECT_TX, "LUMO_IPC_J6M_TXBUFSIZE");
_Static_assert(LUMO_IPC_J6M_RXBUFSIZE == IPC_EXPECT_RX, "LUMO_IPC_J6M_RXBUFSIZE");

int ipc_opts_check(void);
int ipc_opts_check(void)
{
    return LUMO_IPC_TXBUFSIZE;
}

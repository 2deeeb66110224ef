/* The port and options headers as a C11 translation unit sees them: a host
 * written in C implements this interface. Compiling the file is the check. */
#include "lumo/lumo_opts.h"
#include "lumo/port/console.h"
#include "lumo/port/ipc.h"
#include "lumo/port/mutex.h"
#include "lumo/port/net.h"
#include "lumo/port/net_ind.h"
#include "lumo/port/sys.h"

_Static_assert(SOCKET_FD_INVALID == 255, "socket id 255 names no socket");
_Static_assert(ADAPTER_SOCKET_NUM <= SOCKET_FD_INVALID, "host socket ids stay below 255");
_Static_assert(LUMO_MUTEX_NUM == 3, "log, heap and socket layer");
_Static_assert(LUMO_IPC_RX_QUEUED == 0 && LUMO_IPC_RX_IGNORED != 0, "non-zero: not queued");

int port_c11_check(void);

int port_c11_check(void)
{
    lumo_heap_region_t end = {0, 0};
    return (int)end.size + (int)LUMO_NET_E_OK + (int)LUMO_LOG_LEVEL_DISABLE;
}

/* Host side of the IPC transport: the core's calls of lumo/port/ipc.h go to
 * the driver's entries (j6_ipc_lumo_*). */
#include "lumo/port/ipc.h"

#include "lumo/errno.h"

extern "C" int32_t lumo_ipc_j6m_open(const char* local_name, const char* peer_name)
{
    const int32_t rc = j6_ipc_lumo_open(local_name, peer_name);
    return rc > 0 ? -ERR_SOCK : rc;
}

extern "C" void lumo_ipc_j6m_close(void)
{
    j6_ipc_lumo_close();
}

extern "C" int32_t lumo_ipc_j6m_send(const uint8_t* buff, uint16_t size)
{
    if (buff == nullptr || size == 0) return -1;
    if (size > LUMO_IPC_TXBUFSIZE) return -ERR_MSGSIZE;
    const int32_t rc = j6_ipc_lumo_sendto(buff, size);
    return rc > 0 ? -ERR_SEND : rc;
}

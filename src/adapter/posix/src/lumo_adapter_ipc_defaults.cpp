/* Defaults of the IPC driver's entries for a build without a driver: the
 * channel opens, and what is sent goes nowhere. The POSIX host's driver
 * (lumo_adapter_ipc_uds.cpp) replaces them. */
#include "lumo/port/ipc.h"
#include "lumo/utils/weak.h"

extern "C" {

LUMO_WEAK int32_t j6_ipc_lumo_open(const char* local_name, const char* peer_name)
{
    (void)local_name;
    (void)peer_name;
    return 0;
}

LUMO_WEAK void j6_ipc_lumo_close(void) {}

LUMO_WEAK int32_t j6_ipc_lumo_sendto(const uint8_t* buff, uint16_t size)
{
    (void)buff;
    (void)size;
    return 0;
}

} /* extern "C" */

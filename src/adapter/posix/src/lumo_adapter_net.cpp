/*
 * Closes sockets by id, ignoring ids without a valid entry, and reports every address as ready.
 */
#include "adapter_socket.h"
#include "lumo/port/net.h"

extern "C" bool lumo_net_is_ready(uint32_t address)
{
    (void)address;
    return true;
}

extern "C" void lumo_socket_close(uint16_t id)
{
    adapter_socket* entry = adapter_socket_get(id);
    if (!adapter_socket_is_invalid(entry)) adapter_socket_free(entry);
}

/* Orderly stop on SIGINT and SIGTERM: the handler only records the signal;
 * the program's loop reads it, ends, and tears its participant down, so that
 * peers are told it left instead of waiting for its lease. */
#include <signal.h>
#include <string.h>

#include "lumo_aux/lumo_aux.h"

namespace
{

volatile sig_atomic_t stop_signal;

void on_stop_signal(int sig)
{
    stop_signal = sig;
}

} // namespace

extern "C" int32_t lumo_stop_on_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: a blocking wait returns and the loop looks at the flag. */
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
    return 0;
}

extern "C" int lumo_stop_requested(void)
{
    return stop_signal;
}

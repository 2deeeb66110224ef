/* Default of the hook called after every printed log line: nothing. An
 * application replaces it by defining a function of the same name. */
#include "lumo/utils/log.h"
#include "lumo/utils/weak.h"

extern "C" LUMO_WEAK void lumo_log_print_post(lumo_log_t level, const char* message)
{
    (void)level;
    (void)message;
}

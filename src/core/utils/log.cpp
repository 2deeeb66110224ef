#include "lumo/utils/log.h"

#include <stdarg.h>
#include <stdio.h>

#include "lumo/port/mutex.h"

namespace {

/* Host level of each message level, plus one. */
const lumo_log_t log_level_trans_tab[6] = {
    LUMO_LOG_LEVEL_FATAL, LUMO_LOG_LEVEL_ERROR, LUMO_LOG_LEVEL_WARN,
    LUMO_LOG_LEVEL_INFO,  LUMO_LOG_LEVEL_DEBUG, LUMO_LOG_LEVEL_VERBOSE,
};

char log_line[LUMOLOG_LINE_SIZE];

/* One line (format, print, post hook) is one critical section under
 * LUMO_MUTEX_LOG. The mutex is recursive, so a post hook which logs does not
 * deadlock. */
int log_depth; /* guarded by LUMO_MUTEX_LOG */

} // namespace

extern "C" uint32_t lumo_error_code(int32_t err)
{
    /* Absolute value in unsigned arithmetic: INT32_MIN must not overflow. */
    uint32_t mag = err < 0 ? 0u - (uint32_t)err : (uint32_t)err;
    return LUMOLOG_CATEGORY | LUMOLOG_MODULE | (mag & 0xFFFFu);
}

extern "C" void lumo_log_output(int level, const char* fmt, ...)
{
    if (level < 0 || level > 5 || fmt == nullptr) return;
    lumo_log_t host = log_level_trans_tab[level];

    lumo_mutex_lock(LUMO_MUTEX_LOG);
    /* A line logged from inside the post hook would overwrite the line the
     * hook is still reading: it gets its own buffer and no second hook call. */
    char nested[LUMOLOG_LINE_SIZE];
    char* buf = log_depth == 0 ? log_line : nested;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, LUMOLOG_LINE_SIZE, fmt, ap);
    va_end(ap);
    lumo_log_print(host, buf);
    if (log_depth == 0) {
        log_depth++;
        lumo_log_print_post(host, buf);
        log_depth--;
    }
    lumo_mutex_unlock(LUMO_MUTEX_LOG);
}

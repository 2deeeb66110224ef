/* Port, core to host: the console.
 *
 * The logger (lumo/utils/log.h) calls lumo_log_print once per line that
 * passes the build threshold, on the thread that logs (application or socket
 * thread), holding LUMO_MUTEX_LOG: calls never overlap. The host adds colour
 * and a local time stamp, writes the line and flushes; there is no result and
 * the printer must not log. */
#ifndef LUMO_PORT_CONSOLE_H
#define LUMO_PORT_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Levels of the printer. */
typedef enum {
    LUMO_LOG_LEVEL_DISABLE = 0,
    LUMO_LOG_LEVEL_FATAL = 1,
    LUMO_LOG_LEVEL_ERROR = 2,
    LUMO_LOG_LEVEL_WARN = 3,
    LUMO_LOG_LEVEL_INFO = 4,
    LUMO_LOG_LEVEL_DEBUG = 5,
    LUMO_LOG_LEVEL_VERBOSE = 6,
} lumo_log_t;

/* Colour, time stamp, message, reset, line break. */
void lumo_log_print(lumo_log_t level, const char* buffer);

/* Local wall-clock time used for the stamp; tests may replace the source. */
typedef struct {
    int year, month, day, hour, minute, second, millisecond;
} lumo_log_time;
typedef void (*lumo_log_clock_fn)(lumo_log_time* out);
void lumo_log_set_clock(lumo_log_clock_fn fn); /* null restores the wall clock */

#ifdef __cplusplus
}
#endif

#endif

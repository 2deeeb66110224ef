/* Log forms: one line per message, tag, composite code, function and line. */
#ifndef LUMO_UTILS_LOG_H
#define LUMO_UTILS_LOG_H

#include <stdint.h>

#include "lumo/errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMOLOG_FATAL 0
#define LUMOLOG_ERR 1
#define LUMOLOG_WARN 2
#define LUMOLOG_INFO 3
#define LUMOLOG_DBG 4
#define LUMOLOG_VERB 5

#ifndef LUMOLOG_LEVEL
#define LUMOLOG_LEVEL LUMOLOG_INFO
#endif

#define LUMOLOG_CATEGORY (0x04u << 24)
#define LUMOLOG_MODULE_DEFAULT (0x00u << 16)
#ifndef LUMOLOG_MODULE
#define LUMOLOG_MODULE LUMOLOG_MODULE_DEFAULT
#endif

/* Host levels of the printer. */
typedef enum {
    LUMO_LOG_LEVEL_DISABLE = 0,
    LUMO_LOG_LEVEL_FATAL = 1,
    LUMO_LOG_LEVEL_ERROR = 2,
    LUMO_LOG_LEVEL_WARN = 3,
    LUMO_LOG_LEVEL_INFO = 4,
    LUMO_LOG_LEVEL_DEBUG = 5,
    LUMO_LOG_LEVEL_VERBOSE = 6,
} lumo_log_t;

#define LUMOLOG_TAG "LUMO"
#define LUMOLOG_LINE_SIZE 255

uint32_t lumo_error_code(int32_t err);
void lumo_log_output(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Host printer: colour, time stamp, message, reset, line break. */
void lumo_log_print(lumo_log_t level, const char* buffer);
/* Called after every printed line; the default does nothing. An application
 * replaces it by defining a function of the same name. */
void lumo_log_print_post(lumo_log_t level, const char* message);

/* Local wall-clock time used for the stamp; tests may replace the source. */
typedef struct {
    int year, month, day, hour, minute, second, millisecond;
} lumo_log_time;
typedef void (*lumo_log_clock_fn)(lumo_log_time* out);
void lumo_log_set_clock(lumo_log_clock_fn fn); /* null restores the wall clock */

#define pr_comm(level, fmt, ...)                                  \
    do {                                                          \
        if ((level) <= LUMOLOG_LEVEL) lumo_log_output((level), fmt, ##__VA_ARGS__); \
    } while (0)

#define LUMOLOG_TAG_F "[" LUMOLOG_TAG "/F] "
#define LUMOLOG_TAG_E "[" LUMOLOG_TAG "/E] "
#define LUMOLOG_TAG_W "[" LUMOLOG_TAG "/W] "
#define LUMOLOG_TAG_I "[" LUMOLOG_TAG "/I] "
#define LUMOLOG_TAG_D "[" LUMOLOG_TAG "/D] "
#define LUMOLOG_TAG_V "[" LUMOLOG_TAG "/V] "

#define pr_fal(err_code, fmt, ...)                                                          \
    pr_comm(LUMOLOG_FATAL, LUMOLOG_TAG_F "[0x%07X] [%s:%d] " fmt, lumo_error_code(err_code), \
            __func__, __LINE__, ##__VA_ARGS__)
#define pr_err(err_code, fmt, ...)                                                        \
    pr_comm(LUMOLOG_ERR, LUMOLOG_TAG_E "[0x%07X] [%s:%d] " fmt, lumo_error_code(err_code), \
            __func__, __LINE__, ##__VA_ARGS__)
#define pr_warn(fmt, ...) \
    pr_comm(LUMOLOG_WARN, LUMOLOG_TAG_W "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define pr_info(fmt, ...) \
    pr_comm(LUMOLOG_INFO, LUMOLOG_TAG_I "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

/* Below the build threshold these expand to nothing, arguments included. */
#if LUMOLOG_LEVEL >= LUMOLOG_DBG
#define pr_debug(fmt, ...) \
    pr_comm(LUMOLOG_DBG, LUMOLOG_TAG_D "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) \
    do {                   \
    } while (0)
#endif
#if LUMOLOG_LEVEL >= LUMOLOG_VERB
#define pr_verb(fmt, ...) \
    pr_comm(LUMOLOG_VERB, LUMOLOG_TAG_V "[%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#else
#define pr_verb(fmt, ...) \
    do {                  \
    } while (0)
#endif

#ifdef __cplusplus
}
#endif

#endif

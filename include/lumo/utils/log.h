/* Log forms: one line per message, tag, composite code, function and line. */
#ifndef LUMO_UTILS_LOG_H
#define LUMO_UTILS_LOG_H

#include <stdint.h>

#include "lumo/errno.h"
#include "lumo/lumo_opts.h"
#include "lumo/port/console.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMOLOG_FATAL 0
#define LUMOLOG_ERR 1
#define LUMOLOG_WARN 2
#define LUMOLOG_INFO 3
#define LUMOLOG_DBG 4
#define LUMOLOG_VERB 5
/* The threshold LUMOLOG_LEVEL is a build option (lumo/lumo_opts.h). */
LUMO_STATIC_ASSERT(LUMOLOG_LEVEL >= LUMOLOG_FATAL && LUMOLOG_LEVEL <= LUMOLOG_VERB,
                   "LUMOLOG_LEVEL names a message level");

#define LUMOLOG_CATEGORY (0x04u << 24)
#define LUMOLOG_MODULE_DEFAULT (0x00u << 16)

#define LUMOLOG_TAG "LUMO"

uint32_t lumo_error_code(int32_t err);
void lumo_log_output(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Called after every printed line; the default does nothing. An application
 * replaces it by defining a function of the same name. */
void lumo_log_print_post(lumo_log_t level, const char* message);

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

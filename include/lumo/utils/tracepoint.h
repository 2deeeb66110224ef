/* Checkpoints: named places in the code where registered callbacks run, for
 * tracing and test harnesses. Register and unregister only while no
 * checkpoint can fire (at start-up); callbacks run on the thread that passes
 * the checkpoint. */
#ifndef LUMO_UTILS_TRACEPOINT_H
#define LUMO_UTILS_TRACEPOINT_H

#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"
#include "lumo/utils/lumo_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*checkpoint_cb_t)(const void* buff, int32_t size);

/* What a callback receives as buff. */
struct checkpoint_args {
    const char* key; /* source file of the checkpoint */
    int32_t id;      /* source line */
    void* args;      /* optional parameter */
};

/* Owned by the registrant; kept sorted by num, equal nums in registration order. */
struct checkpoint {
    uint32_t num;
    const char* str;
    checkpoint_cb_t fn;
    struct lumo_list list;
};

/* Sum of the characters taken as signed 8-bit values; 0 for null. */
uint32_t checkpoint_covert_tag(const char* str);
/* 0, or -1 for null or an entry that is already registered. */
int32_t checkpoint_register(struct checkpoint* cp);
/* 0, or -1 for null or an entry that is not registered. */
int32_t checkpoint_unregister(struct checkpoint* cp);
/* Calls the callbacks registered for num in order until one returns 0 (then 0);
 * -1 when an entry with a larger num is reached first; 0 at the end. */
int32_t checkpoint_hook(uint32_t num, const char* key, int32_t id, void* args);
/* The fn of the first entry named str, else checkpoint_hook_default. */
checkpoint_cb_t checkpoint_find_fn(const char* str);
int32_t checkpoint_hook_default(const void* buff, int32_t size);

#if CHECKPOINT_ENABLE
#define CHECKPOINT_HOOK(num) ((void)checkpoint_hook((num), __FILE__, __LINE__, NULL))
#ifdef __cplusplus
/* checkpoint_covert_tag of a literal, at compile time: the data path pays
 * neither a once-only guard nor its run-time library. */
constexpr uint32_t checkpoint_tag_of(const char* str)
{
    uint32_t sum = 0;
    for (; *str != '\0'; str++)
        sum += (uint32_t)(int32_t)(int8_t)*str;
    return sum;
}
#define CHECKPOINT_PARAM(str, param)                                                               \
    do {                                                                                           \
        constexpr uint32_t lumo_cp_tag_ = checkpoint_tag_of(str);                                  \
        (void)checkpoint_hook(lumo_cp_tag_, __FILE__, __LINE__, (void*)(param));                   \
    } while (0)
/* Function-local statics of C++ are initialised once, thread-safely. */
#define CHECKPOINT_STRING(str)                                                                     \
    do {                                                                                           \
        static const checkpoint_cb_t lumo_cp_fn_ = checkpoint_find_fn(str);                        \
        (void)lumo_cp_fn_(NULL, 0);                                                                \
    } while (0)
#else
#define CHECKPOINT_PARAM(str, param)                                                               \
    do {                                                                                           \
        static uint32_t lumo_cp_tag_ = 0;                                                          \
        if (lumo_cp_tag_ == 0) lumo_cp_tag_ = checkpoint_covert_tag(str);                          \
        (void)checkpoint_hook(lumo_cp_tag_, __FILE__, __LINE__, (void*)(param));                   \
    } while (0)
#define CHECKPOINT_STRING(str)                                                                     \
    do {                                                                                           \
        static checkpoint_cb_t lumo_cp_fn_ = NULL;                                                 \
        if (lumo_cp_fn_ == NULL) lumo_cp_fn_ = checkpoint_find_fn(str);                            \
        (void)lumo_cp_fn_(NULL, 0);                                                                \
    } while (0)
#endif
#define CHECKPOINT_LABEL(str) CHECKPOINT_PARAM(str, NULL)
#else
#define CHECKPOINT_HOOK(num) ((void)0)
#define CHECKPOINT_PARAM(str, param) ((void)0)
#define CHECKPOINT_LABEL(str) ((void)0)
#define CHECKPOINT_STRING(str) ((void)0)
#endif

#ifdef __cplusplus
}
#endif

#endif

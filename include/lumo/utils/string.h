/* Memory and string helpers with the standard routines' behaviour; null
 * pointers and zero sizes are tolerated where the standard leaves them
 * undefined. */
#ifndef LUMO_UTILS_STRING_H
#define LUMO_UTILS_STRING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* lumo_memcpy(void* dest, const void* src, size_t size);
void lumo_memzero(void* mem, size_t size);
int32_t lumo_memcmp(const void* left, const void* right, size_t size);
void* lumo_memmove(void* dest, const void* src, size_t size);
void* lumo_memchr(const void* s, int c, size_t n);
/* 0 for null. */
size_t lumo_strlen(const char* s);
/* -1 when either argument is null. */
int32_t lumo_strcmp(const char* left, const char* right);
/* -1 when either argument is null. */
int32_t lumo_strncmp(const char* left, const char* right, size_t num);
char* lumo_strcpy(char* dest, const char* src);
char* lumo_strncpy(char* dest, const char* src, size_t n);
char* lumo_strcat(char* dest, const char* src);

#ifdef __cplusplus
}
#endif

#endif

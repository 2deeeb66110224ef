/*
 * Wraps the C library's memory and string calls with C linkage. The sized memory calls return
 * early on size 0, the length and compare calls accept null, and the string copy calls pass
 * straight through.
 */
#include "lumo/utils/string.h"

#include <string.h>

extern "C" void* lumo_memcpy(void* dest, const void* src, size_t size)
{
    // Even for 0 bytes memcpy expects valid pointers, so an empty buffer held as null must not
    // reach it.
    if (size == 0) return dest;
    return memcpy(dest, src, size);
}

extern "C" void lumo_memzero(void* mem, size_t size)
{
    if (size != 0) memset(mem, 0, size);
}

extern "C" int32_t lumo_memcmp(const void* left, const void* right, size_t size)
{
    if (size == 0) return 0;
    return memcmp(left, right, size);
}

extern "C" void* lumo_memmove(void* dest, const void* src, size_t size)
{
    if (size == 0) return dest;
    return memmove(dest, src, size);
}

extern "C" void* lumo_memchr(const void* s, int c, size_t n)
{
    if (n == 0) return nullptr;
    return const_cast<void*>(memchr(s, c, n));
}

extern "C" size_t lumo_strlen(const char* s)
{
    return s == nullptr ? 0 : strlen(s);
}

extern "C" int32_t lumo_strcmp(const char* left, const char* right)
{
    // Null on either side gives -1, even when both are null, so -1 does not prove an order.
    if (left == nullptr || right == nullptr) return -1;
    return strcmp(left, right);
}

extern "C" int32_t lumo_strncmp(const char* left, const char* right, size_t num)
{
    if (left == nullptr || right == nullptr) return -1;
    return strncmp(left, right, num);
}

extern "C" char* lumo_strcpy(char* dest, const char* src)
{
    return strcpy(dest, src);
}

extern "C" char* lumo_strncpy(char* dest, const char* src, size_t n)
{
    return strncpy(dest, src, n);
}

extern "C" char* lumo_strcat(char* dest, const char* src)
{
    return strcat(dest, src);
}

/* The fixed arena of the cryptographic library: every allocation OpenSSL
 * makes (its start-up, loaded certificates and documents, handshakes) is
 * served from LUMO_SEC_ARENA_SIZE static bytes. When they run out the
 * library's call fails and the failure is counted; nothing else of the
 * process is touched. Plain C layout. */
#ifndef LUMO_SECURITY_SEC_ARENA_H
#define LUMO_SECURITY_SEC_ARENA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sec_arena_stats {
    uint32_t size;     /* bytes of the arena */
    uint32_t used;     /* bytes in use now, block headers included */
    uint32_t peak;     /* the most in use at once */
    uint32_t failures; /* requests that found no room */
};

/* Routes the library's allocations into the arena. It must come before any
 * other call into the library; later it fails (-1) and the library keeps
 * the allocator it started with. Calling it again after success is 0. */
int32_t sec_arena_init(void);
/* True once the library allocates from the arena. */
bool sec_arena_active(void);
void sec_arena_stats_get(struct sec_arena_stats* out);

/* The allocator itself, for its tests: alloc/realloc/free over the arena,
 * null when there is no room (counted). */
void* sec_arena_alloc(uint32_t size);
void* sec_arena_realloc(void* p, uint32_t size);
void sec_arena_free(void* p);

#ifdef __cplusplus
}
#endif

#endif

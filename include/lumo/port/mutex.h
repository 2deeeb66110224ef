/* Port, core to host: the core's locks.
 *
 * A fixed set of mutexes named by id. The host has them ready before the
 * first call (no creation call, nothing that can fail). Each is recursive:
 * the thread holding one may take it again and releases it as often.
 * The core takes them on the application thread and on the socket thread
 * (inside the indications of lumo/port/net_ind.h), in the order NETIO, HEAP,
 * LOG and never the reverse. An id out of range does nothing. */
#ifndef LUMO_PORT_MUTEX_H
#define LUMO_PORT_MUTEX_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LUMO_MUTEX_LOG = 0,   /* one log line: format, print, post hook */
    LUMO_MUTEX_HEAP = 1,  /* the private heap (the socket thread allocates on TCP accept) */
    LUMO_MUTEX_NETIO = 2, /* the socket layer's table and TCP records */
    LUMO_MUTEX_NUM
} lumo_mutex_id_t;

void lumo_mutex_lock(lumo_mutex_id_t id);
void lumo_mutex_unlock(lumo_mutex_id_t id);

#ifdef __cplusplus
}

/* Holds one mutex for a scope. */
struct lumo_mutex_guard {
    explicit lumo_mutex_guard(lumo_mutex_id_t mutex) : id(mutex)
    {
        lumo_mutex_lock(id);
    }
    ~lumo_mutex_guard()
    {
        lumo_mutex_unlock(id);
    }
    lumo_mutex_guard(const lumo_mutex_guard&) = delete;
    lumo_mutex_guard& operator=(const lumo_mutex_guard&) = delete;
    const lumo_mutex_id_t id;
};
#endif

#endif

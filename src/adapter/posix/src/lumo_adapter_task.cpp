/* Processor hooks and the core's mutexes on POSIX threads. */
#include <pthread.h>

#include <atomic>

#include "lumo/port/mutex.h"
#include "lumo/port/sys.h"

namespace
{

pthread_mutex_t mutexes[LUMO_MUTEX_NUM];
pthread_once_t mutexes_once = PTHREAD_ONCE_INIT;

/* Made on first use, so that a line logged while statics are still being
 * constructed finds its mutex ready. */
void mutexes_init()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    for (auto& m : mutexes)
        pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
}

bool valid(lumo_mutex_id_t id)
{
    return (unsigned)id < (unsigned)LUMO_MUTEX_NUM;
}

} // namespace

extern "C" void lumo_irq_disable(void) {}
extern "C" void lumo_irq_enable(void) {}

extern "C" void lumo_smp_mb(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

extern "C" void lumo_mutex_lock(lumo_mutex_id_t id)
{
    if (!valid(id)) return;
    pthread_once(&mutexes_once, mutexes_init);
    pthread_mutex_lock(&mutexes[id]);
}

extern "C" void lumo_mutex_unlock(lumo_mutex_id_t id)
{
    if (!valid(id)) return;
    pthread_mutex_unlock(&mutexes[id]);
}

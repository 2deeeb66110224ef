#include <stdlib.h>

#include "lumo_aux/lumo_aux.h"

extern "C" void lumo_event_init(lumo_event* event)
{
    if (event == nullptr) return;
    pthread_mutex_init(&event->lock, nullptr);
    pthread_cond_init(&event->cond, nullptr);
    event->event = 0;
    event->waiters = 0;
}

extern "C" void lumo_event_deinit(lumo_event* event)
{
    if (event == nullptr) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->lock);
}

extern "C" lumo_event* lumo_event_create(void)
{
    auto* event = static_cast<lumo_event*>(malloc(sizeof(lumo_event)));
    lumo_event_init(event);
    return event;
}

extern "C" void lumo_event_destroy(lumo_event* event)
{
    lumo_event_deinit(event);
    free(event);
}

/* Raises merge: only the raise that finds nothing pending can find the waiter
 * asleep, so only that one signals, and after the unlock, so that the woken
 * thread does not run straight into the lock still held by the raiser. */
extern "C" void lumo_event_send(lumo_event* event, uint32_t ev)
{
    if (event == nullptr) return;
    pthread_mutex_lock(&event->lock);
    const bool wake = event->event == 0 && ev != 0 && event->waiters != 0;
    event->event |= ev;
    pthread_mutex_unlock(&event->lock);
    if (wake) pthread_cond_signal(&event->cond);
}

extern "C" uint32_t lumo_event_wait(lumo_event* event)
{
    if (event == nullptr) return 0;
    pthread_mutex_lock(&event->lock);
    while (event->event == 0) {
        event->waiters++;
        pthread_cond_wait(&event->cond, &event->lock);
        event->waiters--;
    }
    const uint32_t taken = event->event;
    event->event = 0;
    pthread_mutex_unlock(&event->lock);
    return taken;
}

extern "C" uint32_t lumo_event_take(lumo_event* event)
{
    if (event == nullptr) return 0;
    pthread_mutex_lock(&event->lock);
    const uint32_t taken = event->event;
    event->event = 0;
    pthread_mutex_unlock(&event->lock);
    return taken;
}

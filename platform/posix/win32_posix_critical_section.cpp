// The critical section of the POSIX layer: a recursive pthread mutex, which
// the serial code holds around its port calls.
#include "platform/posix/win32_posix_internal.h"

#include <pthread.h>

// Caller relies on: the lock can be taken, re-entrantly by the thread holding it.
void InitializeCriticalSection(LPCRITICAL_SECTION lock)
{
    auto* mutex = new pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    lock->layer_state = mutex;
}

// Caller relies on: no other thread holds the lock until the matching Leave.
void EnterCriticalSection(LPCRITICAL_SECTION lock)
{
    if (lock->layer_state)
        pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock->layer_state));
}

// Caller relies on: one Enter of this thread undone.
void LeaveCriticalSection(LPCRITICAL_SECTION lock)
{
    if (lock->layer_state)
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock->layer_state));
}

// Caller relies on: what InitializeCriticalSection set up is freed.
void DeleteCriticalSection(LPCRITICAL_SECTION lock)
{
    auto* mutex = static_cast<pthread_mutex_t*>(lock->layer_state);
    if (!mutex)
        return;
    pthread_mutex_destroy(mutex);
    delete mutex;
    lock->layer_state = nullptr;
}

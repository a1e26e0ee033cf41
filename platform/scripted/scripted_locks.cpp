// Scripted critical sections: re-entrant, one thread, misuse aborts.
#include "platform/scripted/scripted_internal.h"

namespace scripted {

namespace {
// Depths at which the calling thread holds critical sections, summed.
thread_local int held_here = 0;
} // namespace

size_t live_locks()
{
    guard g(st().mutex);
    return st().locks.size();
}

int lock_depth()
{
    guard g(st().mutex);
    return st().locks_held;
}

bool thread_holds_lock()
{
    return held_here > 0;
}

namespace {
lock_object& lock_of(LPCRITICAL_SECTION lock)
{
    auto it = st().locks.find(reinterpret_cast<uintptr_t>(lock ? lock->layer_state : nullptr));
    if (it == st().locks.end())
        misuse("a critical section that was never set up or was deleted");
    return it->second;
}
} // namespace

} // namespace scripted

using namespace scripted;

// The lock can be taken; its memory stays the caller's.
void InitializeCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("InitializeCriticalSection");
    uintptr_t id = new_handle();
    st().locks[id] = lock_object{};
    lock->layer_state = reinterpret_cast<void*>(id);
}

// Taken, re-entrantly for the holder. Another thread would block for ever on
// this one-thread line: the layer aborts instead.
void EnterCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("EnterCriticalSection");
    lock_object& l = lock_of(lock);
    if (l.depth > 0 && l.owner != std::this_thread::get_id())
        misuse("a critical section held by another thread");
    l.owner = std::this_thread::get_id();
    ++l.depth;
    ++st().locks_held;
    ++held_here;
}

// Released once; releasing what this thread does not hold is a fault of the caller.
void LeaveCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("LeaveCriticalSection");
    lock_object& l = lock_of(lock);
    if (l.depth == 0 || l.owner != std::this_thread::get_id())
        misuse("a critical section released that this thread does not hold");
    --l.depth;
    --st().locks_held;
    --held_here;
}

// Gone; it must be free.
void DeleteCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("DeleteCriticalSection");
    if (lock_of(lock).depth != 0)
        misuse("a critical section deleted while held");
    st().locks.erase(reinterpret_cast<uintptr_t>(lock->layer_state));
    lock->layer_state = nullptr;
}

// The handle registry of the POSIX layer: the lock of the registry and of
// every object in it, handles given out and taken back, and CloseHandle.
#include "platform/posix/win32_posix_internal.h"

#include <sched.h>

namespace qbx3172_posix {

namespace {
constexpr uintptr_t max_uses = (UINTPTR_MAX - handle_base) >> (slot_bits + 2);
} // namespace

layer_lock the_registry_lock;
registry_entry registry_entries[max_entries];
size_t registry_capacity = 0;

void layer_lock::lock_contended()
{
    // Holders make only non-blocking calls: a short spin, then give way.
    for (int round = 0;; ++round) {
        if (!held.load(std::memory_order_relaxed) &&
            !held.exchange(true, std::memory_order_acquire))
            return;
        if (round >= 64)
            sched_yield();
    }
}

HANDLE register_object(layer_object* object)
{
    size_t slot = 0;
    while (slot < registry_capacity &&
           (registry_entries[slot].object || registry_entries[slot].uses >= max_uses))
        ++slot;
    if (slot == registry_capacity) {
        if (registry_capacity == max_entries)
            return nullptr;
        ++registry_capacity;
    }
    registry_entry& entry = registry_entries[slot];
    entry.handle = handle_base + (((entry.uses << slot_bits) | slot) << 2);
    entry.object = object;
    ++entry.uses;
    return reinterpret_cast<HANDLE>(entry.handle);
}

layer_object* unregister_object(HANDLE handle)
{
    registry_entry* entry = find_entry(handle);
    if (!entry)
        return nullptr;
    layer_object* object = entry->object;
    entry->object = nullptr;
    return object;
}

} // namespace qbx3172_posix

using namespace qbx3172_posix;

// Caller relies on: the object is gone and a port free to be opened again; an
// outstanding comm wait on a port ends (its event signalled); the handle is
// never valid again.
BOOL CloseHandle(HANDLE object)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    layer_object* found = unregister_object(object);
    if (!found) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (found->kind == object_kind::port) {
        auto* port = static_cast<port_object*>(found);
        if (port->wait_outstanding)
            complete_comm_wait(port, 0);
        if (port->pending != pending_op::none)
            end_pending(port, ERROR_OPERATION_ABORTED);
    } else {
        // A comm wait that still reports into this event signals nothing now.
        auto* event = static_cast<event_object*>(found);
        if (port_object* port = find_port(event->comm_port))
            if (port->wait_event == object)
                port->wait_event = nullptr;
    }
    delete found;
    return TRUE;
}

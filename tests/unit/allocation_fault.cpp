// The nothrow operator new[] of the unit tests: the throwing one's storage,
// so that delete[] (and a sanitizer's bookkeeping) stay as they are.
#include "tests/unit/allocation_fault.h"

#include <cstddef>
#include <new>

namespace {
thread_local bool fail_next = false;
} // namespace

namespace qbx3172_test {

void fail_next_nothrow_array()
{
    fail_next = true;
}

} // namespace qbx3172_test

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (fail_next) {
        fail_next = false;
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

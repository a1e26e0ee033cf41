/* A module that leaks on request, loaded through ctypes by
 * test_leak_through_ctypes.py: a leak of ours made from the interpreter of
 * the python3 suites, which LeakSanitizer must still report under the
 * interpreter's suppressions. */
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static void* lose(size_t size)
{
    char* block = malloc(size);
    if (block)
        memset(block, 0x5a, size);
    return block;
}

/* Allocates size bytes and keeps no pointer to them. */
__attribute__((visibility("default"))) void qbx3172_test_leak(size_t size)
{
    void* volatile block = lose(size);
    block = NULL;
    (void)block;
}

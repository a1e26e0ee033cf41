/* The five calls of a host compiled for Microsoft's toolchain (clang in MSVC
 * mode), linked by lld-link against qbx3172.lib with no C runtime. It is not
 * run: check_import_table.py reads what its import table asks of
 * qbx3172.dll. */
#include <qbx3172.h>

int __stdcall msvc_linked_entry(void)
{
    static uint8_t values[QBX3172_LIGHT_COUNT];
    return qbx3172_initial(0) + qbx3172_set_light(values) + qbx3172_get_light(0) +
           qbx3172_reset_timeouts() + qbx3172_close();
}

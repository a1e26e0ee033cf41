/* A Windows host linked against qbx3172.dll through the MinGW import library,
 * run under Wine by linked_test.py: it includes qbx3172.h and calls the five
 * functions directly, so its import table, not GetProcAddress, finds them.
 *
 *   linked_host.exe
 *
 * Probes, sends the set in which light n has the value n, then calls
 * qbx3172_get_light, qbx3172_reset_timeouts and qbx3172_close; prints one
 * line "NAME RESULT" for each. Exit status 0; the caller compares results
 * and frames. */
#include <stdio.h>

#include <qbx3172.h>

int main(void)
{
    uint8_t values[QBX3172_LIGHT_COUNT];
    for (int n = 0; n < QBX3172_LIGHT_COUNT; ++n)
        values[n] = (uint8_t)n;
    printf("initial %ld\n", (long)qbx3172_initial(0));
    printf("set %ld\n", (long)qbx3172_set_light(values));
    printf("get %ld\n", (long)qbx3172_get_light(0));
    printf("reset %ld\n", (long)qbx3172_reset_timeouts());
    printf("close %ld\n", (long)qbx3172_close());
    return 0;
}

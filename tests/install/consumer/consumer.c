/* A program of a user of the installed library: found through pkg-config or
 * find_package, linked against libqbx3172.so, run against a controller.
 * Probes, sends one set (value n on light n times 5, so the last lights go
 * above 200), closes; prints each result; exit status 0 when all are 0. */
#include <qbx3172.h>
#include <stdio.h>

int main(void)
{
    uint8_t values[QBX3172_LIGHT_COUNT];
    for (int n = 0; n < QBX3172_LIGHT_COUNT; ++n)
        values[n] = (uint8_t)(n * 5);
    qbx3172_result found = qbx3172_initial(0);
    qbx3172_result sent = qbx3172_set_light(values);
    qbx3172_result closed = qbx3172_close();
    printf("initial %d\nset %d\nclose %d\n", (int)found, (int)sent, (int)closed);
    return found == qbx3172_result_ok && sent == qbx3172_result_ok && closed == 0 ? 0 : 1;
}

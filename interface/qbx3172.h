/* qbx3172: driver for the QBX3172 light controller on a serial port.
 *
 * The host calls these functions one at a time, from one thread. Each runs on
 * the caller's thread and returns when its work is done.
 *
 *   qbx3172_initial          finds the controller on COM1 to COM4 and keeps
 *                            its port open: 0, 9 or 10.
 *   qbx3172_set_light        sends 43 light values: 0 to 4.
 *   qbx3172_get_light        does nothing: always 0.
 *   qbx3172_reset_timeouts   re-arms the link after a time-out: always 0.
 *   qbx3172_close            closes the port: always 0.
 *
 * On 32-bit Windows the module is qbx3172.dll, and these are its exports 1 to 5,
 * undecorated, in the system's standard calling convention (the callee removes
 * its arguments). The x64 build of qbx3172.dll, for 64-bit hosts, has the same
 * exports by the same names and ordinals, in x64's one calling convention.
 *
 * COM1 to COM4: on Windows the system's COM ports. On Linux COMn is the device
 * that the environment variable QBX3172_COMn names, read at each opening, and
 * /dev/ttyS<n-1> where it is unset: one of those may be the machine's console,
 * so a host should set all four (set but empty is no port). installing.md
 * tells more (docs/ of the sources; /usr/share/doc/libqbx3172-dev/).
 */
#ifndef QBX3172_H
#define QBX3172_H

#include <stdint.h>

#if defined(_WIN32)
#define QBX3172_CALL __stdcall
#else
#define QBX3172_CALL
#endif

#if defined(QBX3172_BUILDING_LIBRARY) && !defined(_WIN32)
#define QBX3172_EXPORT __attribute__((visibility("default")))
#else
#define QBX3172_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Light values in a set, in the host's numbering 0 to 42. */
#define QBX3172_LIGHT_COUNT 43

/* The ports the probe tries: COM1 to COM4. */
#define QBX3172_PORT_COUNT 4

typedef int32_t qbx3172_result;

enum {
    qbx3172_result_ok = 0,          /* probe found the controller; set accepted */
    qbx3172_result_not_ready = 1,   /* link not armed, nothing sent; or the last
                                        attempt timed out, or the controller
                                        answered "T" to it: the link is disarmed */
    qbx3172_result_reply_o = 2,     /* last attempt answered "O" */
    qbx3172_result_reply_e = 3,     /* last attempt answered "E" */
    qbx3172_result_reply_other = 4, /* last attempt answered anything else */
    qbx3172_result_no_answer = 9,   /* some port opened, none accepted the probe */
    qbx3172_result_no_port = 10     /* none of COM1 to COM4 could be opened */
};

/* Probes COM1 to COM4 in turn at 38400 baud, 8N1: on each port that opens it
 * sends a set of zeros twice, and the first port whose controller accepts the
 * second set stays open and armed. Any port held before is closed first. A
 * silent port costs about 1.5 s. The argument is not read. */
QBX3172_EXPORT qbx3172_result QBX3172_CALL qbx3172_initial(int32_t reserved);

/* Sends the 43 values (values above 200 go out as 200) in up to three
 * exchanges. Returns 1 without sending while the link is not armed. */
QBX3172_EXPORT qbx3172_result QBX3172_CALL qbx3172_set_light(const uint8_t* values);

/* Does nothing and returns 0. The argument is not read. */
QBX3172_EXPORT qbx3172_result QBX3172_CALL qbx3172_get_light(int32_t reserved);

/* Arms the link again after a time-out, on the port that is still open. It
 * arms it also when no port is open: sends then time out (result 1). */
QBX3172_EXPORT qbx3172_result QBX3172_CALL qbx3172_reset_timeouts(void);

/* Closes the port and disarms the link. */
QBX3172_EXPORT qbx3172_result QBX3172_CALL qbx3172_close(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX3172_H */

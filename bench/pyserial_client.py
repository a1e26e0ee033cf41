#!/usr/bin/python3
"""The client a user would write with pyserial: purge, write the 45-byte
frame, read the one-byte answer with a time-out.

    pyserial_client.py --device PATH --sets N [--warmup N]

Prints one line: sets= accepted= seconds= user_us= sys_us=
(time and CPU of the measured sets only)."""
import argparse
import resource
import sys
import time

import serial

FRAME_START, FRAME_END, LIGHTS, MAX_VALUE = 0xFD, 0xFE, 43, 200


def exchange(port, frame):
    port.reset_input_buffer()
    port.reset_output_buffer()
    port.write(frame)
    return port.read(1) == b"R"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--device", required=True)
    ap.add_argument("--sets", type=int, required=True)
    ap.add_argument("--warmup", type=int, default=50)
    a = ap.parse_args()

    port = serial.Serial(a.device, 38400, timeout=1.0)
    frame = bytearray(LIGHTS + 2)
    frame[0], frame[-1] = FRAME_START, FRAME_END
    for _ in range(a.warmup):
        exchange(port, frame)

    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.monotonic()
    accepted = 0
    for i in range(a.sets):
        frame[1 + i % LIGHTS] = i % (MAX_VALUE + 1)
        accepted += exchange(port, frame)
    t1 = time.monotonic()
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    print("sets=%d accepted=%d seconds=%.6f user_us=%d sys_us=%d" % (
        a.sets, accepted, t1 - t0,
        round((r1.ru_utime - r0.ru_utime) * 1e6), round((r1.ru_stime - r0.ru_stime) * 1e6)))
    port.close()
    return 0 if accepted == a.sets else 1


if __name__ == "__main__":
    sys.exit(main())

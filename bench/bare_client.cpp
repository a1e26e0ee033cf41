// The floor of one exchange on this system: blocking termios calls only.
// Each exchange flushes both queues, writes the frame and reads the one-byte
// answer with a one-second time-out.
//
//   qbx3172-bench-bare --device PATH --sets N [--warmup N] [--stepwise]
//
// --stepwise: one system call for each step of the library's exchange.
//
// Prints one line: sets= accepted= seconds= user_us= sys_us=
// (time and CPU of the measured sets only).
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "bench/measure.h"
#include "serial/wire.h"

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: qbx3172-bench-bare --device PATH --sets N [--warmup N] [--stepwise]\n");
    exit(2);
}

} // namespace

// One exchange; true when the answer is "R". Not inlined, so that an
// instruction count can be taken of it alone.
extern "C" __attribute__((noinline)) bool bare_exchange(int fd, const uint8_t* frame)
{
    tcflush(fd, TCIOFLUSH);
    if (write(fd, frame, qbx3172::light_frame_size) != qbx3172::light_frame_size)
        return false;
    uint8_t answer = 0;
    return read(fd, &answer, 1) == 1 && answer == qbx3172::status_letter::accepted;
}

// The same exchange with one system call for each step that the library's
// exchange takes: the queue is queried before the wait, after the wake-up and
// after the byte, and the wait is a poll. What a layer that maps each step to
// one call would cost.
extern "C" __attribute__((noinline)) bool stepwise_exchange(int fd, const uint8_t* frame)
{
    int queued = 0;
    ioctl(fd, FIONREAD, &queued); // stale bytes before the request goes out
    tcflush(fd, TCIOFLUSH);
    if (write(fd, frame, qbx3172::light_frame_size) != qbx3172::light_frame_size)
        return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        return false;
    ioctl(fd, FIONREAD, &queued);
    uint8_t answer = 0;
    bool ok = read(fd, &answer, 1) == 1 && answer == qbx3172::status_letter::accepted;
    ioctl(fd, FIONREAD, &queued);
    return ok;
}

int main(int argc, char** argv)
{
    const char* device = nullptr;
    long sets = 0, warmup = 50;
    bool (*exchange)(int, const uint8_t*) = bare_exchange;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--device") && i + 1 < argc)
            device = argv[++i];
        else if (!strcmp(argv[i], "--sets") && i + 1 < argc)
            sets = atol(argv[++i]);
        else if (!strcmp(argv[i], "--warmup") && i + 1 < argc)
            warmup = atol(argv[++i]);
        else if (!strcmp(argv[i], "--stepwise"))
            exchange = stepwise_exchange;
        else
            usage();
    }
    if (!device || sets <= 0)
        usage();

    int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(device);
        return 1;
    }
    termios tio;
    if (tcgetattr(fd, &tio)) {
        perror("tcgetattr");
        return 1;
    }
    cfmakeraw(&tio);
    cfsetspeed(&tio, B38400);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;   // read returns after one byte
    tio.c_cc[VTIME] = 10; // or after 1 s without one
    if (tcsetattr(fd, TCSANOW, &tio)) {
        perror("tcsetattr");
        return 1;
    }

    // The peer checks only the frame's bounds and value range, not the order.
    uint8_t frame[qbx3172::light_frame_size] = {};
    frame[0] = qbx3172::frame_start;
    frame[qbx3172::light_frame_size - 1] = qbx3172::frame_end;

    for (long i = 0; i < warmup; ++i)
        exchange(fd, frame);

    measure m;
    m.start();
    long accepted = 0;
    for (long i = 0; i < sets; ++i) {
        // A new set each time, as a host would send.
        frame[1 + i % qbx3172::light_count] = (uint8_t)(i % (qbx3172::max_light_value + 1));
        accepted += exchange(fd, frame);
    }
    m.print(sets, accepted);
    close(fd);
    return accepted == sets ? 0 : 1;
}

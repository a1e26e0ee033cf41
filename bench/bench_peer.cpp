// A minimal controller for benchmarks: a pty master that answers "R" to every
// light frame, at once or paced like a real line. It does nothing else, so it
// never sets the pace itself.
//
//   qbx3172-bench-peer [--link PATH] [--baud N] [--answer-count N] [--silent]
//
// Prints "pty: /dev/pts/N" on stdout first; at SIGINT or SIGTERM prints
// "frames: N answers: M" on stderr and exits 0.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "serial/wire.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: qbx3172-bench-peer [--link PATH] [--baud N] "
                    "[--answer-count N] [--silent]\n");
    exit(2);
}

void add_ns(timespec& t, int64_t ns)
{
    t.tv_nsec += ns % 1000000000;
    t.tv_sec += ns / 1000000000 + t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
}

} // namespace

int main(int argc, char** argv)
{
    const char* link_path = nullptr;
    long baud = 0;
    long answer_count = -1; // answers left before going silent; -1: no end
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--link") && i + 1 < argc)
            link_path = argv[++i];
        else if (!strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = atol(argv[++i]);
        else if (!strcmp(argv[i], "--answer-count") && i + 1 < argc)
            answer_count = atol(argv[++i]);
        else if (!strcmp(argv[i], "--silent"))
            answer_count = 0;
        else
            usage();
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        perror("posix_openpt");
        return 1;
    }
    const char* slave_path = ptsname(master);
    // Holding the slave open keeps the master readable while clients open and
    // close their end one after another (else the master reads EIO in between).
    int slave = open(slave_path, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        perror(slave_path);
        return 1;
    }
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    if (link_path) {
        unlink(link_path);
        if (symlink(slave_path, link_path)) {
            perror(link_path);
            return 1;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop; // no SA_RESTART: the blocking read returns EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Paced answers are due at exact times: the default timer slack (50 us)
    // would show as a slower line.
    if (baud > 0)
        prctl(PR_SET_TIMERSLACK, 1UL);

    printf("pty: %s\n", slave_path);
    fflush(stdout);

    // Wire time of a frame and its one-byte answer, 10 bits a byte.
    const int64_t wire_ns =
        baud > 0 ? (int64_t)(qbx3172::light_frame_size + 1) * 10 * 1000000000 / baud : 0;
    long frames = 0, answers = 0;
    int pos = 0; // bytes of the current frame seen; 0: waiting for a start byte
    timespec frame_start_time{};
    uint8_t buf[512];
    while (!stop_requested) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EIO) {
                usleep(1000);
                continue;
            }
            perror("read");
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t b = buf[i];
            if (b == qbx3172::frame_start) {
                pos = 1;
                if (wire_ns)
                    clock_gettime(CLOCK_MONOTONIC, &frame_start_time);
                continue;
            }
            if (pos == 0)
                continue;
            if (++pos < qbx3172::light_frame_size) {
                if (b > qbx3172::max_light_value)
                    pos = 0;
                continue;
            }
            pos = 0;
            if (b != qbx3172::frame_end)
                continue;
            ++frames;
            if (answer_count == 0)
                continue;
            if (answer_count > 0)
                --answer_count;
            if (wire_ns) {
                timespec due = frame_start_time;
                add_ns(due, wire_ns);
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR &&
                       !stop_requested) {
                }
            }
            const uint8_t accept = qbx3172::status_letter::accepted;
            if (write(master, &accept, 1) == 1)
                ++answers;
        }
    }
    if (link_path)
        unlink(link_path);
    fprintf(stderr, "frames: %ld answers: %ld\n", frames, answers);
    close(slave);
    close(master);
    return 0;
}

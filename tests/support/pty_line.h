// A pty whose slave the layer opens as a COM port, and whose master the test
// plays the controller on.
#ifndef QBX3172_TESTS_SUPPORT_PTY_LINE_H
#define QBX3172_TESTS_SUPPORT_PTY_LINE_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

struct pty_line {
    int master = -1;
    std::string path;

    pty_line()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            return;
        path = ptsname(master);
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    ~pty_line() { hang_up(); }
    pty_line(const pty_line&) = delete;
    pty_line& operator=(const pty_line&) = delete;

    // The port's own side, opened before the library opens it (the library's
    // opening then keeps out later openers): for calls such as tcflow.
    int open_port_side() const
    {
        return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    void hang_up()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    void send(const std::vector<uint8_t>& bytes) const
    {
        (void)!write(master, bytes.data(), bytes.size());
    }
    // What the port wrote, waiting up to timeout_ms for count bytes.
    std::vector<uint8_t> receive(size_t count, int timeout_ms = 2000) const
    {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            pollfd entry{master, POLLIN, 0};
            if (poll(&entry, 1, timeout_ms) <= 0)
                break;
            uint8_t buffer[256];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
};

// Plays the controller on the master: to each 45-byte frame the next answer
// of the script, then then_answer, while answering is on.
struct controller {
    pty_line& line;
    std::vector<std::string> script;
    std::string then_answer;
    std::atomic<bool> answering{true};
    std::atomic<bool> running{true};
    std::atomic<size_t> frames{0};
    std::thread worker;

    explicit controller(pty_line& l, std::vector<std::string> answers = {}, std::string then = "R")
        : line(l), script(std::move(answers)), then_answer(std::move(then)),
          worker([this] { run(); })
    {
    }
    ~controller()
    {
        running = false;
        worker.join();
    }
    void run()
    {
        size_t count = 0;
        while (running) {
            pollfd entry{line.master, POLLIN, 0};
            if (line.master < 0 || poll(&entry, 1, 20) <= 0) {
                usleep(1000);
                continue;
            }
            uint8_t buffer[256];
            ssize_t n = read(line.master, buffer, sizeof buffer);
            if (n <= 0) {
                usleep(1000);
                continue;
            }
            count += (size_t)n;
            for (; count >= 45; count -= 45) {
                size_t index = frames++;
                const std::string& answer = index < script.size() ? script[index] : then_answer;
                if (answering)
                    line.send(std::vector<uint8_t>(answer.begin(), answer.end()));
            }
        }
    }
};

inline double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

inline double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Polls the count of the port's input queue until it holds count bytes: what
// the line sent has reached the tty. False when a generous bound passes.
inline bool wait_until_queued(HANDLE port, DWORD count, double bound_s = 10.0)
{
    const double deadline = seconds_now() + bound_s;
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (ClearCommError(port, &errors, &status) && status.cbInQue >= count)
            return true;
        if (seconds_now() > deadline)
            return false;
        usleep(1000);
    }
}

// COM1 mapped to path for the life of the object, and the other three to
// paths that do not exist, also when the test runs outside ctest: a probe
// that passes over COM1 never reaches the machine's own serial devices.
struct com1_mapping {
    explicit com1_mapping(const std::string& path)
    {
        setenv("QBX3172_COM1", path.c_str(), 1);
        setenv("QBX3172_COM2", "/nonexistent/com2", 1);
        setenv("QBX3172_COM3", "/nonexistent/com3", 1);
        setenv("QBX3172_COM4", "/nonexistent/com4", 1);
    }
    ~com1_mapping() { setenv("QBX3172_COM1", "/nonexistent/com1", 1); }
};

// Opens COM1 and configures it as the driver does: 38400 8N1, raw.
inline HANDLE open_configured(const char* name = "COM1")
{
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return port;
    COMMTIMEOUTS timeouts{1000, 1000, 1000, 1000, 1000};
    DCB state{};
    if (!SetCommTimeouts(port, &timeouts) || !SetCommMask(port, EV_RXCHAR | EV_RXFLAG) ||
        !GetCommState(port, &state) ||
        !BuildCommDCBA("baud=38400 parity=N data=8 stop=1", &state) ||
        !SetCommState(port, &state)) {
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

#endif // QBX3172_TESTS_SUPPORT_PTY_LINE_H

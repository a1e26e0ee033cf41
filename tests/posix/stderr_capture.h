// Standard error of this process while a capture lives: into a file, as a
// pipe or a journal takes it, or onto a terminal (a pty's slave, raw, so that
// the text is read back byte for byte), as a user sees it.
#ifndef QBX3172_TESTS_POSIX_STDERR_CAPTURE_H
#define QBX3172_TESTS_POSIX_STDERR_CAPTURE_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>

class stderr_capture {
public:
    enum class onto { file, terminal };

    explicit stderr_capture(onto where = onto::file)
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = -1;
        if (where == onto::terminal) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
                fd = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios raw{};
            if (fd >= 0 && tcgetattr(fd, &raw) == 0) {
                cfmakeraw(&raw);
                tcsetattr(fd, TCSANOW, &raw);
            }
            // Held as the library holds a port: a probe elsewhere on this
            // machine that reaches the pty by a stale path passes it over.
            if (fd >= 0)
                flock(fd, LOCK_EX | LOCK_NB);
        } else {
            char name[] = "/tmp/qbx3172-stderr.XXXXXX";
            fd = mkstemp(name);
            path_ = name;
        }
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~stderr_capture() { text(); }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // What was written; standard error is given back. Once.
    std::string text()
    {
        if (saved_ < 0)
            return written_;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        int from = master_ >= 0 ? master_ : open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (master_ >= 0)
            fcntl(master_, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        // The slave is closed: the master reads what it holds, then fails.
        for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;)
            written_.append(buffer, size_t(n));
        close(from);
        if (!path_.empty())
            unlink(path_.c_str());
        return written_;
    }

private:
    int saved_ = -1;
    int master_ = -1;
    std::string path_;
    std::string written_;
};

#endif // QBX3172_TESTS_POSIX_STDERR_CAPTURE_H

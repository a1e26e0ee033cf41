#include "tools/ola/line_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace qbx3172_ola {

namespace {

constexpr size_t most_waiting = 64;
const char clear_live[] = "\r\033[K";

// The whole text, unless the descriptor fails; waits while it is full.
void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            return; // closed or gone: nothing to be done about it here
        }
    }
}

} // namespace

struct line_writer::shared {
    struct line {
        stream s;
        std::string text;
    };
    const int out_fd;
    std::atomic<int> err_fd;
    const std::string prefix;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<line> waiting;
    std::optional<std::string> live;
    uint64_t dropped = 0;
    bool stopping = false;
    bool done = false;
    bool relaying = false; // the relay of standard error runs

    shared(int out, int err, std::string p) : out_fd(out), err_fd(err), prefix(std::move(p)) {}

    void put(stream s, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (waiting.size() >= most_waiting) {
            ++dropped;
        } else {
            waiting.push_back({s, text});
        }
        changed.notify_all();
    }

    // Lines from the pipe until all its writers have closed it.
    void relay(int pipe_fd)
    {
        std::string partial;
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipe_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            partial.append(buf, size_t(n));
            for (size_t end; (end = partial.find('\n')) != std::string::npos;
                 partial.erase(0, end + 1))
                put(stream::err, partial.substr(0, end));
        }
        if (!partial.empty())
            put(stream::err, partial);
        close(pipe_fd);
        std::lock_guard<std::mutex> lock(mutex);
        relaying = false;
        changed.notify_all();
    }

    void run()
    {
        bool drawn = false;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !waiting.empty() || live || dropped; });
            std::deque<line> lines;
            lines.swap(waiting);
            std::optional<std::string> draw;
            draw.swap(live);
            uint64_t lost = dropped;
            dropped = 0;
            bool ending = stopping;
            if (ending && lines.empty() && !lost)
                break;
            lock.unlock();
            if (lost)
                lines.push_back({stream::err, prefix + std::to_string(lost) +
                                                  " lines dropped while the output was held"});
            for (const line& l : lines) {
                if (drawn)
                    write_all(out_fd, clear_live);
                drawn = false;
                write_all(l.s == stream::out ? out_fd : err_fd.load(), l.text + "\n");
            }
            // The live line goes last: a line put after it would clear it.
            if (draw && !ending) {
                write_all(out_fd, clear_live + *draw);
                drawn = true;
            }
            lock.lock();
        }
        if (drawn) {
            lock.unlock();
            write_all(out_fd, clear_live);
            lock.lock();
        }
        done = true;
        changed.notify_all();
    }
};

line_writer::line_writer(int out_fd, int err_fd, std::string prefix)
    : shared_(std::make_shared<shared>(out_fd, err_fd, std::move(prefix)))
{
    std::thread([s = shared_] { s->run(); }).detach();
}

line_writer::~line_writer()
{
    stop(std::chrono::milliseconds{1000});
}

void line_writer::put(stream s, const std::string& text)
{
    shared_->put(s, text);
}

std::string line_writer::relay_standard_error()
{
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0)
        return std::string("fcntl(F_DUPFD_CLOEXEC): ") + strerror(errno);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::string error = std::string("pipe2(): ") + strerror(errno);
        close(saved);
        return error;
    }
    // A full pipe drops a line rather than wait: the relay is behind only
    // when the output is held, and then the writer drops lines too.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (dup2(fds[1], STDERR_FILENO) < 0) {
        std::string error = std::string("dup2(): ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        close(saved);
        return error;
    }
    close(fds[1]);
    relayed_stderr_ = saved;
    shared_->err_fd = saved;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->relaying = true;
    }
    std::thread([s = shared_, fd = fds[0]] { s->relay(fd); }).detach();
    return "";
}

void line_writer::draw(const std::string& live)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->live = live;
    shared_->changed.notify_all();
}

void line_writer::stop(std::chrono::milliseconds grace)
{
    if (stopped_)
        return;
    stopped_ = true;
    auto until = std::chrono::steady_clock::now() + grace;
    if (relayed_stderr_ >= 0) {
        // The pipe's last writer closes: the relay reads what is left, and
        // a write to descriptor 2 from now on goes where it went before.
        fflush(stderr);
        dup2(relayed_stderr_, STDERR_FILENO);
    }
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait_until(lock, until, [this] { return !shared_->relaying; });
    shared_->stopping = true;
    shared_->changed.notify_all();
    shared_->changed.wait_until(lock, until, [this] { return shared_->done; });
}

} // namespace qbx3172_ola

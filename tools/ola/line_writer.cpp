#include "tools/ola/line_writer.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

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
    const int out_fd, err_fd;
    const std::string prefix;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<line> waiting;
    std::optional<std::string> live;
    uint64_t dropped = 0;
    bool stopping = false;
    bool done = false;

    shared(int out, int err, std::string p) : out_fd(out), err_fd(err), prefix(std::move(p)) {}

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
            bool last = stopping && lines.empty() && !lost;
            if (last) break;
            lock.unlock();
            if (lost)
                lines.push_back({stream::err, prefix + std::to_string(lost) +
                                                  " lines dropped while the output was held"});
            for (const line& l : lines) {
                if (drawn) write_all(out_fd, clear_live);
                drawn = false;
                write_all(l.s == stream::out ? out_fd : err_fd, l.text + "\n");
            }
            // The live line goes last: a line put after it would clear it.
            if (draw && !stopping) {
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
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->waiting.size() >= most_waiting) {
        ++shared_->dropped;
        return;
    }
    shared_->waiting.push_back({s, text});
    shared_->changed.notify_all();
}

void line_writer::draw(const std::string& live)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->live = live;
    shared_->changed.notify_all();
}

void line_writer::stop(std::chrono::milliseconds grace)
{
    if (stopped_) return;
    stopped_ = true;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    shared_->changed.wait_for(lock, grace, [this] { return shared_->done; });
}

} // namespace qbx3172_ola

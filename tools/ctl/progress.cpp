#include "tools/ctl/progress.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qbx3172_ctl {

using clock_type = std::chrono::steady_clock;

// A call shorter than this shows nothing.
constexpr auto grace = std::chrono::milliseconds(250);
constexpr auto tick = std::chrono::milliseconds(100);

struct progress_meter::state {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false, quit = false, drawn = false;
    std::string label;
    double limit = 0;
    clock_type::time_point since;
    std::thread worker;

    void run()
    {
        std::unique_lock<std::mutex> hold(lock);
        while (!quit) {
            if (!running) {
                changed.wait(hold);
                continue;
            }
            changed.wait_for(hold, tick);
            if (!running || quit)
                continue;
            auto elapsed = clock_type::now() - since;
            if (elapsed < grace)
                continue;
            double seconds = std::chrono::duration<double>(elapsed).count();
            fprintf(stderr, "\r\033[K%s %.1f s of at most %.1f s", label.c_str(), seconds, limit);
            fflush(stderr);
            drawn = true;
        }
    }
};

progress_meter::progress_meter() : s_(nullptr)
{
    if (!isatty(STDERR_FILENO))
        return;
    s_ = new state;
    s_->worker = std::thread([this] { s_->run(); });
}

progress_meter::~progress_meter()
{
    if (!s_)
        return;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        s_->quit = true;
    }
    s_->changed.notify_all();
    s_->worker.join();
    delete s_;
}

void progress_meter::begin(const std::string& label, double limit_seconds)
{
    if (!s_)
        return;
    std::lock_guard<std::mutex> hold(s_->lock);
    s_->label = label;
    s_->limit = limit_seconds;
    s_->since = clock_type::now();
    s_->running = true;
    s_->changed.notify_all();
}

void progress_meter::end()
{
    if (!s_)
        return;
    std::lock_guard<std::mutex> hold(s_->lock);
    s_->running = false;
    if (s_->drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        s_->drawn = false;
    }
}

} // namespace qbx3172_ctl

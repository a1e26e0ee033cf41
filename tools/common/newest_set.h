// The handoff between a producer of light sets and the one thread that sends
// them: a single slot holding the newest set. A set put while another still
// waits replaces it (counted), so a fast producer never queues sets behind a
// slow wire and an older set never follows a newer one. Closing wakes the
// sender; a set still waiting can be taken after the close, so the last one
// is not lost.
#ifndef QBX3172_TOOLS_COMMON_NEWEST_SET_H
#define QBX3172_TOOLS_COMMON_NEWEST_SET_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qbx3172_tools {

template <class set> class newest_set {
public:
    using clock = std::chrono::steady_clock;
    enum class put_result { placed, replaced, unchanged };

    // Producer: the set waits for the sender, replacing one still waiting.
    put_result put(const set& s)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return place(s);
    }
    // Producer: as put, unless s equals the newest set put; then nothing changes.
    put_result put_if_changed(const set& s)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (have_newest_ && s == newest_)
            return put_result::unchanged;
        return place(s);
    }

    // Sender: s, which did not go out, waits again unless a newer set does.
    void put_back(const set& s)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (waiting_)
            return;
        newest_ = s;
        have_newest_ = waiting_ = true;
    }

    // Sender: the waiting set, once there is one; nothing once closed with
    // none waiting, or at the deadline.
    std::optional<set> take_until(clock::time_point deadline)
    {
        std::unique_lock<std::mutex> hold(lock_);
        auto ready = [this] { return waiting_ || closed_; };
        if (deadline == clock::time_point::max())
            changed_.wait(hold, ready);
        else
            changed_.wait_until(hold, deadline, ready);
        if (!waiting_)
            return std::nullopt;
        waiting_ = false;
        changed_.notify_all(); // a producer in wait_taken_until
        return newest_;
    }
    std::optional<set> take_waiting() { return take_until(clock::time_point::min()); }

    // Sender: waits up to pause, true as soon as the slot is closed.
    bool wait_closed(std::chrono::milliseconds pause)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, pause, [this] { return closed_; });
    }

    // Producer: waits until the sender has taken the set waiting (true), or
    // the slot is closed, or the deadline (false).
    bool wait_taken_until(clock::time_point deadline)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_until(hold, deadline, [this] { return !waiting_ || closed_; }) &&
               !waiting_;
    }

    // Producer: no more sets; wakes the sender.
    void close()
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    bool closed()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return closed_;
    }
    // Sets that a newer one replaced before the sender took them.
    uint64_t replaced()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return replaced_;
    }

private:
    put_result place(const set& s)
    {
        put_result r = waiting_ ? put_result::replaced : put_result::placed;
        if (waiting_)
            ++replaced_;
        newest_ = s;
        have_newest_ = waiting_ = true;
        changed_.notify_all();
        return r;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    set newest_{};
    bool have_newest_ = false;
    bool waiting_ = false; // newest_ has not been taken yet
    bool closed_ = false;
    uint64_t replaced_ = 0;
};

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_NEWEST_SET_H

// A stand-in for the driver library's five calls, for the tests of the tools'
// sending loop and of qbx3172-ola's sender: each call's result from a script
// of its own, then a default; every call recorded, with when it began, a set
// named by its light 0 ("set 5"). One at a time: the calls reach the fake
// made last.
#ifndef QBX3172_TESTS_SUPPORT_FAKE_LIBRARY_H
#define QBX3172_TESTS_SUPPORT_FAKE_LIBRARY_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "interface/qbx3172.h"
#include "tools/common/driver_library.h"

namespace qbx3172_test {

class fake_library {
public:
    using clock = std::chrono::steady_clock;

    fake_library() { current() = this; }
    ~fake_library() { current() = nullptr; }
    fake_library(const fake_library&) = delete;
    fake_library& operator=(const fake_library&) = delete;

    // The five calls, as a loader hands them to a tool.
    qbx3172_tools::driver_library functions() const
    {
        qbx3172_tools::driver_library calls;
        calls.initial = initial;
        calls.set_light = set_light;
        calls.get_light = get_light;
        calls.reset_timeouts = reset_timeouts;
        calls.close = close;
        return calls;
    }

    // Results of the probes and of the sets, in turn; then the defaults.
    // Set before the calls begin.
    std::deque<qbx3172_result> initial_results;
    qbx3172_result initial_default = qbx3172_result_ok;
    std::deque<qbx3172_result> set_results;
    qbx3172_result set_default = qbx3172_result_ok;

    // While on, a set waits in the call (a set on the wire).
    void hold_sets(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = on;
        changed_.notify_all();
    }

    // The calls so far, and when each began.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    // When each call named began.
    std::vector<clock::time_point> times_of(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<clock::time_point> found;
        for (size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i] == call)
                found.push_back(times_[i]);
        return found;
    }
    size_t count(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string& c : calls_)
            n += c == call;
        return n;
    }
    void forget_calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        times_.clear();
    }

    // Waits up to limit for at least count calls; false when they did not come.
    bool wait_for_calls(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }

private:
    static fake_library*& current()
    {
        static fake_library* made_last = nullptr;
        return made_last;
    }

    void note(const std::string& call)
    {
        calls_.push_back(call);
        times_.push_back(clock::now());
        changed_.notify_all();
    }

    static qbx3172_result next_of(std::deque<qbx3172_result>& script, qbx3172_result otherwise)
    {
        if (script.empty())
            return otherwise;
        qbx3172_result r = script.front();
        script.pop_front();
        return r;
    }

    static qbx3172_result initial(int32_t)
    {
        fake_library& f = *current();
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.note("initial");
        return next_of(f.initial_results, f.initial_default);
    }
    static qbx3172_result set_light(const uint8_t* values)
    {
        fake_library& f = *current();
        std::unique_lock<std::mutex> lock(f.mutex_);
        f.note("set " + std::to_string(values[0]));
        f.changed_.wait(lock, [&] { return !f.holding_; });
        return next_of(f.set_results, f.set_default);
    }
    static qbx3172_result get_light(int32_t)
    {
        fake_library& f = *current();
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.note("get");
        return qbx3172_result_ok;
    }
    static qbx3172_result reset_timeouts()
    {
        fake_library& f = *current();
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.note("reset");
        return qbx3172_result_ok;
    }
    static qbx3172_result close()
    {
        fake_library& f = *current();
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.note("close");
        return qbx3172_result_ok;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<clock::time_point> times_;
    bool holding_ = false;
};

} // namespace qbx3172_test

#endif // QBX3172_TESTS_SUPPORT_FAKE_LIBRARY_H

// What the client shows: faults as lines on standard error, always; on a
// terminal one status line redrawn each second; into a pipe a plain line
// every 10 s and at each change of state. --quiet leaves only the faults.
#ifndef QBX3172_OLA_STATUS_H
#define QBX3172_OLA_STATUS_H

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tools/ola/sender.h"

namespace qbx3172_ola {

class status : public sender_events {
public:
    enum class mode { live, plain, quiet };

    status(mode m, std::function<std::string()> port_name);
    ~status() override;

    void start(const sender_counts& counts);
    void stop();

    // The OLA side.
    std::atomic<uint64_t> frames_in{0};
    void olad_connected(unsigned universe, unsigned rpc_port);
    void olad_unreachable(unsigned rpc_port, std::chrono::milliseconds next_try);
    void olad_lost();
    // A fault of one source (olad, controller, exit); it is shown again only
    // once it changes, so a retry loop says what it does once, not each time.
    void fault(const std::string& source, const std::string& text);
    // A change of state; the source's next fault is shown again.
    void note(const std::string& source, const std::string& text);

    // The sender side.
    void probing(qbx3172_result last, std::chrono::milliseconds next_try) override;
    void found() override;
    void timed_out(int in_a_row) override;
    void lost(int in_a_row) override;
    void refused(qbx3172_result r) override;
    void sent_at_exit(bool last_sent, bool zeros_wanted, bool zeros_sent) override;

    std::string line() const;
    std::string live_line() const;

private:
    void run();
    void clear_live_line();

    const mode mode_;
    std::function<std::string()> port_name_;
    const sender_counts* counts_ = nullptr;
    std::atomic<bool> olad_up_{false};
    std::map<std::string, std::string> last_fault_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

// A result code as the status shows it: "none yet", "ok", "2 (answered O)".
std::string last_result_words(int r);

} // namespace qbx3172_ola

#endif

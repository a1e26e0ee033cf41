// What the client shows: faults as lines on standard error, always; on a
// terminal one status line redrawn each second; into a pipe a plain line
// every 10 s and at each change of state; one last line at exit. --quiet
// leaves only the faults. All of it goes through a line writer: nothing
// here waits on the output, so the sender and OLA's loop never do.
#ifndef QBX3172_TOOLS_OLA_STATUS_H
#define QBX3172_TOOLS_OLA_STATUS_H

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/port_naming.h"
#include "tools/ola/line_writer.h"
#include "tools/ola/sender.h"

namespace qbx3172_ola {

// One field of the status line; rank 0 is kept longest.
struct status_field {
    std::string text;
    int rank;
};

class status : public sender_events {
public:
    enum class mode { live, plain, quiet };

    // port_name names the port the library holds (called once it is found);
    // ports are the named ones, diagnosed when no controller is found.
    status(mode m, std::function<std::string()> port_name, const qbx3172_tools::port_mapping& ports,
           int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO);
    ~status() override;

    // What others write to standard error goes through the line writer too.
    std::string relay_standard_error() { return out_.relay_standard_error(); }
    void start(const sender_counts& counts);
    // The last line, then the output is left to the line writer's grace.
    void stop();

    // The OLA side.
    std::atomic<uint64_t> frames_in{0};
    void olad_connected(unsigned universe, unsigned rpc_port);
    void olad_unreachable(unsigned rpc_port);
    void olad_lost();
    void source_lost(const std::string& why);
    void source_back();
    // A fault of one source (olad, controller, exit); it is shown again only
    // once it changes, so a retry loop says what it does once, not each time.
    void fault(const std::string& source, const std::string& text);
    // A change of state; the source's next fault is shown again.
    void note(const std::string& source, const std::string& text);

    // The sender side.
    void probing(qbx3172_result last, std::chrono::milliseconds next_try) override;
    void found() override;
    void timed_out(const qbx3172_tools::numbered_set& s, int in_a_row) override;
    void lost(const qbx3172_tools::numbered_set& s, int in_a_row) override;
    void refused(const qbx3172_tools::numbered_set& s, qbx3172_result r) override;
    void sent_at_exit(bool last_sent, bool zeros_wanted, bool zeros_sent) override;

    // The plain line, and the live one fitted into a terminal of this width:
    // the least needed fields give way first, whole.
    std::string line() const;
    std::string live_line(unsigned width) const;

private:
    std::vector<status_field> fields(bool short_port) const;
    void run();

    const mode mode_;
    std::function<std::string()> port_name_;
    const qbx3172_tools::port_mapping ports_;
    const sender_counts* counts_ = nullptr;
    std::atomic<bool> olad_up_{false};
    std::atomic<bool> source_lost_{false};
    line_writer out_;
    const int out_fd_;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> last_fault_;
    std::string port_ = "none"; // the port held last, named when found
    std::string com_ = "none";  // its COM name alone
    bool no_lock_file_ = false; // the port held last has no lock file of this process's
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

// A result code as the status shows it: "none yet", "ok", "2 (answered O)".
std::string last_result_words(int r);

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_STATUS_H

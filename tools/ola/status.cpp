#include "tools/ola/status.h"

#include <sys/ioctl.h>

#include "tools/common/port_diagnosis.h"
#include "tools/common/port_holders.h"
#include "tools/common/result_words.h"
#include "tools/common/stop_signals.h"
#include "tools/ola/service_notify.h"

namespace qbx3172_ola {

namespace {
constexpr std::chrono::seconds live_period{1};
constexpr std::chrono::seconds plain_period{10};
const char prefix[] = "qbx3172-ola: ";
// What a retry loop says once, whatever its pause at the moment.
const char retrying[] = "the pause growing to 5 s";
} // namespace

std::string last_result_words(int r)
{
    if (r < 0)
        return "none yet";
    if (r == qbx3172_result_ok)
        return "ok";
    return std::to_string(r) + " (" + qbx3172_tools::result_name(r) + ")";
}

status::status(mode m, std::function<std::string()> port_name,
               const qbx3172_tools::port_mapping& ports, int out_fd, int err_fd)
    : mode_(m), port_name_(std::move(port_name)), ports_(ports), out_(out_fd, err_fd, prefix),
      out_fd_(out_fd)
{
}

status::~status()
{
    stop();
}

void status::start(const sender_counts& counts)
{
    counts_ = &counts;
    // Quiet, it still runs: systemd's status is updated.
    thread_ = std::thread([this] { run(); });
}

void status::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        stopped_ = stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    if (mode_ != mode::quiet && counts_)
        out_.put(line_writer::stream::out, "at exit: " + line());
    out_.stop(std::chrono::milliseconds{1000});
}

std::vector<status_field> status::fields(bool short_port) const
{
    const sender_counts& c = *counts_;
    auto count = [](const char* name, const std::atomic<uint64_t>& n) {
        return std::string(name) + " " + std::to_string(n.load());
    };
    std::string port;
    bool no_lock_file = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string held = short_port ? com_ : port_;
        port = c.found || stopped_ ? held : gone_ ? held + " gone" : "none";
        no_lock_file = no_lock_file_;
    }
    std::vector<status_field> f = {{olad_up_ ? "olad connected" : "olad not connected", 0}};
    if (source_lost_)
        f.push_back({"source lost", 0});
    f.push_back({"port " + port, 1});
    if (no_lock_file && port != "none")
        f.push_back({"no lock file", 1});
    f.push_back({"last " + last_result_words(c.last_result), 2});
    f.push_back({count("frames in", frames_in), 3});
    f.push_back({count("sets out", c.sent), 3});
    f.push_back({count("time-outs", c.timeouts), 4});
    f.push_back({count("refused", c.refused), 4});
    f.push_back({count("replaced", c.replaced), 5});
    f.push_back({count("unchanged", c.unchanged), 5});
    return f;
}

namespace {
// The fields below a rank, joined.
std::string joined(const std::vector<status_field>& fields, int below)
{
    std::string text;
    for (const status_field& f : fields)
        if (f.rank < below)
            text += (text.empty() ? "" : ", ") + f.text;
    return text;
}
constexpr int every_rank = 6;
} // namespace

std::string status::line() const
{
    return joined(fields(false), every_rank);
}

// Never wider than width - 1, so that the line never wraps and the next
// redraw overwrites all of it: first the port's path gives way, then whole
// fields, those of the highest rank first; only rank 0 is ever cut.
std::string status::live_line(unsigned width) const
{
    size_t room = width > 1 ? width - 1 : 0;
    std::string text = joined(fields(false), every_rank);
    if (text.size() <= room)
        return text;
    std::vector<status_field> f = fields(true);
    for (int below = every_rank; below > 0; --below) {
        text = joined(f, below);
        if (text.size() <= room)
            return text;
    }
    text.resize(room);
    return text;
}

void status::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto period = mode_ == mode::live ? std::chrono::milliseconds(live_period)
                                      : std::chrono::milliseconds(plain_period);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        lock.unlock();
        service_status(line());
        if (mode_ == mode::live) {
            winsize ws;
            unsigned width = ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
            out_.draw(live_line(width));
        } else if (mode_ == mode::plain) {
            out_.put(line_writer::stream::out, line());
        }
        lock.lock();
    }
}

void status::fault(const std::string& source, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string& last = last_fault_[source];
        if (text == last)
            return;
        last = text;
    }
    out_.put(line_writer::stream::err, prefix + text);
}

void status::note(const std::string& source, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_fault_[source].clear();
    }
    if (mode_ != mode::quiet)
        out_.put(line_writer::stream::out, prefix + text);
}

void status::olad_connected(unsigned universe, unsigned rpc_port)
{
    olad_up_ = true;
    note("olad", "connected to olad on port " + std::to_string(rpc_port) + ", universe " +
                     std::to_string(universe));
    service_ready(line());
}

void status::olad_unreachable(unsigned rpc_port)
{
    olad_up_ = false;
    fault("olad", "olad is not reachable on port " + std::to_string(rpc_port) + "; trying again, " +
                      retrying);
}

void status::olad_lost()
{
    olad_up_ = false;
    fault("olad", "lost the connection to olad; reconnecting");
}

void status::source_lost(const std::string& why)
{
    source_lost_ = true;
    fault("source", "source lost: " + why);
}

void status::source_back()
{
    source_lost_ = false;
    note("source", "source back: frames are coming again");
}

// Called between probes, when the library holds no port: the reasons of
// each named port, shown again whenever one of them changes.
void status::probing(qbx3172_result last, std::chrono::milliseconds)
{
    std::string text = "no controller: " + last_result_words(last) + "; probing again, " + retrying;
    std::vector<std::string> reasons = qbx3172_tools::port_reason_lines(ports_);
    for (int n = 0; n < qbx3172_tools::com_ports; ++n)
        if (!ports_.paths[n].empty())
            text += "\n  " + reasons[size_t(n)];
    fault("controller", text);
}

void status::found()
{
    std::string port = port_name_();
    // Without a lock file of its own the port is held by flock alone, which
    // programs that look only at lock files do not see: said once each time
    // the port is found so, and kept in the status line.
    int held = qbx3172_tools::held_com_port(ports_);
    qbx3172_tools::remove_at_forced_exit(ports_);
    std::string missing =
        held ? qbx3172_tools::missing_lock_file(ports_.paths[size_t(held - 1)]) : "";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
        com_ = port.substr(0, port.find(' '));
        gone_ = false;
        no_lock_file_ = !missing.empty();
        last_fault_["lock"].clear();
    }
    note("controller", "found the controller on " + port);
    if (!missing.empty())
        fault("lock", "no lock file of its own for " + port + ": " + missing +
                          "; only flock keeps other programs off the port");
}

void status::timed_out(const qbx3172_tools::numbered_set&, int in_a_row)
{
    fault("controller",
          "a set timed out (" + std::to_string(in_a_row) + " in a row); re-arming the link");
}

void status::lost(const qbx3172_tools::numbered_set&, int in_a_row)
{
    fault("controller",
          "lost the controller after " + std::to_string(in_a_row) + " time-outs in a row; probing");
}

void status::gone()
{
    std::string port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        port = port_;
    }
    fault("controller",
          "the port " + port + " has gone (it hung up: unplugged?); probing again, " + retrying);
}

void status::refused(const qbx3172_tools::numbered_set&, qbx3172_result r)
{
    fault("controller", "the controller refused a set: " + last_result_words(r));
}

void status::sent_at_exit(bool last_sent, bool zeros_wanted, bool zeros_sent)
{
    if (!last_sent)
        fault("exit", "exit: the last set could not be sent");
    if (zeros_wanted && !zeros_sent)
        fault("exit", "exit: the lights could not be turned off");
}

} // namespace qbx3172_ola

#include "tools/ola/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/common/result_words.h"

namespace qbx3172_ola {

namespace {
constexpr std::chrono::seconds live_period{1};
constexpr std::chrono::seconds plain_period{10};

std::string seconds_text(std::chrono::milliseconds ms)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.2g s", double(ms.count()) / 1000.0);
    return buf;
}
} // namespace

std::string last_result_words(int r)
{
    if (r < 0) return "none yet";
    if (r == qbx3172_result_ok) return "ok";
    return std::to_string(r) + " (" + qbx3172_tools::result_name(r) + ")";
}

status::status(mode m, std::function<std::string()> port_name)
    : mode_(m), port_name_(std::move(port_name))
{
}

status::~status()
{
    stop();
}

void status::start(const sender_counts& counts)
{
    counts_ = &counts;
    if (mode_ != mode::quiet) thread_ = std::thread([this] { run(); });
}

void status::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == mode::live && counts_) {
        clear_live_line();
        printf("%s\n", line().c_str());
        fflush(stdout);
    }
}

std::string status::line() const
{
    const sender_counts& c = *counts_;
    std::string port = c.linked ? port_name_() : std::string("none");
    char buf[512];
    snprintf(buf, sizeof buf,
             "frames in %llu, sets out %llu, replaced %llu, unchanged %llu, refused %llu, "
             "time-outs %llu, last %s, port %s, olad %s",
             (unsigned long long)frames_in.load(), (unsigned long long)c.sent.load(),
             (unsigned long long)c.replaced.load(), (unsigned long long)c.unchanged.load(),
             (unsigned long long)c.refused.load(), (unsigned long long)c.timeouts.load(),
             last_result_words(c.last_result).c_str(), port.c_str(), olad_up_ ? "connected" : "not connected");
    return buf;
}

// The live line, cut to the terminal's width so that it never wraps and the
// next redraw overwrites all of it.
std::string status::live_line() const
{
    std::string text = line();
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col)
        text.resize(ws.ws_col - 1);
    return text;
}

// Lock held.
void status::clear_live_line()
{
    if (drawn_) {
        fputs("\r\033[K", stdout);
        fflush(stdout);
        drawn_ = false;
    }
}

void status::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto period = mode_ == mode::live ? std::chrono::milliseconds(live_period)
                                      : std::chrono::milliseconds(plain_period);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        if (mode_ == mode::live) {
            fputs(("\r\033[K" + live_line()).c_str(), stdout);
            drawn_ = true;
        } else {
            printf("%s\n", line().c_str());
        }
        fflush(stdout);
    }
}

void status::fault(const std::string& source, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& last = last_fault_[source];
    if (text == last) return;
    last = text;
    clear_live_line();
    fprintf(stderr, "qbx3172-ola: %s\n", text.c_str());
    fflush(stderr);
}

void status::note(const std::string& source, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_fault_[source].clear();
    if (mode_ == mode::quiet) return;
    clear_live_line();
    printf("qbx3172-ola: %s\n", text.c_str());
    fflush(stdout);
}

void status::olad_connected(unsigned universe, unsigned rpc_port)
{
    olad_up_ = true;
    note("olad", "connected to olad on port " + std::to_string(rpc_port) + ", universe " +
         std::to_string(universe));
}

void status::olad_unreachable(unsigned rpc_port, std::chrono::milliseconds next_try)
{
    olad_up_ = false;
    fault("olad", "olad is not reachable on port " + std::to_string(rpc_port) + "; next try in " +
          seconds_text(next_try) + ", the pause growing to 5 s");
}

void status::olad_lost()
{
    olad_up_ = false;
    fault("olad", "lost the connection to olad; reconnecting");
}

void status::probing(qbx3172_result last, std::chrono::milliseconds next_try)
{
    fault("controller", "no controller: " + last_result_words(last) + "; next probe in " +
          seconds_text(next_try) + ", the pause growing to 5 s");
}

void status::found()
{
    note("controller", "found the controller on " + port_name_());
}

void status::timed_out(int in_a_row)
{
    fault("controller", "a set timed out (" + std::to_string(in_a_row) + " in a row); re-arming the link");
}

void status::lost(int in_a_row)
{
    fault("controller", "lost the controller after " + std::to_string(in_a_row) +
          " time-outs in a row; probing");
}

void status::refused(qbx3172_result r)
{
    fault("controller", "the controller refused a set: " + last_result_words(r));
}

void status::sent_at_exit(bool last_sent, bool zeros_wanted, bool zeros_sent)
{
    if (!last_sent) fault("exit", "exit: the last set could not be sent");
    if (zeros_wanted && !zeros_sent) fault("exit", "exit: the lights could not be turned off");
}

} // namespace qbx3172_ola

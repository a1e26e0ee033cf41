#include "tools/ctl/sending.h"

#include <stdio.h>

#include "tools/common/stop_signals.h"
#include "tools/ctl/interrupt.h"

namespace qbx3172_ctl {

using qbx3172_tools::loop_call;
using qbx3172_tools::numbered_set;

bool reported_loop::stop_wanted()
{
    return stop_requested();
}

void reported_loop::call_starts(loop_call call)
{
    if (call == loop_call::probe)
        s_.meter.begin("probing again:", silent_port_seconds * qbx3172_tools::com_ports);
    else
        s_.meter.begin("waiting for the controller:", silent_set_seconds);
}

void reported_loop::call_ended(loop_call call, const numbered_set* set, qbx3172_result r)
{
    s_.meter.end();
    if (call == loop_call::send && set->number != qbx3172_tools::zeros_number) {
        ++sent;
        accepted += r == qbx3172_result_ok;
    }
}

std::string reported_loop::name_of(const numbered_set& set) const
{
    if (set.number == qbx3172_tools::zeros_number)
        return "the zeros";
    return std::string(item_) + " " + std::to_string(set.number);
}

void reported_loop::timed_out(const numbered_set& set, int)
{
    fprintf(stderr, "qbx3172-ctl: %s: %s: no answer; sending it again\n", command_,
            name_of(set).c_str());
}

void reported_loop::lost(const numbered_set& set, int in_a_row)
{
    fprintf(stderr, "qbx3172-ctl: %s: %s: no answer %d times in a row; probing again\n", command_,
            name_of(set).c_str(), in_a_row);
}

void reported_loop::probing(qbx3172_result r, std::chrono::milliseconds pause)
{
    fprintf(stderr, "qbx3172-ctl: %s: probe: result %d, %s; next probe in %.2g s\n", command_, r,
            qbx3172_tools::result_words(r, qbx3172_tools::result_of::probe).c_str(),
            std::chrono::duration<double>(pause).count());
}

void reported_loop::found()
{
    qbx3172_tools::remove_at_forced_exit(s_.ports);
    fprintf(stderr, "qbx3172-ctl: %s: the controller answers again\n", command_);
}

void reported_loop::refused(const numbered_set& set, qbx3172_result r)
{
    fprintf(stderr, "qbx3172-ctl: %s: %s: result %d, %s\n", command_, name_of(set).c_str(), r,
            set_result_words(r).c_str());
}

void reported_loop::gave_up(std::chrono::milliseconds after)
{
    fprintf(stderr,
            "qbx3172-ctl: %s: no controller %.3g s after %s; giving up, the last set not sent\n",
            command_, std::chrono::duration<double>(after).count(), end_of_sets_);
}

namespace {

qbx3172_tools::loop_options loop_options_of(const play_options& o)
{
    qbx3172_tools::loop_options options;
    options.give_up_after = o.give_up_after;
    return options;
}

} // namespace

command_sender::command_sender(session& s, const play_options& o, const char* command,
                               const char* item, const char* end_of_sets)
    : events(s, command, item, end_of_sets), off_at_exit_(o.off_at_exit),
      loop_(s.lib, sets, loop_options_of(o), events), thread_([this] { out_ = loop_.run(); })
{
}

command_sender::~command_sender()
{
    if (thread_.joinable()) {
        sets.close();
        thread_.join();
    }
}

command_sender::finished command_sender::finish()
{
    sets.close();
    thread_.join();
    finished f;
    f.last = out_.last;
    if (off_at_exit_) {
        f.off = loop_.send_zeros();
        printf("off at exit: result %d, %s\n", f.off, set_result_words(f.off).c_str());
        fflush(stdout);
    }
    return f;
}

} // namespace qbx3172_ctl

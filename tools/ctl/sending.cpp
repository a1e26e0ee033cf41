#include "tools/ctl/sending.h"

#include <stdio.h>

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
    fprintf(stderr, "qbx3172-ctl: %s: %s: no answer; sending it again\n", command_, name_of(set).c_str());
}

void reported_loop::lost(const numbered_set& set, int in_a_row)
{
    fprintf(stderr, "qbx3172-ctl: %s: %s: no answer %d times in a row; probing again\n", command_,
            name_of(set).c_str(), in_a_row);
}

void reported_loop::probing(qbx3172_result r, std::chrono::milliseconds pause)
{
    fprintf(stderr, "qbx3172-ctl: %s: probe: result %d, %s; next probe in %.2g s\n", command_, r,
            qbx3172_tools::result_words(r, qbx3172_tools::result_of::probe).c_str(), std::chrono::duration<double>(pause).count());
}

void reported_loop::found()
{
    fprintf(stderr, "qbx3172-ctl: %s: the controller answers again\n", command_);
}

void reported_loop::refused(const numbered_set& set, qbx3172_result r)
{
    fprintf(stderr, "qbx3172-ctl: %s: %s: result %d, %s\n", command_, name_of(set).c_str(), r, set_result_words(r).c_str());
}

void reported_loop::gave_up(std::chrono::milliseconds after)
{
    fprintf(stderr, "qbx3172-ctl: %s: no controller %.3g s after %s; giving up, the last set not sent\n",
            command_, std::chrono::duration<double>(after).count(), end_of_sets_);
}

qbx3172_result black_out(qbx3172_tools::sending_loop& loop)
{
    qbx3172_result r = loop.send_zeros();
    printf("off at exit: result %d, %s\n", r, set_result_words(r).c_str());
    fflush(stdout);
    return r;
}

} // namespace qbx3172_ctl

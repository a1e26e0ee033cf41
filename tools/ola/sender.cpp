#include "tools/ola/sender.h"

namespace qbx3172_ola {

using qbx3172_tools::loop_call;
using qbx3172_tools::numbered_set;

// The loop's events counted, then handed on to the sender's user.
class sender::loop_events : public qbx3172_tools::sending_events {
public:
    explicit loop_events(sender& owner) : owner_(owner), user_(owner.events_) {}

    void each_pass() override
    {
        if (owner_.options_.each_pass)
            owner_.options_.each_pass();
        user_.each_pass();
    }
    void call_starts(loop_call call) override { user_.call_starts(call); }
    void call_ended(loop_call call, const numbered_set* s, qbx3172_result r) override
    {
        sender_counts& c = owner_.counts_;
        c.last_result = r;
        if (call == loop_call::probe)
            c.found = r == qbx3172_result_ok;
        else if (r == qbx3172_result_ok)
            ++c.sent;
        else if (r == qbx3172_result_not_ready)
            ++c.timeouts;
        else
            ++c.refused;
        user_.call_ended(call, s, r);
    }
    void timed_out(const numbered_set& s, int in_a_row) override { user_.timed_out(s, in_a_row); }
    void lost(const numbered_set& s, int in_a_row) override
    {
        owner_.counts_.found = false;
        user_.lost(s, in_a_row);
    }
    void probing(qbx3172_result r, std::chrono::milliseconds pause) override
    {
        user_.probing(r, pause);
    }
    void found() override { user_.found(); }
    void refused(const numbered_set& s, qbx3172_result r) override { user_.refused(s, r); }
    void gave_up(std::chrono::milliseconds after) override { user_.gave_up(after); }
    bool hung_up() override { return owner_.options_.hung_up && owner_.options_.hung_up(); }
    void gone() override
    {
        owner_.counts_.found = false;
        user_.gone();
    }

private:
    sender& owner_;
    sender_events& user_;
};

sender::sender(const qbx3172_tools::driver_library& calls, sender_options options,
               sender_events& events)
    : calls_(calls), options_(options), events_(events)
{
}

sender::~sender()
{
    stop();
}

void sender::start()
{
    thread_ = std::thread([this] { run(); });
}

void sender::offer(const light_set& values)
{
    using put_result = qbx3172_tools::set_slot::put_result;
    put_result r = newest_.put_if_changed(numbered_set{values, 0});
    if (r == put_result::unchanged) {
        ++counts_.unchanged;
        return;
    }
    if (r == put_result::replaced)
        ++counts_.replaced;
    ++counts_.offered;
}

void sender::stop()
{
    newest_.close();
    if (thread_.joinable())
        thread_.join();
}

void sender::run()
{
    qbx3172_tools::loop_options loop_options;
    loop_options.refresh = options_.refresh;
    loop_options.idle_pass = std::chrono::seconds(1);
    // At exit the controller is tried once more (a probe when it is gone),
    // not waited for: a service that stops does not hang.
    loop_options.give_up_after = std::chrono::milliseconds(0);
    loop_options.probe_first = true;
    loop_events events(*this);
    qbx3172_tools::sending_loop loop(calls_, newest_, loop_options, events);

    // The last set received goes out unless the controller has it, then
    // zeros if asked, then the port is closed.
    qbx3172_tools::loop_outcome out = loop.run();
    bool zeros_sent = options_.off_at_exit && loop.send_zeros() == qbx3172_result_ok;
    calls_.close();
    counts_.found = false;
    events_.sent_at_exit(out.last_set_out, options_.off_at_exit, zeros_sent);
}

} // namespace qbx3172_ola

#include "tools/ola/options.h"

#include <chrono>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/driver_library.h"

namespace qbx3172_ola {

namespace {

using qbx3172_tools::number_range;
using qbx3172_tools::range_text;

const char tool[] = "qbx3172-ola";
constexpr unsigned last_start = 512 - QBX3172_LIGHT_COUNT + 1;

const char description[] =
    "Puts a QBX3172 light controller on a universe of olad, the Open Lighting Architecture's "
    "daemon: channels N to N+42 become lights 0 to 42. Faults go to standard error; the status "
    "line, to standard output.";

// The words of an option's choices, and what each stands for.
template <class E> struct choice {
    const char* word;
    E value;
};

const std::vector<choice<level_mode>> level_words = {{"scale", level_mode::scale},
                                                     {"cap", level_mode::cap}};
const std::vector<choice<loss_policy>> loss_words = {{"hold", loss_policy::hold},
                                                     {"off", loss_policy::off}};

template <class E> std::string word_of(const std::vector<choice<E>>& words, E value)
{
    for (const choice<E>& c : words)
        if (c.value == value)
            return c.word;
    return "";
}

template <class E> E value_of(const std::vector<choice<E>>& words, const std::string& word)
{
    for (const choice<E>& c : words)
        if (word == c.word)
            return c.value;
    return words.front().value;
}

// "scale|cap" for the value's name, and the check that takes only those.
template <class E>
CLI::Option* add_choice(CLI::App& app, const std::string& name, std::string& word,
                        const std::vector<choice<E>>& words, const std::string& what)
{
    std::vector<std::string> all;
    std::string type;
    for (const choice<E>& c : words) {
        all.push_back(c.word);
        type += (type.empty() ? "" : "|") + std::string(c.word);
    }
    return app.add_option(name, word, what)
        ->type_name(type)
        ->check(CLI::IsMember(all).description(""))
        ->capture_default_str();
}

double seconds(std::chrono::milliseconds ms)
{
    return std::chrono::duration<double>(ms).count();
}

std::chrono::milliseconds milliseconds(double s)
{
    return std::chrono::milliseconds(long(s * 1000.0 + 0.5));
}

const char stop_note[] =
    "Ctrl-C, SIGTERM, SIGHUP and SIGQUIT: it finishes the set on the wire, sends the last one (and "
    "zeros with --off-at-exit), closes the port and exits 0. A second Ctrl-C ends it at once: its "
    "lock file is removed, but the lights stay as they are and a USB adapter's low-latency mode "
    "stays on.";

std::string footer()
{
    return qbx3172_tools::help_paragraph(stop_note) + "\n" +
           qbx3172_tools::exit_status_help(qbx3172_tools::tool_kind::ola) + "\n" +
           qbx3172_tools::environment_help();
}

} // namespace

client_options parse_options(int argc, char** argv)
{
    client_options o;
    universe_options& uni = o.universe;
    std::string levels = word_of(level_words, uni.levels);
    std::string on_loss = word_of(loss_words, uni.loss.policy);
    double refresh_s = seconds(o.sending.refresh);
    double loss_after_s = seconds(uni.loss.after);

    CLI::App app(description);
    qbx3172_tools::keep_conventions(app, tool);
    app.footer(footer());
    app.add_option("--universe", uni.universe, "the OLA universe")
        ->type_name("U")
        ->check(number_range(0u, 4294967295u))
        ->capture_default_str();
    app.add_option("--start", uni.start,
                   "the DMX address of light 0, " + range_text(1u, last_start))
        ->type_name("N")
        ->check(number_range(1u, last_start))
        ->capture_default_str();
    app.add_option("--rpc-port", uni.rpc_port, "olad's RPC port")
        ->type_name("P")
        ->check(number_range(1, 65535))
        ->capture_default_str();
    add_choice(app, "--levels", levels, level_words,
               "DMX levels 0 to 255 to the controller's 0 to 200: scale maps v to round(v x 200 / "
               "255), so the whole fader travel counts; cap passes 0 to 200 as they are and sends "
               "200 above");
    app.add_option("--refresh", refresh_s,
                   "send an unchanged set again every S seconds, " + range_text(0.05, 3600.0))
        ->type_name("S")
        ->check(number_range(0.05, 3600.0))
        ->capture_default_str();
    app.add_option("--loss-after", loss_after_s,
                   "the source counts as lost when no frame has come for S seconds, " +
                       range_text(0.1, 86400.0) + "; olad unreachable as long counts too")
        ->type_name("S")
        ->check(number_range(0.1, 86400.0))
        ->capture_default_str();
    add_choice(app, "--on-loss", on_loss, loss_words,
               "a lost source: hold keeps the last scene and its refresh; off sends all lights 0 "
               "and refreshes those; the next frame goes out at once");
    app.add_flag("--off-at-exit", o.sending.off_at_exit,
                 "send all lights 0 after the last set at exit");
    app.add_flag("--quiet", o.quiet, "show only faults");
    app.add_option("--library", o.library,
                   "the driver library (default $QBX3172_LIBRARY, else libqbx3172 by its name)")
        ->type_name("PATH");
    qbx3172_tools::add_port_options(app, o.ports);
    qbx3172_tools::parse(app, argc, argv);

    uni.levels = value_of(level_words, levels);
    uni.loss.policy = value_of(loss_words, on_loss);
    uni.loss.after = milliseconds(loss_after_s);
    o.sending.refresh = milliseconds(refresh_s);
    return o;
}

} // namespace qbx3172_ola

// The command-line conventions that every host tool keeps, on CLI11: usage
// errors exit 64 with one line naming the fault, --help and --version exit 0,
// --help reads as help_format.h lays it out, and an option takes its value as
// --fps=25 or as --fps 25 (CLI11 does both).
#ifndef QBX3172_TOOLS_COMMON_COMMAND_LINE_H
#define QBX3172_TOOLS_COMMON_COMMAND_LINE_H

#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/common/escaped_text.h"
#include "tools/common/exit_codes.h"
#include "tools/common/help_format.h"

#ifndef QBX3172_VERSION
#error "QBX3172_VERSION comes from the build (the project's version)"
#endif

namespace qbx3172_tools {

// What --version prints: the tool's name and the project's version.
inline std::string version_line(const std::string& tool)
{
    return tool + " " + QBX3172_VERSION;
}

// A usage error: one line naming the fault, one pointing to --help, exit 64.
// The fault quotes the user's arguments: shown escaped, never raw.
[[noreturn]] inline void usage_error(const std::string& tool, const std::string& what)
{
    fprintf(stderr, "%s: %s\n(%s --help for usage)\n", tool.c_str(), escaped_text(what).c_str(),
            tool.c_str());
    exit(exit_usage);
}

// A parser that keeps the conventions; the tool adds its options and commands
// after this, so that its commands take the same layout.
inline void keep_conventions(CLI::App& app, const std::string& tool)
{
    app.name(tool);
    app.formatter(std::make_shared<help_formatter>());
    app.group("Commands");
    app.set_help_flag("-h, --help", "print this help, then exit");
    app.set_version_flag("--version", version_line(tool),
                         "print the tool's name and version, then exit");
}

// "1 to 470", "0.05 to 3600": the range of a number_range, for a description.
template <class T> std::string range_text(T min, T max)
{
    if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        snprintf(buf, sizeof buf, "%g to %g", double(min), double(max));
        return buf;
    } else {
        return std::to_string(min) + " to " + std::to_string(max);
    }
}

// The check of every numeric option: a number from min to max. CLI::Range
// lets nan through (every comparison with it is false), and inf through to
// an unbounded side; this refuses both, and a number that overflows. It adds
// nothing to the option's value name in --help: the description says the
// range where the user needs it (range_text).
template <class T> CLI::Validator number_range(T min, T max)
{
    std::string range = range_text(min, max);
    return CLI::Validator(
        [min, max, range](std::string& input) {
            T value;
            if (!CLI::detail::lexical_cast(input, value))
                return "'" + input + "' is not a number";
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(value))
                    return "'" + input + "' is not a finite number";
            }
            if (value < min || value > max)
                return "'" + input + "' is not in " + range;
            return std::string();
        },
        "");
}

// A list for a message: "a", "a or b", "a, b or c".
inline std::string listed(const std::vector<std::string>& names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return out;
}

// CLI11's "A subcommand is required" and "NAME is required", with what the
// user can give: the commands, or what the missing argument holds.
inline std::string explain_missing(const CLI::App& app, const CLI::RequiredError& e)
{
    const CLI::App* level = &app;
    std::string path;
    while (!level->get_subcommands().empty()) {
        level = level->get_subcommands().front();
        path += level->get_name() + ": ";
    }
    if (level->get_require_subcommand_min() > 0) {
        std::vector<std::string> names;
        for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; }))
            names.push_back(sub->get_name());
        return path + "a command is required: " + listed(names);
    }
    for (const CLI::Option* option : level->get_options())
        if (option->get_required() && option->count() == 0)
            return path + option->get_name() + " is required: " + option->get_description();
    return path + e.what();
}

// Parses the arguments. On --help or --version it prints and exits 0; on a
// usage error it prints the fault and exits 64; otherwise it returns and the
// tool goes on.
inline void parse(CLI::App& app, int argc, const char* const* argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), stdout);
        exit(0);
    } catch (const CLI::CallForAllHelp&) {
        fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        exit(0);
    } catch (const CLI::CallForVersion& v) {
        printf("%s\n", v.what());
        exit(0);
    } catch (const CLI::RequiredError& e) {
        usage_error(app.get_name(), explain_missing(app, e));
    } catch (const CLI::ParseError& e) {
        usage_error(app.get_name(), e.what());
    }
}

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_COMMAND_LINE_H

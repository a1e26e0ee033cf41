// The command-line conventions that every host tool keeps, on CLI11: usage
// errors exit 64 with one line naming the fault, --help and --version exit 0,
// and an option takes its value as --fps=25 or as --fps 25 (CLI11 does both).
#ifndef QBX3172_TOOLS_COMMAND_LINE_H
#define QBX3172_TOOLS_COMMAND_LINE_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <CLI/CLI.hpp>

#ifndef QBX3172_VERSION
#error "QBX3172_VERSION comes from the build (the project's version)"
#endif

namespace qbx3172_tools {

// Bad arguments (sysexits' EX_USAGE).
constexpr int exit_usage = 64;
// A system call that the tool cannot do without failed (sysexits' EX_OSERR).
constexpr int exit_os_error = 71;

// What --version prints: the tool's name and the project's version.
inline std::string version_line(const std::string& tool)
{
    return tool + " " + QBX3172_VERSION;
}

// A usage error: one line naming the fault, one pointing to --help, exit 64.
[[noreturn]] inline void usage_error(const std::string& tool, const std::string& what)
{
    fprintf(stderr, "%s: %s\n(%s --help for usage)\n", tool.c_str(), what.c_str(), tool.c_str());
    exit(exit_usage);
}

// A parser that keeps the conventions; the tool adds its options and commands.
inline void keep_conventions(CLI::App& app, const std::string& tool)
{
    app.name(tool);
    app.set_version_flag("--version", version_line(tool), "print the tool's name and version, then exit");
}

// text broken at spaces into lines of at most width characters, for a
// footer that is put together from parts.
inline std::string wrapped(const std::string& text, size_t width = 79)
{
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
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
    } catch (const CLI::ParseError& e) {
        usage_error(app.get_name(), e.what());
    }
}

} // namespace qbx3172_tools

#endif

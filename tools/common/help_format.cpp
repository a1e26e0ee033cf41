#include "tools/common/help_format.h"

#include <algorithm>

namespace qbx3172_tools {

namespace {

// The text broken at spaces into lines of at most width characters; a
// newline in it breaks the line there.
std::vector<std::string> wrap(const std::string& text, size_t width)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line;
        size_t at = start;
        while (at < end) {
            size_t space = std::min(text.find(' ', at), end);
            std::string word = text.substr(at, space - at);
            at = space + 1;
            if (word.empty())
                continue;
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string help_rows(const std::vector<help_row>& rows)
{
    std::string out;
    const std::string pad(help_column, ' ');
    for (const help_row& row : rows) {
        std::string head = "  " + row.tag;
        std::vector<std::string> lines = wrap(row.text, help_width - help_column);
        // help2man wants two spaces at least between a tag and its text.
        if (head.size() + 2 > help_column) {
            out += head + "\n";
            head.clear();
        }
        for (const std::string& line : lines) {
            out += head.empty() ? pad : head + std::string(help_column - head.size(), ' ');
            out += line + "\n";
            head.clear();
        }
        if (lines.empty() && !head.empty())
            out += head + "\n";
    }
    return out;
}

std::string help_paragraph(const std::string& text)
{
    std::string out;
    for (const std::string& line : wrap(text, help_width))
        out += line + "\n";
    return out;
}

std::string help_block(const std::string& heading, const std::vector<help_row>& rows)
{
    return heading + ":\n" + help_rows(rows);
}

help_formatter::help_formatter()
{
    column_width(help_column);
    label("Subcommands", "Commands");
    label("SUBCOMMAND", "COMMAND");
    label("[SUBCOMMAND]", "[COMMAND]");
}

std::string help_formatter::make_option(const CLI::Option* opt, bool is_positional) const
{
    return help_rows(
        {{make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt)}});
}

std::string help_formatter::make_option_name(const CLI::Option* opt, bool is_positional) const
{
    if (is_positional)
        return opt->get_name(true, false);
    std::string names = opt->get_name(false, true);
    std::string out;
    for (char c : names)
        out += c == ',' ? std::string(", ") : std::string(1, c);
    return out;
}

std::string help_formatter::make_option_opts(const CLI::Option* opt) const
{
    if (opt->get_type_size() == 0)
        return "";
    // A positional's name says what it is.
    std::string out = opt->nonpositional() ? " " + opt->get_type_name() : "";
    if (opt->get_expected_max() > 1 || opt->get_items_expected_max() > 1)
        out += " ...";
    return out;
}

std::string help_formatter::make_option_desc(const CLI::Option* opt) const
{
    std::string text = opt->get_description();
    if (opt->get_type_size() != 0 && !opt->get_default_str().empty())
        text += " (default " + opt->get_default_str() + ")";
    return text;
}

std::string help_formatter::make_subcommand(const CLI::App* sub) const
{
    return help_rows({{sub->get_display_name(), sub->get_description()}});
}

std::string help_formatter::make_description(const CLI::App* app) const
{
    return app->get_description().empty() ? std::string() : help_paragraph(app->get_description());
}

} // namespace qbx3172_tools

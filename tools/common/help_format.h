// How the tools' --help reads, for a person at a terminal and for help2man,
// which makes the manual pages from it: each option's name and value in a
// column and its description beside it, or on the lines below when the
// name fills the column; descriptions wrapped to the width; the default that
// CLI11 captured from the bound value after the description; blocks such as
// "Exit status:" and "Environment:" after the options, which help2man turns
// into sections.
#ifndef QBX3172_TOOLS_COMMON_HELP_FORMAT_H
#define QBX3172_TOOLS_COMMON_HELP_FORMAT_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qbx3172_tools {

// Where descriptions start, and the width of the text.
constexpr size_t help_column = 24;
constexpr size_t help_width = 79;

// A tag and its text: an option, a command, an exit status, a variable.
struct help_row {
    std::string tag;
    std::string text;
};

// "  TAG   TEXT" at the column, TEXT wrapped below it; a tag that fills the
// column has its text on the next line, as help2man reads it.
std::string help_rows(const std::vector<help_row>& rows);

// A paragraph of text wrapped to the width; a newline in it breaks the line.
std::string help_paragraph(const std::string& text);

// "Heading:", then the rows.
std::string help_block(const std::string& heading, const std::vector<help_row>& rows);

class help_formatter : public CLI::Formatter {
public:
    help_formatter();
    std::string make_option(const CLI::Option* opt, bool is_positional) const override;
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override;
    std::string make_option_opts(const CLI::Option* opt) const override;
    std::string make_option_desc(const CLI::Option* opt) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_description(const CLI::App* app) const override;
};

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_HELP_FORMAT_H

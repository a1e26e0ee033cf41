// The check that every numeric option of the tools takes, and the layout of
// their --help, which help2man turns into the manual pages.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/common/command_line.h"

namespace {

// The fault for text as the value of an option with this check, "" if none.
template <class T> std::string fault_of(T min, T max, const std::string& text)
{
    CLI::App app;
    T value{};
    app.add_option("--n", value)->check(qbx3172_tools::number_range(min, max));
    std::vector<std::string> args = {"--n", text};
    std::reverse(args.begin(), args.end()); // CLI11 takes them last first
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        return e.what();
    }
    return "";
}

TEST(NumberRange, RefusesWhatIsNotAFiniteNumberInRange)
{
    for (const char* ok : {"0.05", "1", "3600", "1e3", "2.5"})
        EXPECT_EQ(fault_of(0.05, 3600.0, ok), "") << ok;
    for (const char* bad : {"nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e999"})
        EXPECT_NE(fault_of(0.05, 3600.0, bad).find("is not a finite number"), std::string::npos)
            << bad;
    EXPECT_NE(fault_of(0.05, 3600.0, "0.01").find("is not in 0.05 to 3600"), std::string::npos);
    EXPECT_NE(fault_of(0.05, 3600.0, "x").find("is not a number"), std::string::npos);
    EXPECT_EQ(fault_of(1u, 470u, "470"), "");
    for (const char* bad : {"0", "471", "nan", "inf", "-1"})
        EXPECT_NE(fault_of(1u, 470u, bad), "") << bad;
}

// The lines of the help of an app made by add, laid out as the tools' are.
std::vector<std::string> help_lines(void (*add)(CLI::App&))
{
    CLI::App app("An app.");
    qbx3172_tools::keep_conventions(app, "tool");
    add(app);
    std::istringstream in(app.help());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line that begins with text, and the ones after it up to the next that
// is not indented past the column.
std::vector<std::string> entry(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> found;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(text, 0) != 0)
            continue;
        found.push_back(lines[i]);
        const std::string pad(qbx3172_tools::help_column, ' ');
        while (++i < lines.size() && lines[i].rfind(pad, 0) == 0)
            found.push_back(lines[i]);
        break;
    }
    return found;
}

TEST(HelpFormat, OptionsInAColumnWithTheirDefaultsAndNoCheckInTheValueName)
{
    static unsigned start = 1;
    static double after = 10;
    static std::string mode = "hold";
    static bool quiet = false;
    static std::string path;
    std::vector<std::string> lines = help_lines([](CLI::App& app) {
        app.add_option("--start", start, "the address, " + qbx3172_tools::range_text(1u, 470u))
            ->type_name("N")
            ->check(qbx3172_tools::number_range(1u, 470u))
            ->capture_default_str();
        app.add_option("--loss-after", after,
                       "the source counts as lost when no frame has come for S seconds, and olad "
                       "unreachable as long counts too")
            ->type_name("S")
            ->check(qbx3172_tools::number_range(0.1, 86400.0))
            ->capture_default_str();
        app.add_option("--a-name-that-fills-the-column", mode, "a lost source: hold or off")
            ->type_name("hold|off")
            ->check(CLI::IsMember({"hold", "off"}).description(""))
            ->capture_default_str();
        app.add_flag("--quiet", quiet, "show only faults");
        app.add_option("--library", path, "the library")->type_name("PATH");
    });
    struct {
        const char* begins;
        std::vector<std::string> lines;
    } cases[] = {
        {"  --start", {"  --start N             the address, 1 to 470 (default 1)"}},
        {"  --loss-after",
         {"  --loss-after S        the source counts as lost when no frame has come for S",
          "                        seconds, and olad unreachable as long counts too",
          "                        (default 10)"}},
        // Two spaces at least between a tag and its text, or the text below.
        {"  --a-name",
         {"  --a-name-that-fills-the-column hold|off",
          "                        a lost source: hold or off (default hold)"}},
        {"  --quiet", {"  --quiet               show only faults"}},
        {"  --library", {"  --library PATH        the library"}},
        {"  -h", {"  -h, --help            print this help, then exit"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry(lines, c.begins), c.lines) << c.begins;
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), qbx3172_tools::help_width) << line;
}

TEST(HelpFormat, BlocksOfRowsForTheSectionsAfterTheOptions)
{
    std::string block = qbx3172_tools::help_block(
        "Exit status", {{"64", "a bad argument"}, {"QBX3172_COM1 to QBX3172_COM4", "the devices"}});
    EXPECT_EQ(block, "Exit status:\n"
                     "  64                    a bad argument\n"
                     "  QBX3172_COM1 to QBX3172_COM4\n"
                     "                        the devices\n");
    EXPECT_EQ(qbx3172_tools::help_paragraph("one two\nthree"), "one two\nthree\n");
}

} // namespace

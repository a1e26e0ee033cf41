// The check that every numeric option of the tools takes.
#include <gtest/gtest.h>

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
        EXPECT_NE(fault_of(0.05, 3600.0, bad).find("is not a finite number"), std::string::npos) << bad;
    EXPECT_NE(fault_of(0.05, 3600.0, "0.01").find("is not in 0.05 to 3600"), std::string::npos);
    EXPECT_NE(fault_of(0.05, 3600.0, "x").find("is not a number"), std::string::npos);
    EXPECT_EQ(fault_of(1u, 470u, "470"), "");
    for (const char* bad : {"0", "471", "nan", "inf", "-1"}) EXPECT_NE(fault_of(1u, 470u, bad), "") << bad;
}

} // namespace

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"

namespace sonwick::test {
namespace {

const std::string kUsage =
    "usage: brivane-sonwick (--exclude-pid <pid> | --include-pid <pid> | --window <hwnd>)";

std::string line(const std::string& text) { return text + std::string(textNewline()); }

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string error;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, EndsWithItsLineAndStatus)
{
    const Case& c = GetParam();
    ChildOptions options;
    options.arguments = c.arguments;
    const RunResult result = runToEnd(SONWICK_TOOL, options, "", milliseconds(30000));
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    EXPECT_EQ(*result.status, c.status);
    EXPECT_EQ(result.error, line(c.error));
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(Case{"NoArgument", {}, 1, kUsage},
                      Case{"OptionWithoutValue", {"--include-pid"}, 1, kUsage},
                      Case{"ZeroPid", {"--include-pid", "0"}, 1, kUsage},
                      Case{"GoneWindow", {"--window", "0"}, 3, "sonwick: window 0 is gone"},
                      Case{"MinusOneWraps", {"--include-pid", "-1"}, 3, "sonwick: target pid 4294967295 not running"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::test

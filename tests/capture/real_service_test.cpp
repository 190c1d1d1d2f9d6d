// The shipped Windows build on a real Windows runtime (Wine): the command line, the target
// check, the apartment and the handler's marshaler all pass, and the run reaches the
// activation of the process-loopback device. Wine has no such device and refuses the
// activation; should a Wine or Windows ever capture, the run must be a clean capture instead.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "child_process.h"

namespace sonwick::test {
namespace {

constexpr std::size_t kBlockBytes = 3840;

// "sonwick: process loopback activation (hr=0x" eight lower-case hex digits ")" and a newline.
bool isActivationFailure(const std::string& error)
{
    const std::string prefix = "sonwick: process loopback activation (hr=0x";
    const std::string suffix = ")" + std::string(textNewline());
    if (error.size() != prefix.size() + 8 + suffix.size() || error.compare(0, prefix.size(), prefix) != 0 ||
        error.compare(prefix.size() + 8, suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
        const char c = error[i];
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f'))
            return false;
    }
    return true;
}

struct Target {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
};

void PrintTo(const Target& c, std::ostream* out) { *out << c.name; }

class RealService : public ::testing::TestWithParam<Target> {};

TEST_P(RealService, ValidTargetReachesTheActivation)
{
    ChildOptions options;
    options.arguments = GetParam().arguments;
    options.environment = GetParam().environment;
    // Standard input at its end from the start: a capture, if there is one, stops at once.
    const RunResult result = runToEnd(SONWICK_TOOL, options, "", milliseconds(60000));
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    if (*result.status == 0) {
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.output.size() % kBlockBytes, 0u);
        return;
    }
    EXPECT_EQ(*result.status, 2);
    EXPECT_TRUE(isActivationFailure(result.error)) << result.error;
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealService,
    ::testing::Values(Target{"ExcludedProcess", {"--exclude-pid", "7"}, {}},
                      // The test itself is a process that runs.
                      Target{"IncludedRunningProcess", {"--include-pid", std::to_string(GetCurrentProcessId())}, {}},
                      // Only the test build reads a simulation script; this one would have the
                      // activation request refused with another line.
                      Target{"SimulationScriptIgnored", {"--exclude-pid", "7"},
                             {{"SONWICK_SIMULATION", "refuse=0x80070005"}}}),
    [](const ::testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::test

// The command line as a caller meets it: the real program, an argument vector, and what comes
// back (the bytes on standard error, nothing on standard output, the exit status).
//
// Arguments and expected lines may name live things, filled in when a case runs:
//   {running}             the pid of a process that runs for the whole case
//   {ended}               the pid of a process that has ended and been reaped
//   {window}              a live window whose owner is a running process
//   {gone-window}         a window that existed and has been destroyed
//   {window-without-pid}  a live X11 window that declares no owning process
//   {window-of-ended}     a live X11 window that names {ended} as its owner
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "process_lookup.h"
#include "platform/kernel.h"

namespace sonwick::test {
namespace {

// Windows of the X11 kind can be made without an owner and exist only through a display;
// Win32 windows always have one and live in the window manager whatever the display.
constexpr bool kX11Windows = SONWICK_X11_WINDOWS != 0;
const std::string kWindowHelper = WINDOW_HELPER; // empty when the build has no windows

const std::string kUsage =
    "usage: brivane-sonwick (--exclude-pid <pid> | --include-pid <pid> | --window <hwnd>)";
// An accepted target goes on to the audio set-up, which these tests never let succeed: the
// activation fails (the code depends on the audio service behind it) and ends with status 2.
const std::string kActivationFailed = "sonwick: process loopback activation (hr=0x";

const milliseconds kChildTimeout(30000);

enum class Ending { usage, targetMissing, accepted };

// How the program under test may reach the display that the windows are on.
enum class Display {
    admitted, // as the windows' owners are
    none,     // no display named at all
    refused,  // named, but the server turns the connection away (no cookie)
};

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Ending ending;
    std::string line;  // for targetMissing
    Display display = Display::admitted;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string line(const std::string& text) { return text + std::string(textNewline()); }

// The one line of a failed activation, its code as eight lower-case hexadecimal digits.
bool isActivationFailure(const std::string& error)
{
    const std::string end = ")" + std::string(textNewline());
    if (error.size() != kActivationFailed.size() + 8 + end.size() || error.rfind(kActivationFailed, 0) != 0 ||
        error.compare(error.size() - end.size(), end.size(), end) != 0)
        return false;
    const std::string code = error.substr(kActivationFailed.size(), 8);
    return code.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The private display that CTest starts for these tests (scripts/test-display): its name and
// the file with the cookie that admits a client.
struct TestDisplay {
    std::string name;
    std::string authority;
};

std::optional<TestDisplay> testDisplay()
{
    const char* dir = std::getenv("SONWICK_TEST_DISPLAY_DIR");
    if (dir == nullptr)
        return std::nullopt;
    std::ifstream in(std::string(dir) + "/display");
    TestDisplay display;
    if (!(in >> display.name))
        return std::nullopt;
    display.authority = std::string(dir) + "/xauthority";
    return display;
}

// The live processes and windows a case names, made on first use and ended with the case.
class LiveTargets {
public:
    // Children never reach an audio service: no PipeWire daemon can be found from here.
    ChildOptions childOptions() const
    {
        ChildOptions options;
        options.environment = {{"PIPEWIRE_REMOTE", "sonwick-test-no-daemon"},
                               {"XDG_RUNTIME_DIR", "/nonexistent/sonwick-test"}};
        if (display_) {
            options.environment.emplace_back("DISPLAY", display_->name);
            options.environment.emplace_back("XAUTHORITY", display_->authority);
        }
        return options;
    }

    // Fills in every placeholder of text; false (with the reason) when one cannot be made here.
    bool resolve(std::string& text, std::string& whyNot)
    {
        for (const char* name : {"{running}", "{ended}", "{window}", "{gone-window}", "{window-without-pid}",
                                 "{window-of-ended}"}) {
            for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
                const std::optional<std::string> value = valueOf(name, whyNot);
                if (!value)
                    return false;
                text.replace(at, std::char_traits<char>::length(name), *value);
            }
        }
        return true;
    }

private:
    std::optional<std::string> valueOf(const std::string& name, std::string& whyNot)
    {
        const auto known = values_.find(name);
        if (known != values_.end())
            return known->second;
        std::optional<std::string> value;
        if (name == "{running}")
            value = running();
        else if (name == "{ended}")
            value = ended();
        else if (canMakeWindows(name, whyNot))
            value = window(name);
        if (value)
            values_[name] = *value;
        else if (whyNot.empty())
            whyNot = "could not make " + name;
        return value;
    }

    bool canMakeWindows(const std::string& name, std::string& whyNot) const
    {
        if (kWindowHelper.empty())
            whyNot = "this build has no windows";
        else if (kX11Windows && !display_)
            whyNot = "no display for windows (CTest starts one)";
        else if (!kX11Windows && (name == "{window-without-pid}" || name == "{window-of-ended}"))
            whyNot = "every Win32 window has a live owner";
        return whyNot.empty();
    }

    std::unique_ptr<ChildProcess> startIdle() const { return ChildProcess::start(IDLE_CHILD, childOptions()); }

    std::optional<std::string> running()
    {
        auto child = startIdle();
        if (!child)
            return std::nullopt;
        const std::string pid = std::to_string(child->pid());
        children_.push_back(std::move(child));
        return pid;
    }

    // Wine lets an ended process be opened for a moment after its last handle has gone.
    std::optional<std::string> ended() const
    {
        auto child = startIdle();
        if (!child)
            return std::nullopt;
        const auto pid = static_cast<DWORD>(child->pid());
        child->closeInput();
        if (!child->wait(kChildTimeout))
            return std::nullopt;
        child.reset();
        if (!waitUntilProcessStopsOpening(pid, kChildTimeout))
            return std::nullopt;
        return std::to_string(pid);
    }

    std::optional<std::string> window(const std::string& name)
    {
        ChildOptions options = childOptions();
        if (name == "{window-without-pid}")
            options.arguments = {"--no-pid"};
        if (name == "{window-of-ended}") {
            std::string whyNot;
            const std::optional<std::string> pid = valueOf("{ended}", whyNot);
            if (!pid)
                return std::nullopt;
            options.arguments = {"--pid", *pid};
        }
        auto helper = ChildProcess::start(kWindowHelper, options);
        if (!helper)
            return std::nullopt;
        const std::optional<std::string> handle = firstLineOf(*helper);
        if (!handle)
            return std::nullopt;
        // The helper stays while the case runs: were it to end, the window's id could be
        // handed to a window that another test makes meanwhile.
        if (name == "{gone-window}") {
            helper->writeInput("destroy\n");
            if (firstLineOf(*helper) != "destroyed")
                return std::nullopt;
        }
        children_.push_back(std::move(helper));
        return handle;
    }

    static std::optional<std::string> firstLineOf(ChildProcess& child)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
        while (text.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            const std::string piece = child.readOutput(1, milliseconds(200));
            if (piece.empty() && child.wait(milliseconds(0))) {
                ADD_FAILURE() << "window helper ended: " << child.errorOutput();
                return std::nullopt;
            }
            text += piece;
        }
        text.erase(text.find_first_of("\r\n"));
        return text;
    }

    const std::optional<TestDisplay> display_ = testDisplay();
    std::map<std::string, std::string> values_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, EndsAsACallerExpects)
{
    const Case& c = GetParam();
    if (c.display != Display::admitted && !kX11Windows)
        GTEST_SKIP() << "Win32 windows do not depend on a display";
    LiveTargets live;
    std::string whyNot;
    ChildOptions options = live.childOptions();
    options.arguments = c.arguments;
    for (std::string& argument : options.arguments) {
        if (!live.resolve(argument, whyNot))
            GTEST_SKIP() << whyNot;
    }
    std::string expected = c.line;
    if (!live.resolve(expected, whyNot))
        GTEST_SKIP() << whyNot;
    if (c.display == Display::none)
        options.environment.emplace_back("DISPLAY", "");
    if (c.display == Display::refused)
        options.environment.emplace_back("XAUTHORITY", "/dev/null");

    const RunResult result = runToEnd(SONWICK_TOOL, options, "", kChildTimeout);
    ASSERT_TRUE(result.status.has_value()) << "did not end: " << result.error;
    EXPECT_EQ(result.output, "") << "standard output must stay empty";
    switch (c.ending) {
    case Ending::usage:
        EXPECT_EQ(*result.status, 1);
        EXPECT_EQ(result.error, line(kUsage));
        break;
    case Ending::targetMissing:
        EXPECT_EQ(*result.status, 3);
        EXPECT_EQ(result.error, line(expected));
        break;
    case Ending::accepted:
        EXPECT_EQ(*result.status, 2);
        EXPECT_TRUE(isActivationFailure(result.error)) << result.error;
        break;
    }
}

Case usage(const char* name, std::vector<std::string> arguments)
{
    return {name, std::move(arguments), Ending::usage, ""};
}

Case missing(const char* name, std::vector<std::string> arguments, std::string message)
{
    return {name, std::move(arguments), Ending::targetMissing, std::move(message)};
}

Case accepted(const char* name, std::vector<std::string> arguments)
{
    return {name, std::move(arguments), Ending::accepted, ""};
}

std::string notRunning(const std::string& pid) { return "sonwick: target pid " + pid + " not running"; }
std::string gone(const std::string& window) { return "sonwick: window " + window + " is gone"; }

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    UsageLine, CommandLine,
    ::testing::Values(
        usage("NoArgument", {}),
        usage("IncludeOptionAlone", {"--include-pid"}),
        usage("ExcludeOptionAlone", {"--exclude-pid"}),
        usage("WindowOptionAlone", {"--window"}),
        usage("ValueThenOneMoreArgument", {"--include-pid", "{running}", "extra"}),
        usage("ValueThenOptionWithoutValue", {"--include-pid", "{running}", "--exclude-pid"}),
        usage("ZeroPid", {"--include-pid", "0"}),
        usage("PidThatIsNoNumber", {"--exclude-pid", "abc"}),
        usage("EmptyPid", {"--exclude-pid", ""}),
        usage("UnknownOptionWithValue", {"--pid", "5"}),
        usage("OptionWordsAreCaseSensitive", {"--INCLUDE-PID", "5"}),
        usage("OptionAndValueInOneArgument", {"--include-pid=5"}),
        usage("EmptyOptionWord", {"", "5"}),
        usage("ValueBeforeOption", {"5", "--include-pid"}),
        usage("QuotesAreKeptInTheValue", {"--include-pid", "\"5\""}),
        usage("UnknownOptionBeforeAGoodPair", {"--bogus", "1", "--exclude-pid", "7"}),
        usage("UnknownOptionBeforeAGoneWindow", {"--bogus", "1", "--window", "{gone-window}"}),
        usage("ZeroInTheLastPair", {"--exclude-pid", "7", "--include-pid", "0"}),
        usage("LiveWindowThenOptionWithoutValue", {"--window", "{window}", "--include-pid"})),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    TargetMissing, CommandLine,
    ::testing::Values(
        missing("MinusOneWraps", {"--include-pid", "-1"}, notRunning("4294967295")),
        missing("BeyondThirtyTwoBitsSaturates", {"--include-pid", "4294967296"}, notRunning("4294967295")),
        missing("FarBeyondSaturates", {"--include-pid", "99999999999999999999"}, notRunning("4294967295")),
        missing("NegativeWrapsModuloTwoToThe32", {"--include-pid", "-3294967296"}, notRunning("1000000000")),
        missing("TrailingCharactersIgnored", {"--include-pid", "3000000123ab"}, notRunning("3000000123")),
        missing("LeadingBlanksAndPlus", {"--include-pid", " \t+3000000007"}, notRunning("3000000007")),
        missing("SpacesInsideTheValue", {"--include-pid", "3000000009 and more"}, notRunning("3000000009")),
        missing("EndedProcess", {"--include-pid", "{ended}"}, notRunning("{ended}")),
        missing("LastPairDecidesInclude", {"--exclude-pid", "200", "--include-pid", "{ended}"},
                notRunning("{ended}")),
        missing("WindowZero", {"--window", "0"}, gone("0")),
        missing("WindowReadAsDecimal", {"--window", "0x1F0"}, gone("0")),
        missing("WindowBeyondSixtyFourBits", {"--window", "18446744073709551616"}, gone("18446744073709551615")),
        missing("WindowMinusOne", {"--window", "-1"}, gone("18446744073709551615")),
        missing("GoneWindow", {"--window", "{gone-window}"}, gone("{gone-window}")),
        missing("GoneWindowBeforeUnknownOption", {"--window", "{gone-window}", "--bogus", "1"},
                gone("{gone-window}")),
        missing("GoneWindowBeforeOptionWithoutValue", {"--window", "{gone-window}", "--include-pid"},
                gone("{gone-window}")),
        missing("GoneWindowAfterPidThatIsNoNumber", {"--include-pid", "abc", "--window", "{gone-window}"},
                gone("{gone-window}")),
        missing("GoneWindowBeforeExclude", {"--window", "{gone-window}", "--exclude-pid", "7"},
                gone("{gone-window}")),
        missing("LiveWindowThenEndedProcess", {"--window", "{window}", "--include-pid", "{ended}"},
                notRunning("{ended}")),
        missing("WindowWithoutOwner", {"--window", "{window-without-pid}"},
                "sonwick: could not resolve pid for window {window-without-pid}"),
        missing("WindowOfEndedProcess", {"--window", "{window-of-ended}"}, notRunning("{ended}")),
        Case{"LiveWindowWithoutDisplay", {"--window", "{window}"}, Ending::targetMissing, gone("{window}"),
             Display::none},
        // The server's refusal must not reach standard error: the line stays the only one.
        Case{"LiveWindowOnADisplayThatRefuses", {"--window", "{window}"}, Ending::targetMissing,
             gone("{window}"), Display::refused}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Accepted, CommandLine,
    ::testing::Values(
        accepted("RunningProcess", {"--include-pid", "{running}"}),
        accepted("RunningProcessWithBlanksAndTrailingText", {"--include-pid", " {running}abc"}),
        accepted("ExcludedProcessNeedNotRun", {"--exclude-pid", "{ended}"}),
        accepted("ExcludedMinusOne", {"--exclude-pid", "-1"}),
        accepted("IncludeThenExcludeChecksNothing", {"--include-pid", "{ended}", "--exclude-pid", "200"}),
        accepted("ExcludeThenIncludeRunning", {"--exclude-pid", "200", "--include-pid", "{running}"}),
        accepted("LiveWindow", {"--window", "{window}"}),
        accepted("ZeroThenLiveWindow", {"--include-pid", "0", "--window", "{window}"}),
        accepted("LiveWindowThenExclude", {"--window", "{window}", "--exclude-pid", "7"}),
        accepted("GoodPairsToTheEnd", {"--exclude-pid", "7", "--window", "{window}", "--include-pid", "{running}"})),
    caseName);

} // namespace
} // namespace sonwick::test

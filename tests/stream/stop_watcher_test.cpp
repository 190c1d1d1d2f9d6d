#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "child_process.h"

namespace sonwick::test {
namespace {

const milliseconds kEnough(30000);

std::string stopped() { return "stopped" + std::string(textNewline()); }

// Every byte value, repeated to the size asked: content never stops the watcher, whatever it is.
std::string inputOfSize(std::size_t size)
{
    std::string input(size, '\0');
    for (std::size_t at = 0; at < size; ++at)
        input[at] = static_cast<char>((at * 7) & 0xff);
    return input;
}

struct InputCase {
    const char* name;
    std::size_t size;
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class StopWatcherInput : public ::testing::TestWithParam<InputCase> {};

// The watcher keeps reading while the input stays open, however much comes, and stops only at
// its end (an end of file here, a failed read on Windows, where a closed pipe is an error).
TEST_P(StopWatcherInput, OnlyTheEndOfInputStops)
{
    const std::unique_ptr<ChildProcess> host = ChildProcess::start(SONWICK_STOP_WATCHER_HOST, {});
    ASSERT_TRUE(host);
    // Writing more than a pipe holds only returns once the watcher has read most of it.
    ASSERT_TRUE(host->writeInput(inputOfSize(GetParam().size)));
    EXPECT_EQ(host->readOutput(1, milliseconds(300)), "") << "stopped while the input was open";
    host->closeInput();
    EXPECT_EQ(host->readAllOutput(kEnough), stopped());
    EXPECT_EQ(host->wait(kEnough), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StopWatcherInput,
                         ::testing::Values(InputCase{"Nothing", 0}, InputCase{"OneByte", 1},
                                           InputCase{"OneReadLess", 63}, InputCase{"OneRead", 64},
                                           InputCase{"OneReadMore", 65}, InputCase{"FourPages", 16384},
                                           InputCase{"FourMebibytes", 4u << 20}),
                         [](const ::testing::TestParamInfo<InputCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(StopWatcher, InputClosedBeforeItStartsStopsAtOnce)
{
    const RunResult result = runToEnd(SONWICK_STOP_WATCHER_HOST, {}, "", kEnough);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, stopped());
}

// The first read fails.
TEST(StopWatcher, NoStandardInputStopsAtOnce)
{
    ChildOptions options;
    options.input = InputKind::none;
    const RunResult result = runToEnd(SONWICK_STOP_WATCHER_HOST, options, "", kEnough);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, stopped());
}

// Without a standard input the number it would have is free, and the first object made takes
// it; reading standard input must still fail at once and leave that object alone.
TEST(StopWatcher, NoStandardInputLeavesAnEventMadeBeforeAlone)
{
    ChildOptions options;
    options.input = InputKind::none;
    options.arguments = {"--with-event"};
    const RunResult result = runToEnd(SONWICK_STOP_WATCHER_HOST, options, "", kEnough);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, stopped() + "event kept" + std::string(textNewline()));
}

// A file ends with a successful read of nothing, on every platform.
TEST(StopWatcher, EndOfAFileStops)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("sonwick-watcher-input-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    {
        std::ofstream out(file, std::ios::binary);
        out << inputOfSize(100000);
    }
    ChildOptions options;
    options.input = InputKind::file;
    options.inputFile = file.string();
    const RunResult result = runToEnd(SONWICK_STOP_WATCHER_HOST, options, "", kEnough);
    std::filesystem::remove(file);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, stopped());
}

} // namespace
} // namespace sonwick::test

// Blocking reads of standard input as the stop watcher makes them: success with a count,
// 0 at the end, or failure, in a process whose standard input the test controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace sonwick::test {
namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

RunResult readInput(const ChildOptions& base, const std::string& input)
{
    ChildOptions options = base;
    options.arguments = {"read-stdin"};
    return runToEnd(PLATFORM_PROBE, options, input, milliseconds(30000));
}

// A pipe whose writer has closed ends the reads either way: msvcrt reports a failed read
// (ERROR_BROKEN_PIPE), POSIX a successful read of 0 bytes.
bool endOfPipe(const std::string& line) { return line == "read 0" || line == "failed"; }

TEST(StandardInput, ReadsInPiecesOfAtMostTheBufferUntilTheWriterCloses)
{
    const std::string input(200, 'x');
    const RunResult result = readInput({}, input);
    ASSERT_EQ(result.status, 0) << result.error;
    const std::vector<std::string> lines = linesOf(result.output);
    ASSERT_FALSE(lines.empty());
    unsigned long total = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind("read ", 0), 0u) << lines[i];
        const unsigned long count = std::strtoul(lines[i].c_str() + 5, nullptr, 10);
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, 64u);
        total += count;
    }
    EXPECT_EQ(total, input.size());
    EXPECT_TRUE(endOfPipe(lines.back())) << lines.back();
}

TEST(StandardInput, AnInputClosedAtOnceEndsTheFirstRead)
{
    const RunResult result = readInput({}, "");
    ASSERT_EQ(result.status, 0) << result.error;
    const std::vector<std::string> lines = linesOf(result.output);
    ASSERT_EQ(lines.size(), 1u) << result.output;
    EXPECT_TRUE(endOfPipe(lines[0])) << lines[0];
}

TEST(StandardInput, NoStandardInputAtAllFailsTheFirstRead)
{
    ChildOptions options;
    options.input = InputKind::none;
    const RunResult result = readInput(options, "");
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(linesOf(result.output), std::vector<std::string>{"failed"});
}

} // namespace
} // namespace sonwick::test

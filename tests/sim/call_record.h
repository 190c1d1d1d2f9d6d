#pragma once
// For tests of sonwick-simulated: the file in which the simulated service leaves its record of
// calls, and the lines that a correct set-up and teardown leave there.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace sonwick::test {

// A fresh path in the temporary folder, removed again when the test is done with it.
class CallRecord {
public:
    CallRecord() : path_(freshPath()) {}
    ~CallRecord()
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    // The script item that makes the simulation write its record here.
    std::string scriptItem() const { return "record=" + path_.string(); }

    // The lines written, empty when the process left no record.
    std::vector<std::string> lines() const
    {
        std::ifstream file(path_, std::ios::binary);
        std::vector<std::string> result;
        for (std::string line; std::getline(file, line);)
            result.push_back(line);
        return result;
    }

private:
    static std::filesystem::path freshPath()
    {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::string name = "sonwick-record-" + std::to_string(stamp) + "-" + std::to_string(random()) + "-" +
                                 std::to_string(counter++) + ".txt";
        return std::filesystem::temp_directory_path() / name;
    }

    std::filesystem::path path_;
};

// A process that is not running, for exclude targets: excluding it needs no check.
inline const std::string kAbsentPid = "4000000000";

inline std::string activationLine(const std::string& pid, int mode)
{
    return "activate path=VAD\\Process_Loopback iid=IAudioClient vt=65 reserved=0,0,0 size=12 type=1 pid=" + pid +
           " mode=" + std::to_string(mode) + " handler=agile,marshal";
}

inline const std::string kInitializeLine =
    "Initialize share=0 flags=0x00060000 duration=2000000 periodicity=0 format=3,2,48000,384000,8,32,0 session=none";
inline const std::string kSetEventHandleLine = "SetEventHandle event=auto-reset,unsignalled";
inline const std::string kGetServiceLine = "GetService iid=IAudioCaptureClient";
inline const std::string kStartLine = "Start";

// Set-up of an exclude target that is not running, to the started stream.
inline std::vector<std::string> setUpLines()
{
    return {activationLine(kAbsentPid, 1), kInitializeLine, kSetEventHandleLine, kGetServiceLine, kStartLine};
}

// The whole life of a capture that ended normally: set up, then stopped and released in order
// while the packet event is still open, and the event closed by the time the process ended.
inline std::vector<std::string> completeRunLines()
{
    std::vector<std::string> lines = setUpLines();
    lines.insert(lines.end(), {"Stop event=open", "IAudioCaptureClient freed event=open", "IAudioClient freed event=open",
                               "exit event=closed operations=0 clients=0 capture-clients=0 foreign=0"});
    return lines;
}

} // namespace sonwick::test

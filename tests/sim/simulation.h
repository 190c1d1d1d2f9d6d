#pragma once
// The state of the simulated audio service for the whole process: its script, the record of
// the calls it saw, the count of its live objects and its own threads.
//
// When the process ends, by returning from main or through exit, the simulation first finishes
// its own threads (a late completion is always delivered), then appends an "exit" line with the
// state of the packet event and the objects still alive, and writes the record to the file the
// script names.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_watch.h"
#include "simulation_script.h"

namespace sonwick::sim {

enum class ObjectKind { operation, audioClient, captureClient, foreign };
constexpr std::size_t kObjectKindCount = 4;

class PacketSource;

class Simulation {
public:
    // Reads the script on first use; a script that cannot be read ends the process with
    // status 70 and the reason on standard error, so that no test runs on a half-read script.
    static Simulation& instance();

    const SimulationScript& script() const { return script_; }

    void record(std::string line);

    void created(ObjectKind kind);
    void freed(ObjectKind kind);

    // The event given to the audio client, watched from SetEventHandle on.
    void watchPacketEvent(HANDLE event);
    const char* packetEventState() const;

    // A thread of the service that must have finished before the process ends. Threads are
    // adopted and, at the end, joined on the program's main thread only.
    void adopt(std::thread thread);
    // Sources whose delivery must be stopped when the process ends.
    void track(const std::shared_ptr<PacketSource>& source);

    // Waits until callerReleased() has been called.
    void awaitCallerRelease();
    void callerReleased();

private:
    Simulation();
    static void finishAtExit();
    void finish();
    void writeRecord() const;
    int live(ObjectKind kind) const { return live_[static_cast<std::size_t>(kind)].load(); }

    SimulationScript script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::thread> threads_;
    std::vector<std::weak_ptr<PacketSource>> sources_;
    EventWatch packetEvent_;
    std::atomic<bool> callerReleased_{false};
    std::atomic<int> live_[kObjectKindCount] = {};
};

} // namespace sonwick::sim

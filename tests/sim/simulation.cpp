/*
 * Holds the process-wide state of the simulated audio service in a singleton built on the first
 * instance() call, which parses the script from the environment and registers finish with atexit.
 * Service code reports into it while the test runs: mutex_ guards the record lines, tracked
 * sources and packet event, while the live counts and the release flag are atomics. At exit,
 * finish releases any waiting caller, joins adopted threads, stops sources still alive, appends a
 * summary line and writes the lines to the scripted path.
 */
#include "simulation.h"

#include <cstdio>
#include <cstdlib>

#include "packet_source.h"

namespace sonwick::sim {
namespace {

const char* const kScriptVariable = "SONWICK_SIMULATION";
const int kBadScriptStatus = 70;

// An unset variable yields the default script; a text that fails to parse prints the error and
// exits, so no caller ever sees a partly filled script.
SimulationScript scriptFromEnvironment()
{
    SimulationScript script;
    const char* text = std::getenv(kScriptVariable);
    std::string error;
    if (text != nullptr && !readScript(text, script, error)) {
        std::fprintf(stderr, "simulation: %s: %s\n", kScriptVariable, error.c_str());
        std::exit(kBadScriptStatus);
    }
    return script;
}

} // namespace

Simulation& Simulation::instance()
{
    // Never destroyed: threads of the service may still use it while the process ends.
    static Simulation* const simulation = new Simulation();
    return *simulation;
}

Simulation::Simulation() : script_(scriptFromEnvironment())
{
    std::atexit(finishAtExit);
}

void Simulation::record(std::string line)
{
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

void Simulation::created(ObjectKind kind) { ++live_[static_cast<std::size_t>(kind)]; }

void Simulation::freed(ObjectKind kind) { --live_[static_cast<std::size_t>(kind)]; }

void Simulation::watchPacketEvent(HANDLE event)
{
    const std::lock_guard lock(mutex_);
    packetEvent_.watch(event);
}

const char* Simulation::packetEventState() const
{
    const std::lock_guard lock(mutex_);
    return packetEvent_.state();
}

void Simulation::adopt(std::thread thread) { threads_.push_back(std::move(thread)); }

void Simulation::track(const std::shared_ptr<PacketSource>& source)
{
    const std::lock_guard lock(mutex_);
    sources_.push_back(source);
}

void Simulation::awaitCallerRelease()
{
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and also a release that happened before the wait
    // began.
    changed_.wait(lock, [this] { return callerReleased_.load(); });
}

void Simulation::callerReleased()
{
    {
        // Setting the flag under the mutex keeps a waiter from testing it just before the store
        // and then missing the notify.
        const std::lock_guard lock(mutex_);
        callerReleased_ = true;
    }
    changed_.notify_all();
}

void Simulation::finishAtExit() { instance().finish(); }

void Simulation::finish()
{
    // The threads are joined before anything else here takes a lock that they take too: a late
    // completion must reach the program's handler with nothing ordering it after the program's
    // last look at the handler, or the thread sanitizer could not see a race between the two.
    if (!callerReleased_.load())
        callerReleased();
    // Any adopted thread waiting in awaitCallerRelease was woken by the release above, so it can
    // run to its end and join returns.
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();

    // Swapping the list out under the lock lets stop() run below without mutex_ held.
    std::vector<std::weak_ptr<PacketSource>> sources;
    {
        const std::lock_guard lock(mutex_);
        sources.swap(sources_);
    }
    for (const std::weak_ptr<PacketSource>& tracked : sources) {
        if (const std::shared_ptr<PacketSource> source = tracked.lock())
            source->stop();
    }

    char line[160];
    std::snprintf(line, sizeof line, "exit event=%s operations=%d clients=%d capture-clients=%d foreign=%d",
                  packetEventState(), live(ObjectKind::operation), live(ObjectKind::audioClient),
                  live(ObjectKind::captureClient), live(ObjectKind::foreign));
    record(line);
    writeRecord();
}

void Simulation::writeRecord() const
{
    if (script_.recordPath.empty())
        return;
    std::FILE* file = std::fopen(script_.recordPath.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "simulation: cannot write %s\n", script_.recordPath.c_str());
        return;
    }
    const std::lock_guard lock(mutex_);
    for (const std::string& text : lines_) {
        std::fputs(text.c_str(), file);
        std::fputc('\n', file);
    }
    std::fclose(file);
}

} // namespace sonwick::sim

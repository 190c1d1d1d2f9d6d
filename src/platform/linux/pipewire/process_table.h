#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonwick::platform::pipewire {

// What /proc says about one live process. Pids are those of the pid namespace whose /proc is
// read: the host's, where the tool and the PipeWire daemon normally run.
struct ProcessFacts {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    // The NSpid line: the pid in this namespace first, then in each nested one; the last is
    // the pid that the process sees as its own.
    std::vector<std::uint32_t> namespacePids;
    // The base name of the executable (/proc/<pid>/exe), as libpulse names a program in
    // application.process.binary; nullopt when it cannot be read.
    std::optional<std::string> executable;
    bool kernelThread = false;
    // The Flatpak application id ("name" in the [Application] group of the sandbox's
    // /.flatpak-info): empty for a process outside Flatpak, nullopt when it cannot be read.
    std::optional<std::string> flatpakAppId;

    std::uint32_t innermostPid() const { return namespacePids.empty() ? pid : namespacePids.back(); }
};

// The processes of the system, as the decisions about streams need them.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Null when no such process runs.
    virtual std::optional<ProcessFacts> process(std::uint32_t pid) const = 0;
    // Every live process that sees itself as innerPid, in whatever pid namespace it lives.
    virtual std::vector<ProcessFacts> processesSeeingThemselvesAs(std::uint32_t innerPid) const = 0;
};

// The table that /proc gives.
class ProcFileSystem final : public ProcessTable {
public:
    std::optional<ProcessFacts> process(std::uint32_t pid) const override;
    std::vector<ProcessFacts> processesSeeingThemselvesAs(std::uint32_t innerPid) const override;
};

// True when pid is root or descends from it, by the parent links as they are now.
bool isInProcessTree(const ProcessTable& table, std::uint32_t pid, std::uint32_t root);

} // namespace sonwick::platform::pipewire

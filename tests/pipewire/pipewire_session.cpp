#include "pipewire_session.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "host_processes.h"

namespace sonwick::test {
namespace {

constexpr milliseconds kToolTimeout{10000};

Environment readEnvironmentFile(const std::string& path)
{
    Environment environment;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            environment.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return environment;
}

// Tones are kept beside the session, for later runs to find.
std::string toneFolder()
{
    static const std::string folder = [] {
        const std::string path = std::string(SONWICK_PIPEWIRE_SESSION) + "-tones";
        ::mkdir(path.c_str(), 0755);
        return path;
    }();
    return folder;
}

// "key = \"value\"" (or an unquoted value), as pw-cli prints a property.
bool readProperty(const std::string& line, GraphObject& object)
{
    const std::size_t equals = line.find(" = ");
    if (equals == std::string::npos)
        return false;
    const std::size_t keyStart = line.find_first_not_of(" \t*");
    std::string value = line.substr(equals + 3);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    object.props[line.substr(keyStart, equals - keyStart)] = value;
    return true;
}

} // namespace

const char* toolPath()
{
    const char* named = std::getenv("SONWICK_TOOL_UNDER_TEST");
    return named != nullptr && *named != '\0' ? named : SONWICK_TOOL;
}

const Environment& sessionEnvironment()
{
    static const Environment environment = readEnvironmentFile(std::string(SONWICK_PIPEWIRE_SESSION) + "/env");
    return environment;
}

void enterSession()
{
    for (const auto& [name, value] : sessionEnvironment())
        ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
}

// The fixture lists what it started in the session's pids file, a "pid name" line each.
bool sessionProcessRuns(const std::string& name)
{
    std::ifstream pids(std::string(SONWICK_PIPEWIRE_SESSION) + "/pids");
    long pid = 0;
    std::string started;
    while (pids >> pid >> started) {
        if (started != name)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(") ");
        return text.find("(" + name + ")") != std::string::npos && close != std::string::npos &&
               text.compare(close + 2, 1, "Z") != 0;
    }
    return false;
}

namespace {

constexpr milliseconds kSessionScriptBound{60000};

bool runSessionScript(const char* action)
{
    ChildOptions options;
    options.arguments = {action, SONWICK_PIPEWIRE_SESSION};
    const RunResult run = runToEnd(SONWICK_SESSION_SCRIPT, options, "", kSessionScriptBound);
    if (run.status != 0)
        std::fprintf(stderr, "private-pipewire %s failed: %s\n", action, run.error.c_str());
    return run.status == 0;
}

} // namespace

bool stopAudioServer() { return runSessionScript("stop-audio"); }

bool startAudioServer() { return runSessionScript("start-audio"); }

std::string programPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

RunResult runInSession(const std::string& tool, const std::vector<std::string>& arguments)
{
    ChildOptions options;
    options.arguments = arguments;
    options.environment = sessionEnvironment();
    return runToEnd(programPath(tool), options, "", kToolTimeout);
}

std::string GraphObject::prop(const std::string& key) const
{
    const auto found = props.find(key);
    return found != props.end() ? found->second : std::string();
}

std::vector<GraphObject> listGraph(const std::string& type)
{
    std::vector<GraphObject> objects;
    std::istringstream lines(runInSession("pw-cli", {"ls", type}).output);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned id = 0;
        if (std::sscanf(line.c_str(), " id %u,", &id) == 1)
            objects.push_back(GraphObject{id, {}});
        else if (!objects.empty())
            readProperty(line, objects.back());
    }
    return objects;
}

namespace {

// The file of that name, made by make (given where to write) the first time it is asked for.
// Made under another name and renamed, so that no player ever finds half a file.
std::string madeOnce(const std::string& name, const std::function<void(const std::string&)>& make)
{
    if (::access(name.c_str(), R_OK) == 0)
        return name;
    const std::string making = name + "." + std::to_string(::getpid()) + ".wav";
    make(making);
    std::rename(making.c_str(), name.c_str());
    return name;
}

} // namespace

std::string toneFile(int frequency, double amplitude, double seconds)
{
    const std::string name = toneFolder() + "/tone-" + std::to_string(frequency) + "-" +
                             std::to_string(amplitude) + "-" + std::to_string(seconds) + ".wav";
    return madeOnce(name, [&](const std::string& making) {
        ChildOptions options;
        options.arguments = {"-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", making, "synth",
                             std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                             std::to_string(amplitude)};
        runToEnd(programPath("sox"), options, "", kToolTimeout);
    });
}

// Half a second a period, never 0, so that the first frame stands out from silence.
float rampSample(std::size_t frame) { return 0.125f + static_cast<float>(frame % 24000) * kRampStep; }

namespace {

void appendLittleEndian(std::string& bytes, std::uint32_t value, int size)
{
    for (int byte = 0; byte < size; ++byte)
        bytes.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
}

std::string rampWave(std::size_t frames)
{
    const auto dataBytes = static_cast<std::uint32_t>(frames * 8);
    std::string bytes = "RIFF";
    appendLittleEndian(bytes, 36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(bytes, 16, 4);
    appendLittleEndian(bytes, 3, 2); // IEEE float
    appendLittleEndian(bytes, 2, 2);
    appendLittleEndian(bytes, 48000, 4);
    appendLittleEndian(bytes, 48000 * 8, 4);
    appendLittleEndian(bytes, 8, 2);
    appendLittleEndian(bytes, 32, 2);
    bytes += "data";
    appendLittleEndian(bytes, dataBytes, 4);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float sample = rampSample(frame);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &sample, sizeof bits);
        appendLittleEndian(bytes, bits, 4);
        appendLittleEndian(bytes, bits, 4);
    }
    return bytes;
}

} // namespace

std::string rampFile(double seconds)
{
    return madeOnce(toneFolder() + "/ramp-" + std::to_string(seconds) + ".wav", [&](const std::string& making) {
        std::ofstream(making, std::ios::binary) << rampWave(static_cast<std::size_t>(seconds * 48000));
    });
}

// Spelled as parts of test names.
const char* kindName(PlayerKind kind)
{
    switch (kind) {
    case PlayerKind::native:
        return "PwPlay";
    case PlayerKind::pulse:
        return "Paplay";
    case PlayerKind::alsa:
        return "Aplay";
    case PlayerKind::jack:
        return "JackMetro";
    }
    return "Unknown";
}

namespace {

constexpr milliseconds kPlayerStartBound{5000};

// A JACK app that plays a tone (jack_metro, in beats of 9.99 s every 10 s) and connects
// its output to the sink's ports of the channels given, once its port is there. Stopped, it
// stops the app. pw-jack sets the library path to PipeWire's JACK library.
constexpr const char* kJackPlayScript =
    "name=$1; tone=$2; sink=$3; shift 3; "
    "pw-jack jack_metro -n \"$name\" -b 6 -f \"$tone\" -A 0.5 -D 9990 -a 1 -d 1 >/dev/null 2>&1 & metro=$!; "
    "trap 'kill $metro 2>/dev/null; exit 0' TERM; "
    "until pw-jack jack_lsp 2>/dev/null | grep -qx \"$name:6_bpm\"; do sleep 0.05; done; "
    "for channel; do pw-jack jack_connect \"$name:6_bpm\" \"$sink:playback_$channel\"; done; "
    "wait $metro";

// The player's command line, with the sink it asks for in each kind's own way.
std::vector<std::string> playerCommand(const std::string& file, const PlayerOptions& options)
{
    const bool named = !options.sink.empty();
    switch (options.kind) {
    case PlayerKind::native:
        if (named)
            return {"pw-play", "--target", options.sink, file};
        return {"pw-play", file};
    case PlayerKind::pulse: {
        const std::string program = options.program.empty() ? "paplay" : options.program;
        if (named)
            return {program, "--device=" + options.sink, file};
        return {program, file};
    }
    case PlayerKind::alsa:
        return {"aplay", "-q", "-D", named ? "pipewire:NODE=" + options.sink : "pipewire", file};
    case PlayerKind::jack: {
        std::vector<std::string> command = {"sh", "-c", kJackPlayScript, "jack-player", kJackPlayerName,
                                            std::to_string(options.jackTone), named ? options.sink : "test-sink"};
        command.insert(command.end(), options.jackChannels.begin(), options.jackChannels.end());
        return command;
    }
    }
    return {};
}

// Plays "$@" on cue or at once, says the player's pid (as this shell sees it) on a line, and
// stops the player when its input ends. The player is the shell's first child after any cue,
// so that in a fresh pid namespace its pid is known (2), or the one set through ns_last_pid
// just before: nothing else may fork in between.
constexpr const char* kPlayScript = "start=$1; next=$2; shift 2; "
                                    "[ \"$start\" = cue ] && read -r cue; "
                                    "[ \"$next\" -gt 1 ] && echo $((next - 1)) >/proc/sys/kernel/ns_last_pid; "
                                    "\"$@\" & player=$!; echo \"$player\"; "
                                    "cat >/dev/null; kill \"$player\" 2>/dev/null; wait";

// A sandbox is the unshare process itself, which the shell becomes: the tree's root on the host.
// Its child is the sandbox's first process (pid 1 there), which plays as a plain player does.
constexpr const char* kSandboxScript = "exec unshare --pid --fork --mount-proc --kill-child sh -c \"$0\" sandbox \"$@\"";

PlayerOptions startingAt(PlayStart start)
{
    PlayerOptions options;
    options.start = start;
    return options;
}

} // namespace

Player::Player(const std::string& file, Start start) : Player(file, startingAt(start)) {}

Player::Player(const std::string& file, const PlayerOptions& options) : sandboxed_(options.sandboxed)
{
    ChildOptions child;
    child.arguments = {"-c", options.sandboxed ? kSandboxScript : kPlayScript};
    if (options.sandboxed)
        child.arguments.emplace_back(kPlayScript);
    else
        child.arguments.emplace_back("player");
    child.arguments.emplace_back(options.start == Start::onCue ? "cue" : "now");
    child.arguments.push_back(std::to_string(options.sandboxed ? options.innerPid : 0));
    for (const std::string& word : playerCommand(file, options))
        child.arguments.push_back(word);
    child.environment = sessionEnvironment();
    shell_ = ChildProcess::start(programPath("sh"), child);
}

void Player::cue() { shell_->writeInput("\n"); }

// The shell reaps the player only once it is told to stop: until then, an ended player is a
// zombie.
bool Player::waitUntilEnded(std::chrono::milliseconds bound) const
{
    const long pid = playerPid();
    if (pid == 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const std::size_t state = line.rfind(')');
        if (state != std::string::npos && state + 2 < line.size() && (line[state + 2] == 'Z' || line[state + 2] == 'X'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

long Player::playerPid() const
{
    findPlayer();
    return playerPid_;
}

long Player::innerPid() const
{
    findPlayer();
    return innerPid_;
}

// The shell says the player's pid as the player sees it. In a sandbox, the host's pid for it is
// that of the process under the tree's root whose innermost pid this is.
void Player::findPlayer() const
{
    if (looked_ || shell_ == nullptr)
        return;
    looked_ = true;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPlayerStartBound;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        line += shell_->readOutput(1, left);
    }
    const long said = std::atol(line.c_str());
    if (said <= 0)
        return;
    if (!sandboxed_) {
        playerPid_ = said;
        innerPid_ = said;
        return;
    }
    for (const long candidate : descendantsOf(pid())) {
        const std::vector<long> pids = namespacePids(candidate);
        if (!pids.empty() && pids.back() == said) {
            playerPid_ = candidate;
            innerPid_ = said;
            return;
        }
    }
}

Player::~Player()
{
    if (shell_ == nullptr)
        return;
    shell_->closeInput();
    shell_->wait(milliseconds(5000));
}

void ForcedQuantum::set(int frames)
{
    runInSession("pw-metadata", {"-n", "settings", "0", "clock.force-quantum", std::to_string(frames)});
}

} // namespace sonwick::test

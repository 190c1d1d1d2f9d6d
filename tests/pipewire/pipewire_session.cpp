#include "pipewire_session.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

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

std::string toneFile(int frequency, double amplitude, double seconds)
{
    const std::string name = toneFolder() + "/tone-" + std::to_string(frequency) + "-" +
                             std::to_string(amplitude) + "-" + std::to_string(seconds) + ".wav";
    if (::access(name.c_str(), R_OK) == 0)
        return name;
    // Made under another name and renamed, so that no player ever finds half a file.
    const std::string making = name + "." + std::to_string(::getpid()) + ".wav";
    ChildOptions options;
    options.arguments = {"-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", making, "synth",
                         std::to_string(seconds), "sine", std::to_string(frequency), "vol", std::to_string(amplitude)};
    runToEnd(programPath("sox"), options, "", kToolTimeout);
    std::rename(making.c_str(), name.c_str());
    return name;
}

// pw-play runs as the shell's child, so that the shell is a tree with a player in it. A line on
// the shell's input is the cue; the end of its input stops the player if it still plays.
Player::Player(const std::string& file, Start start)
{
    ChildOptions options;
    options.arguments = {"-c",
                         "[ \"$1\" = cue ] && read -r cue; pw-play \"$2\" & player=$!; "
                         "cat >/dev/null; kill $player 2>/dev/null; wait",
                         "player", start == Start::onCue ? "cue" : "now", file};
    options.environment = sessionEnvironment();
    shell_ = ChildProcess::start(programPath("sh"), options);
}

void Player::cue() { shell_->writeInput("\n"); }

Player::~Player()
{
    if (shell_ == nullptr)
        return;
    shell_->closeInput();
    shell_->wait(milliseconds(5000));
}

} // namespace sonwick::test

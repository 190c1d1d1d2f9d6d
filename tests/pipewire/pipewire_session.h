#pragma once
// The private PipeWire session that the CTest fixture starts (scripts/private-pipewire), and
// what the tests do in it: run PipeWire's own tools, look at the graph, play tones.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace sonwick::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables that reach the private session, read from the fixture's env file; empty
// when the fixture has not started one.
const Environment& sessionEnvironment();

// Gives this process the session's variables, for tests that call the audio service in-process.
void enterSession();

// The program's full path, looked up in PATH; the name itself when it is nowhere there.
std::string programPath(const std::string& name);

// Runs one of PipeWire's tools in the session, to its end.
RunResult runInSession(const std::string& tool, const std::vector<std::string>& arguments);

// One object of the graph as `pw-cli ls` lists it.
struct GraphObject {
    unsigned id = 0;
    std::map<std::string, std::string> props;

    std::string prop(const std::string& key) const;
};

// The session's objects of one type: "Node", "Port", "Link", "Client".
std::vector<GraphObject> listGraph(const std::string& type);

// A sine tone of the given frequency, amplitude and length, as a 48 kHz stereo float WAV file
// made once with sox.
std::string toneFile(int frequency, double amplitude, double seconds);

// A shell that plays a file with pw-play as its child, at once or on cue, and lives on after
// the file has ended, until the player is destroyed. The shell's pid is the one to capture.
class Player {
public:
    enum class Start { now, onCue };

    explicit Player(const std::string& file, Start start = Start::now);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool started() const { return shell_ != nullptr; }
    long pid() const { return shell_->pid(); }
    // Starts the playing of a player made to start on cue.
    void cue();

private:
    std::unique_ptr<ChildProcess> shell_;
};

} // namespace sonwick::test

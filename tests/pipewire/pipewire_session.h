#pragma once
// The private PipeWire session that the CTest fixture starts (scripts/private-pipewire), and
// what the tests do in it: run PipeWire's own tools, look at the graph, play tones.
#include <chrono>
#include <cstddef>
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

// Whether a process that the fixture started for the session ("pipewire", "wireplumber",
// "pipewire-pulse") still runs.
bool sessionProcessRuns(const std::string& name);

// Stops the session's audio server (the PulseAudio server, the session manager and the daemon)
// and starts it again, set up as the fixture set it up, at the same places, with the fixture's
// own script; the session bus stays, as a restart of a user's audio services leaves it. False
// (and the script's complaint on standard error) when the script failed.
bool stopAudioServer();
bool startAudioServer();

// The program under test: this build's, or the one that SONWICK_TOOL_UNDER_TEST names, so that
// the same tests run against a build made elsewhere (the portable archive's program, built once
// and run against every PipeWire the project tests).
const char* toolPath();

// The program's full path, looked up in PATH; the name itself when it is nowhere there.
std::string programPath(const std::string& name);

// Runs one of PipeWire's tools in the session, to its end.
RunResult runInSession(const std::string& tool, const std::vector<std::string>& arguments);

// Forces the graph's quantum for its scope. A test that follows samples one by one forces a
// large one: on a 2-core machine the graph at its own quantum (1024 to 2048 frames) now and then
// misses a deadline and a player's stream loses a quantum or carries a silent one, with or
// without a capture (seen on PipeWire 0.3.65, and more often on 1.4.2).
class ForcedQuantum {
public:
    explicit ForcedQuantum(int frames) { set(frames); }
    ~ForcedQuantum() { set(0); }
    ForcedQuantum(const ForcedQuantum&) = delete;
    ForcedQuantum& operator=(const ForcedQuantum&) = delete;

private:
    static void set(int frames);
};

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

// A 48 kHz stereo float WAV file made once, whose every frame can be told from its neighbours:
// both channels hold rampSample(frame), a sawtooth rising by one step a frame. The graph
// passes such float samples on unchanged, so a frame lost on the way shows as a jump.
std::string rampFile(double seconds);
float rampSample(std::size_t frame);
constexpr float kRampStep = 1.0f / 48000;

// The ways an app reaches the graph.
enum class PlayerKind {
    native, // pw-play: a PipeWire client of its own
    pulse,  // paplay: a PulseAudio client, through pipewire-pulse
    alsa,   // aplay -D pipewire: an ALSA app, through PipeWire's ALSA plugin
    // pw-jack jack_metro: a JACK app, through PipeWire's JACK library, with one output port that
    // the player connects (jack_connect) to the sink's ports of PlayerOptions::jackChannels, as
    // a JACK app or its user does. It plays a sine of its own, whatever file it is given: of
    // PlayerOptions::jackTone, at peak 0.5, in beats of 9.99 s every 10 s.
    jack,
};

const char* kindName(PlayerKind kind);

// The node name of a JACK player.
inline constexpr const char* kJackPlayerName = "sonwick-jack-player";

enum class PlayStart { now, onCue };

struct PlayerOptions {
    PlayerKind kind = PlayerKind::native;
    // The sink the player asks for. Named, so that what the session manager remembers of an
    // earlier test's moves cannot send it elsewhere; empty leaves the choice to the session.
    std::string sink = "test-sink";
    PlayStart start = PlayStart::now;
    // In a pid namespace of its own (unshare, which needs root), as a sandboxed app runs.
    bool sandboxed = false;
    // In a sandbox, the pid the player is to have there; 0 takes the next one.
    long innerPid = 0;
    // The player's executable, when not the kind's own program (a renamed copy of it).
    std::string program;
    // For a JACK player: its tone, and the sink's channels its output is connected to.
    int jackTone = 440;
    std::vector<std::string> jackChannels = {"FL", "FR"};
};

// A shell that plays a file as its child, at once or on cue, and lives on after the file has
// ended, until the player is destroyed. pid() is the root of the player's tree: the shell, or
// for a sandboxed player the unshare process that holds the sandbox.
class Player {
public:
    using Start = PlayStart;

    explicit Player(const std::string& file, Start start = Start::now);
    Player(const std::string& file, const PlayerOptions& options);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool started() const { return shell_ != nullptr; }
    long pid() const { return shell_->pid(); }
    // Starts the playing of a player made to start on cue.
    void cue();

    // The playing process as the host sees it, and as it sees itself (the same outside a
    // sandbox); 0 when it has not started within a few seconds (for one made to start on cue:
    // of the cue).
    long playerPid() const;
    long innerPid() const;
    // Whether the playing process ended (played its file through) within the bound.
    bool waitUntilEnded(std::chrono::milliseconds bound) const;

private:
    void findPlayer() const;

    std::unique_ptr<ChildProcess> shell_;
    bool sandboxed_ = false;
    mutable bool looked_ = false;
    mutable long playerPid_ = 0;
    mutable long innerPid_ = 0;
};

} // namespace sonwick::test

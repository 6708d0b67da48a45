#pragma once
// Test harness of the desktop mixer: a private PulseAudio server
// (tests/peers/pulse/server.sh) with its own socket, tones played into it
// with pacat, the sinks' monitors recorded with parec, and a recorder of
// the "desktop:event" events. DESKTOPTEST_SERVER=pipewire runs the same
// tests against a private PipeWire server (tests/peers/pulse/pipewire.sh)
// instead. DESKTOPTEST_STDERR=1 shows the tools' standard error,
// DESKTOPTEST_KEEP=1 keeps the server's folder (and its logs).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "desktop/desktop.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"

namespace desktoptest {

using namespace std::chrono_literals;
using nlohmann::json;
using zoduraz::testing::eventually;
using zoduraz::testing::kWait;

// The recorder of every event, behind app_handle_cell(): the handle is
// stored once per process in the desktop mixer's cell.
using Recorder = zoduraz::testing::EventRecorder;
Recorder& installed_recorder();

bool is_state(const json& e, bool connected);

// A child process with its standard output on a pipe.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Reads exactly `bytes` bytes of standard output (fewer on timeout or end).
    std::string read(std::size_t bytes, std::chrono::milliseconds timeout);
    // Waits for the end; the exit code, or -1.
    int wait();
    // SIGTERM, then waits; SIGKILL for one that has not ended a moment
    // later (parec waits on a busy server before it ends, for minutes).
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Runs a command to its end; its standard output.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, int* code = nullptr);

// Sets an environment variable for the life of the object, then puts back
// what was there before (or removes it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// "pulseaudio", or "pipewire" when DESKTOPTEST_SERVER says so.
std::string server_kind();

// A private PulseAudio (or PipeWire) server, started in a temp folder and
// ended by pid. PULSE_SERVER of this process points at it while it lives.
class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    // Kills the server processes at once (SIGKILL), as a crash would.
    void kill();
    // Starts it again on the same socket, without devices of the tests.
    void restart();
    const std::string& server() const { return server_; }
    std::vector<std::string> env() const { return {"PULSE_SERVER=" + server_}; }
    std::string pactl(const std::vector<std::string>& args, int* code = nullptr) const;
    // Loads a module; its index.
    int load(const std::string& module, const std::vector<std::string>& args) const;
    void unload(int module) const;
    // A null sink "name" at `rate` described as `description`.
    int null_sink(const std::string& name, const std::string& description, unsigned rate = 48000) const;
    // An input: a null sink "name_feed" and a remapped source "name" over its
    // monitor, described as `description`; tones go into "name_feed".
    int input(const std::string& name, const std::string& description, unsigned rate = 48000) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    void start();
    std::string script_;
    std::filesystem::path dir_;
    std::string server_;
    std::optional<ScopedEnv> env_;
};

// A sine tone of `freq` Hz at `dbfs` peak on both sides, `seconds` long,
// played into a sink with pacat until the object goes away.
class Tone {
public:
    Tone(const PulseServer& pulse, const std::string& sink, double freq, double dbfs, unsigned rate = 48000,
         unsigned seconds = 20);

private:
    std::unique_ptr<Process> proc_;
};

struct Take {
    std::vector<float> left, right;
    unsigned rate = 48000;
    double peak_db() const;    // of both sides, -inf for silence
    double frequency() const;  // of the left side, from rising zero crossings
    // The smallest 10 ms window peak relative to the whole take's peak, in dB
    // (0 for a steady tone, very negative for a gap).
    double worst_window_db() const;
};

// Records `seconds` of a source (a sink's monitor) at `rate`, stereo.
Take record(const PulseServer& pulse, const std::string& source, double seconds, unsigned rate = 48000);

// Records takes of `seconds` until one peaks within `tolerance` dB of `db`
// (NAN: silence, below -90 dBFS) or `timeout` has passed; the last take.
Take wait_level(const PulseServer& pulse, const std::string& source, double db, double tolerance = 0.5,
                double seconds = 0.3, unsigned rate = 48000, std::chrono::milliseconds timeout = kWait);

// Waits for a levels event whose strip `strip` shows `db` within `tolerance`
// on both sides; the levels event, or null on timeout.
json wait_meter(Recorder& rec, std::size_t mark, std::size_t strip, double db, double tolerance,
                std::chrono::milliseconds timeout = kWait);

}  // namespace desktoptest

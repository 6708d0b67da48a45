#pragma once
// What the Desktop benchmarks share: a shell command's output, a private
// sound server of the test peers (tests/peers/pulse), and a plain
// PulseAudio stream of 48 kHz stereo float with the buffer asked for.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_desktop {

inline constexpr unsigned kRate = 48000;

// The command's standard output, its last line ends cut off.
inline std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A private PulseAudio or PipeWire server (`pipewire`) in a folder of its
// own under /tmp named after `tag`, started by the test peers' script;
// `PULSE_SERVER` is set to it for this process, and `pactl` begins a pactl
// command line on it.
struct PrivateServer {
    const char* name = "";
    std::string script, dir, address, pactl;

    // False when the server did not start.
    bool start(bool pipewire, const char* tag) {
        name = pipewire ? "PipeWire" : "PulseAudio";
        std::string tmpl = std::string("/tmp/zoduraz-") + tag + ".XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        script = std::string(PULSE_PEER_DIR) + (pipewire ? "/pipewire.sh" : "/server.sh");
        address = sh("bash " + script + " start " + dir);
        if (address.empty()) return false;
        ::setenv("PULSE_SERVER", address.c_str(), 1);
        pactl = "PULSE_SERVER=" + address + " pactl ";
        return true;
    }
    // Ends the server, ended by its pid by the script.
    void stop() const { sh("bash " + script + " stop " + dir); }
    // Ends it and removes its folder.
    void remove() const {
        stop();
        sh("rm -rf " + dir);
    }
};

// A stream on `device` named `name`, or null (said on standard error).
inline pa_simple* open_simple(pa_stream_direction_t dir, const char* device, const char* name,
                              const pa_buffer_attr& attr) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, name, dir, device, "bench", &spec, nullptr, &attr, &err);
    if (!s) std::fprintf(stderr, "pa_simple_new %s: %s\n", device, pa_strerror(err));
    return s;
}

}  // namespace bench_desktop

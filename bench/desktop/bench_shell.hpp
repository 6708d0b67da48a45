#pragma once
// What the Desktop benchmarks share: a shell command's output, and a plain
// PulseAudio stream of 48 kHz stereo float with the buffer asked for.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdio>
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

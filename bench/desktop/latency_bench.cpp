// Benchmark (not a test): input-to-PGM latency through a private PulseAudio
// server (tests/peers/pulse/server.sh), the desktop mixer next to the
// server's own module-loopback at the same block size, in the same run.
// A click is played into the input's feed sink and found again on the PGM
// sink's monitor; both ends are timed with the server's own latency
// figures, so the same measuring error lies in both paths. Aim: the mixer
// within 1.5× of module-loopback.
//   desktop_latency_bench [block frames, default 480] [clicks, default 12]
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRate = 48000;

std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

pa_simple* open_stream(pa_stream_direction_t dir, const char* device, unsigned block) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = block * 8 * 2;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = block * 8;
    attr.fragsize = block * 8;
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "latency bench", dir, device, "bench", &spec, nullptr, &attr, &err);
    if (!s) std::fprintf(stderr, "pa_simple_new %s: %s\n", device, pa_strerror(err));
    return s;
}

// Median click latency in ms over `clicks` clicks, 250 ms apart.
double measure(unsigned block, int clicks) {
    pa_simple* play = open_stream(PA_STREAM_PLAYBACK, "mic_feed", block);
    pa_simple* rec = open_stream(PA_STREAM_RECORD, "pgm.monitor", block);
    if (!play || !rec) std::exit(1);
    std::mutex m;
    std::vector<Clock::time_point> sent, heard;
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        std::vector<float> buf(block * 2);
        bool armed = true;
        while (!done) {
            int err;
            if (pa_simple_read(rec, buf.data(), buf.size() * 4, &err) < 0) return;
            auto now = Clock::now();
            pa_usec_t lat = pa_simple_get_latency(rec, &err);
            for (unsigned i = 0; i < block; ++i) {
                float v = std::fabs(buf[2 * i]);
                if (armed && v > 0.3f) {
                    auto after = std::chrono::microseconds((block - i) * 1000000ull / kRate + lat);
                    std::lock_guard l(m);
                    heard.push_back(now - after);
                    armed = false;
                } else if (v < 0.01f) {
                    armed = armed || false;
                }
            }
            // Re-arm after a quiet block.
            float peak = 0;
            for (float v : buf) peak = std::max(peak, std::fabs(v));
            if (peak < 0.01f) armed = true;
        }
    });
    std::vector<float> buf(block * 2);
    const unsigned period = kRate / 4;
    unsigned long frame = 0;
    int sent_clicks = 0;
    // A second of silence first, so every path has settled.
    while (sent_clicks < clicks) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        long click_at = -1;
        for (unsigned i = 0; i < block; ++i, ++frame)
            if (frame > kRate && frame % period == 0) {
                click_at = i;
                for (unsigned j = i; j < std::min(block, i + 8); ++j) buf[2 * j] = buf[2 * j + 1] = 0.8f;
            }
        int err;
        if (pa_simple_write(play, buf.data(), buf.size() * 4, &err) < 0) break;
        if (click_at >= 0) {
            pa_usec_t lat = pa_simple_get_latency(play, &err);
            auto before = std::chrono::microseconds((block - click_at) * 1000000ull / kRate);
            std::lock_guard l(m);
            sent.push_back(Clock::now() + std::chrono::microseconds(lat) - before);
            ++sent_clicks;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    done = true;
    recorder.join();
    pa_simple_free(play);
    pa_simple_free(rec);
    std::vector<double> ms;
    for (std::size_t i = 0; i < std::min(sent.size(), heard.size()); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(heard[i] - sent[i]).count());
    if (ms.empty()) return NAN;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned block = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 480;
    const int clicks = argc > 2 ? std::atoi(argv[2]) : 12;
    char tmpl[] = "/tmp/zoduraz-latency.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    const std::string script = std::string(PULSE_PEER_DIR) + "/server.sh";
    std::string server = sh("bash " + script + " start " + dir);
    if (server.empty()) return 1;
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    const std::string pactl = "PULSE_SERVER=" + server + " pactl ";
    sh(pactl + "load-module module-null-sink sink_name=pgm rate=48000 format=float32le channels=2 "
               "sink_properties=\"device.description='PGM'\"");
    sh(pactl + "load-module module-null-sink sink_name=mic_feed rate=48000 format=float32le channels=2");
    sh(pactl + "load-module module-remap-source master=mic_feed.monitor source_name=mic "
               "source_properties=\"device.description='Mic'\"");

    namespace dm = zoduraz::desktop;
    if (auto err = dm::desktop_connect("bench", "PGM", "", false, block)) {
        std::fprintf(stderr, "desktop_connect: %s\n", err->c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dm::desktop_send("bench", R"({"type":"setOn","ch":0,"value":true})");
    double mixer = measure(block, clicks);
    dm::desktop_disconnect("bench");

    const unsigned ms = std::max(1u, (block * 1000 + kRate - 1) / kRate);
    std::string idx = sh(pactl + "load-module module-loopback source=mic sink=pgm latency_msec=" + std::to_string(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double loopback = measure(block, clicks);
    sh(pactl + "unload-module " + idx);
    sh("bash " + script + " stop " + dir);
    sh("rm -rf " + dir);

    std::printf("block %u frames (%.1f ms)\n", block, block * 1000.0 / kRate);
    std::printf("desktop mixer   input->PGM %7.1f ms\n", mixer);
    std::printf("module-loopback input->PGM %7.1f ms (latency_msec=%u)\n", loopback, ms);
    std::printf("ratio %.2f (aim: at most 1.5)\n", mixer / loopback);
    return 0;
}

// Benchmark (not a test): input-to-PGM latency through a private sound
// server, PulseAudio (tests/peers/pulse/server.sh) or PipeWire's pulse
// server (tests/peers/pulse/pipewire.sh), the desktop mixer next to the
// server's own module-loopback at the same block size, in the same run.
// A click is played into the input's feed sink and found again on the PGM
// sink's monitor; both ends are timed with the server's own latency
// figures, so the same measuring error lies in both paths. It also counts
// the underruns that the server reported for the mixer's PGM stream while
// it was measured. Aim: at most the FIFO target (40 ms) + one block + 5 ms,
// with no underrun.
//   desktop_latency_bench [block frames, default 480] [clicks, default 12]
//                         [pulseaudio | pipewire, default pulseaudio]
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
#include "platform/audio.hpp"
#include "bench_shell.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_desktop::kRate;
using bench_desktop::sh;

pa_simple* open_stream(pa_stream_direction_t dir, const char* device, unsigned block) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = block * 8 * 2;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = block * 8;
    attr.fragsize = block * 8;
    return bench_desktop::open_simple(dir, device, "latency bench", attr);
}

struct Latency {
    double min = NAN, median = NAN, max = NAN;
    std::size_t clicks = 0;
};

// Click latency in ms over `clicks` clicks, 250 ms apart.
Latency measure(unsigned block, int clicks) {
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
    // Each click heard belongs to the last one sent before it (clicks are
    // 250 ms apart), so a click lost on the way costs one figure, not the
    // pairing of all that follow.
    std::vector<double> ms;
    for (auto h : heard) {
        auto it = std::upper_bound(sent.begin(), sent.end(), h);
        if (it == sent.begin()) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(h - *std::prev(it)).count());
    }
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back(), ms.size()};
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned block = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 480;
    const int clicks = argc > 2 ? std::atoi(argv[2]) : 12;
    const std::string kind = argc > 3 ? argv[3] : "pulseaudio";
    if (block == 0 || block > 8192 || clicks <= 0 || (kind != "pulseaudio" && kind != "pipewire")) {
        std::fprintf(stderr, "usage: desktop_latency_bench [block 1-8192] [clicks] [pulseaudio|pipewire]\n");
        return 2;
    }
    bench_desktop::PrivateServer server;
    if (!server.start(kind == "pipewire", "latency")) return 1;
    const char* server_name = server.name;
    const std::string& pactl = server.pactl;
    sh(pactl +
       "load-module module-null-sink sink_name=pgm rate=48000 format=float32le channels=2 "
       "sink_properties=\"device.description='PGM'\"");
    sh(pactl + "load-module module-null-sink sink_name=mic_feed rate=48000 format=float32le channels=2");
    sh(pactl +
       "load-module module-remap-source master=mic_feed.monitor source_name=mic "
       "source_properties=\"device.description='Mic'\"");

    namespace dm = zoduraz::desktop;
    if (auto err = dm::desktop_connect("bench", "PGM", "", false, block)) {
        std::fprintf(stderr, "desktop_connect: %s\n", err->c_str());
        server.stop();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dm::desktop_send("bench", R"({"type":"setOn","ch":0,"value":true})");
    const std::uint64_t underruns_before = zoduraz::platform::audio::pulse_output_underruns();
    Latency mixer = measure(block, clicks);
    const std::uint64_t underruns = zoduraz::platform::audio::pulse_output_underruns() - underruns_before;
    dm::desktop_disconnect("bench");

    const unsigned ms = std::max(1u, (block * 1000 + kRate - 1) / kRate);
    std::string idx = sh(pactl + "load-module module-loopback source=mic sink=pgm latency_msec=" + std::to_string(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latency loopback = measure(block, clicks);
    sh(pactl + "unload-module " + idx);
    server.remove();

    const double aim = 40.0 + block * 1000.0 / kRate + 5.0;
    std::printf("%s, block %u frames (%.1f ms)\n", server_name, block, block * 1000.0 / kRate);
    std::printf("desktop mixer   input->PGM median %7.1f ms (min %.1f, max %.1f, %zu clicks), %llu underruns\n",
                mixer.median, mixer.min, mixer.max, mixer.clicks, static_cast<unsigned long long>(underruns));
    std::printf("module-loopback input->PGM median %7.1f ms (min %.1f, max %.1f, %zu clicks, latency_msec=%u)\n",
                loopback.median, loopback.min, loopback.max, loopback.clicks, ms);
    std::printf("ratio %.2f to module-loopback\n", mixer.median / loopback.median);
    std::printf("aim: at most %.1f ms (FIFO target + one block + 5 ms) and no underrun\n", aim);
    const std::string measure_name = std::string("Desktop input to PGM, ") + server_name;
    const std::string underrun_name = std::string("Desktop PGM underruns, ") + server_name;
    zoduraz::bench::report(measure_name.c_str(), "ms", mixer.median, "module-loopback", loopback.median);
    zoduraz::bench::report(underrun_name.c_str(), "count", static_cast<double>(underruns), "none", 0);
    return 0;
}

// Benchmark (not a test): does the programme output hold while other work
// keeps its processors busy? A steady tone is played into an input of a
// private sound server (tests/peers/pulse/server.sh or pipewire.sh) and
// goes two ways at once: through the desktop mixer to PGM, and through the
// server's own module-loopback to a sink of its own. Everything (this
// process, the server, the tone) is pinned to the first CORES processors of
// this process's set, and for SECONDS one plain busy loop per processor runs
// on them at normal priority, each pinned to its own. Both outputs are
// recorded from their monitors over the whole load; counted per minute:
// holes (runs of at least 1 ms of digital silence in the tone) on each path,
// and the underruns the server reported for the mixer's PGM stream. The
// scheduling class that the mixer's stream threads got is part of the
// figures' name. Aim: no more holes than module-loopback.
//   desktop_load_bench [cores, default 4] [seconds, default 20]
//                      [pulseaudio | pipewire, default pulseaudio] [no-realtime]
// no-realtime: the mixer without the right to real-time scheduling
// (RLIMIT_RTPRIO 0, no CAP_SYS_NICE), to compare.
#include <linux/capability.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "platform/audio.hpp"
#include "bench_shell.hpp"
#include "report.hpp"

namespace {

using bench_desktop::kRate;
using bench_desktop::sh;
constexpr double kToneHz = 440.0;
// The recorders run this long before the load begins; it is not counted.
constexpr unsigned kLeadMs = 300;

pa_simple* open_stream(pa_stream_direction_t dir, const char* device, unsigned ms) {
    pa_buffer_attr attr;
    const std::uint32_t bytes = kRate / 1000 * ms * 8;
    attr.maxlength = dir == PA_STREAM_RECORD ? 64u << 20 : static_cast<std::uint32_t>(-1);
    attr.tlength = bytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = bytes;
    return bench_desktop::open_simple(dir, device, "load bench", attr);
}

// Records the left side of `device` until `stop`.
struct Recording {
    std::vector<float> left;
    std::thread thread;
    void start(const char* device, const std::atomic<bool>& stop) {
        thread = std::thread([this, device, &stop] {
            pa_simple* s = open_stream(PA_STREAM_RECORD, device, 10);
            if (!s) return;
            std::vector<float> buf(480 * 2);
            int err;
            while (!stop && pa_simple_read(s, buf.data(), buf.size() * 4, &err) >= 0)
                for (std::size_t i = 0; i < buf.size(); i += 2) left.push_back(buf[i]);
            pa_simple_free(s);
        });
    }
};

// Holes: runs of at least 1 ms of digital silence after the first `skip`
// frames of the take (the recorder's start, before the load begins) and
// once the tone has begun.
struct Holes {
    int count = 0;
    double ms = 0, longest = 0;
    std::string where;  // the first few, in s from the take's start
};
Holes holes_in(const std::vector<float>& x, std::size_t skip) {
    Holes h;
    std::size_t first = std::min(skip, x.size());
    while (first < x.size() && std::fabs(x[first]) < 0.01f) ++first;
    std::size_t run = 0;
    for (std::size_t i = first; i < x.size(); ++i) {
        if (std::fabs(x[i]) < 1e-4f) {
            ++run;
            continue;
        }
        if (run >= kRate / 1000) {
            ++h.count;
            const double ms = run * 1000.0 / kRate;
            h.ms += ms;
            h.longest = std::max(h.longest, ms);
            if (h.count <= 5) {
                char at[32];
                std::snprintf(at, sizeof at, "%s%.2f s", h.where.empty() ? "" : ", ", (i - run) / double(kRate));
                h.where += at;
            }
        }
        run = 0;
    }
    return h;
}

bool drop_realtime_right() {
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned mask = ~(1u << CAP_SYS_NICE);
    data[0].effective &= mask;
    data[0].permitted &= mask;
    data[0].inheritable &= mask;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The scheduling of this process's threads that run at real-time priority
// ("SCHED_FIFO 4"), or "SCHED_OTHER" when none does: the mixer's stream
// threads are the only ones that ask.
std::string realtime_threads() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long rt = 0, policy = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 40) rt = std::stol(field);
            if (i == 41) policy = std::stol(field);
        }
        policy &= ~0x40000000L;
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            return std::string(policy == SCHED_FIFO ? "SCHED_FIFO " : "SCHED_RR ") + std::to_string(rt);
    }
    return "SCHED_OTHER";
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned cores = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string kind = argc > 3 ? argv[3] : "pulseaudio";
    const bool no_realtime = argc > 4 && std::string(argv[4]) == "no-realtime";
    if (cores == 0 || seconds <= 0 || seconds > 600 || (kind != "pulseaudio" && kind != "pipewire") ||
        (argc > 4 && !no_realtime)) {
        std::fprintf(stderr, "usage: desktop_load_bench [cores] [seconds 1-600] [pulseaudio|pipewire] [no-realtime]\n");
        return 2;
    }
    // The first `cores` processors of this process's set, for everything.
    cpu_set_t all, mine;
    CPU_ZERO(&mine);
    ::sched_getaffinity(0, sizeof all, &all);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < cores; ++c)
        if (CPU_ISSET(c, &all)) {
            cpus.push_back(c);
            CPU_SET(c, &mine);
        }
    ::sched_setaffinity(0, sizeof mine, &mine);

    bench_desktop::PrivateServer server;
    if (!server.start(kind == "pipewire", "load")) return 1;
    const char* server_name = server.name;
    const std::string& pactl = server.pactl;
    for (const char* sink : {"pgm", "loop", "mic_feed"})
        sh(pactl + "load-module module-null-sink rate=48000 format=float32le channels=2 sink_name=" + sink +
           " sink_properties=\"device.description='" + sink + "'\"");
    sh(pactl +
       "load-module module-remap-source master=mic_feed.monitor source_name=mic "
       "source_properties=\"device.description='Mic'\"");
    // After the server has started: it keeps its own rights.
    if (no_realtime && !drop_realtime_right()) {
        std::fprintf(stderr, "could not drop the right to real-time scheduling\n");
        server.stop();
        return 1;
    }

    // The tone, with a buffer of 200 ms: it holds under the load.
    std::atomic<bool> stop_tone{false};
    std::thread tone([&] {
        pa_simple* s = open_stream(PA_STREAM_PLAYBACK, "mic_feed", 200);
        if (!s) return;
        std::vector<float> buf(480 * 2);
        unsigned long n = 0;
        int err;
        while (!stop_tone) {
            for (std::size_t i = 0; i < 480; ++i, ++n)
                buf[2 * i] = buf[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * kToneHz * n / kRate));
            if (pa_simple_write(s, buf.data(), buf.size() * 4, &err) < 0) break;
        }
        pa_simple_free(s);
    });

    namespace dm = zoduraz::desktop;
    if (auto err = dm::desktop_connect("bench", "pgm", "", false, 480)) {
        std::fprintf(stderr, "desktop_connect: %s\n", err->c_str());
        stop_tone = true;
        tone.join();
        server.stop();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    dm::desktop_send("bench", R"({"type":"setOn","ch":0,"value":true})");
    std::string idx = sh(pactl + "load-module module-loopback source=mic sink=loop latency_msec=10");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::string scheduling = realtime_threads();

    // The load, and both outputs recorded over it.
    std::atomic<bool> stop{false};
    Recording pgm, loop;
    pgm.start("pgm.monitor", stop);
    loop.start("loop.monitor", stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeadMs));
    const std::uint64_t underruns_before = zoduraz::platform::audio::pulse_output_underruns();
    std::atomic<bool> stop_load{false};
    std::vector<std::thread> load;
    for (int c : cpus)
        load.emplace_back([c, &stop_load] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            ::sched_setaffinity(0, sizeof one, &one);
            unsigned long spin = 0;
            while (!stop_load.load(std::memory_order_relaxed)) asm volatile("" : "+r"(spin));
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop_load = true;
    for (auto& t : load) t.join();
    const std::uint64_t underruns = zoduraz::platform::audio::pulse_output_underruns() - underruns_before;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    pgm.thread.join();
    loop.thread.join();
    dm::desktop_disconnect("bench");
    sh(pactl + "unload-module " + idx);
    stop_tone = true;
    tone.join();
    server.remove();

    const std::size_t lead = kLeadMs * kRate / 1000;
    const Holes hp = holes_in(pgm.left, lead), hl = holes_in(loop.left, lead);
    const double minutes = seconds / 60.0;
    std::printf("%s, %zu processors, one busy loop on each for %d s; mixer's audio threads: %s\n", server_name,
                cpus.size(), seconds, scheduling.c_str());
    std::printf("desktop mixer   %d holes (%.0f ms, longest %.0f ms; at %s) in %.1f s of PGM, %llu PGM underruns\n",
                hp.count, hp.ms, hp.longest, hp.where.empty() ? "-" : hp.where.c_str(), pgm.left.size() / double(kRate),
                static_cast<unsigned long long>(underruns));
    std::printf("module-loopback %d holes (%.0f ms, longest %.0f ms; at %s) in %.1f s\n", hl.count, hl.ms, hl.longest,
                hl.where.empty() ? "-" : hl.where.c_str(), loop.left.size() / double(kRate));
    std::printf("aim: no more holes than module-loopback\n");
    const std::string tail = std::string(", ") + server_name + ", " + std::to_string(cpus.size()) +
                             " busy processors (audio threads " + scheduling + ")";
    zoduraz::bench::report(("Desktop PGM holes under load" + tail).c_str(), "/min", hp.count / minutes,
                           "module-loopback", hl.count / minutes);
    zoduraz::bench::report(("Desktop PGM underruns under load" + tail).c_str(), "/min", underruns / minutes, "none", 0);
    return 0;
}

// Benchmark of the MCU send path (not a test): time from mcu_send to the
// message's arrival at a loopback AppleMIDI peer, p50 and p99, next to the
// same peer fed by the npm rtpmidi package with the same messages at the same
// pace in the same run. First it reports what the poll thread costs while no
// session exists (CPU time over two idle seconds).
//
//   mcu_bench [messages] [gap_us]      (defaults: 2000 messages, one every 1000 us)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "applemidi_peer.hpp"
#include "mcu/mcu.hpp"
#include "report.hpp"

extern char** environ;

using namespace std::chrono;
using nlohmann::json;

namespace {

class Sink : public zoduraz::AppSink {
public:
    bool emit(const std::string&, const json& payload) override {
        auto e = json::parse(payload.get<std::string>());
        if (e.value("type", "") == "connected") connected = true;
        return true;
    }
    void exit(int) override {}
    std::atomic<bool> connected{false};
};

std::vector<uint8_t> numbered(int i) {
    return {0xF0, 0x7D, uint8_t((i >> 14) & 0x7F), uint8_t((i >> 7) & 0x7F), uint8_t(i & 0x7F), 0xF7};
}

// Arrival time of every numbered message the peer saw on its data socket.
std::map<int, steady_clock::time_point> arrivals(const zoduraz::testing::AppleMidiPeer& peer) {
    std::map<int, steady_clock::time_point> out;
    for (const auto& p : peer.packets()) {
        if (p.fd_index != 1 || p.bytes.size() < 13 || p.bytes[0] == 0xFF) continue;
        for (size_t k = 12; k + 5 < p.bytes.size(); ++k)
            if (p.bytes[k] == 0xF0 && p.bytes[k + 1] == 0x7D && p.bytes[k + 5] == 0xF7)
                out.emplace((p.bytes[k + 2] << 14) | (p.bytes[k + 3] << 7) | p.bytes[k + 4], p.at);
    }
    return out;
}

void row(const char* name, std::vector<double> us, int sent) {
    if (us.empty()) {
        std::printf("%-22s  (no data)\n", name);
        return;
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
    std::printf("%-22s %6zu/%-6d %10.1f %10.1f %10.1f\n", name, us.size(), sent, at(0.5), at(0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    microseconds gap(argc > 2 ? std::atoi(argv[2]) : 1000);

    // Ours: mcu_send from this thread, the poll thread sends, the peer receives.
    auto sink = std::make_shared<Sink>();
    // Session ports of a window of its own, clear of a program that runs.
    if (const uint16_t base = zoduraz::rtpmidi::test::freeSessionWindow())
        ::setenv(zoduraz::mcu::kPortBaseEnv, std::to_string(base).c_str(), 1);
    zoduraz::mcu::mcu_init(zoduraz::AppHandle(sink));
    {
        auto cpu = [] {
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
        };
        double before = cpu();
        std::this_thread::sleep_for(seconds(2));
        const double share = (cpu() - before) / 2e6 * 100.0;
        std::printf("poll thread, no session: %.2f %% of a core\n", share);
        zoduraz::bench::report("MCU poll thread, no session", "% core", share, "aim", 0.5);
    }
    std::vector<double> ours;
    {
        zoduraz::testing::AppleMidiPeer peer;
        if (peer.port() == 0) return 1;
        zoduraz::mcu::mcu_connect("bench", "127.0.0.1:" + std::to_string(peer.port()), "bench");
        if (!peer.serve(seconds(10), [&] { return sink->connected.load(); })) {
            std::fprintf(stderr, "no session\n");
            return 1;
        }
        peer.serve(milliseconds(200), [] { return false; });  // greeting and sync settle
        std::vector<steady_clock::time_point> sent(count + 1);
        std::thread sender([&] {
            auto next = steady_clock::now();
            for (int i = 1; i <= count; ++i) {
                sent[i] = steady_clock::now();
                zoduraz::mcu::mcu_send("bench", numbered(i));
                next += gap;
                std::this_thread::sleep_until(next);
            }
        });
        peer.serve(duration_cast<milliseconds>(gap * count + seconds(1)), [] { return false; });
        sender.join();
        for (auto& [i, at] : arrivals(peer))
            if (i >= 1 && i <= count) ours.push_back(duration<double, std::micro>(at - sent[i]).count());
        zoduraz::mcu::mcu_shutdown();
    }

    // Theirs: the npm package invites a fresh peer and sends the same messages.
    std::vector<double> theirs;
    {
        zoduraz::testing::AppleMidiPeer peer;
        std::string script = std::string(MCU_BENCH_DIR) + "/sender.cjs";
        std::vector<std::string> args = {"node", script, std::to_string(peer.port()), std::to_string(count),
                                         std::to_string(gap.count())};
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv2;
        for (auto& a : args) argv2.push_back(a.data());
        argv2.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "node", &fa, nullptr, argv2.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string text;
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
        });
        int status = 0;
        peer.serve(seconds(40), [&] { return pid <= 0 || waitpid(pid, &status, WNOHANG) == pid; });
        reader.join();
        close(out[0]);
        std::map<int, long long> sent;
        size_t pos = 0;
        while ((pos = text.find("T ", pos)) != std::string::npos) {
            int i = 0;
            long long ns = 0;
            if (std::sscanf(text.c_str() + pos, "T %d %lld", &i, &ns) == 2) sent[i] = ns;
            pos += 2;
        }
        for (auto& [i, at] : arrivals(peer)) {
            auto it = sent.find(i);
            if (it == sent.end()) continue;
            long long arrived = duration_cast<nanoseconds>(at.time_since_epoch()).count();
            theirs.push_back((arrived - it->second) / 1000.0);
        }
    }

    std::printf("%-22s %13s %10s %10s %10s\n", "sender", "arrived/sent", "p50 us", "p99 us", "max us");
    row("mcu_send (ours)", ours, count);
    row("npm rtpmidi", theirs, count);
    auto p50 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    if (!ours.empty() && !theirs.empty())
        zoduraz::bench::report("MCU send p50", "us", p50(ours), "npm rtpmidi", p50(theirs));
    return 0;
}

// What the benchmarks that run beside a node peer share: running the peer
// script and taking its one JSON line, reading the inputs it wrote, a field
// of its line, and the best time of a few runs of our side.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace peerbench {

// The peer's output, or empty (with the reason on stderr) when it could not
// run or failed; `peerFolder` names what to install in the message.
inline std::string runPeer(const std::string& cmd, const char* peerFolder) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        std::perror("popen");
        return {};
    }
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0 || out.empty()) {
        std::fprintf(stderr, "peer.js failed (is tests/peers/%s installed? run scripts/install-deps.sh)\n", peerFolder);
        return {};
    }
    return out;
}

template <class Container = std::string>
Container readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Container((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A number field of a flat JSON line; 0 when absent.
inline double jsonField(const std::string& json, const std::string& key) {
    auto p = json.find("\"" + key + "\":");
    return p == std::string::npos ? 0 : std::atof(json.c_str() + p + key.size() + 3);
}

// The best of `iterations` timed runs of fn, after one untimed warm-up run.
template <class F>
double bestMs(int iterations, F&& fn) {
    using Clock = std::chrono::steady_clock;
    fn();
    double best = 1e300;
    for (int i = 0; i < iterations; ++i) {
        auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace peerbench

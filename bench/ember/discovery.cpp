// Benchmark (not a test): an EmberPlusClient from start to live on a provider,
// repeated; prints one JSON line {"runs":n,"bestMs":..,"medianMs":..,
// "channels":..}. Driven by discovery.js, which starts the provider and
// times emberplus-connection's EmberClient on the same tree.
//   ember_discovery_bench HOST:PORT [runs]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ember_client/flat.hpp"
#include "ember_client/client.hpp"

using namespace zoduraz::ember_client;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ember_discovery_bench HOST:PORT [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // ZODURAZ_BENCH_LOG=1: the consumer's records with their times, to see
    // where a run spends them.
    static const auto origin = Clock::now();
    if (std::getenv("ZODURAZ_BENCH_LOG")) {
        emberSetLogCallback([](std::int32_t level, const char* text) {
            if (level > kLogInfo) return;
            double t = std::chrono::duration<double, std::milli>(Clock::now() - origin).count();
            std::fprintf(stderr, "%9.1f ms  %s\n", t, text);
        });
    }
    std::vector<double> ms;
    std::size_t channels = 0;
    for (int i = 0; i < runs; ++i) {
        std::mutex m;
        std::condition_variable cv;
        bool live = false;
        auto client = std::make_shared<EmberPlusClient>("bench", argv[1]);
        client->setStateCallback(
            [&](const std::vector<EmberChannelState>& ch, bool connected, bool, const std::string&) {
                if (!connected) return;
                std::lock_guard lock(m);
                if (!live) channels = ch.size();
                live = true;
                cv.notify_all();
            });
        auto t0 = Clock::now();
        client->start();
        {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return live; })) {
                std::fprintf(stderr, "never live\n");
                return 1;
            }
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        client->stop();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("{\"runs\":%d,\"bestMs\":%.1f,\"medianMs\":%.1f,\"channels\":%zu}\n", runs, ms.front(),
                ms[ms.size() / 2], channels);
    return 0;
}

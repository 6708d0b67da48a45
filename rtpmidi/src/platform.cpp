#include "rtpmidi/platform.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "rtpmidi/testing.hpp"

namespace zoduraz::rtpmidi {
namespace {
std::atomic<bool> fakeOn{false};
std::atomic<int64_t> fakeMs{0};

std::mt19937& generator() {
    thread_local std::mt19937 gen = [] {
        std::random_device rd;
        return std::mt19937(static_cast<std::mt19937::result_type>(rd()));
    }();
    return gen;
}
}  // namespace

int64_t Platform::nowMs() noexcept {
    if (fakeOn.load(std::memory_order_relaxed)) return fakeMs.load(std::memory_order_relaxed);
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t Platform::nowNs() noexcept {
    if (fakeOn.load(std::memory_order_relaxed)) return fakeMs.load(std::memory_order_relaxed) * 1000000;
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t Platform::randomIn(uint32_t lo, uint32_t hi) noexcept {
    // Unbiased multiply-and-shift: lo + ((draw * range) >> 32), drawing again
    // while the low word falls in the biased zone.
    const uint64_t range = static_cast<uint64_t>(hi) - lo + 1;
    if (range > 0xFFFFFFFFull) return static_cast<uint32_t>(generator()());
    const uint32_t r32 = static_cast<uint32_t>(range);
    const uint32_t threshold = static_cast<uint32_t>(-r32) % r32;
    for (;;) {
        uint64_t product = static_cast<uint64_t>(generator()()) * r32;
        if (static_cast<uint32_t>(product) >= threshold) return lo + static_cast<uint32_t>(product >> 32);
    }
}

namespace testing {
void useFakeClock(bool on, int64_t startMs) {
    fakeMs.store(startMs);
    fakeOn.store(on);
}
void advanceMs(int64_t ms) { fakeMs.fetch_add(ms); }
void setFakeMs(int64_t ms) { fakeMs.store(ms); }
}  // namespace testing

}  // namespace zoduraz::rtpmidi

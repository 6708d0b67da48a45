#pragma once
// The seam for tests: a fake monotonic clock.

#include <cstdint>

namespace zoduraz::rtpmidi::testing {

// While on, Platform::nowMs() answers the fake time (nowNs() the same in ns).
void useFakeClock(bool on, int64_t startMs = 1000000);
void advanceMs(int64_t ms);
void setFakeMs(int64_t ms);

}  // namespace zoduraz::rtpmidi::testing

#pragma once
// Seams for tests and benchmarks: a fake monotonic clock, and the first port
// of the slot table (5100, unless the program is told another one for its
// own tests by ZODURAZ_RTP_PORT_BASE).

#include <cstdint>

namespace rtpmidi::testing {

// While on, Platform::nowMs() answers the fake time (nowNs() the same in ns).
void useFakeClock(bool on, int64_t startMs = 1000000);
void advanceMs(int64_t ms);
void setFakeMs(int64_t ms);

// The control port of slot 0; slot i uses base + 2*i and base + 2*i + 1.
void setSessionPortBase(uint16_t base);
uint16_t sessionPortBase();

}  // namespace rtpmidi::testing

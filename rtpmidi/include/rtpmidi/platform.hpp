#pragma once
// What a session needs of the machine: one monotonic clock and a random
// source, and the constants of the protocol. Tests drive time through
// testing::useFakeClock (testing.hpp); the slot table and the sessions read
// the clock only through Platform.

#include <cstddef>
#include <cstdint>

namespace zoduraz::rtpmidi {

struct Platform {
    // Monotonic clock; milliseconds for every session timer, nanoseconds for
    // the warning throttle.
    static int64_t nowMs() noexcept;
    static int64_t nowNs() noexcept;
    // Uniform in [lo, hi] from a per-thread mt19937 seeded once per thread from
    // the system's non-deterministic source.
    static uint32_t randomIn(uint32_t lo, uint32_t hi) noexcept;
};

struct ZodurazRtpSettings {
    static constexpr size_t kMaxParticipants = 4;
    static constexpr size_t kMaxSessionName = 24;      // bytes, IN/OK name
    static constexpr uint32_t kTimestampRate = 10000;  // ticks per second
    static constexpr int64_t kInviteRetryMs = 1000;
    static constexpr unsigned kMaxInvitations = 13;
    static constexpr int64_t kReinviteDelayMs = 5000;
    static constexpr int64_t kResponderWaitMs = 13000;
    static constexpr int64_t kSilenceMs = 90000;
    static constexpr int64_t kClockSyncMs = 10000;
    // A clock sync not answered within this is missed; a missed one is sent
    // again at once, and after kMissedSyncs in a row the peer does not answer.
    static constexpr int64_t kSyncAnswerMs = 2000;
    static constexpr unsigned kMissedSyncs = 2;
    // While a peer does not answer: clock sync, and an invitation to a peer
    // we invited, this often.
    static constexpr int64_t kProbeMs = 2000;
    static constexpr int64_t kReceiverFeedbackMs = 1000;
    static constexpr unsigned kReceiveBudget = 256;  // datagrams per port per run
    static constexpr size_t kDatagramMax = 16384;
    static constexpr int kSocketReceiveBuffer = 524288;
    static constexpr size_t kMaxCommandList = 4096;  // refused from this length on
    static constexpr uint32_t kSsrcLow = 0x01000000u;
    static constexpr uint32_t kSsrcHigh = 0xFFFFFFFDu;
    static constexpr uint32_t kTokenLow = 1u;
    static constexpr uint32_t kTokenHigh = 0xFFFFFFFDu;
};

}  // namespace zoduraz::rtpmidi

#pragma once
// Bounded waits for the tests: long enough for a loaded CI machine, never
// reached when things work, and longer by the slack factor (slack.hpp) on a
// run that is slower as a whole, such as one under a sanitizer.

#include <chrono>
#include <functional>
#include <thread>

#include "support/slack.hpp"

namespace zoduraz::testing {

inline const std::chrono::milliseconds kWait = wait_bound(std::chrono::seconds(10));

// Waits until `pred` holds (polling every few ms), bounded by `timeout`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A moment of quiet in which nothing more may arrive; used only to show
// that something did NOT happen.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

}  // namespace zoduraz::testing

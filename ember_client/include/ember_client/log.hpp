#pragma once
// The consumer's log records: a level and a text. Every record leaves the
// library one way, through invokeLogCallback to the callback registered with
// emberSetLogCallback (bridge.hpp); nothing is logged while none is
// registered, and a callback that throws is ignored.

namespace zoduraz::ember_client {

// The levels the callback receives.
inline constexpr int kLogError = 1;
inline constexpr int kLogWarn = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogDebug = 4;

// Passes one record to the registered log callback, if any and the text is
// not null; never throws.
void invokeLogCallback(int level, const char* text) noexcept;

}  // namespace zoduraz::ember_client

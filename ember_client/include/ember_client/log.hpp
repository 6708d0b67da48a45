#pragma once
// The library's own log callback. Levels: 1 error, 2 warn, 3 info, 4 debug.
// Nothing is logged until a sink is installed; a sink that throws is ignored.

#include <functional>
#include <string>

namespace zoduraz::ember_client {

using LogSink = std::function<void(int level, const std::string& text)>;

inline constexpr int kLogError = 1;
inline constexpr int kLogWarn = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogDebug = 4;

// Installs (or, with an empty function, removes) the process-wide sink.
void setLogSink(LogSink sink);

// Passes one record to the sink, if any; never throws.
void emberLogLine(int level, const std::string& text) noexcept;

}  // namespace zoduraz::ember_client

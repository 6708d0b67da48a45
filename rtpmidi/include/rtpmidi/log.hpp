#pragma once
// The library's own log. A record is a level and a text; every record leaves
// the library one way, through the process-wide sink installed with
// setLogSink. Nothing is logged while none is installed; a sink that throws
// is ignored. ember_client logs the same way (ember_client/log.hpp).

#include <functional>
#include <string>

namespace zoduraz::rtpmidi {

using LogSink = std::function<void(int level, const std::string& text)>;

// The levels a sink receives.
inline constexpr int kLogError = 1;
inline constexpr int kLogWarn = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogDebug = 4;

// Installs (or, with an empty function, removes) the process-wide sink.
// When it returns, the sink it replaced is not running and is never called
// again. Records are passed one at a time; a sink must not log itself nor
// install a sink.
void setLogSink(LogSink sink);

// Passes one record to the sink, if any; never throws.
void logLine(int level, const std::string& text) noexcept;

}  // namespace zoduraz::rtpmidi

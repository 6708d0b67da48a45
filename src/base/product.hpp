#pragma once
// The program's title as the operator sees it: the window's title, the
// start guard's and watchdog's texts, the start-up log line, the feedback
// mail's sender name and the sound server's client and stream names.

namespace zoduraz::base {

inline constexpr const char* kProductTitle = "Korvane Zoduraz";

}  // namespace zoduraz::base

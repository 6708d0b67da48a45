#pragma once
// Log records: a level and a target per module. Records go to a log file in
// the user's state folder; standard error carries only fatal texts.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zoduraz::log {

inline constexpr const char* kLib = "korvane_zoduraz_lib";
inline constexpr const char* kConfig = "korvane_zoduraz_lib::config";
inline constexpr const char* kDesktop = "korvane_zoduraz_lib::desktop";
inline constexpr const char* kEmber = "korvane_zoduraz_lib::ember";
inline constexpr const char* kMcu = "korvane_zoduraz_lib::mcu";
inline constexpr const char* kDhd = "korvane_zoduraz_lib::dhd";
inline constexpr const char* kEmberConsumer = "ember";

// The logger of one target; every target shares the same sinks. Before
// init() (and in tests) records go nowhere unless ZODURAZ_LOG_STDERR=1.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Opens the log file (path empty: the default file in the state folder).
void init(const std::string& path = {});

// Path of the log file in use ("" before init).
std::string file_path();

}  // namespace zoduraz::log

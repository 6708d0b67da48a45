#pragma once
// Log records: a level and a target per module. Records go to a log file in
// the user's state folder (rotated: kLogFileBytes each, kLogFiles kept),
// the owner's only: the folder 0700, every file 0600; standard error
// carries only fatal texts. A record's text often carries
// page or peer text: control characters are written escaped ("\n", "\x1b"),
// so one record is always one line, and a record is cut at kMaxRecordBytes.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace zoduraz::log {

// The targets of the shell and of the settings; each link names its own
// (kLogTarget in the link's header).
inline constexpr const char* kLib = "korvane_zoduraz_lib";
inline constexpr const char* kConfig = "korvane_zoduraz_lib::config";

inline constexpr size_t kMaxRecordBytes = 8192;
inline constexpr size_t kLogFileBytes = 4u << 20;
inline constexpr size_t kLogFiles = 3;  // the file in use and two older ones

// The text of a record as the log writes it (escaped and cut).
std::string record_text(std::string_view text);

// The level of a record that a protocol library hands up with its own
// level number: 1 error, 2 warning, 4 debug, any other info.
spdlog::level::level_enum library_level(int level);

// The logger of one target; every target shares the same sinks. Before
// init() (and in tests) records go nowhere unless ZODURAZ_LOG_STDERR=1.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Opens the log file (path empty: the default file in the state folder).
void init(const std::string& path = {});

// Path of the log file in use ("" before init).
std::string file_path();

}  // namespace zoduraz::log

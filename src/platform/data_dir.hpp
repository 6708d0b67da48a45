#pragma once
// The program's data folder, where settings.json and zoduraz.cfg live.
//
//   $ProgramData/Ostraval/Korvane/Zoduraz   when ProgramData is set (valid
//                                           UTF-8; even an empty value)
//   /var/lib/Ostraval/Korvane/Zoduraz       when it exists and is writable,
//                                           or can be created
//   $XDG_DATA_HOME/Ostraval/Korvane/Zoduraz otherwise (~/.local/share when
//                                           XDG_DATA_HOME is unset)
//
// Computed anew on every call from the environment; creates nothing. The
// folder in use is logged (target korvane_zoduraz_lib::config) whenever it
// differs from the one logged before.

#include <filesystem>

namespace zoduraz::platform {

std::filesystem::path data_dir();

// The system-wide folder tried when ProgramData is not set.
inline constexpr const char* kSystemDataDir = "/var/lib/Ostraval/Korvane/Zoduraz";

}  // namespace zoduraz::platform

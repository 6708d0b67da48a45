#pragma once
// The application's per-user folders, named after its identifier.

#include <filesystem>

namespace zoduraz::base {

// The application identifier: names the per-user folders, sockets and locks.
inline constexpr const char* kIdentifier = "ch.ostraval.korvane.zoduraz";

// $`env`/<identifier> when the variable is set, else ~/`below_home`/<identifier>
// (the temporary folder when there is no home).
std::filesystem::path user_folder(const char* env, const char* below_home);

}  // namespace zoduraz::base

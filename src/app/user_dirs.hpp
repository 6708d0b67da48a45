#pragma once
// The application's per-user folders, named after its identifier.

#include <filesystem>

namespace zoduraz::app {

// $`env`/<identifier> when the variable is set, else ~/`below_home`/<identifier>
// (the temporary folder when there is no home).
std::filesystem::path user_folder(const char* env, const char* below_home);

}  // namespace zoduraz::app

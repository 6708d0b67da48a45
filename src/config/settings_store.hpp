#pragma once
// The settings store: settings.json in the data folder holds the page's
// settings document whole. The access token of every coresList element is
// kept protected at rest (platform/token_protect.hpp) and handed back in
// the clear.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace zoduraz::config {

// The data folder (platform::data_dir()); creates nothing.
std::filesystem::path config_dir();

// Creates `dir` (the data folder) with its missing parents; the folders made
// inside the user's home are 0700, elsewhere the usual mode.
std::error_code create_config_dir(const std::filesystem::path& dir);

// The stored document, tokens in the clear. Never fails: a missing file
// gives {}; a file that cannot be read or parsed (not a regular file, over
// kMaxReadBytes, not UTF-8, not JSON, nested too deep) is moved aside as
// "settings.json.bad-<UTC timestamp>" (logged) and gives {}. When that
// happened, `set_aside_to` (when given) receives where the file is kept.
nlohmann::json load_settings(std::optional<std::filesystem::path>* set_aside_to = nullptr);

// Stores `settings` atomically and durably. nullopt on success, else the
// error text: "create {}: {}", "write {}: {}", "rename to {}: {}", or the
// token text of protect_tokens; after an error settings.json is unchanged.
// A data folder inside the user's home is created 0700 and the file 0600.
std::optional<std::string> save_settings(const nlohmann::json& settings);

// The document as it goes to the file: every non-empty token protected.
// nullopt when a token cannot be protected on this machine (no machine id);
// `error` then names the surface: "no machine id: the access token of
// surface {} cannot be stored".
std::optional<nlohmann::json> protect_tokens(nlohmann::json settings, std::string* error = nullptr);

// Removes temporary files that a save ended by a kill left in the data folder.
void remove_orphan_temp_files();

// The document as it goes to the page: every protected token restored, or
// "" (logged) when it cannot be.
nlohmann::json restore_tokens(nlohmann::json settings);

// Replaces the rename step (for tests of a failing rename); empty restores it.
void set_rename_for_testing(std::function<int(const char* from, const char* to)> rename_fn);

}  // namespace zoduraz::config

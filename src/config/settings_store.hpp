#pragma once
// The settings store: settings.json in the data folder holds the page's
// settings document whole. The access token of every coresList element is
// kept protected at rest (platform/token_protect.hpp) and handed back in
// the clear.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zoduraz::config {

// The data folder (platform::data_dir()); creates nothing.
std::filesystem::path config_dir();

// The stored document, tokens in the clear. Never fails: a missing file
// gives {}; a file that cannot be read or parsed is moved aside as
// "settings.json.bad-<UTC timestamp>" (logged) and gives {}.
nlohmann::json load_settings();

// Stores `settings` atomically and durably. nullopt on success, else the
// error text: "create {}: {}", "write {}: {}" or "rename to {}: {}".
std::optional<std::string> save_settings(const nlohmann::json& settings);

// The document as it goes to the file: every non-empty token protected,
// or blanked (and logged) when it cannot be protected on this machine.
nlohmann::json protect_tokens(nlohmann::json settings);

// The document as it goes to the page: every protected token restored, or
// "" (logged) when it cannot be.
nlohmann::json restore_tokens(nlohmann::json settings);

// Replaces the rename step (for tests of a failing rename); empty restores it.
void set_rename_for_testing(std::function<int(const char* from, const char* to)> rename_fn);

}  // namespace zoduraz::config

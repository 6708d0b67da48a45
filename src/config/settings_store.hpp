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
#include <vector>

#include <nlohmann/json.hpp>

namespace zoduraz::config {

// The data folder (platform::data_dir()); creates nothing.
std::filesystem::path config_dir();

// Creates `dir` (the data folder) with its missing parents; the folders made
// inside the user's home are 0700, elsewhere the usual mode.
std::error_code create_config_dir(const std::filesystem::path& dir);

// What a load found that the operator should be told about.
struct LoadNotes {
    // The unreadable file was moved here ("settings.json.bad-<UTC timestamp>").
    std::optional<std::filesystem::path> set_aside;
    // Labels (else ids) of the surfaces whose protected token could not be
    // restored on this machine; the page gets "" for each.
    std::vector<std::string> tokens_not_restored;
    // coresList elements past kMaxSurfaces, left out of the document, and
    // the file that keeps them ("settings.json.surfaces-<UTC timestamp>", or
    // settings.json itself when they could not be written there).
    size_t surfaces_set_aside = 0;
    std::filesystem::path surfaces_kept_in;
};

// More surfaces than any studio uses: a load gives the page at most these,
// and the page adds none past them (its build reads the number from here,
// scripts/surface-bound.mjs).
inline constexpr size_t kMaxSurfaces = 256;

// The stored document, tokens in the clear. Never fails: a missing file
// gives {}; a file that cannot be read or parsed (not a regular file, over
// kMaxReadBytes, not UTF-8, not JSON, nested too deep) is moved aside as
// "settings.json.bad-<UTC timestamp>" (logged) and gives {}.
//
// A coresList longer than kMaxSurfaces keeps its first kMaxSurfaces
// elements; the rest go, as stored, into a new file beside settings.json
// holding {"coresList": [the rest]} (private and written atomically like
// settings.json, never replacing an earlier one), and settings.json is
// rewritten without them. Should that file not be written, the rest stay in
// memory and every save of this process appends them again, so they are
// never lost.
//
// A protected token that cannot be restored is given as "" and its stored
// text is remembered by surface id: a later save that hands back "" for that
// surface keeps the stored text, any other token replaces it.
nlohmann::json load_settings(LoadNotes* notes = nullptr);

// Stores `settings` atomically and durably. nullopt on success, else the
// error text: "create {}: {}", "write {}: {}", "rename to {}: {}", the
// token text of protect_tokens, or "write {}: ..." for a document whose text
// is larger than a load reads back (kMaxReadBytes) or, while surfaces past
// the bound are kept in memory (load_settings), one without a surface list;
// after an error settings.json is unchanged.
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
// "" (logged) when it cannot be; such surfaces are added to `notes`.
nlohmann::json restore_tokens(nlohmann::json settings, LoadNotes* notes = nullptr);

// Replaces the rename step (for tests of a failing rename); empty restores it.
void set_rename_for_testing(std::function<int(const char* from, const char* to)> rename_fn);

}  // namespace zoduraz::config

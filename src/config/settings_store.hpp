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

#include "base/outcome.hpp"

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
    // restored on this machine, and their ids; the page gets "" for each.
    std::vector<std::string> tokens_not_restored;
    std::vector<std::string> tokens_not_restored_ids;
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
// text is remembered by surface id for the saves (save_settings).
nlohmann::json load_settings(LoadNotes* notes = nullptr);

// What a save stored otherwise than the page sent it.
struct SaveNotes {
    // Ids of the surfaces whose access token could not be protected on this
    // machine (no machine id): the file holds "" in its place, never the
    // token in the clear, and the stored text it had before is gone.
    std::vector<std::string> tokens_not_kept;
};

// Stores `settings` atomically and durably. nullopt on success, else the
// error text: "create {}: {}", "write {}: {}", "rename to {}: {}", or
// "write {}: ..." for a document whose text is larger than a load reads back
// (kMaxReadBytes) or, while surfaces past the bound are kept in memory
// (load_settings), one without a surface list; after an error settings.json
// is unchanged. A token that cannot be protected never fails the save: it is
// left out as told in `notes`.
//
// `tokens_edited` names the surfaces whose token the operator has set during
// this run (typed, changed or cleared). A surface whose stored token the last
// load could not restore keeps that stored text while the page hands back
// the "" it was given and the surface is not in `tokens_edited`; a cleared
// token of an edited surface is cleared.
// A data folder inside the user's home is created 0700 and the file 0600.
base::ErrorText save_settings(const nlohmann::json& settings, const std::vector<std::string>& tokens_edited = {},
                              SaveNotes* notes = nullptr);

// Removes temporary files that a save ended by a kill left in the data folder.
void remove_orphan_temp_files();

// The document as it goes to the page: every protected token restored, or
// "" (logged) when it cannot be; such surfaces are added to `notes`.
nlohmann::json restore_tokens(nlohmann::json settings, LoadNotes* notes = nullptr);

// Replaces the rename step (for tests of a failing rename); empty restores it.
void set_rename_for_testing(std::function<int(const char* from, const char* to)> rename_fn);

}  // namespace zoduraz::config

#pragma once
// Updates and web access, back-end half: the release check against the
// maker's manifest, the installer download with its SHA-256 check and the
// hand-over to the system's installer, and opening and probing web pages.
//
// The maker's host is the site configuration's `update_base` (an https
// origin; the maker's own address without it). Under it:
//   /updates/zoduraz/linux_version.txt        the release manifest
//   /updates/zoduraz/korvane-zoduraz_amd64.deb the default installer
//   /news/index.html                          the news page
//   /appdata/zoduraz_faq.html                 the FAQ page
//
// Promises:
// - check_update fails (an error text) when no manifest was read; an
//   unreadable manifest never looks like "up to date".
// - run_update installs only what the latest successful check_update of
//   this process read from the manifest, and only with a digest: anything
//   else is refused before a byte is downloaded. A verified file is written
//   into a fresh private folder (mode 0700, created exclusively, never
//   through a link); a failed download, a digest mismatch or a launcher
//   that fails leaves nothing.
// - No shell runs anywhere: the launcher and the browser are started with
//   an argument vector; addresses with blanks or control characters are
//   refused. Every child is reaped.
// - All of these block their caller, each within an overall limit (the
//   manifest 5 s, the probe 2.5 s, the download 10 minutes; see the HTTP
//   client); the command table runs the network ones as network tasks.
//   Each limit runs from `since`, the moment the page made the call, so
//   that a call that waited for its turn has only the rest of it; one
//   whose limit ran out while it waited does no network work at all.
// - One run_update at a time: a call made while another runs is refused
//   at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/outcome.hpp"
#include "base/app_handle.hpp"
#include "zoduraz/version.hpp"

namespace zoduraz::update {

using Clock = std::chrono::steady_clock;

// The built-in version, the text `app_version` answers.
inline constexpr const char* kBuiltInVersion = version::kText;

inline constexpr const char* kManifestPath = "/updates/zoduraz/linux_version.txt";
inline constexpr const char* kInstallerPath = "/updates/zoduraz/korvane-zoduraz_amd64.deb";
inline constexpr const char* kNewsPath = "/news/index.html";
inline constexpr const char* kFaqPath = "/appdata/zoduraz_faq.html";
// The downloaded file's name when the address has no usable last segment.
inline constexpr const char* kFallbackFileName = "Korvane_Zoduraz_Update.deb";

struct UpdateInfo {
    bool available = false;
    std::string current = kBuiltInVersion;
    std::string latest;
    std::string url;
    std::string sha256;
    bool operator==(const UpdateInfo&) const = default;
};

// {available, current, latest, url, sha256}, in this order.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// "35.1016" and "35.10.16" both read 351016; "35.101", "35" and
// "35.10.16.1" read nothing. Blanks around the text are ignored.
std::optional<std::uint64_t> parse_version(std::string_view text);

// The manifest's three lines (LF or CR LF, blanks around each ignored,
// later lines ignored) against the built-in version; `default_installer`
// stands in for an empty or missing second line.
UpdateInfo read_manifest(std::string_view text, const std::string& default_installer);

// Fetches "{base}/updates/zoduraz/linux_version.txt" (5 s in all, at most
// 16 KiB read) and remembers what it read for run_update. No manifest (no
// answer within the limit, a status outside 200-299, an empty answer) → an
// error text, and nothing is remembered.
struct CheckResult {
    UpdateInfo info;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};
CheckResult check_update(const std::string& base, Clock::time_point since = Clock::now());
// base: the site configuration's update_base
CheckResult check_update(Clock::time_point since = Clock::now());

// Downloads `url` (30 s per silent read, 10 minutes in all), checks it
// against `sha256` (trimmed, letter case ignored), writes it into a
// private folder under
// the temporary folder ($TMPDIR, else /tmp) and starts the launcher
// (`ZODURAZ_LAUNCHER`, else xdg-open) with the file's path as its only
// argument. A launcher still running after `launcher_wait` counts as
// started; one that ends with another status than 0 is an error, and the
// saved file and its folder are removed. On
// success asks `app` to exit with 0 and gives nothing. Error texts:
// "update URL must be http(s)://", the refusal of a missing digest, the
// refusal of an address or digest that the last check did not read,
// "download failed", "HTTP {status}", "checksum mismatch: expected {},
// got {}", the system's texts for a failed write or start, and
// kUpdateRunning while another run_update has not ended.
base::ErrorText run_update(const AppHandle& app, const std::string& url, const std::string& sha256,
                           Clock::time_point since = Clock::now());
inline constexpr const char* kUpdateRunning = "an update is already being downloaded";

// The file name of a downloaded installer: the last segment of the
// address's path (query and fragment dropped) when it is a plain file name,
// else kFallbackFileName.
std::string installer_file_name(std::string_view url);

// Hands an http(s) address to the desktop's browser (xdg-open, not waited
// for, reaped in the background). "only http(s) URLs are allowed" for any
// other address; blanks and control characters are refused; the system's
// text when xdg-open cannot be started.
base::ErrorText open_url(const std::string& url);

// True exactly when a GET of `url` is answered within 2.5 s (in all, and
// per silent read) with a status 200 to 399.
bool probe_url(const std::string& url, Clock::time_point since = Clock::now());

// Forgets the remembered check (tests).
void forget_last_check();

}  // namespace zoduraz::update

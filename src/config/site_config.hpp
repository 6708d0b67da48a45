#pragma once
// The site configuration zoduraz.cfg in the data folder: "key = value"
// lines with "#" and ";" comments, edited by hand, read anew on every lookup.
//
// Promises:
// - The file is UTF-8, with or without a byte-order mark (the mark is read
//   as nothing), or UTF-16 with its byte-order mark (LE or BE, as Notepad
//   saves "Unicode"), read as the same text. A line ends at a line feed, a
//   carriage return and line feed, or a carriage return alone.
// - A line that is not well-formed in the file's encoding (an editor that
//   wrote Latin-1, a lone surrogate) is skipped alone; every other line is
//   read. The skipped lines are logged by number and key, never with their
//   values, once for each different set of them, and the operator is told
//   once per run, through the handle of report_site_config_to ("app:notice"
//   {kind "siteConfigLinesSkipped", file, encoding "UTF-8" or "UTF-16",
//   count, lines [{line, key}] of the first kNoticeLines}).
// - An absent or unreadable file is an empty map, without a word.
// - The file is only ever appended to, in its own encoding and with its own
//   line ends (those of its first line; a line feed when it has none), and
//   only when it is well-formed throughout and does not set lawo_on.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"

namespace zoduraz::config {

using SiteConfig = std::map<std::string, std::string>;

// A line left out because it is not well-formed UTF-8: its number (the
// first line is 1) and the key it sets when the text before its "=" is a
// plain key name (letters, digits, "_", "-", "."), else empty.
struct SkippedLine {
    std::size_t line = 0;
    std::string key;
    bool operator==(const SkippedLine&) const = default;
};

// How many skipped lines the notice names; it counts them all.
inline constexpr std::size_t kNoticeLines = 10;

enum class SiteConfigEncoding { utf8, utf16le, utf16be };

// A file's text as the parser reads it: UTF-8, the UTF-16 byte-order mark
// gone (a UTF-8 one is left to the parser), each ill-formed part of UTF-16
// a byte 0xFF, so that its line is skipped as not well-formed.
struct SiteConfigText {
    SiteConfigEncoding encoding = SiteConfigEncoding::utf8;
    std::string text;
    bool well_formed = true;  // of the whole file
};
SiteConfigText decode_site_config(std::string_view bytes);

// The text a fresh installation gets (24 lines, each ended by a line feed).
extern const std::string_view kDefaultSiteConfig;
// The block appended to a file that does not set lawo_on.
extern const std::string_view kLawoOnUpgrade;

// The map of a configuration text (UTF-8; a leading byte-order mark is
// nothing), every line that is not well-formed UTF-8 left out and, when
// `skipped` is given, listed there in order.
SiteConfig parse_site_config(std::string_view text, std::vector<SkippedLine>* skipped = nullptr);

// The map of the current zoduraz.cfg; {} when absent or unreadable. Skipped
// lines are logged and reported (see Promises).
SiteConfig read_site_config();

// Where the operator's notice of skipped lines goes (the shell gives its
// handle once a run): the lines that the last read before this call skipped
// are told now, else those of the first later read that skips any; each
// handle is told once.
void report_site_config_to(const AppHandle& app);

// Makes sure zoduraz.cfg exists and sets lawo_on: writes the default text
// to a missing file (through a temporary file, never over a file that
// appeared meanwhile), or appends the lawo_on block to a well-formed file
// without it, in the file's encoding and line ends (the operator's text is
// never truncated). Problems are only logged.
void ensure_site_config();

// lawo_on / lawo_pfl of a fresh read, "MF3" / "MF4" when missing.
std::string site_lawo_on();
std::string site_lawo_pfl();

// The maker's web host, the base of the update manifest, the default
// installer, the news page and the FAQ page.
inline constexpr const char* kDefaultUpdateBase = "https://www.ostraval.ch";

// `update_base` when it is an https origin ("https://" + host or bracketed
// IPv6 literal + optional ":port", trailing "/" allowed and dropped);
// kDefaultUpdateBase when the key is missing or anything else (logged).
std::string update_base_of(const SiteConfig& map);
std::string site_update_base();

}  // namespace zoduraz::config

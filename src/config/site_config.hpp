#pragma once
// The site configuration zoduraz.cfg in the data folder: UTF-8 "key = value"
// lines with "#" and ";" comments, edited by hand, read anew on every lookup.

#include <map>
#include <string>
#include <string_view>

namespace zoduraz::config {

using SiteConfig = std::map<std::string, std::string>;

// The text a fresh installation gets (24 lines, each ended by a line feed).
extern const std::string_view kDefaultSiteConfig;
// The block appended to a file that does not set lawo_on.
extern const std::string_view kLawoOnUpgrade;

// The map of a configuration text; an ill-formed UTF-8 text gives {}.
SiteConfig parse_site_config(std::string_view text);

// The map of the current zoduraz.cfg; {} when absent or unreadable.
SiteConfig read_site_config();

// Makes sure zoduraz.cfg exists and sets lawo_on: writes the default text
// to a missing file (through a temporary file, never over a file that
// appeared meanwhile), or appends the lawo_on block to a file without it
// (the operator's text is never truncated). Problems are only logged.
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

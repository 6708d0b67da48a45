#pragma once
// Asset lookup of the page's origin: which embedded file answers a request
// path, decompressed, with its MIME type.

#include <map>
#include <optional>
#include <string>

#include "app/page_files.hpp"

namespace zoduraz::app {

struct Asset {
    std::string key;
    std::string bytes;
    std::string mime;
};

// Percent-decodes a path; malformed escapes stay as they are.
std::string percent_decode(const std::string& path);

// The key that answers `path`, following the fallbacks (".html",
// "/index.html", then the entry document); nullopt when even that is missing.
std::optional<std::string> resolve_key(const std::string& path, const std::map<std::string, PageFile>& files);

// MIME type by extension, or by content for fonts and unknown files.
std::string mime_type(const std::string& key, const std::string& bytes);

// Brotli stream to bytes; nullopt when the stream is corrupt.
std::optional<std::string> decompress(const PageFile& file);

std::optional<Asset> lookup(const std::string& path, const std::map<std::string, PageFile>& files);

}  // namespace zoduraz::app

#pragma once
// The page's files, embedded in the executable as brotli streams.

#include <cstddef>
#include <map>
#include <string>

namespace zoduraz::app {

struct PageFile {
    const unsigned char* data;  // brotli stream
    std::size_t size;
};

// Request key ("/index.html", "/assets/…") to the compressed file.
const std::map<std::string, PageFile>& page_files();

// Content-security-policy sources for index.html's inline scripts.
const char* inline_script_hashes();

}  // namespace zoduraz::app

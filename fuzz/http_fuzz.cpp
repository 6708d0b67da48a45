// libFuzzer target of what the update link reads from a server: the raw
// HTTP response, the release manifest and its version lines, and the
// address rules applied to the manifest's installer address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    if (auto r = zoduraz::http::parse_response(in)) {
        if (r->body.size() > in.size()) __builtin_trap();
        auto info = zoduraz::update::read_manifest(r->body, "https://h/updates/zoduraz/korvane-zoduraz_amd64.deb");
        (void)zoduraz::update::update_info_json(info).dump();
    }
    auto info = zoduraz::update::read_manifest(in, "https://h/d.deb");
    if (info.url.empty()) __builtin_trap();
    (void)zoduraz::update::parse_version(in);
    if (auto u = zoduraz::http::parse_url(info.url)) {
        std::string req = zoduraz::http::request_text(*u);
        // The request never carries a line of the address's making.
        if (req.find("\r\n") != req.find(" HTTP/1.0\r\n") + 9) __builtin_trap();
        if (u->path.empty() || u->path[0] != '/') __builtin_trap();
    }
    std::string name = zoduraz::update::installer_file_name(in);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") __builtin_trap();
    return 0;
}

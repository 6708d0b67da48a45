#include "app/assets.hpp"

#include <brotli/decode.h>

namespace zoduraz::app {

std::string percent_decode(const std::string& path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex(path[i + 1]);
            int lo = hex(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

std::optional<std::string> resolve_key(const std::string& raw, const std::map<std::string, PageFile>& files) {
    std::string path = raw;
    if (!path.empty() && path.back() == '/') path.pop_back();
    path = percent_decode(path);
    std::string key = path.empty() ? "/index.html" : path;
    if (!key.empty() && key.front() != '/') key.insert(key.begin(), '/');
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (files.count(candidate)) return candidate;
    return std::nullopt;
}

std::string mime_type(const std::string& key, const std::string& bytes) {
    auto ends = [&](const char* ext) {
        std::string e(ext);
        return key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (bytes.rfind("wOF2", 0) == 0) return "font/woff2";
    if (bytes.rfind("wOFF", 0) == 0) return "font/woff";
    if (bytes.rfind("\x89PNG", 0) == 0) return "image/png";
    return "application/octet-stream";
}

std::optional<std::string> decompress(const PageFile& file) {
    std::string out;
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return std::nullopt;
    size_t avail_in = file.size;
    const uint8_t* next_in = file.data;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    uint8_t buf[65536];
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(s);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<Asset> lookup(const std::string& path, const std::map<std::string, PageFile>& files) {
    auto key = resolve_key(path, files);
    if (!key) return std::nullopt;
    auto bytes = decompress(files.at(*key));
    if (!bytes) return std::nullopt;
    Asset a{*key, std::move(*bytes), {}};
    a.mime = mime_type(a.key, a.bytes);
    return a;
}

}  // namespace zoduraz::app

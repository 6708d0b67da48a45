#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "app/assets.hpp"

using namespace zoduraz::app;

namespace {

// A small page-file map, compressed the way the build embeds it.
struct Fixture {
    std::map<std::string, std::string> packed;
    std::map<std::string, PageFile> files;

    explicit Fixture(const std::map<std::string, std::string>& raw) {
        for (auto& [k, v] : raw) {
            size_t size = BrotliEncoderMaxCompressedSize(v.size()) + 16;
            std::string out(size, '\0');
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, v.size(),
                                  reinterpret_cast<const uint8_t*>(v.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
            out.resize(size);
            packed[k] = out;
        }
        for (auto& [k, v] : packed) files[k] = {reinterpret_cast<const unsigned char*>(v.data()), v.size()};
    }
};

const Fixture& site() {
    static Fixture f({{"/index.html", "<!DOCTYPE html>entry"},
                      {"/history.html", "history"},
                      {"/manual/user_manual_en.html", "manual"},
                      {"/docs/index.html", "docs index"},
                      {"/assets/index-abc.js", "js"},
                      {"/assets/index-abc.css", "css"},
                      {"/assets/inter-latin-wght-normal.woff2", std::string("wOF2\0\0", 6)},
                      {"/favicon.svg", "<svg/>"},
                      {"/a b.html", "spaced"}});
    return f;
}

}  // namespace

TEST(AssetLookup, KeysAndFallbacks) {
    struct {
        const char* path;
        const char* key;
        const char* mime;
    } cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/history.html", "/history.html", "text/html"},
        {"/history", "/history.html", "text/html"},
        {"/history/", "/history.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/manual/user_manual_en.html", "/manual/user_manual_en.html", "text/html"},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/assets/inter-latin-wght-normal.woff2", "/assets/inter-latin-wght-normal.woff2", "font/woff2"},
        {"/a%20b.html", "/a b.html", "text/html"},
        {"/no/such/file", "/index.html", "text/html"},
        {"/%zz", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = lookup(c.path, site().files);
        ASSERT_TRUE(a.has_value()) << c.path;
        EXPECT_EQ(a->key, c.key) << c.path;
        EXPECT_EQ(a->mime, c.mime) << c.path;
    }
}

TEST(AssetLookup, ServesDecompressedBytes) {
    auto a = lookup("/history.html", site().files);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, "history");
}

TEST(AssetLookup, MissingEntryDocumentIsNotFound) {
    Fixture f(std::map<std::string, std::string>{{"/favicon.svg", "<svg/>"}});
    EXPECT_FALSE(lookup("/", f.files).has_value());
    EXPECT_TRUE(lookup("/favicon.svg", f.files).has_value());
}

TEST(AssetLookup, CorruptStreamIsNotServed) {
    static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
    std::map<std::string, PageFile> files = {{"/index.html", {junk, sizeof junk}}};
    EXPECT_FALSE(lookup("/", files).has_value());
}

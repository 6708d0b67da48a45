#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "http/http.hpp"
#include "peers.hpp"

namespace zoduraz::http {
namespace {

using namespace std::chrono_literals;
using zoduraz::testing::Peer;
using zoduraz::testing::TempFolder;
namespace fs = std::filesystem;

// -- address rules and response reading (no peer needed) --

TEST(HttpUrl, Rules) {
    struct Case {
        const char* url;
        std::optional<ParsedUrl> expect;
    } cases[] = {
        {"http://host", ParsedUrl{Scheme::Http, "host", 80, "/", false}},
        {"https://h.example:8443/a/b?x=1#frag", ParsedUrl{Scheme::Https, "h.example", 8443, "/a/b?x=1", false}},
        {"https://h:/p", ParsedUrl{Scheme::Https, "h", 443, "/p", false}},
        {"https://h:abc/p", ParsedUrl{Scheme::Https, "h", 443, "/p", false}},
        {"https://h:65536/p", ParsedUrl{Scheme::Https, "h", 443, "/p", false}},
        {"http://h:+81", ParsedUrl{Scheme::Http, "h", 81, "/", false}},
        {"https://[::1]:8443/x", ParsedUrl{Scheme::Https, "::1", 8443, "/x", true}},
        {"http://[::1]/", ParsedUrl{Scheme::Http, "::1", 80, "/", true}},
        {"http://h/a#b/c", ParsedUrl{Scheme::Http, "h", 80, "/a", false}},
        {"ftp://h/", std::nullopt},
        {"HTTPS://h/", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443/", std::nullopt},
        {"http://h/a b", std::nullopt},
        {"http://h/a\r\nX-Injected: 1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_url(c.url);
        ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.url;
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.expect->scheme) << c.url;
        EXPECT_EQ(got->host, c.expect->host) << c.url;
        EXPECT_EQ(got->port, c.expect->port) << c.url;
        EXPECT_EQ(got->path, c.expect->path) << c.url;
        EXPECT_EQ(got->ipv6_literal, c.expect->ipv6_literal) << c.url;
    }
}

TEST(HttpResponse, StatusLineAndHeaderEnd) {
    struct Case {
        const char* raw;
        int status;  // -1: no response
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
        {"HTTP/1.0 404 Not Found\r\nA: b\r\n\r\nx\r\n\r\ny", 404, "x\r\n\r\ny"},
        {"  HTTP/1.0\t 301   Moved\r\n\r\n", 301, ""},
        {"X 65535\r\n\r\n", 65535, ""},
        {"X 65536\r\n\r\n", -1, ""},
        {"HTTP/1.0 2x0\r\n\r\n", -1, ""},
        {"HTTP/1.0\r\n\r\n", -1, ""},
        {"HTTP/1.0 200 OK\r\nA: b\r\n", -1, ""},
        {"HTT", -1, ""},
        {"\r\n\r\n", -1, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_response(c.raw);
        if (c.status < 0) {
            EXPECT_FALSE(r) << c.raw;
            continue;
        }
        ASSERT_TRUE(r) << c.raw;
        EXPECT_EQ(r->status, c.status) << c.raw;
        EXPECT_EQ(r->body, c.body) << c.raw;
    }
}

TEST(HttpSha256, Fips180Vectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// -- against the peers --

class HttpPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TempFolder;
        zoduraz::testing::make_certs(certs_->path);
        ::setenv("SSL_CERT_FILE", (certs_->path / "ca.pem").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static fs::path cert(const char* name) { return certs_->path / name; }
    static inline TempFolder* certs_ = nullptr;
};

TEST_F(HttpPeers, ScriptedServerTable) {
    TempFolder record;
    Peer server = zoduraz::testing::scripted_server(record.path);
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* path;
        int status;  // -1: no response
        const char* body;
    } cases[] = {
        {"/full", 200, "hello"},
        {"/empty", 200, ""},
        {"/three", -1, ""},
        {"/nohead", -1, ""},
        {"/odd", -1, ""},
        {"/chunked", 200, "5\r\nhello\r\n0\r\n\r\n"},
        {"/short", 200, "hello"},
        {"/redirect", 302, "moved"},
        {"/status/404", 404, "status 404"},
    };
    for (const auto& c : cases) {
        auto r = http_get(base + c.path, 2500ms);
        if (c.status < 0) {
            EXPECT_FALSE(r) << c.path;
        } else {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->status, c.status) << c.path;
            EXPECT_EQ(r->body, c.body) << c.path;
        }
        EXPECT_EQ(zoduraz::testing::read_file(record.path / "last.req"),
                  std::string("GET ") + c.path +
                      " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Korvane-Zoduraz\r\nConnection: close\r\n\r\n")
            << c.path;
    }
    // The query stays, the fragment goes, the Host carries no port.
    ASSERT_TRUE(http_get(base + "/status/200?x=1#top", 2500ms));
    EXPECT_EQ(zoduraz::testing::read_file(record.path / "last.req").substr(0, 32), "GET /status/200?x=1 HTTP/1.0\r\nHo");

    // The text and download readings of a redirect.
    EXPECT_EQ(http_get_text(base + "/redirect"), std::optional<std::string>("moved"));
    EXPECT_EQ(http_download(base + "/redirect").error, "HTTP 302");
    EXPECT_EQ(http_get_text(base + "/status/404"), std::nullopt);
    EXPECT_EQ(http_download(base + "/three").error, "download failed");
    auto ok = http_download(base + "/full");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.body, "hello");
}

TEST_F(HttpPeers, StallWithoutCloseGivesThePartialBodyAtTheReadLimit) {
    TempFolder record;
    Peer server = zoduraz::testing::scripted_server(record.path);
    auto r = http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/stall", 300ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "partial");
}

TEST_F(HttpPeers, ClosedPortAndUnresolvableHostGiveNothing) {
    int port;
    {
        TempFolder record;
        Peer server = zoduraz::testing::scripted_server(record.path);
        port = server.port();
    }
    EXPECT_FALSE(http_get("http://127.0.0.1:" + std::to_string(port) + "/full", 1000ms));
    EXPECT_FALSE(http_get("http://no-such-host.invalid/", 1000ms));
}

TEST_F(HttpPeers, EveryResolvedAddressIsTried) {
    // "localhost" resolves to ::1 and 127.0.0.1; the server listens on the
    // IPv4 address only, so the first address may refuse.
    TempFolder record;
    Peer server = zoduraz::testing::scripted_server(record.path);
    auto r = http_get("http://localhost:" + std::to_string(server.port()) + "/full", 2500ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_NE(zoduraz::testing::read_file(record.path / "last.req").find("\r\nHost: localhost\r\n"), std::string::npos);
}

TEST_F(HttpPeers, HttpsTable) {
    TempFolder root;
    zoduraz::testing::write_file(root.path / "a" / "page.txt", "over tls\n");
    struct Case {
        const char* name;
        std::function<Peer()> start;
        const char* host;
        bool ok;
    } cases[] = {
        {"s_server -WWW", [&] { return zoduraz::testing::openssl_www(root.path, cert("server.pem"), cert("server.key")); },
         "127.0.0.1", true},
        {"s_server by name (SNI)",
         [&] { return zoduraz::testing::openssl_www(root.path, cert("server.pem"), cert("server.key")); }, "localhost",
         true},
        {"untrusted CA", [&] { return zoduraz::testing::openssl_www(root.path, cert("rogue.pem"), cert("rogue.key")); },
         "127.0.0.1", false},
        {"wrong name", [&] { return zoduraz::testing::openssl_www(root.path, cert("other.pem"), cert("other.key")); },
         "127.0.0.1", false},
        {"TLS 1.1 only",
         [&] {
             return zoduraz::testing::openssl_www(root.path, cert("server.pem"), cert("server.key"),
                                                  {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
         },
         "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        Peer server = c.start();
        auto r = http_get(std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/a/page.txt", 2500ms);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (r && c.ok) {
            EXPECT_EQ(r->status, 200) << c.name;
            EXPECT_EQ(r->body, "over tls\n") << c.name;
        }
    }
}

TEST_F(HttpPeers, TlsPeerWithoutCloseNotifyEndsTheResponseNormally) {
    TempFolder record;
    Peer server = zoduraz::testing::scripted_server(record.path, {}, cert("server.pem"), cert("server.key"));
    auto r = http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/full", 2500ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpPeers, PlainPeerOnAnHttpsAddressFails) {
    TempFolder record;
    Peer server = zoduraz::testing::scripted_server(record.path);
    EXPECT_FALSE(http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/full", 1000ms));
}

}  // namespace
}  // namespace zoduraz::http

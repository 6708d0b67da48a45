#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "http/http.hpp"
#include "support/refused_port.hpp"
#include "support/slack.hpp"
#include "cert_suite.hpp"
#include "peers.hpp"

namespace zoduraz::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using zoduraz::testing::limit_with_margin;
using zoduraz::testing::Peer;
using zoduraz::testing::TempDir;
namespace fs = std::filesystem;

// A table row: what is read (a raw answer, a path on the server) and the
// response it gives, none where `status` is -1.
struct Expected {
    const char* input;
    int status;
    const char* body;
};

void expect_response(const std::optional<Response>& r, const Expected& c) {
    if (c.status < 0) {
        EXPECT_FALSE(r) << c.input;
        return;
    }
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->status, c.status) << c.input;
    EXPECT_EQ(r->body, c.body) << c.input;
}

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
    const Expected cases[] = {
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
    for (const auto& c : cases) expect_response(parse_response(c.input), c);
}

TEST(HttpSha256, Fips180Vectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// -- against the peers --

class HttpPeers : public zoduraz::testing::CertSuite {
protected:
};

TEST_F(HttpPeers, ScriptedServerTable) {
    TempDir record;
    Peer server = zoduraz::testing::scripted_server(record.path());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const Expected cases[] = {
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
        expect_response(http_get(base + c.input, {2500ms, 5000ms}), c);
        EXPECT_EQ(zoduraz::testing::read_file(record.path() / "last.req"),
                  std::string("GET ") + c.input +
                      " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Korvane-Zoduraz\r\nConnection: close\r\n\r\n")
            << c.input;
    }
    // The query stays, the fragment goes, the Host carries no port.
    ASSERT_TRUE(http_get(base + "/status/200?x=1#top", {2500ms, 5000ms}));
    EXPECT_EQ(zoduraz::testing::read_file(record.path() / "last.req").substr(0, 32),
              "GET /status/200?x=1 HTTP/1.0\r\nHo");

    // The text and download readings of a redirect: its body is no answer.
    std::string why;
    EXPECT_EQ(http_get_text(base + "/redirect", &why), std::nullopt);
    EXPECT_EQ(why, "HTTP 302");
    EXPECT_EQ(http_get_text(base + "/full"), std::optional<std::string>("hello"));
    EXPECT_EQ(http_download(base + "/redirect").error, "HTTP 302");
    EXPECT_EQ(http_get_text(base + "/status/404"), std::nullopt);
    EXPECT_EQ(http_download(base + "/three").error, "download failed");
    auto ok = http_download(base + "/full");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.body, "hello");
}

TEST_F(HttpPeers, StallWithoutCloseGivesThePartialBodyAtTheReadLimit) {
    TempDir record;
    Peer server = zoduraz::testing::scripted_server(record.path());
    auto r = http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/stall", {300ms, 5000ms});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "partial");
}

// The digest fed beside the read loop is that of exactly the body given
// back, however it arrived: in many pieces after the header, cut by the size
// bound, ended by a silent read, or growing past a Content-Length that
// reserved too little room (the body moves while it is being hashed).
TEST_F(HttpPeers, BodyDigestIsOfExactlyTheBodyReturned) {
    TempDir record, root;
    std::string file;
    for (int i = 0; file.size() < (size_t{1} << 20); ++i) file += "line " + std::to_string(i) + " of the installer\n";
    zoduraz::testing::write_file(root.path() / "big.bin", file);
    // Four times the file behind a Content-Length of 1000: the body moves
    // about ten times, each time with bytes the digest has not yet taken.
    const std::string grown = file + file + file + file;
    zoduraz::testing::write_file(root.path() / "under.bin.http",
                                 "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + grown);
    Peer tls = zoduraz::testing::openssl_www(root.path(), cert("server.pem"), cert("server.key"));
    Peer raw = zoduraz::testing::scripted_server(record.path(), root.path());
    std::string over_tls = "https://127.0.0.1:" + std::to_string(tls.port());
    std::string plain = "http://127.0.0.1:" + std::to_string(raw.port());
    struct Case {
        const char* name;
        std::string url;
        Limits limits;
        std::string body;  // empty: a prefix of `file` of at least the cap
    } cases[] = {
        {"1 MiB over TLS", over_tls + "/big.bin", {2500ms, 5000ms}, file},
        {"1 MiB plain", plain + "/big.bin", {2500ms, 5000ms}, file},
        {"4 MiB past its Content-Length", plain + "/under.bin", {2500ms, 5000ms}, grown},
        {"cut by the size bound", plain + "/big.bin", {2500ms, 5000ms, 100'000}, ""},
        {"ended by a silent read", plain + "/stall", {300ms, 5000ms}, "partial"},
    };
    for (const auto& c : cases) {
        Sha256 digest;
        auto r = http_get(c.url, c.limits, nullptr, &digest);
        ASSERT_TRUE(r) << c.name;
        if (c.body.empty()) {
            EXPECT_GT(r->body.size(), c.limits.cap - 200) << c.name;  // less the header
            EXPECT_LT(r->body.size(), file.size()) << c.name;
            EXPECT_EQ(r->body, file.substr(0, r->body.size())) << c.name;
        } else {
            EXPECT_EQ(r->body, c.body) << c.name;
        }
        EXPECT_EQ(digest.hex(), sha256_hex(r->body)) << c.name;
    }
    Sha256 digest;
    auto d = http_download(over_tls + "/big.bin", &digest);
    ASSERT_TRUE(d.ok()) << d.reason;
    EXPECT_EQ(digest.hex(), sha256_hex(file));
}

TEST_F(HttpPeers, ClosedPortAndUnresolvableHostGiveNothing) {
    zoduraz::testing::RefusedPort closed;
    const int port = closed.port();
    std::string why;
    EXPECT_FALSE(http_get("http://127.0.0.1:" + std::to_string(port) + "/full", {1000ms, 5000ms}, &why));
    EXPECT_EQ(why, "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
    EXPECT_FALSE(http_get("http://no-such-host.invalid/", {1000ms, 5000ms}, &why));
    EXPECT_EQ(why.rfind("cannot resolve no-such-host.invalid: ", 0), 0u) << why;
}

TEST_F(HttpPeers, EveryResolvedAddressIsTried) {
    // "localhost" resolves to ::1 and 127.0.0.1; the server listens on the
    // IPv4 address only, so the first address may refuse.
    TempDir record;
    Peer server = zoduraz::testing::scripted_server(record.path());
    auto r = http_get("http://localhost:" + std::to_string(server.port()) + "/full", {2500ms, 5000ms});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_NE(zoduraz::testing::read_file(record.path() / "last.req").find("\r\nHost: localhost\r\n"),
              std::string::npos);
}

TEST_F(HttpPeers, HttpsTable) {
    TempDir root;
    zoduraz::testing::write_file(root.path() / "a" / "page.txt", "over tls\n");
    auto www = [&](const char* name, std::vector<std::string> extra = {}) {
        return [&root, name, extra] {
            return zoduraz::testing::openssl_www(root.path(), cert((std::string(name) + ".pem").c_str()),
                                                 cert((std::string(name) + ".key").c_str()), extra);
        };
    };
    struct Case {
        const char* name;
        std::function<Peer()> start;
        const char* host;
        const char* failure;  // nullptr: the page comes back
    } cases[] = {
        {"s_server -WWW", www("server"), "127.0.0.1", nullptr},
        {"s_server by name (SNI)", www("server"), "localhost", nullptr},
        {"untrusted CA", www("rogue"), "127.0.0.1", "certificate not accepted: unable to get local issuer certificate"},
        {"expired", www("expired"), "127.0.0.1", "certificate not accepted: certificate has expired"},
        {"wrong name", www("other"), "127.0.0.1", "certificate not accepted: IP address mismatch"},
        {"wrong name (SNI)", www("other"), "localhost", "certificate not accepted: hostname mismatch"},
        {"TLS 1.1 only", www("server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}), "127.0.0.1",
         "TLS handshake failed: tlsv1 alert protocol version"},
    };
    for (const auto& c : cases) {
        Peer server = c.start();
        std::string why;
        auto r = http_get(std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/a/page.txt",
                          {2500ms, 5000ms}, &why);
        EXPECT_EQ(r.has_value(), c.failure == nullptr) << c.name;
        EXPECT_EQ(why, c.failure ? c.failure : "") << c.name;
        if (r && !c.failure) {
            EXPECT_EQ(r->status, 200) << c.name;
            EXPECT_EQ(r->body, "over tls\n") << c.name;
        }
    }
}

TEST_F(HttpPeers, OverallLimitEndsTheExchangeWhateverThePeerDoes) {
    // Each silent wait stays well under the read limit; only the overall
    // limit can end these exchanges: a GET's, the installer download's
    // (its own 30 s read limit, its overall limit shortened), and one whose
    // limit had started to run before the call (a call that waited for its
    // turn), which has only the rest of it.
    TempDir record, root;
    zoduraz::testing::write_file(root.path() / "page.txt", "a page\n");
    zoduraz::testing::DrippingHosts dripping(record.path(), root.path(), cert("server.pem"), cert("server.key"), "0.2",
                                             "30");
    struct Call {
        const char* name;
        std::function<std::string(const std::string& url)> why;  // why there was no response
        double at_least;                                         // seconds
        double limit, margin;  // seconds: the time its limit leaves, and what the test allows past it
    } calls[] = {
        {"http_get",
         [](const std::string& url) {
             std::string why;
             EXPECT_FALSE(http_get(url, {1500ms, 2000ms}, &why));
             return why;
         },
         1.5, 2.0, 6.0},
        {"http_download",
         [](const std::string& url) {
             Limits limits = kDownloadLimits;
             limits.total = 2000ms;
             auto d = http_download(url, nullptr, limits);
             EXPECT_EQ(d.error, "download failed");
             EXPECT_TRUE(d.body.empty());
             return d.reason;
         },
         1.5, 2.0, 6.0},
        {"http_get, the limit started 1.5 s before",
         [](const std::string& url) {
             std::string why;
             Limits limits{1500ms, 2000ms, kTextCap, std::chrono::steady_clock::now() - 1500ms};
             EXPECT_FALSE(http_get(url, limits, &why));
             return why;
         },
         0.3, 0.5, 1.4},
    };
    for (const auto& call : calls) {
        for (const auto& c : dripping.hosts()) {
            std::string url = c.scheme + "://127.0.0.1:" + std::to_string(c.start()) + "/page.txt";
            auto t0 = std::chrono::steady_clock::now();
            std::string why = call.why(url);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(why, "took longer than 2000 ms in all") << call.name << ", " << c.name;
            EXPECT_GT(took, call.at_least) << call.name << ", " << c.name;
            EXPECT_LT(took, limit_with_margin(call.limit, call.margin)) << call.name << ", " << c.name;
            dripping.stop();
        }
    }
    // A limit that ran out before the call: nothing, at once, without a
    // connection.
    {
        std::string why;
        Limits gone{1500ms, 2000ms, kTextCap, std::chrono::steady_clock::now() - 2500ms};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(http_get("http://127.0.0.1:1/page.txt", gone, &why));
        EXPECT_EQ(why, "took longer than 2000 ms in all");
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  limit_with_margin(0, 0.5));
    }
    // Once the header is in, the overall end cuts the answer like a silent
    // read: what arrived is the response. An answer that ends within the
    // limit is read whole.
    struct Slow {
        const char* drip_for;
        milliseconds total;
        bool whole;
    } slow_cases[] = {{"30", 2000ms, false}, {"1", 10000ms, true}};
    for (const auto& c : slow_cases) {
        Peer slow = zoduraz::testing::scripted_server(record.path(), root.path(), {}, {},
                                                      {"--drip", "0.01", "--drip-for", c.drip_for});
        auto t0 = std::chrono::steady_clock::now();
        auto r = http_get("http://127.0.0.1:" + std::to_string(slow.port()) + "/full", {1500ms, c.total});
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(r) << c.drip_for;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.substr(0, 5), "hello");
        EXPECT_GT(r->body.size(), 5u) << "the blanks after the answer";
        EXPECT_LT(took, c.whole ? limit_with_margin(1.0, 7.0) : limit_with_margin(2.0, 4.0)) << c.drip_for;
    }
}

TEST_F(HttpPeers, TlsPeerWithoutCloseNotifyEndsTheResponseNormally) {
    TempDir record;
    Peer server = zoduraz::testing::scripted_server(record.path(), {}, cert("server.pem"), cert("server.key"));
    auto r = http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/full", {2500ms, 5000ms});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpPeers, PlainPeerOnAnHttpsAddressFails) {
    TempDir record;
    Peer server = zoduraz::testing::scripted_server(record.path());
    std::string why;
    EXPECT_FALSE(http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/full", {1000ms, 5000ms}, &why));
    // The raw server waits for a request line that never comes.
    EXPECT_EQ(why, "no answer within 1000 ms");
}

}  // namespace
}  // namespace zoduraz::http

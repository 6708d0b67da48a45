#pragma once
// A minimal HTTP/1.0 client for one GET at a time, over plain TCP or TLS.
// It is what the update check, the installer download and the web-page
// probe speak: it sends a fixed four-line request that asks the server to
// close the connection, reads until the server closes it (or goes silent
// for one read limit), and gives back the status code and the raw body.
// It reads no response header: no redirects are followed, a chunked body
// comes back with its framing, Content-Length is not consulted.
//
// Promises:
// - Every operation runs on the calling thread, opens its own connection,
//   keeps no state between calls and never throws. Calls from different
//   threads are independent.
// - A call is bounded: 2.5 s per connect attempt (each resolved address is
//   tried in turn), 2.5 s per stalled write, the caller's read limit per
//   silent read, and at most a little over 128 MiB held in memory.
// - https checks the chain against the system's trust store (OpenSSL's
//   default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and the
//   certificate against the host name or IP address; TLS 1.2 or later;
//   server name indication for names, never for IP literals. A peer that
//   closes without close_notify ends the response like a plain close.
// - SIGPIPE from a peer that hung up is never delivered to the process.
// - Failures are not described: `http_get` gives no response, and no log
//   record is written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoduraz::http {

struct Response {
    std::uint16_t status = 0;
    std::string body;  // raw bytes
};

enum class Scheme { Http, Https };

struct ParsedUrl {
    Scheme scheme = Scheme::Http;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string path;  // begins with "/", query included, fragment dropped
    bool ipv6_literal = false;
};

inline constexpr std::chrono::milliseconds kConnectLimit{2500};
inline constexpr std::chrono::milliseconds kWriteLimit{2500};
inline constexpr std::size_t kReadPiece = 16 * 1024;
// Reading stops as soon as more than this many bytes have arrived.
inline constexpr std::size_t kResponseCap = std::size_t{134'217'728};

// The address rules: "http://" or "https://" in lower case, the fragment
// dropped, the authority up to the first "/", the port after the last ":"
// (or after "]:" for a bracketed IPv6 literal; a port that is empty, not a
// decimal number or above 65535 gives the scheme's default). Nothing for
// another scheme or an empty host.
std::optional<ParsedUrl> parse_url(std::string_view url);

// The exact request bytes for a parsed address.
std::string request_text(const ParsedUrl& url);

// The status and body of a gathered response: a status line and CR LF CR
// LF are required, the status is the second blank-separated piece of the
// status line as a 16-bit decimal number. Nothing when either is missing,
// or when the response holds 3 bytes or fewer.
std::optional<Response> parse_response(std::string_view raw);

// One GET with `read_limit` per silent read.
std::optional<Response> http_get(std::string_view url, std::chrono::milliseconds read_limit);

// GET with a 5 s read limit; the body as UTF-8 (ill-formed sequences
// replaced by U+FFFD) when the status is 200 to 399, else nothing.
std::optional<std::string> http_get_text(std::string_view url);

// GET with a 30 s read limit: the body when the status is 200 to 299;
// otherwise `error` is "download failed" (no response) or "HTTP {status}".
struct Download {
    std::string body;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};
Download http_download(std::string_view url);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zoduraz::http

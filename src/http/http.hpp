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
// - Every operation runs on the calling thread (a body digest is fed on a
//   second one, which ends before the call returns), opens its own connection,
//   keeps no state between calls and never throws. Calls from different
//   threads are independent.
// - A call is bounded: the whole exchange, from resolving the host to the
//   last byte, ends within the caller's overall limit whatever the peer
//   does (a host that drips one byte at a time included); within it, 2.5 s
//   per connect attempt (each resolved address is tried in turn), 2.5 s per
//   stalled write, the caller's read limit per silent wait (the TLS
//   handshake's included), and at most the caller's size bound (a little
//   over 128 MiB for a download, 16 KiB for a text) held in memory.
// - https checks the chain against the system's trust store (OpenSSL's
//   default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and the
//   certificate against the host name or IP address; TLS 1.2 or later;
//   server name indication for names, never for IP literals. A peer that
//   closes without close_notify ends the response like a plain close.
// - SIGPIPE from a peer that hung up is never delivered to the process.
// - A failed exchange gives no response; why it failed is given only to a
//   caller that asks for it (for its log), and nothing is logged here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zoduraz::http {

// SHA-256 of bytes given piece by piece, so that a download can be hashed
// as it arrives instead of in a second pass over the whole body.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far, as sha256_hex writes it
    // (empty if the digest could not be computed); the object is spent.
    std::string hex();

private:
    evp_md_ctx_st* ctx_;
    bool ok_;
};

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
// The size bound of a download: reading stops as soon as more than this
// many bytes have arrived.
inline constexpr std::size_t kResponseCap = std::size_t{134'217'728};
// The size bound of an answer that is read as a few lines of text (the
// release manifest) or only for its status (the probe).
inline constexpr std::size_t kTextCap = 16 * 1024;

// The limits of one exchange.
struct Limits {
    std::chrono::milliseconds read;   // per silent wait for the peer
    std::chrono::milliseconds total;  // the whole exchange
    std::size_t cap = kResponseCap;   // reading stops once more has arrived
    // When `total` started to run: the exchange's own start when left
    // empty, or earlier (a call that waited before it could start), so
    // that the wait counts against the overall limit.
    std::chrono::steady_clock::time_point from{};
};

// The release manifest: 5 s per silent read and 5 s in all, a few KB.
inline constexpr Limits kTextLimits{std::chrono::milliseconds{5000}, std::chrono::milliseconds{5000}, kTextCap};
// A reachability probe: 2.5 s per silent read and 2.5 s in all.
inline constexpr Limits kProbeLimits{std::chrono::milliseconds{2500}, std::chrono::milliseconds{2500}, kTextCap};
// The installer: 30 s per silent read, 10 minutes in all (128 MiB at
// about 1.8 Mbit/s), 128 MiB.
inline constexpr Limits kDownloadLimits{std::chrono::milliseconds{30000}, std::chrono::minutes{10}, kResponseCap};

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

// One GET within `limits`. An overall limit that has already run out
// gives nothing at once ("took longer than {n} ms in all"), before the
// host is looked up. A read that waits one read limit without data
// ends the response with what arrived, and so does the overall limit once
// the header has arrived; an exchange that reaches its overall limit
// before the end of the header gives nothing.
// When there is no response and `failure` is given, it receives why, in
// a few words ("certificate not accepted: certificate has expired").
// `body_digest`, when given, is fed every byte of the body, in order, as it
// is read (on a second thread, a little behind the reading, so that the
// decryption and the digest run at once); when the call returns with a
// response it has been given exactly the response's body (and nothing else)
// and is no longer touched.
std::optional<Response> http_get(std::string_view url, const Limits& limits, std::string* failure = nullptr,
                                 Sha256* body_digest = nullptr);

// GET within kTextLimits (their overall limit running from `from`, as for
// Limits); the body as UTF-8 (ill-formed sequences replaced by U+FFFD)
// when the status is 200 to 299 (a redirect's body is no answer), else
// nothing and, when asked, why ("HTTP 302" for a status).
std::optional<std::string> http_get_text(std::string_view url, std::string* failure = nullptr,
                                         std::chrono::steady_clock::time_point from = {});

// GET within `limits` (the installer's kDownloadLimits; tests shorten
// them): the body when the status is 200 to 299; otherwise `error` is
// "download failed" (no response) or "HTTP {status}", and `reason` says
// why there was no response. `body_digest` as for http_get: on success it
// has been given exactly `body`.
struct Download {
    std::string body;
    std::string error;   // empty on success
    std::string reason;  // for the log, with "download failed"
    bool ok() const { return error.empty(); }
};
Download http_download(std::string_view url, Sha256* body_digest = nullptr, const Limits& limits = kDownloadLimits);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zoduraz::http

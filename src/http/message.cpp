// Address rules, the request text, reading a gathered response, and the
// digest helper.

#include <openssl/evp.h>

#include "zoduraz_text/utf8.hpp"
#include "http/http.hpp"
#include "http/message.hpp"

namespace zoduraz::http {
namespace {

// An unsigned decimal number of at most `max`, an optional leading "+".
std::optional<std::uint32_t> read_unsigned(std::string_view s, std::uint32_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
    // Blanks and control characters would end the request line early or
    // add header lines of their own.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    ParsedUrl out;
    std::uint16_t default_port = 0;
    if (url.starts_with("https://")) {
        out.scheme = Scheme::Https;
        default_port = 443;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        out.scheme = Scheme::Http;
        default_port = 80;
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    std::string_view authority = url;
    out.path = "/";
    if (auto slash = url.find('/'); slash != std::string_view::npos) {
        authority = url.substr(0, slash);
        out.path = std::string(url.substr(slash));
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        // A bracketed IPv6 literal: the port follows "]:".
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            has_port = true;
        }
        out.ipv6_literal = true;
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }
    if (host.empty()) return std::nullopt;
    out.host = std::string(host);
    out.port = default_port;
    if (has_port)
        if (auto p = read_unsigned(port, 65535)) out.port = static_cast<std::uint16_t>(*p);
    return out;
}

std::string request_text(const ParsedUrl& url) {
    std::string host = url.ipv6_literal ? "[" + url.host + "]" : url.host;
    return "GET " + url.path + " HTTP/1.0\r\nHost: " + host +
           "\r\nUser-Agent: Korvane-Zoduraz\r\nConnection: close\r\n\r\n";
}

std::optional<std::uint16_t> read_status(std::string_view head) {
    auto lf = head.find('\n');
    std::string line = text::utf8_lossy(head.substr(0, lf));
    // The second run of non-blank characters.
    std::string_view s = line;
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (i == j) return std::nullopt;
    auto status = read_unsigned(s.substr(i, j - i), 65535);
    if (!status) return std::nullopt;
    return static_cast<std::uint16_t>(*status);
}

std::optional<Response> take_response(std::string&& raw) {
    if (raw.size() <= 3) return std::nullopt;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    // The first LF is never past the header's end: `end + 1` is one.
    auto status = read_status(std::string_view(raw).substr(0, end + 4));
    if (!status) return std::nullopt;
    raw.erase(0, end + 4);
    return Response{*status, std::move(raw)};
}

std::optional<Response> parse_response(std::string_view raw) { return take_response(std::string(raw)); }

namespace {

std::string hex_of(const unsigned char* digest, unsigned len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool done = ok_ && EVP_DigestFinal_ex(ctx_, digest, &len) == 1;
    ok_ = false;
    return done ? hex_of(digest, len) : std::string();
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return hex_of(digest, len);
}

}  // namespace zoduraz::http

#pragma once
// Core addresses as the operator types them, and the redirect targets a
// core may answer with during the opening handshake.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoduraz::dhd {

struct Endpoint {
    std::string host;         // name or address, without IPv6 brackets
    std::string port;         // decimal, 1-65535, without leading zeros
    std::string host_header;  // the authority as written ("[::1]:8080", "core")
    bool ipv6 = false;
};

// Reads "host", "host:port" or "[v6]" / "[v6]:port" by the rule of
// host_port.hpp (ports 1-65535); a missing port is `default_port`.
// Anything else (paths, "?", "#", "@", blanks, control characters, a bare
// IPv6 address, a port out of range) gives nullopt and the reason in
// `error` ("invalid address: ...").
std::optional<Endpoint> parse_endpoint(std::string_view addr, uint16_t default_port, std::string* error);

struct Url {
    bool tls = false;  // wss://
    Endpoint endpoint;
    std::string target;  // path and query, starting with "/"
};

// Resolves a Location header against the current URL: absolute ws:// or
// wss:// URLs and paths starting with "/" (same scheme and authority).
std::optional<Url> resolve_location(const Url& base, std::string_view location, std::string* error);

// Host names compared as DNS does (ASCII case-insensitive).
bool same_host(const Endpoint& a, const Endpoint& b);

std::string url_text(const Url& url);

}  // namespace zoduraz::dhd

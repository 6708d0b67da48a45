#include "dhd/address.hpp"

#include <cctype>

#include "dhd/host_port.hpp"

namespace zoduraz::dhd {

std::optional<Endpoint> parse_endpoint(std::string_view addr, uint16_t default_port, std::string* error) {
    HostPortError why;
    auto read = read_host_port(addr, default_port, 65535, &why);
    if (!read) {
        if (error) *error = why.text;
        return std::nullopt;
    }
    return Endpoint{read->host, std::to_string(read->port), std::string(addr), read->ipv6};
}

std::optional<Url> resolve_location(const Url& base, std::string_view location, std::string* error) {
    auto refuse = [&](const std::string& why) {
        if (error) *error = why;
        return std::nullopt;
    };
    if (location.empty()) return refuse("redirect without a Location");
    for (char c : location) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return refuse("redirect to an address with blanks or control characters refused");
    }
    if (location.front() == '/') {
        if (location.size() > 1 && location[1] == '/') return refuse("redirect to a scheme-relative address refused");
        Url next = base;
        next.target = std::string(location.substr(0, location.find('#')));
        return next;
    }
    Url next;
    std::string_view rest;
    auto starts = [&](std::string_view p) {
        if (location.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(location[i])) != p[i]) return false;
        return true;
    };
    if (starts("ws://")) {
        rest = location.substr(5);
    } else if (starts("wss://")) {
        next.tls = true;
        rest = location.substr(6);
    } else {
        return refuse("redirect to an address that is not ws:// or wss:// refused");
    }
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string why;
    auto ep = parse_endpoint(authority, next.tls ? 443 : 80, &why);
    if (!ep) return refuse("redirect to a malformed address refused (" + why + ")");
    next.endpoint = *ep;
    if (end == std::string_view::npos) {
        next.target = "/";
    } else {
        std::string_view t = rest.substr(end);
        auto hash = t.find('#');
        t = t.substr(0, hash);
        next.target = (t.empty() || t.front() != '/') ? "/" + std::string(t) : std::string(t);
    }
    return next;
}

bool same_host(const Endpoint& a, const Endpoint& b) {
    if (a.host.size() != b.host.size()) return false;
    for (std::size_t i = 0; i < a.host.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i])))
            return false;
    return true;
}

std::string url_text(const Url& url) {
    return std::string(url.tls ? "wss://" : "ws://") + url.endpoint.host_header + url.target;
}

}  // namespace zoduraz::dhd

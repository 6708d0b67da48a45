#include "dhd/address.hpp"

#include <cctype>

#include <boost/asio/ip/address_v6.hpp>

namespace zoduraz::dhd {
namespace {

bool fail(std::string* error, const std::string& reason) {
    if (error) *error = "invalid address: " + reason;
    return false;
}

// A character named in an error text, readable even when it is a blank.
std::string shown(char c) {
    if (c == ' ') return "a space";
    if (c == '\t') return "a tab";
    return std::string("\"") + c + "\"";
}

bool check_port(std::string_view p, std::string* error) {
    if (p.empty() || p.size() > 5) return fail(error, "the port must be a number from 1 to 65535");
    unsigned long v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return fail(error, "the port must be a number from 1 to 65535");
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v < 1 || v > 65535) return fail(error, "the port must be a number from 1 to 65535");
    return true;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view addr, std::string_view default_port, std::string* error) {
    if (addr.empty()) {
        fail(error, "the address is empty; give host, host:port or [IPv6]:port");
        return std::nullopt;
    }
    for (char c : addr) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            fail(error, "it contains a control character");
            return std::nullopt;
        }
        if (c == ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
            fail(error, "it contains " + shown(c) + "; give host, host:port or [IPv6]:port only");
            return std::nullopt;
        }
    }

    Endpoint ep;
    ep.host_header = std::string(addr);
    std::string_view rest;
    if (addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos) {
            fail(error, "the \"[\" of an IPv6 address is not closed");
            return std::nullopt;
        }
        std::string inner(addr.substr(1, close - 1));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(inner, ec);
        if (ec || inner.empty()) {
            fail(error, "\"" + inner + "\" is not an IPv6 address");
            return std::nullopt;
        }
        ep.host = inner;
        ep.ipv6 = true;
        rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                fail(error, "only \":port\" may follow \"]\"");
                return std::nullopt;
            }
            rest.remove_prefix(1);
            if (!check_port(rest, error)) return std::nullopt;
            ep.port = std::string(rest);
        } else {
            ep.port = std::string(default_port);
        }
        return ep;
    }

    auto colon = addr.find(':');
    std::string_view host = addr.substr(0, colon);
    if (colon != std::string_view::npos && addr.find(':', colon + 1) != std::string_view::npos) {
        fail(error, "an IPv6 address must be written in brackets, as [address]:port");
        return std::nullopt;
    }
    if (host.empty()) {
        fail(error, "the host is missing");
        return std::nullopt;
    }
    for (char c : host) {
        if (!host_char(c)) {
            unsigned char u = static_cast<unsigned char>(c);
            fail(error, u >= 0x80 ? "the host name holds a character outside letters, digits, \"-\", \".\" and \"_\""
                                  : "the host name holds " + shown(c));
            return std::nullopt;
        }
    }
    ep.host = std::string(host);
    if (colon != std::string_view::npos) {
        rest = addr.substr(colon + 1);
        if (!check_port(rest, error)) return std::nullopt;
        ep.port = std::string(rest);
    } else {
        ep.port = std::string(default_port);
    }
    return ep;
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
    auto ep = parse_endpoint(authority, next.tls ? "443" : "80", &why);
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

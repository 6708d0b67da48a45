#include "dhd/host_port.hpp"

#include <boost/asio/ip/address_v6.hpp>

namespace zoduraz::dhd {
namespace {

constexpr const char* kForms = "give host, host:port or [IPv6]:port";

std::nullopt_t refuse(HostPortError* error, const std::string& reason, bool port = false) {
    if (error) *error = {port, "invalid address: " + reason};
    return std::nullopt;
}

// A character named in a reason, readable even when it is a blank.
std::string shown(char c) {
    if (c == ' ') return "a space";
    if (c == '\t') return "a tab";
    return std::string("\"") + c + "\"";
}

std::optional<uint16_t> read_port(std::string_view p, uint16_t max_port) {
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned long v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v < 1 || v > max_port) return std::nullopt;
    return static_cast<uint16_t>(v);
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::optional<HostPort> read_host_port(std::string_view text, uint16_t default_port, uint16_t max_port,
                                       HostPortError* error) {
    if (text.empty()) return refuse(error, std::string("the address is empty; ") + kForms);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return refuse(error, "it contains a control character");
        if (c == ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
            return refuse(error, "it contains " + shown(c) + "; " + kForms + " only");
    }

    HostPort out;
    out.port = default_port;
    std::string_view rest;  // after the host: empty or ":port"
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return refuse(error, "the \"[\" of an IPv6 address is not closed");
        std::string inner(text.substr(1, close - 1));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(inner, ec);
        if (ec || inner.empty()) return refuse(error, "\"" + inner + "\" is not an IPv6 address");
        out.host = std::move(inner);
        out.ipv6 = true;
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return refuse(error, "only \":port\" may follow \"]\"");
    } else {
        auto colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return refuse(error, "an IPv6 address must be written in brackets, as [address]:port");
        std::string_view host = text.substr(0, colon);
        if (host.empty()) return refuse(error, "the host is missing");
        for (char c : host) {
            if (host_char(c)) continue;
            if (static_cast<unsigned char>(c) >= 0x80)
                return refuse(error, "the host name holds a character outside letters, digits, \"-\", \".\" and \"_\"");
            return refuse(error, "the host name holds " + shown(c));
        }
        out.host = std::string(host);
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    if (!rest.empty()) {
        auto port = read_port(rest.substr(1), max_port);
        if (!port) return refuse(error, "the port must be a number from 1 to " + std::to_string(max_port), true);
        out.port = *port;
    }
    return out;
}

}  // namespace zoduraz::dhd

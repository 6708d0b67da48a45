#pragma once
// The address of a DHD core as the operator types it: "host", "host:port",
// "[IPv6]" or "[IPv6]:port"; the caller gives the default port and the
// highest port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoduraz::dhd {

struct HostPort {
    std::string host;   // name or address; an IPv6 address without brackets
    uint16_t port = 0;  // as written, or the default
    bool ipv6 = false;  // written in brackets
};

// Why a text was refused.
struct HostPortError {
    bool port = false;  // the port is at fault (everything before it was fine)
    std::string text;   // for the operator: "invalid address: " and the reason
};

// Reads `text` as it is (nothing trimmed). A missing port is
// `default_port`; a written one is 1 to `max_port` in at most five decimal
// digits, nothing else. Refused, with the reason in `error`: an empty text;
// a control character, blank, "/", "?", "#", "@" or "\" anywhere; a second
// colon outside brackets (an IPv6 address must be bracketed, since its last
// group would read as a port); an unclosed "[", brackets around anything
// but an IPv6 address (a zone such as "%eth0" allowed), anything but
// ":port" after "]"; a missing host; a host name with a character outside
// ASCII letters, digits, "-", "." and "_".
std::optional<HostPort> read_host_port(std::string_view text, uint16_t default_port, uint16_t max_port,
                                       HostPortError* error = nullptr);

}  // namespace zoduraz::dhd

// The operator's host[:port], read by one rule for every link.
#include "dhd/host_port.hpp"

#include <gtest/gtest.h>

namespace zoduraz::dhd {
namespace {

TEST(HostPort, AcceptedForms) {
    struct {
        const char* text;
        uint16_t max;
        const char* host;
        uint16_t port;
        bool ipv6;
    } cases[] = {
        {"core", 65535, "core", 7000, false},
        {"192.168.10.5", 65535, "192.168.10.5", 7000, false},
        {"dhd-core.studio_2.local:8080", 65535, "dhd-core.studio_2.local", 8080, false},
        {"core:1", 65535, "core", 1, false},
        {"core:65535", 65535, "core", 65535, false},
        {"core:65534", 65534, "core", 65534, false},
        {"core:00080", 65535, "core", 80, false},
        {"[::1]:9000", 65535, "::1", 9000, true},
        {"[fe80::1%eth0]:80", 65535, "fe80::1%eth0", 80, true},
        {"[2001:db8::7]", 65535, "2001:db8::7", 7000, true},
        {"[::ffff:10.0.0.1]:5004", 65534, "::ffff:10.0.0.1", 5004, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HostPortError error;
        auto read = read_host_port(c.text, 7000, c.max, &error);
        ASSERT_TRUE(read) << error.text;
        EXPECT_EQ(read->host, c.host);
        EXPECT_EQ(read->port, c.port);
        EXPECT_EQ(read->ipv6, c.ipv6);
    }
}

TEST(HostPort, RefusedFormsSayWhyAndWhetherThePortIsAtFault) {
    const std::string only = "; give host, host:port or [IPv6]:port only";
    const std::string port = "invalid address: the port must be a number from 1 to 65535";
    const std::string bracket = "invalid address: an IPv6 address must be written in brackets, as [address]:port";
    struct {
        std::string text;
        uint16_t max;
        std::string error;
        bool port_at_fault;
    } cases[] = {
        {"", 65535, "invalid address: the address is empty; give host, host:port or [IPv6]:port", false},
        {"core/api", 65535, "invalid address: it contains \"/\"" + only, false},
        {"core:80/x", 65535, "invalid address: it contains \"/\"" + only, false},
        {"core?x=1", 65535, "invalid address: it contains \"?\"" + only, false},
        {"core#top", 65535, "invalid address: it contains \"#\"" + only, false},
        {"user@core", 65535, "invalid address: it contains \"@\"" + only, false},
        {"core 2", 65535, "invalid address: it contains a space" + only, false},
        {"core\t", 65535, "invalid address: it contains a control character", false},
        {"h: 50", 65535, "invalid address: it contains a space" + only, false},
        {std::string("co\0re", 5), 65535, "invalid address: it contains a control character", false},
        {"core\x7f", 65535, "invalid address: it contains a control character", false},
        {"core\\x", 65535, "invalid address: it contains \"\\\"" + only, false},
        {"core:0", 65535, port, true},
        {"core:65536", 65535, port, true},
        {"core:65535", 65534, "invalid address: the port must be a number from 1 to 65534", true},
        {"core:", 65535, port, true},
        {"core:http", 65535, port, true},
        {"core:+80", 65535, port, true},
        {"core:-1", 65535, port, true},
        {"core:0080000", 65535, port, true},
        {"core:2147483648", 65535, port, true},
        {":80", 65535, "invalid address: the host is missing", false},
        {"::1", 65535, bracket, false},
        {"fe80::1:5004", 65535, bracket, false},
        {"a:b:5004", 65535, bracket, false},
        {"[::1", 65535, "invalid address: the \"[\" of an IPv6 address is not closed", false},
        {"[]:80", 65535, "invalid address: \"\" is not an IPv6 address", false},
        {"[core]:80", 65535, "invalid address: \"core\" is not an IPv6 address", false},
        {"[::1]80", 65535, "invalid address: only \":port\" may follow \"]\"", false},
        {"[::1]:0", 65535, port, true},
        {"cöre", 65535,
         "invalid address: the host name holds a character outside letters, digits, \"-\", \".\" and \"_\"", false},
        {"core,2", 65535, "invalid address: the host name holds \",\"", false},
        {"core]:80", 65535, "invalid address: the host name holds \"]\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        HostPortError error;
        EXPECT_FALSE(read_host_port(c.text, 7000, c.max, &error));
        EXPECT_EQ(error.text, c.error);
        EXPECT_EQ(error.port, c.port_at_fault);
        EXPECT_FALSE(read_host_port(c.text, 7000, c.max)) << "the reason is optional";
    }
}

}  // namespace
}  // namespace zoduraz::dhd

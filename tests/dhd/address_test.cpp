// Core addresses as typed by the operator, redirect targets, and what the
// commands do with an address they refuse.

#include <gtest/gtest.h>

#include "dhd/address.hpp"
#include "dhd/dhd.hpp"
#include "harness.hpp"

using namespace dhdtest;
namespace dhd = zoduraz::dhd;

namespace {

TEST(DhdAddress, AcceptedForms) {
    struct {
        const char* addr;
        const char* host;
        const char* port;
        bool v6;
    } cases[] = {
        {"core", "core", "80", false},
        {"192.168.10.5", "192.168.10.5", "80", false},
        {"dhd-core.studio_2.local:8080", "dhd-core.studio_2.local", "8080", false},
        {"core:1", "core", "1", false},
        {"core:65535", "core", "65535", false},
        {"[::1]:9000", "::1", "9000", true},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
        {"[2001:db8::7]", "2001:db8::7", "80", true},
    };
    for (auto& c : cases) {
        std::string err;
        auto ep = dhd::parse_endpoint(c.addr, 80, &err);
        ASSERT_TRUE(ep) << c.addr << ": " << err;
        EXPECT_EQ(ep->host, c.host) << c.addr;
        EXPECT_EQ(ep->port, c.port) << c.addr;
        EXPECT_EQ(ep->ipv6, c.v6) << c.addr;
        EXPECT_EQ(ep->host_header, c.addr) << "the Host header is the address as typed";
    }
}

TEST(DhdAddress, RefusedFormsSayWhy) {
    const std::string only = "; give host, host:port or [IPv6]:port only";
    const std::string port = "invalid address: the port must be a number from 1 to 65535";
    struct {
        std::string addr;
        std::string error;
    } cases[] = {
        {"", "invalid address: the address is empty; give host, host:port or [IPv6]:port"},
        {"core/api", "invalid address: it contains \"/\"" + only},
        {"core:80/x", "invalid address: it contains \"/\"" + only},
        {"core?x=1", "invalid address: it contains \"?\"" + only},
        {"core#top", "invalid address: it contains \"#\"" + only},
        {"user@core", "invalid address: it contains \"@\"" + only},
        {"core 2", "invalid address: it contains a space" + only},
        {" core", "invalid address: it contains a space" + only},
        {std::string("core\n"), "invalid address: it contains a control character"},
        {std::string("co\x01re"), "invalid address: it contains a control character"},
        {"core\\x", "invalid address: it contains \"\\\"" + only},
        {"core:0", port},
        {"core:65536", port},
        {"core:", port},
        {"core:http", port},
        {"core:+80", port},
        {"core:0080000", port},
        {":80", "invalid address: the host is missing"},
        {"::1", "invalid address: an IPv6 address must be written in brackets, as [address]:port"},
        {"core:80:90", "invalid address: an IPv6 address must be written in brackets, as [address]:port"},
        {"[::1", "invalid address: the \"[\" of an IPv6 address is not closed"},
        {"[core]:80", "invalid address: \"core\" is not an IPv6 address"},
        {"[::1]80", "invalid address: only \":port\" may follow \"]\""},
        {"[::1]:0", port},
        {"ws://core", "invalid address: it contains \"/\"" + only},
        {"cöre", "invalid address: the host name holds a character outside letters, digits, \"-\", \".\" and \"_\""},
        {"core,2", "invalid address: the host name holds \",\""},
    };
    for (auto& c : cases) {
        std::string err;
        EXPECT_FALSE(dhd::parse_endpoint(c.addr, 80, &err)) << c.addr;
        EXPECT_EQ(err, c.error) << c.addr;
    }
}

TEST(DhdAddress, RedirectTargets) {
    dhd::Url base{false, *dhd::parse_endpoint("core:8080", 80, nullptr), "/api/ws"};
    struct {
        const char* location;
        const char* url;  // nullptr: refused
        bool same_host;
    } cases[] = {
        {"/api/ws2", "ws://core:8080/api/ws2", true},
        {"/api/ws?x=1#frag", "ws://core:8080/api/ws?x=1", true},
        {"ws://CORE:81/api/ws", "ws://CORE:81/api/ws", true},
        {"WSS://core/api/ws", "wss://core/api/ws", true},
        {"ws://other/api/ws", "ws://other/api/ws", false},
        {"ws://core", "ws://core/", true},
        {"//evil/api/ws", nullptr, false},
        {"http://core/api/ws", nullptr, false},
        {"ws://user@core/api/ws", nullptr, false},
        {"", nullptr, false},
        {"/api/ws x", nullptr, false},
    };
    for (auto& c : cases) {
        std::string err;
        auto next = dhd::resolve_location(base, c.location, &err);
        if (!c.url) {
            EXPECT_FALSE(next) << c.location;
            EXPECT_FALSE(err.empty()) << c.location;
            continue;
        }
        ASSERT_TRUE(next) << c.location << ": " << err;
        EXPECT_EQ(dhd::url_text(*next), c.url);
        EXPECT_EQ(dhd::same_host(next->endpoint, base.endpoint), c.same_host) << c.location;
    }
    auto tls = dhd::resolve_location(base, "wss://core/api/ws", nullptr);
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->endpoint.port, "443");
}

// A refused address answers at once with the reason, starts nothing, emits
// nothing, and ends the session the id had before.
TEST(DhdAddress, ConnectRefusesBadAddressAndEndsOldSession) {
    Harness h;
    FakeCore core({});
    const std::string id = "dhd-bad-address";
    auto first = dhd::dhd_connect(h.app, id, core.addr());
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(h.rec->wait_type(id, "connected").body.is_null());

    auto r = dhd::dhd_connect(h.app, id, "127.0.0.1:80/api");
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.error, "invalid address: it contains \"/\"; give host, host:port or [IPv6]:port only");
    EXPECT_FALSE(dhd::dhd_registered(id));
    EXPECT_FALSE(core.wait_ev("close").is_null()) << "the old session was not ended";
    settle();
    EXPECT_EQ(h.rec->events(id).size(), 1u) << "only the first session's connected";
    EXPECT_EQ(core.lines_of("connection").size(), 1u);
}

TEST(DhdAddress, UnknownIdsAreIgnored) {
    dhd::dhd_disconnect("dhd-never");
    dhd::dhd_send("dhd-never", "{}");
    EXPECT_FALSE(dhd::dhd_registered("dhd-never"));
    EXPECT_EQ(dhd::dhd_live_sessions(), 0u);
}

}  // namespace

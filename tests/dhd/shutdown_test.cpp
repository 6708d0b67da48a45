// The ordered shutdown: every session stops, open ones send their Close, and
// nothing is reported. Its own executable, since it ends the link for good.

#include <gtest/gtest.h>

#include "dhd/dhd.hpp"
#include "harness.hpp"

using namespace dhdtest;
namespace dhd = zoduraz::dhd;

TEST(DhdShutdown, StopsEverySessionAndRefusesNewOnes) {
    Harness h;
    FakeCore core({});
    FakeCore silent({"--silent"});
    ASSERT_TRUE(dhd::dhd_connect(h.app, "dhd-a", core.addr()).ok());
    ASSERT_TRUE(dhd::dhd_connect(h.app, "dhd-b", core.addr()).ok());
    ASSERT_TRUE(dhd::dhd_connect(h.app, "dhd-c", silent.addr()).ok());  // stuck in its handshake
    ASSERT_FALSE(h.rec->wait_type("dhd-a", "connected").body.is_null());
    ASSERT_FALSE(h.rec->wait_type("dhd-b", "connected").body.is_null());
    ASSERT_FALSE(silent.wait_ev("tcp-accept").is_null());
    ASSERT_EQ(dhd::dhd_live_sessions(), 3u);

    dhd::dhd_shutdown(std::chrono::milliseconds(5000));
    EXPECT_EQ(dhd::dhd_live_sessions(), 0u) << "shutdown returned before the sessions ended";
    for (const char* id : {"dhd-a", "dhd-b", "dhd-c"}) EXPECT_FALSE(dhd::dhd_registered(id));
    EXPECT_TRUE(eventually([&] { return core.lines_of("close").size() == 2; }));
    for (auto& c : core.lines_of("close")) EXPECT_EQ(c["code"], 1005);

    auto late = dhd::dhd_connect(h.app, "dhd-d", core.addr());
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(late.error, "the program is shutting down");
    settle();
    EXPECT_EQ(h.rec->events("dhd-a").size(), 1u);
    EXPECT_EQ(h.rec->events("dhd-b").size(), 1u);
    EXPECT_TRUE(h.rec->events("dhd-c").empty());
    EXPECT_TRUE(h.rec->events("dhd-d").empty());
}

// emberShutdown, as the exit path runs it: every client is stopped and
// joined before it returns, also one still being stopped after a
// disconnect, and later connects do nothing. Its own executable: the
// shutdown cannot be undone within the process.
#include <gtest/gtest.h>

#include "ember_client/flat.hpp"
#include "support/ember_session.hpp"

using namespace embertest;

TEST(EmberShutdown, StopsAndJoinsEveryClient) {
    auto core = provider({"--tree", "dhd", "--channels", "2"});
    zoduraz::ember_client::emberSetTimings(quickTimings());
    emberConnect("s-1", core->addr().c_str());
    emberConnect("s-2", core->addr().c_str());
    ASSERT_TRUE(zoduraz::testing::eventually([&] { return core->lines_of("subscribe").size() >= 16; }));
    emberDisconnect("s-2");
    emberShutdown();
    EXPECT_EQ(zoduraz::ember_client::emberLiveClients(), 0u);
    emberConnect("s-3", core->addr().c_str());
    EXPECT_EQ(zoduraz::ember_client::findClient("s-3"), nullptr);
    EXPECT_TRUE(zoduraz::testing::eventually([&] { return core->lines_of("closed").size() == 2; }));
}

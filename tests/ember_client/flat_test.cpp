// The flat interface's one exception filter, against the DHD-like provider:
// whatever fails inside an entry point ends the call silently, and what the
// call would have done is not done; the registry, the client and its session
// go on as before. The failure that can be made from outside is memory
// running out on the caller's thread (setting the log callback allocates
// nothing, and a shutdown nothing that can fail).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ember_client/flat.hpp"
#include "support/ember_session.hpp"
#include "support/failing_alloc.hpp"

using namespace embertest;
namespace ember_client = zoduraz::ember_client;
using zoduraz::testing::AllocationsFail;

namespace {

// Long enough that making a text of it allocates.
constexpr const char* kId = "flat-surface-with-a-long-id";
constexpr const char* kOther = "flat-other-surface-with-a-long-id";

std::mutex eventsMutex;
std::vector<json> events;
void recordEvent(const char* coreId, const char* text) {
    if (std::string(coreId) != kId) return;
    std::lock_guard lock(eventsMutex);
    events.push_back(json::parse(text));
}
void ignoreEvent(const char*, const char*) {}
bool faderShown(double dB) {
    std::lock_guard lock(eventsMutex);
    for (const json& j : events)
        if (j["connected"] == true && j["faders"].size() == 2 && j["faders"][1]["fader"] == dB) return true;
    return false;
}

class FlatFilter : public ::testing::Test {
protected:
    void SetUp() override {
        emberSetStateCallback(recordEvent);
        ember_client::emberSetTimings(quickTimings());
    }
    void TearDown() override {
        emberDisconnect(kId);
        emberDisconnect(kOther);
        zoduraz::testing::eventually([] { return ember_client::emberLiveClients() == 0; }, kWait);
        emberSetStateCallback(nullptr);
        ember_client::emberSetTimings({});
    }
};

TEST_F(FlatFilter, OutOfMemoryInsideAnEntryPointChangesNothing) {
    auto core = provider({"--tree", "dhd", "--channels", "2"});
    emberConnect(kId, core->addr().c_str());
    ASSERT_TRUE(zoduraz::testing::eventually([] { return faderShown(-11); }, kWait));
    const auto client = ember_client::findClient(kId);
    ASSERT_NE(client, nullptr);
    const std::string addr = core->addr();
    const std::string longKey(40, 'k');

    struct Row {
        const char* what;
        std::function<void()> call;   // made while allocations fail
        std::function<void()> after;  // what must hold afterwards
    };
    const Row rows[] = {
        {"emberConnect of another surface", [&] { emberConnect(kOther, addr.c_str()); },
         [&] { EXPECT_EQ(ember_client::findClient(kOther), nullptr); }},
        {"emberConnect replacing the surface's client", [&] { emberConnect(kId, addr.c_str()); }, nullptr},
        {"emberDisconnect", [&] { emberDisconnect(kId); }, nullptr},
        {"emberSetFader", [&] { emberSetFader(kId, 0, -3); }, nullptr},
        {"emberSetOn", [&] { emberSetOn(kId, 0, 1); }, nullptr},
        {"emberSetPfl", [&] { emberSetPfl(kId, 0, 1); }, nullptr},
        {"emberSetOnMfKey", [&] { emberSetOnMfKey(longKey.c_str()); },
         [&] { EXPECT_EQ(ember_client::onMfKeyName(), "mf3"); }},
        {"emberSetPflMfKey", [&] { emberSetPflMfKey(longKey.c_str()); },
         [&] { EXPECT_EQ(ember_client::pflMfKeyName(), "mf4"); }},
        {"emberSetStateCallback", [&] { emberSetStateCallback(ignoreEvent); }, nullptr},
    };
    double dB = -20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_NO_THROW({
            AllocationsFail oom;
            row.call();
        });
        if (row.after) row.after();
        // The same client, its session and the state callback go on: the
        // next write is the only one the provider gets, and its state event
        // reaches the callback set before.
        EXPECT_EQ(ember_client::findClient(kId), client);
        EXPECT_EQ(ember_client::emberLiveClients(), 1u);
        const std::size_t before = sets(*core).size();
        dB -= 1;
        emberSetFader(kId, 1, dB);
        ASSERT_TRUE(zoduraz::testing::eventually([&] { return sets(*core).size() > before; }));
        const auto s = sets(*core);
        ASSERT_EQ(s.size(), before + 1);
        EXPECT_EQ(s.back()["path"], "1.2.1.2");
        EXPECT_TRUE(zoduraz::testing::eventually([&] { return faderShown(dB); }, kWait));
    }
    EXPECT_EQ(core->lines_of("connection").size(), 1u) << "no second session was started";
}

}  // namespace

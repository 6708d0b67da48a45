// The Ember+ link as the page uses it: ember_init from the setup hook, the
// three commands through the dispatcher, "ember:event" through the
// application handle, and what reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "ember/ember.hpp"
#include "ember/commands.hpp"
#include "support/command_kinds.hpp"
#include "ember_client/flat.hpp"
#include "ember_client/tree_analysis.hpp"
#include "support/ember_session.hpp"
#include "support/event_recorder.hpp"

using namespace embertest;
namespace cmd = zoduraz::commands;
namespace ember = zoduraz::ember;
namespace ember_client = zoduraz::ember_client;

namespace {

// One process-wide start, as the setup hook does it: a private data folder
// whose zoduraz.cfg sets the ON key to MF5, saved as Notepad saves UTF-8
// (a byte-order mark first, CR LF line ends).
const std::string kSiteConfig = "\xEF\xBB\xBFlawo_on = MF5\r\n";

struct Started {
    Started() {
        dir = std::filesystem::temp_directory_path() / ("ember-link-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "Ostraval/Korvane/Zoduraz");
        ::setenv("ProgramData", dir.c_str(), 1);
        std::ofstream(dir / "Ostraval/Korvane/Zoduraz/zoduraz.cfg", std::ios::binary) << kSiteConfig;
        auto logger = zoduraz::log::get(zoduraz::ember::kLogTarget);
        logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
        ember::ember_init(h.app);
        logger->flush();
        logger->sinks().pop_back();
        ember_client::emberSetTimings(quickTimings());
    }
    ~Started() { std::filesystem::remove_all(dir); }
    zoduraz::testing::RecordingApp h;
    std::filesystem::path dir;
    std::ostringstream logText;
};

Started& started() {
    static Started s;
    return s;
}

cmd::CommandResult call(const std::string& name, json args) {
    static cmd::Dispatcher d(cmd::command_table({}), [](std::function<void()> f) { f(); });
    cmd::CommandResult result;
    cmd::Call c;
    c.name = name;
    c.payload = cmd::Payload::of(std::move(args));
    c.app = started().h.app;
    c.respond = [&](const cmd::CommandResult& r) { result = r; };
    EXPECT_TRUE(d.invoke_handler(c)) << name;
    return result;
}

std::string withNul(const std::string& a, const std::string& b) { return a + std::string(1, '\0') + b; }

// Waits for an "ember:event" of coreId that satisfies pred.
json waitState(const std::string& coreId, const std::function<bool(const json&)>& pred) {
    json found;
    zoduraz::testing::eventually(
        [&] {
            for (auto& e : started().h.rec->events(coreId))
                if (pred(e.body)) {
                    found = e.body;
                    return true;
                }
            return false;
        },
        kWait);
    return found;
}

}  // namespace

TEST(EmberInit, SiteConfigKeysAndTheInfoLine) {
    auto& s = started();
    EXPECT_NE(s.logText.str().find("Ember+: Lawo MF keys — ON = MF5, PFL = MF4"), std::string::npos) << s.logText.str();
    EXPECT_EQ(ember_client::onMfKeyName(), "mf5");
    EXPECT_EQ(ember_client::pflMfKeyName(), "mf4");
    std::ifstream cfg(s.dir / "Ostraval/Korvane/Zoduraz/zoduraz.cfg", std::ios::binary);
    std::stringstream text;
    text << cfg.rdbuf();
    EXPECT_EQ(text.str(), kSiteConfig) << "the operator's file, nothing added";
}

TEST(EmberCommands, ArgumentErrorsComeFirst) {
    started();
    struct Case {
        std::string name;
        json args;
        std::string error;
    } cases[] = {
        {"ember_connect", {{"coreId", withNul("a", "b")}, {"addr", "127.0.0.1"}}, "invalid coreId"},
        {"ember_connect", {{"coreId", withNul("a", "b")}, {"addr", withNul("1", "2")}}, "invalid coreId"},
        {"ember_connect", {{"coreId", "a"}, {"addr", withNul("1", "2")}}, "invalid addr"},
        {"ember_disconnect", {{"coreId", withNul("a", "b")}}, "invalid coreId"},
        {"ember_send",
         {{"coreId", withNul("a", "b")}, {"text", R"({"type":"setOn","ch":0,"value":true})"}},
         "invalid coreId"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
    // Text that is not JSON: the reader's own message, before the coreId check.
    auto r = call("ember_send", {{"coreId", withNul("a", "b")}, {"text", "{nope"}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("parse error"), std::string::npos) << r.error;
    // Nesting far past any message is refused before it is read.
    r = call("ember_send", {{"coreId", "nobody"}, {"text", std::string(40000, '[') + std::string(40000, ']')}});
    EXPECT_EQ(r.error, "JSON nested deeper than 128 levels");
    EXPECT_FALSE(call("ember_connect", {{"coreId", "a"}}).ok) << "missing addr";
    // Everything else succeeds, sent or not.
    for (const char* text : {R"({"type":"SetFader","ch":1,"value":1})", R"([1,2])", R"({"type":5})"})
        EXPECT_TRUE(call("ember_send", {{"coreId", "nobody"}, {"text", text}}).ok) << text;
    EXPECT_TRUE(call("ember_disconnect", {{"coreId", "nobody"}}).ok);
}

TEST(EmberCommands, ASurfaceComesUpAndItsWritesReachTheCore) {
    started();
    auto core = provider({"--tree", "dhd", "--channels", "6"});
    const std::string id = "ember-cmd";
    auto r = call("ember_connect", {{"coreId", id}, {"addr", core->addr()}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    auto live = waitState(id, [](const json& j) { return j["connected"] == true && j["faders"].size() == 6; });
    ASSERT_FALSE(live.is_null());
    EXPECT_EQ(live["vendor"], "DHD");
    EXPECT_EQ(started().h.rec->names().front(), "ember:event");
    ASSERT_TRUE(seen(*core, "subscribe", "1.2.5.1"));

    // Channel numbers: only whole numbers inside the 32-bit signed range
    // name a channel; 4294967299 would be channel 3 when cut to 32 bits.
    for (const char* text :
         {R"({"type":"setFader","ch":3.0,"value":-1})", R"({"type":"setFader","ch":4294967299,"value":-2})",
          R"({"type":"setFader","ch":-1,"value":-3})", R"({"type":"setFader","ch":"3","value":-4})",
          R"({"type":"setFader","value":-5})", R"({"type":"setFader","ch":18446744073709551615,"value":-6})",
          R"({"type":"setFader","ch":3,"value":-12})", R"({"type":"setFader","ch":4,"value":"loud"})",
          R"({"type":"setOn","ch":0,"value":1})", R"({"type":"setPfl","ch":5,"value":true})"}) {
        EXPECT_TRUE(call("ember_send", {{"coreId", id}, {"text", text}}).ok) << text;
    }
    ASSERT_TRUE(zoduraz::testing::eventually([&] { return sets(*core).size() >= 4; }));
    zoduraz::testing::settle();
    auto s = sets(*core);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0]["path"], "1.2.3.2");
    EXPECT_EQ(s[0]["value"], -12.0);
    EXPECT_EQ(s[1]["path"], "1.2.4.2");
    EXPECT_EQ(s[1]["value"], 0.0) << "a value that is not a number writes 0 dB";
    EXPECT_EQ(s[2]["path"], "1.2.0.3");
    EXPECT_EQ(s[2]["value"], false) << "1 is not a JSON boolean";
    EXPECT_EQ(s[3]["path"], "1.2.5.4");
    EXPECT_EQ(s[3]["value"], true);
    auto back = waitState(id, [](const json& j) { return j["faders"].size() == 6 && j["faders"][3]["fader"] == -12; });
    EXPECT_FALSE(back.is_null());

    auto off = call("ember_disconnect", {{"coreId", id}});
    EXPECT_TRUE(off.ok);
    EXPECT_FALSE(core->wait_ev("closed").is_null());
}

// A page that comes back takes the surface's session over: its state comes
// again as it stands (a change the provider made meanwhile included), and
// the provider is asked nothing: no new connection, no GetDirectory.
TEST(EmberCommands, ATakeOverReportsTheStateAgainAndAsksTheProviderNothing) {
    started();
    auto core = provider({"--tree", "dhd", "--channels", "4"});
    const std::string id = "ember-take";
    ASSERT_TRUE(call("ember_connect", {{"coreId", id}, {"addr", core->addr()}}).ok);
    ASSERT_FALSE(
        waitState(id, [](const json& j) { return j["connected"] == true && j["faders"].size() == 4; }).is_null());
    ASSERT_TRUE(seen(*core, "subscribe", "1.2.3.1"));
    core->command("update 1.2.2.2 -33");
    ASSERT_FALSE(waitState(id, [](const json& j) {
                     return j["faders"].size() == 4 && j["faders"][2]["fader"] == -33;
                 }).is_null());
    zoduraz::testing::settle();
    const auto getdirs = core->lines_of("getdir").size();
    const auto before = started().h.rec->events(id).size();

    struct Case {
        std::string coreId, addr;
        bool taken;
    } cases[] = {{id, core->addr(), true}, {id, "127.0.0.1:1", false}, {"ember-nobody", core->addr(), false}};
    for (const auto& c : cases) {
        auto r = call("ember_take_over", {{"coreId", c.coreId}, {"addr", c.addr}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, c.taken) << c.coreId << " " << c.addr;
    }
    ASSERT_TRUE(zoduraz::testing::eventually([&] { return started().h.rec->events(id).size() == before + 1; }));
    auto again = started().h.rec->events(id).back().body;
    EXPECT_EQ(again["connected"], true);
    EXPECT_EQ(again["scanning"], false);
    ASSERT_EQ(again["faders"].size(), 4u);
    EXPECT_EQ(again["faders"][2]["fader"], -33);
    zoduraz::testing::settle();
    EXPECT_EQ(started().h.rec->events(id).size(), before + 1) << "one state, for the one take-over";
    EXPECT_EQ(core->lines_of("getdir").size(), getdirs);
    EXPECT_EQ(core->lines_of("connection").size(), 1u);
    EXPECT_TRUE(core->lines_of("closed").empty());
    EXPECT_TRUE(call("ember_disconnect", {{"coreId", id}}).ok);
    EXPECT_FALSE(call("ember_take_over", {{"coreId", id}, {"addr", core->addr()}}).value.get<bool>());
}

TEST(EmberCommands, LawoOnGoesThroughTheConfiguredKey) {
    started();
    auto core = provider({"--tree", "lawo", "--channels", "4"});
    const std::string id = "ember-lawo";
    ASSERT_TRUE(call("ember_connect", {{"coreId", id}, {"addr", core->addr()}}).ok);
    auto live = waitState(id, [](const json& j) { return j["connected"] == true && j["faders"].size() == 4; });
    ASSERT_FALSE(live.is_null());
    EXPECT_EQ(live["vendor"], "Lawo");
    ASSERT_TRUE(seen(*core, "subscribe", "1.2.3.4.1"));
    ASSERT_TRUE(call("ember_send", {{"coreId", id}, {"text", R"({"type":"setOn","ch":1,"value":true})"}}).ok);
    ASSERT_TRUE(zoduraz::testing::eventually([&] { return sets(*core).size() >= 2; }));
    auto s = sets(*core);
    EXPECT_EQ(s[0]["path"], "1.2.1.5.5.1") << "MF5, as zoduraz.cfg says";
    EXPECT_EQ(s[0]["value"], true);
    EXPECT_EQ(s[1]["value"], false);
    EXPECT_TRUE(call("ember_disconnect", {{"coreId", id}}).ok);
}

// A provider whose first label is 15 MB (under the 16 MiB message bound):
// every state event of the surface stays small, the label is cut at a
// character boundary, and the other channels are as the core has them.
TEST(EmberCommands, AHugeLabelFromTheCoreCostsAShortText) {
    started();
    auto core = provider({"--tree", "dhd", "--channels", "3", "--long-label", "15000000"});
    const std::string id = "ember-long";
    // The provider takes seconds to encode its 15 MB reply, many more on a
    // loaded machine: a response time-out that only a hung peer reaches.
    ember_client::EmberTimings patient;
    patient.responseTimeout = 60s;
    ember_client::emberSetTimings(patient);
    ASSERT_TRUE(call("ember_connect", {{"coreId", id}, {"addr", core->addr()}}).ok);
    ember_client::emberSetTimings(quickTimings());
    json live;
    zoduraz::testing::eventually(
        [&] {
            for (auto& e : started().h.rec->events(id))
                if (e.body["connected"] == true && e.body["faders"].size() == 3) live = e.body;
            return !live.is_null();
        },
        90s);
    ASSERT_FALSE(live.is_null());
    std::string euros;
    for (int i = 0; i < 85; ++i) euros += "\xE2\x82\xAC";
    EXPECT_EQ(live["faders"][0]["label"], euros) << "255 bytes: 85 whole euro signs";
    EXPECT_EQ(live["faders"][1]["label"], "DHD 2");
    for (const auto& e : started().h.rec->events(id)) EXPECT_LT(e.raw.size(), 4096u);
    EXPECT_TRUE(call("ember_disconnect", {{"coreId", id}}).ok);
}

// The link's commands, each on the thread kind its body needs: each hands its work to the client's worker.
TEST(EmberCommands, EachCommandRunsOnItsThreadKind) {
    using zoduraz::commands::RunOn;
    const std::map<std::string, RunOn> expected = {
        {"ember_connect", RunOn::DeliveringThread},
        {"ember_disconnect", RunOn::DeliveringThread},
        {"ember_take_over", RunOn::DeliveringThread},
        {"ember_send", RunOn::DeliveringThread},
    };
    EXPECT_EQ(zoduraz::testing::thread_kinds(zoduraz::ember::commands()), expected);
}

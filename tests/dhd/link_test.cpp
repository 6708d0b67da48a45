// The link as the page uses it: the commands through the dispatcher, the
// DHD API conversation with the fake core, and what reaches the log.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "support/log_capture.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "dhd/dhd.hpp"
#include "dhd/commands.hpp"
#include "support/command_kinds.hpp"
#include "dhd/event.hpp"
#include "harness.hpp"

using namespace dhdtest;
namespace dhd = zoduraz::dhd;
namespace cmd = zoduraz::commands;

namespace {

cmd::CommandResult call(const cmd::Dispatcher& d, const std::string& name, json args, const zoduraz::AppHandle& app) {
    cmd::CommandResult result;
    bool answered = false;
    cmd::Call c;
    c.name = name;
    c.payload = cmd::Payload::of(std::move(args));
    c.app = app;
    c.respond = [&](const cmd::CommandResult& r) {
        result = r;
        answered = true;
    };
    EXPECT_TRUE(d.invoke_handler(c)) << name;
    EXPECT_TRUE(answered) << name << " runs on the delivering thread";
    return result;
}

TEST(DhdCommands, ConnectSendDisconnectThroughTheDispatcher) {
    Harness h;
    FakeCore core({});
    cmd::Dispatcher d(cmd::command_table({}), [](std::function<void()> f) { f(); });
    const std::string id = "dhd-commands";

    auto missing = call(d, "dhd_connect", {{"coreId", id}}, h.app);
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(dhd::dhd_registered(id)) << "the body ran without its arguments";

    auto bad = call(d, "dhd_connect", {{"coreId", id}, {"addr", "core?x"}}, h.app);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "invalid address: it contains \"?\"; give host, host:port or [IPv6]:port only");

    auto r = call(d, "dhd_connect", {{"coreId", id}, {"addr", core.addr()}}, h.app);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.is_number_unsigned()) << r.value.dump();
    auto connected = h.rec->wait_type(id, "connected");
    EXPECT_EQ(connected.body["session"], r.value) << "events carry the number dhd_connect answered";

    auto s = call(d, "dhd_send", {{"coreId", id}, {"text", R"({"msgID":1,"method":"get","path":"/general/_uptime"})"}},
                  h.app);
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.value.is_null());
    auto reply = h.rec->wait_type(id, "message");
    EXPECT_EQ(json::parse(reply.body["text"].get<std::string>())["msgID"], 1);

    EXPECT_TRUE(call(d, "dhd_send", {{"coreId", "dhd-nobody"}, {"text", "x"}}, h.app).ok);
    auto off = call(d, "dhd_disconnect", {{"coreId", id}}, h.app);
    EXPECT_TRUE(off.ok);
    EXPECT_TRUE(off.value.is_null());
    EXPECT_FALSE(core.wait_ev("close").is_null());
    settle();
    EXPECT_EQ(h.rec->events(id).size(), 2u);
}

// ---- the fake core's side of the DHD API, through the transport ----------

using Msg = std::function<json(std::size_t)>;

struct Exchange {
    const char* name;
    std::vector<std::string> core_args;
    std::vector<std::string> frames;  // sent in order once connected
    // Checks the messages the core sent back (parsed), waiting as needed.
    void (*check)(const Msg& message);
};

json field(const json& j, const char* key) { return j.is_object() && j.contains(key) ? j[key] : json(); }

const Exchange kExchanges[] = {
    {"AuthAccepted",
     {"--token", "t0k"},
     {R"({"msgID":1,"method":"auth","token":"t0k"})"},
     [](const Msg& msg) {
         EXPECT_EQ(msg(0), (json{{"msgID", 1}, {"method", "auth"}, {"success", true}}));
     }},
    {"AuthInvalidToken",
     {"--token", "t0k"},
     {R"({"msgID":1,"method":"auth","token":"nope"})"},
     [](const Msg& msg) {
         EXPECT_EQ(field(msg(0), "success"), false);
         EXPECT_EQ(field(msg(0), "code"), 1281);
     }},
    {"AuthCodeAsErrorText",
     {"--auth-code", "1290", "--error-form", "error-text"},
     {R"({"msgID":4,"method":"auth","token":"x"})"},
     [](const Msg& msg) {
         EXPECT_EQ(field(msg(0), "error"), "1290");
         EXPECT_FALSE(msg(0).contains("code"));
     }},
    {"AuthCodeInErrorObject",
     {"--auth-code", "1280", "--error-form", "error-object"},
     {R"({"msgID":1,"method":"auth","token":""})"},
     [](const Msg& msg) { EXPECT_EQ(msg(0)["error"]["code"], 1280); }},
    {"FailureWithoutCode",
     {"--auth-code", "1281", "--error-form", "none"},
     {R"({"msgID":2,"method":"auth","token":"a"})"},
     [](const Msg& msg) {
         EXPECT_EQ(field(msg(0), "success"), false);
         EXPECT_FALSE(msg(0).contains("code"));
         EXPECT_FALSE(msg(0).contains("error"));
     }},
    {"SuccessSpelledTrue",
     {"--success-form", "True"},
     {R"({"msgID":1,"method":"subscribe","path":"/audio/mixers/0/faders/"})"},
     [](const Msg& msg) { EXPECT_EQ(field(msg(0), "success"), "True"); }},
    {"FadersNested",
     {"--faders", "3"},
     {R"({"msgID":1,"method":"get","path":"/audio/mixers/0/faders/"})"},
     [](const Msg& msg) {
         auto f = msg(0)["payload"]["audio"]["mixers"]["0"]["faders"];
         ASSERT_EQ(f.size(), 3u);
         EXPECT_EQ(f["2"]["label"], "Mic 3");
         EXPECT_EQ(f["0"]["meter"]["_input"], (json{-40, -42}));
     }},
    {"FadersNestedArray",
     {"--fader-form", "nested-array"},
     {R"({"msgID":1,"method":"get","path":"/audio/mixers/0/faders/"})"},
     [](const Msg& msg) { EXPECT_EQ(msg(0)["payload"]["audio"]["mixers"][0]["faders"].size(), 4u); }},
    {"FadersBareWithDefaultLabels",
     {"--fader-form", "bare", "--fader-keys", "0,1,10,2", "--label-form", "default-label"},
     {R"({"msgID":1,"method":"get","path":"/audio/mixers/0/faders/"})"},
     [](const Msg& msg) {
         auto p = msg(0)["payload"];
         EXPECT_EQ(p.size(), 4u);
         EXPECT_EQ(p["10"]["label"], "");
         EXPECT_EQ(p["10"]["_defaultlabel"], "Default 11");
     }},
    {"Range",
     {"--range", "-80:12"},
     {R"({"msgID":3,"method":"get","path":"/range/audio/mixers/0/faders/0/fader"})"},
     [](const Msg& msg) {
         EXPECT_EQ(msg(0)["payload"], (json{{"_min", -80}, {"_max", 12}}));
     }},
    {"UptimeIncreases",
     {},
     {R"({"msgID":1,"method":"get","path":"/general/_uptime"})",
      R"({"msgID":2,"method":"get","path":"/general/_uptime"})"},
     [](const Msg& msg) { EXPECT_LT(msg(0)["payload"].get<double>(), msg(1)["payload"].get<double>()); }},
    {"UptimeFrozen",
     {"--uptime", "frozen"},
     {R"({"msgID":1,"method":"get","path":"/general/_uptime"})",
      R"({"msgID":2,"method":"get","path":"/general/_uptime"})"},
     [](const Msg& msg) { EXPECT_EQ(msg(0)["payload"], msg(1)["payload"]); }},
    {"SetRepliesThenUpdates",
     {},
     {R"({"msgID":1,"method":"subscribe","path":"/audio/mixers/0/faders/"})",
      R"({"msgID":2,"method":"set","path":"/audio/mixers/0/faders/1/fader","payload":-3.5})",
      R"({"msgID":3,"method":"set","path":"/audio/mixers/0/faders/2/on","payload":true})"},
     [](const Msg& msg) {
         EXPECT_EQ(field(msg(1), "msgID"), 2);
         EXPECT_EQ(field(msg(1), "success"), true);
         EXPECT_EQ(field(msg(2), "method"), "update");
         EXPECT_FALSE(msg(2).contains("msgID"));
         EXPECT_EQ(msg(2)["payload"]["audio"]["mixers"]["0"]["faders"]["1"], (json{{"fader", -3.5}}));
         EXPECT_EQ(msg(4)["payload"]["audio"]["mixers"]["0"]["faders"]["2"], (json{{"on", true}}));
     }},
    {"MeterPushesAfterSubscribe",
     {"--meters", "20", "--fader-form", "bare"},
     {R"({"msgID":1,"method":"subscribe","path":"/audio/mixers/0/faders/"})"},
     [](const Msg& msg) {
         auto u = msg(1);
         EXPECT_EQ(field(u, "method"), "update");
         EXPECT_TRUE(u["payload"]["3"]["meter"]["_input"].is_array());
     }},
    {"FailedFaderGet",
     {"--fail", "faders:1290"},
     {R"({"msgID":1,"method":"get","path":"/audio/mixers/0/faders/"})"},
     [](const Msg& msg) {
         EXPECT_EQ(field(msg(0), "success"), false);
         EXPECT_EQ(field(msg(0), "code"), 1290);
     }},
    {"MissingAndDelayedReplies",
     {"--no-reply", "faders", "--delay", "range:150"},
     {R"({"msgID":1,"method":"get","path":"/audio/mixers/0/faders/"})",
      R"({"msgID":2,"method":"get","path":"/range/audio/mixers/0/faders/0/fader"})",
      R"({"msgID":3,"method":"get","path":"/general/_uptime"})"},
     [](const Msg& msg) {
         EXPECT_EQ(field(msg(0), "msgID"), 3) << "the delayed reply comes after the prompt one";
         EXPECT_EQ(field(msg(1), "msgID"), 2);
         settle();
         EXPECT_TRUE(msg(2).is_null()) << "the fader get is never answered";
     }},
};

class Conversation : public ::testing::TestWithParam<Exchange> {};

TEST_P(Conversation, FakeCoreAnswers) {
    const Exchange& x = GetParam();
    Harness h;
    FakeCore core(x.core_args);
    const std::string id = std::string("dhd-") + x.name;
    ASSERT_TRUE(dhd::dhd_connect(h.app, id, core.addr()).ok());
    ASSERT_FALSE(h.rec->wait_type(id, "connected").body.is_null());
    for (auto& f : x.frames) dhd::dhd_send(id, f);
    auto message = [&](std::size_t i) -> json {
        auto ev = h.rec->wait_count(id, i + 2, i >= 2 ? zoduraz::testing::wait_bound(1500ms) : kWait);
        std::vector<json> msgs;
        for (auto& e : ev)
            if (e.body.value("type", "") == "message") msgs.push_back(json::parse(e.body["text"].get<std::string>()));
        return i < msgs.size() ? msgs[i] : json();
    };
    x.check(message);
    dhd::dhd_disconnect(id);
}

INSTANTIATE_TEST_SUITE_P(Dhd, Conversation, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<Exchange>& i) { return std::string(i.param.name); });

// ---- log records ----------------------------------------------------------

TEST(DhdLog, TokensAreMaskedInLoggableFrames) {
    struct {
        std::string frame;
        std::string logged;
    } cases[] = {
        {R"({"msgID":1,"method":"auth","token":"s3cret"})", R"({"method":"auth","msgID":1,"token":"***"})"},
        {R"({"a":{"token":"s3cret"},"b":[{"token":1}]})", R"({"a":{"token":"***"},"b":[{"token":"***"}]})"},
        {R"({"msgID":1,"method":"auth","\u0074oken":"s3cret"})", R"({"method":"auth","msgID":1,"token":"***"})"},
        {R"({"token":"s3cret")", "<17 bytes withheld: unreadable JSON>"},
        {R"({"msgID":1,"token":"s3cret)",
         "<26 bytes withheld: unreadable JSON>"},  // the parser's error text would quote the token
        {std::string(129, '[') + R"({"token":"s3cret"})" + std::string(129, ']'),
         "<276 bytes withheld: JSON nested deeper than 128 levels>"},
        {R"({"msgID":2,"method":"get","path":"/general/_uptime"})",
         R"({"msgID":2,"method":"get","path":"/general/_uptime"})"},
        {"plain text", "plain text"},
    };
    for (auto& c : cases) EXPECT_EQ(dhd::loggable_frame(c.frame), c.logged) << c.frame;
}

TEST(DhdLog, SessionRecordsNeverCarryTheToken) {
    zoduraz::testing::LogCapture log(zoduraz::dhd::kLogTarget,
                                     spdlog::level::trace);  // every frame is logged at this level

    Harness h;
    FakeCore core({"--token", "s3cret-T0KEN"});
    const std::string id = "dhd-log";
    ASSERT_TRUE(dhd::dhd_connect(h.app, id, core.addr()).ok());
    ASSERT_FALSE(h.rec->wait_type(id, "connected").body.is_null());
    dhd::dhd_send(id, R"({"msgID":1,"method":"auth","token":"s3cret-T0KEN"})");
    ASSERT_FALSE(h.rec->wait_type(id, "message").body.is_null());
    dhd::dhd_disconnect(id);
    EXPECT_TRUE(eventually([] { return dhd::dhd_live_sessions() == 0; }));

    std::string text = log.text();
    EXPECT_NE(text.find("dhd: dhd-ws-dhd-log tx {\"method\":\"auth\",\"msgID\":1,\"token\":\"***\"}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("dhd: dhd-ws-dhd-log rx "), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-T0KEN"), std::string::npos) << text;
}

// A message from the core nested far past any real one, with a token in it
// (so the trace record has to look inside): the record says why it withholds
// the text, the page still gets the message as it came, the session goes on.
TEST(DhdLog, DeepMessageFromTheCoreIsWithheldFromTheLog) {
    zoduraz::testing::LogCapture log(zoduraz::dhd::kLogTarget, spdlog::level::trace);

    Harness h;
    FakeCore core({});
    const std::string id = "dhd-deep";
    ASSERT_TRUE(dhd::dhd_connect(h.app, id, core.addr()).ok());
    ASSERT_FALSE(h.rec->wait_type(id, "connected").body.is_null());
    const size_t levels = 100000;
    const std::string deep = std::string(levels, '[') + R"({"token":"s3cret"})" + std::string(levels, ']');
    core.command("text " + deep);
    Event got = h.rec->wait_type(id, "message");
    ASSERT_FALSE(got.body.is_null());
    EXPECT_EQ(got.body["text"], deep);
    dhd::dhd_send(id, R"({"msgID":7,"method":"get","path":"/general/_uptime"})");
    EXPECT_FALSE(core.wait_for([](const json& l) { return l.value("ev", "") == "rx"; }).is_null());
    EXPECT_TRUE(eventually([&] {
        auto all = h.rec->events(id);
        return std::count_if(all.begin(), all.end(),
                             [](const Event& e) { return e.body.value("type", "") == "message"; }) == 2;
    }));
    dhd::dhd_disconnect(id);
    EXPECT_TRUE(eventually([] { return dhd::dhd_live_sessions() == 0; }));

    std::string text = log.text();
    EXPECT_NE(text.find("dhd: dhd-ws-dhd-deep rx <" + std::to_string(deep.size()) +
                        " bytes withheld: JSON nested deeper than 128 levels>"),
              std::string::npos)
        << text.substr(0, 2000);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace

// The link's commands, each on the thread kind its body needs: each only hands its frame to the session thread or starts or stops it.
TEST(DhdCommands, EachCommandRunsOnItsThreadKind) {
    using zoduraz::commands::RunOn;
    const std::map<std::string, RunOn> expected = {
        {"dhd_connect", RunOn::DeliveringThread},   {"dhd_disconnect", RunOn::DeliveringThread},
        {"dhd_take_over", RunOn::DeliveringThread}, {"dhd_note", RunOn::DeliveringThread},
        {"dhd_send", RunOn::DeliveringThread},
    };
    EXPECT_EQ(zoduraz::testing::thread_kinds(zoduraz::dhd::commands()), expected);
}

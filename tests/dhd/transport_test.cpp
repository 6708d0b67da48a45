// The DHD WebSocket transport against the fake DHD core: one table of
// scenarios, each run against its own core process.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "dhd/dhd.hpp"
#include "support/refused_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_page.hpp"
#include "harness.hpp"

using namespace dhdtest;
namespace dhd = zoduraz::dhd;

namespace {

struct Ctx {
    Harness h;
    std::unique_ptr<FakeCore> core;
    std::string id;
    dhd::Limits limits;

    std::uint64_t connect(const std::string& addr) {
        auto r = dhd::dhd_connect(h.app, id, addr, limits);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_GT(r.value.value_or(0), 0u);
        return r.value.value_or(0);
    }
    std::uint64_t connect() { return connect(core->addr()); }

    // Connects and waits for "connected" of that session.
    std::uint64_t open() {
        auto s = connect();
        auto e = h.rec->wait_type(id, "connected");
        EXPECT_EQ(e.body.value("session", 0u), s) << e.raw;
        return s;
    }

    std::vector<Event> events() { return h.rec->events(id); }
    std::vector<Event> of_type(const std::string& type) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.body.value("type", "") == type) out.push_back(e);
        return out;
    }

    // Texts the core received on connection `conn`.
    std::vector<std::string> received(int conn) {
        std::vector<std::string> out;
        for (auto& l : core->lines_of("rx"))
            if (l.value("conn", 0) == conn) out.push_back(l.value("text", ""));
        return out;
    }
    json wait_rx(int conn, const std::string& text) {
        return core->wait_for([&](const json& l) {
            return l.value("ev", "") == "rx" && l.value("conn", 0) == conn && l.value("text", "") == text;
        });
    }
    json wait_close(int conn) {
        return core->wait_for(
            [&](const json& l) { return l.value("ev", "") == "close" && l.value("conn", 0) == conn; });
    }

    // The exact event texts, written out by hand.
    std::string connected_raw(std::uint64_t s) {
        return R"({"coreId":")" + id + R"(","session":)" + std::to_string(s) + R"(,"type":"connected"})";
    }
    std::string ended_raw(std::uint64_t s) {
        return R"({"coreId":")" + id + R"(","session":)" + std::to_string(s) + R"(,"type":"disconnected"})";
    }
    std::string failed_raw(std::uint64_t s, const std::string& error) {
        return R"({"coreId":")" + id + R"(","error":")" + error + R"(","session":)" + std::to_string(s) +
               R"(,"type":"disconnected"})";
    }

    void expect_gone() {
        EXPECT_FALSE(dhd::dhd_registered(id));
        EXPECT_TRUE(eventually([] { return dhd::dhd_live_sessions() == 0; })) << "session thread still running";
    }
};

struct Scenario {
    const char* name;
    std::vector<std::string> core_args;  // the fake core's options, e.g. {"--silent"}
    void (*configure)(dhd::Limits&);
    void (*run)(Ctx&);
};

void no_limits(dhd::Limits&) {}

// A handshake that fails emits exactly one event, with the failure text.
void expect_single_failure(Ctx& c, std::uint64_t s, const std::string& error) {
    auto ev = c.h.rec->wait_count(c.id, 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].raw, c.failed_raw(s, error));
    settle();
    EXPECT_EQ(c.events().size(), 1u);
    c.expect_gone();
}

// A short closing limit for the hostile cores below.
void short_close(dhd::Limits& l) { l.close_grace = std::chrono::milliseconds(200); }

// The core turns deaf (it reads nothing more, never answers a Close and
// never closes the TCP connection) and then writes `hex` as raw bytes: a
// fault that makes us close. Our Close goes out, the connection is dropped
// once the closing limit has passed, and the end is reported (without the
// limit the session would wait for the core's side to close for good).
void deaf_core_fault(Ctx& c, const std::string& hex) {
    auto s = c.open();
    c.core->command("deaf");
    c.core->command("raw " + hex);
    auto e = c.h.rec->wait_type(c.id, "disconnected");
    EXPECT_EQ(e.raw, c.ended_raw(s));
    EXPECT_FALSE(c.core->wait_ev("tcp-end").is_null()) << "the connection was never dropped";
    auto ours = c.core->wait_ev("raw-rx");
    EXPECT_EQ(ours.value("head", "").substr(0, 2), "88") << "our Close frame: " << ours.dump();
    c.expect_gone();
}

const Scenario kScenarios[] = {
    {"Refused",
     {},
     no_limits,
     [](Ctx& c) {
         zoduraz::testing::RefusedPort refused;
         auto s = c.connect(refused.addr());
         expect_single_failure(c, s, "connect failed: Connection refused");
     }},

    {"SilentListenerHitsHandshakeLimit",
     {"--silent"},
     [](dhd::Limits& l) { l.handshake_timeout = std::chrono::milliseconds(400); },
     [](Ctx& c) {
         auto s = c.connect();
         ASSERT_FALSE(c.core->wait_ev("tcp-accept").is_null());
         expect_single_failure(c, s, "connect failed: no WebSocket handshake within 400 ms");
     }},

    {"ConnectedEventAndHandshakeHeaders",
     {},
     no_limits,
     [](Ctx& c) {
         auto s = c.connect();
         auto e = c.h.rec->wait_type(c.id, "connected");
         EXPECT_EQ(e.raw, c.connected_raw(s));
         EXPECT_EQ(c.h.rec->names(), std::vector<std::string>{"dhd:event"});
         auto conn = c.core->wait_ev("connection");
         EXPECT_EQ(conn["path"], "/api/ws");
         EXPECT_EQ(conn["headers"]["host"], c.core->addr());
         // The standard client handshake only: no user agent, subprotocol or extension.
         for (auto& [k, v] : conn["headers"].items())
             EXPECT_TRUE(k == "host" || k == "upgrade" || k == "connection" || k == "sec-websocket-key" ||
                         k == "sec-websocket-version")
                 << "unexpected header " << k;
         EXPECT_TRUE(dhd::dhd_registered(c.id));
     }},

    {"ReplacedSessionEndsSilently",
     {},
     no_limits,
     [](Ctx& c) {
         auto s1 = c.open();
         auto s2 = c.connect();
         EXPECT_GT(s2, s1);
         ASSERT_FALSE(c.wait_close(1).is_null());
         EXPECT_EQ(c.wait_close(1)["code"], 1005) << "Close without a status code";
         auto e = c.h.rec->wait_count(c.id, 2);
         ASSERT_EQ(e.size(), 2u);
         EXPECT_EQ(e[1].raw, c.connected_raw(s2));
         dhd::dhd_send(c.id, "after");
         ASSERT_FALSE(c.wait_rx(2, "after").is_null());
         settle();
         EXPECT_EQ(c.events().size(), 2u) << "the replaced session must not report its end";
         EXPECT_TRUE(c.received(1).empty());
         EXPECT_TRUE(dhd::dhd_registered(c.id)) << "the old session's end removed the new entry";
     }},

    {"RapidReplacementsLeaveOnlyTheLastSessionTalking",
     {"--delay-upgrade", "20"},
     no_limits,
     [](Ctx& c) {
         std::uint64_t last = 0;
         for (int i = 0; i < 20; ++i) {
             last = c.connect();
             if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));  // some get further
         }
         std::size_t before = c.events().size();  // anything older was emitted before its session was replaced
         EXPECT_TRUE(eventually([&] {
             return c.of_type("connected").size() > 0 && c.of_type("connected").back().body["session"] == last;
         }));
         dhd::dhd_send(c.id, "to the last");
         EXPECT_TRUE(eventually([&] { return dhd::dhd_live_sessions() == 1; }));
         // The core has it, and then nothing more comes.
         EXPECT_FALSE(c.core
                          ->wait_for([](const json& l) {
                              return l.value("ev", "") == "rx" && l.value("text", "") == "to the last";
                          })
                          .is_null());
         settle();
         auto all = c.events();
         for (std::size_t i = before; i < all.size(); ++i)
             EXPECT_EQ(all[i].body["session"], last) << "late event of an ended session: " << all[i].raw;
         EXPECT_TRUE(c.of_type("disconnected").empty());
         int received = 0;
         for (auto& l : c.core->lines_of("rx")) received += l.value("text", "") == "to the last";
         EXPECT_EQ(received, 1);
         EXPECT_TRUE(dhd::dhd_registered(c.id));
     }},

    {"DisconnectOpenSession",
     {},
     no_limits,
     [](Ctx& c) {
         c.open();
         dhd::dhd_disconnect(c.id);
         EXPECT_FALSE(dhd::dhd_registered(c.id));
         auto closed = c.wait_close(1);
         ASSERT_FALSE(closed.is_null());
         EXPECT_EQ(closed["code"], 1005);
         settle();
         EXPECT_EQ(c.events().size(), 1u);
         c.expect_gone();
     }},

    {"DisconnectDuringHandshakeStaysSilent",
     {"--delay-upgrade", "400"},
     no_limits,
     [](Ctx& c) {
         c.connect();
         ASSERT_FALSE(c.core->wait_ev("upgrade-held").is_null()) << "the upgrade request never arrived";
         dhd::dhd_disconnect(c.id);
         c.expect_gone();
         ASSERT_FALSE(c.core->wait_ev("gone-before-upgrade").is_null());
         settle();
         EXPECT_TRUE(c.events().empty()) << c.events()[0].raw;
     }},

    {"FramesQueuedBeforeHandshakeGoOutInOrder",
     {"--delay-upgrade", "200"},
     no_limits,
     [](Ctx& c) {
         c.connect();
         for (const char* f : {"one", "two", "three"}) dhd::dhd_send(c.id, f);
         ASSERT_FALSE(c.h.rec->wait_type(c.id, "connected").body.is_null());
         ASSERT_FALSE(c.wait_rx(1, "three").is_null());
         EXPECT_EQ(c.received(1), (std::vector<std::string>{"one", "two", "three"}));
     }},

    {"PingAnsweredOnceWithItsPayload",
     {},
     no_limits,
     [](Ctx& c) {
         c.open();
         c.core->command("ping hello");
         auto pong = c.core->wait_ev("pong");
         ASSERT_FALSE(pong.is_null());
         EXPECT_EQ(pong["data"], "hello");
         dhd::dhd_send(c.id, "still here");
         ASSERT_FALSE(c.wait_rx(1, "still here").is_null());
         settle();
         EXPECT_EQ(c.core->lines_of("pong").size(), 1u);
         EXPECT_EQ(c.events().size(), 1u) << "a ping is no message";
     }},

    {"BinaryFramesIgnored",
     {},
     no_limits,
     [](Ctx& c) {
         c.open();
         c.core->command("binary 16");
         c.core->command("text after");
         auto m = c.h.rec->wait_type(c.id, "message");
         EXPECT_EQ(m.body["text"], "after");
         settle();
         EXPECT_EQ(c.of_type("message").size(), 1u);
         EXPECT_TRUE(dhd::dhd_registered(c.id));
     }},

    {"MessageTextsArriveIntact",
     {},
     no_limits,
     [](Ctx& c) {
         auto s = c.open();
         // Quotation marks, reverse solidi, line breaks, a control character
         // and non-ASCII text, sent as one text message.
         c.core->command(R"(text-json "say \"hi\" C:\\core\nnext\ttab\u0001 grüß €")");
         c.core->command("text not json at all");
         c.core->command("fragmented {\"msgID\":7,\"success\":true}");
         auto msgs = c.h.rec->wait_count(c.id, 4);
         ASSERT_EQ(msgs.size(), 4u);
         EXPECT_EQ(msgs[1].body["text"], "say \"hi\" C:\\core\nnext\ttab\x01 grüß €");
         EXPECT_EQ(msgs[1].raw, R"({"coreId":")" + c.id + R"(","session":)" + std::to_string(s) +
                                    R"(,"text":"say \"hi\" C:\\core\nnext\ttab\u0001 grüß €","type":"message"})");
         EXPECT_EQ(msgs[2].body["text"], "not json at all");
         EXPECT_EQ(msgs[3].body["text"], "{\"msgID\":7,\"success\":true}") << "fragments are reassembled";
     }},

    {"PeerCloseEndsWithoutError",
     {},
     no_limits,
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("close 1000");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.ended_raw(s));
         c.expect_gone();
         dhd::dhd_send(c.id, "late");
         settle();
         EXPECT_TRUE(c.received(1).empty());
         EXPECT_EQ(c.events().size(), 2u);
     }},

    {"AbruptDropEndsWithoutError",
     {},
     no_limits,
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("drop");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.ended_raw(s));
         c.expect_gone();
     }},

    {"InvalidUtf8EndsTheSession",
     {},
     no_limits,
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("invalid-utf8");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.ended_raw(s));
         EXPECT_TRUE(c.of_type("message").empty());
         auto closed = c.wait_close(1);
         EXPECT_EQ(closed["code"], 1007) << closed.dump();
         c.expect_gone();
     }},

    {"OversizeMessageEndsWithError",
     {},
     [](dhd::Limits& l) { l.max_message_bytes = 1 << 20; },
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("big 1048576");  // exactly the limit: delivered
         auto m = c.h.rec->wait_type(c.id, "message");
         EXPECT_EQ(m.body["text"].get<std::string>().size(), 1048576u);
         c.core->command("big 1048577");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.failed_raw(s, "message from the core over 1 MiB"));
         // The close code the core sees varies: Boost 1.74's teardown may
         // reset the connection while the rest of the big frame is unread.
         EXPECT_FALSE(c.wait_close(1).is_null());
         c.expect_gone();
     }},

    // Every closing handshake has a time limit, whatever made us close.
    {"DeafCoreAfterMaskedFrame", {}, short_close, [](Ctx& c) { deaf_core_fault(c, "8184 01020304 60606060"); }},
    {"DeafCoreAfterOversizedPing",
     {},
     short_close,
     [](Ctx& c) { deaf_core_fault(c, "897e007e" + std::string(126 * 2, '0')); }},
    {"DeafCoreAfterInvalidUtf8", {}, short_close, [](Ctx& c) { deaf_core_fault(c, "81047bc3287d"); }},
    {"DeafCoreAfterItsOwnClose", {}, short_close, [](Ctx& c) { deaf_core_fault(c, "8800"); }},

    {"DisconnectFromDeafCore",
     {},
     short_close,
     [](Ctx& c) {
         c.open();
         c.core->command("deaf");
         ASSERT_FALSE(c.core->wait_for([](const json& l) { return l.value("cmd", "") == "deaf"; }).is_null());
         dhd::dhd_disconnect(c.id);
         EXPECT_FALSE(c.core->wait_ev("tcp-end").is_null()) << "the connection was never dropped";
         settle();
         EXPECT_EQ(c.events().size(), 1u);
         c.expect_gone();
     }},

    {"FrameAndMessageLimits",
     {},
     [](dhd::Limits& l) {
         l.max_frame_bytes = 1 << 20;
         l.max_message_bytes = 4 << 20;
     },
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("big 1048576");                     // one frame, exactly the frame limit
         c.core->command("big-fragmented 4194304 1048576");  // four frames, exactly the message limit
         auto msgs = c.h.rec->wait_count(c.id, 3);
         ASSERT_EQ(msgs.size(), 3u);
         EXPECT_EQ(msgs[1].body["text"].get<std::string>().size(), 1048576u);
         EXPECT_EQ(msgs[2].body["text"].get<std::string>(), std::string(4194304, 'y'));
         c.core->command("big 1048577");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.failed_raw(s, "frame from the core over 1 MiB"));
         c.expect_gone();
     }},

    {"FragmentedMessageOverItsLimit",
     {},
     [](dhd::Limits& l) {
         l.max_frame_bytes = 1 << 20;
         l.max_message_bytes = 2 << 20;
     },
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("big-fragmented 2097153 1048576");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.failed_raw(s, "message from the core over 2 MiB"));
         EXPECT_TRUE(c.of_type("message").empty());
     }},

    {"DefaultFrameLimitIs16MiB",
     {},
     no_limits,
     [](Ctx& c) {
         auto s = c.open();
         c.core->command("big 16777217");
         auto e = c.h.rec->wait_type(c.id, "disconnected");
         EXPECT_EQ(e.raw, c.failed_raw(s, "frame from the core over 16 MiB"));
         EXPECT_TRUE(c.of_type("message").empty());
     }},

    {"RedirectsOnSameHostFollowed",
     {"--redirect", "3"},
     no_limits,
     [](Ctx& c) {
         c.open();
         EXPECT_EQ(c.core->wait_ev("connection")["path"], "/api/ws/hop3");
         EXPECT_EQ(c.core->lines_of("redirect").size(), 3u);
     }},

    {"TooManyRedirects",
     {"--redirect", "4"},
     no_limits,
     [](Ctx& c) {
         auto s = c.connect();
         expect_single_failure(c, s, "connect failed: too many redirects (more than 3)");
         EXPECT_TRUE(c.core->lines_of("connection").empty());
     }},

    {"RedirectToAnotherHostRefused",
     {"--redirect-to", "ws://127.0.0.2:9/api/ws"},
     no_limits,
     [](Ctx& c) {
         auto s = c.connect();
         expect_single_failure(c, s, "connect failed: redirect to another host (127.0.0.2) refused");
     }},

    {"HttpAnswerThatIsNoUpgrade",
     {"--redirect-to", "/nowhere"},
     no_limits,
     [](Ctx& c) {
         auto s = c.connect();
         expect_single_failure(c, s,
                               "connect failed: the core answered HTTP 404 Not Found instead of a WebSocket upgrade");
     }},

    {"ThreadNamedAfterSurface",
     {},
     no_limits,
     [](Ctx& c) {
         c.open();
         // "dhd-ws-" + coreId, cut to the 15 bytes Linux keeps.
         std::string want = ("dhd-ws-" + c.id).substr(0, 15);
         bool found = false;
         if (DIR* d = opendir("/proc/self/task")) {
             while (dirent* e = readdir(d)) {
                 std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
                 std::string name;
                 if (std::getline(f, name) && name == want) found = true;
             }
             closedir(d);
         }
         EXPECT_TRUE(found) << want;
     }},
};

class Transport : public ::testing::TestWithParam<Scenario> {};

TEST_P(Transport, Scenario) {
    const Scenario& sc = GetParam();
    Ctx c;
    c.id = std::string("dhd-") + sc.name;
    sc.configure(c.limits);
    c.core = std::make_unique<FakeCore>(sc.core_args);
    sc.run(c);
    dhd::dhd_disconnect(c.id);
}

INSTANTIATE_TEST_SUITE_P(Dhd, Transport, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A core that redirects to wss:// on the same host is followed over TLS,
// and the certificate is checked.
TEST(DhdTls, RedirectToWssIsFollowedWithCertificateCheck) {
    zoduraz::testing::TempDir dir;
    std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a test certificate";

    FakeCore tls_core({"--tls-cert", cert, "--tls-key", key});
    FakeCore plain({"--redirect-to", "wss://127.0.0.1:" + std::to_string(tls_core.port()) + "/api/ws"});

    {
        Harness h;
        const std::string id = "dhd-wss-untrusted";
        auto r = dhd::dhd_connect(h.app, id, plain.addr());
        ASSERT_TRUE(r.ok());
        auto e = h.rec->wait_type(id, "disconnected");
        EXPECT_EQ(e.body.value("error", "").rfind("connect failed: TLS: ", 0), 0u) << e.raw;
    }
    {
        Harness h;
        const std::string id = "dhd-wss-trusted";
        dhd::Limits limits;
        limits.tls_ca_file = cert;
        auto r = dhd::dhd_connect(h.app, id, plain.addr(), limits);
        ASSERT_TRUE(r.ok());
        auto e = h.rec->wait_type(id, "connected");
        ASSERT_FALSE(e.body.is_null()) << (h.rec->events(id).empty() ? "" : h.rec->events(id)[0].raw);
        dhd::dhd_send(id, "over tls");
        EXPECT_FALSE(tls_core.wait_for([](const json& l) { return l.value("text", "") == "over tls"; }).is_null());
        tls_core.command("text back");
        EXPECT_EQ(h.rec->wait_type(id, "message").body["text"], "back");
        dhd::dhd_disconnect(id);
    }
}

TEST(DhdIpv6, BracketedLoopbackAddress) {
    std::unique_ptr<FakeCore> core;
    try {
        core = std::make_unique<FakeCore>(std::vector<std::string>{"--host", "::1"});
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    Harness h;
    const std::string id = "dhd-ipv6";
    std::string addr = "[::1]:" + std::to_string(core->port());
    ASSERT_TRUE(dhd::dhd_connect(h.app, id, addr).ok());
    EXPECT_FALSE(h.rec->wait_type(id, "connected").body.is_null());
    EXPECT_EQ(core->wait_ev("connection")["headers"]["host"], addr);
    dhd::dhd_disconnect(id);
}

}  // namespace

namespace {

// The shell's own stream to the page (app/page_stream.hpp) behind the
// handle; the test plays the page, which takes a batch only when it says.
class PageSink : public zoduraz::AppSink {
public:
    bool emit(const std::string& event, const json& payload) override { return emit_keyed(event, payload, {}); }
    bool emit_keyed(const std::string& event, const json& payload, const zoduraz::EmitKey& key) override {
        page.push_event(event, payload, key);
        return true;
    }
    zoduraz::Backlog backlog(const std::string& stream) const override { return page.backlog(stream); }
    void exit(int) override {}
    zoduraz::app::PageStream page;
};

// A page that falls behind a core that talks fast: the session stops
// reading once the page holds its bound of the surface's events (the rest
// waits at the core), and when the page takes them every message arrives,
// in order, after "connected".
TEST(DhdBackPressure, ASlowPageHoldsTheSessionAndLosesNothing) {
    auto sink = std::make_shared<PageSink>();
    zoduraz::AppHandle app(sink);
    FakeCore core({});
    const std::string id = "dhd-slow-page";
    ASSERT_TRUE(dhd::dhd_connect(app, id, core.addr()).ok());
    ASSERT_TRUE(eventually([&] { return sink->page.backlog("dhd:" + id).count == 1; }));
    std::vector<json> seen;
    zoduraz::testing::TestPage runner(sink->page);
    auto take = [&] {
        for (auto& item : runner.take()) seen.push_back(json::parse(item.payload.get<std::string>()));
    };
    take();  // "connected", in the page's hand from now on
    constexpr int kMessages = 3000;
    for (int i = 0; i < kMessages; ++i) core.command("text {\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(eventually([&] { return sink->page.backlog("dhd:" + id).count >= 1000; }));
    settle();
    EXPECT_LE(sink->page.backlog("dhd:" + id).count, 1025u) << "the session went on reading";

    ASSERT_TRUE(eventually(
        [&] {
            runner.run();
            take();
            return seen.size() >= kMessages + 1;
        },
        30s));
    ASSERT_EQ(seen.size(), std::size_t{kMessages + 1});
    EXPECT_EQ(seen[0].value("type", ""), "connected");
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(seen[i + 1].value("type", ""), "message");
        ASSERT_EQ(seen[i + 1].value("text", ""), "{\"n\":" + std::to_string(i) + "}");
    }
    dhd::dhd_disconnect(id);
}

}  // namespace

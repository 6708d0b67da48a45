#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcu/command_queue.hpp"
#include "mcu/event.hpp"
#include "mcu/mcu.hpp"
#include "mcu/poll.hpp"

namespace zoduraz::mcu {
namespace {

struct AddrCase {
    const char* addr;
    bool ok;
    const char* host;
    uint16_t port;
};

TEST(McuAddress, SplitsAtTheLastColonAndChecksThePort) {
    const AddrCase cases[] = {
        {"10.0.0.7", true, "10.0.0.7", 5004},
        {"10.0.0.7:5006", true, "10.0.0.7", 5006},
        {"10.0.0.7:+5006", true, "10.0.0.7", 5006},
        {":5004", true, "", 5004},
        {"a:b:5004", true, "a:b", 5004},
        {"h:1", true, "h", 1},
        {"h:65534", true, "h", 65534},
        {"h:", false, "", 0},
        {"h:+", false, "", 0},
        {"h:-1", false, "", 0},
        {"h:0", false, "", 0},
        {"h:65535", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:50a", false, "", 0},
        {"h: 50", false, "", 0},
        {"h:++50", false, "", 0},
        {"h:0000005004", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto r = split_addr(c.addr);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    }
    EXPECT_EQ(mcu_connect("x", "h:abc", "n"), std::string("invalid port"));
}

TEST(McuQueue, ConnectAndSendStopAtTheLimitDisconnectAndShutdownNever) {
    CommandQueue q;
    for (std::size_t i = 0; i < kQueueLimit; ++i) ASSERT_TRUE(q.push(Send{"s", {0x90, 1, 2}}));
    EXPECT_FALSE(q.push(Send{"s", {0x90, 1, 2}}));
    EXPECT_FALSE(q.push(Connect{"s", "h", "n", 5004}));
    EXPECT_TRUE(q.push(Disconnect{"s"}));
    EXPECT_TRUE(q.push(Shutdown{}));
    EXPECT_EQ(q.size(), kQueueLimit + 2);
    auto all = q.take_all();
    EXPECT_EQ(all.size(), kQueueLimit + 2);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(std::holds_alternative<Shutdown>(all.back()));
}

TEST(McuCommands, AFullQueueRefusesConnectWithBusyAndStillTakesDisconnect) {
    // No poll thread runs in this process, so the module's queue only fills.
    for (std::size_t i = 0; i < kQueueLimit; ++i) mcu_send("full", {0xB0, 48, 1});
    mcu_send("full", {0xB0, 48, 1});  // dropped with a warning
    EXPECT_EQ(mcu_connect("full", "127.0.0.1:5004", "n"), std::string("busy"));
    mcu_disconnect("full");  // never dropped
}

// A session layer that records what the poll thread asks of it.
struct Recorder {
    static inline std::vector<std::string> calls;
    static inline int connect_result = 0;
    static SessionLayer layer() {
        return SessionLayer{
            [](const char* slot, const char* host, int port, const char* name) {
                calls.push_back("connect " + std::string(slot) + " " + host + " " + std::to_string(port) + " " + name);
                return connect_result;
            },
            [](const char* slot) { calls.push_back("disconnect " + std::string(slot)); },
            [](const char* slot, const uint8_t*, std::size_t n) { calls.push_back("send " + std::string(slot) + " " + std::to_string(n)); },
            [] {
                calls.push_back("shutdown");
                return 2;
            },
            [] { return 0; },
        };
    }
};

TEST(McuBatch, RunsInOrderAndAShutdownEndsTheBatch) {
    Recorder::calls.clear();
    auto reply = std::make_shared<std::promise<void>>();
    auto done = reply->get_future();
    std::deque<McuCommand> batch;
    batch.push_back(Connect{"a", "10.0.0.1", "Zoduraz", 5004});
    batch.push_back(Send{"a", {0x90, 1, 127}});
    batch.push_back(Disconnect{std::string("b\0c", 3)});
    batch.push_back(Shutdown{reply});
    batch.push_back(Send{"a", {0x90, 1, 0}});
    std::vector<std::string> reported;
    bool more = run_batch(batch, Recorder::layer(), [&](const std::string& id, const std::string& code) { reported.push_back(id + " " + code); });
    EXPECT_FALSE(more);
    EXPECT_EQ(Recorder::calls, (std::vector<std::string>{"connect a 10.0.0.1 5004 Zoduraz", "send a 3", "shutdown"}));
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(batch.empty());
}

TEST(McuBatch, RefusedConnectsAreReportedWithTheirCodes) {
    const std::pair<int, const char*> cases[] = {{-1, "table-full"}, {-2, "no-port"}, {-3, "connect-failed"}, {-4, "bad-params"}, {-9, "connect-failed"}};
    for (auto [result, code] : cases) {
        Recorder::calls.clear();
        Recorder::connect_result = result;
        std::deque<McuCommand> batch{Connect{"s", "h", "n", 5004}};
        std::vector<std::string> reported;
        EXPECT_TRUE(run_batch(batch, Recorder::layer(), [&](const std::string& id, const std::string& c) { reported.push_back(id + " " + c); }));
        EXPECT_EQ(reported, std::vector<std::string>{std::string("s ") + code});
    }
    Recorder::connect_result = 0;
    Recorder::calls.clear();
    std::deque<McuCommand> batch{Connect{"s", std::string("h\0x", 3), "n", 5004}};
    std::vector<std::string> reported;
    run_batch(batch, Recorder::layer(), [&](const std::string& id, const std::string& c) { reported.push_back(id + " " + c); });
    EXPECT_EQ(reported, std::vector<std::string>{"s bad-params"});
    EXPECT_TRUE(Recorder::calls.empty());
}

TEST(McuEvents, TextsListMembersInByteOrderAndStayValidUtf8) {
    const uint8_t note[] = {0x90, 24, 127};
    const std::pair<std::string, std::string> cases[] = {
        {connected_event("mcu-1", "Logic"), R"({"coreId":"mcu-1","peer":"Logic","type":"connected"})"},
        {connected_event("mcu-1", ""), R"({"coreId":"mcu-1","peer":"","type":"connected"})"},
        {disconnected_event("mcu-1"), R"({"coreId":"mcu-1","type":"disconnected"})"},
        {midi_event("mcu-1", note, 3), R"({"bytes":[144,24,127],"coreId":"mcu-1","type":"midi"})"},
        {error_event("mcu-1", "invalid-midi", true, 3u), R"({"code":"invalid-midi","coreId":"mcu-1","suppressed":3,"type":"warning"})"},
        {error_event("mcu-1", "no-response", false, 0u), R"({"code":"no-response","coreId":"mcu-1","suppressed":0,"type":"error"})"},
        {error_event("mcu-1", "table-full", false, std::nullopt), R"({"code":"table-full","coreId":"mcu-1","type":"error"})"},
        {connected_event("mcu-1", "a\"b\n\xff<"), "{\"coreId\":\"mcu-1\",\"peer\":\"a\\\"b\\n\xEF\xBF\xBD<\",\"type\":\"connected\"}"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zoduraz::mcu

// Interop with the npm rtpmidi package on loopback, through the flat
// interface, on the real clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "node_peer.hpp"
#include "callbacks.hpp"
#include "raw_peer.hpp"
#include "rtpmidi/slot_table.hpp"

using namespace zoduraz::rtpmidi;
using namespace zoduraz::rtpmidi::test;
using nlohmann::json;

namespace {

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        zoduraz::rtpmidi::setSessionPortBase(freePortPair());
        recordCallbacks();
        ASSERT_TRUE(node.start("NodePeer")) << "node could not start tests/peers/rtpmidi/peer.js";
    }
    void TearDown() override {
        rtpShutdownAll();
        rtpInit(nullptr, nullptr, nullptr, nullptr);
        node.stop();
    }
    // Polls our sessions until a call arrives that starts with prefix.
    bool waitCall(const std::string& prefix, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& c : calls)
                if (c.rfind(prefix, 0) == 0) return true;
            rtpPoll();
            usleep(2000);
        }
        return false;
    }
    std::optional<json> nodeEvent(const std::string& event, int timeoutMs = 5000) {
        return node.next([&](const json& e) { return e["event"] == event; }, timeoutMs, [] { rtpPoll(); });
    }
    NodePeer node;
};

TEST_F(Interop, InviteGreetNotesBothWaysAndPeerBye) {
    ASSERT_EQ(rtpConnect("daw", "127.0.0.1", node.port(), "Zoduraz Desk"), RTP_CONNECT_OK);
    ASSERT_TRUE(waitCall("connected daw")) << "no connection to the npm peer";
    EXPECT_EQ(calls.front(), "connected daw NodePeer");

    auto connected = nodeEvent("connected");
    ASSERT_TRUE(connected);
    // The package keeps the name's terminating NUL in what it reports.
    std::string name = (*connected)["name"];
    EXPECT_EQ(name.substr(0, name.find('\0')), "Zoduraz Desk");

    auto greeting = nodeEvent("message");
    ASSERT_TRUE(greeting) << "the peer did not receive the greeting";
    EXPECT_EQ((*greeting)["bytes"], json(std::vector<int>(kMackieGreeting, kMackieGreeting + 18)));

    const uint8_t note[] = {0x90, 0x3C, 0x7F};
    rtpSend("daw", note, 3);
    auto got = nodeEvent("message");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["bytes"], json({0x90, 0x3C, 0x7F}));

    // The peer sends MIDI only once its own clock sync has run; keep asking.
    bool arrived = false;
    for (int i = 0; i < 20 && !arrived; ++i) {
        node.command({{"cmd", "send"}, {"bytes", {0x91, 0x40, 0x50}}});
        arrived = waitCall("midi daw 91 40 50", 500);
    }
    EXPECT_TRUE(arrived) << "no MIDI from the npm peer";

    node.command({{"cmd", "bye"}});
    EXPECT_TRUE(waitCall("disconnected daw"));
    for (const auto& c : calls) EXPECT_EQ(c.rfind("error", 0), std::string::npos) << c;
}

}  // namespace

namespace {

TEST_F(Interop, OurDisconnectEndsThePeersStream) {
    ASSERT_EQ(rtpConnect("daw", "127.0.0.1", node.port(), nullptr), RTP_CONNECT_OK);
    ASSERT_TRUE(waitCall("connected daw NodePeer"));
    ASSERT_TRUE(nodeEvent("connected"));
    rtpDisconnect("daw");
    EXPECT_TRUE(nodeEvent("disconnected")) << "the npm peer kept the stream";
    EXPECT_EQ(findSlot("daw"), -1);
}

}  // namespace

namespace {

// The next MIDI message a stream of the npm peer received (its index:
// 0 the listener, 1 the session it invited from), polling our sessions.
std::optional<json> messageAt(NodePeer& node, int index, int timeoutMs = 3000) {
    return node.next([&](const json& e) { return e["event"] == "message" && e["index"] == index; }, timeoutMs,
                     [] { rtpPoll(); });
}

// The workstation's RTP-MIDI daemon invites the surface from ports of its
// own (its client, beside the listener the surface invites): before the
// surface has a live session with it (its listener not reached: nothing
// answers on the configured port) and beside the live one. It is accepted
// and MIDI flows both ways; the surface's output reaches every session.
TEST_F(Interop, TheWorkstationsDaemonInvitingFromPortsOfItsOwnIsTaken) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside the live session" : "before the surface has a session");
        calls.clear();
        RawPeer deaf;  // a configured port where nothing answers
        ASSERT_TRUE(deaf.ok());
        ASSERT_EQ(rtpConnect("daw", "127.0.0.1", beside ? node.port() : deaf.controlPort(), "Desk"), RTP_CONNECT_OK);
        if (beside) {
            ASSERT_TRUE(waitCall("connected daw NodePeer"));
            ASSERT_TRUE(nodeEvent("connected"));
            calls.clear();
        }
        node.command({{"cmd", "invite"}, {"port", zoduraz::rtpmidi::sessionPortBase()}});
        ASSERT_TRUE(nodeEvent("inviting"));
        ASSERT_TRUE(waitCall("connected daw NodePeer")) << "the daemon's invitation was not taken";
        auto joined = node.next([](const json& e) { return e["event"] == "connected" && e["index"] == 1; }, 5000,
                                [] { rtpPoll(); });
        ASSERT_TRUE(joined) << "the daemon's session was not established";
        const uint8_t note[] = {0x90, 0x3C, 0x7F};
        // Past the greeting.
        bool arrived = false;
        for (int i = 0; i < 10 && !arrived; ++i) {
            rtpSend("daw", note, 3);
            while (auto m = messageAt(node, 1, 300))
                if ((*m)["bytes"] == json({0x90, 0x3C, 0x7F})) arrived = true;
        }
        EXPECT_TRUE(arrived) << "no MIDI to the daemon's session";
        bool back = false;
        for (int i = 0; i < 20 && !back; ++i) {
            node.command({{"cmd", "send"}, {"bytes", {0x91, 0x40, 0x50}}});
            back = waitCall("midi daw 91 40 50", 500);
        }
        EXPECT_TRUE(back) << "no MIDI from the daemon's session";
        for (const auto& c : calls) EXPECT_NE(c.rfind("refused", 0), 0u) << c;
        rtpDisconnect("daw");
        node.stop();
        ASSERT_TRUE(node.start("NodePeer"));
    }
}

// From another address the same invitation gets NO: the surface says so
// once (from where, and why), however often the peer tries, the stranger
// never joins and never hears the surface's output, and the live session
// goes on.
TEST_F(Interop, AnInvitationFromAnotherAddressIsRefusedAndToldOnce) {
    ASSERT_EQ(rtpConnect("daw", "127.0.0.1", node.port(), "Desk"), RTP_CONNECT_OK);
    ASSERT_TRUE(waitCall("connected daw NodePeer"));
    ASSERT_TRUE(nodeEvent("connected"));
    calls.clear();
    node.command({{"cmd", "invite"}, {"port", zoduraz::rtpmidi::sessionPortBase()}, {"from", "127.0.0.2"}});
    auto inviting = nodeEvent("inviting");
    ASSERT_TRUE(inviting);
    const std::string from = "127.0.0.2:" + std::to_string((*inviting)["port"].get<int>());
    ASSERT_TRUE(waitCall("refused daw")) << "no word of the refusal";
    EXPECT_EQ(calls.front(), "refused daw " + from + " not-the-workstation");
    auto joined =
        node.next([](const json& e) { return e["event"] == "connected" && e["index"] == 1; }, 4000, [] { rtpPoll(); });
    EXPECT_FALSE(joined) << "the stranger joined";
    // Its second try is told no more.
    node.command({{"cmd", "invite"}, {"port", zoduraz::rtpmidi::sessionPortBase()}, {"from", "127.0.0.2"}});
    ASSERT_TRUE(nodeEvent("inviting"));
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until;) {
        rtpPoll();
        usleep(2000);
    }
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("refused", 0) == 0; }), 1);
    const uint8_t note[] = {0x90, 0x3C, 0x7F};
    rtpSend("daw", note, 3);
    EXPECT_TRUE(messageAt(node, 0)) << "the live session lost the output";
    EXPECT_FALSE(messageAt(node, 1, 500)) << "the surface's output reached the stranger";
    EXPECT_FALSE(messageAt(node, 2, 100)) << "the surface's output reached the stranger";
    for (const auto& c : calls) EXPECT_NE(c.rfind("disconnected", 0), 0u) << c;
}

// A workstation that stops without a BY, against the npm package on the
// real clock. Killed, and started again on its port 10 s later (a new
// SSRC): the surface says within 25 s that it does not answer, and has the
// new one connected within 30 s of its start, MIDI both ways. Cut off for
// 15 s (stopped, then continued): the surface says it does not answer
// before the cut ends, and that it answers again within a few seconds of
// it, with nothing ended and MIDI both ways.
TEST_F(Interop, AWorkstationThatStopsAnsweringIsToldAndTakenBack) {
    ::setenv("PEER_LIFETIME_MS", "180000", 1);
    node.stop();
    ASSERT_TRUE(node.start("NodePeer"));
    using Clock = std::chrono::steady_clock;
    auto secondsSince = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    auto bothWays = [&](uint8_t key) {
        const uint8_t note[] = {0x90, key, 0x7F};
        bool out = false;
        for (int i = 0; i < 10 && !out; ++i) {
            rtpSend("daw", note, 3);
            while (auto m = messageAt(node, 0, 300))
                if ((*m)["bytes"] == json({0x90, key, 0x7F})) out = true;
        }
        EXPECT_TRUE(out) << "no MIDI to the workstation";
        bool in = false;
        for (int i = 0; i < 20 && !in; ++i) {
            node.command({{"cmd", "send"}, {"bytes", {0x91, key, 0x50}}});
            in = waitCall("midi daw 91 " + hex(&key, 1) + " 50", 500);
        }
        EXPECT_TRUE(in) << "no MIDI from the workstation";
    };
    ASSERT_EQ(rtpConnect("daw", "127.0.0.1", node.port(), "Desk"), RTP_CONNECT_OK);
    ASSERT_TRUE(waitCall("connected daw NodePeer"));
    ASSERT_TRUE(nodeEvent("connected"));
    bothWays(0x30);

    // Killed, started again 10 s later.
    calls.clear();
    const uint16_t port = node.port();
    node.signal(SIGKILL);
    const auto killed = Clock::now();
    node.stop();
    while (secondsSince(killed) < 10) {
        rtpPoll();
        usleep(2000);
    }
    ASSERT_TRUE(node.start("NodePeer", 1, "events", port)) << "the workstation could not start again on its port";
    const auto started = Clock::now();
    ASSERT_TRUE(waitCall("unanswered daw 127.0.0.1:" + std::to_string(port), 25000 - 10000))
        << "the surface did not say within 25 s that its workstation does not answer";
    EXPECT_LE(secondsSince(killed), 25.0);
    ASSERT_TRUE(waitCall("connected daw NodePeer", 30000)) << "the restarted workstation waited for its surface";
    EXPECT_LE(secondsSince(started), 30.0);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnected daw"), calls.end());
    bothWays(0x31);

    // Cut for 15 s.
    calls.clear();
    node.signal(SIGSTOP);
    const auto cut = Clock::now();
    const bool told = waitCall("unanswered daw", 15000);
    while (secondsSince(cut) < 15) {
        rtpPoll();
        usleep(2000);
    }
    node.signal(SIGCONT);
    const auto resumed = Clock::now();
    EXPECT_TRUE(told) << "the surface did not say within 15 s that its workstation does not answer";
    ASSERT_TRUE(waitCall("answering daw", 10000)) << "the surface did not take its workstation back";
    EXPECT_LE(secondsSince(resumed), 5.0);
    for (const auto& c : calls) {
        EXPECT_NE(c.rfind("disconnected", 0), 0u) << c;
        EXPECT_NE(c.rfind("connected", 0), 0u) << c;
    }
    bothWays(0x32);
}

}  // namespace

// Interop with the npm rtpmidi package on loopback, through the flat
// interface, on the real clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_peer.hpp"
#include "callbacks.hpp"
#include "raw_peer.hpp"
#include "rtpmidi/slot_table.hpp"

using namespace rtpmidi;
using namespace rtpmidi::test;
using nlohmann::json;

namespace {

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        rtpmidi::setSessionPortBase(freePortPair());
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

// The slot table and its flat interface against the scripted raw-UDP peer,
// on the program's own window of session ports. CTest runs this binary alone
// among the tests that bind that window (RESOURCE_LOCK rtpmidi_ports).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callbacks.hpp"
#include "raw_peer.hpp"
#include "rtpmidi/slot_table.hpp"
#include "rtpmidi/testing.hpp"

using namespace rtpmidi;
using namespace rtpmidi::test;

namespace {

constexpr uint32_t kPeerSsrc = 0x0A0B0C0D;
constexpr int kWindowPorts = 2 * RTP_SLOT_COUNT;

// The ports of the window that something else holds now.
std::vector<int> heldPortsOfTheWindow() {
    std::vector<int> held;
    for (int i = 0; i < kWindowPorts; ++i) {
        const int port = RTP_SESSION_PORT_BASE + i;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) held.push_back(port);
        if (fd >= 0) ::close(fd);
    }
    return held;
}

// Waits a bounded while for the whole window to be free (a program outside
// CTest may be letting it go); the held ports when it stays taken.
std::string reserveWindow() {
    std::vector<int> held;
    for (int tries = 0; tries < 300; ++tries) {
        held = heldPortsOfTheWindow();
        if (held.empty()) return {};
        usleep(100000);
    }
    std::string list;
    for (int p : held) list += (list.empty() ? "" : " ") + std::to_string(p);
    return list;
}

class SlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rtpmidi::testing::useFakeClock(true);
        rtpmidi::testing::setSessionPortBase(RTP_SESSION_PORT_BASE);
        const std::string held = reserveWindow();
        ASSERT_EQ(held, "") << "UDP ports of the session window are held by another program";
        recordCallbacks();
        ASSERT_TRUE(peer.ok());
    }
    void TearDown() override {
        rtpShutdownAll();
        rtpInit(nullptr, nullptr, nullptr, nullptr);
        rtpmidi::testing::useFakeClock(false);
    }
    uint16_t base() const { return rtpmidi::testing::sessionPortBase(); }
    void poll() {
        usleep(2000);
        rtpPoll();
    }
    // rtpConnect, then the peer accepts on both ports.
    void connect(const char* slot, const char* name = "Peer") {
        ASSERT_EQ(rtpConnect(slot, "127.0.0.1", peer.controlPort(), nullptr), RTP_CONNECT_OK);
        std::string n = name;
        auto in = peer.readControl();
        ASSERT_TRUE(in);
        ASSERT_EQ(command(in->bytes), kCmdIN);
        token = readU32(in->bytes.data() + 8);
        peer.sendControl(sessionPacket(kCmdOK, token, kPeerSsrc, &n), in->fromPort);
        poll();
        auto in2 = peer.readData();
        ASSERT_TRUE(in2);
        peer.sendData(sessionPacket(kCmdOK, token, kPeerSsrc, &n), in2->fromPort);
        poll();
        sessionData = in2->fromPort;
    }
    // The MIDI command list of the next data packet (skipping CK and RS).
    Bytes nextList() {
        while (auto d = peer.readData()) {
            if (d->bytes.size() >= 2 && d->bytes[0] == 0xFF) continue;
            CommandSection s = parseCommandSection(d->bytes.data(), d->bytes.size());
            return Bytes(d->bytes.begin() + s.listOffset, d->bytes.begin() + s.listOffset + s.listLength);
        }
        return {};
    }
    RawPeer peer;
    uint32_t token = 0;
    uint16_t sessionData = 0;
    uint16_t seq = 0;
};

TEST_F(SlotsTest, ConnectGreetsAnswersQueriesAndPassesMidiOn) {
    connect("surface-1");
    EXPECT_EQ(calls, std::vector<std::string>{"connected surface-1 Peer"});
    EXPECT_EQ(nextList(), Bytes(kMackieGreeting, kMackieGreeting + 18));
    calls.clear();
    const struct {
        Bytes query;
        Bytes answer;
    } queries[] = {
        {{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7},
         {0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7}},
        {{0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 0xF7}, {0xF0, 0x00, 0x00, 0x66, 0x14, 0x03, 0xF7}},
        {{0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7},
         {0xF0, 0x00, 0x00, 0x66, 0x14, 0x14, 0x56, 0x31, 0x2E, 0x30, 0xF7}},
        {{0xF0, 0x00, 0x00, 0x66, 0x14, 0xF7}, {}},  // four data bytes: no answer
    };
    for (const auto& q : queries) {
        peer.sendData(dataPacket(++seq, kPeerSsrc, q.query), sessionData);
        poll();
        EXPECT_EQ(nextList(), q.answer);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "midi surface-1 " + hex(q.query.data(), q.query.size()));
    }
    calls.clear();
    peer.sendData(dataPacket(++seq, kPeerSsrc, {0x90, 0x3C, 0x00, 0x00, 0xE1, 0x00, 0x40, 0x00, 0xF8}), sessionData);
    poll();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"midi surface-1 80 3C 00", "midi surface-1 E1 00 40", "midi surface-1 F8"}));
    rtpSend("surface-1", Bytes{0xB0, 0x10, 0x41}.data(), 3);
    EXPECT_EQ(nextList(), (Bytes{0xB0, 0x10, 0x41}));
}

TEST_F(SlotsTest, DisconnectSaysByeTwiceAndShutdownOnce) {
    connect("a");
    peer.drain();
    rtpDisconnect("a");
    int byes = 0;
    while (auto d = peer.readControl(50)) byes += command(d->bytes) == kCmdBY;
    EXPECT_EQ(byes, 2);
    EXPECT_EQ(findSlot("a"), -1);
    EXPECT_EQ(calls, std::vector<std::string>{"connected a Peer"});

    connect("b");
    peer.drain();
    EXPECT_EQ(rtpShutdownAll(), 1);
    byes = 0;
    while (auto d = peer.readControl(50)) byes += command(d->bytes) == kCmdBY;
    EXPECT_EQ(byes, 1);
}

TEST_F(SlotsTest, PeerByeReportsDisconnectAndReinvites) {
    connect("a");
    peer.sendControl(sessionPacket(kCmdBY, token, kPeerSsrc, nullptr), base());
    poll();
    EXPECT_EQ(calls.back(), "disconnected a");
    peer.drain();
    rtpmidi::testing::advanceMs(5000);
    rtpPoll();
    auto in = peer.readControl();
    ASSERT_TRUE(in);
    EXPECT_EQ(command(in->bytes), kCmdIN);
}

TEST_F(SlotsTest, ConnectResults) {
    EXPECT_EQ(rtpConnect(nullptr, "127.0.0.1", 5004, nullptr), RTP_CONNECT_FAILED);
    EXPECT_EQ(rtpConnect("a", nullptr, 5004, nullptr), RTP_CONNECT_FAILED);
    EXPECT_EQ(rtpConnect(std::string(64, 'n').c_str(), "127.0.0.1", 5004, nullptr), RTP_CONNECT_BAD_PARAMS);
    EXPECT_EQ(rtpConnect("a", "no-such-host.invalid", 5004, nullptr), RTP_CONNECT_FAILED);
    EXPECT_EQ(findSlot("a"), -1);
    EXPECT_EQ(rtpConnect(std::string(63, 'n').c_str(), "localhost", peer.controlPort(), nullptr), RTP_CONNECT_OK);
    auto in = peer.readControl();  // localhost was resolved, not 0.0.0.0
    ASSERT_TRUE(in);
    EXPECT_EQ(command(in->bytes), kCmdIN);
}

TEST_F(SlotsTest, LocalNames) {
    ASSERT_EQ(rtpConnect("a", "127.0.0.1", peer.controlPort(), nullptr), 0);
    EXPECT_EQ(slotSession(findSlot("a"))->localName(), "Zoduraz");
    ASSERT_EQ(rtpConnect("b", "127.0.0.1", peer.controlPort(), ""), 0);
    EXPECT_EQ(slotSession(findSlot("b"))->localName(), "");
    ASSERT_EQ(rtpConnect("b", "127.0.0.1", peer.controlPort(), "Studio 2"), 0);
    EXPECT_EQ(slotSession(findSlot("b"))->localName(), "Studio 2");
    ASSERT_EQ(rtpConnect("b", "127.0.0.1", peer.controlPort(), ""), 0);
    EXPECT_EQ(slotSession(findSlot("b"))->localName(), "Studio 2");
}

TEST_F(SlotsTest, FifthPeerOfASlotIsAnError) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rtpConnect("a", "127.0.0.1", 7000 + 2 * i, nullptr), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rtpConnect("a", "127.0.0.1", 7010, nullptr), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"error a too-many-participants 0"});
}

TEST_F(SlotsTest, WarningsAreThrottledPerKind) {
    connect("a");
    calls.clear();
    const Bytes invalid = {0xB0, 0x07, 0x80};
    for (int64_t at : {0, 2000, 6000}) {
        rtpmidi::testing::setFakeMs(1000000 + at);
        peer.sendData(dataPacket(++seq, kPeerSsrc, invalid), sessionData);
        poll();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"warning a invalid-midi 0", "warning a invalid-midi 1"}));
}

TEST_F(SlotsTest, TakenPortsMoveToTheNextSlotAndFullTableIsRefused) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(rtpConnect("first", "127.0.0.1", peer.controlPort(), nullptr), 0);
    EXPECT_EQ(findSlot("first"), 1);
    EXPECT_EQ(slotSession(1)->controlPort(), base() + 2);
    ::close(fd);
    int made = 1;
    for (int i = 0; i < 31; ++i)
        if (rtpConnect(("s" + std::to_string(i)).c_str(), "127.0.0.1", 7000, nullptr) == 0) ++made;
    ASSERT_EQ(made, RTP_SLOT_COUNT) << "a port pair of the window was taken by another program meanwhile";
    EXPECT_EQ(rtpConnect("one-more", "127.0.0.1", 7000, nullptr), RTP_CONNECT_TABLE_FULL);
    EXPECT_EQ(rtpShutdownAll(), RTP_SLOT_COUNT);
}

}  // namespace

namespace {

TEST_F(SlotsTest, OverlongSysExEitherWayIsAWarning) {
    connect("a");
    calls.clear();
    Bytes huge(4096, 0x01);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    rtpSend("a", huge.data(), huge.size());
    EXPECT_EQ(calls, std::vector<std::string>{"warning a send-too-long 0"});
    calls.clear();
    // 65537 data bytes from the peer, in segments of 4000.
    peer.sendData(dataPacket(++seq, kPeerSsrc, Bytes{0xF0, 0x01, 0xF0}), sessionData);
    for (size_t sent = 1; sent <= 65537; sent += 4000) {
        Bytes segment{0xF7};
        segment.insert(segment.end(), std::min<size_t>(4000, 65537 - sent + 1), 0x01);
        segment.push_back(0xF0);
        peer.sendData(dataPacket(++seq, kPeerSsrc, segment), sessionData);
        poll();
    }
    peer.sendData(dataPacket(++seq, kPeerSsrc, Bytes{0xF7, 0x01, 0xF7}), sessionData);
    poll();
    EXPECT_EQ(calls, std::vector<std::string>{"warning a sysex-too-long 0"});
}

}  // namespace

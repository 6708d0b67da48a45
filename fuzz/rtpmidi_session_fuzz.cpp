// libFuzzer target: datagrams into a connected AppleMIDI session (control
// packets on both ports, RTP-MIDI data packets with command lists and
// journals), through a socket stand-in that replays the input.
//
// Input: records of [port (even = control, odd = data), length (2 bytes),
// bytes]. Data records have the connected peer's SSRC written into bytes
// 8-11 so that they reach the sequence check, the replay and the parser.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtpmidi/control_packet.hpp"
#include "rtpmidi/platform.hpp"
#include "rtpmidi/session.hpp"
#include "session_impl.hpp"  // the session over this file's own socket

namespace {

constexpr uint32_t kPeerAddress = 0x0100007F;  // 127.0.0.1, network order
constexpr uint16_t kPeerPort = 6000;
constexpr uint32_t kPeerSsrc = 0x12345678;

struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t fromPort;
};
std::deque<Datagram> queues[2];  // 0 control, 1 data
std::vector<uint8_t> lastSent[2];

class FakeSocket {
public:
    bool open(uint16_t port) {
        which_ = port & 1;
        open_ = true;
        return true;
    }
    void close() { open_ = false; }
    bool isOpen() const { return open_; }
    size_t receive() {
        auto& q = queues[which_];
        if (!open_ || q.empty()) return 0;
        current_ = std::move(q.front());
        q.pop_front();
        return current_.bytes.size();
    }
    const uint8_t* data() const { return current_.bytes.data(); }
    size_t size() const { return current_.bytes.size(); }
    uint32_t sourceAddress() const { return kPeerAddress; }
    uint16_t sourcePort() const { return current_.fromPort; }
    std::vector<uint8_t>& sendBuffer() { return tx_; }
    void setDestination(uint32_t, uint16_t) {}
    bool send() {
        lastSent[which_] = tx_;
        return true;
    }
    struct Destination {
        uint32_t address;
        uint16_t port;
    };
    size_t sendBatch(const std::vector<uint8_t>* buffers, const Destination*, size_t count) {
        if (count > 0) lastSent[which_] = buffers[count - 1];
        return count;
    }

private:
    int which_ = 0;
    bool open_ = false;
    Datagram current_;
    std::vector<uint8_t> tx_;
};

using FuzzSession =
    zoduraz::rtpmidi::AppleMIDISession<FakeSocket, zoduraz::rtpmidi::ZodurazRtpSettings, zoduraz::rtpmidi::Platform>;

std::vector<uint8_t> ok(uint32_t token) {
    std::vector<uint8_t> b;
    std::string name = "fuzz";
    zoduraz::rtpmidi::writeSessionPacket(b, zoduraz::rtpmidi::kCmdOK, token, kPeerSsrc, &name);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    queues[0].clear();
    queues[1].clear();
    FuzzSession s("fuzz", 5100);
    s.setExceptionHandler([](uint32_t, zoduraz::rtpmidi::Exception) {});
    size_t handled = 0;
    s.handlers().noteOnHandler = [&](uint8_t, uint8_t, uint8_t) { ++handled; };
    s.handlers().sysExHandler = [&](const uint8_t* d, size_t n) {
        if (n) handled += d[n - 1];
        // Answers re-enter the session as the Mackie adapter does.
        const uint8_t answer[] = {0xF0, 0x00, 0xF7};
        s.transmit(answer, sizeof answer, 0);
    };
    s.begin();
    // Connect the peer: our IN, its OK on both ports.
    s.invite(kPeerAddress, kPeerPort, true);
    uint32_t token = zoduraz::rtpmidi::readU32(lastSent[0].data() + 8);
    queues[0].push_back({ok(token), kPeerPort});
    s.run();
    queues[1].push_back({ok(token), static_cast<uint16_t>(kPeerPort + 1)});
    s.run();

    size_t pos = 0;
    while (pos + 3 <= size) {
        const int which = data[pos] & 1;
        const size_t len = (static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2]) % 4096;
        pos += 3;
        const size_t n = std::min(len, size - pos);
        Datagram d{std::vector<uint8_t>(data + pos, data + pos + n),
                   static_cast<uint16_t>(kPeerPort + (which ? 1 : 0))};
        pos += n;
        if (which && d.bytes.size() >= 12 && d.bytes[0] != 0xFF) {
            d.bytes[8] = 0x12;
            d.bytes[9] = 0x34;
            d.bytes[10] = 0x56;
            d.bytes[11] = 0x78;
        }
        queues[which].push_back(std::move(d));
        s.run();
        const uint8_t note[] = {0x90, static_cast<uint8_t>(n & 0x7F), 0x40};
        s.submitMessage(note, sizeof note);
    }
    s.end();
    return handled == 0xFFFFFFFF ? 1 : 0;
}

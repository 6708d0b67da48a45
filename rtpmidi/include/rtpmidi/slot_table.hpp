#pragma once
// The table of 32 named slots and the Mackie Control answers its MIDI
// adapters give: the C++ side of the slot layer, of which the flat interface
// of slots.h is a thin wrapper (each entry point through one exception
// filter).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtpmidi/platform.hpp"
#include "rtpmidi/session.hpp"
#include "rtpmidi/slots.h"
#include "rtpmidi/udp_socket.hpp"

namespace zoduraz::rtpmidi {

using Session = AppleMIDISession<UdpSocket, ZodurazRtpSettings, Platform>;

struct WarningThrottle {
    int64_t lastReportNs = 0;
    bool active = false;
    uint32_t suppressed = 0;
};

// MIDI packets dropped while the slot's session was held, over a stretch
// of holds with drops less than a second apart: logged once, with the
// total, when the stretch ends.
struct HeldDrops {
    size_t total = 0;
    int64_t lastNs = 0;  // the release that last found drops
};

struct SlotEntry {
    std::unique_ptr<Session> session;
    std::string name;
    WarningThrottle throttles[5];
    HeldDrops heldDrops;
    // No Connected peer answers clock sync (reported through the answering
    // callback).
    bool unanswered = false;
    // The refusals reported, once each: (address in network order, why).
    std::vector<std::pair<uint32_t, Refusal>> refusals;
};

// The control port of slot 0 (RTP_SESSION_PORT_BASE until set); slot i uses
// base + 2*i and base + 2*i + 1. Sessions created after the call take it.
void setSessionPortBase(uint16_t base);
uint16_t sessionPortBase();

// Index of the first occupied slot named name, or -1.
int findSlot(const char* name);
// The session of slot i (null when free).
Session* slotSession(int index);
// Creates a session on the first free slot whose ports can be bound: its
// index, RTP_CONNECT_TABLE_FULL or RTP_CONNECT_NO_PORT.
int createSlot(const char* name, const char* localName);

// The Mackie Control connection query sent to every new peer.
extern const uint8_t kMackieGreeting[18];
// The answer to a Mackie Control query (data between F0 and F7); false when
// the message is no query this device answers.
bool mackieAnswer(const uint8_t* data, size_t length, std::vector<uint8_t>& answer);

// Resolves a dotted IPv4 address or a host name to an IPv4 address in
// network order.
bool resolveIpv4(const char* host, uint32_t& addressNetworkOrder);

}  // namespace zoduraz::rtpmidi

#pragma once
// The handler slots of a session and the receive-side state of one peer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtpmidi/exceptions.hpp"

namespace zoduraz::rtpmidi {

// Why an invitation was answered NO.
enum class Refusal : uint8_t {
    NotTheWorkstation,  // from an address this session never invited
    SsrcInUse,          // another participant of the session has the SSRC
    NoFreeParticipant,  // all four participants are in use
};

// The code of a refusal: "not-the-workstation", "ssrc-in-use",
// "too-many-participants".
const char* refusalCode(Refusal r) noexcept;

struct Handlers {
    std::function<void(uint32_t ssrc, const std::string& peerName)> connectedHandler;
    std::function<void(uint32_t ssrc)> disconnectedHandler;
    // channel 1-16
    std::function<void(uint8_t channel, uint8_t note, uint8_t velocity)> noteOnHandler;
    std::function<void(uint8_t channel, uint8_t note, uint8_t velocity)> noteOffHandler;
    std::function<void(uint8_t channel, uint8_t note, uint8_t pressure)> polyPressureHandler;
    std::function<void(uint8_t channel, uint8_t controller, uint8_t value)> controlChangeHandler;
    std::function<void(uint8_t channel, uint8_t program)> programChangeHandler;
    std::function<void(uint8_t channel, uint8_t pressure)> channelPressureHandler;
    std::function<void(uint8_t channel, int16_t bend)> pitchBendHandler;   // -8192..8191
    std::function<void(const uint8_t* data, size_t length)> sysExHandler;  // without F0/F7
    std::function<void()> clockHandler, startHandler, continueHandler, stopHandler;
    std::function<void()> activeSensingHandler, resetHandler, tuneRequestHandler;
    std::function<void(uint8_t data)> timeCodeHandler, songSelectHandler;
    std::function<void(uint16_t position)> songPositionHandler;
    std::function<void(uint32_t ssrc, Exception e)> exceptionHandler;
    // A Connected participant stopped answering clock sync (false), or
    // answers again (true).
    std::function<void(uint32_t ssrc, bool answering)> answeringHandler;
    // A control-port invitation answered NO: its source (address in network
    // order, port) and why.
    std::function<void(uint32_t address, uint16_t port, Refusal why)> refusedHandler;
};

// Receive-side sequence tracking and the counters a received journal is
// compared with.
struct ReceiverState {
    bool seen = false;
    uint16_t lastSequence = 0;
    uint16_t jumpSequence = 0;
    bool jumpPending = false;
    uint8_t resetCount = 0;               // modulo 128
    uint8_t tuneRequestCount = 0;         // modulo 128
    uint8_t activeSensingCount = 0;       // modulo 128
    uint8_t controllerCount[16][8] = {};  // modulo 64, controllers 120-127
};

// MIDI parser state of one peer: running status and a system-exclusive
// message being collected across commands and packets.
struct MidiInState {
    uint8_t runningStatus = 0;
    std::vector<uint8_t> sysex;
    bool collecting = false;
    bool overflowed = false;
};

}  // namespace zoduraz::rtpmidi

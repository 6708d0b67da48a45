#pragma once
// The MIDI command-list parser (RFC 6295 MIDI command section): splits the
// list into messages, keeps the running status and a system-exclusive message
// of the sending peer across packets, and calls the session's handlers.

#include <cstddef>
#include <cstdint>

#include "rtpmidi/handlers.hpp"

namespace zoduraz::rtpmidi {

inline constexpr size_t kSysExMaxData = 65536;
inline constexpr size_t kSysExKeepCapacity = 16384;

struct ParseContext {
    const Handlers& handlers;
    ReceiverState& receiver;
    MidiInState& in;
    uint32_t senderSsrc;
    bool& activity;                // set for every message read
    int64_t& lastInvalidReportMs;  // ParseException at most once per second
    int64_t nowMs;
    bool invalidReported;  // whether lastInvalidReportMs holds a report
};

void parseCommandList(ParseContext& ctx, const uint8_t* list, size_t length, bool z, bool p);

// Empties a collection (releasing a buffer grown beyond 16384 bytes).
void dropSysEx(MidiInState& in);

}  // namespace zoduraz::rtpmidi

#pragma once
// AppleMIDI control packets (IN, OK, NO, BY, CK, RS) and the RTP-MIDI data
// packet header; all numbers big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zoduraz::rtpmidi {

inline constexpr uint16_t cmd(char a, char b) {
    return static_cast<uint16_t>((static_cast<uint8_t>(a) << 8) | static_cast<uint8_t>(b));
}
inline constexpr uint16_t kCmdIN = cmd('I', 'N'), kCmdOK = cmd('O', 'K'), kCmdNO = cmd('N', 'O'),
                          kCmdBY = cmd('B', 'Y'), kCmdCK = cmd('C', 'K'), kCmdRS = cmd('R', 'S');
inline constexpr uint32_t kProtocolVersion = 2;

inline uint32_t readU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t readU64(const uint8_t* p) { return (static_cast<uint64_t>(readU32(p)) << 32) | readU32(p + 4); }
inline void putU16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
inline void putU32(std::vector<uint8_t>& o, uint32_t v) {
    putU16(o, static_cast<uint16_t>(v >> 16));
    putU16(o, static_cast<uint16_t>(v));
}
inline void putU64(std::vector<uint8_t>& o, uint64_t v) {
    putU32(o, static_cast<uint32_t>(v >> 32));
    putU32(o, static_cast<uint32_t>(v));
}

// IN, OK (with name), NO, BY (without).
void writeSessionPacket(std::vector<uint8_t>& out, uint16_t command, uint32_t token, uint32_t ssrc,
                        const std::string* name);
void writeClockPacket(std::vector<uint8_t>& out, uint32_t ssrc, uint8_t count, uint64_t t1, uint64_t t2, uint64_t t3);
void writeFeedbackPacket(std::vector<uint8_t>& out, uint32_t ssrc, uint16_t sequence);

// The name of an IN or OK: bytes from offset 16 to the end, at most maxBytes,
// ending early at a NUL; invalid UTF-8 replaced by the rule of zoduraz_text/utf8.hpp
// (one U+FFFD for each maximal ill-formed subpart).
std::string readSessionName(const uint8_t* packet, size_t length, size_t maxBytes);

// The command section header of a data packet.
struct CommandSection {
    bool valid = false;
    bool j = false, z = false, p = false;
    size_t listOffset = 0;  // from the start of the datagram
    size_t listLength = 0;
};
CommandSection parseCommandSection(const uint8_t* datagram, size_t length);

// Appends the RTP header and the command section header for a list of
// listLength bytes.
void writeDataHeader(std::vector<uint8_t>& out, uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t listLength,
                     bool journal);

}  // namespace zoduraz::rtpmidi

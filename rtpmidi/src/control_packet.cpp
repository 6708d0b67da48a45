#include "rtpmidi/control_packet.hpp"

#include "zoduraz_text/utf8.hpp"

namespace zoduraz::rtpmidi {

void writeSessionPacket(std::vector<uint8_t>& out, uint16_t command, uint32_t token, uint32_t ssrc,
                        const std::string* name) {
    out.clear();
    out.insert(out.end(), {0xFF, 0xFF});
    putU16(out, command);
    putU32(out, kProtocolVersion);
    putU32(out, token);
    putU32(out, ssrc);
    if (name) {
        out.insert(out.end(), name->begin(), name->end());
        out.push_back(0);
    }
}

void writeClockPacket(std::vector<uint8_t>& out, uint32_t ssrc, uint8_t count, uint64_t t1, uint64_t t2, uint64_t t3) {
    out.clear();
    out.insert(out.end(), {0xFF, 0xFF});
    putU16(out, kCmdCK);
    putU32(out, ssrc);
    out.insert(out.end(), {count, 0, 0, 0});
    putU64(out, t1);
    putU64(out, t2);
    putU64(out, t3);
}

void writeFeedbackPacket(std::vector<uint8_t>& out, uint32_t ssrc, uint16_t sequence) {
    out.clear();
    out.insert(out.end(), {0xFF, 0xFF});
    putU16(out, kCmdRS);
    putU32(out, ssrc);
    putU16(out, sequence);
    putU16(out, 0);
}

std::string readSessionName(const uint8_t* packet, size_t length, size_t maxBytes) {
    if (length <= 16) return {};
    size_t n = 0;
    const size_t avail = std::min(length - 16, maxBytes);
    while (n < avail && packet[16 + n] != 0) ++n;
    return zoduraz::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(packet + 16), n));
}

CommandSection parseCommandSection(const uint8_t* d, size_t length) {
    CommandSection s;
    if (length <= 12) return s;
    const uint8_t h = d[12];
    size_t header = 1;
    size_t len = h & 0x0F;
    if (h & 0x80) {
        if (length < 14) return s;
        header = 2;
        len = (len << 8) | d[13];
    }
    if (12 + header + len > length) return s;
    s.valid = true;
    s.j = h & 0x40;
    s.z = h & 0x20;
    s.p = h & 0x10;
    s.listOffset = 12 + header;
    s.listLength = len;
    return s;
}

void writeDataHeader(std::vector<uint8_t>& out, uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t listLength,
                     bool journal) {
    // Written in place: this runs for every data packet.
    const bool longList = listLength > 15;
    out.resize(longList ? 14 : 13);
    uint8_t* o = out.data();
    o[0] = 0x80;
    o[1] = 0x61;
    o[2] = static_cast<uint8_t>(sequence >> 8);
    o[3] = static_cast<uint8_t>(sequence);
    for (int k = 0; k < 4; ++k) {
        o[4 + k] = static_cast<uint8_t>(timestamp >> (24 - 8 * k));
        o[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
    }
    const uint8_t j = journal ? 0x40 : 0x00;
    if (!longList) {
        o[12] = static_cast<uint8_t>(j | listLength);
    } else {
        o[12] = static_cast<uint8_t>(0x80 | j | ((listLength >> 8) & 0x0F));
        o[13] = static_cast<uint8_t>(listLength & 0xFF);
    }
}

}  // namespace zoduraz::rtpmidi

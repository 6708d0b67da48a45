#include "rtpmidi/recovery.hpp"

namespace zoduraz::rtpmidi {
namespace {
size_t tenBits(const uint8_t* p) { return (static_cast<size_t>(p[0] & 0x03) << 8) | p[1]; }
}  // namespace

void replayJournal(const uint8_t* j, size_t len, ReceiverState& rs, const Handlers& h) {
    if (j == nullptr || len < 3) return;
    const bool y = j[0] & 0x40, a = j[0] & 0x20;
    const unsigned totchan = j[0] & 0x0F;
    size_t pos = 3;
    if (y) {
        if (len < 5) return;
        const size_t length = tenBits(j + 3);
        if (length < 2 || 3 + length > len) return;
        recoverSystemJournal(rs, j + 5, length - 2, j[3], h);
        pos = 3 + length;
    }
    if (!a) return;
    for (unsigned i = 0; i <= totchan && pos + 3 <= len; ++i) {
        const size_t length = tenBits(j + pos);
        if (length < 3 || pos + length > len) return;
        const uint8_t channel = static_cast<uint8_t>(((j[pos] >> 3) & 0x0F) + 1);
        recoverChannelJournal(rs, j + pos + 3, length - 3, channel, j[pos + 2], h);
        pos += length;
    }
}

void recoverSystemJournal(ReceiverState& rs, const uint8_t* p, size_t len, uint8_t flags, const Handlers& h) {
    size_t pos = 0;
    if (flags & 0x40) {  // chapter D
        if (pos >= len) return;
        const uint8_t hdr = p[pos++];
        if (hdr & 0x40) {
            if (pos >= len) return;
            const uint8_t count = p[pos++] & 0x7F;
            if (count != rs.resetCount) {
                rs.resetCount = count;
                for (auto& row : rs.controllerCount)
                    for (auto& c : row) c = 0;
                if (h.resetHandler) h.resetHandler();
            }
        }
        if (hdr & 0x20) {
            if (pos >= len) return;
            const uint8_t count = p[pos++] & 0x7F;
            if (count != rs.tuneRequestCount) {
                rs.tuneRequestCount = count;
                if (h.tuneRequestHandler) h.tuneRequestHandler();
            }
        }
        if (hdr & 0x10) {
            if (pos >= len) return;
            ++pos;
        }
        for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x04}}) {
            if (!(hdr & bit)) continue;
            if (pos + 2 > len) return;
            const size_t length = tenBits(p + pos);
            if (length < 2 || pos + length > len) return;
            pos += length;
        }
        for (uint8_t bit : {uint8_t{0x02}, uint8_t{0x01}}) {
            if (!(hdr & bit)) continue;
            if (pos >= len) return;
            const size_t length = p[pos] & 0x1F;
            if (length < 1 || pos + length > len) return;
            pos += length;
        }
    }
    if (flags & 0x20) {  // chapter V
        if (pos >= len) return;
        const uint8_t count = p[pos++] & 0x7F;
        if (count != rs.activeSensingCount) {
            rs.activeSensingCount = count;
            if (h.activeSensingHandler) h.activeSensingHandler();
        }
    }
}

void recoverChannelJournal(ReceiverState& rs, const uint8_t* p, size_t len, uint8_t channel, uint8_t toc,
                           const Handlers& h) {
    size_t pos = 0;
    const unsigned ci = (channel - 1) & 0x0F;
    if (toc & 0x80) {  // P
        if (pos + 3 > len) return;
        if (p[pos + 1] & 0x80) {
            if (h.controlChangeHandler) {
                h.controlChangeHandler(channel, 0, p[pos + 1] & 0x7F);
                h.controlChangeHandler(channel, 32, p[pos + 2] & 0x7F);
            }
        }
        if (h.programChangeHandler) h.programChangeHandler(channel, p[pos] & 0x7F);
        pos += 3;
    }
    if (toc & 0x40) {  // C
        if (pos >= len) return;
        const size_t logs = static_cast<size_t>(p[pos] & 0x7F) + 1;
        if (pos + 1 + 2 * logs > len) return;
        const uint8_t* log = p + pos + 1;
        for (size_t i = 0; i < logs; ++i, log += 2) {
            const uint8_t number = log[0] & 0x7F;
            const uint8_t second = log[1];
            if (!(second & 0x80)) {
                if (h.controlChangeHandler) h.controlChangeHandler(channel, number, second);
            } else if ((second & 0x40) && number >= 120 && number != 122) {
                uint8_t& counter = rs.controllerCount[ci][number - 120];
                const uint8_t count = second & 0x3F;
                if (count != counter) {
                    counter = count;
                    if (h.controlChangeHandler) h.controlChangeHandler(channel, number, 0);
                }
            }
        }
        pos += 1 + 2 * logs;
    }
    if (toc & 0x20) {  // M: skipped
        if (pos + 2 > len) return;
        const size_t length = tenBits(p + pos);
        if (length < 2 || pos + length > len) return;
        pos += length;
    }
    if (toc & 0x10) {  // W
        if (pos + 2 > len) return;
        const int value = ((p[pos + 1] & 0x7F) << 7) + (p[pos] & 0x7F);
        if (h.pitchBendHandler) h.pitchBendHandler(channel, static_cast<int16_t>(value - 8192));
        pos += 2;
    }
    if (toc & 0x08) {  // N
        if (pos + 2 > len) return;
        const unsigned lenField = p[pos] & 0x7F;
        const unsigned low = p[pos + 1] >> 4, high = p[pos + 1] & 0x0F;
        size_t logs, octets;
        if (low > high) {
            if (!(low == 15 && (high == 0 || high == 1))) return;
            octets = 0;
            logs = (lenField == 127 && high == 0) ? 128 : lenField;
        } else {
            logs = lenField;
            octets = high - low + 1;
        }
        if (pos + 2 + 2 * logs + octets > len) return;
        const uint8_t* log = p + pos + 2;
        for (size_t i = 0; i < logs; ++i, log += 2) {
            const uint8_t note = log[0] & 0x7F, velocity = log[1] & 0x7F;
            if (velocity == 0) {
                if (h.noteOffHandler) h.noteOffHandler(channel, note, 0);
            } else if (log[1] & 0x80) {
                if (h.noteOnHandler) h.noteOnHandler(channel, note, velocity);
            }
        }
        const uint8_t* bits = log;
        for (size_t i = 0; i < octets; ++i) {
            for (unsigned b = 0; b < 8; ++b) {
                if (bits[i] & (0x80 >> b)) {
                    if (h.noteOffHandler) h.noteOffHandler(channel, static_cast<uint8_t>(8 * (low + i) + b), 0);
                }
            }
        }
        pos += 2 + 2 * logs + octets;
    }
    if (toc & 0x04) {  // E: skipped
        if (pos >= len) return;
        const size_t size = 2 * static_cast<size_t>(p[pos] & 0x7F) + 3;
        if (pos + size > len) return;
        pos += size;
    }
    if (toc & 0x02) {  // T
        if (pos + 1 > len) return;
        if (h.channelPressureHandler) h.channelPressureHandler(channel, p[pos] & 0x7F);
    }
}

}  // namespace zoduraz::rtpmidi

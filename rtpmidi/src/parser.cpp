#include "rtpmidi/parser.hpp"

#include <vector>

namespace zoduraz::rtpmidi {
namespace {

void realTime(ParseContext& ctx, uint8_t c) {
    ctx.activity = true;
    const Handlers& h = ctx.handlers;
    switch (c) {
        case 0xF8:
            if (h.clockHandler) h.clockHandler();
            break;
        case 0xFA:
            if (h.startHandler) h.startHandler();
            break;
        case 0xFB:
            if (h.continueHandler) h.continueHandler();
            break;
        case 0xFC:
            if (h.stopHandler) h.stopHandler();
            break;
        case 0xFE:
            ctx.receiver.activeSensingCount = (ctx.receiver.activeSensingCount + 1) & 0x7F;
            if (h.activeSensingHandler) h.activeSensingHandler();
            break;
        case 0xFF:
            ctx.receiver.resetCount = (ctx.receiver.resetCount + 1) & 0x7F;
            for (auto& row : ctx.receiver.controllerCount)
                for (auto& v : row) v = 0;
            if (h.resetHandler) h.resetHandler();
            break;
        default:
            break;  // F9, FD
    }
}

// Collects from pos; answers the new position.
size_t collectSysEx(ParseContext& ctx, const uint8_t* b, size_t len, size_t pos) {
    MidiInState& in = ctx.in;
    while (pos < len) {
        const uint8_t c = b[pos];
        if (c == 0xF7) {
            ++pos;
            if (ctx.handlers.sysExHandler && !in.overflowed)
                ctx.handlers.sysExHandler(in.sysex.data(), in.sysex.size());
            dropSysEx(in);
            return pos;
        }
        if (c == 0xF0) return pos + 1;  // continues in a later segment
        if (c == 0xF4) {
            dropSysEx(in);
            return pos + 1;
        }
        if (c >= 0xF8) {
            ++pos;
            realTime(ctx, c);
            continue;
        }
        if (c >= 0x80) {  // another status interrupts the message
            dropSysEx(in);
            return pos;
        }
        ++pos;
        if (in.overflowed) continue;
        if (in.sysex.size() < kSysExMaxData) {
            in.sysex.push_back(c);
        } else {
            in.overflowed = true;
            std::vector<uint8_t>().swap(in.sysex);
            if (ctx.handlers.exceptionHandler)
                ctx.handlers.exceptionHandler(ctx.senderSsrc, Exception::BufferFullException);
        }
    }
    return pos;
}

void reportInvalid(ParseContext& ctx) {
    if (ctx.invalidReported && ctx.nowMs - ctx.lastInvalidReportMs < 1000) return;
    ctx.invalidReported = true;
    ctx.lastInvalidReportMs = ctx.nowMs;
    if (ctx.handlers.exceptionHandler) ctx.handlers.exceptionHandler(ctx.senderSsrc, Exception::ParseException);
}

// Answers the new position, or len to end the list.
size_t channelMessage(ParseContext& ctx, uint8_t s, const uint8_t* b, size_t len, size_t pos) {
    const uint8_t hi = s & 0xF0;
    const size_t n = (hi == 0xC0 || hi == 0xD0) ? 1 : 2;
    if (pos + n > len) return len;
    for (size_t i = 0; i < n; ++i) {
        if (b[pos + i] & 0x80) {
            reportInvalid(ctx);
            return len;
        }
    }
    const uint8_t ch = static_cast<uint8_t>((s & 0x0F) + 1);
    const uint8_t d1 = b[pos], d2 = n == 2 ? b[pos + 1] : 0;
    const Handlers& h = ctx.handlers;
    switch (hi) {
        case 0x80:
            if (h.noteOffHandler) h.noteOffHandler(ch, d1, d2);
            break;
        case 0x90:
            if (d2 > 0) {
                if (h.noteOnHandler) h.noteOnHandler(ch, d1, d2);
            } else if (h.noteOffHandler) {
                h.noteOffHandler(ch, d1, 0);
            }
            break;
        case 0xA0:
            if (h.polyPressureHandler) h.polyPressureHandler(ch, d1, d2);
            break;
        case 0xB0:
            if (d1 >= 120 && d1 != 122) {
                uint8_t& c = ctx.receiver.controllerCount[s & 0x0F][d1 - 120];
                c = (c + 1) & 0x3F;
            }
            if (h.controlChangeHandler) h.controlChangeHandler(ch, d1, d2);
            break;
        case 0xC0:
            if (h.programChangeHandler) h.programChangeHandler(ch, d1);
            break;
        case 0xD0:
            if (h.channelPressureHandler) h.channelPressureHandler(ch, d1);
            break;
        case 0xE0:
            if (h.pitchBendHandler) h.pitchBendHandler(ch, static_cast<int16_t>(((d2 << 7) + d1) - 8192));
            break;
    }
    return pos + n;
}

}  // namespace

void dropSysEx(MidiInState& in) {
    if (in.sysex.capacity() > kSysExKeepCapacity) std::vector<uint8_t>().swap(in.sysex);
    else in.sysex.clear();
    in.collecting = false;
    in.overflowed = false;
}

void parseCommandList(ParseContext& ctx, const uint8_t* b, size_t len, bool z, bool p) {
    MidiInState& in = ctx.in;
    uint8_t running = p ? in.runningStatus : 0;
    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        if (!first || z) {  // delta time
            while (pos < len && (b[pos] & 0x80)) ++pos;
            if (pos >= len) break;
            ++pos;
            if (pos >= len) break;
        }
        first = false;
        const uint8_t c = b[pos];
        if (c >= 0xF8) {
            ++pos;
            realTime(ctx, c);
            continue;
        }
        if (c < 0xF0) {
            if (in.collecting && c < 0x80) {
                ctx.activity = true;
                pos = collectSysEx(ctx, b, len, pos);
                continue;
            }
            if (in.collecting) dropSysEx(in);
            if (c >= 0x80) {
                ++pos;
                running = c;
                in.runningStatus = c;
            }
            if (running == 0) {
                ++pos;
                continue;
            }
            ctx.activity = true;
            pos = channelMessage(ctx, running, b, len, pos);
            continue;
        }
        // 0xF0 to 0xF7
        ++pos;
        in.runningStatus = 0;
        running = 0;
        ctx.activity = true;
        const Handlers& h = ctx.handlers;
        switch (c) {
            case 0xF0:
                dropSysEx(in);
                in.collecting = true;
                pos = collectSysEx(ctx, b, len, pos);
                break;
            case 0xF7:
                if (in.collecting) pos = collectSysEx(ctx, b, len, pos);
                break;
            case 0xF1:
            case 0xF3:
                if (pos < len && !(b[pos] & 0x80)) {
                    const uint8_t d = b[pos++];
                    if (c == 0xF1 && h.timeCodeHandler) h.timeCodeHandler(d);
                    if (c == 0xF3 && h.songSelectHandler) h.songSelectHandler(d);
                }
                break;
            case 0xF2:
                if (pos + 2 <= len) {
                    const uint16_t v = static_cast<uint16_t>(((b[pos + 1] & 0x7F) << 7) + (b[pos] & 0x7F));
                    pos += 2;
                    if (h.songPositionHandler) h.songPositionHandler(v);
                } else {
                    pos = len;
                }
                break;
            case 0xF6:
                ctx.receiver.tuneRequestCount = (ctx.receiver.tuneRequestCount + 1) & 0x7F;
                if (h.tuneRequestHandler) h.tuneRequestHandler();
                break;
            default:
                break;  // F4, F5
        }
    }
    in.runningStatus = running;
}

}  // namespace zoduraz::rtpmidi

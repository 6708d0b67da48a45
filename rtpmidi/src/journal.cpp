#include "rtpmidi/journal.hpp"

#include <algorithm>
#include <bit>
#include <utility>

// The coder of the send-side recovery journal (RFC 6295 section 5 and
// appendix A). Every change is stamped with a running counter; the changes
// of the packet sent last are the stamps in [lastPacketFirst,
// lastPacketLast]. An S bit (appendix A.1) is 0 where a field holds such a
// change and 1 where it holds older state only, so a receiver that lost just
// that one packet may skip whatever has S set.
//
// The layouts below list the fields from the most significant bit of the
// first byte on, with their width in bits where it is more than one.

namespace zoduraz::rtpmidi {
namespace {

bool isNewStamp(const ParticipantJournal& j, uint64_t s) {
    return s != 0 && j.lastPacketFirst <= s && s <= j.lastPacketLast;
}

uint64_t stamp(ParticipantJournal& j, uint64_t& field) {
    field = ++j.updateCounter;
    return field;
}

uint64_t stampNote(ParticipantJournal& j, ChannelJournalState& ch, unsigned n) {
    ch.noteMask[n >> 6] |= uint64_t{1} << (n & 63);
    return stamp(j, ch.noteStamp[n]);
}

uint64_t stampController(ParticipantJournal& j, ChannelJournalState& ch, unsigned k) {
    ch.controllerMask[k >> 6] |= uint64_t{1} << (k & 63);
    return stamp(j, ch.controllerStamp[k]);
}

// Calls f(i) for every set bit i of the 128-bit mask, in ascending order.
template <class F>
void forEachBit(const uint64_t (&mask)[2], F f) {
    for (unsigned w = 0; w < 2; ++w)
        for (uint64_t m = mask[w]; m != 0; m &= m - 1) f(w * 64 + static_cast<unsigned>(std::countr_zero(m)));
}

bool isCountedController(unsigned k) { return k >= 120 && k != 122; }

void applyToChannel(ParticipantJournal& j, ChannelJournalState& ch, const JournalEntry& e);

// Chapter N, note on and off (appendix A.6):
//   |B| LEN (7) | LOW (4) | HIGH (4) |
//   then LEN note logs |S| NOTENUM (7) |Y| VELOCITY (7) |,
//   then one OFFBITS byte for each octet of notes from LOW to HIGH.
// A note log is a note that sounds (NoteOn, velocity not 0), logs in the order
// their notes went on; Y asks the receiver to play the note, set for a NoteOn
// of the last packet. OFFBITS byte o has one bit per note 8o..8o+7, the
// lowest note in the top bit, set for a note turned off. B is the S bit of the
// OFFBITS. LOW > HIGH codes no OFFBITS: 15/0 with LEN 127 means 128 logs,
// 15/1 with LEN 127 means 127.
void encodeNoteChapter(const ParticipantJournal& j, const ChannelJournalState& ch, std::vector<uint8_t>& out,
                       bool& isNew) {
    std::pair<uint64_t, uint8_t> logs[128];
    size_t logCount = 0;
    int low = -1, high = -1;
    forEachBit(ch.noteMask, [&](unsigned n) {
        if (ch.velocity[n] != 0) {
            logs[logCount++] = {ch.noteStamp[n], static_cast<uint8_t>(n)};
        } else {
            int octet = static_cast<int>(n >> 3);
            if (low < 0) low = octet;
            high = octet;
        }
    });
    std::sort(logs, logs + logCount);
    const bool offNew = isNewStamp(j, ch.lastNoteOffStamp);
    if (offNew) isNew = true;
    const uint8_t len = static_cast<uint8_t>(logCount == 128 ? 127 : logCount);
    out.push_back(static_cast<uint8_t>((offNew ? 0x00 : 0x80) | len));
    if (low >= 0) out.push_back(static_cast<uint8_t>((low << 4) | high));
    else out.push_back(logCount == 127 ? 0xF1 : 0xF0);
    for (size_t i = 0; i < logCount; ++i) {
        const uint8_t n = logs[i].second;
        const bool fresh = isNewStamp(j, logs[i].first);
        if (fresh) isNew = true;
        out.push_back(static_cast<uint8_t>((fresh ? 0x00 : 0x80) | n));
        out.push_back(static_cast<uint8_t>((fresh ? 0x80 : 0x00) | (ch.velocity[n] & 0x7F)));
    }
    if (low >= 0) {
        for (int o = low; o <= high; ++o) {
            uint8_t bits = 0;
            for (int b = 0; b < 8; ++b) {
                unsigned n = static_cast<unsigned>(o * 8 + b);
                if (ch.noteStamp[n] != 0 && ch.velocity[n] == 0) bits |= static_cast<uint8_t>(0x80 >> b);
            }
            out.push_back(bits);
        }
    }
}

}  // namespace

void resetJournal(ParticipantJournal& j) { j = ParticipantJournal{}; }

void queueEntry(ParticipantJournal& j, const JournalEntry& e) {
    if (j.pendingCount >= ParticipantJournal::kPendingMax) applyPendingEntries(j);
    j.pending[j.pendingCount++] = e;
}

void applyPendingEntries(ParticipantJournal& j) {
    const uint64_t a = j.updateCounter;
    for (uint64_t i = 0; i < j.pendingCount; ++i) applyEntry(j, j.pending[i]);
    j.lastPacketFirst = a + 1;
    j.lastPacketLast = j.updateCounter;
    j.pendingCount = 0;
}

void applyEntry(ParticipantJournal& j, const JournalEntry& e) {
    if (e.channel < 1 || e.channel > 16) return;
    const uint64_t before = j.updateCounter;
    ChannelJournalState& ch = j.channels[e.channel - 1];
    applyToChannel(j, ch, e);
    if (j.updateCounter != before) ch.lastStamp = j.updateCounter;
    if (ch.touched) j.touchedChannels = static_cast<uint16_t>(j.touchedChannels | (1u << (e.channel - 1)));
}

namespace {
void applyToChannel(ParticipantJournal& j, ChannelJournalState& ch, const JournalEntry& e) {
    const uint8_t d1 = e.data1 & 0x7F, d2 = e.data2 & 0x7F;
    switch (e.kind) {
        case JournalEntryKind::NoteOn:
            if (d2 > 0) {
                ch.velocity[d1] = d2;
                stampNote(j, ch, d1);
                ch.touched = true;
                return;
            }
            [[fallthrough]];
        case JournalEntryKind::NoteOff:
            ch.velocity[d1] = 0;
            ch.lastNoteOffStamp = stampNote(j, ch, d1);
            ch.touched = true;
            return;
        case JournalEntryKind::ProgramChange:
            ch.program = d1;
            ch.programKnown = true;
            stamp(j, ch.programStamp);
            ch.programBankPresent = ch.bankMsbSeen;
            ch.programBankMsb = ch.bankMsbSeen ? ch.bankMsb : 0;
            ch.programBankLsb = (ch.bankMsbSeen && ch.bankLsbSeen) ? ch.bankLsb : 0;
            ch.programReset = ch.bankMsbSeen ? ch.resetAfterBank : false;
            ch.bankMsbInP = ch.bankMsbSeen;
            ch.bankLsbInP = ch.bankMsbSeen && ch.bankLsbSeen;
            if (!ch.bankMsbSeen) ch.programBankStamp = 0;
            else if (ch.bankLsbSeen) ch.programBankStamp = std::max(ch.bankMsbStamp, ch.bankLsbStamp);
            else ch.programBankStamp = ch.bankMsbStamp;
            ch.touched = true;
            return;
        case JournalEntryKind::PitchBend:
            ch.pitchKnown = true;
            ch.pitch = e.value & 0x3FFF;
            stamp(j, ch.pitchStamp);
            ch.touched = true;
            return;
        case JournalEntryKind::ChannelPressure:
            ch.pressureKnown = true;
            ch.pressure = d1;
            stamp(j, ch.pressureStamp);
            ch.touched = true;
            return;
        case JournalEntryKind::ControlChange:
            break;
    }
    const unsigned k = d1;
    const uint8_t v = d2;
    switch (k) {
        case 0:
            ch.controllerValue[0] = v;
            ch.bankMsbStamp = stampController(j, ch, 0);
            ch.bankMsbSeen = true;
            ch.bankMsb = v;
            ch.bankLsbSeen = false;
            ch.resetAfterBank = false;
            ch.bankMsbInP = false;
            break;
        case 32:
            ch.controllerValue[32] = v;
            stampController(j, ch, 32);
            if (ch.bankMsbSeen) {
                ch.bankLsbStamp = ch.controllerStamp[32];
                ch.bankLsbSeen = true;
                ch.bankLsb = v;
            }
            ch.bankLsbInP = false;
            break;
        case 6:
        case 38:
        case 96:
        case 97: {
            if (ch.parameterSelected) {
                const uint8_t msb = ch.parameterIsRpn ? ch.rpnMsb : ch.nrpnMsb;
                const uint8_t lsb = ch.parameterIsRpn ? ch.rpnLsb : ch.nrpnLsb;
                if (!(msb == 127 && lsb == 127)) return;
            }
            ch.controllerValue[k] = v;
            stampController(j, ch, k);
            break;
        }
        case 98:
        case 99:
            (k == 98 ? ch.nrpnLsb : ch.nrpnMsb) = v;
            ch.parameterSelected = true;
            ch.parameterIsRpn = false;
            return;
        case 100:
        case 101:
            (k == 100 ? ch.rpnLsb : ch.rpnMsb) = v;
            ch.parameterSelected = true;
            ch.parameterIsRpn = true;
            return;
        case 120:
        case 123:
        case 124:
        case 125:
        case 126:
        case 127:
            std::fill(std::begin(ch.velocity), std::end(ch.velocity), 0);
            std::fill(std::begin(ch.noteStamp), std::end(ch.noteStamp), 0);
            ch.noteMask[0] = ch.noteMask[1] = 0;
            ch.pressureKnown = false;
            ch.controllerCount[k - 120] = (ch.controllerCount[k - 120] + 1) & 0x3F;
            stampController(j, ch, k);
            break;
        case 121:
            ch.pitchKnown = false;
            ch.pressureKnown = false;
            ch.parameterSelected = false;
            ch.parameterIsRpn = false;
            ch.rpnMsb = ch.rpnLsb = ch.nrpnMsb = ch.nrpnLsb = 0xFF;
            if (ch.bankMsbSeen) ch.resetAfterBank = true;
            ch.controllerCount[1] = (ch.controllerCount[1] + 1) & 0x3F;
            stampController(j, ch, 121);
            break;
        default:
            ch.controllerValue[k] = v;
            stampController(j, ch, k);
            break;
    }
    ch.touched = true;
}

}  // namespace

namespace {
// One channel journal (section 5):
//   |S| CHAN (4) |H| LENGTH (10) |P|C|M|W|N|E|T|A|  chapters
// CHAN is the MIDI channel 0-15; H (enhanced chapter C) stays 0; LENGTH
// counts the whole channel journal, these three bytes included; the TOC byte
// has one bit per chapter present, and the chapters follow in TOC order.
// Coded here: P, C, W, N and T (M, E and A never).
bool codeChannel(const ParticipantJournal& j, int c, std::vector<uint8_t>& out, bool& isNew) {
    const ChannelJournalState& ch = j.channels[c];
    isNew = false;
    const size_t start = out.size();
    out.insert(out.end(), {0, 0, 0});
    uint8_t toc = 0;

    // Chapter P, program change (appendix A.2):
    //   |S| PROGRAM (7) |B| BANK-MSB (7) |X| BANK-LSB (7) |
    // B: the bank fields hold the bank select (controllers 0 and 32) in force
    // when the program changed; X: a Reset All Controllers came between that
    // bank select and the program change.
    if (ch.programKnown) {
        const bool fresh =
            isNewStamp(j, ch.programStamp) || (ch.programBankPresent && isNewStamp(j, ch.programBankStamp));
        if (fresh) isNew = true;
        out.push_back(static_cast<uint8_t>((fresh ? 0x00 : 0x80) | (ch.program & 0x7F)));
        out.push_back(static_cast<uint8_t>((ch.programBankPresent ? 0x80 : 0x00) | (ch.programBankMsb & 0x7F)));
        out.push_back(static_cast<uint8_t>((ch.programReset ? 0x80 : 0x00) | (ch.programBankLsb & 0x7F)));
        toc |= 0x80;
    }

    // Chapter C, control change (appendix A.3):
    //   |S| LEN (7) |  then LEN + 1 logs |S| NUMBER (7) |A| VALUE/ALT (7) |
    // one log per controller, in the order they were last changed. A = 0: the
    // value tool, the controller's last 7-bit value. A = 1 with T (the next
    // bit) = 1: the count tool, a 6-bit count of the controller's messages,
    // for controllers 120, 121 and 123-127. Bank select already coded in
    // chapter P is left out.
    std::pair<uint64_t, uint8_t> logs[128];
    size_t logCount = 0;
    forEachBit(ch.controllerMask, [&](unsigned k) {
        if (k == 0 && ch.bankMsbInP) return;
        if (k == 32 && ch.bankLsbInP) return;
        logs[logCount++] = {ch.controllerStamp[k], static_cast<uint8_t>(k)};
    });
    if (logCount > 0) {
        std::sort(logs, logs + logCount);
        bool anyNew = false;
        for (size_t i = 0; i < logCount; ++i) anyNew = anyNew || isNewStamp(j, logs[i].first);
        if (anyNew) isNew = true;
        out.push_back(static_cast<uint8_t>((anyNew ? 0x00 : 0x80) | (logCount - 1)));
        for (size_t i = 0; i < logCount; ++i) {
            const uint8_t k = logs[i].second;
            out.push_back(static_cast<uint8_t>((isNewStamp(j, logs[i].first) ? 0x00 : 0x80) | k));
            if (isCountedController(k))
                out.push_back(static_cast<uint8_t>(0xC0 | (ch.controllerCount[k - 120] & 0x3F)));
            else out.push_back(ch.controllerValue[k] & 0x7F);
        }
        toc |= 0x40;
    }

    // Chapter W, pitch wheel (appendix A.5):
    //   |S| FIRST (7) |R| SECOND (7) |
    // FIRST and SECOND are the message's two data bytes (LSB, then MSB); R is 0.
    if (ch.pitchKnown) {
        const bool fresh = isNewStamp(j, ch.pitchStamp);
        if (fresh) isNew = true;
        out.push_back(static_cast<uint8_t>((fresh ? 0x00 : 0x80) | (ch.pitch & 0x7F)));
        out.push_back(static_cast<uint8_t>((ch.pitch >> 7) & 0x7F));
        toc |= 0x10;
    }

    if ((ch.noteMask[0] | ch.noteMask[1]) != 0) {
        encodeNoteChapter(j, ch, out, isNew);
        toc |= 0x08;
    }

    // Chapter T, channel aftertouch (appendix A.8):
    //   |S| PRESSURE (7) |
    if (ch.pressureKnown) {
        const bool fresh = isNewStamp(j, ch.pressureStamp);
        if (fresh) isNew = true;
        out.push_back(static_cast<uint8_t>((fresh ? 0x00 : 0x80) | (ch.pressure & 0x7F)));
        toc |= 0x02;
    }

    if (toc == 0) {
        out.resize(start);
        isNew = false;
        return false;
    }
    const size_t length = out.size() - start;  // header + chapters, at most 516
    out[start] = static_cast<uint8_t>((isNew ? 0x00 : 0x80) | (c << 3) | ((length >> 8) & 0x03));
    out[start + 1] = static_cast<uint8_t>(length & 0xFF);
    out[start + 2] = toc;
    return true;
}

}  // namespace

bool encodeChannelJournal(const ParticipantJournal& j, int c, std::vector<uint8_t>& out, bool& isNew) {
    const ChannelJournalState& ch = j.channels[c];
    isNew = false;
    if (!ch.touched) return false;
    const bool someNew = j.lastPacketFirst <= j.lastPacketLast && ch.lastStamp >= j.lastPacketFirst;
    if (someNew) return codeChannel(j, c, out, isNew);
    if (j.codedStamp[c] != ch.lastStamp || j.coded[c].empty()) {
        j.coded[c].clear();
        bool neverNew = false;
        codeChannel(j, c, j.coded[c], neverNew);
        j.codedStamp[c] = ch.lastStamp;
    }
    out.insert(out.end(), j.coded[c].begin(), j.coded[c].end());
    return !j.coded[c].empty();
}

// The recovery journal header (section 5):
//   |S|Y|A|H| TOTCHAN (4) | checkpoint packet seqnum (16) |
// Y (system journal) and H stay 0; A is set, and TOTCHAN is the number of
// channel journals less one. The checkpoint field carries the packet's own
// sequence number; the journal always covers every change since the peer's
// record was reset (receiver feedback trims nothing).
bool buildJournal(const ParticipantJournal& j, uint16_t q, std::vector<uint8_t>& out) {
    const size_t start = out.size();
    out.insert(out.end(), {0, 0, 0});
    int count = 0;
    bool anyNew = false;
    for (unsigned m = j.touchedChannels; m != 0; m &= m - 1) {
        const int c = std::countr_zero(m);
        bool isNew = false;
        if (encodeChannelJournal(j, c, out, isNew)) {
            ++count;
            anyNew = anyNew || isNew;
        }
    }
    if (count == 0) {
        out.resize(start);
        return false;
    }
    out[start] = static_cast<uint8_t>((anyNew ? 0x00 : 0x80) | 0x20 | ((count - 1) & 0x0F));
    out[start + 1] = static_cast<uint8_t>(q >> 8);
    out[start + 2] = static_cast<uint8_t>(q & 0xFF);
    return true;
}

bool journalEntryFor(const uint8_t* b, size_t length, JournalEntry& e, uint8_t rebuilt[3], size_t& rebuiltLength) {
    if (length == 0) return false;
    const uint8_t s = b[0];
    const uint8_t hi = s & 0xF0;
    e = JournalEntry{};
    e.channel = static_cast<uint8_t>((s & 0x0F) + 1);
    rebuilt[0] = s;
    if (length == 3 && (hi == 0x90 || hi == 0x80 || hi == 0xB0 || hi == 0xE0)) {
        const uint8_t d1 = b[1] & 0x7F, d2 = b[2] & 0x7F;
        rebuiltLength = 3;
        rebuilt[1] = d1;
        rebuilt[2] = d2;
        if (hi == 0x90) {
            e.kind = JournalEntryKind::NoteOn;
            e.data1 = d1;
            e.data2 = d2;
        } else if (hi == 0x80) {
            e.kind = JournalEntryKind::NoteOff;
            e.data1 = d1;
        } else if (hi == 0xB0) {
            e.kind = JournalEntryKind::ControlChange;
            e.data1 = d1;
            e.data2 = d2;
        } else {
            e.kind = JournalEntryKind::PitchBend;
            e.value = static_cast<uint16_t>((d2 << 7) + d1);
        }
        return true;
    }
    if (length == 2 && (hi == 0xC0 || hi == 0xD0)) {
        rebuiltLength = 2;
        rebuilt[1] = b[1] & 0x7F;
        e.kind = hi == 0xC0 ? JournalEntryKind::ProgramChange : JournalEntryKind::ChannelPressure;
        e.data1 = rebuilt[1];
        return true;
    }
    return false;
}

bool isCompleteMidiMessage(const uint8_t* b, size_t length) {
    if (b == nullptr || length == 0) return false;
    const uint8_t s = b[0];
    if (s < 0x80) return false;
    if (s == 0xF0) {
        if (length < 2 || b[length - 1] != 0xF7) return false;
        for (size_t i = 1; i + 1 < length; ++i)
            if (b[i] & 0x80) return false;
        return true;
    }
    size_t need;
    if (s < 0xF0) {
        need = ((s & 0xF0) == 0xC0 || (s & 0xF0) == 0xD0) ? 2 : 3;
        return length == need;  // data bytes are masked to 7 bits on the way out
    }
    switch (s) {
        case 0xF1:
        case 0xF3:
            need = 2;
            break;
        case 0xF2:
            need = 3;
            break;
        case 0xF6:
        case 0xF8:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFE:
        case 0xFF:
            need = 1;
            break;
        default:
            return false;  // F4, F5, F7 alone, F9, FD: not messages
    }
    if (length != need) return false;
    for (size_t i = 1; i < length; ++i)
        if (b[i] & 0x80) return false;
    return true;
}

}  // namespace zoduraz::rtpmidi

#pragma once
// The send-side recovery journal (RFC 6295 channel journals, chapters P, C,
// W, N and T), one per peer: the state of every channel this session changed
// since the peer's record was last reset. Each data packet carries the state
// before its own message.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zoduraz::rtpmidi {

enum class JournalEntryKind : uint8_t { NoteOn, NoteOff, ControlChange, ProgramChange, PitchBend, ChannelPressure };

struct JournalEntry {
    JournalEntryKind kind = JournalEntryKind::NoteOn;
    uint8_t channel = 1;  // 1-16
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint16_t value = 0;  // 14-bit pitch wheel
};

// What the chapters of one channel journal are coded from. A stamp is the
// value of the journal's change counter when the field last changed; 0 is
// never.
struct ChannelJournalState {
    bool touched = false;    // some field was stamped or made known since the reset
    uint64_t lastStamp = 0;  // the channel's most recent stamp
    // Chapter N: velocity 0 with a stamp is a note turned off.
    uint8_t velocity[128] = {};
    uint64_t noteStamp[128] = {};
    uint64_t lastNoteOffStamp = 0;
    // Chapter C: value-tool values, and the count-tool counts of controllers
    // 120-127 (index k - 120).
    uint8_t controllerValue[128] = {};
    uint64_t controllerStamp[128] = {};
    uint8_t controllerCount[8] = {};
    // Chapter P, with the bank select in force when the program changed;
    // bank select coded there is left out of chapter C.
    bool bankMsbInP = false, bankLsbInP = false;
    bool programKnown = false;
    uint8_t program = 0;
    bool programBankPresent = false;
    uint8_t programBankMsb = 0, programBankLsb = 0;
    bool programReset = false;
    uint64_t programStamp = 0, programBankStamp = 0;
    // The last bank select (controller 0, then 32; an LSB counts only after
    // an MSB), and whether a Reset All Controllers came after it (chapter P's
    // X bit).
    bool bankMsbSeen = false;
    uint8_t bankMsb = 0;
    bool bankLsbSeen = false;
    uint8_t bankLsb = 0;
    bool resetAfterBank = false;
    uint64_t bankMsbStamp = 0, bankLsbStamp = 0;
    // Chapter W (14 bits, 8192 the centre) and chapter T.
    bool pitchKnown = false;
    uint16_t pitch = 8192;
    uint64_t pitchStamp = 0;
    bool pressureKnown = false;
    uint8_t pressure = 0;
    uint64_t pressureStamp = 0;
    // The RPN or NRPN selected (controllers 99/98, 101/100): data entry
    // (6, 38, 96, 97) for a selected parameter is left out of chapter C (it
    // belongs to chapter M, not coded) unless the selection is the null
    // parameter 127/127.
    bool parameterSelected = false, parameterIsRpn = false;
    uint8_t rpnMsb = 0xFF, rpnLsb = 0xFF, nrpnMsb = 0xFF, nrpnLsb = 0xFF;
    // One bit per note (per controller) whose stamp is not 0, note 0 in bit 0
    // of the first word: the coder visits only those instead of all 128.
    uint64_t noteMask[2] = {};
    uint64_t controllerMask[2] = {};
};

struct ParticipantJournal {
    static constexpr size_t kPendingMax = 64;
    JournalEntry pending[kPendingMax];
    uint64_t pendingCount = 0;
    ChannelJournalState channels[16];
    uint64_t updateCounter = 0;
    uint64_t lastPacketFirst = 1, lastPacketLast = 0;
    // Bit c set when channel c is touched: the journal is built from those
    // channels alone, without reading the state of the others.
    uint16_t touchedChannels = 0;
    // The coded bytes of each channel journal while nothing in it is new: the
    // bytes then depend on the channel's state alone (lastStamp at coding).
    mutable std::vector<uint8_t> coded[16];
    mutable uint64_t codedStamp[16] = {};
};

void resetJournal(ParticipantJournal& j);
// Queues one change; a full queue is applied first.
void queueEntry(ParticipantJournal& j, const JournalEntry& e);
void applyPendingEntries(ParticipantJournal& j);
void applyEntry(ParticipantJournal& j, const JournalEntry& e);
// Appends the journal for the packet with sequence number q to out; answers
// false (and appends nothing) when there is nothing to code.
bool buildJournal(const ParticipantJournal& j, uint16_t q, std::vector<uint8_t>& out);
// Appends one channel journal; answers whether anything was appended and sets
// isNew when some item in it is new.
bool encodeChannelJournal(const ParticipantJournal& j, int channelIndex, std::vector<uint8_t>& out, bool& isNew);

// Classifies one outgoing MIDI message for the journal: answers true and
// fills entry and the bytes to send (data masked to 7 bits) for a channel
// message the journal records.
bool journalEntryFor(const uint8_t* bytes, size_t length, JournalEntry& entry, uint8_t rebuilt[3],
                     size_t& rebuiltLength);

// One complete MIDI message: a channel or system message with exactly its
// data bytes, or F0, data bytes, F7.
bool isCompleteMidiMessage(const uint8_t* bytes, size_t length);

}  // namespace zoduraz::rtpmidi

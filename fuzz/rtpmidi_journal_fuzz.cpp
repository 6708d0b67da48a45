// libFuzzer target: the replay of a received recovery journal. The first
// half of the input also drives the send-side journal, whose every built
// journal is replayed as well (it must never read outside its bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtpmidi/journal.hpp"
#include "rtpmidi/recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zoduraz::rtpmidi::Handlers h;
    size_t calls = 0;
    h.noteOnHandler = [&](uint8_t c, uint8_t n, uint8_t v) { calls += c + n + v; };
    h.noteOffHandler = [&](uint8_t c, uint8_t n, uint8_t) { calls += c + n; };
    h.controlChangeHandler = [&](uint8_t c, uint8_t k, uint8_t v) { calls += c + k + v; };
    h.programChangeHandler = [&](uint8_t c, uint8_t p) { calls += c + p; };
    h.pitchBendHandler = [&](uint8_t c, int16_t b) { calls += c + static_cast<size_t>(b + 8192); };
    h.channelPressureHandler = [&](uint8_t c, uint8_t p) { calls += c + p; };
    h.resetHandler = [&] { ++calls; };
    h.tuneRequestHandler = [&] { ++calls; };
    h.activeSensingHandler = [&] { ++calls; };
    zoduraz::rtpmidi::ReceiverState rs;
    // The input as a received journal, copied so that reads past it are caught.
    std::vector<uint8_t> journal(data, data + size);
    zoduraz::rtpmidi::replayJournal(journal.data(), journal.size(), rs, h);

    // The input as outgoing MIDI: three bytes a message.
    zoduraz::rtpmidi::ParticipantJournal j;
    std::vector<uint8_t> built;
    uint16_t q = 0;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const uint8_t m[3] = {static_cast<uint8_t>(data[i] | 0x80), data[i + 1], data[i + 2]};
        zoduraz::rtpmidi::JournalEntry e;
        uint8_t rebuilt[3];
        size_t n;
        const size_t len = (m[0] & 0xE0) == 0xC0 ? 2 : 3;
        if (zoduraz::rtpmidi::journalEntryFor(m, len, e, rebuilt, n)) zoduraz::rtpmidi::queueEntry(j, e);
        if (i % 9 == 0) {
            built.clear();
            zoduraz::rtpmidi::buildJournal(j, ++q, built);
            zoduraz::rtpmidi::applyPendingEntries(j);
            if (built.size() > 8259) __builtin_trap();  // the largest journal there is
            zoduraz::rtpmidi::replayJournal(built.data(), built.size(), rs, h);
        }
    }
    return calls == 0xFFFFFFFF ? 1 : 0;
}

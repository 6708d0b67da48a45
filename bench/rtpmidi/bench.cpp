// Benchmark (not a test): the recovery journal's build for a worst-case and a
// typical Mackie Control state, and the throughput of the MIDI parser and of
// the journal replay.
#include <benchmark/benchmark.h>

#include <vector>

#include "rtpmidi/journal.hpp"
#include "rtpmidi/parser.hpp"
#include "rtpmidi/recovery.hpp"

using namespace zoduraz::rtpmidi;

namespace {

void apply(ParticipantJournal& j, std::initializer_list<uint8_t> m) {
    JournalEntry e;
    uint8_t rebuilt[3];
    size_t n;
    std::vector<uint8_t> b(m);
    if (journalEntryFor(b.data(), b.size(), e, rebuilt, n)) queueEntry(j, e);
    applyPendingEntries(j);
}

// Every channel: program with bank, 124 controllers, pitch, 127 notes on and
// one off, pressure: the largest journal there is.
ParticipantJournal worstCase() {
    ParticipantJournal j;
    for (uint8_t c = 0; c < 16; ++c) {
        apply(j, {static_cast<uint8_t>(0xB0 | c), 0, 1});
        apply(j, {static_cast<uint8_t>(0xB0 | c), 32, 2});
        apply(j, {static_cast<uint8_t>(0xC0 | c), 3});
        for (uint8_t k = 1; k < 120; ++k)
            if (k != 32 && (k < 98 || k > 101)) apply(j, {static_cast<uint8_t>(0xB0 | c), k, 64});
        for (uint8_t k : {121, 122, 124, 125, 126, 127, 0}) apply(j, {static_cast<uint8_t>(0xB0 | c), k, 0});
        apply(j, {static_cast<uint8_t>(0xE0 | c), 0x10, 0x40});
        for (uint8_t n = 0; n < 128; ++n) apply(j, {static_cast<uint8_t>(0x90 | c), n, 100});
        apply(j, {static_cast<uint8_t>(0x80 | c), 5, 0});
        apply(j, {static_cast<uint8_t>(0xD0 | c), 20});
    }
    return j;
}

// What a surface sends: nine fader positions (pitch bend on channels 1-9),
// about thirty button states (notes on channel 1) and a few V-Pot moves.
ParticipantJournal mackieState() {
    ParticipantJournal j;
    for (uint8_t c = 0; c < 9; ++c) apply(j, {static_cast<uint8_t>(0xE0 | c), 0x20, 0x50});
    for (uint8_t n = 0; n < 30; ++n) apply(j, {0x90, static_cast<uint8_t>(n * 3), n % 2 ? uint8_t{0x7F} : uint8_t{0}});
    for (uint8_t k = 16; k < 24; ++k) apply(j, {0xB0, k, 0x41});
    return j;
}

// As transmit does for every packet: build, then apply the packet's own
// change (one fader's pitch bend, on channels 1-9 in turn). Channels that did
// not change reuse their coded bytes; "Cold" codes every channel afresh.
template <ParticipantJournal (*Make)(), bool Cold>
void BM_JournalBuild(benchmark::State& state) {
    ParticipantJournal j = Make();
    std::vector<uint8_t> out;
    out.reserve(9000);
    uint16_t q = 0;
    int fader = 0;
    for (auto _ : state) {
        if (Cold)
            for (auto& c : j.coded) c.clear();
        out.clear();
        buildJournal(j, ++q, out);
        benchmark::DoNotOptimize(out.data());
        JournalEntry e;
        e.kind = JournalEntryKind::PitchBend;
        e.channel = static_cast<uint8_t>(1 + fader);
        e.value = static_cast<uint16_t>((q * 37) & 0x3FFF);
        fader = (fader + 1) % 9;
        queueEntry(j, e);
        applyPendingEntries(j);
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JournalBuild<worstCase, true>)->Name("BM_JournalBuildWorstCaseCold");
BENCHMARK(BM_JournalBuild<worstCase, false>)->Name("BM_JournalBuildWorstCase");
BENCHMARK(BM_JournalBuild<mackieState, false>)->Name("BM_JournalBuildMackie");

void BM_Parser(benchmark::State& state) {
    // A 4000-byte list of note, pitch-bend and controller messages with deltas.
    std::vector<uint8_t> list;
    while (list.size() < 4000) {
        list.insert(list.end(), {0x90, 0x3C, 0x7F, 0x00, 0xE1, 0x10, 0x40, 0x00, 0xB0, 0x10, 0x41, 0x00});
    }
    list.pop_back();
    Handlers h;
    size_t count = 0;
    h.noteOnHandler = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    h.pitchBendHandler = [&](uint8_t, int16_t) { ++count; };
    h.controlChangeHandler = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    ReceiverState rs;
    MidiInState in;
    bool activity = false;
    int64_t last = 0;
    for (auto _ : state) {
        ParseContext ctx{h, rs, in, 1, activity, last, 0, false};
        parseCommandList(ctx, list.data(), list.size(), false, false);
    }
    benchmark::DoNotOptimize(count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_Parser);

void BM_ReplayWorstCase(benchmark::State& state) {
    const ParticipantJournal j = worstCase();
    std::vector<uint8_t> journal;
    buildJournal(j, 1, journal);
    Handlers h;
    size_t count = 0;
    h.noteOnHandler = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    h.noteOffHandler = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    h.controlChangeHandler = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    h.programChangeHandler = [&](uint8_t, uint8_t) { ++count; };
    h.pitchBendHandler = [&](uint8_t, int16_t) { ++count; };
    h.channelPressureHandler = [&](uint8_t, uint8_t) { ++count; };
    ReceiverState rs;
    for (auto _ : state) replayJournal(journal.data(), journal.size(), rs, h);
    benchmark::DoNotOptimize(count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * journal.size()));
}
BENCHMARK(BM_ReplayWorstCase);

}  // namespace

BENCHMARK_MAIN();

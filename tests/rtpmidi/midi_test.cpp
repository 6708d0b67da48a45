// The MIDI parser, the replay of received journals and the send-side journal:
// tables of cases, and a property test that replays every sent journal.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "rtpmidi/journal.hpp"
#include "rtpmidi/parser.hpp"
#include "rtpmidi/recovery.hpp"

using namespace zoduraz::rtpmidi;
using Bytes = std::vector<uint8_t>;

namespace {

// Handlers that write every call as one line.
struct Recorder {
    Handlers h;
    std::vector<std::string> calls;
    std::vector<Exception> exceptions;
    Recorder() {
        auto s = [](int v) { return std::to_string(v); };
        h.noteOnHandler = [=, this](uint8_t c, uint8_t n, uint8_t v) {
            calls.push_back("on " + s(c) + " " + s(n) + " " + s(v));
        };
        h.noteOffHandler = [=, this](uint8_t c, uint8_t n, uint8_t v) {
            calls.push_back("off " + s(c) + " " + s(n) + " " + s(v));
        };
        h.polyPressureHandler = [=, this](uint8_t c, uint8_t n, uint8_t v) {
            calls.push_back("poly " + s(c) + " " + s(n) + " " + s(v));
        };
        h.controlChangeHandler = [=, this](uint8_t c, uint8_t n, uint8_t v) {
            calls.push_back("cc " + s(c) + " " + s(n) + " " + s(v));
        };
        h.programChangeHandler = [=, this](uint8_t c, uint8_t p) { calls.push_back("pc " + s(c) + " " + s(p)); };
        h.channelPressureHandler = [=, this](uint8_t c, uint8_t p) { calls.push_back("at " + s(c) + " " + s(p)); };
        h.pitchBendHandler = [=, this](uint8_t c, int16_t b) { calls.push_back("pb " + s(c) + " " + s(b)); };
        h.sysExHandler = [=, this](const uint8_t* d, size_t n) {
            std::string t = "sysex";
            for (size_t i = 0; i < n && i < 8; ++i) t += " " + s(d[i]);
            if (n > 8) t += " ... (" + s(static_cast<int>(n)) + ")";
            calls.push_back(t);
        };
        h.clockHandler = [this] { calls.push_back("clock"); };
        h.songPositionHandler = [=, this](uint16_t p) { calls.push_back("spp " + s(p)); };
        h.exceptionHandler = [this](uint32_t, Exception e) { exceptions.push_back(e); };
    }
};

struct Parser {
    Recorder rec;
    ReceiverState rs;
    MidiInState in;
    bool activity = false;
    int64_t lastReport = 0;
    bool reported = false;
    int64_t now = 1000;
    void parse(const Bytes& list, bool z = false, bool p = false) {
        ParseContext ctx{rec.h, rs, in, 0x1234, activity, lastReport, now, reported};
        parseCommandList(ctx, list.data(), list.size(), z, p);
        reported = ctx.invalidReported;
    }
};

struct ParseCase {
    const char* name;
    std::vector<Bytes> packets;  // parsed one after another, P = 1 unless noted
    bool p;
    std::vector<std::string> calls;
};

TEST(Parser, CommandListTable) {
    const Bytes big = [] {
        Bytes b{0xF0};
        b.insert(b.end(), 65536, 0x01);
        b.push_back(0xF7);
        return b;
    }();
    const ParseCase cases[] = {
        {"running status", {{0x90, 0x3C, 0x7F, 0x00, 0x3E, 0x7F}}, false, {"on 1 60 127", "on 1 62 127"}},
        {"velocity 0 is off", {{0x95, 0x3C, 0x00}}, false, {"off 6 60 0"}},
        {"P=1 continues running status", {{0x92, 0x3C, 0x7F}, {0x3E, 0x7F}}, true, {"on 3 60 127", "on 3 62 127"}},
        {"P=0 drops it", {{0x92, 0x3C, 0x7F}, {0x3E, 0x7F}}, false, {"on 3 60 127"}},
        {"pitch bend centre", {{0xE0, 0x00, 0x40}}, false, {"pb 1 0"}},
        {"program and pressure", {{0xC1, 0x05, 0x00, 0xD1, 0x40}}, false, {"pc 2 5", "at 2 64"}},
        {"sysex split over packets", {{0xF0, 0x01, 0x02, 0xF0}, {0xF7, 0x03, 0xF7}}, false, {"sysex 1 2 3"}},
        {"sysex cancelled", {{0xF0, 0x01, 0xF4}}, false, {}},
        {"real-time inside sysex", {{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, false, {"clock", "sysex 1 2"}},
        {"new F0 drops the old", {{0xF0, 0x01, 0xF0}, {0xF0, 0x02, 0xF7}}, false, {"sysex 2"}},
        {"cut-off message", {{0x90, 0x3C}}, false, {}},
        {"data with no status", {{0x3C, 0x00, 0x7F}}, false, {}},
        {"song position", {{0xF2, 0x01, 0x02}}, false, {"spp 257"}},
        {"sysex of 65536 bytes", {big}, false, {"sysex 1 1 1 1 1 1 1 1 ... (65536)"}},
    };
    for (const ParseCase& c : cases) {
        Parser p;
        for (const Bytes& packet : c.packets) p.parse(packet, false, c.p);
        EXPECT_EQ(p.rec.calls, c.calls) << c.name;
        EXPECT_TRUE(p.rec.exceptions.empty()) << c.name;
    }
}

TEST(Parser, DeltaTimesWithZ) {
    Parser p;
    p.parse({0x81, 0x00, 0x90, 0x3C, 0x7F, 0x05, 0x3E, 0x7F}, true);
    EXPECT_EQ(p.rec.calls, (std::vector<std::string>{"on 1 60 127", "on 1 62 127"}));
}

TEST(Parser, InvalidDataByteReportedOncePerSecond) {
    Parser p;
    p.parse({0xB0, 0x07, 0x80, 0x00, 0x90, 0x3C, 0x7F});
    EXPECT_TRUE(p.rec.calls.empty());
    EXPECT_EQ(p.rec.exceptions, std::vector<Exception>{Exception::ParseException});
    p.now += 999;
    p.parse({0xB0, 0x07, 0x80});
    EXPECT_EQ(p.rec.exceptions.size(), 1u);
    p.now += 1;
    p.parse({0xB0, 0x07, 0x80});
    EXPECT_EQ(p.rec.exceptions.size(), 2u);
}

TEST(Parser, OverlongSysExDroppedWithOneReport) {
    Parser p;
    Bytes b{0xF0};
    b.insert(b.end(), 65537, 0x01);
    b.push_back(0xF7);
    p.parse(b);
    EXPECT_TRUE(p.rec.calls.empty());
    EXPECT_EQ(p.rec.exceptions, std::vector<Exception>{Exception::BufferFullException});
    p.parse({0xF0, 0x05, 0xF7});  // the next message is fine again
    EXPECT_EQ(p.rec.calls, std::vector<std::string>{"sysex 5"});
}

TEST(Parser, CountersFollowLiveMessages) {
    Parser p;
    p.parse({0xB2, 0x7B, 0x00, 0x00, 0xB2, 0x78, 0x00, 0x00, 0xB2, 0x7A, 0x00, 0x00, 0xFE, 0x00, 0xFF});
    EXPECT_EQ(p.rs.controllerCount[2][3], 0);  // cleared by FF
    EXPECT_EQ(p.rs.activeSensingCount, 1);
    EXPECT_EQ(p.rs.resetCount, 1);
    p.parse({0xB2, 0x7B, 0x00});
    EXPECT_EQ(p.rs.controllerCount[2][3], 1);
    EXPECT_EQ(p.rs.controllerCount[2][2], 0);  // 122 is not counted
}

// ---- replay of received journals ----

struct ReplayCase {
    const char* name;
    Bytes journal;
    std::vector<std::string> calls;
};

TEST(Replay, JournalTable) {
    const ReplayCase cases[] = {
        {"chapter C value", {0x20, 0, 1, 0x10, 0x06, 0x40, 0x00, 0x07, 0x64}, {"cc 3 7 100"}},
        {"chapter P with bank", {0x20, 0, 1, 0x00, 0x06, 0x80, 0x0A, 0x85, 0x07}, {"cc 1 0 5", "cc 1 32 7", "pc 1 10"}},
        {"chapter W", {0x20, 0, 1, 0x00, 0x05, 0x10, 0x00, 0x40}, {"pb 1 0"}},
        {"chapter T", {0x20, 0, 1, 0x00, 0x04, 0x02, 0x33}, {"at 1 51"}},
        {"note log Y=0 delivers nothing, Y=1 on",
         {0x20, 0, 1, 0x00, 0x09, 0x08, 0x02, 0xF0, 0x3C, 0x40, 0x3E, 0xC0},
         {"on 1 62 64"}},
        {"offbits", {0x20, 0, 1, 0x00, 0x06, 0x08, 0x00, 0x77, 0x08}, {"off 1 60 0"}},
        {"LOW 15 HIGH 2 stops at N after C",
         {0x20, 0, 1, 0x00, 0x08, 0x48, 0x00, 0x07, 0x01, 0x00, 0xF2},
         {"cc 1 7 1"}},
        {"system journal LENGTH 1 ends the replay", {0x60, 0, 1, 0x00, 0x01, 0x00, 0x04, 0x02, 0x33}, {}},
        {"system journal skipped, then channels", {0x60, 0, 1, 0x20, 0x03, 0x05, 0x00, 0x04, 0x02, 0x33}, {"at 1 51"}},
        {"channel LENGTH past the end", {0x20, 0, 1, 0x00, 0x20, 0x02, 0x33}, {}},
        {"header only", {0x20, 0}, {}},
        {"two channels", {0x21, 0, 1, 0x00, 0x04, 0x02, 0x01, 0x08, 0x04, 0x02, 0x02}, {"at 1 1", "at 2 2"}},
    };
    for (const ReplayCase& c : cases) {
        Recorder r;
        ReceiverState rs;
        replayJournal(c.journal.data(), c.journal.size(), rs, r.h);
        EXPECT_EQ(r.calls, c.calls) << c.name;
    }
}

TEST(Replay, ChapterNWith128Logs) {
    Bytes j{0x20, 0, 1};
    Bytes ch{0x7F, 0xF0};
    for (int n = 0; n < 128; ++n) ch.insert(ch.end(), {static_cast<uint8_t>(n), 0xC0});
    const size_t length = 3 + ch.size();
    j.insert(j.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 0x08});
    j.insert(j.end(), ch.begin(), ch.end());
    Recorder r;
    ReceiverState rs;
    replayJournal(j.data(), j.size(), rs, r.h);
    EXPECT_EQ(r.calls.size(), 128u);
    EXPECT_EQ(r.calls.back(), "on 1 127 64");
}

TEST(Replay, CountedControllerDeliveredOncePerCount) {
    const Bytes j{0x20, 0, 1, 0x00, 0x06, 0x40, 0x00, 0x7B, 0xC3};
    Recorder r;
    ReceiverState rs;
    replayJournal(j.data(), j.size(), rs, r.h);
    replayJournal(j.data(), j.size(), rs, r.h);
    EXPECT_EQ(r.calls, std::vector<std::string>{"cc 1 123 0"});
}

// ---- send-side journal ----

struct Sender {
    ParticipantJournal j;
    uint16_t q = 0;
    // The journal carried by the packet of this message (state before it).
    Bytes send(const Bytes& m) {
        JournalEntry e;
        uint8_t rebuilt[3];
        size_t n;
        if (journalEntryFor(m.data(), m.size(), e, rebuilt, n)) queueEntry(j, e);
        Bytes out;
        buildJournal(j, ++q, out);
        if (checkCache) {  // the bytes kept for unchanged channels are the bytes coded afresh
            ParticipantJournal fresh = j;
            for (auto& c : fresh.coded) c.clear();
            Bytes again;
            buildJournal(fresh, q, again);
            EXPECT_EQ(out, again) << "packet " << q;
        }
        applyPendingEntries(j);
        return out;
    }
    bool checkCache = false;
    Bytes now() {
        Bytes out;
        buildJournal(j, static_cast<uint16_t>(q + 1), out);
        return out;
    }
};

TEST(Journal, NoteCountsCodeLenAnd128) {
    Sender s;
    for (int n = 0; n < 127; ++n) s.send({0x90, static_cast<uint8_t>(n), 0x40});
    Bytes j = s.now();
    ASSERT_GE(j.size(), 8u);
    EXPECT_EQ(j[6] & 0x7F, 127);
    EXPECT_EQ(j[7], 0xF1);
    s.send({0x90, 127, 0x40});
    j = s.now();
    EXPECT_EQ(j[6] & 0x7F, 127);
    EXPECT_EQ(j[7], 0xF0);
    EXPECT_EQ(j.size(), 3u + 3u + 2u + 256u);
}

TEST(Journal, BankAndProgramMoveToChapterP) {
    Sender s;
    s.send({0xB0, 0x00, 0x05});
    s.send({0xB0, 0x20, 0x07});
    s.send({0xC0, 0x0A});
    Bytes j = s.now();
    // channel header, then P [S+10, 0x80+5, 7] and no chapter C.
    EXPECT_EQ(j[5], 0x80);
    EXPECT_EQ(Bytes(j.begin() + 6, j.end()), (Bytes{0x0A, 0x85, 0x07}));
    s.send({0xB0, 0x00, 0x06});
    j = s.now();
    EXPECT_EQ(j[5], 0xC0);  // P and C
    EXPECT_EQ(Bytes(j.begin() + 9, j.end()), (Bytes{0x00, 0x00, 0x06}));
}

TEST(Journal, DataEntryFollowsParameterSelection) {
    Sender s;
    s.send({0xB0, 101, 0});
    s.send({0xB0, 100, 0});
    s.send({0xB0, 6, 12});
    EXPECT_TRUE(s.now().empty());
    s.send({0xB0, 101, 127});
    s.send({0xB0, 100, 127});
    s.send({0xB0, 6, 12});
    Bytes j = s.now();
    EXPECT_EQ(Bytes(j.begin() + 6, j.end()), (Bytes{0x00, 0x06, 0x0C}));
}

TEST(Journal, AllNotesOffClearsChapterNAndCounts) {
    Sender s;
    s.send({0x90, 0x3C, 0x40});
    s.send({0xB0, 123, 0});
    Bytes j = s.now();
    EXPECT_EQ(j[5], 0x40);  // chapter C only
    EXPECT_EQ(Bytes(j.begin() + 6, j.end()), (Bytes{0x00, 0x7B, 0xC1}));
}

TEST(Journal, PitchBendAndPolyPressure) {
    Sender s;
    s.send({0xE0, 0x00, 0x40});
    Bytes j = s.now();
    EXPECT_EQ(Bytes(j.begin() + 5, j.end()), (Bytes{0x10, 0x00, 0x40}));
    Sender t;
    t.send({0xA0, 0x3C, 0x40});
    EXPECT_TRUE(t.now().empty());
}

TEST(Journal, OldItemsCarrySBit) {
    Sender s;
    s.send({0xB0, 0x07, 0x10});
    s.send({0xF8});
    Bytes j = s.now();
    EXPECT_EQ(j[0] & 0x80, 0x80);
    EXPECT_EQ(j[3] & 0x80, 0x80);
    EXPECT_EQ(Bytes(j.begin() + 6, j.end()), (Bytes{0x80, 0x87, 0x10}));
}

// ---- property: every journal restores the state before its packet ----

struct Model {
    std::map<int, int> notes[16];  // note -> velocity
    int controllers[16][128];
    int program[16], pitch[16], pressure[16];
    Model() {
        for (int c = 0; c < 16; ++c) {
            for (int& v : controllers[c]) v = -1;
            program[c] = -1;
            pitch[c] = 0;
            pressure[c] = 0;
        }
    }
    Handlers handlers() {
        Handlers h;
        h.noteOnHandler = [this](uint8_t c, uint8_t n, uint8_t v) { notes[c - 1][n] = v; };
        h.noteOffHandler = [this](uint8_t c, uint8_t n, uint8_t) { notes[c - 1].erase(n); };
        h.controlChangeHandler = [this](uint8_t c, uint8_t k, uint8_t v) {
            const int ch = c - 1;
            if (k == 120 || k >= 123) {
                notes[ch].clear();
                pressure[ch] = 0;
            } else if (k == 121) {
                pitch[ch] = 0;
                pressure[ch] = 0;
            } else if (k != 6 && k != 38 && k != 96 && k != 97 && (k < 98 || k > 101)) {
                controllers[ch][k] = v;
            }
        };
        h.programChangeHandler = [this](uint8_t c, uint8_t p) { program[c - 1] = p; };
        h.pitchBendHandler = [this](uint8_t c, int16_t b) { pitch[c - 1] = b; };
        h.channelPressureHandler = [this](uint8_t c, uint8_t p) { pressure[c - 1] = p; };
        return h;
    }
    bool operator==(const Model& o) const {
        for (int c = 0; c < 16; ++c) {
            if (notes[c] != o.notes[c] || program[c] != o.program[c] || pitch[c] != o.pitch[c] ||
                pressure[c] != o.pressure[c])
                return false;
            // Chapter P codes bank LSB 0 when no controller 32 followed the MSB,
            // so controller 32 is left out of the comparison.
            for (int k = 0; k < 128; ++k)
                if (k != 32 && controllers[c][k] != o.controllers[c][k]) return false;
        }
        return true;
    }
};

struct Receiver {
    Model model;
    ReceiverState rs;
    MidiInState in;
    void live(const Bytes& m) {
        Handlers h = model.handlers();
        bool activity = false;
        int64_t last = 0;
        ParseContext ctx{h, rs, in, 1, activity, last, 0, false};
        parseCommandList(ctx, m.data(), m.size(), false, false);
    }
    void replay(const Bytes& j) {
        Handlers h = model.handlers();
        replayJournal(j.data(), j.size(), rs, h);
    }
};

Bytes randomMessage(std::mt19937& g) {
    auto r = [&](int n) { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, n - 1)(g)); };
    const uint8_t ch = r(3);  // a few channels so that states collide
    static const uint8_t controllers[] = {0, 1, 6, 7, 32, 38, 64, 96, 98, 99, 100, 101, 120, 121, 122, 123, 127};
    switch (r(8)) {
        case 0:
        case 1:
            return {static_cast<uint8_t>(0x90 | ch), r(16), r(3) == 0 ? uint8_t{0} : r(128)};
        case 2:
            return {static_cast<uint8_t>(0x80 | ch), r(16), r(128)};
        case 3:
        case 4: {
            const uint8_t k = controllers[r(sizeof controllers)];
            return {static_cast<uint8_t>(0xB0 | ch), k, r(2) ? r(128) : uint8_t{127}};
        }
        case 5:
            return {static_cast<uint8_t>(0xC0 | ch), r(128)};
        case 6:
            return {static_cast<uint8_t>(0xE0 | ch), r(128), r(128)};
        default:
            return {static_cast<uint8_t>(0xD0 | ch), r(128)};
    }
}

TEST(Journal, EveryJournalRestoresTheStateBeforeItsPacket) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 g(seed);
        Sender sender;
        sender.checkCache = seed <= 5;
        std::vector<Bytes> messages, journals;
        for (int i = 0; i < 300; ++i) {
            messages.push_back(randomMessage(g));
            journals.push_back(sender.send(messages.back()));
        }
        // before[k]: the receiver after live messages 0..k-1.
        Receiver truth;
        std::vector<Receiver> before;
        before.reserve(messages.size() + 1);
        for (size_t k = 0; k < messages.size(); ++k) {
            before.push_back(truth);
            truth.live(messages[k]);
        }
        for (size_t k = 1; k < messages.size(); ++k) {
            // Packet k-1 was lost: replay packet k's journal on the state before it.
            Receiver r = before[k - 1];
            r.replay(journals[k]);
            if (!(r.model == before[k].model)) {
                std::string trail;
                for (size_t i = k >= 6 ? k - 6 : 0; i <= k; ++i) {
                    trail += "\n ";
                    for (uint8_t b : messages[i]) trail += " " + std::to_string(b);
                }
                trail += "\n journal:";
                for (uint8_t b : journals[k]) trail += " " + std::to_string(b);
                FAIL() << "seed " << seed << " packet " << k << trail;
            }
        }
    }
}

}  // namespace

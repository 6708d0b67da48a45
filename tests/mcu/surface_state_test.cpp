// What is kept of each surface as its workstation set it, for a page loaded
// anew: the MIDI of the workstation (and the page's fader moves) against
// the state it leaves, read as the page's surface model reads it; which
// surfaces are kept; the batch's part in it; and the text the page gets.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcu/command_queue.hpp"
#include "mcu/poll.hpp"
#include "mcu/surface_state.hpp"

namespace zoduraz::mcu {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

enum class From { Workstation, Page };

struct Message {
    From from;
    Bytes bytes;
};

Message ws(Bytes b) { return {From::Workstation, std::move(b)}; }
Message page(Bytes b) { return {From::Page, std::move(b)}; }

// An LCD message at `offset` with `text`.
Bytes lcd(uint8_t offset, const std::string& text) {
    Bytes b{0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, offset};
    for (char c : text) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0xF7);
    return b;
}

// A row of the display as `text` padded to its 56 characters.
std::string row(const std::string& text) { return (text + std::string(56, ' ')).substr(0, 56); }

std::vector<uint16_t> faders(std::vector<std::pair<int, uint16_t>> set) {
    std::vector<uint16_t> f(9, 0);
    for (auto [i, v] : set) f[i] = v;
    return f;
}

struct Case {
    const char* what;
    std::vector<Message> messages;
    // The members of the state that the messages leave other than at the
    // start; every member not named stays at its start.
    Json expect;
};

TEST(McuSurfaceState, KeepsWhatTheWorkstationSetAsThePageReadsIt) {
    const Case cases[] = {
        {"nothing", {}, Json::object()},
        {"pitch bends set faders 1-8 and the master",
         {ws({0xE0, 0x7F, 0x7F}), ws({0xE3, 0x00, 0x40}), ws({0xE8, 0x01, 0x02})},
         {{"faders", faders({{0, 16383}, {3, 8192}, {8, 257}})}}},
        {"the last position counts",
         {ws({0xE1, 0x7F, 0x7F}), ws({0xE1, 0x10, 0x20})},
         {{"faders", faders({{1, 4112}})}}},
        {"a pitch bend past the master, or cut short, sets nothing",
         {ws({0xE9, 0x00, 0x40}), ws({0xE0, 0x7F})},
         Json::object()},
        {"note on lights an LED with its velocity, on any channel",
         {ws({0x90, 0x18, 0x7F}), ws({0x93, 0x10, 0x01}), ws({0x90, 0x68, 0x7F})},
         {{"leds", {{16, 1}, {24, 127}, {104, 127}}}}},
        {"note on with velocity 0 and note off put it out",
         {ws({0x90, 0x18, 0x7F}), ws({0x90, 0x10, 0x7F}), ws({0x90, 0x18, 0x00}), ws({0x80, 0x10, 0x40})},
         Json::object()},
        {"a note cut short changes nothing", {ws({0x90, 0x18})}, Json::object()},
        {"LCD text at offset 0 and 56: the upper and the lower row",
         {ws(lcd(0, "Kick   Snare")), ws(lcd(56, "-3.0"))},
         {{"lcdLine0", row("-3.0")}, {"lcdLine1", row("Kick   Snare")}}},
        {"a later text overwrites only its own cells",
         {ws(lcd(0, "Kick   Snare  Bass")), ws(lcd(7, "Tom  "))},
         {{"lcdLine1", row("Kick   Tom    Bass")}}},
        {"text does not run past the row's end, nor into the other row",
         {ws(lcd(50, "1234567890")), ws(lcd(0, std::string(60, 'x')))},
         {{"lcdLine1", std::string(56, 'x')}}},
        {"control characters show as spaces", {ws(lcd(0, std::string{'A', '\x01', 'B'}))}, {{"lcdLine1", row("A B")}}},
        {"offsets past the lower row, other devices and commands, and short texts change nothing",
         {ws(lcd(112, "far")), ws({0xF0, 0x00, 0x00, 0x66, 0x15, 0x12, 0x00, 'X', 0xF7}),
          ws({0xF0, 0x00, 0x00, 0x66, 0x14, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7}),
          ws({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0xF7}), ws({0xF0, 0x00, 0x00, 0x66, 0x14, 0xF7})},
         Json::object()},
        {"meters, V-Pots and clocks are not kept",
         {ws({0xD0, 0x2C}), ws({0xB0, 0x30, 0x15}), ws({0xF8})},
         Json::object()},
        {"the page's fader moves count, its notes and texts do not",
         {ws({0xE0, 0x00, 0x40}), page({0xE0, 0x7F, 0x7F}), page({0x90, 0x68, 0x7F}), page({0x90, 0x18, 0x7F}),
          page(lcd(0, "Page"))},
         {{"faders", faders({{0, 16383}})}}},
        {"the workstation's move after the page's counts",
         {page({0xE2, 0x7F, 0x7F}), ws({0xE2, 0x00, 0x00})},
         Json::object()},
    };
    const Json start = SurfaceState{}.to_json("s");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SurfaceState s;
        for (const Message& m : c.messages) {
            if (m.from == From::Workstation) s.from_workstation(m.bytes.data(), m.bytes.size());
            else s.from_page(m.bytes.data(), m.bytes.size());
        }
        Json expect = start;
        for (const auto& [key, value] : c.expect.items()) expect[key] = value;
        EXPECT_EQ(s.to_json("s").dump(), expect.dump());
    }
}

TEST(McuSurfaceState, ThePageGetsEachKeptSurfaceInTheOrderOfTheIdsWithMembersInByteOrder) {
    SurfaceStates states;
    EXPECT_EQ(states.snapshot().dump(), "[]");
    states.open("mcu-2");
    states.open("mcu-1");
    const Bytes bend{0xE0, 0x00, 0x40}, led{0x90, 0x18, 0x7F}, name = lcd(0, "Kick");
    states.from_workstation("mcu-1", bend.data(), bend.size());
    states.from_workstation("mcu-1", led.data(), led.size());
    states.from_workstation("mcu-1", name.data(), name.size());
    const std::string blank(56, ' ');
    EXPECT_EQ(states.snapshot().dump(), R"([{"coreId":"mcu-1","faders":[8192,0,0,0,0,0,0,0,0],"lcdLine0":")" + blank +
                                            R"(","lcdLine1":")" + row("Kick") + R"(","leds":[[24,127]]},)" +
                                            R"({"coreId":"mcu-2","faders":[0,0,0,0,0,0,0,0,0],"lcdLine0":")" + blank +
                                            R"(","lcdLine1":")" + blank + R"(","leds":[]}])");
}

// Only surfaces whose session this module opened are kept; one whose
// workstation went away is blank, one whose session ended is gone.
TEST(McuSurfaceState, KeepsASurfaceFromItsConnectUntilItsDisconnect) {
    SurfaceStates states;
    const Bytes led{0x90, 0x18, 0x7F};
    const auto leds = [&](const std::string& id) -> Json {
        for (const auto& s : states.snapshot())
            if (s["coreId"] == id) return s["leds"];
        return nullptr;
    };
    states.from_workstation("never", led.data(), led.size());
    states.from_page("never", {0xE0, 0x7F, 0x7F});
    EXPECT_EQ(states.snapshot().size(), 0u) << "a surface never opened";

    states.open("a");
    states.from_workstation("a", led.data(), led.size());
    states.open("a");  // connected again: the session goes on
    EXPECT_EQ(leds("a"), Json::parse("[[24,127]]"));
    states.clear("a");  // its workstation went away
    EXPECT_EQ(leds("a"), Json::array());
    states.from_workstation("a", led.data(), led.size());
    states.forget("a");
    EXPECT_EQ(leds("a"), nullptr);
    states.clear("a");
    states.from_workstation("a", led.data(), led.size());
    EXPECT_EQ(states.snapshot().size(), 0u);
}

// A session layer that takes every Connect but the one for "refused".
SessionLayer taking_layer() {
    return SessionLayer{
        [](const char* slot, const char*, int, const char*) { return std::string(slot) == "refused" ? -1 : 0; },
        [](const char*) {},
        [](const char*, const uint8_t*, std::size_t) {},
        [] { return 0; },
        [] { return 0; },
        [] { return 0; },
        [](const char*, int) {},
    };
}

TEST(McuSurfaceState, TheBatchKeepsTakenConnectsAndThePagesFaderMovesAndForgetsDisconnects) {
    SurfaceStates states;
    std::deque<McuCommand> batch{
        Connect{"a", "127.0.0.1", "n", 5004}, Connect{"refused", "127.0.0.1", "n", 5004},
        Connect{"b", "127.0.0.1", "n", 5004}, Send{"a", {0xE0, 0x7F, 0x7F}},
        Send{"b", {0xE0, 0x7F, 0x7F}},        Disconnect{"b"},
        Send{"refused", {0xE0, 0x7F, 0x7F}},
    };
    EXPECT_TRUE(run_batch(
        batch, taking_layer(), [](const std::string&, const std::string&) {}, nullptr, &states));
    const Json kept = states.snapshot();
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    EXPECT_EQ(kept[0]["coreId"], "a");
    EXPECT_EQ(kept[0]["faders"][0], 16383);
}

}  // namespace
}  // namespace zoduraz::mcu

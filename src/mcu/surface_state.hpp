#pragma once
// What each surface shows as its workstation last set it: the LCD text of
// every cell, every fader's position and every lit LED. A workstation
// sends a surface only what changes, and one that is already on ignores a
// second greeting, so a page loaded again (after its web process ended)
// would show a blank desk and send a fader from its -inf cap on the first
// touch; it asks for these instead and draws from them. Meters, V-Pot
// rings and the time code are not kept: the page draws no V-Pots or time
// code, and its meters start dark until the workstation's next levels,
// which it sends for as long as it plays.
//
// The MIDI is read as the page's surface model reads it
// (ui/src/modes/mcuModel.ts), so a page that starts from a surface's state
// shows what it would show had it seen every message itself.
//
// Promises:
// - Only surfaces whose session this module opened are kept: `open` on a
//   Connect the session layer took, `forget` on a Disconnect, so no more
//   than the session slots are ever kept, whatever the page sends.
// - The poll thread writes, any thread reads a snapshot: one mutex, held
//   only for one message's change or one copy, never while an event is
//   emitted or a session runs. A change is made before its event is
//   emitted, so a snapshot holds at least every message the page has been
//   handed before it asked (a later one that it already holds is the same
//   value again).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoduraz::mcu {

// One surface as its workstation set it.
struct SurfaceState {
    static constexpr std::size_t kFaders = 9;  // strips 1-8, the master
    static constexpr std::size_t kLcdRow = 56;

    // 14-bit positions, the master last.
    std::array<uint16_t, kFaders> faders{};
    // The last note-on velocity of each note (an LED, a touch), 0 when off.
    std::array<uint8_t, 128> velocity{};
    // The upper row (display offsets 0-55) and the lower one (56-111).
    std::string lcd_upper = std::string(kLcdRow, ' ');
    std::string lcd_lower = std::string(kLcdRow, ' ');

    // One complete MIDI message from the workstation.
    void from_workstation(const uint8_t* bytes, std::size_t length);
    // One message the page sent: its fader moves count (the workstation
    // does not send back the position a surface moved it to); its notes are
    // presses and touches, not LEDs, and change nothing.
    void from_page(const uint8_t* bytes, std::size_t length);

    // {"coreId", "faders": [9 positions], "lcdLine0": lower row, "lcdLine1":
    // upper row, "leds": [[note, velocity], ...] of the notes that are on},
    // members in the byte order of their names, the rows named as the
    // page's model names them.
    nlohmann::ordered_json to_json(const std::string& coreId) const;
};

// Every surface's state, by surface id.
class SurfaceStates {
public:
    // A Connect the session layer took: the surface is kept from now on
    // (a surface kept already keeps what it has: its session goes on).
    void open(const std::string& coreId);
    // The surface's session ended here: nothing of it is kept.
    void forget(const std::string& coreId);
    // The surface's workstation went away: what it had set is gone.
    void clear(std::string_view coreId);
    void from_workstation(std::string_view coreId, const uint8_t* bytes, std::size_t length);
    void from_page(const std::string& coreId, const std::vector<uint8_t>& bytes);

    // Every kept surface in the order of their ids, as SurfaceState::to_json.
    nlohmann::ordered_json snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SurfaceState, std::less<>> surfaces_;
};

}  // namespace zoduraz::mcu

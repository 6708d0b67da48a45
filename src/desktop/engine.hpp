#pragma once
// The engine thread "desktop-audio": lists the inputs, builds the shared
// state, opens the outputs and inputs, then runs rounds of about 40 ms that
// apply output requests, watch for lost devices, turn the peaks into
// displayed levels and report "desktop:event" state and levels events.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/records.hpp"
#include "platform/audio.hpp"

namespace zoduraz::desktop {

inline constexpr const char* kEventName = "desktop:event";

using EmitFn = std::function<void(const nlohmann::json&)>;

// The engine thread's body; its whole result is the events it emits.
void desktop_engine_thread(const std::string& coreId, std::shared_ptr<DesktopControl> control, const EmitFn& emit,
                           std::shared_ptr<platform::audio::Host> host);

// The state event: without `streams` the form without an engine.
nlohmann::json desktop_state_snapshot(const std::string& coreId, const EngineStreams* streams, bool scanning,
                                      const std::string& error);

// A fader value or level in dB as reported: rounded to 0.1 dB, halves away
// from zero.
double desktop_round_tenth(float value);

// Emits the event through the application handle of the desktop mixer;
// dropped while the handle has not been stored.
void desktop_emit_event(const nlohmann::json& event);

}  // namespace zoduraz::desktop

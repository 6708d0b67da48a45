#pragma once
// Desktop mixer, back-end half: the computer's own audio inputs mixed
// through their faders and ON keys onto a programme output (PGM), lit PFL
// keys onto a separate PFL output, with meters and device loss reported as
// the event "desktop:event" (see engine.hpp and state.md).
//
// Promises:
// - At most one desktop session in the process: desktop_connect for the
//   surface that runs it restarts the engine, another surface gets "busy"
//   while the engine thread runs; an engine that ended by itself is
//   replaced without "busy".
// - Every command holds the session lock for its whole body, so desktop
//   commands run one after another; connect and disconnect join the engine
//   thread (at most one round of about 40 ms plus its work).
// - desktop_send and desktop_set_outputs never wait for audio: they store
//   values in atomic cells that the audio callbacks read from their next
//   block on, and leave output changes for the engine's next round.
// - The audio itself never passes through the engine thread, and the
//   audio callbacks never allocate, log or wait for anything but the short
//   FIFO locks.
// - Events go through the handle given to desktop_init; before it nothing
//   is emitted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/outcome.hpp"
#include "platform/audio.hpp"

namespace zoduraz::desktop {

// The log target of every record of the mixer.
inline constexpr const char* kLogTarget = "korvane_zoduraz_lib::desktop";

// Once, from the setup hook: the handle for "desktop:event" (the first one
// given stays).
void desktop_init(const AppHandle& app);

base::ErrorText desktop_connect(const std::string& coreId, const std::string& pgm, const std::string& pfl,
                                bool pgmOnPfl, std::uint32_t bufferFrames);
void desktop_disconnect(const std::string& coreId);
// A page that comes back after its document went takes the running engine
// over as it plays: when `coreId` owns the session and its engine thread
// runs, the engine's state is sent again (within one round; an engine still
// starting sends it when it runs) and the answer is true. The engine, its
// streams and its strips stay as they are. Otherwise false: the page
// connects anew.
bool desktop_take_over(const std::string& coreId);
void desktop_set_outputs(const std::string& coreId, const std::string& pgm, const std::string& pfl, bool pgmOnPfl,
                         std::uint32_t bufferFrames);
base::ErrorText desktop_send(const std::string& coreId, const std::string& text);
// The output devices [{channels, isDefault, name, rate}], or the device
// layer's error text.
base::Outcome<nlohmann::json> desktop_output_devices();

// At the application's exit: asks a running engine to stop and waits for it
// at most `wait`, so that its streams are closed cleanly; it never waits for
// the session lock.
void desktop_shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds{500});

// The audio device layer in use (PulseAudio unless replaced); tests put a
// fake host in its place before they connect.
void desktop_set_host(std::shared_ptr<platform::audio::Host> host);
std::shared_ptr<platform::audio::Host> desktop_host();

// Tests: whether a session is stored, and whether its engine thread runs.
bool desktop_session_stored();
bool desktop_engine_running();

}  // namespace zoduraz::desktop

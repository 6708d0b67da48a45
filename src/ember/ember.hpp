#pragma once
// Ember+ core link, back-end half: one Ember+ consumer session per surface
// (ember_client's EmberPlusClient, a worker thread each) to a DHD or Lawo
// core over TCP. The page writes through ember_send; every state change of
// a session comes back as the event "ember:event", whose payload is one
// EmberStateEvent JSON text {"type":"state","coreId",...,"faders":[...]}.
//
// Promises:
// - ember_connect replaces the surface's session and ember_disconnect ends
//   it; neither waits for the old worker, which is stopped and joined off
//   the command thread, and nothing of the old session reaches the page
//   after the call has returned.
// - A write for an unknown surface or channel is dropped; a channel number
//   outside the 32-bit signed range is refused, never cut to another
//   channel.
// - ember_shutdown, run from the exit path, stops and joins every session
//   before the process tears down.
// Session states: ember_client/state.md; this module's: state.md.

#include <optional>
#include <string>

#include "base/app_handle.hpp"
#include "base/outcome.hpp"

namespace zoduraz::ember {

inline constexpr const char* kEventName = "ember:event";
// The log target of this link's own records, and the one of the lines the
// Ember+ consumer writes.
inline constexpr const char* kLogTarget = "korvane_zoduraz_lib::ember";
inline constexpr const char* kConsumerLogTarget = "ember";

// Once, from the setup hook: the handle for "ember:event", the consumer's
// callbacks, the site configuration and the Lawo MF-key names.
void ember_init(const AppHandle& app);

// Each gives an error text, or nothing for success.
base::ErrorText ember_connect(const std::string& coreId, const std::string& addr);
base::ErrorText ember_disconnect(const std::string& coreId);
// text: {"type":"setFader"|"setOn"|"setPfl","ch":n,"value":v}.
base::ErrorText ember_send(const std::string& coreId, const std::string& text);

// A page that comes back after its document went takes the surface's
// session over as it is: when `coreId` has a session to `addr` (the text
// its ember_connect had), its state is reported again as it stands (one
// "ember:event", unless the session has not reported yet: then its first
// report is still to come) and the answer is true; nothing is asked of the
// provider. Otherwise false: the page connects anew.
bool ember_take_over(const std::string& coreId, const std::string& addr);

// Stops and joins every session; later connects do nothing.
void ember_shutdown();

}  // namespace zoduraz::ember

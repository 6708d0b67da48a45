#pragma once
// The message of desktop_send ({type, ch, value}) applied to the strips of
// a running engine. The checks run in this order: "ch required" (ch must be
// a whole number without sign, fraction or exponent), "no such channel",
// "unknown message type '{type}'".

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/outcome.hpp"
#include "desktop/records.hpp"

namespace zoduraz::desktop {

base::ErrorText desktop_apply_message(DesktopEngineState& state, const nlohmann::json& msg);

}  // namespace zoduraz::desktop

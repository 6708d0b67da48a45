#include "desktop/message.hpp"

#include <algorithm>
#include <cmath>

namespace zoduraz::desktop {

base::ErrorText desktop_apply_message(DesktopEngineState& state, const nlohmann::json& msg) {
    std::string type;
    if (msg.is_object()) {
        auto t = msg.find("type");
        if (t != msg.end() && t->is_string()) type = t->get<std::string>();
    }
    // A whole number without sign, fraction or exponent: only those parse
    // as an unsigned number.
    const nlohmann::json* ch = nullptr;
    if (msg.is_object()) {
        auto c = msg.find("ch");
        if (c != msg.end()) ch = &*c;
    }
    if (!ch || !ch->is_number_unsigned()) return std::string("ch required");
    const std::uint64_t index = ch->get<std::uint64_t>();
    const std::size_t n = state.channels.size();
    if (index > n) return std::string("no such channel");
    DesktopChannel& strip = index < n ? *state.channels[index] : state.master;
    const nlohmann::json* value = nullptr;
    auto v = msg.find("value");
    if (v != msg.end()) value = &*v;

    if (type == "setOn") {
        strip.on.store(value && value->is_boolean() && value->get<bool>(), std::memory_order_relaxed);
    } else if (type == "setPfl") {
        if (index < n) strip.pfl.store(value && value->is_boolean() && value->get<bool>(), std::memory_order_relaxed);
    } else if (type == "setFader") {
        float db = -60.0f;
        if (value && value->is_number()) {
            const float f = static_cast<float>(value->get<double>());
            db = std::isfinite(f) ? std::clamp(f, -60.0f, 10.0f) : -60.0f;
        }
        strip.fader.store(db, std::memory_order_relaxed);
    } else {
        return "unknown message type '" + type + "'";
    }
    return std::nullopt;
}

}  // namespace zoduraz::desktop

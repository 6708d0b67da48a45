#include "dhd/event.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/page_events.hpp"

namespace zoduraz::dhd {
namespace {

nlohmann::json head(const std::string& coreId, std::uint64_t session, const char* type) {
    return {{"coreId", coreId}, {"session", session}, {"type", type}};
}

void mask(nlohmann::json& j) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "token") it.value() = "***";
            else mask(it.value());
        }
    } else if (j.is_array()) {
        for (auto& v : j) mask(v);
    }
}

}  // namespace

std::string connected_text(const std::string& coreId, std::uint64_t session) {
    return base::event_text(head(coreId, session, "connected"));
}

std::string message_text(const std::string& coreId, std::uint64_t session, const std::string& text) {
    auto j = head(coreId, session, "message");
    j["text"] = text;
    return base::event_text(j);
}

std::string disconnected_text(const std::string& coreId, std::uint64_t session,
                              const std::optional<std::string>& error) {
    auto j = head(coreId, session, "disconnected");
    if (error) j["error"] = *error;
    return base::event_text(j);
}

std::string loggable_frame(std::string_view frame) {
    // An escaped key ("\u0074oken") is caught by parsing too.
    if (frame.find("token") == std::string_view::npos && frame.find("\\u") == std::string_view::npos)
        return std::string(frame);
    // The depth-limited reader: masking and printing walk the value
    // recursively. The parser's own error text is not used, as it quotes
    // what it last read (which may be the token).
    auto j = base::parse_json(frame);
    if (!j) {
        bool deep = base::json_nesting_depth(frame, base::kJsonMaxDepth) > base::kJsonMaxDepth;
        return "<" + std::to_string(frame.size()) + " bytes withheld: " +
               (deep ? "JSON nested deeper than " + std::to_string(base::kJsonMaxDepth) + " levels"
                     : "unreadable JSON") +
               ">";
    }
    mask(*j);
    return base::event_text(*j);
}

}  // namespace zoduraz::dhd

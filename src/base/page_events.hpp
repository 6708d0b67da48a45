#pragma once
// What a producer of the page's events shares with the stream that holds
// them for the page: the event's text (event_text), the stream it belongs to
// and whether it is a snapshot (EmitKey), and what of a stream the page has
// not taken yet (Backlog) with the bound a producer of ordered events keeps
// within. The stream itself is the shell's (app/page_stream.hpp).

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace zoduraz::base {

struct EmitKey {
    std::string stream;
    // Empty: an ordered event. Otherwise the kind of snapshot ("state").
    std::string snapshot;
};

// The bound a producer of ordered events keeps its stream within.
inline constexpr std::size_t kStreamBoundEvents = 1024;
inline constexpr std::size_t kStreamBoundBytes = std::size_t{16} << 20;

struct Backlog {
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Over the bound, the producer reads nothing more from its peer until
    // the page has taken enough. A producer of small events the page is slow
    // to run may keep its stream within fewer of them.
    bool over_bound(std::size_t events = kStreamBoundEvents) const {
        return count > events || bytes > kStreamBoundBytes;
    }
};

// The text of an event that the links hand to the page as a JSON string
// value: `event` as compact JSON, members in the order the value keeps them
// (nlohmann::json: the byte order of their names), numbers as nlohmann
// writes them (-60.0, -0.0), non-ASCII characters as they are, ill-formed
// UTF-8 replaced by U+FFFD by the rule of zoduraz_text/utf8.hpp.
std::string event_text(const nlohmann::json& event);

}  // namespace zoduraz::base

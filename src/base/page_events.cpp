#include "base/page_events.hpp"

namespace zoduraz::base {

std::string event_text(const nlohmann::json& event) {
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zoduraz::base

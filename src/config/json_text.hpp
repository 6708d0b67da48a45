#pragma once
// The JSON text of settings.json: two spaces per level, one member or
// element per line, members in ascending byte order of their names, "{}"
// and "[]" for empty containers, minimal string escapes, integers as
// integers, other numbers in their shortest round-trip form, and no line
// feed after the last bracket.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zoduraz::config {

std::string write_json_text(const nlohmann::json& value);

// One JSON value with only spaces, tabs, CR and LF around it (no byte-order
// mark, no comments), nested at most base::kJsonMaxDepth levels; nullopt
// when the text is anything else, with why in `reason` when given.
std::optional<nlohmann::json> read_json_text(std::string_view text, std::string* reason = nullptr);

}  // namespace zoduraz::config

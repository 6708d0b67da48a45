#pragma once
// Parsing JSON text that comes from outside the program (files, the page,
// peers). The text's nesting depth is checked before it is parsed, so that
// a hostile or broken document cannot exhaust the stack of whoever copies,
// walks or prints the value later; every failure comes back as a reason,
// never as an exception.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zoduraz::base {

// Far above any document of this program or any peer's message.
inline constexpr size_t kJsonMaxDepth = 128;

// Deepest nesting of arrays and objects in `text` (brackets inside strings
// do not count). Linear, no allocation; meaningful only for JSON-like text.
size_t json_nesting_depth(std::string_view text, size_t stop_after = SIZE_MAX);

// One JSON value (nlohmann's grammar, no comments). nullopt on failure with
// the reason in `error` when given: the parser's text, or
// "JSON nested deeper than {max_depth} levels".
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr,
                                         size_t max_depth = kJsonMaxDepth);

}  // namespace zoduraz::base

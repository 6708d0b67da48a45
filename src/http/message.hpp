#pragma once
// Inside the HTTP client: reading a gathered response without copying it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "http/http.hpp"

namespace zoduraz::http {

// parse_response on a buffer that is taken over (the body keeps its bytes).
std::optional<Response> take_response(std::string&& raw);

// The status of a header block (status line through CR LF CR LF): the
// second blank-separated piece of its first line as a 16-bit number.
std::optional<std::uint16_t> read_status(std::string_view head);

}  // namespace zoduraz::http

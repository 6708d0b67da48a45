#pragma once
// Inside the HTTP client: reading a gathered response without copying it.

#include <optional>
#include <string>

#include "http/http.hpp"

namespace zoduraz::http {

// parse_response on a buffer that is taken over (the body keeps its bytes).
std::optional<Response> take_response(std::string&& raw);

}  // namespace zoduraz::http

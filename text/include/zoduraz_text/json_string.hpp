#pragma once
// The JSON string that carries a text, written by hand where a whole JSON
// value would cost too much. Plain C++, no dependency.

#include <string>
#include <string_view>

namespace zoduraz::text {

// Appends `text` to `out` as a JSON string: quoted, with ", \\ and the
// control characters escaped (\b \t \n \f \r, the rest as \u00XX), and
// ill-formed UTF-8 repaired as utf8_lossy does.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zoduraz::text

#pragma once
// The shell's own text rules: Unicode white-space trimming of the texts it
// reads from files and the system, and the NUL check of a text handed down
// as a NUL-terminated one. UTF-8 checks, repair and the JSON string writer
// are zoduraz_text's (zoduraz_text/utf8.hpp, json_string.hpp).

#include <string_view>

namespace zoduraz::base {

// True for the code points that count as white space: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 (not U+FEFF).
bool is_unicode_space(char32_t c);

// `s` (valid UTF-8) without leading and trailing white space.
std::string_view trim_unicode(std::string_view s);

// `s` without the leading and trailing code points for which `blank` is
// true; an ill-formed part stops the trim on its side.
std::string_view trim_code_points(std::string_view s, bool (*blank)(char32_t));

// True when `s` holds a NUL byte, which a NUL-terminated text cannot carry.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace zoduraz::base

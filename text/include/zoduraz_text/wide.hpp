#pragma once
// UTF-16 and UTF-32 text as Windows editors save it ("Unicode" in Notepad,
// "UTF-32" in a few others), turned into the UTF-8 that every other part of
// the program reads, and back. Plain C++, no dependency.

#include <string>
#include <string_view>

namespace zoduraz::text {

// The byte order of the 16- or 32-bit code units.
enum class ByteOrder { little, big };

// Appends the UTF-8 form of `cp`, a Unicode scalar value (not a surrogate,
// at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Appends to `out` the UTF-8 of the UTF-16 code units in `bytes` (no
// byte-order mark expected: one at the start is the character U+FEFF).
// Each code unit that is not part of a well-formed character (a lone
// surrogate) and a last byte that makes no whole code unit are appended as
// `bad` instead. Gives true when nothing was ill-formed.
bool utf16_to_utf8(std::string_view bytes, ByteOrder order, std::string& out, std::string_view bad = "\xEF\xBF\xBD");

// The UTF-16 code units of `utf8`, well-formed UTF-8, in `order`; an
// ill-formed part becomes U+FFFD.
std::string utf8_to_utf16(std::string_view utf8, ByteOrder order);

// As utf16_to_utf8 for UTF-32: a code unit that is a surrogate or above
// U+10FFFF, and the last one to three bytes that make no whole unit, are
// appended as `bad`.
bool utf32_to_utf8(std::string_view bytes, ByteOrder order, std::string& out, std::string_view bad = "\xEF\xBF\xBD");

// The UTF-32 code units of `utf8` in `order`; an ill-formed part becomes
// U+FFFD.
std::string utf8_to_utf32(std::string_view utf8, ByteOrder order);

}  // namespace zoduraz::text

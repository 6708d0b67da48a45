#pragma once
#include <string>
#include <string_view>

namespace rtpmidi {

// The text with every invalid UTF-8 sequence (including overlong forms,
// surrogates and a sequence cut off at the end) replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view in);

// The longest prefix of at most maxBytes that does not split a character.
std::string_view cutUtf8(std::string_view in, size_t maxBytes);

}  // namespace rtpmidi

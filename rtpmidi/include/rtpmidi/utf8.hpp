#pragma once
#include <string>
#include <string_view>

namespace rtpmidi {

// The longest prefix of at most maxBytes that does not split a character.
std::string_view cutUtf8(std::string_view in, size_t maxBytes);

}  // namespace rtpmidi

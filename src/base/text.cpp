#include "base/text.hpp"

#include "zoduraz_text/utf8.hpp"

namespace zoduraz::base {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) { return trim_code_points(s, is_unicode_space); }

std::string_view trim_code_points(std::string_view s, bool (*blank)(char32_t)) {
    char32_t cp;
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = text::decode_utf8(s, begin, cp);
        if (n == 0 || !blank(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        size_t start = begin + text::utf8_boundary(s.substr(begin), end - 1 - begin, text::CutToward::start);
        size_t n = text::decode_utf8(s, start, cp);
        if (n != end - start || !blank(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace zoduraz::base

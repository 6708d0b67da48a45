/*
 * Holds the UTF-8 rules: a strict decoder, and the validity check and lossy repair that walk a
 * string with it. Repair copies what decodes and asks a helper how many bytes one replacement
 * covers. Cutting does not decode at all; it only looks for continuation bytes, so it also works
 * on ill-formed text.
 */
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::text {
namespace {

// Length of the ill-formed run at `i` that one U+FFFD replaces: the maximal
// prefix of a valid sequence, at least one byte.
size_t bad_run(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the longest possible run; a stray continuation byte or an impossible lead
    // such as C0 stands alone.
    size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    size_t k = 1;
    while (k < n && i + k < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            // These leads narrow the second byte to exclude overlongs, surrogates and values above
            // U+10FFFF. ED A0 80 therefore makes three runs of one byte.
            if (c == 0xE0) lo = 0xA0;
            else if (c == 0xED) hi = 0x9F;
            else if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
        ++k;
    }
    return k;
}

}  // namespace

// Reads `s[i]` at once, so `i` must be below the size; `out` is written only on success.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    size_t n;
    char32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the minimum 0x800 for
    // three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return n;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_utf8(s, i, cp);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad_run(s, i);
        }
    }
    return out;
}

size_t utf8_boundary(std::string_view s, size_t n, CutToward toward) {
    if (n > s.size()) n = s.size();
    auto inside = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // For E2 82 AC cut at 2, the start is 0 and the end is 3.
    for (int k = 0; k < 3 && inside(n); ++k) {
        if (toward == CutToward::end) ++n;
        else if (n > 0) --n;
        else break;
    }
    return n;
}

std::string_view utf8_cut(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    return s.substr(0, utf8_boundary(s, max_bytes, CutToward::start));
}

}  // namespace zoduraz::text

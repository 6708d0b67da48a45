/*
 * Converts between UTF-16 bytes in either order and UTF-8. Towards UTF-8, code units are read one
 * by one, surrogate pairs are joined and the result is encoded; the other way, code points are
 * decoded and those above U+FFFF are split into pairs. Nothing is kept between calls, so a pair
 * divided over two buffers is not joined.
 */
#include "zoduraz_text/utf16.hpp"

#include "zoduraz_text/utf8.hpp"

namespace zoduraz::text {
namespace {

// Reads two bytes, so the caller must keep `i + 1` inside `b`.
char32_t unit_at(std::string_view b, size_t i, Utf16Order order) {
    auto hi = static_cast<unsigned char>(b[order == Utf16Order::big ? i : i + 1]);
    auto lo = static_cast<unsigned char>(b[order == Utf16Order::big ? i + 1 : i]);
    return (char32_t(hi) << 8) | lo;
}

void put_unit(std::string& out, char32_t u, Utf16Order order) {
    char hi = static_cast<char>((u >> 8) & 0xFF), lo = static_cast<char>(u & 0xFF);
    if (order == Utf16Order::big) {
        out += hi;
        out += lo;
    } else {
        out += lo;
        out += hi;
    }
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool utf16_to_utf8(std::string_view bytes, Utf16Order order, std::string& out, std::string_view bad) {
    bool well_formed = true;
    // Clears the lowest bit: 5 bytes give 4, and the odd last byte is dealt with after the loop.
    const size_t whole = bytes.size() & ~size_t(1);
    out.reserve(out.size() + whole);
    for (size_t i = 0; i < whole; i += 2) {
        char32_t u = unit_at(bytes, i, order);
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < whole) {
            char32_t low = unit_at(bytes, i + 2, order);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
                // = U+1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Only this unit is consumed, so a normal character after a lone high surrogate is still
        // converted.
        if (u >= 0xD800 && u <= 0xDFFF) {
            out += bad;
            well_formed = false;
            continue;
        }
        append_utf8(out, u);
    }
    if (whole != bytes.size()) {
        out += bad;
        well_formed = false;
    }
    return well_formed;
}

std::string utf8_to_utf16(std::string_view utf8, Utf16Order order) {
    std::string out;
    out.reserve(utf8.size() * 2);
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0xFFFD;
        size_t n = decode_utf8(utf8, i, cp);
        if (n == 0) {
            // A failed decode moves on by one byte, without which the loop would never end.
            cp = 0xFFFD;
            n = 1;
        }
        i += n;
        if (cp >= 0x10000) {
            put_unit(out, 0xD800 + ((cp - 0x10000) >> 10), order);
            put_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), order);
        } else {
            put_unit(out, cp, order);
        }
    }
    return out;
}

}  // namespace zoduraz::text

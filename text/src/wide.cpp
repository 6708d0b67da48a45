/*
 * Converts UTF-16 and UTF-32 bytes, in either byte order, to UTF-8 and back. Towards UTF-8, whole
 * code units are assembled from bytes, checked and encoded, while ill-formed units and leftover
 * bytes become the caller's replacement and turn the result false. The way back shares one
 * decoding loop that hands each code point to a writer for the wanted width. Output is appended,
 * so earlier content of the buffer stays.
 */
#include "zoduraz_text/wide.hpp"

#include "zoduraz_text/utf8.hpp"

namespace zoduraz::text {
namespace {

char32_t unit_at(std::string_view b, size_t i, ByteOrder order) {
    auto hi = static_cast<unsigned char>(b[order == ByteOrder::big ? i : i + 1]);
    auto lo = static_cast<unsigned char>(b[order == ByteOrder::big ? i + 1 : i]);
    return (char32_t(hi) << 8) | lo;
}

void put_unit(std::string& out, char32_t u, ByteOrder order) {
    char hi = static_cast<char>((u >> 8) & 0xFF), lo = static_cast<char>(u & 0xFF);
    if (order == ByteOrder::big) {
        out += hi;
        out += lo;
    } else {
        out += lo;
        out += hi;
    }
}

// Takes the most significant byte first in both orders; the caller must keep `i + 3` inside `b`.
char32_t unit32_at(std::string_view b, size_t i, ByteOrder order) {
    char32_t u = 0;
    for (size_t k = 0; k < 4; ++k) {
        auto byte = static_cast<unsigned char>(b[order == ByteOrder::big ? i + k : i + 3 - k]);
        u = (u << 8) | byte;
    }
    return u;
}

void put_unit32(std::string& out, char32_t u, ByteOrder order) {
    for (size_t k = 0; k < 4; ++k) {
        // The shift runs 24, 16, 8, 0 for big-endian and 0, 8, 16, 24 for little-endian.
        const size_t shift = order == ByteOrder::big ? 24 - 8 * k : 8 * k;
        out += static_cast<char>((u >> shift) & 0xFF);
    }
}

// Each code point of `utf8`, an ill-formed part as U+FFFD.
template <typename F>
void for_each_code_point(std::string_view utf8, F&& f) {
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0xFFFD;
        size_t n = decode_utf8(utf8, i, cp);
        if (n == 0) {
            // Each byte at which decoding fails yields its own U+FFFD, so E2 82 41 gives two of
            // them and then A.
            cp = 0xFFFD;
            n = 1;
        }
        i += n;
        f(cp);
    }
}

}  // namespace

// The lead byte's high bits tell the length and each later byte holds six bits: U+20AC becomes E2
// 82 AC. Surrogates are not rejected here, so callers filter them out first.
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

bool utf16_to_utf8(std::string_view bytes, ByteOrder order, std::string& out, std::string_view bad) {
    bool well_formed = true;
    const size_t whole = bytes.size() & ~size_t(1);
    // Only an estimate: a single two-byte unit can need three bytes of UTF-8, and the string then
    // grows by itself.
    out.reserve(out.size() + whole);
    for (size_t i = 0; i < whole; i += 2) {
        char32_t u = unit_at(bytes, i, order);
        // The second test keeps the read of the low surrogate within the whole units.
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < whole) {
            char32_t low = unit_at(bytes, i + 2, order);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low surrogate, on top of the loop's own step.
                i += 2;
                continue;
            }
        }
        // Reached by a low surrogate on its own or a high one with no partner.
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

std::string utf8_to_utf16(std::string_view utf8, ByteOrder order) {
    std::string out;
    // Always enough: each step uses at least one byte per two-byte unit it writes.
    out.reserve(utf8.size() * 2);
    for_each_code_point(utf8, [&](char32_t cp) {
        if (cp >= 0x10000) {
            // The offset from 0x10000 has twenty bits, ten per surrogate: U+1F600 leaves 0xF600,
            // giving D83D and DE00.
            put_unit(out, 0xD800 + ((cp - 0x10000) >> 10), order);
            put_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), order);
        } else {
            put_unit(out, cp, order);
        }
    });
    return out;
}

bool utf32_to_utf8(std::string_view bytes, ByteOrder order, std::string& out, std::string_view bad) {
    bool well_formed = true;
    // Rounds down to a multiple of four; 10 bytes give 8, and the last two together add one `bad`.
    const size_t whole = bytes.size() & ~size_t(3);
    out.reserve(out.size() + whole / 2);
    for (size_t i = 0; i < whole; i += 4) {
        char32_t u = unit32_at(bytes, i, order);
        // Such values must not reach append_utf8, which would encode them without complaint.
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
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

std::string utf8_to_utf32(std::string_view utf8, ByteOrder order) {
    std::string out;
    // One byte of input yields at most one four-byte unit, so this never falls short.
    out.reserve(utf8.size() * 4);
    for_each_code_point(utf8, [&](char32_t cp) { put_unit32(out, cp, order); });
    return out;
}

}  // namespace zoduraz::text

#pragma once
// UTF-8 rules for every text that comes from outside (files written by hand
// or by the system, peers, the network): decoding, validity and lossy
// repair, and the cut at a character boundary. Plain C++, no dependency.

#include <cstddef>
#include <string>
#include <string_view>

namespace zoduraz::text {

// The length of the well-formed sequence that starts at byte `i` of `s`
// (1 to 4), with its code point in `out`; 0 when the bytes there are
// ill-formed (overlongs, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// `s` with every ill-formed part replaced by U+FFFD: one U+FFFD for each
// maximal subpart of a sequence (the longest start of a well-formed sequence
// that breaks off, or else a single byte), as the Unicode standard
// recommends. "\xE2\x82A" gives "\uFFFDA", "\xC0\xAF" two U+FFFD; nlohmann's
// replacing dump follows the same rule, so an event text and a repaired text
// agree.
std::string utf8_lossy(std::string_view s);

// The way a cut moves when it falls inside a character.
enum class CutToward { start, end };

// Where a cut of `s` before byte `n` lands so that it does not fall inside
// a character: `n` itself when no continuation byte is there (a character
// begins there, or the text ends; an `n` past the end is the end), else
// the start of the character it falls in (CutToward::start) or the end of
// that character (CutToward::end). The cut moves over at most three bytes,
// the most a character has after its first: on bytes that are not UTF-8 a
// longer run of continuation bytes does not carry it further. This is the
// one home of the rule: every cut at a character boundary is made here.
std::size_t utf8_boundary(std::string_view s, std::size_t n, CutToward toward);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a character (utf8_boundary toward the start). Well-formed text
// loses only the character the cut falls in; on bytes that are not UTF-8
// at most three are given up to find a boundary.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes);

}  // namespace zoduraz::text

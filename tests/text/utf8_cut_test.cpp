// The cut at a character boundary that provider labels, identity texts,
// session names and log records go through.
#include <gtest/gtest.h>

#include <string>

#include "zoduraz_text/utf8.hpp"

namespace zoduraz::text {
namespace {

TEST(Utf8Cut, CutsAtACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Row {
        std::string text;
        std::size_t max;
        std::string want;
    } rows[] = {
        {"short", 256, "short"},
        {std::string(256, 'a'), 256, std::string(256, 'a')},
        {std::string(257, 'a'), 256, std::string(256, 'a')},
        {"ab" + euro, 4, "ab"},  // the cut would split the euro sign
        {"ab" + euro, 5, "ab" + euro},
        {"a\xC3\xA4\xC3\xA4", 4, "a\xC3\xA4"},                 // two-byte characters
        {"\xF0\x9F\x8E\x9A" + std::string(4, 'x'), 3, ""},     // a four-byte character does not fit
        {std::string(10, '\x80'), 5, std::string(2, '\x80')},  // not UTF-8: at most three bytes given up
        {"", 0, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(utf8_cut(r.text, r.max), r.want) << r.text.size() << " bytes, max " << r.max;
}

TEST(Utf8Boundary, MovesACutOutOfTheCharacterItFallsIn) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string text = "a" + euro + "b";  // the euro sign is bytes 1 to 3
    struct Row {
        std::string text;
        std::size_t n;
        CutToward toward;
        std::size_t want;
    } rows[] = {
        {text, 1, CutToward::start, 1},  // a character begins there: the cut stays
        {text, 1, CutToward::end, 1},
        {text, 2, CutToward::start, 1},
        {text, 3, CutToward::start, 1},
        {text, 2, CutToward::end, 4},
        {text, 3, CutToward::end, 4},
        {text, 5, CutToward::end, 5},  // the end of the text
        {text, 9, CutToward::start, 5},
        {"\xF0\x9F\x8E\x9A", 1, CutToward::end, 4},
        {"\xF0\x9F\x8E\x9A", 3, CutToward::start, 0},
        // Not UTF-8: a run of continuation bytes moves the cut three bytes
        // at most, and never before the text's start.
        {std::string(10, '\x80'), 2, CutToward::end, 5},
        {std::string(10, '\x80'), 8, CutToward::start, 5},
        {std::string(10, '\x80'), 2, CutToward::start, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(utf8_boundary(r.text, r.n, r.toward), r.want)
            << r.text.size() << " bytes, cut at " << r.n
            << (r.toward == CutToward::end ? " toward end" : " toward start");
}

}  // namespace
}  // namespace zoduraz::text

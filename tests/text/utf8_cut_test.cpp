// The cut at a character boundary that provider labels, identity texts and
// session names go through.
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

}  // namespace
}  // namespace zoduraz::text

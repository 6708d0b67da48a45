#include "zoduraz_text/wide.hpp"

#include <gtest/gtest.h>

namespace zoduraz::text {
namespace {

// UTF-32 in both byte orders: what is read, what an ill-formed unit or a cut
// one becomes, and the way back.
TEST(Utf32, ReadsWellFormedUnitsAndMarksTheRest) {
    struct Case {
        const char* name;
        std::string little;  // the bytes in little-endian order
        std::string utf8;
        bool well_formed;
    };
    for (const Case& c : {
             Case{"ascii and a character past the BMP", std::string("a\0\0\0\x9A\xF3\x01\0", 8), "a\U0001F39A", true},
             Case{"a surrogate", std::string("\x00\xD8\0\0b\0\0\0", 8),
                  "\xFF"
                  "b",
                  false},
             Case{"past U+10FFFF", std::string("\0\0\x11\0", 4), "\xFF", false},
             Case{"a cut unit", std::string("c\0\0\0d\0", 6), "c\xFF", false},
         }) {
        SCOPED_TRACE(c.name);
        std::string big;
        for (size_t i = 0; i + 4 <= c.little.size(); i += 4)
            big += std::string{c.little[i + 3], c.little[i + 2], c.little[i + 1], c.little[i]};
        big += c.little.substr(c.little.size() & ~size_t(3));
        std::string le, be;
        EXPECT_EQ(utf32_to_utf8(c.little, ByteOrder::little, le, "\xFF"), c.well_formed);
        EXPECT_EQ(utf32_to_utf8(big, ByteOrder::big, be, "\xFF"), c.well_formed);
        EXPECT_EQ(le, c.utf8);
        EXPECT_EQ(be, c.utf8);
        if (c.well_formed) {
            EXPECT_EQ(utf8_to_utf32(c.utf8, ByteOrder::little), c.little);
            EXPECT_EQ(utf8_to_utf32(c.utf8, ByteOrder::big), big);
        }
    }
    EXPECT_EQ(utf8_to_utf32("\xFF", ByteOrder::big), std::string("\0\0\xFF\xFD", 4));
}

}  // namespace
}  // namespace zoduraz::text

#include "base/json_parse.hpp"

#include <gtest/gtest.h>

namespace zoduraz::base {
namespace {

std::string nested(size_t levels, const char* open = "[", const char* close = "]") {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
}

TEST(JsonParse, DepthCountsBracketsOutsideStringsOnly) {
    struct Case {
        const char* text;
        size_t depth;
    };
    for (const Case& c : {Case{"1", 0}, Case{"[]", 1}, Case{R"({"a":[{"b":[]}]})", 4}, Case{R"(["[[[[", "\"{{"])", 1},
                          Case{R"(["\\", [[]]])", 3}, Case{"]]]][", 1}}) {
        EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
    }
}

TEST(JsonParse, DocumentsPastTheLimitAreRefusedWithTheReason) {
    std::string error;
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth), &error).has_value()) << error;
    for (size_t levels : {kJsonMaxDepth + 1, size_t{100000}}) {
        for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
            EXPECT_FALSE(parse_json(nested(levels, open, close), &error).has_value());
            EXPECT_EQ(error, "JSON nested deeper than 128 levels");
        }
    }
    // Unbalanced and never closed: refused before the parser sees it.
    EXPECT_FALSE(parse_json(std::string(1000000, '['), &error).has_value());
    EXPECT_EQ(error, "JSON nested deeper than 128 levels");
}

TEST(JsonParse, ParserFaultsComeBackAsReasonsNeverAsExceptions) {
    for (const char* text : {"", "{", R"({"name":"\ud83d"})", R"(["\udc00"])", "[1,]", "nul", "{} {}"}) {
        std::string error;
        EXPECT_FALSE(parse_json(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string error;
    EXPECT_NE((parse_json(R"({"name":"\ud83d"})", &error), error).find("surrogate"), std::string::npos) << error;
    auto pair = parse_json(R"({"name":"\ud83d\ude00"})");
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)["name"], "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zoduraz::base

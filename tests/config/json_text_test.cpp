#include "config/json_text.hpp"

#include <gtest/gtest.h>

namespace zoduraz::config {
namespace {

struct WriterCase {
    const char* name;
    const char* input;  // JSON as the page sends it
    const char* expected;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class Writer : public ::testing::TestWithParam<WriterCase> {};

TEST_P(Writer, WritesTheExactText) {
    const auto& c = GetParam();
    auto value = nlohmann::json::parse(c.input);
    EXPECT_EQ(write_json_text(value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Writer,
    ::testing::Values(
        WriterCase{"empty_object", "{}", "{}"}, WriterCase{"empty_array", "[]", "[]"},
        WriterCase{"members_sorted_no_final_line_feed", R"({"theme":"dark","coresList":[]})",
                   "{\n  \"coresList\": [],\n  \"theme\": \"dark\"\n}"},
        WriterCase{"byte_order_of_names", R"({"a":1,"_":2,"B":3,"\u00e9":4,"Z":5})",
                   "{\n  \"B\": 3,\n  \"Z\": 5,\n  \"_\": 2,\n  \"a\": 1,\n  \"\u00e9\": 4\n}"},
        WriterCase{"nesting_and_indent", R"({"x":{"y":[true,null,{}],"z":{}},"w":[[]]})",
                   "{\n"
                   "  \"w\": [\n"
                   "    []\n"
                   "  ],\n"
                   "  \"x\": {\n"
                   "    \"y\": [\n"
                   "      true,\n"
                   "      null,\n"
                   "      {}\n"
                   "    ],\n"
                   "    \"z\": {}\n"
                   "  }\n"
                   "}"},
        WriterCase{"escapes", R"(["q\"b\\s/\b\t\n\f\r\u0000\u0001\u001f\u007f é € 😀 \u2028"])",
                   "[\n  \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0000\\u0001\\u001f\x7f é € 😀 \u2028\"\n]"},
        WriterCase{"integers", "[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]",
                   "[\n  0,\n  -1,\n  9223372036854775807,\n  -9223372036854775808,\n  18446744073709551615\n]"},
        WriterCase{"doubles", "[1.0,0.1,-2.5,1e2,1E2,1e100,1.5e-7,0.00001,1e15,1e16,18446744073709551616,-0.0,0.0]",
                   "[\n  1.0,\n  0.1,\n  -2.5,\n  100.0,\n  100.0,\n  1e100,\n  1.5e-7,\n  0.00001,\n"
                   "  1000000000000000.0,\n  1e16,\n  1.8446744073709552e19,\n  -0.0,\n  0.0\n]"},
        WriterCase{"scalars_at_top", R"("text")", "\"text\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Writer, DoublesReadBackToTheSameValue) {
    for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, -1e-10, 65.5}) {
        std::string text = write_json_text(nlohmann::json(d));
        EXPECT_EQ(nlohmann::json::parse(text).get<double>(), d) << text;
    }
}

TEST(Reader, AcceptsOneValueWithJsonWhiteSpaceOnly) {
    EXPECT_EQ(read_json_text(" \t\r\n{\"a\":1}\n "), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(read_json_text("[1]"), nlohmann::json::array({1}));
    EXPECT_EQ(read_json_text("null"), nlohmann::json(nullptr));
    for (const char* bad :
         {"", "   ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "{\"a\":\"\xFF\"}", "// c\n{}", "{\"a\":1,}", "\f{}"})
        EXPECT_FALSE(read_json_text(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zoduraz::config

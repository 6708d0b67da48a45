// UTF-8 validity, repair and trimming; the event text that the links hand
// to the page and the JSON strings written by hand repair by the same rule.
#include "base/page_events.hpp"
#include "base/text.hpp"
#include "zoduraz_text/json_string.hpp"
#include "zoduraz_text/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zoduraz::base {
namespace {

using text::append_json_string;
using text::utf8_lossy;
using text::valid_utf8;

#define REPL "\xEF\xBF\xBD"  // U+FFFD

// Each ill-formed input with its repair: one U+FFFD for each maximal
// subpart (the longest start of a well-formed sequence, else one byte).
struct Repair {
    const char* in;
    const char* out;
};
constexpr Repair kRepairs[] = {
    {"\xFF", REPL},
    {"a\xFF"
     "b\xE2\x82"
     "c",
     "a" REPL "b" REPL "c"},
    {"\xC0\xAF", REPL REPL},                    // C0 never starts a sequence
    {"\xE0\x80\xAF", REPL REPL REPL},           // overlong: E0 needs A0..BF next
    {"\xED\xA0\x80", REPL REPL REPL},           // a surrogate
    {"\xF4\x90\x80\x80", REPL REPL REPL REPL},  // above U+10FFFF
    {"\xF5\x80", REPL REPL},
    {"\xE2\x82", REPL},  // cut off at the end
    {"\xE2\x82"
     "A",
     REPL "A"},              // cut off before a letter
    {"\xF0\x9F\x98", REPL},  // an emoji without its last byte
    {"\xF0\x9F\x98\xF0\x9F\x98\x80", REPL "\xF0\x9F\x98\x80"},
    {"\x80\xBF", REPL REPL},            // lone continuation bytes
    {"\xC3\xC3\xA9", REPL "\xC3\xA9"},  // the second lead starts over
    // The example of the Unicode standard (3.9, "maximal subparts").
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" REPL REPL REPL "b" REPL "c" REPL REPL "d"},
};

TEST(Text, OneReplacementForEachMaximalIllFormedSubpart) {
    for (const auto& c : kRepairs) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_FALSE(valid_utf8(c.in));
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_TRUE(valid_utf8(utf8_lossy(c.in)));
        // The page gets the same repair through an event text.
        const nlohmann::json event = {{"t", c.in}}, repaired = {{"t", c.out}};
        EXPECT_EQ(event_text(event), repaired.dump());
        std::string written;
        append_json_string(written, c.in);
        EXPECT_EQ(written, nlohmann::json(c.out).dump());
    }
    for (const char* good : {"", "plain", "é € 😀", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEF\xBF\xBD"}) {
        EXPECT_TRUE(valid_utf8(good)) << good;
        EXPECT_EQ(utf8_lossy(good), good);
    }
}

// A JSON string is written as nlohmann writes it: the short escapes, the
// other control characters as \u00XX, everything else as it stands.
TEST(Text, JsonStringAsNlohmannWritesIt) {
    const std::string texts[] = {
        "", "plain", "quote \" and \\ backslash", std::string("\0nul", 4), "\b\t\n\f\r\x01\x1f\x7f", "é € 😀 " REPL};
    for (const auto& text : texts) {
        std::string written = "x";
        append_json_string(written, text);
        EXPECT_EQ(written, "x" + nlohmann::json(text).dump()) << testing::PrintToString(text);
    }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\u3000\t a b \u00a0\u2028\r\n", "a b"},
        {"\xEF\xBB\xBF x", "\xEF\xBB\xBF x"},  // the byte-order mark is no blank
        {" \u0085 ", ""},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // nor is the zero-width space
        {"x\u202F", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(EventText, CompactSortedAndAsNlohmannWritesNumbers) {
    struct Case {
        nlohmann::json event;
        const char* text;
    } cases[] = {
        {{{"type", "x"}, {"coreId", "c"}, {"b", 1}}, R"({"b":1,"coreId":"c","type":"x"})"},
        {{{"x", -0.0}, {"y", -60.0}, {"z", 0.25}}, R"({"x":-0.0,"y":-60.0,"z":0.25})"},
        {{{"a", "\"\\\n\xc3\xa9<"}}, "{\"a\":\"\\\"\\\\\\n\xc3\xa9<\"}"},
        {{{"l", {1, nullptr, true}}}, R"({"l":[1,null,true]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.text);
}

#undef REPL

}  // namespace
}  // namespace zoduraz::base

/*
 * Feeds JSON values to the argument readers and compares either the value read or the exact
 * rejection text. Each table row goes through attempt, which wraps the value under the key k, runs
 * one reader and folds both outcomes into a single string. The texts are compared whole, so a
 * change of wording in a reader shows up here. The last two tests build their payloads themselves,
 * since attempt makes nothing but JSON objects.
 */
#include <gtest/gtest.h>

#include "command_kit/args.hpp"
#include "feedback/payload.hpp"

using namespace zoduraz::commands;
using nlohmann::json;

namespace {

// Runs `read` on {key: value} (raw: the JSON text of the value) and returns
// "ok:<dump of the result>" or the rejection text.
template <typename Fn>
std::string attempt(const std::string& raw_value, Fn read) {
    // An empty raw value gives an object without the key, which differs from the text null, which
    // gives the key with a null value. For example 256.5 becomes {"k":256.5}, and parsing from
    // text keeps the difference between 256 and 256.0.
    Payload p = Payload::of(raw_value.empty() ? json::object() : json::parse("{\"k\":" + raw_value + "}"));
    ArgReader r(p, "cmd");
    try {
        return "ok:" + read(r);
    } catch (const ArgError& e) {
        // ArgError alone counts as a rejection; another exception type leaves this function and
        // fails the test.
        return e.what();
    }
}

// One row: what the key holds and what reading it gives. A null expect stands for the missing-key
// rejection, a text that starts with "ok:" is the full result, and anything else is just the
// reason, which reject completes.
struct Case {
    const char* value;  // JSON text; "" means the key is absent
    const char* expect;
};

// Puts the fixed front of a rejection before the reason, with the key and command name that
// attempt uses. Both have to stay in step with it.
std::string reject(const std::string& reason) { return "invalid args `k` for command `cmd`: " + reason; }
const std::string kMissing = reject("command cmd missing required key k");

// Writes an empty optional as none without quotes. A string that reads none would be dumped with
// its quotes, so the two cannot be mistaken for each other.
template <typename T>
std::string dump_opt(const std::optional<T>& v) {
    return v ? json(*v).dump() : "none";
}

}  // namespace

// An empty string is a value, while an absent key and an explicit null are two different errors
// for a required text. Numbers and booleans are not turned into text.
TEST(ArgReaders, Text) {
    const Case cases[] = {
        {"\"abc\"", "ok:\"abc\""},
        {"\"\"", "ok:\"\""},
        {"", nullptr},
        {"null", "invalid type: null, expected a string"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"[1]", "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto got = attempt(c.value, [](ArgReader& r) { return json(r.text("k")).dump(); });
        // The null test has to come first, as a std::string must not be built from a null pointer.
        // rfind with position 0 matches at the start or not at all, so it serves as a prefix test.
        std::string want =
            !c.expect ? kMissing : (std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect));
        EXPECT_EQ(got, want) << c.value;
    }
}

// Neither 1 nor the string "true" passes for a boolean.
TEST(ArgReaders, Flag) {
    const Case cases[] = {
        {"true", "ok:true"},
        {"false", "ok:false"},
        {"", nullptr},
        {"null", "invalid type: null, expected a boolean"},
        {"1", "invalid type: integer `1`, expected a boolean"},
        {"\"true\"", "invalid type: string \"true\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto got = attempt(c.value, [](ArgReader& r) { return json(r.flag("k")).dump(); });
        std::string want =
            !c.expect ? kMissing : (std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect));
        EXPECT_EQ(got, want) << c.value;
    }
}

// Optional readers treat an absent key and null alike, as no value. A value of the wrong type is
// still rejected, so a caller's mistake is not silently read as absent.
TEST(ArgReaders, OptionalTextAndFlag) {
    const Case text_cases[] = {
        {"\"x\"", "ok:\"x\""},
        {"", "ok:none"},
        {"null", "ok:none"},
        {"7", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : text_cases) {
        auto got = attempt(c.value, [](ArgReader& r) { return dump_opt(r.optional_text("k")); });
        std::string want = std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect);
        EXPECT_EQ(got, want) << c.value;
    }
    const Case flag_cases[] = {
        {"true", "ok:true"},
        {"", "ok:none"},
        {"null", "ok:none"},
        {"\"no\"", "invalid type: string \"no\", expected a boolean"},
    };
    for (const auto& c : flag_cases) {
        auto got = attempt(c.value, [](ArgReader& r) { return dump_opt(r.optional_flag("k")); });
        std::string want = std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect);
        EXPECT_EQ(got, want) << c.value;
    }
}

// Two kinds of error are kept apart: an integer outside 0 to 4294967295 is an invalid value, while
// a number written with a fraction or exponent is an invalid type. So 256.0 is rejected although
// it is whole, and 1e3 is reported as 1000.0 because it was parsed as floating point.
TEST(ArgReaders, OptionalCount) {
    const Case cases[] = {
        {"0", "ok:0"},
        {"2048", "ok:2048"},
        {"4294967295", "ok:4294967295"},
        {"", "ok:none"},
        {"null", "ok:none"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"256.5", "invalid type: floating point `256.5`, expected u32"},
        {"256.0", "invalid type: floating point `256.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"\"256\"", "invalid type: string \"256\", expected u32"},
    };
    for (const auto& c : cases) {
        auto got = attempt(c.value, [](ArgReader& r) { return dump_opt(r.optional_count("k")); });
        std::string want = std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect);
        EXPECT_EQ(got, want) << c.value;
    }
}

// Errors in an element name u8, errors in the list itself name a sequence. The bounds 0 and 255
// pass, 256 and -1 do not, and an empty list is a valid result.
TEST(ArgReaders, ByteList) {
    const Case cases[] = {
        {"[]", "ok:[]"},
        {"[144,60,127]", "ok:[144,60,127]"},
        {"[0,255]", "ok:[0,255]"},
        {"", nullptr},
        {"[256]", "invalid value: integer `256`, expected u8"},
        {"[-1]", "invalid value: integer `-1`, expected u8"},
        {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
        {"[\"1\"]", "invalid type: string \"1\", expected u8"},
        {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto got = attempt(c.value, [](ArgReader& r) { return json(r.byte_list("k")).dump(); });
        std::string want =
            !c.expect ? kMissing : (std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect));
        EXPECT_EQ(got, want) << c.value;
    }
}

// Here null is a value like any other, so the absent key is the one case that fails.
TEST(ArgReaders, JsonValue) {
    EXPECT_EQ(attempt("null", [](ArgReader& r) { return r.json_value("k").dump(); }), "ok:null");
    EXPECT_EQ(attempt("{\"a\":[1]}", [](ArgReader& r) { return r.json_value("k").dump(); }), "ok:{\"a\":[1]}");
    EXPECT_EQ(attempt("", [](ArgReader& r) { return r.json_value("k").dump(); }), kMissing);
}

TEST(ArgReaders, FeedbackPayload) {
    auto read = [](ArgReader& r) {
        auto p = zoduraz::feedback::read_payload(r, "k");
        // The fifth slot starts as an empty array, so a payload without attachments dumps as []
        // there.
        json j = {p.displayName, p.fromEmail, p.subject, p.htmlBody, json::array()};
        for (auto& a : p.attachments)
            j[4].push_back({a.name, a.mime, std::vector<uint8_t>(a.data.begin(), a.data.end())});
        // The data was copied into a vector of uint8_t above, so it is dumped as numbers whether
        // it came as a list or as a string.
        return j.dump();
    };
    const Case cases[] = {
        {R"({"displayName":"A","fromEmail":"a@b.c","subject":"S","htmlBody":"<p>x</p>","attachments":[],"extra":1})",
         R"(ok:["A","a@b.c","S","<p>x</p>",[]])"},
        {R"(["A","","S","B",[["f.txt","text/plain",[104,105]]]])",
         R"(ok:["A","","S","B",[["f.txt","text/plain",[104,105]]]])"},
        {R"({"displayName":"A","fromEmail":"","subject":"S","htmlBody":"B","attachments":[{"name":"n","mime":"m","data":[1]}]})",
         R"(ok:["A","","S","B",[["n","m",[1]]]])"},
        {R"(["A","","S","B",[{"name":"n","mime":"m","data":"h\u00e9"}]])",
         R"(ok:["A","","S","B",[["n","m",[104,195,169]]]])"},
        {R"(["A","","S","B",[{"name":"n","mime":"m","data":true}]])",
         "invalid type: boolean `true`, expected a sequence"},
        {R"({"displayName":"A","fromEmail":"","subject":"S","htmlBody":"B"})", "missing field `attachments`"},
        {R"(["A","","S","B"])", "invalid length 4, expected struct FeedbackPayload with 5 elements"},
        {R"({"displayName":"A","fromEmail":"","subject":"S","htmlBody":"B","attachments":[{"name":"n","mime":"m","data":[300]}]})",
         "invalid value: integer `300`, expected u8"},
        {"null", "invalid type: null, expected struct FeedbackPayload"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        std::string want =
            !c.expect ? kMissing : (std::string(c.expect).rfind("ok:", 0) == 0 ? c.expect : reject(c.expect));
        EXPECT_EQ(attempt(c.value, read), want) << c.value;
    }
}

// Having no JSON to look in is not the same as an absent key: even an optional reader throws here,
// where it would otherwise return no value.
TEST(ArgReaders, BytesPayloadIsRejectedFirstEvenForOptionalKinds) {
    Payload p = Payload::bytes();
    ArgReader r(p, "desktop_connect");
    const std::string want =
        "invalid args `pgm` for command `desktop_connect`: command desktop_connect expected a value for key pgm but "
        "the IPC call used a bytes payload";
    try {
        (void)r.optional_text("pgm");
        // Reached when the reader returns without throwing.
        FAIL();
    } catch (const ArgError& e) {
        EXPECT_EQ(e.what(), want);
    }
}

// A JSON array has no keys, so the optional reader returns nothing and the required one throws, as
// for an empty object.
TEST(ArgReaders, NonObjectPayloadMeansEveryKeyIsAbsent) {
    Payload p = Payload::of(json::array({1, 2}));
    ArgReader r(p, "cmd");
    EXPECT_FALSE(r.optional_count("k").has_value());
    EXPECT_THROW((void)r.text("k"), ArgError);
}

// The window's texts once the page is given up: every language of the page
// has every text, and the operator's language is read from the stored
// settings whatever the file holds.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/display_stopped.hpp"
#include "support/temp_dir.hpp"

using namespace zoduraz::app;

namespace {

// The languages the page offers, as its own source lists them.
std::set<std::string> page_languages() {
    std::ifstream in(ZODURAZ_PAGE_LANGUAGES);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch list;
    const std::string all = text.str();
    if (!std::regex_search(all, list, std::regex(R"(languageCodes = \[([^\]]*)\])"))) return {};
    std::set<std::string> codes;
    const std::string inner = list[1];
    const std::regex code(R"('([a-z]+)')");
    for (std::sregex_iterator it(inner.begin(), inner.end(), code), end; it != end; ++it) codes.insert((*it)[1]);
    return codes;
}

TEST(DisplayStopped, EveryLanguageOfThePageHasEveryText) {
    std::set<std::string> codes;
    for (const auto& language : stopped_languages()) codes.insert(language.code);
    const auto page = page_languages();
    ASSERT_FALSE(page.empty()) << "no languageCodes in " << ZODURAZ_PAGE_LANGUAGES;
    EXPECT_EQ(codes, page) << "the window's languages against the page's";
    EXPECT_EQ(stopped_languages().size(), codes.size()) << "a language twice";

    const auto& english = stopped_texts("en");
    for (const auto& language : stopped_languages()) {
        SCOPED_TRACE(language.code);
        const auto& t = language.texts;
        ASSERT_TRUE(t.heading && t.body && t.button);
        EXPECT_STRNE(t.heading, "");
        EXPECT_STRNE(t.button, "");
        const std::string body = t.body;
        for (const char* placeholder : {"{title}", "{count}", "{log}"})
            EXPECT_NE(body.find(placeholder), std::string::npos) << placeholder;
        if (language.code != std::string("en")) {
            EXPECT_STRNE(t.heading, english.heading) << "not translated";
            EXPECT_STRNE(t.body, english.body) << "not translated";
            EXPECT_STRNE(t.button, english.button) << "not translated";
        }
        const std::string filled = stopped_body(t, "Korvane Zoduraz", 3, "/home/op/.local/state/x/korvane-surface.log");
        EXPECT_EQ(filled.find('{'), std::string::npos) << filled;
        EXPECT_NE(filled.find("/home/op/.local/state/x/korvane-surface.log"), std::string::npos);
        EXPECT_NE(filled.find("Korvane Zoduraz"), std::string::npos);
        EXPECT_NE(filled.find('3'), std::string::npos);
    }
    EXPECT_EQ(&stopped_texts("xx"), &english) << "a language without a row";
    EXPECT_EQ(&stopped_texts(""), &english);
    EXPECT_STREQ(stopped_texts("de").button, "Anzeige neu laden");
}

// The stored language, from whatever the settings file holds: only a text
// under "lang" counts; nothing else makes the window fail.
TEST(DisplayStopped, TheStoredLanguageIsTheSettingsLangOrNone) {
    const struct {
        const char* what;
        const char* content;  // nullptr: no file; "/": a folder in its place
        const char* lang;
    } cases[] = {
        {"no file", nullptr, ""},
        {"a folder in its place", "/", ""},
        {"the page's document", R"({"theme":"studio","mode":"dark","lang":"fr","coresList":[]})", "fr"},
        {"a language the window has no row for", R"({"lang":"xx"})", "xx"},
        {"no lang", R"({"theme":"studio"})", ""},
        {"lang not a text", R"({"lang":7})", ""},
        {"not an object", R"(["lang","de"])", ""},
        {"not JSON", "{\"lang\":\"de\"", ""},
        {"nested too deep", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zoduraz::testing::TempDir dir;
        const auto file = dir.path() / "settings.json";
        if (c.content && std::string(c.content) == "/") std::filesystem::create_directory(file);
        else if (c.content) std::ofstream(file) << c.content;
        else if (std::string(c.what) == "nested too deep")
            std::ofstream(file) << R"({"lang":"de","x":)" << std::string(100000, '[') << std::string(100000, ']')
                                << "}";
        EXPECT_EQ(stored_language(file), c.lang);
    }
}

}  // namespace

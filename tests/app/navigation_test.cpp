// The web view's navigation rule: which addresses a frame may load.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "app/navigation.hpp"

using namespace zoduraz::app;

namespace {

const std::string kBase = "https://updates.example:8443";

struct Case {
    const char* uri;
    bool navigation;  // any frame may go there
    bool main;        // the window's own document may come from there
};

TEST(Navigation, OwnOriginAnywhereUpdateHostInFramesNothingElse) {
    const Case cases[] = {
        // The page and the documents it frames.
        {"zoduraz://app/index.html", true, true},
        {"zoduraz://app/history.html", true, true},
        {"zoduraz://app/manual/user_manual_de.html?x=1#top", true, true},
        {"ZODURAZ://APP/index.html", true, true},
        {"zoduraz://other/index.html", false, false},
        {"zoduraz://app@evil/index.html", false, false},
        // The maker's host: the news and FAQ frames, never the window.
        {"https://updates.example:8443/news/index.html", true, false},
        {"https://UPDATES.example:8443/appdata/zoduraz_faq.html?t=1", true, false},
        {"https://updates.example:8443", true, false},
        // Near misses of the update host.
        {"https://updates.example/news/index.html", false, false},
        {"https://updates.example:84431/news/index.html", false, false},
        {"http://updates.example:8443/news/index.html", false, false},
        {"https://updates.example.evil:8443/", false, false},
        {"https://updates.example:8443@evil.example/", false, false},
        {"https://user@updates.example:8443/", false, false},
        // Everything else.
        {"https://evil.example/", false, false},
        {"about:blank", false, false},
        {"data:text/html,hi", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
        {"not a uri", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(navigation_allowed(c.uri, kBase), c.navigation) << c.uri;
        EXPECT_EQ(main_document_allowed(c.uri), c.main) << c.uri;
    }
}

TEST(Navigation, DefaultPortsCountAsGiven) {
    EXPECT_TRUE(navigation_allowed("https://updates.example/news/", "https://updates.example:443"));
    EXPECT_TRUE(navigation_allowed("https://updates.example:443/news/", "https://updates.example"));
    EXPECT_TRUE(navigation_allowed("https://[::1]:9443/news/", "https://[::1]:9443"));
    EXPECT_FALSE(navigation_allowed("https://[::2]:9443/news/", "https://[::1]:9443"));
    // Without an update host only the program's origin is open.
    EXPECT_FALSE(navigation_allowed("https://updates.example/", ""));
    EXPECT_TRUE(navigation_allowed("zoduraz://app/index.html", ""));
}

// Whether the content filter lets a load of `url` (written as WebKit
// writes a loaded address) through: the last rule that matches decides.
bool passes(const std::string& rules, const std::string& url) {
    bool pass = true;
    for (const auto& rule : nlohmann::json::parse(rules)) {
        std::regex filter(rule["trigger"]["url-filter"].get<std::string>(), std::regex::icase);
        if (!std::regex_search(url, filter)) continue;
        std::string action = rule["action"]["type"];
        if (action == "block") pass = false;
        if (action == "ignore-previous-rules") pass = true;
    }
    return pass;
}

TEST(ContentRules, TheProgramAndTheUpdateHostPassNothingElse) {
    struct Rule {
        const char* update_base;
        const char* url;
        bool passes;
    };
    const Rule cases[] = {
        {"https://updates.example:8443", "zoduraz://app/assets/index.js", true},
        {"https://updates.example:8443", "https://updates.example:8443/news/index.html", true},
        {"https://updates.example:8443", "https://updates.example:8443/", true},
        {"https://updates.example:8443", "https://updates.example/news/index.html", false},
        {"https://updates.example:8443", "https://updates.example:84431/", false},
        {"https://updates.example:8443", "wss://updates.example:8443/", false},
        {"https://updates.example:8443", "https://updates.example.evil:8443/", false},
        {"https://updates.example:8443", "https://updatesxexample:8443/", false},
        {"https://updates.example:8443", "https://evil.example/?https://updates.example:8443/", false},
        {"https://updates.example:8443", "wss://127.0.0.1:9000/api/ws", false},
        {"https://updates.example:8443", "zoduraz://apps/index.html", false},
        // A default port as WebKit writes it: left out.
        {"https://updates.example:443", "https://updates.example/news/", true},
        {"https://Updates.Example", "https://updates.example/news/", true},
        {"https://[0:0::1]:9443", "https://[::1]:9443/news/", true},
        {"https://[::1]:9443", "https://[::2]:9443/news/", false},
        // No update host: the program's origin only.
        {"", "zoduraz://app/index.html", true},
        {"", "https://www.ostraval.ch/news/index.html", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passes(content_rules(c.update_base), c.url), c.passes) << c.update_base << " " << c.url;
}

}  // namespace

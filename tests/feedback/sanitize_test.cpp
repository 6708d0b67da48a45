#include <gtest/gtest.h>

#include "feedback/sanitize.hpp"

using zoduraz::feedback::sanitize_html;

TEST(Sanitize, AllowList) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // What the editor makes stays as it is.
        {"<p>Hello <b>bold</b> <i>it</i> <u>u</u></p><ul><li>one</li></ul><ol><li>two</li></ol>",
         "<p>Hello <b>bold</b> <i>it</i> <u>u</u></p><ul><li>one</li></ul><ol><li>two</li></ol>"},
        {"<div>a<br>b</div>", "<div>a<br>b</div>"},
        {"<a href=\"https://example.org/?a=1&amp;b=2\">x</a>", "<a href=\"https://example.org/?a=1&amp;b=2\">x</a>"},
        {"<a href='mailto:a@b.c'>m</a>", "<a href=\"mailto:a@b.c\">m</a>"},
        {"<img src=\"data:image/png;base64,iVBORw0=\" alt=\"shot\">",
         "<img src=\"data:image/png;base64,iVBORw0=\" alt=\"shot\">"},
        {"<span style=\"color: rgb(255, 0, 0); font-weight: bold\">r</span>",
         "<span style=\"color: rgb(255, 0, 0); font-weight: bold\">r</span>"},
        {"&lt;tag&gt; &amp; &#169; &copy;", "&lt;tag&gt; &amp; &#169; &copy;"},
        // Scripts, styles and their content go; so do events and unsafe addresses.
        {"a<script>alert(1)</script>b", "ab"},
        {"a<SCRIPT type=x>alert('</b>')</ScRiPt >b", "ab"},
        {"<style>body{background:url(http://x)}</style>t", "t"},
        {"<img src=x onerror=alert(1)>", "<img>"},
        {"<img src=\"http://tracker.example/p.gif\">", "<img>"},
        {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"java\tscript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"  JAVASCRIPT:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"/relative\">x</a>", "<a>x</a>"},
        {"<a href=\"data:text/html,<script>\">x</a>", "<a>x</a>"},
        {"<p onclick=\"x()\" class=\"c\" id=\"i\">p</p>", "<p>p</p>"},
        {"<div style=\"background:url(http://x/y.png)\">d</div>", "<div>d</div>"},
        {"<div style=\"background:u\\72l(http://x)\">d</div>", "<div>d</div>"},
        {"<div style=\"width: expression(alert(1))\">d</div>", "<div>d</div>"},
        {"<iframe src=\"https://x\">inner</iframe>after", "after"},
        {"<form><input value=1><button>b</button></form>", "b"},
        {"<svg><script>alert(1)</script></svg>ok", "ok"},
        {"<!-- <script>x</script> -->c", "c"},
        {"<!DOCTYPE html><?xml x?>d", "d"},
        {"<a href=\"https://x\" title='\"><script>'>t</a>",
         "<a href=\"https://x\" title=\"&quot;&gt;&lt;script&gt;\">t</a>"},
        // Text that only looks like markup is escaped; open elements are closed.
        {"1 < 2 > 0 & done", "1 &lt; 2 &gt; 0 &amp; done"},
        {"<b>open <i>nested", "<b>open <i>nested</i></b>"},
        {"<b>x</i></b>", "<b>x</b>"},
        {"<b>unterminated <a href=\"https://x", "<b>unterminated </b>"},
        {"</p>stray", "stray"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

TEST(Sanitize, DeepNestingStaysBounded) {
    std::string in;
    for (int i = 0; i < 10000; ++i) in += "<div>";
    std::string out = sanitize_html(in + "x");
    EXPECT_NE(out.find('x'), std::string::npos);
    EXPECT_LT(out.size(), 256u * 12 + 100);
}

/*
 * Rewrites message HTML in one forward pass, copying text and rebuilding each kept tag from its
 * parsed parts instead of passing the original bytes on. sanitize_html drives the pass: read_tag
 * splits a tag into a lower-case name and decoded attributes, the element lists decide whether it
 * stays, and keep_attribute judges each value before escape_attr writes it back. A stack of open
 * elements links start and end tags, so the output nests properly even when the input does not.
 * Checks work on decoded values, and the same values are then escaped again, so what was checked
 * is what a reader's browser will decode.
 */
#include "feedback/sanitize.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "zoduraz_text/wide.hpp"

namespace zoduraz::feedback {

namespace {

// These helpers know ASCII only and ignore the locale, so bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    for (auto x : list)
        if (s == x) return true;
    return false;
}

bool allowed_element(std::string_view n) {
    return one_of(n, {"a",    "b",    "strong", "i",  "em", "u",  "s",          "strike", "sub",  "sup",
                      "font", "span", "div",    "p",  "br", "hr", "blockquote", "pre",    "code", "h1",
                      "h2",   "h3",   "h4",     "h5", "h6", "ul", "ol",         "li",     "img"});
}
// These have no end tag, so they are never put on the stack of open elements.
bool void_element(std::string_view n) { return one_of(n, {"br", "hr", "img"}); }
// Elements whose content is not markup: dropped with everything inside.
bool raw_text_element(std::string_view n) {
    return one_of(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript",
                      "template", "object", "svg", "math"});
}

// A code point that UTF-8 cannot carry (NUL, a surrogate, past U+10FFFF)
// becomes U+FFFD.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    text::append_utf8(out, static_cast<char32_t>(cp));
}

// Length of a character reference at s[0] == '&' that a browser would
// decode (numeric, or a named one followed by ";"), 0 when none. When
// `decoded` is given, the decoded text of the numeric and the common named
// references is appended to it (other named ones are kept as written).
size_t char_ref(std::string_view s, std::string* decoded) {
    // The shortest reference accepted has three bytes, such as "&#9".
    if (s.size() < 3 || s[0] != '&') return 0;
    if (s[1] == '#') {
        size_t i = 2;
        bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
        if (hex) ++i;
        size_t start = i;
        uint32_t cp = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            int v = digit(c) ? c - '0' : (hex && lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : -1;
            if (v < 0) break;
            // Stops growing once past U+10FFFF, so a long run of digits cannot wrap round to a
            // valid code point: the largest value reached is 0x10FFFF * 16 + 15, which fits 32
            // bits. append_utf8 then turns it into U+FFFD.
            if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        // No digits at all, as in "&#;" or "&#x", is no reference.
        if (i == start) return 0;
        // The semicolon is optional for numeric references: "&#65" and "&#65;" both give "A".
        if (i < s.size() && s[i] == ';') ++i;
        if (decoded) append_utf8(*decoded, cp);
        return i;
    }
    size_t i = 1;
    while (i < s.size() && i < 40 && (alpha(s[i]) || digit(s[i]))) ++i;
    // The scan stops at index 40, so a name has at most 39 letters or digits and must be followed
    // directly by ";".
    if (i == 1 || i >= s.size() || s[i] != ';') return 0;
    if (decoded) {
        std::string_view name = s.substr(1, i - 1);
        static const std::array<std::pair<std::string_view, std::string_view>, 6> common{
            {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}}};
        bool found = false;
        for (auto& [k, v] : common)
            if (name == k) {
                *decoded += v;
                found = true;
            }
        if (!found) decoded->append(s.substr(0, i + 1));
    }
    return i + 1;
}

// Decodes exactly once: "&amp;lt;" becomes "&lt;" and not "<", because the scan goes on after the
// reference and does not look at its result again.
std::string decode_attr(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size();) {
        size_t amp = v.find('&', i);
        if (amp == std::string_view::npos) amp = v.size();
        out.append(v.substr(i, amp - i));
        i = amp;
        if (i == v.size()) break;
        if (size_t n = char_ref(v.substr(i), &out)) {
            i += n;
        } else {
            // A "&" that starts no reference stands for itself; stepping over it keeps the loop
            // moving.
            out += '&';
            ++i;
        }
    }
    return out;
}

// Meant for values written between double quotes, which is why a single quote is left alone.
void escape_attr(std::string& out, std::string_view v) {
    for (size_t i = 0; i < v.size();) {
        size_t special = v.find_first_of("&<>\"", i);
        if (special == std::string_view::npos) special = v.size();
        out.append(v.substr(i, special - i));
        if (special == v.size()) break;
        i = special + 1;
        switch (v[special]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += "&quot;";
                break;
        }
    }
}

// The address with the characters a browser ignores in it removed, in lower
// case, for the scheme check.
std::string scheme_view(std::string_view url, size_t max) {
    // `max` counts the characters kept, not those read, so leading blanks cannot push the scheme
    // out of view. For example "java\nscript:x" is seen as "javascript:x".
    std::string out;
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20) continue;
        out += lower(c);
        if (out.size() >= max) break;
    }
    return out;
}

// Only the three listed prefixes pass, so relative addresses and "#part" links are refused too.
// Sixteen characters are more than the longest prefix needs.
bool safe_href(std::string_view url) {
    std::string s = scheme_view(url, 16);
    return s.rfind("http:", 0) == 0 || s.rfind("https:", 0) == 0 || s.rfind("mailto:", 0) == 0;
}

bool safe_image(std::string_view url) {
    std::string s = scheme_view(url, 16);
    if (s.rfind("data:image/", 0) != 0) return false;
    // The type must be a plain token: "data:image/png;base64," and the like.
    for (size_t i = 11; i < s.size(); ++i) {
        // Index 11 is the first character after "data:image/". For "data:image/png;base64,..." the
        // view is "data:image/png;b", and the loop stops at the ";" at index 14 and accepts; a ";"
        // at index 11 would mean an empty type.
        char c = s[i];
        if (c == ';' || c == ',') return i > 11;
        if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

bool safe_style(std::string_view style) {
    // White space is removed first so that a split word such as "u r l (" is still found. A match
    // anywhere refuses the whole style; nothing is cut out of it.
    std::string s;
    for (char c : style)
        if (!space(c)) s += lower(c);
    // A backslash starts a CSS escape, which could spell one of the words below in a form the
    // search would miss.
    if (s.find('\\') != std::string::npos) return false;
    for (std::string_view bad : {"url(", "image(", "image-set(", "cross-fade(", "element(", "expression", "@import",
                                 "binding", "behavior", "javascript:", "src("})
        if (s.find(bad) != std::string::npos) return false;
    return true;
}

// Takes one to eight digits or percent signs: "100%" passes, while "-5", "1.5" and "+1" do not.
bool safe_number(std::string_view v) {
    if (v.empty() || v.size() > 8) return false;
    for (char c : v)
        if (!digit(c) && c != '%') return false;
    return true;
}

// The attributes kept for an element, already checked; false drops one.
bool keep_attribute(std::string_view element, std::string_view name, const std::string& value) {
    // Comes before the element tests because style is judged alike for all of them. Anything not
    // named below ends in false, which is how event attributes such as onclick disappear.
    if (name == "style") return safe_style(value);
    if (element == "a") {
        if (name == "href") return safe_href(value);
        return name == "title";
    }
    if (element == "img") {
        if (name == "src") return safe_image(value);
        if (name == "width" || name == "height") return safe_number(value);
        return name == "alt" || name == "title";
    }
    if (element == "font") {
        if (name == "color" || name == "face") return safe_style(value) && value.find(';') == std::string::npos;
        if (name == "size") return safe_number(value);
        return false;
    }
    if (element == "ol" && name == "start") return safe_number(value);
    return false;
}

// The result of read_tag. Name and attributes count only when length is not 0, since a tag cut off
// by the end of the input may be filled in part.
struct Tag {
    std::string name;
    bool end = false;
    std::vector<std::pair<std::string, std::string>> attrs;  // decoded values
    size_t length = 0;                                       // bytes consumed, 0 when the tag never closes
};

// Reads a tag at s[0] == '<' followed by a letter or "/" and a letter.
Tag read_tag(std::string_view s) {
    // The caller has checked that s[1], or s[2] after a slash, is a letter, so the name is not
    // empty. Each early return below leaves length at 0.
    Tag t;
    size_t i = 1;
    if (s[i] == '/') {
        t.end = true;
        ++i;
    }
    while (i < s.size() && !space(s[i]) && s[i] != '/' && s[i] != '>') t.name += lower(s[i++]);
    for (;;) {
        while (i < s.size() && (space(s[i]) || s[i] == '/')) ++i;
        if (i >= s.size()) return t;
        if (s[i] == '>') {
            t.length = i + 1;
            return t;
        }
        std::string name;
        // A "=" in first place belongs to the name, as HTML parsers treat it, so "=x" is read as
        // one attribute called "=x" and the name is never empty.
        while (i < s.size() && !space(s[i]) && s[i] != '/' && s[i] != '>' && (s[i] != '=' || name.empty()))
            name += lower(s[i++]);
        while (i < s.size() && space(s[i])) ++i;
        std::string value;
        if (i < s.size() && s[i] == '=') {
            ++i;
            while (i < s.size() && space(s[i])) ++i;
            if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
                char q = s[i++];
                size_t close = s.find(q, i);
                // An unclosed quote swallows the rest of the input, so the tag counts as never
                // closed.
                if (close == std::string_view::npos) return t;
                value = decode_attr(s.substr(i, close - i));
                i = close + 1;
            } else {
                size_t start = i;
                while (i < s.size() && !space(s[i]) && s[i] != '>') ++i;
                value = decode_attr(s.substr(start, i - start));
            }
        }
        // Attributes after the 64th are parsed but not stored; the parsing must go on to find the
        // end of the tag.
        if (t.attrs.size() < 64) t.attrs.emplace_back(std::move(name), std::move(value));
    }
}

// Position after the end tag `</name ...>` of a raw-text element, or the end.
size_t skip_raw_text(std::string_view s, size_t from, std::string_view name) {
    for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
        size_t j = i + 2, k = 0;
        while (k < name.size() && j < s.size() && lower(s[j]) == name[k]) ++j, ++k;
        // The name must end here, so "</scripts>" does not close a script element. Letters are
        // compared in lower case; `name` already is.
        if (k == name.size() && (j >= s.size() || space(s[j]) || s[j] == '>' || s[j] == '/')) {
            size_t gt = s.find('>', j);
            return gt == std::string_view::npos ? s.size() : gt + 1;
        }
    }
    return s.size();
}

// Bounds the stack of open elements, and with it the search that each end tag makes through the
// stack.
constexpr size_t kMaxDepth = 256;

}  // namespace

std::string sanitize_html(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::vector<std::string> open;
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c == '&') {
            // A recognised reference is copied as written, so "&amp;" is not escaped twice; any
            // other "&" becomes "&amp;".
            if (size_t n = char_ref(in.substr(i), nullptr)) {
                out.append(in.substr(i, n));
                i += n;
            } else {
                out += "&amp;";
                ++i;
            }
            continue;
        }
        if (c == '>') {
            out += "&gt;";
            ++i;
            continue;
        }
        if (c != '<') {
            // c is none of the three characters searched for, so next lies after i and the loop
            // advances.
            size_t next = in.find_first_of("<>&", i);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(i, next - i));
            i = next;
            continue;
        }
        // Comments, doctypes and processing instructions go whole.
        if (in.substr(i, 4) == "<!--") {
            size_t end = in.find("-->", i + 4);
            i = end == std::string_view::npos ? in.size() : end + 3;
            continue;
        }
        if (i + 1 < in.size() && (in[i + 1] == '!' || in[i + 1] == '?')) {
            size_t end = in.find('>', i);
            i = end == std::string_view::npos ? in.size() : end + 1;
            continue;
        }
        bool tag_start =
            i + 1 < in.size() && (alpha(in[i + 1]) || (in[i + 1] == '/' && i + 2 < in.size() && alpha(in[i + 2])));
        // A "<" that opens no tag is text: "a < b" becomes "a &lt; b".
        if (!tag_start) {
            out += "&lt;";
            ++i;
            continue;
        }
        Tag t = read_tag(in.substr(i));
        if (t.length == 0) {  // never closed: the rest is no markup
            i = in.size();
            break;
        }
        i += t.length;
        // Tested before the allow-list, because the content must go along with the tag. A slash as
        // in "<script/>" changes nothing: the skip still runs to the end tag.
        if (!t.end && raw_text_element(t.name)) {
            i = skip_raw_text(in, i, t.name);
            continue;
        }
        // Only the tag goes; its content is still processed, so "<form>x</form>" leaves "x".
        if (!allowed_element(t.name)) continue;
        if (t.end) {
            // Closes everything opened inside the matching element first: "<b><i>x</b>" becomes
            // "<b><i>x</i></b>". An end tag with no match on the stack writes nothing.
            for (size_t k = open.size(); k-- > 0;) {
                if (open[k] == t.name) {
                    while (open.size() > k) {
                        out += "</" + open.back() + ">";
                        open.pop_back();
                    }
                    break;
                }
            }
            continue;
        }
        // Past the limit the start tag is dropped while its text stays. Void elements do not nest,
        // so they are exempt.
        if (!void_element(t.name) && open.size() >= kMaxDepth) continue;
        out += '<';
        out += t.name;
        bool seen_href_or_src = false;
        for (auto& [name, value] : t.attrs) {
            if ((name == "href" || name == "src")) {
                // Once one address has been kept, later ones are skipped. The flag is set only
                // after keep_attribute agrees, so a refused address does not block the next.
                if (seen_href_or_src) continue;
            }
            if (!keep_attribute(t.name, name, value)) continue;
            if (name == "href" || name == "src") seen_href_or_src = true;
            out += ' ';
            out += name;
            out += "=\"";
            escape_attr(out, value);
            out += '"';
        }
        out += '>';
        if (!void_element(t.name)) open.push_back(t.name);
    }
    // Closes what the message left open, innermost first.
    while (!open.empty()) {
        out += "</" + open.back() + ">";
        open.pop_back();
    }
    return out;
}

}  // namespace zoduraz::feedback

/*
 * Writes a text as a quoted JSON string at the end of the caller's buffer. The bytes are checked
 * first, and only ill-formed input pays for a repaired copy; one pass then escapes what JSON
 * forbids inside quotes.
 */
#include "zoduraz_text/json_string.hpp"

#include "zoduraz_text/utf8.hpp"

namespace zoduraz::text {

void append_json_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    // Declared outside the `if` because `text` becomes a view into it that the loop still reads.
    std::string repaired;
    if (!valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace zoduraz::text

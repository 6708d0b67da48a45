/*
 * Turns a JSON value into indented text and parses such text back. Writing is one recursive walk
 * that appends to a single string, with strings left to append_json_string and floating-point
 * numbers to write_double. Reading first rejects a byte-order mark and bad UTF-8, then leaves the
 * grammar to base::parse_json.
 */
#include "config/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_parse.hpp"
#include "zoduraz_text/json_string.hpp"
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::config {
namespace {

// Shortest digits that read back to the same double, laid out as decimal
// for decimal exponents from -5 to 16 ("0.0001", "1.5", "100.0") and as
// "1.5e-7" / "1e100" beyond.
void write_double(std::string& out, double d) {
    // JSON has no notation for infinity or NaN, so both become null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // [-]d[.ddd]e(+|-)xx
    if (sci[0] == '-') {
        out.push_back('-');
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    // From here the number is its bare digits plus an exponent: 1.5e-07 gives digits "15" and
    // exp10 -7.
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::stoi(sci.substr(e + 1));
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    // Whole numbers: 100 arrives as 1e+02, so kk is 3 and length 1; two zeros and ".0" give
    // "100.0". The ".0" makes the number read back as floating-point, not as an integer.
    if (kk >= length && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: "15" with kk 1 gives "1.5".
        out += digits.substr(0, static_cast<size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.0001 has kk -3, so three zeros go between "0." and the digit. The
        // smallest exponent written this way is -5, as in "0.00001".
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        // kk - 1 is the original exponent, written without a plus sign or leading zeros: 1e-06
        // becomes "1e-6" and 1e+16 becomes "1e16".
        out += std::to_string(kk - 1);
    }
}

// The caller has already placed the indent for the value's first line; depth serves only the lines
// after it. Members sit at depth + 1 and the closing bracket at depth, so an array inside the
// outermost object has its elements four spaces in.
void write_value(std::string& out, const nlohmann::json& v, size_t depth) {
    auto indent = [&out](size_t d) { out.append(2 * d, ' '); };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: byte order of names
                // The separator goes before each member but the first, so none trails the last
                // one.
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                text::append_json_string(out, it.key());
                out += ": ";
                write_value(out, it.value(), depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "}";
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                write_value(out, e, depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "]";
            return;
        }
        case nlohmann::json::value_t::string:
            text::append_json_string(out, v.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            return;
        // Kept apart from the signed case because values above the int64_t maximum would not fit
        // there.
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            write_double(out, v.get<double>());
            return;
        // Covers null itself and the kinds that JSON text cannot express, such as binary.
        default:
            out += "null";
            return;
    }
}

}  // namespace

std::string write_json_text(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

std::optional<nlohmann::json> read_json_text(std::string_view text, std::string* reason) {
    auto refuse = [reason](const char* why) -> std::optional<nlohmann::json> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    // The mark is itself valid UTF-8, so the check below would let it through.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return refuse("starts with a byte-order mark");
    if (!text::valid_utf8(text)) return refuse("not valid UTF-8");
    return base::parse_json(text, reason);
}

}  // namespace zoduraz::config

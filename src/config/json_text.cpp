#include "config/json_text.hpp"

#include <charconv>
#include <cmath>

#include "platform/text.hpp"

namespace zoduraz::config {
namespace {

void write_string(std::string& out, const std::string& raw) {
    static const char* hex = "0123456789abcdef";
    const std::string s = platform::valid_utf8(raw) ? raw : platform::utf8_lossy(raw);
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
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

// Shortest text that reads back to the same double; integral values keep a
// ".0" so that they read back as numbers with a fraction; exponents carry
// no "+" and no leading zeros.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    size_t e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
        size_t nz = exp.find_first_not_of('0');
        exp = nz == std::string::npos ? "0" : exp.substr(nz);
        s = mant + "e" + (neg ? "-" : "") + exp;
    } else if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    out += s;
}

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
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                write_string(out, it.key());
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
        case nlohmann::json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case nlohmann::json::value_t::number_float: write_double(out, v.get<double>()); return;
        default: out += "null"; return;
    }
}

}  // namespace

std::string write_json_text(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

std::optional<nlohmann::json> read_json_text(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    if (!platform::valid_utf8(text)) return std::nullopt;
    nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                             /*ignore_comments=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace zoduraz::config

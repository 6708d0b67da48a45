#include "command_kit/args.hpp"

#include <cmath>
#include <sstream>

namespace zoduraz::commands {

using nlohmann::json;

std::string describe_unexpected(const json& v) {
    std::ostringstream out;
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            out << "boolean `" << (v.get<bool>() ? "true" : "false") << '`';
            break;
        case json::value_t::number_integer:
            out << "integer `" << v.get<int64_t>() << '`';
            break;
        case json::value_t::number_unsigned:
            out << "integer `" << v.get<uint64_t>() << '`';
            break;
        case json::value_t::number_float:
            out << "floating point `" << v.dump() << '`';
            break;
        case json::value_t::string:
            out << "string " << v.dump();
            break;
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
    return out.str();
}

std::string type_reason(const json& v, const char* expected) {
    return "invalid type: " + describe_unexpected(v) + ", expected " + expected;
}

namespace {

std::string value_reason(const json& v, const char* expected) {
    return "invalid value: " + describe_unexpected(v) + ", expected " + expected;
}

// A whole number within [0, max]; otherwise the reason why not.
std::optional<std::string> unsigned_reason(const json& v, uint64_t max, const char* expected, uint64_t& out) {
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > max) return value_reason(v, expected);
        out = n;
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > max) return value_reason(v, expected);
        out = static_cast<uint64_t>(n);
        return std::nullopt;
    }
    return type_reason(v, expected);
}

}  // namespace

std::vector<uint8_t> read_bytes(const json& v, std::string& reason) {
    std::vector<uint8_t> bytes;
    if (!v.is_array()) {
        reason = type_reason(v, "a sequence");
        return bytes;
    }
    bytes.reserve(v.size());
    for (const auto& e : v) {
        uint64_t n = 0;
        if (auto r = unsigned_reason(e, 255, "u8", n)) {
            reason = *r;
            return {};
        }
        bytes.push_back(static_cast<uint8_t>(n));
    }
    return bytes;
}

Reason read_record(const json& v, const char* name, const std::vector<const char*>& fields,
                   const std::function<Reason(const std::string&, const json&)>& field) {
    if (v.is_object()) {
        for (const char* f : fields) {
            auto it = v.find(f);
            if (it == v.end()) return std::string("missing field `") + f + "`";
            if (auto r = field(f, *it)) return r;
        }
        return std::nullopt;
    }
    if (v.is_array()) {
        if (v.size() != fields.size())
            return "invalid length " + std::to_string(v.size()) + ", expected struct " + name + " with " +
                   std::to_string(fields.size()) + " elements";
        for (size_t i = 0; i < fields.size(); ++i)
            if (auto r = field(fields[i], v[i])) return r;
        return std::nullopt;
    }
    return type_reason(v, (std::string("struct ") + name).c_str());
}

Reason read_string_field(const json& v, std::string& out) {
    if (!v.is_string()) return type_reason(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

const json* ArgReader::find(const std::string& key) const {
    if (payload_.raw_bytes)
        fail(key,
             "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
    if (!payload_.json.is_object()) return nullptr;
    auto it = payload_.json.find(key);
    return it == payload_.json.end() ? nullptr : &*it;
}

void ArgReader::fail(const std::string& key, const std::string& reason) const {
    throw ArgError("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

const json& ArgReader::require(const std::string& key) const {
    const json* v = find(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + key);
    return *v;
}

std::string ArgReader::text(const std::string& key) const {
    const json& v = require(key);
    if (!v.is_string()) fail(key, type_reason(v, "a string"));
    return v.get<std::string>();
}

bool ArgReader::flag(const std::string& key) const {
    const json& v = require(key);
    if (!v.is_boolean()) fail(key, type_reason(v, "a boolean"));
    return v.get<bool>();
}

std::optional<std::string> ArgReader::optional_text(const std::string& key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, type_reason(*v, "a string"));
    return v->get<std::string>();
}

std::optional<bool> ArgReader::optional_flag(const std::string& key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) fail(key, type_reason(*v, "a boolean"));
    return v->get<bool>();
}

std::optional<uint32_t> ArgReader::optional_count(const std::string& key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    uint64_t n = 0;
    if (auto r = unsigned_reason(*v, 0xFFFFFFFFull, "u32", n)) fail(key, *r);
    return static_cast<uint32_t>(n);
}

std::vector<std::string> ArgReader::optional_text_list(const std::string& key) const {
    const json* v = find(key);
    std::vector<std::string> list;
    if (!v || v->is_null()) return list;
    if (!v->is_array()) fail(key, type_reason(*v, "a sequence"));
    for (const auto& e : *v) {
        if (!e.is_string()) fail(key, type_reason(e, "a string"));
        list.push_back(e.get<std::string>());
    }
    return list;
}

std::vector<uint8_t> ArgReader::byte_list(const std::string& key) const {
    const json& v = require(key);
    std::string reason;
    auto bytes = read_bytes(v, reason);
    if (!reason.empty()) fail(key, reason);
    return bytes;
}

const json& ArgReader::json_value(const std::string& key) const { return require(key); }

}  // namespace zoduraz::commands

// The release manifest, the version rule and the installer's file name:
// pure text rules, without any network or file access.

#include "base/text.hpp"
#include "zoduraz_text/utf8.hpp"
#include "http/http.hpp"
#include "update/update.hpp"

namespace zoduraz::update {
namespace {

std::optional<std::uint64_t> read_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t next = v * 10 + static_cast<unsigned>(c - '0');
        if (next / 10 != v) return std::nullopt;  // beyond 64 bits
        v = next;
    }
    return v;
}

std::string trimmed(std::string_view s) {
    std::string valid = text::utf8_lossy(s);
    return std::string(base::trim_unicode(valid));
}

}  // namespace

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["available"] = info.available;
    j["current"] = info.current;
    j["latest"] = info.latest;
    j["url"] = info.url;
    j["sha256"] = info.sha256;
    return j;
}

std::optional<std::uint64_t> parse_version(std::string_view text) {
    std::string t = trimmed(text);
    std::vector<std::string_view> parts;
    std::string_view rest = t;
    for (;;) {
        auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() == 3) {
        auto a = read_number(parts[0]), b = read_number(parts[1]), c = read_number(parts[2]);
        if (!a || !b || !c) return std::nullopt;
        return *a * 10000 + *b * 100 + *c;  // unsigned 64-bit, wrapping
    }
    if (parts.size() == 2 && parts[1].size() == 4) {
        auto a = read_number(parts[0]);
        for (char c : parts[1])
            if (c < '0' || c > '9') return std::nullopt;
        if (!a) return std::nullopt;
        auto d = [&](size_t i) { return static_cast<std::uint64_t>(parts[1][i] - '0'); };
        return *a * 10000 + (d(0) * 10 + d(1)) * 100 + (d(2) * 10 + d(3));
    }
    return std::nullopt;
}

UpdateInfo read_manifest(std::string_view text, const std::string& default_installer) {
    std::string lines[3];
    size_t n = 0, pos = 0;
    while (n < 3 && pos < text.size()) {
        size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        lines[n++] = trimmed(line);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    UpdateInfo info;
    info.latest = lines[0];
    info.url = lines[1].empty() ? default_installer : lines[1];
    info.sha256 = lines[2];
    auto latest = parse_version(info.latest);
    auto current = parse_version(info.current);
    info.available = latest && current && *current < *latest;
    return info;
}

std::string installer_file_name(std::string_view url) {
    auto parsed = http::parse_url(url);
    if (!parsed) return kFallbackFileName;
    std::string_view path = parsed->path;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos)
        return kFallbackFileName;
    return std::string(name);
}

}  // namespace zoduraz::update

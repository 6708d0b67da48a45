#include "config/site_config.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "zoduraz_text/utf16.hpp"
#include "zoduraz_text/utf8.hpp"
#include "config/file_io.hpp"
#include "config/settings_store.hpp"

namespace zoduraz::config {
namespace fs = std::filesystem;

const std::string_view kDefaultSiteConfig =
    "# Korvane Zoduraz \u2014 site configuration\n"
    "#\n"
    "# Plain `key = value`; `#` starts a comment. Read once at startup, so restart\n"
    "# Zoduraz after editing. Deleting this file restores the defaults below.\n"
    "\n"
    "# Which multi-function keys are wired to channel ON and to PFL on a Lawo\n"
    "# console.\n"
    "#\n"
    "# On a Lawo the operator's ON and PFL buttons ARE multi-function keys, so\n"
    "# pressing the key is what the physical surface does. The strip's own\n"
    "# `Channel On` / `PFL1 active` parameters stay the state readback (and\n"
    "# `PFL1 active` is READ-ONLY anyway, so writing it is silently dropped). The\n"
    "# writable control is the key itself, whose `Key` parameter is Access=ReadWrite:\n"
    "#\n"
    "#     <Source> -> MF Keys -> <this key> -> Key\n"
    "#\n"
    "# Which key carries which function is a console-side choice, so it has to be\n"
    "# configurable. Name the MF key node exactly as the console exposes it (MF1a,\n"
    "# MF1b, MF2a, MF2b, MF3, MF4, MF5a, MF5b, MF6, MF7, MF8, MF9). The key whose\n"
    "# sibling `Label` reads `btOn` is the one assigned to ON, and `btPF` to PFL.\n"
    "#\n"
    "# Only affects Ember+ cores that expose an MF Keys node; DHD is unaffected.\n"
    "lawo_on  = MF3\n"
    "lawo_pfl = MF4\n";

const std::string_view kLawoOnUpgrade =
    "\n"
    "# Added in 35.0822 \u2014 the MF key wired to channel ON on a Lawo\n"
    "# console (its sibling `Label` reads `btOn`). See lawo_pfl above.\n"
    "lawo_on = MF3\n";

namespace {

auto logger() { return log::get(log::kConfig); }

// Removes every leading and every trailing `q`.
std::string_view strip_char(std::string_view s, char q) {
    while (!s.empty() && s.front() == q) s.remove_prefix(1);
    while (!s.empty() && s.back() == q) s.remove_suffix(1);
    return s;
}

// A key name as the operator writes one: what a skipped line may show of
// itself in the log and the notice (its value never, nor other text that
// could be anything).
bool plain_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "23 (lawo_on), 30", the first `most` of them, then "and 195 more".
std::string describe(const std::vector<SkippedLine>& lines, size_t most = SIZE_MAX) {
    std::string out;
    for (size_t i = 0; i < lines.size() && i < most; ++i) {
        if (!out.empty()) out += ", ";
        out += std::to_string(lines[i].line);
        if (!lines[i].key.empty()) out += " (" + lines[i].key + ")";
    }
    if (lines.size() > most) out += " and " + std::to_string(lines.size() - most) + " more";
    return out;
}

const char* encoding_name(SiteConfigEncoding e) { return e == SiteConfigEncoding::utf8 ? "UTF-8" : "UTF-16"; }

// How the file ends its lines: as its first line does; a line feed when
// it has no line end at all.
std::string_view line_end_of(std::string_view text) {
    size_t i = text.find_first_of("\r\n");
    if (i == std::string_view::npos || text[i] == '\n') return "\n";
    return i + 1 < text.size() && text[i + 1] == '\n' ? "\r\n" : "\r";
}

// What has been said of skipped lines: the log names each different set of
// them once; the operator is told of the lines the last read skipped once
// through each handle the shell gives (it gives one a run).
struct SkipReports {
    std::mutex mutex;
    std::string logged;
    AppHandle app;
    std::shared_ptr<AppSink> told;         // the sink that has been told
    std::optional<nlohmann::json> latest;  // none after a read that skipped nothing
};

// Never destroyed: a lookup may still run on another thread while the
// process ends.
SkipReports& skip_reports() {
    static auto* r = new SkipReports;
    return *r;
}

// Under the lock: the notice that is due now, if any.
std::optional<nlohmann::json> notice_due(SkipReports& r) {
    if (!r.app || !r.latest || r.told == r.app.sink()) return std::nullopt;
    r.told = r.app.sink();
    return r.latest;
}

// After each read of the file: what it skipped, perhaps nothing.
void note_skipped(const fs::path& file, SiteConfigEncoding encoding, const std::vector<SkippedLine>& lines) {
    auto& r = skip_reports();
    std::optional<nlohmann::json> send;
    AppHandle app;
    {
        std::lock_guard lock(r.mutex);
        if (lines.empty()) {
            r.logged.clear();
            r.latest.reset();
            return;
        }
        std::string all = std::string(encoding_name(encoding)) + ": " + describe(lines);
        if (all != r.logged) {
            logger()->warn("{}: lines that are not valid {} were skipped, what they set keeps its default: {}",
                           file.string(), encoding_name(encoding), describe(lines, kNoticeLines));
            r.logged = std::move(all);
        }
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < lines.size() && i < kNoticeLines; ++i) {
            nlohmann::json entry{{"line", lines[i].line}};
            if (!lines[i].key.empty()) entry["key"] = lines[i].key;
            list.push_back(std::move(entry));
        }
        r.latest = nlohmann::json{{"kind", "siteConfigLinesSkipped"},
                                  {"file", file.string()},
                                  {"encoding", encoding_name(encoding)},
                                  {"count", lines.size()},
                                  {"lines", list}};
        send = notice_due(r);
        app = r.app;
    }
    if (send) app.emit(kNoticeEvent, *send);
}

// One read of the file: its text and its map, the skipped lines logged and
// told; `error` is 0, or why the file could not be read (the map is empty).
struct ReadFile {
    int error = 0;
    SiteConfigText decoded;
    SiteConfig map;
};

ReadFile read_file(const fs::path& file) {
    ReadFile r;
    std::string bytes;
    r.error = read_whole_file(file, bytes);
    if (r.error == kNotRegularFile || r.error == kFileTooLarge)
        logger()->warn("{} is not read: {}", file.string(), error_text(r.error));
    if (r.error != 0) return r;
    r.decoded = decode_site_config(bytes);
    std::vector<SkippedLine> skipped;
    r.map = parse_site_config(r.decoded.text, &skipped);
    note_skipped(file, r.decoded.encoding, skipped);
    return r;
}

std::string lookup(const char* key, const char* fallback) {
    SiteConfig map = read_site_config();
    auto it = map.find(key);
    return it == map.end() ? std::string(fallback) : it->second;
}

}  // namespace

SiteConfigText decode_site_config(std::string_view bytes) {
    SiteConfigText out;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        const bool le = bytes[0] == '\xFF';
        out.encoding = le ? SiteConfigEncoding::utf16le : SiteConfigEncoding::utf16be;
        out.well_formed = text::utf16_to_utf8(bytes.substr(2), le ? text::Utf16Order::little : text::Utf16Order::big,
                                              out.text, "\xFF");
        return out;
    }
    out.text = std::string(bytes);
    out.well_formed = text::valid_utf8(bytes);
    return out;
}

SiteConfig parse_site_config(std::string_view text, std::vector<SkippedLine>* skipped) {
    SiteConfig map;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    size_t pos = 0;
    for (size_t number = 1; pos < text.size(); ++number) {
        // A line ends at LF, CR LF or a lone CR (old Mac files).
        size_t end = text.find_first_of("\r\n", pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end == std::string_view::npos) pos = text.size();
        else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') pos = end + 2;
        else pos = end + 1;

        const bool well_formed = text::valid_utf8(line);
        line = base::trim_unicode(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;

        std::string key = lower_ascii(base::trim_unicode(line.substr(0, eq)));
        if (!well_formed) {
            // Only a line that would set a key is worth a word: a comment
            // or a line without "=" sets nothing either way.
            if (skipped) skipped->push_back({number, plain_key(key) ? key : std::string()});
            continue;
        }

        std::string_view value = line.substr(eq + 1);
        if (size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
        value = base::trim_unicode(value);
        value = strip_char(value, '"');
        value = strip_char(value, '\'');
        value = base::trim_unicode(value);

        if (!key.empty() && !value.empty()) map[key] = std::string(value);
    }
    return map;
}

SiteConfig read_site_config() { return read_file(config_dir() / "zoduraz.cfg").map; }

void report_site_config_to(const AppHandle& app) {
    auto& r = skip_reports();
    std::optional<nlohmann::json> send;
    {
        std::lock_guard lock(r.mutex);
        r.app = app;
        send = notice_due(r);
    }
    if (send) app.emit(kNoticeEvent, *send);
}

void ensure_site_config() {
    fs::path dir = config_dir();
    if (std::error_code ec = create_config_dir(dir)) {
        logger()->warn("could not create {}: {}", dir.string(), ec.message());
        return;
    }
    fs::path file = dir / "zoduraz.cfg";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // Written aside and moved in place, so a reader never sees half a file
        // and a file the operator created meanwhile is left alone.
        TempFile tmp;
        int e = tmp.create(dir, "zoduraz.cfg.", ".tmp", 0644);
        if (e == 0) e = tmp.write_and_sync(kDefaultSiteConfig);
        if (e == 0) e = rename_no_replace(tmp.path(), file);
        if (e == 0) {
            tmp.release();
            sync_dir(dir);
            logger()->info("wrote default config to {}", file.string());
        } else {
            logger()->warn("could not write {}: {}", file.string(), std::strerror(e));
        }
        return;
    }
    ReadFile r = read_file(file);
    if (r.map.count("lawo_on")) return;
    if (r.error != 0) {
        logger()->warn("could not read {}: {}", file.string(), error_text(r.error));
        return;
    }
    // A line that could not be read may set lawo_on: such a file is the
    // operator's to mend, and is never changed.
    if (!r.decoded.well_formed) {
        logger()->warn("could not read {}: stream did not contain valid {}", file.string(),
                       encoding_name(r.decoded.encoding));
        return;
    }
    // The block in the file's own line ends and encoding, after a line end
    // of its own when the file's last line has none.
    const std::string& text = r.decoded.text;
    const std::string_view eol = line_end_of(text);
    std::string addition;
    if (text.empty() || (text.back() != '\n' && text.back() != '\r')) addition += eol;
    for (char c : kLawoOnUpgrade) {
        if (c == '\n') addition += eol;
        else addition += c;
    }
    if (r.decoded.encoding == SiteConfigEncoding::utf16le)
        addition = text::utf8_to_utf16(addition, text::Utf16Order::little);
    else if (r.decoded.encoding == SiteConfigEncoding::utf16be)
        addition = text::utf8_to_utf16(addition, text::Utf16Order::big);
    if (int e = append_and_sync(file, addition); e != 0) {
        logger()->warn("could not update {}: {}", file.string(), std::strerror(e));
        return;
    }
    logger()->info("added new keys to {}", file.string());
}

std::string site_lawo_on() { return lookup("lawo_on", "MF3"); }
std::string site_lawo_pfl() { return lookup("lawo_pfl", "MF4"); }

namespace {

// "https://" + host [":" port], host a DNS name, an IPv4 address or a
// bracketed IPv6 literal: the value goes into the page's content security
// policy, so nothing else may pass.
bool https_origin(std::string_view v) {
    if (!v.starts_with("https://")) return false;
    v.remove_prefix(8);
    auto in = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    size_t i = 0;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos || close < 3) return false;
        for (char c : v.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || in(c, ":."))) return false;
        i = close + 1;
    } else {
        while (i < v.size() && (alnum(v[i]) || in(v[i], ".-"))) ++i;
        if (i == 0 || v[0] == '.' || v[0] == '-') return false;
    }
    if (i < v.size() && v[i] == ':') {
        size_t digits = 0;
        unsigned long port = 0;
        for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 6; ++i, ++digits)
            port = port * 10 + (v[i] - '0');
        if (digits == 0 || port == 0 || port > 65535) return false;
    }
    return i == v.size();
}

}  // namespace

std::string update_base_of(const SiteConfig& map) {
    auto it = map.find("update_base");
    if (it == map.end()) return kDefaultUpdateBase;
    std::string_view v = it->second;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (!https_origin(v)) {
        logger()->warn("update_base '{}' is not an https origin (https://host[:port]); using {}", it->second,
                       kDefaultUpdateBase);
        return kDefaultUpdateBase;
    }
    return std::string(v);
}

std::string site_update_base() { return update_base_of(read_site_config()); }

}  // namespace zoduraz::config

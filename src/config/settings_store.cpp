#include "config/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "config/file_io.hpp"
#include "config/json_text.hpp"
#include "platform/data_dir.hpp"
#include "platform/token_protect.hpp"

namespace zoduraz::config {
namespace fs = std::filesystem;
namespace {

auto logger() { return log::get(log::kConfig); }

std::mutex g_rename_mutex;
std::function<int(const char*, const char*)> g_rename;

// What the last load could not hand to the page, kept for the saves of this
// process: the stored protected text of each token that could not be
// restored (by surface id), and the surfaces past kMaxSurfaces that could
// not be written to a file of their own.
struct Withheld {
    std::mutex mutex;
    std::map<std::string, std::string> tokens;
    nlohmann::json surfaces = nlohmann::json::array();
};
Withheld& withheld() {
    static Withheld w;
    return w;
}

int do_rename(const char* from, const char* to) {
    std::function<int(const char*, const char*)> fn;
    {
        std::lock_guard lock(g_rename_mutex);
        fn = g_rename;
    }
    return fn ? fn(from, to) : std::rename(from, to);
}

std::string surface_name(const nlohmann::json& element) {
    auto it = element.find("id");
    if (it != element.end() && it->is_string()) return it->get<std::string>();
    return "?";
}

template <typename F>
nlohmann::json for_each_token(nlohmann::json settings, F&& f) {
    if (!settings.is_object()) return settings;
    auto list = settings.find("coresList");
    if (list == settings.end() || !list->is_array()) return settings;
    for (auto& element : *list) {
        if (!element.is_object()) continue;
        auto token = element.find("token");
        if (token == element.end() || !token->is_string()) continue;
        f(element, *token);
    }
    return settings;
}

// Moves an unreadable settings file aside so that the next save does not
// replace what may still be recovered by hand. Gives where the file is kept.
std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return stamp;
}

fs::path set_aside(const fs::path& file, const std::string& why) {
    std::string base = file.string() + ".bad-" + utc_stamp();
    int err = 0;
    for (int n = 0; n < 100; ++n) {
        std::string target = n == 0 ? base : base + "-" + std::to_string(n);
        err = rename_no_replace(file, target);
        if (err == 0) {
            logger()->warn("settings file {} {}; moved aside to {}", file.string(), why, target);
            return target;
        }
        if (err != EEXIST) break;
    }
    logger()->warn("settings file {} {}; could not move it aside: {}", file.string(), why, std::strerror(err));
    return file;
}

// The data folder lies in the user's own home: it is kept private there.
bool in_home(const fs::path& dir) {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return false;
    fs::path h = fs::path(home).lexically_normal();
    fs::path d = fs::absolute(dir).lexically_normal();
    auto rel = d.lexically_relative(h);
    return !rel.empty() && *rel.begin() != "..";
}

// A complete, flushed temporary file in `dir` holding `text`. A failure
// names the temporary file by its pattern: a file that could not be written
// is removed, and the same fault gives the same text at every save.
std::optional<std::string> write_temp(const fs::path& dir, const std::string& text, TempFile& tmp) {
    auto failed = [&](int e) {
        return "write " + (dir / "settings.json.XXXXXX.tmp").string() + ": " + std::strerror(e);
    };
    if (int e = tmp.create(dir, "settings.json.", ".tmp", in_home(dir) ? 0600 : 0644); e != 0) return failed(e);
    if (int e = tmp.write_and_sync(text); e != 0) {
        tmp.remove();
        return failed(e);
    }
    return std::nullopt;
}

// settings.json in `dir` replaced by `text` in one step.
std::optional<std::string> replace_settings_file(const fs::path& dir, const std::string& text) {
    fs::path target = dir / "settings.json";
    TempFile tmp;
    if (auto error = write_temp(dir, text, tmp)) return error;
    if (do_rename(tmp.path().c_str(), target.c_str()) != 0) {
        int e = errno;
        tmp.remove();
        return "rename to " + target.string() + ": " + std::strerror(e);
    }
    tmp.release();
    if (int e = sync_dir(dir); e != 0) logger()->warn("could not flush folder {}: {}", dir.string(), std::strerror(e));
    return std::nullopt;
}

// Writes {"coresList": rest} to a new "settings.json.surfaces-<UTC
// timestamp>" in `dir` (never over an existing file); gives its path.
std::optional<fs::path> keep_surfaces(const fs::path& dir, const nlohmann::json& rest, std::string& error) {
    TempFile tmp;
    // Compact, so that a set of surfaces that fitted in settings.json still
    // fits within what a load reads, should the operator put it back.
    std::string text;
    try {
        text = nlohmann::json{{"coresList", rest}}.dump();
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
    if (auto e = write_temp(dir, text, tmp)) {
        error = *e;
        return std::nullopt;
    }
    std::string base = (dir / "settings.json.surfaces-").string() + utc_stamp();
    for (int n = 0; n < 100; ++n) {
        std::string target = n == 0 ? base : base + "-" + std::to_string(n);
        int e = rename_no_replace(tmp.path(), target);
        if (e == 0) {
            tmp.release();
            if (int f = sync_dir(dir); f != 0)
                logger()->warn("could not flush folder {}: {}", dir.string(), std::strerror(f));
            return target;
        }
        if (e != EEXIST) {
            error = "rename to " + target + ": " + std::strerror(e);
            return std::nullopt;
        }
    }
    error = "rename to " + base + ": " + std::strerror(EEXIST);
    return std::nullopt;
}

// Leaves the first kMaxSurfaces elements of the document's coresList and
// keeps the others in a file of their own; gives those it could not keep
// there (an empty array when all went well or nothing was over).
nlohmann::json bound_surfaces(nlohmann::json& doc, const fs::path& dir, LoadNotes& notes) {
    auto none = nlohmann::json::array();
    if (!doc.is_object()) return none;
    auto list = doc.find("coresList");
    if (list == doc.end() || !list->is_array() || list->size() <= kMaxSurfaces) return none;
    auto& all = list->get_ref<nlohmann::json::array_t&>();
    nlohmann::json rest = nlohmann::json::array();
    auto& tail = rest.get_ref<nlohmann::json::array_t&>();
    tail.assign(std::make_move_iterator(all.begin() + kMaxSurfaces), std::make_move_iterator(all.end()));
    all.resize(kMaxSurfaces);
    const size_t total = kMaxSurfaces + tail.size();
    const fs::path file = dir / "settings.json";
    notes.surfaces_set_aside = tail.size();
    std::string error;
    if (auto kept = keep_surfaces(dir, rest, error)) {
        notes.surfaces_kept_in = *kept;
        logger()->warn("settings file {} lists {} surfaces; the first {} are loaded, the other {} were moved to {}",
                       file.string(), total, kMaxSurfaces, tail.size(), kept->string());
        if (auto e = replace_settings_file(dir, write_json_text(doc)))
            logger()->warn("settings file {} still lists all {} surfaces until the next save: {}", file.string(), total,
                           *e);
        return none;
    }
    notes.surfaces_kept_in = file;
    logger()->warn(
        "settings file {} lists {} surfaces; the first {} are loaded, the other {} could not be moved aside "
        "({}) and are kept in it by every save",
        file.string(), total, kMaxSurfaces, tail.size(), error);
    return rest;
}

}  // namespace

std::error_code create_config_dir(const fs::path& dir) {
    std::error_code ec;
    if (!in_home(dir)) {
        fs::create_directories(dir, ec);
        return ec;
    }
    std::vector<fs::path> missing;
    for (fs::path p = fs::absolute(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    fs::create_directories(dir, ec);  // reports a path that is not a folder
    return ec;
}

fs::path config_dir() { return platform::data_dir(); }

namespace {

// The document as it goes to the file: every non-empty token protected. A
// token that cannot be protected (no machine id) is written as "" and its
// surface named in `not_kept`; an empty token of a surface in `kept` that
// the operator has not edited takes the stored protected text it had before.
nlohmann::json protect_tokens(nlohmann::json settings, const std::map<std::string, std::string>& kept,
                              const std::set<std::string>& edited, std::vector<std::string>& not_kept) {
    return for_each_token(std::move(settings), [&](nlohmann::json& element, nlohmann::json& token) {
        const auto& clear = token.get_ref<const std::string&>();
        const std::string id = surface_name(element);
        if (clear.empty()) {
            auto it = kept.find(id);
            if (it != kept.end() && !edited.count(id)) token = it->second;
            return;
        }
        if (auto p = platform::protect_secret(clear)) {
            token = *p;
            return;
        }
        logger()->warn("no machine id: the access token of surface {} cannot be stored; it is left out", id);
        not_kept.push_back(id);
        token = "";
    });
}

// Restores every protected token; those that cannot be are given as "" and
// their stored text goes into `kept` by surface id.
nlohmann::json restore_tokens_keeping(nlohmann::json settings, LoadNotes* notes,
                                      std::map<std::string, std::string>* kept) {
    return for_each_token(std::move(settings), [&](nlohmann::json& element, nlohmann::json& token) {
        const auto& stored = token.get_ref<const std::string&>();
        if (!platform::is_protected(stored)) return;  // kept in the clear by an older version or by hand
        if (auto clear = platform::unprotect_secret(stored)) {
            token = *clear;
            return;
        }
        std::string id = surface_name(element);
        logger()->warn("the access token of surface {} cannot be restored on this machine; it stays stored", id);
        if (notes) {
            auto label = element.find("label");
            bool named = label != element.end() && label->is_string() && !label->get_ref<const std::string&>().empty();
            notes->tokens_not_restored.push_back(named ? label->get<std::string>() : id);
            notes->tokens_not_restored_ids.push_back(id);
        }
        if (kept && id != "?") (*kept)[id] = stored;
        token = "";
    });
}

}  // namespace

void remove_orphan_temp_files() {
    fs::path dir = config_dir();
    int n = config::remove_orphan_temp_files(dir, "settings.json.", ".tmp") +
            config::remove_orphan_temp_files(dir, "zoduraz.cfg.", ".tmp");
    if (n > 0) logger()->info("removed {} temporary file(s) of an ended save from {}", n, dir.string());
}

nlohmann::json restore_tokens(nlohmann::json settings, LoadNotes* notes) {
    return restore_tokens_keeping(std::move(settings), notes, nullptr);
}

nlohmann::json load_settings(LoadNotes* notes) {
    LoadNotes local;
    LoadNotes& n = notes ? *notes : local;
    const fs::path dir = config_dir();
    const fs::path file = dir / "settings.json";
    std::map<std::string, std::string> kept;
    nlohmann::json unkept = nlohmann::json::array();
    // What this load withholds from the page is what the saves keep.
    auto result = [&](nlohmann::json value) {
        auto& w = withheld();
        std::lock_guard lock(w.mutex);
        w.tokens = std::move(kept);
        w.surfaces = std::move(unkept);
        return value;
    };
    std::string text;
    int err = read_whole_file(file, text);
    if (err == ENOENT) return result(nlohmann::json::object());
    auto aside = [&](const std::string& why) {
        n.set_aside = set_aside(file, why);
        return result(nlohmann::json::object());
    };
    if (err != 0) return aside("cannot be read (" + error_text(err) + ")");
    if (text.empty()) return result(nlohmann::json::object());
    std::string reason;
    auto value = read_json_text(text, &reason);
    text = std::string();
    if (!value) return aside("is not valid JSON (" + reason + ")");
    unkept = bound_surfaces(*value, dir, n);
    return result(restore_tokens_keeping(std::move(*value), &n, &kept));
}

base::ErrorText save_settings(const nlohmann::json& settings, const std::vector<std::string>& tokens_edited,
                              SaveNotes* notes) {
    fs::path dir = config_dir();
    if (auto ec = create_config_dir(dir)) return "create " + dir.string() + ": " + ec.message();

    fs::path target = dir / "settings.json";
    std::map<std::string, std::string> kept;
    nlohmann::json unkept;
    {
        auto& w = withheld();
        std::lock_guard lock(w.mutex);
        kept = w.tokens;
        unkept = w.surfaces;
    }
    const std::set<std::string> edited(tokens_edited.begin(), tokens_edited.end());
    std::vector<std::string> not_kept;
    std::optional<nlohmann::json> stored = protect_tokens(settings, kept, edited, not_kept);
    if (!unkept.empty()) {
        // The surfaces past the bound live only in settings.json: a document
        // without a surface list to keep them in is refused.
        auto* list = stored->is_object() ? &(*stored)["coresList"] : nullptr;
        if (list && list->is_null()) *list = nlohmann::json::array();
        if (!list || !list->is_array())
            return "write " + target.string() + ": the document has no surface list to keep the " +
                   std::to_string(unkept.size()) + " surfaces past the first " + std::to_string(kMaxSurfaces) +
                   " in; nothing was saved";
        for (const auto& e : unkept) list->push_back(e);
    }
    std::string text = write_json_text(*stored);
    stored.reset();
    if (text.size() > kMaxReadBytes)
        return "write " + target.string() + ": the settings text is " + std::to_string(text.size()) +
               " bytes, more than the " + std::to_string(kMaxReadBytes >> 20) +
               " MiB a start reads back; nothing was saved";

    if (auto error = replace_settings_file(dir, text)) return error;
    logger()->info("settings saved to {}", target.string());
    if (notes) notes->tokens_not_kept = std::move(not_kept);

    // A surface keeps its stored token only while the page hands back the
    // empty text it was given; a new token, a cleared field or the surface's
    // removal ends it.
    if (!kept.empty()) {
        std::map<std::string, bool> still_empty;
        for_each_token(settings, [&](nlohmann::json& element, nlohmann::json& token) {
            const std::string id = surface_name(element);
            still_empty[id] = token.get_ref<const std::string&>().empty() && !edited.count(id);
        });
        auto& w = withheld();
        std::lock_guard lock(w.mutex);
        for (auto it = w.tokens.begin(); it != w.tokens.end();) {
            auto found = still_empty.find(it->first);
            if (found == still_empty.end() || !found->second) it = w.tokens.erase(it);
            else ++it;
        }
    }
    return std::nullopt;
}

void set_rename_for_testing(std::function<int(const char*, const char*)> rename_fn) {
    std::lock_guard lock(g_rename_mutex);
    g_rename = std::move(rename_fn);
}

}  // namespace zoduraz::config

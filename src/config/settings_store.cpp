#include "config/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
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
fs::path set_aside(const fs::path& file, const std::string& why) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string base = file.string() + ".bad-" + stamp;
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

std::optional<nlohmann::json> protect_tokens(nlohmann::json settings, std::string* error) {
    std::optional<std::string> failed;
    settings = for_each_token(std::move(settings), [&failed](nlohmann::json& element, nlohmann::json& token) {
        const auto& clear = token.get_ref<const std::string&>();
        if (clear.empty() || failed) return;
        if (auto p = platform::protect_secret(clear)) token = *p;
        else failed = "no machine id: the access token of surface " + surface_name(element) + " cannot be stored";
    });
    if (failed) {
        logger()->warn("{}", *failed);
        if (error) *error = *failed;
        return std::nullopt;
    }
    return settings;
}

void remove_orphan_temp_files() {
    fs::path dir = config_dir();
    int n = config::remove_orphan_temp_files(dir, "settings.json.", ".tmp") +
            config::remove_orphan_temp_files(dir, "zoduraz.cfg.", ".tmp");
    if (n > 0) logger()->info("removed {} temporary file(s) of an ended save from {}", n, dir.string());
}

nlohmann::json restore_tokens(nlohmann::json settings) {
    return for_each_token(std::move(settings), [](nlohmann::json& element, nlohmann::json& token) {
        const auto& stored = token.get_ref<const std::string&>();
        if (!platform::is_protected(stored)) return;  // kept in the clear by an older version or by hand
        if (auto clear = platform::unprotect_secret(stored)) {
            token = *clear;
        } else {
            logger()->warn("the access token of surface {} cannot be restored on this machine", surface_name(element));
            token = "";
        }
    });
}

nlohmann::json load_settings(std::optional<fs::path>* set_aside_to) {
    fs::path file = config_dir() / "settings.json";
    std::string text;
    int err = read_whole_file(file, text);
    if (err == ENOENT) return nlohmann::json::object();
    auto aside = [&](const std::string& why) {
        fs::path kept = set_aside(file, why);
        if (set_aside_to) *set_aside_to = kept;
        return nlohmann::json::object();
    };
    if (err != 0) return aside("cannot be read (" + error_text(err) + ")");
    if (text.empty()) return nlohmann::json::object();
    std::string reason;
    auto value = read_json_text(text, &reason);
    if (!value) return aside("is not valid JSON (" + reason + ")");
    return restore_tokens(std::move(*value));
}

std::optional<std::string> save_settings(const nlohmann::json& settings) {
    fs::path dir = config_dir();
    if (auto ec = create_config_dir(dir)) return "create " + dir.string() + ": " + ec.message();

    fs::path target = dir / "settings.json";
    std::string token_error;
    auto stored = protect_tokens(settings, &token_error);
    if (!stored) return token_error;
    std::string text = write_json_text(*stored);

    TempFile tmp;
    if (int e = tmp.create(dir, "settings.json.", ".tmp", in_home(dir) ? 0600 : 0644); e != 0)
        return "write " + (dir / "settings.json.XXXXXX.tmp").string() + ": " + std::strerror(e);
    const fs::path tmp_path = tmp.path();
    if (int e = tmp.write_and_sync(text); e != 0) {
        tmp.remove();
        return "write " + tmp_path.string() + ": " + std::strerror(e);
    }
    if (do_rename(tmp_path.c_str(), target.c_str()) != 0) {
        int e = errno;
        tmp.remove();
        return "rename to " + target.string() + ": " + std::strerror(e);
    }
    tmp.release();
    if (int e = sync_dir(dir); e != 0) logger()->warn("could not flush folder {}: {}", dir.string(), std::strerror(e));
    logger()->info("settings saved to {}", target.string());
    return std::nullopt;
}

void set_rename_for_testing(std::function<int(const char*, const char*)> rename_fn) {
    std::lock_guard lock(g_rename_mutex);
    g_rename = std::move(rename_fn);
}

}  // namespace zoduraz::config

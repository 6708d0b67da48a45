#include "config/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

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
// replace what may still be recovered by hand.
void set_aside(const fs::path& file, const std::string& why) {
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
            return;
        }
        if (err != EEXIST) break;
    }
    logger()->warn("settings file {} {}; could not move it aside: {}", file.string(), why, std::strerror(err));
}

}  // namespace

fs::path config_dir() { return platform::data_dir(); }

nlohmann::json protect_tokens(nlohmann::json settings) {
    return for_each_token(std::move(settings), [](nlohmann::json& element, nlohmann::json& token) {
        const auto& clear = token.get_ref<const std::string&>();
        if (clear.empty()) return;
        if (auto p = platform::protect_secret(clear)) {
            token = *p;
        } else {
            logger()->warn("no machine id: the access token of surface {} is not stored", surface_name(element));
            token = "";
        }
    });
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

nlohmann::json load_settings() {
    fs::path file = config_dir() / "settings.json";
    std::string text;
    int err = read_whole_file(file, text);
    if (err == ENOENT) return nlohmann::json::object();
    if (err != 0) {
        set_aside(file, std::string("cannot be read (") + std::strerror(err) + ")");
        return nlohmann::json::object();
    }
    auto value = read_json_text(text);
    if (!value) {
        if (!text.empty()) set_aside(file, "is not valid JSON");
        return nlohmann::json::object();
    }
    return restore_tokens(std::move(*value));
}

std::optional<std::string> save_settings(const nlohmann::json& settings) {
    fs::path dir = config_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "create " + dir.string() + ": " + ec.message();

    fs::path target = dir / "settings.json";
    std::string text = write_json_text(protect_tokens(settings));

    TempFile tmp;
    if (int e = tmp.create(dir, "settings.json.", ".tmp", 0644); e != 0)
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

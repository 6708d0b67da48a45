/*
 * Tries the candidate folders in order of preference and returns the first that qualifies, logging
 * it on the way out; only the system folder is probed on disk, the others are returned unchecked.
 */
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::platform {
namespace fs = std::filesystem;
namespace {

// Must stay relative: appending an absolute path with / would discard the base folder.
const fs::path kTail = fs::path("Ostraval") / "Korvane" / "Zoduraz";

// The folder exists and may be written, or its nearest existing ancestor is
// a folder in which it may be created.
bool can_create_or_write(const fs::path& dir) {
    fs::path p = dir;
    while (true) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(p.c_str(), W_OK | X_OK) == 0;
        // Only a missing entry sends the walk upwards; a refused lookup or a plain file in the
        // path ends it. With just /var/lib present, three steps up reach it and its permissions
        // decide.
        if (errno != ENOENT || !p.has_parent_path() || p.parent_path() == p) return false;
        p = p.parent_path();
    }
}

fs::path user_data_home() {
    // A relative or empty value is passed over, as if unset.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
        if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) h = "/tmp";
    return fs::path(h) / ".local" / "share";
}

void log_in_use(const fs::path& dir, const char* why) {
    static std::mutex m;
    static std::string last;
    std::lock_guard lock(m);
    // Compares the path alone, so a new reason for the same folder is not logged.
    if (dir.native() == last) return;
    last = dir.native();
    log::get(log::kConfig)->info("data folder {} ({})", dir.string(), why);
}

}  // namespace

fs::path data_dir() {
    if (const char* pd = std::getenv("ProgramData"); pd && text::valid_utf8(pd)) {
        fs::path dir = fs::path(pd) / kTail;
        log_in_use(dir, "ProgramData");
        return dir;
    }
    fs::path system(kSystemDataDir);
    if (can_create_or_write(system)) {
        log_in_use(system, "system folder");
        return system;
    }
    fs::path user = user_data_home() / kTail;
    log_in_use(user, "user folder");
    return user;
}

}  // namespace zoduraz::platform

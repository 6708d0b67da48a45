// Saving the installer in a private folder and starting programs with an
// argument vector (posix_spawn, no shell).

#include "update/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "update/update.hpp"

extern char** environ;

namespace zoduraz::update {
namespace {

std::string temp_folder() {
    const char* t = std::getenv("TMPDIR");
    if (t && t[0] == '/') return t;
    return "/tmp";
}

std::string system_text(int e) { return std::strerror(e); }

}  // namespace

base::ErrorText save_private(std::string_view bytes, const std::string& name, std::string& path) {
    std::string tmpl = temp_folder() + "/zoduraz-update-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return system_text(errno);
    std::string dir(buf.data());
    std::string file = dir + "/" + name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        ::rmdir(dir.c_str());
        return system_text(e);
    }
    size_t done = 0;
    int e = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            e = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
        return system_text(e);
    }
    path = file;
    return std::nullopt;
}

void remove_private(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::get(log::kLib)->warn("update: could not remove {}: {}", path, system_text(errno));
    std::string dir = path.substr(0, slash);
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
        log::get(log::kLib)->warn("update: could not remove {}: {}", dir, system_text(errno));
}

Spawned spawn(const std::vector<std::string>& argv) {
    Spawned s;
    if (argv.empty() || argv[0].empty()) {
        s.error = system_text(ENOENT);
        return s;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child starts with the default signal dispositions and mask, so
    // the program's SIGPIPE setting does not leak into it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int e = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        s.error = system_text(e);
        return s;
    }
    s.pid = pid;
    return s;
}

void reap_later(int pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

base::ErrorText start_launcher(const std::string& path, std::chrono::milliseconds wait) {
    const char* env = std::getenv("ZODURAZ_LAUNCHER");
    std::string launcher = env && env[0] ? env : "xdg-open";
    auto child = spawn({launcher, path});
    if (!child.error.empty()) {
        log::get(log::kLib)->warn("update: could not start {}: {}", launcher, child.error);
        return child.error;
    }
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
            std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status));
            log::get(log::kLib)->warn("update: {} ended with {}", launcher, how);
            return launcher + " could not open the installer (" + how + ")";
        }
        if (r < 0 && errno != EINTR) return std::nullopt;  // not ours to wait for any more
        if (std::chrono::steady_clock::now() >= until) {
            reap_later(child.pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
}

base::ErrorText open_url(const std::string& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return "only http(s) URLs are allowed";
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return "the address holds blanks or control characters";
    auto child = spawn({"xdg-open", url});
    if (!child.error.empty()) return child.error;
    reap_later(child.pid);
    return std::nullopt;
}

}  // namespace zoduraz::update

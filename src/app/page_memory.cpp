#include "app/page_memory.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace zoduraz::app {

namespace {

// The number of kB after "key:" at the start of a line, if there is one.
std::optional<uint64_t> kb_of(std::string_view status, std::string_view key) {
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        std::string rest(line.substr(key.size() + 1));
        char* stop = nullptr;
        unsigned long long kb = std::strtoull(rest.c_str(), &stop, 10);
        if (stop == rest.c_str()) return std::nullopt;
        return uint64_t{kb};
    }
    return std::nullopt;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

std::optional<uint64_t> unshared_bytes(std::string_view status) {
    auto anon = kb_of(status, "RssAnon");
    auto shmem = kb_of(status, "RssShmem");
    if (!anon && !shmem) return std::nullopt;
    return (anon.value_or(0) + shmem.value_or(0)) * 1024;
}

std::optional<pid_t> web_process_of(pid_t parent) {
    DIR* proc = opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t open = stat.find('(');
        size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (!(rest >> state >> ppid) || ppid != parent) continue;
        if (comm.rfind("WebKitWebProces", 0) == 0) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

PageMemoryLog::~PageMemoryLog() { stop(); }

PageMemoryLog::Decision PageMemoryLog::sample(pid_t pid, uint64_t bytes) {
    auto now = clock_();
    Decision d;
    if (pid_ != pid) {
        // Another process: its own first line, its own warning.
        pid_ = pid;
        logged_.reset();
        warned_ = false;
    }
    if (!logged_ || now - *logged_ >= kLogEvery) {
        d.debug = true;
        logged_ = now;
    }
    if (bytes > kWarnBytes && !warned_) {
        d.warn = true;
        warned_ = true;
    } else if (warned_ && bytes < kWarnBytes / 4 * 3) {
        warned_ = false;
    }
    if (d.debug)
        log::get(log::kLib)->debug("the page's web process (pid {}) holds {:.0f} MiB", pid,
                                   static_cast<double>(bytes) / kMiB);
    if (d.warn)
        log::get(log::kLib)->warn(
            "the page's web process (pid {}) holds {:.0f} MiB, more than the page ever needs ({:.0f} MiB): its "
            "memory is growing",
            pid, static_cast<double>(bytes) / kMiB, static_cast<double>(kWarnBytes) / kMiB);
    return d;
}

void PageMemoryLog::start() {
    if (timer_ != 0) return;
    timer_ = g_timeout_add_seconds(static_cast<guint>(kSampleEvery.count()), &PageMemoryLog::on_timer, this);
}

void PageMemoryLog::stop() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
}

gboolean PageMemoryLog::on_timer(gpointer data) {
    auto* self = static_cast<PageMemoryLog*>(data);
    if (auto pid = web_process_of(getpid())) {
        if (auto bytes = unshared_bytes(read_file("/proc/" + std::to_string(*pid) + "/status")))
            self->sample(*pid, *bytes);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace zoduraz::app

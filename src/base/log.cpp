#include "base/log.hpp"
#include "base/user_dirs.hpp"
#include "zoduraz_text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zoduraz::log {
namespace {

// "%*": the record's text through record_text().
class SafeText : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string text = record_text(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SafeText>(); }
};

std::unique_ptr<spdlog::formatter> record_formatter(const char* pattern) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<SafeText>('*').set_pattern(pattern);
    return f;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::string path;
    bool stderr_added = false;
};

Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry();  // never destroyed: usable until _Exit
        const char* e = std::getenv("ZODURAZ_LOG_STDERR");
        if (e && std::string(e) == "1") {
            auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            err->set_formatter(record_formatter("[%l] [%n] %*"));
            reg->sink->add_sink(err);
            reg->stderr_added = true;
        }
        return reg;
    }();
    return *r;
}

std::string default_path() {
    return (base::user_folder("XDG_STATE_HOME", ".local/state") / "korvane-surface.log").string();
}

// The log carries hosts, surface names and peers' texts: it is the owner's
// only, like the settings. Missing folders are made 0700; the file is made
// 0600 before the sink opens it (so it never exists with a wider mode), and
// the files that rotation renames it to keep that mode.
void make_private(const std::filesystem::path& file, bool own_folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = fs::absolute(file.parent_path(), ec); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
    // A folder of an older version was made 0755: it is ours, so tighten it.
    if (own_folder) ::chmod(file.parent_path().c_str(), 0700);
    for (size_t i = 1; i < kLogFiles; ++i) {
        fs::path older = spdlog::sinks::rotating_file_sink_mt::calc_filename(file.string(), i);
        ::chmod(older.c_str(), 0600);  // absent files give ENOENT, which is fine
    }
}

void create_private_file(const spdlog::filename_t& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;  // the sink's own open reports the failure
    ::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace

std::string record_text(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), kMaxRecordBytes) + 16);
    auto append = [&](unsigned char c) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    };
    // The limit counts the bytes written (escapes included); a cut never
    // splits a UTF-8 sequence: the record takes the rest of the character
    // the limit falls in (utf8_boundary's rule).
    size_t i = 0;
    for (; i < text.size() && out.size() < kMaxRecordBytes; ++i) append(static_cast<unsigned char>(text[i]));
    for (const size_t end = zoduraz::text::utf8_boundary(text, i, zoduraz::text::CutToward::end); i < end; ++i)
        append(static_cast<unsigned char>(text[i]));
    if (i < text.size()) out += " [" + std::to_string(text.size() - i) + " more bytes cut]";
    return out;
}

spdlog::level::level_enum library_level(int level) {
    switch (level) {
        case 1:
            return spdlog::level::err;
        case 2:
            return spdlog::level::warn;
        case 4:
            return spdlog::level::debug;
        default:
            return spdlog::level::info;
    }
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(target, r.sink);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    r.loggers.emplace(target, logger);
    return logger;
}

void init(const std::string& path) {
    auto& r = registry();
    std::string p = path.empty() ? default_path() : path;
    make_private(p, path.empty());
    try {
        spdlog::file_event_handlers handlers;
        handlers.before_open = create_private_file;
        auto file =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(p, kLogFileBytes, kLogFiles - 1, false, handlers);
        file->set_formatter(record_formatter("%Y-%m-%d %H:%M:%S.%e %l [%n] %*"));
        r.sink->add_sink(file);
        spdlog::flush_every(std::chrono::seconds(1));
        std::lock_guard lock(r.mutex);
        r.path = p;
    } catch (const std::exception&) {
        // No log file: records are dropped; the program runs on.
    }
}

std::string file_path() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.path;
}

}  // namespace zoduraz::log

#include "base/log.hpp"
#include "base/user_dirs.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zoduraz::log {
namespace {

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
            reg->sink->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            reg->stderr_added = true;
        }
        return reg;
    }();
    return *r;
}

std::string default_path() { return (base::user_folder("XDG_STATE_HOME", ".local/state") / "korvane-surface.log").string(); }

}  // namespace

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
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    try {
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(p, false);
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%n] %v");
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

#include "base/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zoduraz::base {
namespace {
std::mutex& hooks_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::vector<std::function<void()>>& hooks() {
    static auto* h = new std::vector<std::function<void()>>();
    return *h;
}
}  // namespace

void add_exit_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex());
    hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
    std::vector<std::function<void()>> list;
    {
        std::lock_guard lock(hooks_mutex());
        list.swap(hooks());
    }
    for (auto& h : list) {
        try {
            h();
        } catch (const std::exception& e) {
            log::get(log::kLib)->error("exit hook failed: {}", e.what());
        }
    }
}

void hard_exit(int code) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check that a sanitized build runs at exit; a
    // leak found here ends the process as a failure.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

}  // namespace zoduraz::base

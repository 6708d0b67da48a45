#include "platform/exit.hpp"

#include <unistd.h>

#include <cstdio>

#include <spdlog/spdlog.h>

#include "app/log.hpp"

namespace zoduraz::platform {

void exit_now(int code) {
    try {
        log::get(log::kLib)->flush();
        log::get(log::kConfig)->flush();
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace zoduraz::platform

#include "zoduraz_boundary/log_sink.hpp"

#include <utility>

namespace zoduraz::boundary {

void LogSinkCell::set(LogSink sink) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(sink_, sink);
    }
    // The old sink goes here, outside the lock.
}

void LogSinkCell::line(int level, const std::string& text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_) sink_(level, text);
    } catch (...) {}
}

}  // namespace zoduraz::boundary

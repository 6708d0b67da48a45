#include "rtpmidi/log.hpp"

#include <mutex>
#include <utility>

namespace rtpmidi {
namespace {

struct SinkCell {
    std::mutex mutex;
    LogSink sink;
};

// Never destroyed: a session may still log while the process ends.
SinkCell& cell() {
    static SinkCell* c = new SinkCell();
    return *c;
}

}  // namespace

void setLogSink(LogSink sink) {
    SinkCell& c = cell();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        std::swap(c.sink, sink);
    }
    // The old sink goes here, outside the lock.
}

void logLine(int level, const std::string& text) noexcept {
    try {
        SinkCell& c = cell();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.sink) c.sink(level, text);
    } catch (...) {}
}

}  // namespace rtpmidi

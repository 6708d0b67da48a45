#include "rtpmidi/log.hpp"

#include <utility>

#include "zoduraz_boundary/log_sink.hpp"

namespace zoduraz::rtpmidi {
namespace {

// Never destroyed: a session may still log while the process ends.
zoduraz::boundary::LogSinkCell& cell() {
    static auto* c = new zoduraz::boundary::LogSinkCell();
    return *c;
}

}  // namespace

void setLogSink(LogSink sink) { cell().set(std::move(sink)); }

void logLine(int level, const std::string& text) noexcept { cell().line(level, text); }

}  // namespace zoduraz::rtpmidi

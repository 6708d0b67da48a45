#include "ember_client/log.hpp"

#include <utility>

#include "zoduraz_boundary/log_sink.hpp"

namespace zoduraz::ember_client {
namespace {

// Never destroyed: workers may still log while the process ends.
boundary::LogSinkCell& cell() {
    static auto* c = new boundary::LogSinkCell();
    return *c;
}

}  // namespace

void setLogSink(LogSink sink) { cell().set(std::move(sink)); }

void invokeLogCallback(int level, const std::string& text) noexcept { cell().line(level, text); }

}  // namespace zoduraz::ember_client

#pragma once
// The cell of a library's one log sink. A record is a level and a text; a
// library that logs keeps one cell for the whole process (never destroyed:
// its threads may still log while the process ends), and every record
// leaves it through that cell's sink. Nothing is logged while none is
// installed; a sink that throws is ignored.

#include <functional>
#include <mutex>
#include <string>

namespace zoduraz::boundary {

using LogSink = std::function<void(int level, const std::string& text)>;

class LogSinkCell {
public:
    // Installs (or, with an empty function, removes) the sink. When it
    // returns, the sink it replaced is not running and is never called
    // again. A sink must not log itself nor install a sink.
    void set(LogSink sink);

    // Passes one record to the sink, if any, one record at a time; never
    // throws.
    void line(int level, const std::string& text) noexcept;

private:
    std::mutex mutex_;
    LogSink sink_;
};

}  // namespace zoduraz::boundary

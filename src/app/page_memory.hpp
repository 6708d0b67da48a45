#pragma once
// The size of the page's web process in the log, so that an operator's log
// shows a climb of any cause: every few minutes at debug, and a warning once
// the process holds more than the page ever needs.
//
// What it promises: a sample every kSampleEvery (the shell's timer, GLib,
// main thread); the first sample of a process and then one every kLogEvery
// at debug; a warning when a sample first passes kWarnBytes, once, and again
// only after the process has come back under three quarters of it or a new
// process has taken its place. The size is the process's memory that no
// file backs (RssAnon and RssShmem of /proc/PID/status). A process that is
// not there (between its end and the next one) gives no sample.
//
// The clock is given, so that the decisions are checked without waiting.

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zoduraz::app {

// RssAnon + RssShmem of a /proc/PID/status text, in bytes; nullopt when the
// text has neither.
std::optional<uint64_t> unshared_bytes(std::string_view status);

// The WebKitWebProcess among the children of `parent`; nullopt when none runs.
std::optional<pid_t> web_process_of(pid_t parent);

class PageMemoryLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kSampleEvery{30};
    static constexpr std::chrono::minutes kLogEvery{5};
    // Several times what the page holds with every console busy.
    static constexpr uint64_t kWarnBytes = uint64_t{400} << 20;

    // What one sample asks to be logged.
    struct Decision {
        bool debug = false;
        bool warn = false;
    };

    explicit PageMemoryLog(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
    ~PageMemoryLog();
    PageMemoryLog(const PageMemoryLog&) = delete;
    PageMemoryLog& operator=(const PageMemoryLog&) = delete;

    // The decision on a sample of process `pid` holding `bytes`, and its lines logged.
    Decision sample(pid_t pid, uint64_t bytes);

    // Samples the program's own web process every kSampleEvery from now on.
    void start();
    void stop();

private:
    static gboolean on_timer(gpointer self);

    Clock clock_;
    std::optional<pid_t> pid_;
    std::optional<std::chrono::steady_clock::time_point> logged_;
    bool warned_ = false;
    guint timer_ = 0;
};

}  // namespace zoduraz::app

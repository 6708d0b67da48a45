#pragma once
// The start-up watchdog: a thread "startup-watchdog" that sleeps 45 s and,
// when the main window has not been shown by then, writes the message to
// standard error, shows it in an error box and ends the process with code 5.
// If the window comes up while the box is open, the box is closed and the
// process keeps running.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace zoduraz::platform {

inline constexpr std::chrono::seconds kWatchdogDelay{45};
inline constexpr int kExitWindowNeverShown = 5;

// Environment variable with a whole number of seconds replacing the 45 s
// delay (for tests); ignored unless it is a number from 1 to 3600.
inline constexpr const char* kWatchdogSecondsEnv = "ZODURAZ_WATCHDOG_SECONDS";

// `main_window_shown`: false at start; set by mark_main_window_shown(),
// never cleared.
bool main_window_shown();

// Sets `main_window_shown` (atomic exchange, sequentially consistent) and,
// when the watchdog's error box is open, asks it to close.
void mark_main_window_shown();

// Handed to the error box while it is shown: the box registers how it can
// be closed from another thread. When the window is already shown at
// registration the closer runs at once.
class ErrorBoxControl {
public:
    void on_close_request(std::function<void()> closer);
    // Called by mark_main_window_shown(); runs the closer if one is set.
    void request_close();

private:
    std::mutex mutex_;
    std::function<void()> closer_;
    bool close_requested_ = false;
};

// Shows a modal error box (text, caption) and returns when it has been
// closed, by the operator or through the control. Called on the watchdog
// thread; the shell's implementation moves the box to its main thread.
using ErrorBoxHook = std::function<void(const std::string& text, const std::string& caption, ErrorBoxControl& control)>;

// Installs the box (any time before the watchdog fires). Without one the
// watchdog writes standard error and exits at once.
void set_fatal_message_box(ErrorBoxHook hook);

// The watchdog's text for `title` and the delay in seconds (no final line feed).
std::string watchdog_message(const std::string& title, long seconds);

// The delay in force: kWatchdogDelay, or the environment's replacement.
std::chrono::seconds watchdog_delay();

// Body of the thread.
void startup_watchdog_main(const std::string& title);

// Starts the detached thread; false when it cannot be started.
bool start_startup_watchdog(const std::string& title);

}  // namespace zoduraz::platform

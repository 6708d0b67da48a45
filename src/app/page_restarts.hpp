#pragma once
// The page loaded again, whatever the cause, each cause counted in a row of
// its own: its web process ended (a crash, over its memory limit, ended for
// not answering), counted until the page runs steadily (it has answered
// every question of the responsiveness watch for kSteady); or its load
// failed or left the program's origin, counted until the page loads whole.
// After kMax in a row the next cause of the same kind is not followed by
// another reload: a process that ends then gives the page up, once, and it
// stays so until the operator loads it again, which starts both counts
// afresh; a load that fails then leaves the window as it is.
//
// Each reload is due kPause after its cause (a page that fails at once does
// not spin), except the first one after a failed load since the page last
// loaded whole, which is due at once; the shell waits until `due()` and
// then calls `reloading`, which logs the reload. The clock is given, so that
// the decisions are checked without waiting. One thread (the shell's main
// thread).
//
// The count and its bound are the page's, not the watch's: the watch only
// says for how long the page has answered.

#include <chrono>
#include <functional>

namespace zoduraz::app {

class PageRestarts {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int kMax = 3;
    static constexpr std::chrono::seconds kSteady{60};
    static constexpr std::chrono::milliseconds kPause{500};

    enum class Next {
        reload,    // load the page again at `due()`: reload count() of kMax
        give_up,   // kMax reloads did not run steadily: the page goes now
        given_up,  // it went before; nothing more
    };

    explicit PageRestarts(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // The page's web process ended.
    Next process_ended();
    // The window's load failed, or its document is not the page's; give_up
    // here leaves the window as it is, and gives nothing up for good.
    Next load_failed();
    // When the reload that the last `reload` asked for is due.
    std::chrono::steady_clock::time_point due() const { return due_; }
    // The reload is under way (logged: "reload N of 3" after a process's
    // end, N of count(); "recovery N of 3" after a failed load, N of
    // recoveries()).
    void reloading();
    // The page's document loaded whole: the failed loads since the last
    // time it did are over (logged, when there were any).
    void loaded_whole();
    // The page has answered every question for `answering`: once that is
    // kSteady, the count starts again (logged).
    void answering(std::chrono::steady_clock::duration answering);
    // The operator loads the page again: no longer given up, none in a row.
    void start_again();

    // Reloads after a process's end in a row.
    int count() const { return count_; }
    // Reloads after a failed load since the page last loaded whole.
    int recoveries() const { return failed_loads_; }
    bool given_up() const { return given_up_; }

private:
    Clock clock_;
    int count_ = 0;
    bool given_up_ = false;
    int failed_loads_ = 0;            // since the page last loaded whole
    bool after_process_end_ = false;  // the cause of the reload that is due
    std::chrono::steady_clock::time_point due_{};
};

}  // namespace zoduraz::app

#pragma once
// The page loaded again after its web process ended, counted in a row. The
// count starts again once the page runs steadily: it has answered every
// question of the responsiveness watch for kSteady. A process that ends
// after kMax reloads in a row is not followed by another: the page is given
// up, once, and stays so until the operator loads it again, which starts the
// count afresh. One thread (the shell's main thread).
//
// The count and its bound are the page's, not the watch's: a process ends
// by a crash or over its memory limit as well as for not answering, and the
// shell reads the count for each reload; the watch only says for how long
// the page has answered.

#include <chrono>

namespace zoduraz::app {

class PageRestarts {
public:
    static constexpr int kMax = 3;
    static constexpr std::chrono::seconds kSteady{60};

    enum class Next {
        reload,    // load the page again: reload count() of kMax
        give_up,   // kMax reloads did not run steadily: the page goes now
        given_up,  // it went before; nothing more
    };
    // The page's web process ended.
    Next process_ended();
    // The page has answered every question for `answering`: once that is
    // kSteady, the count starts again (logged).
    void answering(std::chrono::steady_clock::duration answering);
    // The operator loads the page again: no longer given up, none in a row.
    void start_again();

    int count() const { return count_; }
    bool given_up() const { return given_up_; }

private:
    int count_ = 0;
    bool given_up_ = false;
};

}  // namespace zoduraz::app

// The page's reloads in a row, and the page given up after them.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "app/page_restarts.hpp"

using namespace std::chrono_literals;

namespace zoduraz::app {

// A failure names what the restarts said.
void PrintTo(PageRestarts::Next next, std::ostream* out) {
    switch (next) {
        case PageRestarts::Next::reload:
            *out << "reload";
            return;
        case PageRestarts::Next::give_up:
            *out << "give_up";
            return;
        case PageRestarts::Next::given_up:
            *out << "given_up";
            return;
    }
    *out << "Next(" << static_cast<int>(next) << ")";
}

}  // namespace zoduraz::app

using namespace zoduraz::app;

namespace {

// Reloads in a row: three, then the page is given up once; a page that has
// answered for a minute starts the row again, one that answered for less
// does not, and a page given up stays so.
TEST(PageRestarts, ThreeReloadsInARowThenGivenUpUnlessThePageRanSteadily) {
    PageRestarts restarts;
    restarts.answering(10min);  // nothing to start again
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(restarts.process_ended(), PageRestarts::Next::reload);
        EXPECT_EQ(restarts.count(), n);
        restarts.answering(59s);
    }
    restarts.answering(60s);
    EXPECT_EQ(restarts.count(), 0) << "ran steadily";
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(restarts.process_ended(), PageRestarts::Next::reload);
    EXPECT_FALSE(restarts.given_up());
    EXPECT_EQ(restarts.process_ended(), PageRestarts::Next::give_up);
    EXPECT_TRUE(restarts.given_up());
    EXPECT_EQ(restarts.process_ended(), PageRestarts::Next::given_up);
    EXPECT_EQ(restarts.count(), 3) << "reload 3 of 3 was the last";
}

// Reloads in a row whatever their cause, each due on the given clock: after
// a process's end kPause later, after a failed load at once the first time
// since the page last loaded whole and kPause later after that. A failed
// load past the bound leaves the window as it is and gives nothing up for
// good; a process's end past it gives the page up.
TEST(PageRestarts, ReloadsOfEveryCauseShareTheRowAndAreDueOnTheGivenClock) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::time_point{} + 24h;
    Clock::time_point now = start;
    PageRestarts restarts([&] { return now; });
    const struct {
        const char* what;
        Clock::duration at;
        bool process_end;   // else a failed load
        bool loaded_whole;  // the page loaded whole before it
        PageRestarts::Next next;
        Clock::duration due;  // after `at`
    } steps[] = {
        {"a failed load, the first", 0s, false, false, PageRestarts::Next::reload, 0ms},
        {"a second failed load", 100ms, false, false, PageRestarts::Next::reload, 500ms},
        {"a process's end after the page loaded whole", 5s, true, true, PageRestarts::Next::reload, 500ms},
        {"a failed load past the bound", 9s, false, true, PageRestarts::Next::give_up, 0ms},
        {"a process's end past the bound", 10s, true, false, PageRestarts::Next::give_up, 0ms},
        {"anything after", 11s, false, false, PageRestarts::Next::given_up, 0ms},
    };
    int reloads = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        now = start + step.at;
        if (step.loaded_whole) restarts.loaded_whole();
        const auto next = step.process_end ? restarts.process_ended() : restarts.load_failed();
        EXPECT_EQ(next, step.next);
        if (next != PageRestarts::Next::reload) continue;
        EXPECT_EQ(restarts.count(), ++reloads) << "one row for every cause";
        EXPECT_EQ(restarts.due(), now + step.due);
    }
    EXPECT_TRUE(restarts.given_up());

    restarts.start_again();
    now += 1min;
    EXPECT_EQ(restarts.load_failed(), PageRestarts::Next::reload);
    EXPECT_EQ(restarts.due(), now) << "afresh: the first failed load at once";
    EXPECT_EQ(restarts.count(), 1);
}

}  // namespace

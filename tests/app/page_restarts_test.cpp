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

// Reloads of either cause, each due on the given clock and counted in its
// own row: after a process's end kPause later, counted until the page runs
// steadily; after a failed load at once the first time since the page last
// loaded whole and kPause later after that, counted until it loads whole. A
// failed load past its bound leaves the window as it is and gives nothing up
// for good; a process's end past its bound gives the page up.
TEST(PageRestarts, ReloadsOfEitherCauseAreDueOnTheGivenClockEachInItsOwnRow) {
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
        int reloads;          // after a process's end, in a row
        int recoveries;       // after a failed load, in a row
    } steps[] = {
        {"a failed load, the first", 0s, false, false, PageRestarts::Next::reload, 0ms, 0, 1},
        {"a second failed load", 100ms, false, false, PageRestarts::Next::reload, 500ms, 0, 2},
        {"a failed load after the page loaded whole", 1s, false, true, PageRestarts::Next::reload, 0ms, 0, 1},
        {"a process's end", 5s, true, true, PageRestarts::Next::reload, 500ms, 1, 0},
        {"a second", 6s, true, false, PageRestarts::Next::reload, 500ms, 2, 0},
        {"a failed load among them", 6200ms, false, false, PageRestarts::Next::reload, 0ms, 2, 1},
        {"a third process's end", 7s, true, false, PageRestarts::Next::reload, 500ms, 3, 1},
        {"a failed load", 8s, false, false, PageRestarts::Next::reload, 500ms, 3, 2},
        {"a third failed load", 8100ms, false, false, PageRestarts::Next::reload, 500ms, 3, 3},
        {"a failed load past its bound", 9s, false, false, PageRestarts::Next::give_up, 0ms, 3, 3},
        {"a process's end past its bound", 10s, true, false, PageRestarts::Next::give_up, 0ms, 3, 3},
        {"anything after", 11s, false, false, PageRestarts::Next::given_up, 0ms, 3, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        now = start + step.at;
        if (step.loaded_whole) restarts.loaded_whole();
        const auto next = step.process_end ? restarts.process_ended() : restarts.load_failed();
        EXPECT_EQ(next, step.next);
        EXPECT_EQ(restarts.count(), step.reloads);
        EXPECT_EQ(restarts.recoveries(), step.recoveries);
        if (next == PageRestarts::Next::reload) EXPECT_EQ(restarts.due(), now + step.due);
    }
    EXPECT_TRUE(restarts.given_up());

    restarts.start_again();
    now += 1min;
    EXPECT_EQ(restarts.load_failed(), PageRestarts::Next::reload);
    EXPECT_EQ(restarts.due(), now) << "afresh: the first failed load at once";
    EXPECT_EQ(restarts.recoveries(), 1);
    EXPECT_EQ(restarts.count(), 0);
}

}  // namespace

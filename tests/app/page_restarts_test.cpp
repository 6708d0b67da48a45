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

}  // namespace

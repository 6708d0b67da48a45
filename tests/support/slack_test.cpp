// The timing slack (slack.hpp): only the margin grows with
// ZODURAZ_TEST_SLACK, the limit stays as promised. The factor is read once
// per process, so each row runs in a child of its own with the variable as
// the row sets it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/slack.hpp"

namespace {

// limit_with_margin(limit, margin) in a child started with
// ZODURAZ_TEST_SLACK = `slack` (unset for nullptr).
double bound_in_child(const char* slack, double limit, double margin) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (slack) ::setenv("ZODURAZ_TEST_SLACK", slack, 1);
        else ::unsetenv("ZODURAZ_TEST_SLACK");
        const double bound = zoduraz::testing::limit_with_margin(limit, margin);
        const bool sent = ::write(fds[1], &bound, sizeof bound) == sizeof bound;
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    double bound = -1;
    const bool read_whole = child > 0 && ::read(fds[0], &bound, sizeof bound) == sizeof bound;
    ::close(fds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child gave no bound");
    return bound;
}

TEST(Slack, OnlyTheMarginScalesAndTheLimitStays) {
    struct Row {
        const char* slack;  // nullptr: unset
        double limit, margin, bound;
    } rows[] = {
        {nullptr, 2.5, 1.0, 3.5},                            // unset: factor 1
        {"", 2.5, 1.0, 3.5},        {"3", 2.5, 1.0, 5.5},    // the margin three times, the limit once
        {"3", 0.0, 15.0, 45.0},     {"3", 20.0, 0.0, 20.0},  // no margin: the limit alone, however slow the machine
        {"0.5", 2.5, 1.0, 3.5},                              // below 1: never tighter than the margin asked for
        {"garbage", 2.5, 1.0, 3.5}, {"3x", 2.5, 1.0, 3.5},
    };
    for (const Row& r : rows) {
        const std::string name = r.slack ? std::string("\"") + r.slack + "\"" : "unset";
        EXPECT_DOUBLE_EQ(bound_in_child(r.slack, r.limit, r.margin), r.bound)
            << name << ", limit " << r.limit << ", margin " << r.margin;
    }
}

}  // namespace
